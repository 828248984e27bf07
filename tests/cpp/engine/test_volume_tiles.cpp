// A volume cut into blocks against the whole volume under the strict order and the
// first-voxel offsets, bit for bit, on many random volumes and block shapes, and the
// request fields that ask for blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine.h"
#include "phasemerge.h"
#include "strict_order.h"
#include "test_support.h"

namespace {

using phasemerge_test::wrapTo;

// An empty quality means the volume has none, and run() then passes a null pointer. The wraps are
// ints that go into the request as they are.
struct Volume {
    int width = 0, height = 0, depth = 0, wrapX = 0, wrapY = 0, wrapZ = 0;
    std::vector<float> phase, quality;
    std::vector<unsigned char> mask;
    std::size_t at(int x, int y, int z) const {
        // The cast comes first so that the products are formed in size_t. In a volume 5 wide and 4
        // high, (1, 2, 3) is at (3 * 4 + 2) * 5 + 1 = 71.
        return (static_cast<std::size_t>(z) * height + y) * width + x;
    }
    // Sizes are given as depth, height, width, but the wraps as x, y, z.
    std::string describe() const {
        return std::to_string(depth) + "x" + std::to_string(height) + "x" + std::to_string(width) + " wrap " +
               std::to_string(wrapX) + "," + std::to_string(wrapY) + "," + std::to_string(wrapZ);
    }
};

// Smooth fields with noise, flat and quantised volumes (ties everywhere), pure noise and
// NaN or infinite phases, thin volumes of one or two voxels along an axis, and masks that
// cut blocks into pieces: random voxels, walls across the volume with one hole each, and
// a corridor that winds through the slices.
Volume randomVolume(std::mt19937 &rng, int maxSide) {
    // Everything is drawn from the one generator, so adding, removing or reordering a draw changes
    // what follows it, including the later volumes of a test.
    std::uniform_int_distribution<int> side(1, maxSide);
    Volume v;
    v.width = rng() % 5 == 0 ? 1 + static_cast<int>(rng() % 2) : side(rng);
    v.height = rng() % 5 == 0 ? 1 + static_cast<int>(rng() % 2) : side(rng);
    // Depth is at least 2, even when the side drawn is 1, because a single slice is an image and
    // follows other rules for the block depth.
    v.depth = rng() % 4 == 0 ? 2 : std::max(2, side(rng));
    v.wrapX = rng() % 3 == 0 ? 1 : 0;
    v.wrapY = rng() % 3 == 0 ? 1 : 0;
    v.wrapZ = rng() % 3 == 0 ? 1 : 0;
    const std::size_t count = static_cast<std::size_t>(v.width) * v.height * v.depth;
    v.phase.resize(count);
    v.mask.assign(count, 0);
    const int kind = static_cast<int>(rng() % 6);
    // The deviation is 0.2, 0.5, 0.8 or 1.1, from nearly clean to rough.
    std::normal_distribution<double> noise(0.0, 0.2 + 0.3 * (rng() % 4));
    std::uniform_real_distribution<double> uniform(-3.2, 3.2);
    // The steepest slopes are 2.4, 2.0 and 2.25 a voxel, all below pi. A factor of 0 leaves the
    // field flat along that axis, apart from the noise.
    const double slope[3] = {(rng() % 7) * 0.4, (rng() % 5) * 0.5, (rng() % 6) * 0.45};
    for (int z = 0; z < v.depth; ++z) {
        for (int y = 0; y < v.height; ++y) {
            for (int x = 0; x < v.width; ++x) {
                double value = 0.0;
                switch (kind) {
                case 0: value = slope[0] * x + slope[1] * y + slope[2] * z + noise(rng); break;
                case 1: value = 0.25; break;
                case 2: value = uniform(rng); break;
                // Four levels, -2.25, -0.75, 0.75 and 2.25, so many links share a score and the
                // ranking of ties decides.
                case 3: value = (rng() % 4) * 1.5 - 2.25; break;
                // The levels 0, 2.1 and 4.2 lie about a third of a turn apart, with 4.2 equal to
                // -2.08 after wrapping. A loop of voxels through all three can therefore add up to
                // a full turn.
                case 4: value = (rng() % 3) * 2.1; break;  // few scores, many residues
                default: value = 12.0 * std::sin(0.3 * x) * std::cos(0.2 * y + 0.4 * z) + noise(rng);
                }
                v.phase[v.at(x, y, z)] = wrapTo(value);
            }
        }
    }
    const unsigned char maskBytes[] = {1, 2, 7};
    switch (rng() % 5) {
    case 0: break;
    case 1:
        // About one voxel in six is masked, with differing nonzero bytes so that the comparison
        // doesn't rest on one mask value.
        for (auto &m : v.mask) m = rng() % 6 == 0 ? maskBytes[rng() % 3] : 0;
        break;
    case 2:  // walls across x, each with one hole
        // Walls are 2 to 4 columns apart, so at least one open column lies between neighbours. A
        // volume of width 1 gets no wall.
        for (int x = 1; x < v.width; x += 2 + static_cast<int>(rng() % 3)) {
            const int holeY = static_cast<int>(rng() % v.height), holeZ = static_cast<int>(rng() % v.depth);
            for (int z = 0; z < v.depth; ++z) {
                for (int y = 0; y < v.height; ++y) {
                    // The one voxel left clear is the way through the wall, so regions on both
                    // sides join there unless a wrapped axis offers another way round.
                    if (y != holeY || z != holeZ) v.mask[v.at(x, y, z)] = 1;
                }
            }
        }
        break;
    case 3:  // every other slice walled but for a gap at alternate corners: a corridor
        for (int z = 1; z < v.depth; z += 2) {
            // z = 1 opens the far corner, z = 3 the near one, z = 5 the far one again. A path has
            // to cross the open slice in between from corner to corner, and so passes through many
            // blocks.
            const bool far = (z / 2) % 2 == 0;
            for (int y = 0; y < v.height; ++y) {
                for (int x = 0; x < v.width; ++x) {
                    const bool gap = far ? (x == v.width - 1 && y == v.height - 1) : (x == 0 && y == 0);
                    if (!gap) v.mask[v.at(x, y, z)] = 2;
                }
            }
        }
        break;
    default:
        for (auto &m : v.mask) m = rng() % 2 == 0 ? 1 : 0;
    }
    // This runs after the fields and masks are set, so about one voxel in 89 gets a special phase
    // whether it is masked or clear.
    for (std::size_t i = 0; i < count; ++i) {
        if (rng() % 89 == 0) {
            v.phase[i] = phasemerge_test::kSpecialPhases[rng() % phasemerge_test::kSpecialPhaseCount];
        }
    }
    if (rng() % 3 == 0) {
        v.quality.resize(count);
        // Fifty levels from 0 to 4.9, zero included, so equal qualities are common in all but the
        // smallest volumes.
        for (auto &q : v.quality) q = static_cast<float>(rng() % 50) * 0.1f;
    }
    return v;
}

// Block sides left at 0 ask for the whole volume in one piece, which makes a default Options the
// reference run.
struct Options {
    std::int64_t blockDepth = 0, blockRows = 0, blockColumns = 0;
    int workers = 1;
    bool seeded = true;
    unsigned seed = 1;
    int maskedPixels = PHASEMERGE_MASKED_FILL_MINIMUM;
    int smoothWindow = 0;
};

// Fixes the strict order and the first-voxel offsets for the whole and the blocked runs alike,
// since blocks are refused under the default rules. The status is left for the caller to check,
// because one test expects a refusal.
phasemerge_test::Outputs run(const Volume &v, const Options &o) {
    phasemerge_test::Outputs result;
    PhasemergeRequest request = phasemerge_test::requestInto(result, v.phase.data(), v.mask.data(), v.phase.size());
    request.quality = v.quality.empty() ? nullptr : v.quality.data();
    request.width = v.width;
    request.height = v.height;
    request.depth = v.depth;
    request.wrapX = v.wrapX;
    request.wrapY = v.wrapY;
    request.wrapZ = v.wrapZ;
    request.useSeed = o.seeded ? 1 : 0;
    request.seed = o.seed;
    request.workers = o.workers;
    request.maskedPixels = o.maskedPixels;
    request.smoothWindow = o.smoothWindow;
    request.order = PHASEMERGE_ORDER_STRICT;
    request.offsets = PHASEMERGE_OFFSETS_REGION_FIRST_PIXEL;
    // Rows count along y and columns along x, so blockRows is the tile height and blockColumns the
    // tile width.
    request.tileDepth = o.blockDepth;
    request.tileHeight = o.blockRows;
    request.tileWidth = o.blockColumns;
    phasemerge_test::runCountingDraws(request, result);
    return result;
}

// Each volume is solved once whole and then three times in blocks with the same seed, mask rule
// and window. Only block sides and worker count may differ between the runs compared. It has to
// return void for the fatal assertions to compile.
void compareBlocked(unsigned rngSeed, int volumes, int maxSide) {
    std::mt19937 rng(rngSeed);
    for (int n = 0; n < volumes; ++n) {
        const Volume v = randomVolume(rng, maxSide);
        Options whole;
        whole.seeded = rng() % 4 != 0;
        whole.seed = static_cast<unsigned>(rng());
        whole.maskedPixels = rng() % 2 == 0 ? PHASEMERGE_MASKED_FILL_MINIMUM : PHASEMERGE_MASKED_KEEP_INPUT;
        whole.smoothWindow = rng() % 6 == 0 ? 3 : 0;
        const phasemerge_test::Outputs expected = run(v, whole);
        // Without this, two runs that failed alike could pass as equal.
        ASSERT_EQ(PHASEMERGE_OK, expected.status) << v.describe();
        for (int k = 0; k < 3; ++k) {
            Options blocked = whole;
            // 1 x 1 x 1 up to larger than the volume, uneven last blocks.
            blocked.blockDepth = 1 + static_cast<std::int64_t>(rng() % (v.depth + 2));
            blocked.blockRows = 1 + static_cast<std::int64_t>(rng() % (v.height + 2));
            blocked.blockColumns = 1 + static_cast<std::int64_t>(rng() % (v.width + 2));
            // The first cut is always single voxels, the case where each link joins two blocks.
            // The random sides are drawn beforehand all the same, so the generator moves on
            // equally for each k.
            if (k == 0) blocked.blockDepth = blocked.blockRows = blocked.blockColumns = 1;
            blocked.workers = 1 + static_cast<int>(rng() % 3);
            SCOPED_TRACE("volume " + std::to_string(n) + ": " + v.describe() + " blocks " +
                         std::to_string(blocked.blockDepth) + "x" + std::to_string(blocked.blockRows) + "x" +
                         std::to_string(blocked.blockColumns) + " workers " + std::to_string(blocked.workers) +
                         (whole.seeded ? "" : " rand()") + (v.quality.empty() ? "" : " quality") +
                         (whole.smoothWindow ? " smooth" : ""));
            phasemerge_test::expectSameOutputs(expected, run(v, blocked));
            // A fatal failure inside the helper only returns from the helper, so the loop has to
            // stop itself.
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

// Equal scores are ranked by the place each link would have in the unmasked table.
TEST(VolumeBlocks, ConstructionRankIsThePlaceInTheUnmaskedTable) {
    // The three bits cover the wrap combinations: 5 is binary 101, so x and z wrap and y does not.
    for (int wraps = 0; wraps < 8; ++wraps) {
        // Given as width, height, depth, unlike the block shapes elsewhere. Sides of 1 and 2 are
        // included because there a wrapped neighbour is the voxel itself or one already adjacent.
        const int shapes[][3] = {{3, 4, 5}, {1, 2, 2}, {2, 1, 3}, {4, 3, 2}, {1, 1, 2}};
        for (const auto &shape : shapes) {
            phasemerge::Geometry g;
            g.width = shape[0];
            g.height = shape[1];
            g.depth = shape[2];
            g.wrapX = (wraps & 1) != 0;
            g.wrapY = (wraps & 2) != 0;
            g.wrapZ = (wraps & 4) != 0;
            const std::size_t count = static_cast<std::size_t>(g.pixelCount());
            std::vector<float> phases(count, 0.0f), scores(count, 1.0f);
            std::vector<unsigned char> mask(count, 0);
            // The table is sized for the capacity of the geometry, while only the entries counted
            // by the returned number are read.
            std::vector<phasemerge::LinkKey> links(static_cast<std::size_t>(phasemerge::linkCapacity(g)));
            std::vector<phasemerge::StepByte> steps(count);
            const std::int64_t built = phasemerge::buildVolumeLinks(phases.data(), mask.data(), scores.data(), g,
                                                                    links.data(), steps.data(), 1);
            for (std::int64_t k = 0; k < built; ++k) {
                const std::uint32_t code = links[static_cast<std::size_t>(k)].code;
                // Position k must equal the rank worked out from the link's first voxel and axis
                // alone. A block can then rank its links as the whole table would without building
                // that table, but only while both follow one order: a change to either needs the
                // same change in the other.
                ASSERT_EQ(static_cast<std::uint64_t>(k),
                          phasemerge::volumeConstructionRank(phasemerge::linkFirst(code), phasemerge::linkAxis(code), g))
                    << g.width << "x" << g.height << "x" << g.depth << " wraps " << wraps << " link " << k;
            }
        }
    }
}

// 1500 volumes with three cuts each make 4500 comparisons. Sides of at most 7 keep them quick and
// bring up thin axes often.
TEST(VolumeBlocks, SmallVolumesMatchTheWholeVolumeBitForBit) { compareBlocked(41, 1500, 7); }

TEST(VolumeBlocks, MediumVolumesMatchTheWholeVolumeBitForBit) { compareBlocked(42, 80, 20); }

// Enough voxels that the stages take several threads, and blocks cut along one axis only.
TEST(VolumeBlocks, LargerVolumesMatchOnSeveralWorkers) {
    std::mt19937 rng(43);
    for (int n = 0; n < 3; ++n) {
        // Drawn again until it has 70000 voxels. The limit of 48 a side allows up to 110592, so
        // the loop can end; a much smaller limit would make it run forever.
        Volume v = randomVolume(rng, 48);
        while (v.phase.size() < 70000) v = randomVolume(rng, 48);
        const phasemerge_test::Outputs expected = run(v, Options{});
        ASSERT_EQ(PHASEMERGE_OK, expected.status);
        // The second shape cuts along x alone, and the third along z alone, as its rows exceed the
        // height by one.
        const std::int64_t shapes[][3] = {{8, 16, 16}, {v.depth, v.height, 5}, {3, v.height + 1, v.width}};
        for (const auto &shape : shapes) {
            Options blocked;
            blocked.blockDepth = shape[0];
            blocked.blockRows = shape[1];
            blocked.blockColumns = shape[2];
            blocked.workers = 3;
            SCOPED_TRACE(v.describe() + " blocks " + std::to_string(shape[0]) + "x" + std::to_string(shape[1]) +
                         "x" + std::to_string(shape[2]));
            phasemerge_test::expectSameOutputs(expected, run(v, blocked));
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

// Grids of many blocks along some or every axis, whose global step goes through clusters
// of neighbouring blocks (uneven last clusters among them), on one and on three workers.
TEST(VolumeBlocks, ManyBlocksAlongAnAxisMatchOnAnyWorkers) {
    std::mt19937 rng(47);
    for (int n = 0; n < 4; ++n) {
        // With sides of at least 12, blocks of one voxel number 1728 or more.
        Volume v = randomVolume(rng, 26);
        while (v.width < 12 || v.height < 12 || v.depth < 12) v = randomVolume(rng, 26);
        const phasemerge_test::Outputs expected = run(v, Options{});
        ASSERT_EQ(PHASEMERGE_OK, expected.status);
        // Sides here are at most 26, so 64 leaves an axis uncut: {1, 64, 64} gives one block per
        // slice, and {64, 1, 2} cuts only y and x.
        const std::int64_t shapes[][3] = {{1, 1, 1}, {2, 2, 3}, {3, 5, 2}, {1, 64, 64}, {64, 1, 2}, {4, 3, 64}};
        for (const auto &shape : shapes) {
            // Both worker counts are held to the same reference, which was solved whole on one
            // worker.
            for (int workers : {1, 3}) {
                Options blocked;
                blocked.blockDepth = shape[0];
                blocked.blockRows = shape[1];
                blocked.blockColumns = shape[2];
                blocked.workers = workers;
                SCOPED_TRACE(v.describe() + " blocks " + std::to_string(shape[0]) + "x" + std::to_string(shape[1]) +
                             "x" + std::to_string(shape[2]) + " workers " + std::to_string(workers));
                phasemerge_test::expectSameOutputs(expected, run(v, blocked));
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
    }
}

TEST(VolumeBlocks, BlockFieldsOutOfRangeAreRefused) {
    std::mt19937 rng(44);
    Volume v = randomVolume(rng, 4);
    // The random volume only lends its wraps: sizes, phases and mask are replaced by 3 x 2 x 2 =
    // 12 plain voxels. The quality is cleared because its length would still be that of the old
    // size.
    v.depth = 3;
    v.width = v.height = 2;
    v.phase.assign(12, 0.5f);
    v.mask.assign(12, 0);
    v.quality.clear();
    // Depth, rows, columns. Three zeros are not in the list, as they ask for the whole volume.
    const std::int64_t refused[][3] = {
        {0, 1, 1},   // a volume needs a block depth
        {-1, 1, 1},
        {1, 0, 1},
        {1, 1, 0},
        {2, 0, 0},   // a block depth alone
        {1, -1, 1},
    };
    for (const auto &shape : refused) {
        Options o;
        o.blockDepth = shape[0];
        o.blockRows = shape[1];
        o.blockColumns = shape[2];
        const phasemerge_test::Outputs r = run(v, o);
        EXPECT_EQ(PHASEMERGE_BAD_REQUEST, r.status) << shape[0] << " " << shape[1] << " " << shape[2];
        // The first output must still hold the sentinel value, so the refusal has to come before
        // results are written.
        EXPECT_EQ(phasemerge_test::Sentinels{}.out, r.out[0]) << "a refused request writes nothing";
    }
    // The whole-volume call under the default rules refuses blocks too.
    phasemerge_test::Outputs result;
    // Built without run(), so order and offsets keep the values the helper gives them.
    PhasemergeRequest request = phasemerge_test::requestInto(result, v.phase.data(), v.mask.data(), v.phase.size());
    request.width = v.width;
    request.height = v.height;
    request.depth = v.depth;
    // Blocks of one voxel are accepted under the strict rules in the tests above, so the refusal
    // here is due to the rules and not to the sides.
    request.tileDepth = request.tileHeight = request.tileWidth = 1;
    EXPECT_EQ(PHASEMERGE_BAD_REQUEST, phasemergeUnwrap(&request));
}

// Sides far beyond the volume's make one block, with no overflow on the way.
TEST(VolumeBlocks, HugeBlocksAreTheWholeVolume) {
    std::mt19937 rng(46);
    for (int n = 0; n < 20; ++n) {
        const Volume v = randomVolume(rng, 9);
        const phasemerge_test::Outputs expected = run(v, Options{});
        ASSERT_EQ(PHASEMERGE_OK, expected.status);
        Options huge;
        // Counting blocks as (side + block - 1) / block would overflow here, as the sum passes the
        // largest 64-bit value for sides above 1.
        huge.blockDepth = huge.blockRows = huge.blockColumns = std::numeric_limits<std::int64_t>::max();
        // Odd rounds mix a huge depth and height with columns of 1, so the volume is still cut
        // along x.
        if (n % 2 == 1) huge.blockColumns = 1;
        SCOPED_TRACE(v.describe());
        phasemerge_test::expectSameOutputs(expected, run(v, huge));
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// An image has one slice: a block depth changes nothing.
TEST(VolumeBlocks, ImageIgnoresTheBlockDepth) {
    std::mt19937 rng(45);
    for (int n = 0; n < 40; ++n) {
        Volume v = randomVolume(rng, 12);
        // Slices lie one after another, so cutting the arrays to width * height keeps exactly
        // slice 0.
        v.depth = 1;
        const std::size_t count = static_cast<std::size_t>(v.width) * v.height;
        v.phase.resize(count);
        v.mask.resize(count);
        // Resizing an empty quality would fill it with zeros, and run() would then pass it on as a
        // real one.
        if (!v.quality.empty()) v.quality.resize(count);
        // The block depth stays 0 here, which a volume refuses but an image accepts.
        Options tiles;
        tiles.blockRows = 1 + static_cast<std::int64_t>(rng() % (v.height + 1));
        tiles.blockColumns = 1 + static_cast<std::int64_t>(rng() % (v.width + 1));
        Options blocks = tiles;
        blocks.blockDepth = 1 + static_cast<std::int64_t>(rng() % 3);
        SCOPED_TRACE(v.describe());
        // The reference is itself a tiled run, so this test shows only that the block depth has no
        // effect, and not that tiles match the whole image.
        const phasemerge_test::Outputs expected = run(v, tiles);
        ASSERT_EQ(PHASEMERGE_OK, expected.status);
        phasemerge_test::expectSameOutputs(expected, run(v, blocks));
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace
