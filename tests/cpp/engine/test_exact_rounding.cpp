// The fast forms of the rounded libm calls against their plain forms, bit for bit: on
// random inputs of the kinds the fringe passes produce, on special inputs, and on inputs
// built to lie beside a rounding boundary; and how rarely they need libm.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "exact_rounding.h"
#include "fringe_guide.h"

namespace {

using phasemerge::FringeLanes;
using phasemerge::FringePhasor;

// The sanitizer builds run the same sweeps, shorter.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::int64_t SWEEP = 200000;
#else
constexpr std::int64_t SWEEP = 4000000;
#endif
// The share of ordinary inputs that the fast forms may leave to libm.
constexpr double MOST_OPEN = 1e-3;

std::uint32_t bitsOf(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

std::string describe(double y, double x) {
    char text[96];
    std::snprintf(text, sizeof text, "atan2(%a, %a)", y, x);
    return text;
}

// Lengths of the batches the checks cut their inputs into: every length up to
// ROUNDED_BATCH, so that every tail of a group of lanes comes.
int batchLengthAt(std::size_t j, std::size_t size) {
    return static_cast<int>(std::min<std::size_t>(1 + j % phasemerge::ROUNDED_BATCH, size - j));
}

// The lanes of the batch that starts at j: each path this processor runs in turn.
FringeLanes lanesAt(std::size_t j) {
    static const std::vector<FringeLanes> paths = [] {
        std::vector<FringeLanes> p = {FringeLanes::portable};
        const FringeLanes widest = phasemerge::widestFringeLanes();
        if (widest != FringeLanes::portable) p.push_back(FringeLanes::avx2);
        if (widest == FringeLanes::avx512) p.push_back(FringeLanes::avx512);
        return p;
    }();
    return paths[(j / 7) % paths.size()];
}

// Checks atan2AsFloat and the batches (of every length up to ROUNDED_BATCH) against the
// plain form; returns how many the batches left to libm.
std::int64_t checkAtan2(const std::vector<double> &y, const std::vector<double> &x) {
    std::int64_t open = 0, failures = 0, openAlone = 0;
    std::vector<float> batch(y.size());
    for (std::size_t j = 0; j < y.size();) {
        const int count = batchLengthAt(j, y.size());
        open += phasemerge::atan2AsFloatBatch(lanesAt(j), y.data() + j, x.data() + j, batch.data() + j, count);
        j += static_cast<std::size_t>(count);
    }
    for (std::size_t j = 0; j < y.size(); ++j) {
        const float plain = phasemerge::atan2AsFloatPlain(y[j], x[j]);
        float fast;
        if (!phasemerge::atan2AsFloatFast(y[j], x[j], fast)) ++openAlone;
        const bool same = bitsOf(phasemerge::atan2AsFloat(y[j], x[j])) == bitsOf(plain) &&
                          bitsOf(batch[j]) == bitsOf(plain);
        if (!same && ++failures <= 5) ADD_FAILURE() << describe(y[j], x[j]);
    }
    // The one-value form and the batches settle by the same bound: mostly the same values.
    EXPECT_LE(std::abs(openAlone - open), 2 + open / 2);
    return open;
}

enum class Atan2Inputs { boxSums, factors, anyDoubles };

struct Atan2Case {
    const char *name;
    Atan2Inputs inputs;
    bool ordinary;  // inputs of the callers: the fast form settles nearly all
};

class Atan2Sweep : public ::testing::TestWithParam<Atan2Case> {};

TEST_P(Atan2Sweep, MatchesLibmRoundedToFloat) {
    const Atan2Case &c = GetParam();
    std::mt19937_64 random(20261221);
    std::uniform_int_distribution<int> exponent(8, 50);
    std::uniform_int_distribution<int> factor(-32767, 32767);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> wide(-300, 300);
    std::vector<double> y(SWEEP), x(SWEEP);
    for (std::int64_t j = 0; j < SWEEP; ++j) {
        switch (c.inputs) {
            case Atan2Inputs::boxSums:
                // Integer sums of magnitudes 2^8 to 2^50 (zero sums, rare, go to libm), as
                // int64 converted to double.
                y[j] = static_cast<double>(static_cast<std::int64_t>(std::ldexp(unit(random), exponent(random))));
                x[j] = static_cast<double>(static_cast<std::int64_t>(std::ldexp(unit(random), exponent(random))));
                break;
            case Atan2Inputs::factors:
                y[j] = factor(random);
                x[j] = factor(random);
                break;
            case Atan2Inputs::anyDoubles:
                y[j] = std::ldexp(unit(random), wide(random));
                x[j] = std::ldexp(unit(random), wide(random));
                break;
        }
    }
    const std::int64_t open = checkAtan2(y, x);
    if (c.ordinary) {
        EXPECT_LT(static_cast<double>(open), MOST_OPEN * SWEEP) << open << " left to libm";
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, Atan2Sweep,
                         ::testing::Values(Atan2Case{"boxSums", Atan2Inputs::boxSums, true},
                                           Atan2Case{"factors", Atan2Inputs::factors, true},
                                           Atan2Case{"anyDoubles", Atan2Inputs::anyDoubles, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Atan2AsFloat, SpecialInputsKeepLibmsBits) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double values[] = {0.0,     -0.0,        1.0,          -1.0,        3.0,         -7.0,
                             inf,     -inf,        nan,          -nan,        DBL_MAX,     -DBL_MAX,
                             DBL_MIN, -DBL_MIN,    4.9e-324,     -4.9e-324,   1e-310,      0x1p-600,
                             0x1p-601, 0x1p600,    0x1p58,       -0x1p58,     0x1p53 + 2,  32767.0,
                             -32767.0, 0x1.fffffffffffffp-1, 1e300, -1e-300};
    std::vector<double> y, x;
    for (double a : values) {
        for (double b : values) y.push_back(a), x.push_back(b);
    }
    checkAtan2(y, x);
    // Signed zeros of the result survive the cast: atan2(-0, 1) is -0, atan2(-0, -1) is -pi.
    EXPECT_EQ(bitsOf(phasemerge::atan2AsFloat(-0.0, 1.0)), bitsOf(-0.0f));
    EXPECT_EQ(bitsOf(phasemerge::atan2AsFloat(0.0, 1.0)), bitsOf(0.0f));
    EXPECT_EQ(phasemerge::atan2AsFloat(-0.0, -1.0), -static_cast<float>(M_PI));
}

TEST(Atan2AsFloat, InputsBesideFloatMidpointsKeepLibmsBits) {
    // Angles a double's few units from the midpoint of two floats, in every quadrant and
    // at every scale: libm's atan2 of (sin a, cos a) r lies on either side of the midpoint.
    std::mt19937_64 random(7);
    std::uniform_real_distribution<float> angle(-3.14159f, 3.14159f);
    std::uniform_int_distribution<int> exponent(-30, 40);
    std::vector<double> y, x;
    for (int n = 0; n < SWEEP / 20; ++n) {
        float f = angle(random);
        if (n % 7 == 0) f = std::ldexp(f, exponent(random) % 20 - 20);  // small angles too
        const double middle = (static_cast<double>(f) + std::nextafter(f, 4.0f)) / 2;
        const double radius = std::ldexp(1.0, exponent(random));
        for (int d = -3; d <= 3; ++d) {
            const double a = middle + d * std::ldexp(std::fabs(middle), -52);
            y.push_back(std::sin(a) * radius);
            x.push_back(std::cos(a) * radius);
        }
    }
    checkAtan2(y, x);
}

// The phasors in batches, both parts against the plain form; returns how many the batches
// left to libm.
std::int64_t checkPhasors(const std::vector<double> &angles) {
    std::vector<FringePhasor> got(angles.size());
    std::int64_t open = 0, failures = 0;
    for (std::size_t j = 0; j < angles.size();) {
        const int count = batchLengthAt(j, angles.size());
        open += phasemerge::scaledPhasorBatch(lanesAt(j), angles.data() + j, got.data() + j, count);
        j += static_cast<std::size_t>(count);
    }
    for (std::size_t j = 0; j < angles.size(); ++j) {
        const FringePhasor plain = phasemerge::scaledPhasorPlain(angles[j]);
        if ((got[j].re != plain.re || got[j].im != plain.im) && ++failures <= 5) {
            ADD_FAILURE() << "phasor of " << std::hexfloat << angles[j] << ": " << got[j].re << ", "
                          << got[j].im << " instead of " << plain.re << ", " << plain.im;
        }
    }
    return open;
}

TEST(ScaledPhasor, RandomFloatPhasesMatchLibm) {
    std::mt19937_64 random(11);
    std::uniform_real_distribution<float> near(-4.0f, 4.0f), far(-100.0f, 100.0f);
    std::vector<double> angles;
    for (std::int64_t j = 0; j < SWEEP; ++j) angles.push_back(near(random));
    EXPECT_LT(static_cast<double>(checkPhasors(angles)), MOST_OPEN * SWEEP);
    angles.clear();
    for (std::int64_t j = 0; j < SWEEP / 10; ++j) angles.push_back(far(random));
    checkPhasors(angles);
}

TEST(ScaledPhasor, SpecialAnglesAndHalfIntegersMatchLibm) {
    std::vector<double> angles = {0.0, -0.0, 8.0, -8.0, std::nextafter(8.0f, 9.0f),
                                  std::nextafter(-8.0f, -9.0f), M_PI, -M_PI, M_PI / 2, -M_PI / 2,
                                  M_PI / 4, 3 * M_PI / 4, 1e-30, -1e-30, 1e30, FLT_MAX,
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN()};
    // The float phases nearest to where cos or sin times FRINGE_SCALE is a half-integer,
    // in all four quadrants, with their float neighbours.
    for (int n = -32767; n < 32767; n += (SWEEP < 1000000 ? 17 : 1)) {
        const double level = (n + 0.5) / phasemerge::FRINGE_SCALE;
        for (double base : {std::acos(level), -std::acos(level), std::asin(level), M_PI - std::asin(level)}) {
            float f = static_cast<float>(base);
            for (int d = 0; d < 2; ++d) f = std::nextafter(f, -10.0f);
            for (int d = 0; d < 5; ++d, f = std::nextafter(f, 10.0f)) angles.push_back(f);
        }
    }
    checkPhasors(angles);
}

std::int64_t checkNoise(const std::vector<double> &c2) {
    std::vector<float> got(c2.size());
    std::int64_t open = 0, failures = 0;
    for (std::size_t j = 0; j < c2.size();) {
        const int count = batchLengthAt(j, c2.size());
        open += phasemerge::noiseRootBatch(lanesAt(j), c2.data() + j, got.data() + j, count);
        j += static_cast<std::size_t>(count);
    }
    for (std::size_t j = 0; j < c2.size(); ++j) {
        const float plain = phasemerge::noiseRootPlain(c2[j]);
        if (bitsOf(got[j]) != bitsOf(plain) && ++failures <= 5) {
            ADD_FAILURE() << "sqrt(-log(" << std::hexfloat << c2[j] << ")): " << got[j] << " instead of " << plain;
        }
    }
    return open;
}

TEST(NoiseRoot, RandomCoherencesMatchLibm) {
    std::mt19937_64 random(13);
    const double lowest = std::exp(-M_PI * M_PI / 3);
    std::uniform_real_distribution<double> c2(lowest, 1.0), unit(0.0, 1.0);
    std::uniform_int_distribution<int> exponent(1, 52);
    std::vector<double> values;
    for (std::int64_t j = 0; j < SWEEP; ++j) {
        // Half uniform, half close to 1, where the noise is small (1 itself never comes).
        const double close = std::min(1.0 - std::ldexp(unit(random), -exponent(random)), std::nextafter(1.0, 0.0));
        values.push_back(j % 2 == 0 ? c2(random) : close);
    }
    EXPECT_LT(static_cast<double>(checkNoise(values)), MOST_OPEN * SWEEP);
}

TEST(NoiseRoot, EdgesAndFloatMidpointsMatchLibm) {
    std::vector<double> values = {phasemerge::NOISE_ROOT_DOMAIN[0],
                                  std::nextafter(phasemerge::NOISE_ROOT_DOMAIN[0], 1.0),
                                  std::exp(-M_PI * M_PI / 3), std::nextafter(1.0, 0.0), 0.5,
                                  std::sqrt(0.5), std::nextafter(std::sqrt(0.5), 1.0), 0.25, 0.125, 0.0625};
    // c2 = exp(-m^2) for m a float midpoint: sqrt(-log c2) lies beside m.
    std::mt19937_64 random(17);
    std::uniform_real_distribution<float> noise(1e-6f, 1.81f);
    for (int n = 0; n < SWEEP / 20; ++n) {
        const float f = noise(random);
        const double middle = (static_cast<double>(f) + std::nextafter(f, 4.0f)) / 2;
        const double c = std::exp(-middle * middle);
        for (double v : {std::nextafter(c, 0.0), c, std::nextafter(c, 1.0)}) values.push_back(v);
    }
    checkNoise(values);
}

}  // namespace

namespace {

// The batched forms of the fringe passes against their one-pixel forms, special values,
// masks and every batch tail included.
TEST(FringeBatches, PhaseNoisesMatchPhaseNoiseOf) {
    const double lowest = std::exp(-M_PI * M_PI / 3);
    std::vector<double> values = {std::numeric_limits<double>::quiet_NaN(), -1.0, 0.0, lowest,
                                  std::nextafter(lowest, 1.0), std::nextafter(lowest, 0.0), 0.5,
                                  std::nextafter(1.0, 0.0), 1.0, 1.5,
                                  std::numeric_limits<double>::infinity()};
    std::mt19937_64 random(19);
    std::uniform_real_distribution<double> c2(-0.2, 1.1);
    for (int j = 0; j < 5000; ++j) values.push_back(c2(random));
    std::vector<float> got(values.size());
    for (std::size_t j = 0; j < values.size();) {
        const int count = batchLengthAt(j, values.size());
        phasemerge::phaseNoisesOf(values.data() + j, got.data() + j, count);
        j += static_cast<std::size_t>(count);
    }
    for (std::size_t j = 0; j < values.size(); ++j) {
        EXPECT_EQ(bitsOf(got[j]), bitsOf(phasemerge::phaseNoiseOf(values[j]))) << std::hexfloat << values[j];
    }
}

TEST(FringeBatches, FringePhasorsMatchFringePhasorOf) {
    std::vector<float> phase = {0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(),
                                std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                8.0f, -8.5f, 1e20f, 3.14159265f};
    std::mt19937_64 random(23);
    std::uniform_real_distribution<float> angle(-12.0f, 12.0f);
    while (phase.size() < 1000) phase.push_back(angle(random));
    std::vector<unsigned char> mask(phase.size());
    for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = i % 5 == 3 ? 1 : 0;
    for (std::int64_t count : {std::int64_t{1}, std::int64_t{31}, std::int64_t{33}, std::int64_t{1000}}) {
        std::vector<FringePhasor> got(static_cast<std::size_t>(count));
        phasemerge::fringePhasorsOf(phase.data(), mask.data(), got.data(), count);
        for (std::int64_t i = 0; i < count; ++i) {
            const FringePhasor want = phasemerge::fringePhasorOf(phase[i], mask[i]);
            EXPECT_TRUE(got[i].re == want.re && got[i].im == want.im) << "pixel " << i << " of " << count;
        }
    }
}

}  // namespace
