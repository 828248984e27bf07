// The stages of the trust components against their plain forms, bit for bit: the box
// sums along a row for rows visited in any order, the labels for any number of strips,
// and the remainder of a turn against the library's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "component_stages.h"
#include "engine.h"
#include "test_support.h"

namespace {

using phasemerge::BoxTotals;
using phasemerge_test::wrapExact;

// half goes to the row sums as the box's half size. The cases include half 0 and images narrower
// or lower than a box of half 4.
struct BoxCase {
    int width, height, half;
    double masked;  // share of masked pixels
};

class BoxRowSumsAgainstPlain : public ::testing::TestWithParam<BoxCase> {};

// Compares raw bytes, so 0.0 and -0.0 count as different and a difference in the last bit fails,
// which == on doubles with a tolerance would hide.
bool sameTotals(const std::vector<BoxTotals> &a, const std::vector<BoxTotals> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(BoxTotals)) == 0;
}

// One BoxRowSums object serves every visited row while the plain form works from the row alone, so
// anything the object carries over from an earlier row must not change a bit of the next result.
TEST_P(BoxRowSumsAgainstPlain, SameBitsForRowsInAnyOrder) {
    const BoxCase k = GetParam();
    phasemerge::Geometry g;
    g.width = k.width;
    g.height = k.height;
    // The seed comes from the shape, so each case repeats: 37 x 29 gives 37 * 131 + 29 = 4876.
    std::mt19937 rng(static_cast<std::uint32_t>(k.width * 131 + k.height));
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::vector<unsigned char> mask(static_cast<std::size_t>(k.width * k.height));
    std::vector<double> unwrapped(mask.size());
    for (std::size_t i = 0; i < mask.size(); ++i) {
        mask[i] = uniform(rng) < k.masked;
        // Large values with small parts, where the order of a sum changes its last bits;
        // some signed zeros.
        const double u = uniform(rng);
        // Near 5e6 adjacent doubles lie about 1e-9 apart, so the part below 1e-3 survives in each
        // value but sums must round it.
        unwrapped[i] = mask[i] != 0 ? 0.0 : u < 0.05 ? -0.0 : (u - 0.5) * 1e7 + uniform(rng) * 1e-3;
    }
    // A masked row too, where the box counts drop.
    if (k.height > 2) {
        // Index k.width + c is row 1. The height check keeps this inside the image and leaves at
        // least one row on each side.
        for (int c = 0; c < k.width; ++c) {
            mask[static_cast<std::size_t>(k.width + c)] = 1;
            unwrapped[static_cast<std::size_t>(k.width + c)] = 0.0;
        }
    }
    // For height 29 the visits are 0 to 28, a jump back to 14 and on to 28, then 28 again, 26 and
    // so down to 0, then 20 random rows. This covers steps forward, jumps, an immediate repeat and
    // steps backward.
    std::vector<std::int64_t> rows;
    for (int r = 0; r < k.height; ++r) rows.push_back(r);                    // in order
    for (int r = k.height / 2; r < k.height; ++r) rows.push_back(r);         // a chunk's start
    for (int r = k.height - 1; r >= 0; r -= 2) rows.push_back(r);            // backwards
    for (int n = 0; n < 20; ++n) rows.push_back(static_cast<std::int64_t>(rng() % static_cast<std::uint32_t>(k.height)));
    phasemerge::BoxRowSums sums(unwrapped.data(), mask.data(), g, k.half);
    std::vector<BoxTotals> plain(static_cast<std::size_t>(k.width + 1)), fast(plain.size());
    for (const std::int64_t r : rows) {
        phasemerge::boxRowPrefixPlain(unwrapped.data(), mask.data(), g, k.half, r, plain.data());
        sums.prefixOf(r, fast.data());
        ASSERT_TRUE(sameTotals(plain, fast)) << "row " << r;
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, BoxRowSumsAgainstPlain,
                         ::testing::Values(BoxCase{37, 29, 4, 0.1}, BoxCase{64, 64, 4, 0.0},
                                           BoxCase{1, 12, 4, 0.2}, BoxCase{23, 3, 4, 0.1},
                                           BoxCase{40, 1, 4, 0.0}, BoxCase{18, 30, 0, 0.3},
                                           BoxCase{50, 41, 7, 0.6}));

struct LabelCase {
    int width, height;
    bool wrapX, wrapY;
    double turnErrors, doubtful, masked;  // shares of pixels
    std::int64_t minimumSize;
    double minimumFraction;
};

class LabelsAgainstPlain : public ::testing::TestWithParam<LabelCase> {};

TEST_P(LabelsAgainstPlain, SameLabelsForEveryStripCount) {
    const LabelCase k = GetParam();
    phasemerge::Geometry g;
    g.width = k.width;
    g.height = k.height;
    g.wrapX = k.wrapX;
    g.wrapY = k.wrapY;
    // The wrap flags enter the seed, so 40 x 30 draws another field with both wraps (373) than
    // with none (370).
    std::mt19937 rng(static_cast<std::uint32_t>(k.width * 7 + k.height * 3 + k.wrapX + 2 * k.wrapY));
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const std::size_t count = static_cast<std::size_t>(k.width * k.height);
    std::vector<float> wrapped(count);
    std::vector<std::int32_t> turns(count);
    std::vector<unsigned char> state(count);
    // Noise stays within 0.15 either way, so the true step between direct neighbours is at most
    // 0.9 + 0.3 = 1.2 rad, below half a turn. The raised band is columns 14 to 19 at width 40 and
    // is empty at width 2.
    for (int r = 0; r < k.height; ++r) {
        for (int c = 0; c < k.width; ++c) {
            const std::size_t i = static_cast<std::size_t>(r * k.width + c);
            const double truth = 0.9 * c + 0.6 * r + 0.3 * (uniform(rng) - 0.5);
            wrapped[i] = wrapExact(truth);
            // The difference is a whole number of turns except for float rounding, which lround
            // removes: 7.0 wrapped to about 0.717 gives 1.
            std::int32_t t = static_cast<std::int32_t>(std::lround((truth - wrapped[i]) / (2 * M_PI)));
            // A band a turn off, so that components also meet across strips.
            if (c > k.width / 3 && c < k.width / 2) t += 1;
            if (uniform(rng) < k.turnErrors) t += uniform(rng) < 0.5 ? 1 : -1;
            turns[i] = t;
            const double u = uniform(rng);
            // One draw splits the states: with masked 0.1 and doubtful 0.3, u below 0.1 gives 0,
            // below 0.4 gives 1, and the rest 2.
            state[i] = u < k.masked ? 0 : u < k.masked + k.doubtful ? 1 : 2;
        }
    }
    // The -5 fill makes a pixel that only one of the two labellers writes show up as a mismatch.
    std::vector<std::int32_t> plain(count, -5);
    phasemerge::labelComponentsPlain(wrapped.data(), turns.data(), state.data(), g, k.minimumSize,
                                     k.minimumFraction, plain.data());
    std::int32_t most = 0;
    for (const std::int32_t label : plain) most = std::max(most, label);
    // With a single component, or none, agreement would prove little about how labels are numbered
    // and joined.
    EXPECT_GT(most, 1);
    // The grid of 50 x 2 has fewer rows than the larger thread counts.
    for (const int threads : {1, 2, 3, 5}) {
        std::vector<std::int32_t> fast(count, -5);
        phasemerge::labelComponents(wrapped.data(), turns.data(), state.data(), g, k.minimumSize,
                                    k.minimumFraction, threads, fast.data());
        EXPECT_EQ(fast, plain) << "threads " << threads;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fields, LabelsAgainstPlain,
    ::testing::Values(LabelCase{40, 30, false, false, 0.05, 0.05, 0.05, 3, 0.0},
                      LabelCase{40, 30, true, true, 0.05, 0.05, 0.05, 3, 0.0},
                      LabelCase{33, 45, true, false, 0.2, 0.1, 0.0, 2, 0.0},
                      LabelCase{33, 45, false, true, 0.02, 0.3, 0.1, 1, 0.01},
                      LabelCase{64, 8, true, true, 0.1, 0.0, 0.0, 5, 0.0},
                      LabelCase{2, 50, true, true, 0.05, 0.1, 0.1, 1, 0.0},
                      LabelCase{50, 2, true, true, 0.05, 0.1, 0.1, 1, 0.0},
                      LabelCase{60, 60, false, false, 0.01, 0.02, 0.02, 10, 0.05}));

bool sameDouble(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Ties between two whole turns (as close as doubles come to them, on both sides and on
// them), whole turns, values at the edge of the quick range and beyond it, signed zeros,
// the smallest doubles, NaN and infinities: every one the library's bits.
TEST(RemainderOfTurn, SameBitsAsTheLibrary) {
    const double turn = phasemerge::TURN_RADIANS;
    std::vector<double> values = {0.0, -0.0, std::numeric_limits<double>::denorm_min(), 1e-300, 0.5 * turn,
                                  turn, 1.5 * turn, 2.5 * turn, 0x1p20 * turn, 0x1p21 * turn, 1e6 * turn,
                                  1e300, std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN(),
                                  std::numeric_limits<double>::max()};
    // The bases are ties, whole turns, and 2^20 - 20 to 2^20 + 20 turns. On a tie the library
    // takes the even quotient: 0.5 turn leaves plus half a turn, 1.5 turns leaves minus half.
    for (int k = 0; k <= 40; ++k) {
        for (const double base : {(k + 0.5) * turn, k * turn, (0x1p20 - 20 + k) * turn}) {
            double below = base, above = base;
            // Values are stored before stepping, so the base goes in twice, followed by its first
            // and second neighbours on each side.
            for (int step = 0; step < 3; ++step) {
                values.push_back(below);
                values.push_back(above);
                below = std::nextafter(below, 0.0);
                above = std::nextafter(above, std::numeric_limits<double>::infinity());
            }
        }
    }
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> uniform(-60.0, 60.0);
    for (int n = 0; n < 100000; ++n) values.push_back(uniform(rng));
    // Scaling by up to 2^39 reaches about 3e13, far past 2^20 turns.
    for (int n = 0; n < 1000; ++n) values.push_back(std::ldexp(uniform(rng), static_cast<int>(rng() % 40)));
    int tested = 0;
    for (const double v : values) {
        for (const double x : {v, -v}) {
            const double expected = std::remainder(x, turn);
            const double quick = phasemerge::remainderOfTurn(x);
            // NaN is accepted with any bits, since its sign and payload carry no result; infinite
            // inputs also end here.
            ASSERT_TRUE(sameDouble(quick, expected) || (std::isnan(quick) && std::isnan(expected)))
                << std::hexfloat << x << " gives " << quick << ", the library " << expected;
            ++tested;
        }
    }
    // Guards against a shrunken list: 15 + 41 * 3 * 6 + 100000 + 1000 = 101753 values, each with
    // both signs, make 203506.
    EXPECT_GT(tested, 200000);
}

}  // namespace
