// The engine's constants and wrap rules, its seed generator and its entries on tiny
// images, driven through their public functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine.h"
#include "test_support.h"

namespace {

using phasemerge::PHASE_PI;
using phasemerge::PHASE_TWO_PI;
using phasemerge_test::bitsOf;
using phasemerge_test::kNaN;
using phasemerge_test::plusTurns;
using phasemerge_test::sameBits;
using phasemerge_test::wrapExact;

// Deterministic pseudo-random phases in [-pi, pi] that do not disturb the C library's
// generator, which several tests below observe.
std::vector<float> noisePhases(std::size_t count, std::uint32_t state) {
    std::vector<float> phases(count);
    for (float &p : phases) {
        // Unsigned arithmetic wraps modulo 2^32, so the sequence is well defined and depends only
        // on the `state` passed in. The state advances before its first use, so the seed itself
        // never becomes a phase.
        state = state * 1664525u + 1013904223u;
        // The low 8 bits are dropped, leaving 24 bits that scale to [0, 1) before the stretch to
        // one turn. For example, 8388608 becomes 0.5 and then a phase of 0.
        p = static_cast<float>((state >> 8) * (1.0 / 16777216.0) * 2.0 * M_PI - M_PI);
    }
    return phases;
}

// ---------------------------------------------------------------------------------------
// Constants and wrap rules

TEST(Constants, HaveTheirExactBitPatterns) {
    // The two patterns differ only in the exponent field, which is one higher for the full turn.
    // Doubling a float is exact, which is why the later check can use plain equality.
    EXPECT_EQ(bitsOf(PHASE_PI), 0x40490FDBu);
    EXPECT_EQ(bitsOf(PHASE_TWO_PI), 0x40C90FDBu);
    // This pattern is 100000000.0f, the value the 2x1 and NaN tests expect in mask-1 pixels when
    // no clear pixel supplies a minimum.
    EXPECT_EQ(bitsOf(phasemerge::MINIMUM_SEARCH_START), 0x4CBEBC20u);
    EXPECT_EQ(bitsOf(phasemerge::RELIABILITY_SEED_BASE), bitsOf(9999999.0));
    EXPECT_EQ(PHASE_TWO_PI, 2.0f * PHASE_PI);
    // The single-precision pi lies above the true pi.
    EXPECT_GT(static_cast<double>(PHASE_PI), M_PI);
}

// Covers both sides of each threshold and the inputs a single correction cannot bring into range.
// A phase of 10 comes out as 3.7168, still above pi, so callers must pass differences of at most
// about one turn if they need a result in range.
TEST(WrapPhase, MovesByOneTurnAtMost) {
    struct Row {
        const char *what;
        float x;
        float expected;
    };
    // The expected values are single float operations, so each row fixes the rounding as well as
    // the number of turns.
    const Row rows[] = {
        {"just above pi", 3.2f, 3.2f - PHASE_TWO_PI},
        {"just below -pi", -3.2f, -3.2f + PHASE_TWO_PI},
        {"well above pi", 4.0f, 4.0f - PHASE_TWO_PI},
        {"beyond three pi: one turn only, stays out of range", 10.0f, 10.0f - PHASE_TWO_PI},
        {"a whole turn lands on zero", PHASE_TWO_PI, 0.0f},
        {"pi itself is in range (strict test)", PHASE_PI, PHASE_PI},
        {"-pi itself is in range (strict test)", -PHASE_PI, -PHASE_PI},
        {"zero", 0.0f, 0.0f},
        {"negative zero passes through untouched", -0.0f, -0.0f},
        {"in range", -1.5f, -1.5f},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Bits are compared because `==` treats -0.0f and 0.0f as equal, and the negative zero row
        // would then prove nothing.
        EXPECT_EQ(bitsOf(phasemerge::wrapPhase(row.x)), bitsOf(row.expected));
    }
    EXPECT_NEAR(phasemerge::wrapPhase(10.0f), 3.7168f, 1e-4f);
    // NaN compares unequal to itself, so it gets its own check, which leaves the sign and payload
    // bits free.
    EXPECT_TRUE(std::isnan(phasemerge::wrapPhase(kNaN)));
}

// Fixes the sign convention: the result is the number of turns to add to a - b. With a = 3 and b =
// -3 the difference is 6, the step is -1, and 6 - 6.2832 = -0.2832 is in range. A difference of
// exactly pi either way, or a NaN, gives 0.
TEST(WrapStepBetween, CountsTheTurnThatBringsTheDifferenceIntoRange) {
    struct Row {
        const char *what;
        float a, b;
        int expected;
    };
    const Row rows[] = {
        {"difference 6 above pi", 3.0f, -3.0f, -1},
        {"difference -6 below -pi", -3.0f, 3.0f, 1},
        {"difference 3.2 just above pi", 1.0f, -2.2f, -1},
        {"difference exactly pi", PHASE_PI, 0.0f, 0},
        {"difference exactly -pi", 0.0f, PHASE_PI, 0},
        {"small difference", 0.5f, -0.25f, 0},
        {"NaN first", kNaN, 1.0f, 0},
        {"NaN second", 1.0f, kNaN, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(phasemerge::wrapStepBetween(row.a, row.b), row.expected);
    }
}

// Ties the two rules together over 181 x 181 pairs of phases. Since both phases lie in about [-pi,
// pi], their difference is at most about one turn in size, and a single correction is enough.
// Changing a threshold or its strictness in only one of the two functions would show up here.
TEST(WrapRules, AgreeOnEveryDifferenceOfInRangePhases) {
    // wrapPhase(a - b) is a - b plus wrapStepBetween(a, b) turns, rounded once.
    const int steps = 181;
    for (int i = 0; i < steps; ++i) {
        for (int j = 0; j < steps; ++j) {
            // i = 0 starts at -pi, i = 90 lands near 0 and i = 180 near pi, so the grid reaches
            // both ends, where the strict tests matter.
            const float a = -PHASE_PI + PHASE_TWO_PI * static_cast<float>(i) / (steps - 1);
            const float b = -PHASE_PI + PHASE_TWO_PI * static_cast<float>(j) / (steps - 1);
            const float d = a - b;
            const int step = phasemerge::wrapStepBetween(a, b);
            // An ASSERT stops at the first bad pair; an EXPECT could print tens of thousands of
            // failures for one broken rule.
            ASSERT_EQ(bitsOf(phasemerge::wrapPhase(d)), bitsOf(plusTurns(d, step)))
                << "a=" << a << " b=" << b;
            ASSERT_LE(std::fabs(phasemerge::wrapPhase(d)), PHASE_PI);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Whole calls on tiny images

TEST(Unwrap2D, TwoByOneImages) {
    struct Row {
        const char *what;
        std::vector<float> wrapped;
        std::vector<unsigned char> mask;
        std::vector<float> expected;
    };
    // Together the rows separate three kinds of pixel: byte 0 is unwrapped, byte 1 is filled with
    // the smallest clear phase, and the other nonzero bytes used here keep the wrapped phase.
    const Row rows[] = {
        // One link with wrap step -1: the second pixel gains a turn.
        {"both clear", {3.0f, -3.0f}, {0, 0}, {3.0f, plusTurns(-3.0f, 1)}},
        // No link; the masked pixel takes the minimum clear phase.
        {"second masked with 1", {3.0f, -3.0f}, {0, 1}, {3.0f, 3.0f}},
        // No link; a byte other than 1 keeps the wrapped phase.
        {"second masked with 2", {3.0f, -3.0f}, {0, 2}, {3.0f, -3.0f}},
        // No clear pixel: the search start is what the mask-1 pixels receive.
        {"every byte 1", {3.0f, -3.0f}, {1, 1}, {100000000.0f, 100000000.0f}},
        // The same with a byte that keeps its phase next to it.
        {"bytes 1 and 255", {0.25f, -3.0f}, {1, 255}, {100000000.0f, -3.0f}},
        // Masked pixel first; the clear one's phase is the minimum.
        {"first masked with 1", {3.0f, -2.0f}, {1, 0}, {-2.0f, -2.0f}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // The fill value matches no expected output, so a pixel the call fails to write is caught.
        std::vector<float> wrapped = row.wrapped, out(2, 12345.0f);
        std::vector<unsigned char> mask = row.mask;
        unwrap2D(wrapped.data(), out.data(), mask.data(), 2, 1, 0, 0);
        EXPECT_TRUE(sameBits(out, row.expected)) << out[0] << ", " << out[1];
        EXPECT_TRUE(sameBits(wrapped, row.wrapped));  // input never written
        EXPECT_EQ(mask, row.mask);
    }
    // Anchors the helper that computed the expectation: -3 plus one turn is 3.2832, only 0.2832
    // away from the first pixel's 3.
    EXPECT_NEAR(plusTurns(-3.0f, 1), 3.2832f, 1e-4f);
}

TEST(Unwrap2D, TwoByOneWrapCountsOfTheLink) {
    const std::vector<float> wrapped{3.0f, -3.0f};
    const std::vector<unsigned char> mask{0, 0};
    std::vector<float> out(2);
    // Starting from 99 shows that the 0 of the first pixel is really written and not left over.
    std::vector<std::int32_t> counts(2, 99);
    ASSERT_EQ(unwrap2DExtended(wrapped.data(), out.data(), mask.data(), 2, 1, 0, 0, 1, 7,
                               counts.data(), nullptr),
              PHASEMERGE_OK);
    // Counts are turns added to each pixel, the opposite sign to the link's wrap step:
    // wrapStepBetween(3, -3) is -1, and the second pixel receives +1.
    EXPECT_EQ(counts, (std::vector<std::int32_t>{0, 1}));
}

TEST(Unwrap2D, NegativeZeroComesOutPositive) {
    struct Row {
        const char *what;
        int width;
        std::vector<float> wrapped;
        std::vector<unsigned char> mask;
    };
    // Three routes to the output are covered: a pixel without neighbours, one joined by a link,
    // and one whose only neighbour is masked. Unlike wrapPhase, which hands -0.0f through, the
    // whole call must give +0.0f on all of them.
    const Row rows[] = {
        {"single pixel, no link at all", 1, {-0.0f}, {0}},
        {"linked pixel with wrap count 0", 2, {-0.0f, 0.5f}, {0, 0}},
        {"clear pixel beside a kept masked one", 2, {-0.0f, -0.0f}, {0, 2}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<float> wrapped = row.wrapped, out(row.wrapped.size(), 1.0f);
        std::vector<unsigned char> mask = row.mask;
        unwrap2D(wrapped.data(), out.data(), mask.data(), row.width, 1, 0, 0);
        // +0.0f has all bits clear while -0.0f has the sign bit set, a difference that a float
        // comparison would miss.
        EXPECT_EQ(bitsOf(out[0]), 0u);
    }
}

TEST(Unwrap2D, NaNClearPixelTakesNoPartInTheMinimum) {
    struct Row {
        const char *what;
        std::vector<float> wrapped;
        std::vector<unsigned char> mask;
        std::size_t filled;  // the mask-1 pixel
        float expected;
    };
    // In the last row the masked pixel holds 1.0, far below the search start, yet 100000000 is
    // expected. A masked pixel's own phase therefore must not enter the minimum either.
    const Row rows[] = {
        // NaN met before any number: it must not become the running minimum.
        {"NaN first", {kNaN, 0.5f, 0.7f, 2.0f}, {0, 0, 0, 1}, 3, 0.5f},
        // NaN met after the minimum: it must not replace it.
        {"NaN after the minimum", {0.5f, kNaN, 0.7f, 2.0f}, {0, 0, 0, 1}, 3, 0.5f},
        // NaN the only clear pixel: the search start stays.
        {"NaN the only clear pixel", {kNaN, 1.0f}, {0, 1}, 1, 100000000.0f},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<float> wrapped = row.wrapped, out(row.wrapped.size());
        std::vector<unsigned char> mask = row.mask;
        // Each row is run as an image one pixel high, so its entries are neighbours from left to
        // right.
        unwrap2D(wrapped.data(), out.data(), mask.data(), static_cast<int>(wrapped.size()), 1, 0,
                 0);
        EXPECT_EQ(bitsOf(out[row.filled]), bitsOf(row.expected));
        for (std::size_t i = 0; i < wrapped.size(); ++i) {
            // A NaN input stays NaN in its own place; only that is required, not a particular bit
            // pattern.
            if (std::isnan(wrapped[i])) {
                EXPECT_TRUE(std::isnan(out[i])) << i;
            }
        }
    }
}

TEST(Unwrap2D, SameArrayAsInputAndOutput) {
    const int width = 9, height = 7;
    const std::vector<float> input = noisePhases(width * height, 11);
    std::vector<unsigned char> mask(width * height, 0);
    // Both masked behaviours are exercised in place: byte 1 needs the minimum over the clear
    // pixels, while byte 2 needs its original phase still intact when the output is written.
    mask[10] = 1;
    mask[30] = 2;
    mask[31] = 1;
    std::vector<float> in = input, separate(width * height);
    // unwrap2D draws from the global generator, so both runs are seeded alike. Otherwise a
    // difference could come from the draws instead of from sharing the array.
    srand(5);
    unwrap2D(in.data(), separate.data(), mask.data(), width, height, 1, 0);
    std::vector<float> shared = input;
    srand(5);
    unwrap2D(shared.data(), shared.data(), mask.data(), width, height, 1, 0);
    EXPECT_TRUE(sameBits(shared, separate));
    EXPECT_TRUE(sameBits(in, input));
}

// ---------------------------------------------------------------------------------------
// The C library's generator

// Value that rand() would return after `draws` further draws from srand(seed).
int randAfter(unsigned int seed, long draws) {
    srand(seed);
    for (long k = 0; k < draws; ++k) rand();
    // Leaves the global generator one draw past the returned value, so a caller must call srand
    // again before the run it wants to measure.
    return rand();
}

TEST(Unwrap2D, DrawsOneRandomValuePerPixel) {
    struct Row {
        const char *what;
        int width, height;
        unsigned char maskByte;
    };
    const Row rows[] = {
        {"clear image", 7, 5, 0},
        {"every pixel masked still draws", 6, 4, 1},
        {"masked with 2", 3, 9, 2},
        {"single pixel", 1, 1, 0},
        {"single row", 13, 1, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const int count = row.width * row.height;
        std::vector<float> in = noisePhases(count, 3), out(count);
        std::vector<unsigned char> mask(count, row.maskByte);
        // Worked out before the srand below because randAfter disturbs the generator. For the 7x5
        // image the call must consume 35 values, so the next rand() is the 36th.
        const int expected = randAfter(77, count);
        srand(77);
        unwrap2D(in.data(), out.data(), mask.data(), row.width, row.height, 0, 0);
        EXPECT_EQ(rand(), expected);

        srand(77);
        // With the seed flag 0 the extended entry follows the same rule as unwrap2D: it draws from
        // the global generator, once per pixel.
        ASSERT_EQ(unwrap2DExtended(in.data(), out.data(), mask.data(), row.width, row.height, 0,
                                   0, 0, 0, nullptr, nullptr),
                  PHASEMERGE_OK);
        EXPECT_EQ(rand(), expected) << "unseeded extended call";

        // A seeded call uses its own generator and leaves the global one alone.
        const int untouched = randAfter(77, 0);
        // After this srand the seeded call must draw nothing, so the following rand() still
        // returns the first value of the sequence.
        srand(77);
        ASSERT_EQ(unwrap2DExtended(in.data(), out.data(), mask.data(), row.width, row.height, 0,
                                   0, 1, 123, nullptr, nullptr),
                  PHASEMERGE_OK);
        EXPECT_EQ(rand(), untouched) << "seeded extended call";
    }
}

// Random noise leaves plenty of loops that do not agree and unscored border pixels, so
// the seed scores decide the result somewhere.
struct NoiseImage {
    static constexpr int width = 16, height = 12;
    // The fixed state makes every instance hold the same image. The guards that expect different
    // results depend on this content, so changing the state or the size means checking them again.
    std::vector<float> wrapped = noisePhases(width * height, 2024);
    // Braces with these two numbers would build a vector of two elements, not 192 zeros, hence the
    // spelled-out constructor.
    std::vector<unsigned char> mask = std::vector<unsigned char>(width * height, 0);
};

std::vector<float> unwrapAfterSrand(const NoiseImage &image, unsigned int seed, int wrapX,
                                    int wrapY) {
    // The image is copied, so one const NoiseImage can serve many runs without one affecting the
    // next.
    std::vector<float> in = image.wrapped, out(in.size());
    std::vector<unsigned char> mask = image.mask;
    // Seeding comes right before the call so that no other draw slips in between and shifts the
    // seed scores.
    srand(seed);
    unwrap2D(in.data(), out.data(), mask.data(), image.width, image.height, wrapX, wrapY);
    return out;
}

TEST(Unwrap2D, SeedingTheGeneratorAlikeGivesIdenticalOutputs) {
    const NoiseImage image;
    for (unsigned int seed : {1u, 42u, 90210u}) {
        SCOPED_TRACE(seed);
        EXPECT_TRUE(sameBits(unwrapAfterSrand(image, seed, 0, 0), unwrapAfterSrand(image, seed, 0, 0)));
    }
    // Guard: on this image the generator does decide something, so the equalities above
    // and in the extended-entry test below are not vacuous.
    EXPECT_FALSE(sameBits(unwrapAfterSrand(image, 1, 0, 0), unwrapAfterSrand(image, 42, 0, 0)));
}

TEST(Unwrap2D, FlagsOtherThanOneAreOff) {
    const NoiseImage image;
    const std::vector<float> off = unwrapAfterSrand(image, 9, 0, 0);
    // All three values are nonzero, so a plain truth test would switch wrapping on; only an exact
    // comparison with 1 passes.
    for (int flag : {2, -1, 256}) {
        SCOPED_TRACE(flag);
        EXPECT_TRUE(sameBits(unwrapAfterSrand(image, 9, flag, flag), off));
    }
    // Wrapping does change this image's result, so the equalities in the loop are meaningful.
    EXPECT_FALSE(sameBits(unwrapAfterSrand(image, 9, 1, 1), off));
}

TEST(Unwrap2DExtended, SeededCallMatchesSrandThenUnwrap2D) {
    const NoiseImage image;
    // The last two seeds have the top bit set and would turn negative as a signed int, which must
    // not change the sequence.
    for (unsigned int seed : {0u, 1u, 42u, 0x80000000u, 0xffffffffu}) {
        for (int wrap : {0, 1}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " wrap " + std::to_string(wrap));
            const std::vector<float> expected = unwrapAfterSrand(image, seed, wrap, wrap);
            std::vector<float> out(expected.size());
            // Only the seed flag and the seed are passed, with no srand, so equality shows that
            // the private generator yields the same scores in the same order.
            ASSERT_EQ(unwrap2DExtended(image.wrapped.data(), out.data(), image.mask.data(),
                                       image.width, image.height, wrap, wrap, 1, seed, nullptr,
                                       nullptr),
                      PHASEMERGE_OK);
            EXPECT_TRUE(sameBits(out, expected));
        }
    }
}

TEST(SeedSource, SeededReproducesTheCLibraryGenerator) {
    for (unsigned int seed : {0u, 1u, 42u, 0x7fffffffu, 0x80000000u, 0xffffffffu}) {
        SCOPED_TRACE(seed);
        // The local source keeps its own state, which lets its draws alternate with rand() below
        // without either disturbing the other.
        phasemerge::SeedSource local = phasemerge::SeedSource::seeded(seed);
        srand(seed);
        for (int k = 0; k < 5000; ++k) {
            const int expected = rand();
            // Later draws depend on earlier state, so the first mismatch ends the test instead of
            // repeating for the remaining draws.
            ASSERT_EQ(local.next(), expected) << "draw " << k;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Sizes the engine does not run on

TEST(Unwrap2DStatus, EmptyImagesWriteNothing) {
    struct Row {
        const char *what;
        int width, height;
    };
    // -65536 times -65536 is 2^32, positive in 64 bits and 0 in 32, so the sign of each side has
    // to be tested before the product.
    const Row rows[] = {
        {"zero width", 0, 4}, {"zero height", 4, 0},         {"both zero", 0, 0},
        {"negative width", -3, 4}, {"negative height", 4, -1}, {"both negative", -2, -2},
        // Both negative with a positive product must not be taken for a real image.
        {"negative with positive product", -65536, -65536},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<float> out(16, -7.5f);
        const std::vector<float> sentinel = out;
        // Null inputs: an empty image reads nothing.
        EXPECT_EQ(unwrap2DStatus(nullptr, out.data(), nullptr, row.width, row.height, 1, 1),
                  PHASEMERGE_OK);
        // No status is read from this entry; the sentinel comparison below is what checks it.
        unwrap2D(nullptr, out.data(), nullptr, row.width, row.height, 0, 0);
        EXPECT_EQ(unwrap2DExtended(nullptr, out.data(), nullptr, row.width, row.height, 0, 0, 1,
                                   3, nullptr, nullptr),
                  PHASEMERGE_OK);
        EXPECT_TRUE(sameBits(out, sentinel));
    }
}

TEST(Unwrap2DStatus, RefusesImagesTooLargeToIndexBeforeAllocating) {
    struct Row {
        const char *what;
        int width, height;
    };
    // The products are 4294967296, 2147488281, and twice 1073741824, which is exactly one above
    // the limit. The last row shows that the limit applies to the pixel count and not to the
    // shape.
    const Row rows[] = {
        {"product 2^32 wraps to 0 in 32 bits", 65536, 65536},
        {"product just above INT_MAX", 46341, 46341},
        {"one pixel more than the limit", 32768, 32768},
        {"a single huge row", 1073741824, 1},
    };
    EXPECT_EQ(unwrap2DMaxPixels(), 1073741823LL);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // The cast comes before the multiplication, so the product is formed in 64 bits and cannot
        // overflow int.
        ASSERT_GT(static_cast<long long>(row.width) * row.height, unwrap2DMaxPixels());
        // Sixteen elements are enough because a refused call must write nothing; the counts and
        // labels get fill values of their own for the same check.
        std::vector<float> out(16, -7.5f);
        std::vector<std::int32_t> counts(16, 5), labels(16, 6);
        const std::vector<float> sentinel = out;
        // A refused allocation would report PHASEMERGE_NO_MEMORY; the size is refused first.
        EXPECT_EQ(unwrap2DStatus(nullptr, out.data(), nullptr, row.width, row.height, 0, 0),
                  PHASEMERGE_TOO_LARGE);
        EXPECT_EQ(unwrap2DExtended(nullptr, out.data(), nullptr, row.width, row.height, 0, 0, 1,
                                   3, counts.data(), labels.data()),
                  PHASEMERGE_TOO_LARGE);
        unwrap2D(nullptr, out.data(), nullptr, row.width, row.height, 0, 0);
        EXPECT_TRUE(sameBits(out, sentinel));
        EXPECT_EQ(counts, std::vector<std::int32_t>(16, 5));
        EXPECT_EQ(labels, std::vector<std::int32_t>(16, 6));
    }
}

// ---------------------------------------------------------------------------------------
// Region labels

TEST(Unwrap2DExtended, LabelsRegionsLargestFirst) {
    struct Row {
        const char *what;
        int bandColumn;  // a fully masked column splitting the image
        unsigned char bandByte;
        int wrapX;
        int leftLabel, rightLabel;
    };
    const int width = 9, height = 5;
    // On 9x5 pixels, a band in column 3 leaves 15 on the left and 25 on the right, so the right
    // part is label 1. Column 5 reverses that, and column 4 gives 20 each. With wrapX 1, columns 0
    // and 8 touch and all 40 clear pixels form one region.
    const Row rows[] = {
        {"right part larger", 3, 1, 0, 2, 1},
        {"left part larger", 5, 2, 0, 1, 2},
        // Equal sizes: the region holding the first pixel in index order comes first.
        {"equal sizes", 4, 1, 0, 1, 2},
        // The left and right edges join the two parts into one region.
        {"joined across the wrapped edge", 3, 7, 1, 1, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<float> wrapped = noisePhases(width * height, 5), out(width * height);
        std::vector<unsigned char> mask(width * height, 0);
        // The band runs the full height, so no path leads around it; the only other connection is
        // across the left and right edges.
        for (int r = 0; r < height; ++r) mask[r * width + row.bandColumn] = row.bandByte;
        std::vector<std::int32_t> labels(width * height, -1);
        ASSERT_EQ(unwrap2DExtended(wrapped.data(), out.data(), mask.data(), width, height,
                                   row.wrapX, 0, 1, 1, nullptr, labels.data()),
                  PHASEMERGE_OK);
        for (int r = 0; r < height; ++r) {
            for (int c = 0; c < width; ++c) {
                // Label 0 is reserved for masked pixels, whatever their nonzero byte, and regions
                // count from 1.
                const int expected = c == row.bandColumn ? 0
                                     : c < row.bandColumn ? row.leftLabel
                                                          : row.rightLabel;
                EXPECT_EQ(labels[r * width + c], expected) << "(" << r << ", " << c << ")";
            }
        }
    }
}

TEST(Unwrap2DExtended, IsolatedPixelsAreRegionsOfTheirOwn) {
    // A checkerboard of mask bytes leaves every clear pixel without a link.
    const int width = 4, height = 3;
    std::vector<float> wrapped(width * height, 0.0f), out(width * height);
    std::vector<unsigned char> mask(width * height);
    // Pixels whose row plus column is even stay clear, so each one's direct neighbours are all
    // masked.
    for (int i = 0; i < width * height; ++i) mask[i] = ((i / width + i % width) % 2) ? 2 : 0;
    std::vector<std::int32_t> labels(width * height, -1);
    // Both wrap flags must stay 0: with three rows, the top and bottom rows are clear in the same
    // columns, and vertical wrapping would link them.
    ASSERT_EQ(unwrap2DExtended(wrapped.data(), out.data(), mask.data(), width, height, 0, 0, 1,
                               1, nullptr, labels.data()),
              PHASEMERGE_OK);
    // Single-pixel regions tie on size, so they are numbered in index order.
    const std::vector<std::int32_t> expected{1, 0, 2, 0, 0, 3, 0, 4, 5, 0, 6, 0};
    EXPECT_EQ(labels, expected);
}

// ---------------------------------------------------------------------------------------
// A smooth surface of many turns

TEST(Unwrap2D, SmoothSurfaceComesBackContinuous) {
    struct Row {
        const char *what;
        bool periodicX;   // surface periodic across the left/right edges, unwrapped with wrapX 1
        bool maskedHole;  // a disc of byte 2 in the middle; the clear pixels stay connected
    };
    // Neighbouring pixels differ by at most about 1.06 rad on these surfaces, well below pi, so
    // the true surface can be recovered up to one common number of turns.
    const Row rows[] = {
        {"quadratic surface", false, false},
        {"quadratic surface around a masked hole", false, true},
        {"surface periodic in x, edges wrapped", true, false},
    };
    const int width = 64, height = 48;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<double> exact(width * height);
        std::vector<float> wrapped(width * height);
        std::vector<unsigned char> mask(width * height, 0);
        double top = 0.0;
        for (int r = 0; r < height; ++r) {
            for (int c = 0; c < width; ++c) {
                const double phi =
                    row.periodicX
                        ? 6.0 * std::sin(2.0 * M_PI * c / width) + 0.02 * (r - 20) * (r - 20)
                        : 0.01 * (c - 30) * (c - 30) + 0.015 * (r - 20) * (r - 20) + 0.1 * c;
                exact[r * width + c] = phi;
                wrapped[r * width + c] = wrapExact(phi);
                top = std::max(top, std::fabs(phi));
                // The disc has radius 5 around row 24, column 32. It stays away from the borders,
                // so the clear pixels connect around it, and pixel 0, the reference below, is
                // clear.
                if (row.maskedHole && (r - 24) * (r - 24) + (c - 32) * (c - 32) <= 25) {
                    mask[r * width + c] = 2;
                }
            }
        }
        // The periodic surface only just passes: its peak is 6 + 0.02 * 27 * 27 = 20.58, at row
        // 47. Smaller coefficients or a lower image would trip this guard.
        ASSERT_GT(top, 20.0);  // tens of radians: many turns to recover

        const int wrapX = row.periodicX ? 1 : 0;
        std::vector<float> in = wrapped, out(width * height);
        srand(3);
        unwrap2D(in.data(), out.data(), mask.data(), width, height, wrapX, 0);
        auto clear = [&](int r, int c) { return mask[r * width + c] == 0; };
        // Unwrapping fixes the surface only up to a constant, so pixel 0 sets the offset that all
        // clear pixels must share.
        const double offset = out[0] - exact[0];
        for (int r = 0; r < height; ++r) {
            for (int c = 0; c < width; ++c) {
                const int i = r * width + c;
                if (!clear(r, c)) {
                    EXPECT_EQ(bitsOf(out[i]), bitsOf(wrapped[i]));  // byte 2 keeps its phase
                    continue;
                }
                // The division only estimates the number of turns; the next check then demands
                // that the output be the input plus exactly that many turns, bit for bit.
                const int turns = static_cast<int>(std::lround((out[i] - in[i]) / PHASE_TWO_PI));
                ASSERT_EQ(bitsOf(out[i]), bitsOf(plusTurns(in[i], turns))) << r << "," << c;
                // A pixel placed one turn wrong would be off by 6.28, far outside the tolerance,
                // which only leaves room for single-precision rounding.
                ASSERT_NEAR(out[i] - exact[i], offset, 1e-4) << r << "," << c;
                // The last column's right neighbour is the first pixel of the same row when
                // wrapping: in row 2, index 191 leads to 128. Without wrapping, -1 marks that
                // there is none.
                const int right = (c + 1 < width) ? i + 1 : (wrapX ? r * width : -1);
                if (right >= 0 && mask[right] == 0) {
                    ASSERT_LT(std::fabs(out[right] - out[i]), M_PI) << r << "," << c;
                }
                // No step from the bottom row back to the top is checked, because the vertical
                // wrap flag is 0 and the surfaces are not periodic in that direction.
                if (r + 1 < height && clear(r + 1, c)) {
                    ASSERT_LT(std::fabs(out[i + width] - out[i]), M_PI) << r << "," << c;
                }
            }
        }
        // The common offset must be a whole number of turns; `remainder` gives the distance to the
        // nearest one.
        EXPECT_NEAR(std::remainder(offset, 2.0 * M_PI), 0.0, 1e-4);
    }
}

}  // namespace
