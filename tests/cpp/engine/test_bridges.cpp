// Bridges between components: the entry's votes, joins, moved pixels and refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "phasemerge.h"

namespace {

constexpr double kTurn = 2.0 * 3.141592653589793;

PhasemergeBridgeSettings settings() {
    return PhasemergeBridgeSettings{160, 16, 3, 16, 6, 20, 0.6, 0.25, 1.0, 1048576.0};
}

// A plane of 0.1 rad per column across `width` columns: component 1 left of the gap,
// component 2 right of it `shift` turns up, the gap's pixels included with label 0.
struct Banks {
    std::int64_t height = 24, width = 90, gapBegin = 40, gapEnd = 50;
    std::vector<double> values;
    std::vector<std::int32_t> labels;
    std::vector<unsigned char> included;
    explicit Banks(double shift) {
        for (std::int64_t r = 0; r < height; ++r) {
            for (std::int64_t c = 0; c < width; ++c) {
                const bool right = c >= gapEnd;
                const bool gap = c >= gapBegin && !right;
                values.push_back(gap ? 0.0 : 0.1 * static_cast<double>(c) + 0.05 * r + (right ? shift * kTurn : 0.0));
                labels.push_back(gap ? 0 : (right ? 2 : 1));
                included.push_back(1);
            }
        }
    }
    std::int64_t pixels() const { return height * width; }
};

TEST(Bridges, JoinTwoBanksAndMoveTheSmallerLabelWithTheGapsPixelsInReach) {
    Banks banks(2.0);
    auto s = settings();
    s.reach = 3;
    std::vector<std::int64_t> turns(static_cast<std::size_t>(banks.pixels()), -7);
    PhasemergeBridge taken[2];
    std::int64_t count = -1;
    ASSERT_EQ(phasemergeBridges(banks.values.data(), banks.labels.data(), banks.included.data(), 1,
                                banks.height, banks.width, &s, turns.data(), taken, 2, &count),
              PHASEMERGE_OK);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(taken[0].frame, 0);
    EXPECT_EQ(taken[0].first, 1);
    EXPECT_EQ(taken[0].second, 2);
    EXPECT_EQ(taken[0].turns, 2);
    EXPECT_EQ(taken[0].confidence, 1.0);
    EXPECT_EQ(taken[0].pairs, banks.height);
    for (std::int64_t r = 0; r < banks.height; ++r) {
        for (std::int64_t c = 0; c < banks.width; ++c) {
            // Component 2 and the three gap columns next to it move; component 1, the
            // gap columns next to it and the middle of the gap stay.
            const std::int64_t expected = c >= banks.gapEnd - 3 ? 2 : 0;
            ASSERT_EQ(turns[static_cast<std::size_t>(r * banks.width + c)], expected) << r << "," << c;
        }
    }
}

// (name, the right bank's shift in turns, the settings changed)
struct NoBridgeCase {
    const char *name;
    double shift;
    std::int64_t maximumGap;
    double maximumTurns;
};

TEST(Bridges, NoBridgeWithoutConfidenceAcrossTooWideGapsOrBeyondTheTurnLimit) {
    const NoBridgeCase cases[] = {
        {"half a turn", 0.5, 160, 1048576.0},
        {"gap wider than allowed", 1.0, 9, 1048576.0},
        {"beyond the turn limit", 3.0, 160, 2.5},
    };
    for (const NoBridgeCase &k : cases) {
        Banks banks(k.shift);
        auto s = settings();
        s.maximumGap = k.maximumGap;
        s.maximumTurns = k.maximumTurns;
        std::vector<std::int64_t> turns(static_cast<std::size_t>(banks.pixels()), -7);
        PhasemergeBridge taken[2];
        std::int64_t count = -1;
        ASSERT_EQ(phasemergeBridges(banks.values.data(), banks.labels.data(), banks.included.data(),
                                    1, banks.height, banks.width, &s, turns.data(), taken, 2, &count),
                  PHASEMERGE_OK)
            << k.name;
        EXPECT_EQ(count, 0) << k.name;
        for (const std::int64_t t : turns) ASSERT_EQ(t, 0) << k.name;
    }
}

TEST(Bridges, RefusalsWriteNothing) {
    Banks banks(1.0);
    std::vector<PhasemergeBridgeSettings> bad(6, settings());
    bad[0].maximumGap = -1;
    bad[1].side = 0;
    bad[2].minimumPairs = 0;
    bad[3].minimumAgreement = -0.1;
    bad[4].maximumSideRms = std::numeric_limits<double>::quiet_NaN();
    bad[5].maximumTurns = std::numeric_limits<double>::infinity();
    auto good = settings();
    for (std::size_t i = 0; i <= bad.size(); ++i) {
        // The last call has good settings and no room for its one bridge.
        const PhasemergeBridgeSettings &s = i < bad.size() ? bad[i] : good;
        std::vector<std::int64_t> turns(static_cast<std::size_t>(banks.pixels()), -7);
        std::int64_t count = -1;
        PhasemergeBridge taken[1];
        EXPECT_EQ(phasemergeBridges(banks.values.data(), banks.labels.data(), banks.included.data(),
                                    1, banks.height, banks.width, &s, turns.data(), taken, 0, &count),
                  PHASEMERGE_BAD_REQUEST)
            << i;
        EXPECT_EQ(count, -1) << i;
        for (const std::int64_t t : turns) ASSERT_EQ(t, -7) << i;
    }
    std::int64_t count = -1;
    std::int64_t turn = 0;
    EXPECT_EQ(phasemergeBridges(nullptr, banks.labels.data(), banks.included.data(), 1, 1, 1,
                                &good, &turn, nullptr, 0, &count),
              PHASEMERGE_BAD_REQUEST);
    EXPECT_EQ(phasemergeBridges(banks.values.data(), banks.labels.data(), banks.included.data(),
                                -1, 1, 1, &good, &turn, nullptr, 0, &count),
              PHASEMERGE_BAD_REQUEST);
}

}  // namespace
