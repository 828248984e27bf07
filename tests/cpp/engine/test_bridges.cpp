// Bridges between components: the entry's votes, joins, moved pixels and refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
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

// The labels spread into included pixels of label 0, one step at a time over every
// pixel, each step reading the labels of the step before, from above, below, left,
// right: the plain form of what moves with a component.
std::vector<std::int32_t> attachedPlain(std::vector<std::int32_t> labels,
                                        const std::vector<unsigned char> &included,
                                        std::int64_t height, std::int64_t width, std::int64_t reach) {
    for (std::int64_t step = 0; step < reach; ++step) {
        std::vector<std::int32_t> next = labels;
        for (std::int64_t r = 0; r < height; ++r) {
            for (std::int64_t c = 0; c < width; ++c) {
                const std::int64_t i = r * width + c;
                if (labels[static_cast<std::size_t>(i)] != 0 || !included[static_cast<std::size_t>(i)]) continue;
                const std::int64_t around[4][3] = {{r > 0, -width, 0}, {r + 1 < height, width, 0},
                                                   {c > 0, -1, 0}, {c + 1 < width, 1, 0}};
                for (const auto &a : around) {
                    if (a[0] && labels[static_cast<std::size_t>(i + a[1])] > 0) {
                        next[static_cast<std::size_t>(i)] = labels[static_cast<std::size_t>(i + a[1])];
                        break;
                    }
                }
            }
        }
        labels.swap(next);
    }
    return labels;
}

TEST(Bridges, PixelsOfComponentZeroMoveWithTheComponentTheyAttachTo) {
    // Banks a bridge joins, the gap strewn with excluded pixels and the far ends of
    // both banks with holes of label 0, so that the fronts that spread are ragged and
    // meet; every reach from none to past the gap.
    Banks banks(2.0);
    std::mt19937 rng(5);
    for (std::int64_t r = 0; r < banks.height; ++r) {
        for (std::int64_t c = 0; c < banks.width; ++c) {
            const std::size_t i = static_cast<std::size_t>(r * banks.width + c);
            const bool gap = c >= banks.gapBegin && c < banks.gapEnd;
            if (gap && rng() % 4 == 0) banks.included[i] = 0;
            if ((c < 15 || c >= banks.width - 15) && rng() % 5 == 0) banks.labels[i] = 0;
        }
    }
    for (const std::int64_t reach : {0, 1, 2, 3, 5, 8, 40}) {
        auto s = settings();
        s.reach = reach;
        std::vector<std::int64_t> turns(static_cast<std::size_t>(banks.pixels()), -7);
        PhasemergeBridge taken[2];
        std::int64_t count = -1;
        ASSERT_EQ(phasemergeBridges(banks.values.data(), banks.labels.data(), banks.included.data(), 1,
                                    banks.height, banks.width, &s, turns.data(), taken, 2, &count),
                  PHASEMERGE_OK);
        ASSERT_EQ(count, 1);
        const std::vector<std::int32_t> attached =
            attachedPlain(banks.labels, banks.included, banks.height, banks.width, reach);
        std::int64_t moved = 0;
        for (std::size_t i = 0; i < turns.size(); ++i) {
            const std::int64_t expected = banks.included[i] && attached[i] == 2 ? 2 : 0;
            ASSERT_EQ(turns[i], expected) << "reach " << reach << " pixel " << i;
            moved += banks.labels[i] == 0 && expected != 0;
        }
        EXPECT_EQ(moved > 0, reach > 0) << reach;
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
