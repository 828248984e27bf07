// The strict order, the first-pixel offsets and the tiled merge: the radix sort against
// std::stable_sort, the offset rule's own promise, the tiled call against the whole
// frame bit for bit on many random images and tile shapes, and the default order against
// the strict one up to one offset per region where no two links tie.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine.h"
#include "phasemerge.h"
#include "strict_order.h"
#include "test_support.h"

namespace {

using phasemerge::LinkKey;
using phasemerge_test::bitsOf;
using phasemerge_test::kInf;
using phasemerge_test::kNaN;
using phasemerge_test::wrapTo;

// The sign bit is set on a quiet NaN pattern here. Going through the bits gives exactly this
// value, which a negated NaN literal would not promise, and gives the sort a NaN whose raw bits
// differ from those of kNaN.
float negativeNaN() { return phasemerge_test::fromBits(0xffc00000u); }

// --- the strict sort ---

std::vector<LinkKey> scoreTable(std::mt19937 &rng, std::size_t count, int kind) {
    std::vector<LinkKey> links(count);
    // Both NaN signs, both infinities, both zeros and two subnormals: values where comparing raw
    // bits, or comparing floats with <, would give an order other than the one the sort promises.
    const float specials[] = {kNaN, negativeNaN(), kInf, -kInf, 0.0f, -0.0f, 1e-40f, -1e-40f};
    for (std::size_t i = 0; i < count; ++i) {
        float score = 0.0f;
        switch (kind) {
        case 0: score = std::uniform_real_distribution<float>(0.0f, 160.0f)(rng); break;
        case 1: score = static_cast<float>(rng() % 5); break;  // dense ties
        case 2: score = specials[rng() % 8]; break;
        // About one entry in ten is special; the rest are multiples of 0.25 from 0 to 249.75. With
        // only 1000 such values, a table of 300000 entries holds long runs of equal scores between
        // the special ones.
        case 3: score = rng() % 10 == 0 ? specials[rng() % 8] : static_cast<float>(rng() % 1000) * 0.25f; break;
        case 4: score = -std::uniform_real_distribution<float>(0.0f, 1e30f)(rng); break;
        default: {
            // The 32 random bits are copied into the float, not converted, so subnormals,
            // infinities and NaNs with any payload can turn up.
            const std::uint32_t bits = static_cast<std::uint32_t>(rng());  // any float at all
            std::memcpy(&score, &bits, sizeof score);
        }
        }
        // The code is the entry's place in the unsorted table. That makes codes unique, so two
        // links with equal scores that change places during a sort show up in the comparison of
        // codes.
        links[i] = LinkKey{score, static_cast<std::uint32_t>(i)};
    }
    return links;
}

// The reference sort fixes the expected table once per size and kind. The parallel sort with 1, 2
// and 5 workers and the tiles' sort then start from fresh copies of the same input. As codes are
// unique, equal code sequences mean that stability held too, not merely that the scores are in
// order.
TEST(StrictOrder, RadixSortIsTheStableSortForEveryWorkerCount) {
    std::mt19937 rng(11);
    // Sizes 0 to 3 cover empty and nearly empty tables, where there are fewer links than the five
    // workers; 300000 gives several workers a real share each.
    const std::size_t sizes[] = {0, 1, 2, 3, 17, 1000, 300000};
    for (std::size_t size : sizes) {
        for (int kind = 0; kind < 6; ++kind) {
            const std::vector<LinkKey> table = scoreTable(rng, size, kind);
            std::vector<LinkKey> expected = table;
            phasemerge::sortLinksStrictReference(expected.data(), static_cast<std::int64_t>(size));
            for (int workers : {1, 2, 5}) {
                SCOPED_TRACE("size " + std::to_string(size) + " kind " + std::to_string(kind) +
                             " workers " + std::to_string(workers));
                std::vector<LinkKey> actual = table;
                ASSERT_TRUE(phasemerge::sortLinksStrict(actual.data(), static_cast<std::int64_t>(size), workers));
                for (std::size_t i = 0; i < size; ++i) {
                    ASSERT_EQ(expected[i].code, actual[i].code) << "at " << i;
                    // Scores are compared as bits because a NaN is unequal to itself and -0.0f
                    // equals 0.0f. A sort that rebuilt a score from its key, and so lost a NaN's
                    // sign or a zero's sign, would fail here.
                    ASSERT_EQ(bitsOf(expected[i].reliability), bitsOf(actual[i].reliability));
                }
            }
            // The tiles' sort, on its own buffer.
            std::vector<LinkKey> tile = table, buffer(std::max<std::size_t>(size, 1));
            // The caller owns the scratch buffer, which is as long as the table. For an empty
            // table it still has one element, so that the pointer passed is a real one.
            phasemerge::sortTileLinksStrict(tile.data(), static_cast<std::int64_t>(size), buffer.data());
            for (std::size_t i = 0; i < size; ++i) {
                ASSERT_EQ(expected[i].code, tile[i].code) << "tile sort at " << i << " size " << size << " kind " << kind;
                ASSERT_EQ(bitsOf(expected[i].reliability), bitsOf(tile[i].reliability));
            }
        }
    }
}

// The keys have to order as the scores do, with two deliberate merges: the two zeros share a key
// and so do the two NaNs. Links with such scores then count as tied and keep their construction
// order.
TEST(StrictOrder, KeysOrderAsScoresWithZerosTiedAndNaNLast) {
    using phasemerge::orderedKey;
    EXPECT_EQ(orderedKey(0.0f), orderedKey(-0.0f));
    EXPECT_EQ(orderedKey(kNaN), orderedKey(negativeNaN()));
    EXPECT_LT(orderedKey(kInf), orderedKey(kNaN));
    EXPECT_LT(orderedKey(-kInf), orderedKey(-1e30f));
    // 1e-40f is subnormal, below the smallest normal float of about 1.18e-38. These two lines fail
    // if tiny scores are flushed to zero, since their keys would then equal that of zero.
    EXPECT_LT(orderedKey(-1e-40f), orderedKey(0.0f));
    EXPECT_LT(orderedKey(0.0f), orderedKey(1e-40f));
    // 1.0000001f rounds to 1 + 2^-23, the very next float after 1, so the key must keep the last
    // bit of the score.
    EXPECT_LT(orderedKey(1.0f), orderedKey(1.0000001f));
}

// --- images and calls ---

struct Image {
    // The arrays are row-major with width * height entries. A nonzero mask byte means masked, and
    // an empty quality vector means that the call gets no weights.
    int width = 0, height = 0, wrapX = 0, wrapY = 0;
    std::vector<float> phase, quality;
    std::vector<unsigned char> mask;
    std::string describe() const {
        return std::to_string(width) + "x" + std::to_string(height) + " wrap " +
               std::to_string(wrapX) + "," + std::to_string(wrapY);
    }
};

// Surfaces with noise, flat and quantised images (ties everywhere), pure noise, and masks
// that cut the frame into pieces: random pixels, stripes, and a serpentine corridor that
// winds through many tiles and back.
Image randomImage(std::mt19937 &rng, int maxSide) {
    // All draws come from the caller's generator, so adding, removing or reordering one here
    // changes the rest of this image and the images drawn after it. Counts that the tests rely on,
    // such as the number of images free of ties, can then move as well.
    std::uniform_int_distribution<int> side(1, maxSide);
    Image image;
    image.width = side(rng);
    image.height = side(rng);
    // Each axis is forced down to 1 to 3 pixels in about one image in six. Together with wrapping
    // this gives the degenerate frames: on a wrapping axis of length 1 a pixel is its own
    // neighbour, and on one of length 2 both its neighbours are the same pixel.
    if (rng() % 6 == 0) image.width = 1 + static_cast<int>(rng() % 3);
    if (rng() % 6 == 0) image.height = 1 + static_cast<int>(rng() % 3);
    image.wrapX = rng() % 3 == 0 ? 1 : 0;
    image.wrapY = rng() % 3 == 0 ? 1 : 0;
    const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
    image.phase.resize(count);
    image.mask.assign(count, 0);
    const int kind = static_cast<int>(rng() % 5);
    // The standard deviation is one of 0.2, 0.5, 0.8 and 1.1 radians, so images run from nearly
    // smooth to rich in residues.
    std::normal_distribution<double> noise(0.0, 0.2 + 0.3 * (rng() % 4));
    std::uniform_real_distribution<double> uniform(-3.2, 3.2);
    const double slopeX = (rng() % 7) * 0.4, slopeY = (rng() % 5) * 0.5;
    for (int r = 0; r < image.height; ++r) {
        for (int c = 0; c < image.width; ++c) {
            double value = 0.0;
            switch (kind) {
            case 0: value = slopeX * c + slopeY * r + noise(rng); break;
            case 1: value = 0.25; break;
            case 2: value = uniform(rng); break;
            // Only four phases occur: -2.25, -0.75, 0.75 and 2.25. Many pixels therefore have
            // identical differences to their neighbours, and the order of tied links decides the
            // result.
            case 3: value = (rng() % 4) * 1.5 - 2.25; break;
            default: value = 12.0 * std::sin(0.3 * c) * std::cos(0.2 * r) + noise(rng);
            }
            image.phase[static_cast<std::size_t>(r) * image.width + c] = wrapTo(value);
        }
    }
    // Several nonzero bytes are used so that code testing the mask for the value 1, and not for
    // nonzero, gives itself away.
    const unsigned char maskBytes[] = {1, 2, 7};
    switch (rng() % 5) {
    case 0: break;
    case 1:
        for (auto &m : image.mask) m = rng() % 6 == 0 ? maskBytes[rng() % 3] : 0;
        break;
    case 2: {  // stripes across the frame
        const int period = 2 + static_cast<int>(rng() % 5);
        for (int r = 0; r < image.height; ++r) {
            for (int c = 0; c < image.width; ++c) {
                // Integer division makes the stripes step down by one row every three columns.
                // With period 2, row 0 is masked in columns 0 to 2, clear in 3 to 5, masked again
                // in 6 to 8, and row 1 is the other way round.
                if ((r + c / 3) % period == 0) image.mask[static_cast<std::size_t>(r) * image.width + c] = 1;
            }
        }
        break;
    }
    case 3: {  // a serpentine corridor: every other row walled, one gap at alternate ends
        for (int r = 0; r < image.height; ++r) {
            if (r % 2 == 0) continue;
            // Odd rows are walls, and r / 2 counts them: row 1 has its gap in the last column, row
            // 3 in column 0, row 5 in the last column again. A region can pass from row 0 to the
            // bottom only by crossing the width between walls. In an image one pixel wide both
            // ends are column 0, so no wall is left.
            const int gap = (r / 2) % 2 == 0 ? image.width - 1 : 0;
            for (int c = 0; c < image.width; ++c) {
                if (c != gap) image.mask[static_cast<std::size_t>(r) * image.width + c] = 2;
            }
        }
        break;
    }
    default:
        for (auto &m : image.mask) m = rng() % 2 == 0 ? 1 : 0;
    }
    // This runs after the mask is drawn and leaves it alone, so a special phase can land on a
    // clear pixel as well as on a masked one.
    for (std::size_t i = 0; i < count; ++i) {
        if (rng() % 89 == 0) {
            image.phase[i] = phasemerge_test::kSpecialPhases[rng() % phasemerge_test::kSpecialPhaseCount];
        }
    }
    if (rng() % 3 == 0) {
        image.quality.resize(count);
        // Weights are 0 to 4.9 in steps of 0.1. Some are exactly zero, and with only 50 values
        // many pixels share one.
        for (auto &q : image.quality) q = static_cast<float>(rng() % 50) * 0.1f;
    }
    return image;
}

// The defaults are the pair of rules that tiles require, with tile sizes of 0 for an untiled call.
// A tiled variant is made by copying the whole-frame options and setting only the tile size and
// workers, so that nothing else can explain a difference.
struct Options {
    int order = PHASEMERGE_ORDER_STRICT;
    int offsets = PHASEMERGE_OFFSETS_REGION_FIRST_PIXEL;
    std::int64_t tileHeight = 0, tileWidth = 0;
    int workers = 1;
    bool seeded = true;
    unsigned seed = 1;
    int maskedPixels = PHASEMERGE_MASKED_FILL_MINIMUM;
    int smoothWindow = 0;
    bool quality = true;
};

// Every output of a call, the residue counts of what it unwrapped among them.
struct Result : phasemerge_test::Outputs {
    // The counts start at -1, which no tally can reach, so a test can tell that a refused call
    // left them untouched.
    PhasemergeResidueCounts residues{-1, -1, -1};
};

// The request only points into `image` and `result`, and the call finishes before `result` is
// returned. The pointers are of no use after that and must not be kept with the result.
Result run(const Image &image, const Options &o) {
    Result result;
    PhasemergeRequest request =
        phasemerge_test::requestInto(result, image.phase.data(), image.mask.data(), image.phase.size());
    // Weights are passed only when the options ask for them and the image has some; otherwise the
    // field is null, since an empty vector has no data to point to.
    request.quality = o.quality && !image.quality.empty() ? image.quality.data() : nullptr;
    request.width = image.width;
    request.height = image.height;
    request.wrapX = image.wrapX;
    request.wrapY = image.wrapY;
    request.useSeed = o.seeded ? 1 : 0;
    request.seed = o.seed;
    request.workers = o.workers;
    request.maskedPixels = o.maskedPixels;
    request.smoothWindow = o.smoothWindow;
    request.order = o.order;
    request.offsets = o.offsets;
    request.tileHeight = o.tileHeight;
    request.tileWidth = o.tileWidth;
    request.residueCounts = &result.residues;
    phasemerge_test::runCountingDraws(request, result);
    return result;
}

// A failed ASSERT returns from this helper only, not from the test that called it. That is why
// callers check HasFatalFailure after it; without the check their loops would run on and repeat
// the failure for later images.
void expectSame(const Result &expected, const Result &actual) {
    // The expected call must have succeeded. Otherwise two calls that failed in the same way would
    // compare as equal and prove nothing.
    ASSERT_EQ(PHASEMERGE_OK, expected.status);
    phasemerge_test::expectSameOutputs(expected, actual);
    EXPECT_EQ(expected.residues.loops, actual.residues.loops);
    EXPECT_EQ(expected.residues.positive, actual.residues.positive);
    EXPECT_EQ(expected.residues.negative, actual.residues.negative);
}

// --- the offset rule ---

TEST(StrictOrder, FirstPixelOfEveryRegionKeepsZeroTurnsAndOnlyOffsetsMove) {
    // The same image is unwrapped twice in each order, with only the offset rule changed. Labels
    // must be identical, and within one label the turns may differ by a single constant, the one
    // that brings the region's first pixel to zero.
    std::mt19937 rng(21);
    for (int n = 0; n < 300; ++n) {
        const Image image = randomImage(rng, 30);
        SCOPED_TRACE(image.describe());
        for (int order : {PHASEMERGE_ORDER_DEFAULT, PHASEMERGE_ORDER_STRICT}) {
            Options plain;
            plain.order = order;
            plain.offsets = PHASEMERGE_OFFSETS_DEFAULT;
            Options first = plain;
            first.offsets = PHASEMERGE_OFFSETS_REGION_FIRST_PIXEL;
            const Result a = run(image, plain);
            const Result b = run(image, first);
            ASSERT_EQ(PHASEMERGE_OK, a.status);
            ASSERT_EQ(PHASEMERGE_OK, b.status);
            std::map<std::int32_t, std::int32_t> shift;  // per label: turns moved
            for (std::size_t i = 0; i < a.turns.size(); ++i) {
                ASSERT_EQ(a.labels[i], b.labels[i]);
                if (image.mask[i] != 0) continue;
                auto found = shift.find(b.labels[i]);
                // The scan is row-major, so the pixel at which a label is first met is that
                // region's first pixel. If its region has plain turns 3, 4 and 2, the shift
                // becomes 3 and the second call must give 0, 1 and -1.
                if (found == shift.end()) {
                    ASSERT_EQ(0, b.turns[i]) << "first pixel of region " << b.labels[i];
                    shift[b.labels[i]] = a.turns[i];
                } else {
                    ASSERT_EQ(a.turns[i] - found->second, b.turns[i]) << "at " << i;
                }
            }
        }
    }
}

TEST(StrictOrder, StrictCallDoesNotDependOnWorkers) {
    std::mt19937 rng(22);
    for (int n = 0; n < 8; ++n) {
        // Sides go up to 700, far larger than elsewhere in the strict-order tests, so that four
        // workers have enough pixels and links to share out.
        const Image image = randomImage(rng, 700);
        SCOPED_TRACE(image.describe());
        Options one;
        Options many = one;
        many.workers = 4;
        expectSame(run(image, one), run(image, many));
        if (::testing::Test::HasFatalFailure()) return;
    }
}

TEST(StrictOrder, RequestFieldsOutOfRangeAreRefused) {
    Image image;
    image.width = image.height = 4;
    image.phase.assign(16, 0.5f);
    image.mask.assign(16, 0);
    struct Case {
        int order, offsets;
        std::int64_t tileHeight, tileWidth;
    };
    // The first three requests carry an order or offset rule out of range and no tiles. The next
    // two ask for tiles with only one of the two rules, then come tiles with one side zero, and
    // last a negative side.
    const Case refused[] = {
        {2, 0, 0, 0},
        {-1, 0, 0, 0},
        {0, 2, 0, 0},
        {PHASEMERGE_ORDER_DEFAULT, PHASEMERGE_OFFSETS_REGION_FIRST_PIXEL, 2, 2},  // tiles need both rules
        {PHASEMERGE_ORDER_STRICT, PHASEMERGE_OFFSETS_DEFAULT, 2, 2},
        {PHASEMERGE_ORDER_STRICT, PHASEMERGE_OFFSETS_REGION_FIRST_PIXEL, 2, 0},
        {PHASEMERGE_ORDER_STRICT, PHASEMERGE_OFFSETS_REGION_FIRST_PIXEL, 0, 2},
        {PHASEMERGE_ORDER_STRICT, PHASEMERGE_OFFSETS_REGION_FIRST_PIXEL, -2, 2},
    };
    for (const Case &c : refused) {
        Options o;
        o.order = c.order;
        o.offsets = c.offsets;
        o.tileHeight = c.tileHeight;
        o.tileWidth = c.tileWidth;
        const Result r = run(image, o);
        EXPECT_EQ(PHASEMERGE_BAD_REQUEST, r.status) << c.order << " " << c.offsets << " " << c.tileHeight;
        // The output was filled with a sentinel before the call; finding it still in the first
        // pixel shows that the refusal came before any writing.
        EXPECT_EQ(phasemerge_test::Sentinels{}.out, r.out[0]) << "a refused request writes nothing";
        EXPECT_EQ(-1, r.residues.loops) << "a refused request writes nothing";
    }
    // A volume cannot be tiled.
    std::vector<float> out(16);
    // This request is valid except for its depth: both rules are the ones tiles need, the tile is
    // 1 x 1, and 2 x 2 x 4 matches the 16 values in the arrays. The refusal can therefore only
    // come from tiling a volume.
    PhasemergeRequest request;
    phasemergeDefaultRequest(&request);
    request.wrapped = image.phase.data();
    request.mask = image.mask.data();
    request.out = out.data();
    request.width = 2;
    request.height = 2;
    request.depth = 4;
    request.order = PHASEMERGE_ORDER_STRICT;
    request.offsets = PHASEMERGE_OFFSETS_REGION_FIRST_PIXEL;
    request.tileHeight = request.tileWidth = 1;
    EXPECT_EQ(PHASEMERGE_BAD_REQUEST, phasemergeUnwrap(&request));
}

// --- tiles against the whole frame ---

void compareTiled(unsigned rngSeed, int images, int maxSide) {
    // For each image the untiled strict call gives the expected outputs, and three tilings must
    // reproduce them bit for bit. Seeding, the treatment of masked pixels and smoothing are drawn
    // once per image and shared by the four calls, since each of them may change the result by
    // itself.
    std::mt19937 rng(rngSeed);
    for (int n = 0; n < images; ++n) {
        const Image image = randomImage(rng, maxSide);
        Options whole;
        // About one image in four runs without a seed. Tiles then have to take as many draws as
        // the whole frame and give them to the same pixels.
        whole.seeded = rng() % 4 != 0;
        whole.seed = static_cast<unsigned>(rng());
        whole.maskedPixels = rng() % 2 == 0 ? PHASEMERGE_MASKED_FILL_MINIMUM : PHASEMERGE_MASKED_KEEP_INPUT;
        whole.smoothWindow = rng() % 6 == 0 ? 3 : 0;
        const Result expected = run(image, whole);
        for (int k = 0; k < 3; ++k) {
            Options tiled = whole;
            // 1 x 1 up to larger than the frame, uneven last tiles.
            tiled.tileHeight = 1 + static_cast<std::int64_t>(rng() % (image.height + 2));
            // The remainder goes up to width + 1, so for a width of 10 tiles are 1 to 12 columns
            // wide. The largest sizes put the frame in a single tile longer than itself.
            tiled.tileWidth = 1 + static_cast<std::int64_t>(rng() % (image.width + 2));
            // The first tiling is always 1 x 1, where no link lies inside a tile unless it joins a
            // pixel to itself, and the global step has to do all the joining. The size is
            // overwritten after the draws, so the generator advances equally for every k.
            if (k == 0) tiled.tileHeight = tiled.tileWidth = 1;
            tiled.workers = 1 + static_cast<int>(rng() % 3);
            SCOPED_TRACE("image " + std::to_string(n) + ": " + image.describe() + " tiles " +
                         std::to_string(tiled.tileHeight) + "x" + std::to_string(tiled.tileWidth) +
                         " workers " + std::to_string(tiled.workers) + (whole.seeded ? "" : " rand()") +
                         (image.quality.empty() ? "" : " quality") +
                         (whole.smoothWindow ? " smooth" : ""));
            expectSame(expected, run(image, tiled));
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

// With sides up to 14, 1200 images and three tilings each give 3600 cheap comparisons. This is
// where rare combinations of thin frames, wrapping and masks are most likely to meet.
TEST(Tiles, SmallImagesMatchTheWholeFrameBitForBit) { compareTiled(31, 1200, 14); }

TEST(Tiles, MediumImagesMatchTheWholeFrameBitForBit) { compareTiled(32, 120, 90); }

TEST(Tiles, LargerImagesMatchTheWholeFrameBitForBit) {
    std::mt19937 rng(33);
    for (int n = 0; n < 4; ++n) {
        Image image = randomImage(rng, 600);
        Options whole;
        whole.workers = 2;
        const Result expected = run(image, whole);
        // The tiles are 7 x 10, 64 x 67 and 250 x 253: unequal sides, so that swapping height and
        // width somewhere would show. The tiled calls also use three workers against the whole
        // frame's two.
        for (std::int64_t side : {7, 64, 250}) {
            Options tiled = whole;
            tiled.tileHeight = side;
            tiled.tileWidth = side + 3;
            tiled.workers = 3;
            SCOPED_TRACE(image.describe() + " tiles " + std::to_string(side));
            expectSame(expected, run(image, tiled));
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

// Tiles of 2 x 2 pixels on a large frame: a global step of about a million edges, in
// five levels of blocks.
TEST(Tiles, ManyTinyTilesMatchTheWholeFrame) {
    std::mt19937 rng(35);
    Image image;
    image.width = 640;
    image.height = 480;
    image.wrapX = 1;
    image.phase.resize(static_cast<std::size_t>(image.width) * image.height);
    image.mask.assign(image.phase.size(), 0);
    std::normal_distribution<double> noise(0.0, 0.7);
    for (int r = 0; r < image.height; ++r) {
        for (int c = 0; c < image.width; ++c) {
            image.phase[static_cast<std::size_t>(r) * image.width + c] = wrapTo(0.05 * c + 0.03 * r + noise(rng));
        }
    }
    Options whole;
    const Result expected = run(image, whole);
    Options tiled = whole;
    // The grid is 240 x 320, or 76800 tiles. If four blocks on a side merge into one per level,
    // the longer side goes 320, 80, 20, 5, 2, 1, which is where the five levels come from.
    tiled.tileHeight = tiled.tileWidth = 2;
    tiled.workers = 4;
    expectSame(expected, run(image, tiled));
}

// Grids of more than four tiles on a side take the global step in blocks of tiles (and
// blocks of those blocks), and frames of 2^16 pixels or more spread their tiles over
// several threads: uneven grids, 1 to 4 workers, random masks, noise and wrap-around
// against the whole frame.
TEST(Tiles, BlocksOfTilesMatchTheWholeFrameOnAnyWorkers) {
    std::mt19937 rng(36);
    const std::int64_t shapes[][2] = {{1, 1}, {3, 5}, {17, 9}, {1, 40}, {33, 31}, {8, 64}};
    for (int n = 0; n < 6; ++n) {
        Image image;
        // Images below 2^16 pixels are drawn again, because smaller frames would not spread their
        // tiles over threads. Sides reach 460, so a frame forced to at most three pixels on one
        // axis has at most 1380 pixels and is never kept.
        do {
            image = randomImage(rng, 460);
        } while (static_cast<std::int64_t>(image.width) * image.height < 65536);
        Options whole;
        whole.seed = static_cast<unsigned>(rng());
        const Result expected = run(image, whole);
        for (const auto &shape : shapes) {
            Options tiled = whole;
            tiled.tileHeight = shape[0];
            tiled.tileWidth = shape[1];
            tiled.workers = 1 + static_cast<int>(rng() % 4);
            SCOPED_TRACE(image.describe() + " tiles " + std::to_string(shape[0]) + "x" + std::to_string(shape[1]) +
                         " workers " + std::to_string(tiled.workers));
            expectSame(expected, run(image, tiled));
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

// The global step's levels: grids deep enough for three to six levels of blocks, with
// uneven last blocks at every level, grids one or two tiles thin (blocks of one row), and
// wrap-around, whose links across the frame's edges meet only at the top level.
TEST(Tiles, BlocksOfBlocksMatchTheWholeFrame) {
    struct Case {
        int height, width, wrapX, wrapY;
        std::int64_t tileHeight, tileWidth;
    };
    // The grid's depth depends on its longer side, counted in tiles. For 300 rows of one-pixel
    // tiles the sides of the levels are 300, 75, 19, 5, 2 and 1. The thin grids reach six levels
    // along one axis while the other is already down to a single block.
    const Case cases[] = {
        {70, 70, 1, 1, 1, 1},     // 70 x 70 tiles: blocks of 4, 16 and 64 tiles a side, then one
        {300, 260, 0, 0, 1, 1},   // five levels
        {2, 3000, 1, 0, 1, 1},    // two rows of 3000 tiles
        {3000, 3, 0, 1, 2, 3},    // 1500 rows of one tile
        {129, 257, 1, 0, 2, 1},   // 65 x 257 tiles
        {600, 600, 0, 0, 9, 7},   // 67 x 86 tiles of uneven last rows and columns
    };
    std::mt19937 rng(37);
    for (const Case &c : cases) {
        Image image;
        image.width = c.width;
        image.height = c.height;
        image.wrapX = c.wrapX;
        image.wrapY = c.wrapY;
        image.phase.resize(static_cast<std::size_t>(c.width) * c.height);
        image.mask.resize(image.phase.size());
        std::normal_distribution<double> noise(0.0, 0.8);
        for (int r = 0; r < c.height; ++r) {
            for (int col = 0; col < c.width; ++col) {
                const std::size_t i = static_cast<std::size_t>(r) * c.width + col;
                image.phase[i] = wrapTo(0.07 * col + 0.04 * r + noise(rng));
                image.mask[i] = rng() % 10 == 0 ? 1 : 0;
            }
        }
        Options whole;
        const Result expected = run(image, whole);
        for (int workers : {1, 3}) {
            Options tiled = whole;
            tiled.tileHeight = c.tileHeight;
            tiled.tileWidth = c.tileWidth;
            tiled.workers = workers;
            SCOPED_TRACE(image.describe() + " tiles " + std::to_string(c.tileHeight) + "x" +
                         std::to_string(c.tileWidth) + " workers " + std::to_string(workers));
            expectSame(expected, run(image, tiled));
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

// Frames of several images: each is tiled on its own.
TEST(Tiles, StacksMatchFrameByFrame) {
    std::mt19937 rng(34);
    const int width = 23, height = 17, frames = 3;
    // The three frames lie one after the other in a single array of 3 * 17 * 23 = 1173 phases. The
    // last row of one frame is next to the first row of the following one in memory, and the tiled
    // call must not join them.
    std::vector<float> phase(static_cast<std::size_t>(width) * height * frames);
    for (auto &p : phase) p = wrapTo(std::uniform_real_distribution<double>(-4, 4)(rng));
    std::vector<unsigned char> mask(phase.size(), 0);
    std::vector<float> expected(phase.size()), actual(phase.size());
    PhasemergeRequest request;
    phasemergeDefaultRequest(&request);
    request.wrapped = phase.data();
    request.mask = mask.data();
    request.width = width;
    request.height = height;
    request.frames = frames;
    request.workers = 2;
    request.order = PHASEMERGE_ORDER_STRICT;
    request.offsets = PHASEMERGE_OFFSETS_REGION_FIRST_PIXEL;
    request.out = expected.data();
    ASSERT_EQ(PHASEMERGE_OK, phasemergeUnwrap(&request));
    // The same request is used again, with only the tile size and the output changed. Tiles of 5 x
    // 4 cut a frame of 17 x 23 into 4 x 6 tiles, the last row of them 2 pixels high and the last
    // column 3 wide.
    request.tileHeight = 5;
    request.tileWidth = 4;
    request.out = actual.data();
    ASSERT_EQ(PHASEMERGE_OK, phasemergeUnwrap(&request));
    for (std::size_t i = 0; i < phase.size(); ++i) ASSERT_EQ(bitsOf(expected[i]), bitsOf(actual[i]));
}

// --- the default order against the strict one ---

// Whether any two links of the image share a score: where none do, both orders are the
// same order, and the two calls differ by at most one offset per region.
bool linksTie(const Image &image) {
    // This repeats the first steps of an unwrap, scoring the pixels and building the links, to
    // look at the links' scores themselves. Quality weights are not applied, so the answer holds
    // only for images without them.
    phasemerge::Geometry g;
    g.width = image.width;
    g.height = image.height;
    g.wrapX = image.wrapX == 1;
    g.wrapY = image.wrapY == 1;
    std::vector<float> reliability(image.phase.size());
    // The seed is 1, the same as the default in Options. A different one would give unscored
    // pixels other values than the calls being compared, and the answer on ties would be about
    // another set of links.
    phasemerge::SeedSource seeds = phasemerge::SeedSource::seeded(1);
    phasemerge::scorePixels(image.phase.data(), image.mask.data(), g, seeds, reliability.data(), 1);
    std::vector<LinkKey> links(static_cast<std::size_t>(phasemerge::linkCapacity(g)));
    std::vector<phasemerge::StepByte> steps(image.phase.size());
    const std::int64_t count = phasemerge::buildLinks(image.phase.data(), image.mask.data(), reliability.data(), g,
                                                      links.data(), steps.data(), 1);
    std::vector<std::uint32_t> keys;
    // Only the first `count` links are filled; the table was sized for the largest possible
    // number. Keys are compared, not floats, so that two NaNs or the two zeros count as a tie,
    // just as they do in the sort.
    for (std::int64_t k = 0; k < count; ++k) keys.push_back(phasemerge::orderedKey(links[static_cast<std::size_t>(k)].reliability));
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

TEST(StrictOrder, DefaultOrderMatchesUpToOneOffsetPerRegionWithoutTies) {
    std::mt19937 rng(41);
    int tieFree = 0;
    for (int n = 0; n < 60; ++n) {
        Image image;
        image.width = 8 + static_cast<int>(rng() % 60);
        image.height = 8 + static_cast<int>(rng() % 60);
        // A seed score is so large that a small score added to it rounds away: the links
        // from one unscored pixel to two scored ones tie. With both edges wrapping and the
        // first column (and in half the images the first row) masked, every unscored pixel
        // has one scored neighbour only, and the rest is noise.
        image.wrapX = image.wrapY = 1;
        const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
        image.phase.resize(count);
        image.mask.assign(count, 0);
        std::normal_distribution<double> noise(0.0, 0.6);
        for (auto &p : image.phase) p = wrapTo(noise(rng));
        // The first column gets mask byte 2 and the first row byte 1, so both kinds of nonzero
        // byte are present in the odd images.
        for (int r = 0; r < image.height; ++r) image.mask[static_cast<std::size_t>(r) * image.width] = 2;
        if (n % 2 == 1) {
            for (int c = 0; c < image.width; ++c) image.mask[static_cast<std::size_t>(c)] = 1;
        }
        if (linksTie(image)) continue;
        // Images with ties are skipped, because there the two orders may rightly differ. The count
        // is checked at the end: without it a change that made ties common would leave the test
        // passing with hardly anything compared.
        ++tieFree;
        SCOPED_TRACE(image.describe());
        Options plain;
        plain.order = PHASEMERGE_ORDER_DEFAULT;
        plain.offsets = PHASEMERGE_OFFSETS_DEFAULT;
        const Result a = run(image, plain);
        Options tiled;
        tiled.tileHeight = 1 + static_cast<std::int64_t>(rng() % 20);
        tiled.tileWidth = 1 + static_cast<std::int64_t>(rng() % 20);
        const Result b = run(image, tiled);
        std::map<std::int32_t, std::int32_t> shift;
        for (std::size_t i = 0; i < count; ++i) {
            ASSERT_EQ(a.labels[i], b.labels[i]);
            if (image.mask[i] != 0) continue;
            // emplace leaves an entry that already exists as it is. The first clear pixel of a
            // region therefore sets the region's offset, and each later pixel is held to it:
            // differences of 2, 2, 2 pass, while 2, 2, 3 fail at the third pixel.
            auto found = shift.emplace(a.labels[i], a.turns[i] - b.turns[i]).first;
            ASSERT_EQ(found->second, a.turns[i] - b.turns[i]) << "at " << i;
        }
    }
    EXPECT_GT(tieFree, 40);
}

}  // namespace

// --- tiles one by one, as separate tasks would run them ---

namespace {

// The tile with its padding is copied out of the frame, and positions before the first or after
// the last pixel wrap to the other side. The extent is added before the remainder because % keeps
// the sign in C++: with height 10, row0 0 and padTop 1, the first padded row is (0 - 1 + 0 + 10) %
// 10 = 9.
template <class T>
std::vector<T> ringed(const std::vector<T> &frame, const phasemerge::TileShape &s, const phasemerge::Geometry &g) {
    std::vector<T> copy(static_cast<std::size_t>(s.paddedRows * s.paddedColumns));
    for (std::int64_t pr = 0; pr < s.paddedRows; ++pr) {
        const std::int64_t r = (s.row0 - s.padTop + pr + g.height) % g.height;
        for (std::int64_t pc = 0; pc < s.paddedColumns; ++pc) {
            const std::int64_t c = (s.column0 - s.padLeft + pc + g.width) % g.width;
            copy[static_cast<std::size_t>(pr * s.paddedColumns + pc)] = frame[static_cast<std::size_t>(r * g.width + c)];
        }
    }
    return copy;
}

// The list begins with 0 and rises strictly, so no tile is empty. Each later position starts a
// tile with a chance of one in four, which gives uneven tiles; the last one runs to the end of the
// extent.
std::vector<std::int64_t> randomStarts(std::mt19937 &rng, std::int64_t extent) {
    std::vector<std::int64_t> starts{0};
    for (std::int64_t s = 1; s < extent; ++s) {
        if (rng() % 4 == 0) starts.push_back(s);
    }
    return starts;
}

}  // namespace

// The test itself plays the scheduler: it scores the tiles, summarises them, joins the summaries,
// integrates each tile and then works out offsets and labels from the pieces. Each tile sees only
// its own padded copies, what the join answers and a few values of the whole frame. Turns and
// labels must equal those of the whole-frame call.
TEST(Tiles, TileByTileStagesGiveTheWholeFrameScoresTurnsAndLabels) {
    std::mt19937 rng(51);
    for (int n = 0; n < 400; ++n) {
        const Image image = randomImage(rng, 40);
        Options whole;
        whole.seed = static_cast<unsigned>(rng());
        whole.maskedPixels = PHASEMERGE_MASKED_KEEP_INPUT;
        const Result expected = run(image, whole);
        phasemerge::Geometry g;
        g.width = image.width;
        g.height = image.height;
        g.wrapX = image.wrapX == 1;
        g.wrapY = image.wrapY == 1;
        const std::size_t count = image.phase.size();
        SCOPED_TRACE("image " + std::to_string(n) + ": " + image.describe());

        std::vector<float> frameScores(count);
        phasemerge::SeedSource seeds = phasemerge::SeedSource::seeded(whole.seed);
        // The copy is taken before `seeds` is handed to the scoring of the frame. All tiles start
        // from this one state, so a tile has to find its pixels' draws from their place in the
        // frame and not from the order in which tiles run.
        const phasemerge::SeedSource start = seeds;
        phasemerge::scorePixels(image.phase.data(), image.mask.data(), g, seeds, frameScores.data(), 1);
        // A tile sees only its own weights, so the largest weight of the frame's clear pixels is
        // found here and passed to every tile. With a maximum per tile, the scores would differ
        // from one tile to the next.
        double largest = 0.0;
        if (!image.quality.empty()) {
            phasemerge::weightByQuality(frameScores.data(), image.quality.data(), image.mask.data(),
                                        static_cast<std::int64_t>(count), 1);
            for (std::size_t i = 0; i < count; ++i) {
                if (image.mask[i] == 0) largest = std::max<double>(largest, image.quality[i]);
            }
        }
        const std::vector<std::int64_t> rowStarts = randomStarts(rng, g.height);
        const std::vector<std::int64_t> columnStarts = randomStarts(rng, g.width);
        std::vector<phasemerge::TileShape> shapes;
        for (std::size_t i = 0; i < rowStarts.size(); ++i) {
            // The last tile ends at the frame's edge: for starts 0, 3 and 7 in a height of 10, the
            // tiles have 3, 4 and 3 rows. The shapes are pushed row by row, and the summaries and
            // answers below rely on that order.
            const std::int64_t rows = (i + 1 < rowStarts.size() ? rowStarts[i + 1] : g.height) - rowStarts[i];
            for (std::size_t j = 0; j < columnStarts.size(); ++j) {
                const std::int64_t columns =
                    (j + 1 < columnStarts.size() ? columnStarts[j + 1] : g.width) - columnStarts[j];
                shapes.push_back(phasemerge::tileShape(g, rowStarts[i], columnStarts[j], rows, columns));
            }
        }
        // Scores, tile by tile.
        std::vector<float> tiledScores(count, -1.0f);
        for (const auto &s : shapes) {
            const auto phases = ringed(image.phase, s, g);
            const auto mask = ringed(image.mask, s, g);
            // Weights and scores cover the tile's own pixels without padding, unlike the phases
            // and the mask.
            std::vector<float> quality, scores(static_cast<std::size_t>(s.rows * s.columns));
            for (std::int64_t r = 0; r < s.rows && !image.quality.empty(); ++r) {
                for (std::int64_t c = 0; c < s.columns; ++c) {
                    quality.push_back(image.quality[static_cast<std::size_t>((s.row0 + r) * g.width + s.column0 + c)]);
                }
            }
            // The third input, the scores, is null because this step is the one that makes them.
            phasemerge::scoreTile(phasemerge::TileInputs{phases.data(), mask.data(), nullptr}, s, g, start,
                                  quality.empty() ? nullptr : quality.data(), largest, scores.data());
            for (std::int64_t r = 0; r < s.rows; ++r) {
                for (std::int64_t c = 0; c < s.columns; ++c) {
                    tiledScores[static_cast<std::size_t>((s.row0 + r) * g.width + s.column0 + c)] =
                        scores[static_cast<std::size_t>(r * s.columns + c)];
                }
            }
        }
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(bitsOf(frameScores[i]), bitsOf(tiledScores[i])) << "score at " << i;
        // Summaries, the global step, integration, then the first-pixel rule and labels.
        std::vector<std::vector<unsigned char>> summaries;
        // All tiles have to be scored before the first summary. The padded scores come from the
        // assembled frame, so a tile's border reads what its neighbours wrote; before that those
        // places still hold the filler -1.
        for (const auto &s : shapes) {
            const auto phases = ringed(image.phase, s, g);
            const auto mask = ringed(image.mask, s, g);
            const auto scores = ringed(tiledScores, s, g);
            summaries.push_back(phasemerge::summariseTile({phases.data(), mask.data(), scores.data()}, s, g));
        }
        // summaries[t] has to belong to shapes[t], with columns running fastest, as only the
        // starts tell the join where a summary lies. The answers are used with the same index.
        const auto answers = phasemerge::joinTileSummaries(summaries, rowStarts, columnStarts, g);
        std::vector<std::uint64_t> roots(count);
        std::vector<std::int32_t> turns(count);
        std::map<std::uint64_t, std::pair<std::uint64_t, std::int32_t>> first;  // root: first pixel, its turns
        std::map<std::uint64_t, std::int64_t> sizes;
        for (std::size_t t = 0; t < shapes.size(); ++t) {
            const auto &s = shapes[t];
            const auto phases = ringed(image.phase, s, g);
            const auto mask = ringed(image.mask, s, g);
            const auto scores = ringed(tiledScores, s, g);
            const std::size_t pixels = static_cast<std::size_t>(s.rows * s.columns);
            std::vector<std::uint64_t> tileRoots(pixels);
            std::vector<std::int32_t> tileTurns(pixels);
            std::vector<phasemerge::TilePiece> pieces;
            phasemerge::integrateTile({phases.data(), mask.data(), scores.data()}, s, g, answers[t],
                                      tileRoots.data(), tileTurns.data(), pieces);
            // A region that crosses tiles comes back as several pieces with the same root. Their
            // sizes add up, and the piece with the smallest first pixel gives the region's anchor,
            // with the turns found there. The outcome does not depend on the order of the tiles.
            for (const auto &piece : pieces) {
                sizes[piece.root] += piece.size;
                auto found = first.find(piece.root);
                if (found == first.end() || piece.firstPixel < found->second.first) {
                    first[piece.root] = {piece.firstPixel, piece.firstTurns};
                }
            }
            for (std::int64_t r = 0; r < s.rows; ++r) {
                for (std::int64_t c = 0; c < s.columns; ++c) {
                    const std::size_t i = static_cast<std::size_t>((s.row0 + r) * g.width + s.column0 + c);
                    roots[i] = tileRoots[static_cast<std::size_t>(r * s.columns + c)];
                    turns[i] = tileTurns[static_cast<std::size_t>(r * s.columns + c)];
                }
            }
        }
        // Sorting on the negated size puts the largest region first, and regions of equal size
        // follow their first pixels. Sizes 5, 9 and 5 with first pixels 12, 3 and 2 get labels 3,
        // 1 and 2, as labels count from 1.
        std::vector<std::pair<std::int64_t, std::uint64_t>> ranked;  // (-size, first pixel)
        for (const auto &entry : sizes) ranked.push_back({-entry.second, first[entry.first].first});
        std::sort(ranked.begin(), ranked.end());
        std::map<std::uint64_t, std::int32_t> labelOfFirst;
        for (std::size_t k = 0; k < ranked.size(); ++k) labelOfFirst[ranked[k].second] = static_cast<std::int32_t>(k + 1);
        for (std::size_t i = 0; i < count; ++i) {
            if (image.mask[i] != 0) {
                ASSERT_EQ(0, expected.turns[i]);
                continue;
            }
            const auto &anchor = first[roots[i]];
            // Integration gives turns relative to the root, not to the first pixel. Subtracting
            // the anchor's turns applies the first-pixel rule: if the anchor has 2 turns and this
            // pixel 5, the call must have given 3.
            ASSERT_EQ(expected.turns[i], turns[i] - anchor.second) << "turns at " << i;
            ASSERT_EQ(expected.labels[i], labelOfFirst[anchor.first]) << "label at " << i;
        }
    }
}

// --- tiles far into a frame too large for any one table ---

namespace {

// A tile's padded inputs where the frame is `block` at (row0, column0) and masked
// everywhere else.
struct FarInputs {
    // The struct owns the padded arrays, while the tile calls receive raw pointers into them, so
    // it has to stay alive until the call that uses it returns.
    std::vector<float> phases, scores;
    std::vector<unsigned char> mask;
};

FarInputs farInputs(const Image &block, const std::vector<float> &scores, std::int64_t row0, std::int64_t column0,
                    const phasemerge::TileShape &s) {
    FarInputs in;
    const std::size_t padded = static_cast<std::size_t>(s.paddedRows * s.paddedColumns);
    in.phases.assign(padded, 0.0f);
    in.scores.assign(padded, 0.0f);
    // The mask starts as all masked, and only positions inside the block are overwritten. The
    // padding that reaches past the block therefore offers no links to the tile.
    in.mask.assign(padded, 1);
    for (std::int64_t pr = 0; pr < s.paddedRows; ++pr) {
        for (std::int64_t pc = 0; pc < s.paddedColumns; ++pc) {
            // The padded position is turned into a frame position and then into one relative to
            // the block. With row0 100, a tile starting at row 100 and padTop 1, the first padded
            // row gives -1, which lies outside the block and stays masked.
            const std::int64_t r = s.row0 - s.padTop + pr - row0, c = s.column0 - s.padLeft + pc - column0;
            if (r < 0 || c < 0 || r >= block.height || c >= block.width) continue;
            const std::size_t from = static_cast<std::size_t>(r * block.width + c);
            const std::size_t to = static_cast<std::size_t>(pr * s.paddedColumns + pc);
            in.phases[to] = block.phase[from];
            in.scores[to] = scores[from];
            in.mask[to] = block.mask[from];
        }
    }
    return in;
}

// Every clear pixel of `block` in the grid's tiles that hold it: its region's first pixel
// (a frame pixel), its turns relative to that pixel and its region's size.
struct Placed {
    // The three vectors run parallel to the block's pixels. Masked pixels have zeros in all of
    // them, and zero is also a valid first pixel, so the block's mask must be checked before an
    // entry is read.
    std::vector<std::uint64_t> first;
    std::vector<std::int32_t> turns;
    std::vector<std::int64_t> size;
};

// This runs the same summarise, join and integrate steps as the tile-by-tile test, on scores given
// from outside, but touches only the tiles that hold the block. Results are stored by block pixel,
// so memory grows with the block and not with the frame.
Placed placeAndJoin(const Image &block, const std::vector<float> &scores, const phasemerge::Geometry &g,
                    std::int64_t row0, std::int64_t column0, const std::vector<std::int64_t> &rowStarts,
                    const std::vector<std::int64_t> &columnStarts) {
    std::vector<phasemerge::TileShape> shapes;
    for (std::size_t i = 0; i < rowStarts.size(); ++i) {
        const std::int64_t rows = (i + 1 < rowStarts.size() ? rowStarts[i + 1] : g.height) - rowStarts[i];
        for (std::size_t j = 0; j < columnStarts.size(); ++j) {
            const std::int64_t columns = (j + 1 < columnStarts.size() ? columnStarts[j + 1] : g.width) - columnStarts[j];
            shapes.push_back(phasemerge::tileShape(g, rowStarts[i], columnStarts[j], rows, columns));
        }
    }
    // The test on the tile's corner is enough only because the block fills the lower right corner
    // of the frame and row0 and column0 are themselves tile starts. A tile that started earlier
    // and overlapped the block would be taken for an empty one.
    auto holdsBlock = [&](const phasemerge::TileShape &s) { return s.row0 >= row0 && s.column0 >= column0; };
    // A tile without a clear pixel has nothing for the global step, whatever its size:
    // the huge tiles around the block take the summary of one such pixel.
    const phasemerge::TileShape lone = phasemerge::tileShape(g, 0, 0, 1, 1);
    const std::vector<float> zeros(static_cast<std::size_t>(lone.paddedRows * lone.paddedColumns), 0.0f);
    const std::vector<unsigned char> masked(zeros.size(), 1);
    const auto empty = phasemerge::summariseTile({zeros.data(), masked.data(), zeros.data()}, lone, g);
    std::vector<std::vector<unsigned char>> summaries;
    for (const auto &s : shapes) {
        if (!holdsBlock(s)) {
            summaries.push_back(empty);
            continue;
        }
        const FarInputs in = farInputs(block, scores, row0, column0, s);
        summaries.push_back(phasemerge::summariseTile({in.phases.data(), in.mask.data(), in.scores.data()}, s, g));
    }
    const auto answers = phasemerge::joinTileSummaries(summaries, rowStarts, columnStarts, g);
    const std::size_t count = block.phase.size();
    std::vector<std::uint64_t> roots(count);
    std::vector<std::int32_t> turns(count);
    std::map<std::uint64_t, std::pair<std::uint64_t, std::int32_t>> first;
    std::map<std::uint64_t, std::int64_t> sizes;
    for (std::size_t t = 0; t < shapes.size(); ++t) {
        const auto &s = shapes[t];
        // The tiles around the block are skipped before anything is allocated. The first of them
        // alone has nearly 2^38 pixels, too many for the root and turn arrays made below.
        if (!holdsBlock(s)) continue;
        const FarInputs in = farInputs(block, scores, row0, column0, s);
        const std::size_t pixels = static_cast<std::size_t>(s.rows * s.columns);
        std::vector<std::uint64_t> tileRoots(pixels);
        std::vector<std::int32_t> tileTurns(pixels);
        std::vector<phasemerge::TilePiece> pieces;
        phasemerge::integrateTile({in.phases.data(), in.mask.data(), in.scores.data()}, s, g, answers[t],
                                  tileRoots.data(), tileTurns.data(), pieces);
        for (const auto &piece : pieces) {
            sizes[piece.root] += piece.size;
            auto found = first.find(piece.root);
            if (found == first.end() || piece.firstPixel < found->second.first) {
                first[piece.root] = {piece.firstPixel, piece.firstTurns};
            }
        }
        for (std::int64_t r = 0; r < s.rows; ++r) {
            for (std::int64_t c = 0; c < s.columns; ++c) {
                // The block's corner is taken off first, so the index stays inside the small
                // arrays. The frame index of the same pixel would be in the hundreds of billions.
                const std::size_t i = static_cast<std::size_t>((s.row0 - row0 + r) * block.width + s.column0 - column0 + c);
                roots[i] = tileRoots[static_cast<std::size_t>(r * s.columns + c)];
                turns[i] = tileTurns[static_cast<std::size_t>(r * s.columns + c)];
            }
        }
    }
    Placed placed;
    for (std::size_t i = 0; i < count; ++i) {
        if (block.mask[i] != 0) {
            placed.first.push_back(0);
            placed.turns.push_back(0);
            placed.size.push_back(0);
            continue;
        }
        // at() throws when a root has no piece, where operator[] would quietly add an anchor at
        // pixel 0. A clear pixel whose region was never reported thus stops the test.
        const auto &anchor = first.at(roots[i]);
        placed.first.push_back(anchor.first);
        placed.turns.push_back(turns[i] - anchor.second);
        placed.size.push_back(sizes.at(roots[i]));
    }
    return placed;
}

}  // namespace

// The same block of pixels, alone as a small frame in one tile and cut into tiles in the
// corner of a frame of more than 2^38 pixels (masked elsewhere), has the same regions and
// turns: every index that crosses tiles (border pixels, ranks of links, roots, first
// pixels, sizes) holds frame pixels far beyond 32 bits.
TEST(Tiles, TilesBeyondThirtyTwoBitPixelIndicesJoinAsTheSameBlockAlone) {
    std::mt19937 rng(77);
    for (int n = 0; n < 60; ++n) {
        Image block = randomImage(rng, 24);
        // Wrapping is switched off because the block alone and the block in the corner must have
        // the same neighbours. With wrapping, its edges would join each other in the small frame
        // but not in the large one.
        block.wrapX = block.wrapY = 0;
        std::vector<float> scores(block.phase.size());
        // Few distinct scores: ties, ordered by the links' construction ranks.
        for (float &score : scores) score = static_cast<float>(rng() % 6) * 0.5f;
        SCOPED_TRACE("block " + std::to_string(n) + ": " + block.describe());

        phasemerge::Geometry small;
        small.width = block.width;
        small.height = block.height;
        const Placed alone = placeAndJoin(block, scores, small, 0, 0, {0}, {0});

        phasemerge::Geometry far;
        // The sides are 524291 and 524293 pixels, unequal and not powers of two, so that swapped
        // sides or lost high bits change the resulting indices.
        far.width = (std::int64_t{1} << 19) + 3;
        far.height = (std::int64_t{1} << 19) + 5;
        ASSERT_GT(far.pixelCount(), std::int64_t{1} << 38);
        const std::int64_t row0 = far.height - block.height, column0 = far.width - block.width;
        std::vector<std::int64_t> rowStarts{0, row0}, columnStarts{0, column0};
        // The extra cut falls on one of the rows row0 + 1 to row0 + height - 1, so it splits the
        // block and leaves at least one row on either side. A block one row high has no such
        // place, and its remainder would be taken by zero.
        if (block.height > 1) rowStarts.push_back(row0 + 1 + static_cast<std::int64_t>(rng() % (block.height - 1)));
        if (block.width > 1) columnStarts.push_back(column0 + 1 + static_cast<std::int64_t>(rng() % (block.width - 1)));
        const Placed placed = placeAndJoin(block, scores, far, row0, column0, rowStarts, columnStarts);

        for (std::size_t i = 0; i < block.phase.size(); ++i) {
            if (block.mask[i] != 0) continue;
            // The first pixel found alone is an index in the small frame and has to be moved to
            // the large one. In a block 10 pixels wide, index 23 is row 2, column 3, so the tiled
            // frame must report (row0 + 2) * far.width + column0 + 3. The arithmetic is done in 64
            // bits throughout.
            const std::uint64_t r = alone.first[i] / static_cast<std::uint64_t>(block.width);
            const std::uint64_t c = alone.first[i] % static_cast<std::uint64_t>(block.width);
            const std::uint64_t farFirst = (static_cast<std::uint64_t>(row0) + r) * static_cast<std::uint64_t>(far.width) +
                                           static_cast<std::uint64_t>(column0) + c;
            ASSERT_EQ(farFirst, placed.first[i]) << "first pixel of the region at " << i;
            ASSERT_EQ(alone.turns[i], placed.turns[i]) << "turns at " << i;
            ASSERT_EQ(alone.size[i], placed.size[i]) << "region size at " << i;
        }
    }
}
