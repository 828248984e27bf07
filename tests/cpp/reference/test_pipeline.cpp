// The reference's per-pixel stages around the unwrapping: seeding the pixel table and
// applying the wrap counts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "reference_engine.h"
#include "test_support.h"

namespace {

using phasemerge_reference::PHASE_TWO_PI;
using phasemerge_test::bitsOf;
using phasemerge_test::kNaN;
using phasemerge_test::plusTurns;

// Two generators start from seed 42: one feeds seedPixels, the other replays the draws here.
// Scores match only if the seeder draws once per pixel in index order, masked pixels included; a
// skipped or extra draw shifts every later score.
TEST(SeedPixels, StartsEveryPixelAsAGroupOfOneWithASeedScore) {
    const int width = 3, height = 2;
    const std::vector<float> wrapped{0.5f, -1.0f, 3.0f, -0.0f, kNaN, 2.5f};
    // Mask bytes 2 and 7 must be copied as they are, not reduced to 1. The dilated bytes differ
    // from the mask at every pixel, so swapping the two arrays would show.
    const std::vector<unsigned char> mask{0, 1, 2, 0, 7, 0};
    const std::vector<unsigned char> dilated{1, 0, 1, 1, 0, 1};
    std::vector<phasemerge_reference::PixelNode> table(6);
    phasemerge_reference::SeedSource seeds = phasemerge_reference::SeedSource::seeded(42);
    phasemerge_reference::seedPixels(wrapped.data(), mask.data(), dilated.data(), table.data(), width,
                           height, seeds);
    phasemerge_reference::SeedSource reference = phasemerge_reference::SeedSource::seeded(42);
    for (std::uint32_t i = 0; i < 6; ++i) {
        SCOPED_TRACE("pixel " + std::to_string(i));
        const phasemerge_reference::PixelNode &p = table[i];
        // The sum is formed in double and rounded once. Floats of this size are 1 apart, so the
        // fraction of a draw survives only as rounding to a whole number.
        const float seed = static_cast<float>(9999999.0 + reference.next());
        EXPECT_EQ(bitsOf(p.phase), bitsOf(wrapped[i]));  // NaN and -0.0 kept as they are
        EXPECT_EQ(bitsOf(p.reliability), bitsOf(seed));
        EXPECT_GE(p.reliability, 9999999.0f);
        EXPECT_EQ(p.maskFlag, mask[i]);
        EXPECT_EQ(p.dilatedFlag, dilated[i]);
        EXPECT_EQ(p.wrapCount, 0);
        EXPECT_EQ(p.groupSize, 1);
        EXPECT_EQ(p.groupHead, i);
        EXPECT_EQ(p.groupTail, i);
        EXPECT_EQ(p.nextInGroup, phasemerge_reference::NO_PIXEL);
    }
}

TEST(ApplyWrapCounts, RoundsTheDoubleSumOnce) {
    // Phases and counts for which the double-precision sum and a single-precision
    // product-then-sum disagree somewhere, so the test can tell the two apart.
    const std::vector<float> phases{-3.14f, -3.14f, -3.1243f, 1.2345678f, -3.1f, 2.0f, -0.0f, 0.7f};
    const std::vector<int> counts{3, -3, -5, -123, 45678, -1, 0, 1};
    std::vector<phasemerge_reference::PixelNode> table(phases.size());
    bool someRowNeedsDouble = false;
    for (std::size_t i = 0; i < phases.size(); ++i) {
        table[i].phase = phases[i];
        table[i].wrapCount = counts[i];
        const float singleOnly = phases[i] + PHASE_TWO_PI * static_cast<float>(counts[i]);
        someRowNeedsDouble |= bitsOf(singleOnly) != bitsOf(plusTurns(phases[i], counts[i]));
    }
    // If both formulas agreed on every row, a single-precision implementation would pass
    // unnoticed, so the test stops here.
    ASSERT_TRUE(someRowNeedsDouble);
    // The eight phases form an image of width 8 and height 1.
    phasemerge_reference::applyWrapCounts(table.data(), static_cast<int>(phases.size()), 1);
    for (std::size_t i = 0; i < phases.size(); ++i) {
        SCOPED_TRACE("pixel " + std::to_string(i));
        EXPECT_EQ(bitsOf(table[i].phase), bitsOf(plusTurns(phases[i], counts[i])));
        EXPECT_EQ(table[i].wrapCount, counts[i]);
    }
    // An implementation that skips pixels with a zero count would leave the sign bit set and fail
    // here.
    EXPECT_FALSE(std::signbit(table[6].phase));  // -0.0 plus no turn is +0.0
}

}  // namespace
