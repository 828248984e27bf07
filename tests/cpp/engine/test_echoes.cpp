// The per-voxel echo stages: the same result on any number of threads and in either
// layout of the echo table, every echo on the turn of a known field, and the box sums
// against a plain sum over each box. (The Python tests compare them with the numpy
// stages bit for bit.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "echoes.h"

namespace {

constexpr double TURN = 6.283185307179586;

// Wrapped multi-echo phase of a known field: echo e of voxel v is offset + 2 pi B0 t_e
// plus a little noise, wrapped; `start` is the first echo's truth less the offset.
struct EchoCase {
    // Tables marked echoes first hold echo e of voxel v at e * voxels + v; the other vectors,
    // apart from times, have one entry per voxel.
    std::int64_t echoes = 6;
    std::int64_t voxels = 0;
    std::vector<double> times;
    std::vector<double> truth;  // echoes first
    std::vector<double> field;
    std::vector<double> offsets;
    std::vector<double> start;
    std::vector<std::uint8_t> included;
    std::vector<float> magnitude;  // echoes first
};

EchoCase makeCase(std::int64_t voxels, std::uint32_t seed) {
    EchoCase c;
    c.voxels = voxels;
    // The echoes lie 4.5 ms apart, from 3 ms to 25.5 ms. At 250 Hz the phase moves 1.125 turns
    // between neighbours, more than half a turn, so wrapped differences alone can't give the turn.
    for (std::int64_t e = 0; e < c.echoes; ++e) c.times.push_back(0.003 + 0.0045 * static_cast<double>(e));
    std::mt19937 generator(seed);
    std::uniform_real_distribution<double> field(-250.0, 250.0);
    std::uniform_real_distribution<double> angle(-3.0, 3.0);
    std::normal_distribution<double> noise(0.0, 0.05);
    c.truth.resize(static_cast<std::size_t>(c.echoes * voxels));
    c.magnitude.resize(c.truth.size());
    for (std::int64_t v = 0; v < voxels; ++v) {
        c.field.push_back(field(generator));
        c.offsets.push_back(angle(generator));
        // Voxels 3, 10, 17 and so on are excluded, which spreads them over the whole range.
        c.included.push_back(v % 7 == 3 ? 0 : 1);
        for (std::int64_t e = 0; e < c.echoes; ++e) {
            const auto at = static_cast<std::size_t>(e * voxels + v);
            c.truth[at] = c.offsets.back() + TURN * c.field.back() * c.times[static_cast<std::size_t>(e)] +
                          noise(generator);
            c.magnitude[at] = static_cast<float>(std::exp(-c.times[static_cast<std::size_t>(e)] / 0.04));
        }
        // Entry v of truth is the first echo of voxel v. The start keeps that echo's noise and is
        // not wrapped.
        c.start.push_back(c.truth[static_cast<std::size_t>(v)] - c.offsets.back());
    }
    return c;
}

// Maps x into [-pi, pi): 4 becomes about -2.283, and pi itself becomes -pi.
double wrapped(double x) { return x - TURN * std::floor((x + TURN / 2) / TURN); }

// The case's wrapped phase and magnitude as tables of one layout, with an output table of
// that layout.
struct Tables {
    // In all three tables echo e of voxel v lies at e * echoStride + v * voxelStride.
    std::vector<float> phase;
    std::vector<float> magnitude;
    std::vector<float> out;
    std::int64_t echoStride;
    std::int64_t voxelStride;
};

Tables tablesOf(const EchoCase &c, bool echoesLast) {
    Tables t;
    // With six echoes, echo 2 of voxel 10 is at 2 + 10 * 6 = 62 when echoes come last, and at 2 *
    // voxels + 10 when they come first.
    t.echoStride = echoesLast ? 1 : c.voxels;
    t.voxelStride = echoesLast ? c.echoes : 1;
    t.phase.resize(c.truth.size());
    t.magnitude.resize(c.truth.size());
    // An output left unwritten stays NaN, which fails the comparison with the truth for included
    // voxels and with the input phase for excluded ones.
    t.out.assign(c.truth.size(), std::numeric_limits<float>::quiet_NaN());
    for (std::int64_t e = 0; e < c.echoes; ++e) {
        for (std::int64_t v = 0; v < c.voxels; ++v) {
            const auto from = static_cast<std::size_t>(e * c.voxels + v);
            const auto to = static_cast<std::size_t>(e * t.echoStride + v * t.voxelStride);
            t.phase[to] = static_cast<float>(wrapped(c.truth[from]));
            t.magnitude[to] = c.magnitude[from];
        }
    }
    return t;
}

struct Placed {
    std::vector<float> out;  // echoes first
    std::vector<float> hz;
    std::vector<float> stdHz;
};

// Runs the placing stage on a fresh set of tables and returns its output echoes first whatever the
// layout, so that results of both layouts can be compared directly.
Placed place(const EchoCase &c, bool echoesLast, int workers) {
    Tables t = tablesOf(c, echoesLast);
    std::vector<std::int32_t> order;
    for (std::int32_t e = 0; e < c.echoes; ++e) order.push_back(e);
    // The plan holds bare pointers into the case and into order, so both must outlive the call to
    // placeEchoes.
    phasemerge::EchoPlan plan;
    plan.echoes = c.echoes;
    plan.voxels = c.voxels;
    plan.times = c.times.data();
    plan.order = order.data();
    plan.start = c.start.data();
    plan.offsets = c.offsets.data();
    plan.included = c.included.data();
    plan.floor = 1e-3;
    plan.workers = workers;
    Placed p;
    // Starting from zero means that the NaN expected for excluded voxels has to be written by the
    // stage itself.
    p.hz.assign(static_cast<std::size_t>(c.voxels), 0.0f);
    p.stdHz.assign(static_cast<std::size_t>(c.voxels), 0.0f);
    phasemerge::placeEchoes<float, float>(plan, {t.phase.data(), t.echoStride, t.voxelStride},
                                          {t.magnitude.data(), t.echoStride, t.voxelStride}, c.echoes,
                                          {t.out.data(), t.echoStride, t.voxelStride}, p.hz.data(),
                                          p.stdHz.data());
    p.out.resize(t.out.size());
    for (std::int64_t e = 0; e < c.echoes; ++e) {
        for (std::int64_t v = 0; v < c.voxels; ++v) {
            p.out[static_cast<std::size_t>(e * c.voxels + v)] =
                t.out[static_cast<std::size_t>(e * t.echoStride + v * t.voxelStride)];
        }
    }
    return p;
}

// Bytes are compared because excluded voxels hold NaN in hz and stdHz, and NaN never equals itself
// under ==. The size test comes first so that memcmp stays inside both vectors.
bool sameBits(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Enough voxels for several threads (the stage takes one per 32768 voxel-echoes).
constexpr std::int64_t MANY_VOXELS = 30011;

TEST(EchoStages, PlacingGivesOneResultForEveryThreadCountAndLayout) {
    // Six echoes of 30011 voxels make 180066 voxel-echoes, more than five times 32768, so even the
    // run with five workers has enough to share out.
    const EchoCase c = makeCase(MANY_VOXELS, 11);
    // The baseline is echoes first on one worker. The loop repeats that combination, which also
    // checks that a second run gives the same bits.
    const Placed one = place(c, false, 1);
    for (bool echoesLast : {false, true}) {
        for (int workers : {1, 2, 3, 5}) {
            SCOPED_TRACE(std::string(echoesLast ? "echoes last, " : "echoes first, ") + std::to_string(workers) +
                         " workers");
            const Placed other = place(c, echoesLast, workers);
            EXPECT_TRUE(sameBits(other.out, one.out));
            EXPECT_TRUE(sameBits(other.hz, one.hz));
            EXPECT_TRUE(sameBits(other.stdHz, one.stdHz));
        }
    }
}

TEST(EchoStages, EveryIncludedEchoLandsOnItsTrueTurnAndTheFitFindsTheField) {
    const EchoCase c = makeCase(4000, 5);
    const Tables t = tablesOf(c, false);
    const Placed p = place(c, false, 2);
    for (std::int64_t v = 0; v < c.voxels; ++v) {
        const auto voxel = static_cast<std::size_t>(v);
        for (std::int64_t e = 0; e < c.echoes; ++e) {
            const auto at = static_cast<std::size_t>(e * c.voxels + v);
            if (c.included[voxel]) {
                // A wrong turn would be off by about 6.28, so 0.3 separates the right turn from
                // its neighbours and still leaves room for float rounding.
                ASSERT_NEAR(p.out[at], c.truth[at], 0.3) << "voxel " << v << " echo " << e;
            } else {
                // The tables in t are built from the same case as those inside place(), so they
                // hold the very input the stage was given.
                ASSERT_EQ(p.out[at], t.phase[at]);  // excluded voxels keep their input
            }
        }
        if (c.included[voxel]) {
            // Phase noise of 0.05 over the 22.5 ms from first to last echo amounts to about 0.35
            // Hz, well inside this tolerance.
            EXPECT_NEAR(p.hz[voxel], c.field[voxel], 5.0);
            EXPECT_GT(p.stdHz[voxel], 0.0f);
        } else {
            EXPECT_TRUE(std::isnan(p.hz[voxel]) && std::isnan(p.stdHz[voxel]));
        }
    }
}

TEST(EchoStages, TheSurveysFlagNonFiniteInputAndNegativeMagnitude) {
    const std::int64_t echoes = 3;
    const std::int64_t voxels = MANY_VOXELS;
    std::vector<double> values(static_cast<std::size_t>(echoes * voxels), 0.5);
    // The three odd values sit in different echoes and voxels, so a survey that looked at one echo
    // only would miss some. Voxel 29000 lies near the end of the range, far from the other two.
    values[static_cast<std::size_t>(1 * voxels + 17)] = std::numeric_limits<double>::quiet_NaN();
    values[static_cast<std::size_t>(2 * voxels + 29000)] = -std::numeric_limits<double>::infinity();
    values[static_cast<std::size_t>(0 * voxels + 400)] = -0.25;
    for (int workers : {1, 3}) {
        // The fill of 7 is neither result, so the phase survey must write the 0 of a good voxel as
        // well as the 1 of a bad one.
        std::vector<std::uint8_t> bad(static_cast<std::size_t>(voxels), 7);
        std::vector<double> rms(static_cast<std::size_t>(voxels));
        phasemerge::surveyPhase<double>({values.data(), voxels, 1}, echoes, voxels, bad.data(), workers);
        for (std::int64_t v = 0; v < voxels; ++v) {
            // A phase of -0.25 is valid, so voxel 400 is not flagged yet.
            ASSERT_EQ(bad[static_cast<std::size_t>(v)], (v == 17 || v == 29000) ? 1 : 0) << v;
        }
        // The flags from the phase survey are passed on in the same array. Voxel 400 joins them
        // here, since a magnitude can't be negative.
        phasemerge::surveyMagnitude<double>({values.data(), voxels, 1}, echoes, voxels, bad.data(), rms.data(),
                                            workers);
        for (std::int64_t v = 0; v < voxels; ++v) {
            ASSERT_EQ(bad[static_cast<std::size_t>(v)], (v == 17 || v == 29000 || v == 400) ? 1 : 0) << v;
        }
        // Voxel 5 holds 0.5 in every echo, so its root mean square is 0.5 too.
        EXPECT_DOUBLE_EQ(rms[5], 0.5);
    }
}

TEST(EchoStages, BoxSumsAreTheSumsOverEachClippedBox) {
    const std::int64_t shape[3] = {37, 29, 33};  // over 32768 values: several threads
    const std::int64_t size = 5;
    const std::int64_t count = shape[0] * shape[1] * shape[2];
    std::mt19937 generator(3);
    // A full box has 125 values of size 8 at most, so no sum exceeds 1000 and float holds each one
    // exactly.
    std::uniform_int_distribution<int> small(-8, 8);  // whole numbers: float sums are exact
    std::vector<float> values(static_cast<std::size_t>(2 * count));
    for (float &x : values) x = static_cast<float>(small(generator));
    std::vector<float> one = values;
    std::vector<float> scratch(values.size());
    // The sums replace the values in place, so the input is kept in values for the check. Each
    // position holds two floats, real then imaginary, and scratch has the same length.
    phasemerge::boxSums(one.data(), scratch.data(), shape, 3, size, 1);
    // The steps of 6 and 4 shorten the check yet still reach both ends, 0 and 36 here and 0 and 28
    // below, where boxes are clipped.
    for (std::int64_t i = 0; i < shape[0]; i += 6) {
        for (std::int64_t j = 0; j < shape[1]; j += 4) {
            for (std::int64_t k = 0; k < shape[2]; ++k) {
                double real = 0.0;
                double imaginary = 0.0;
                // A box of size 5 reaches 2 to each side and is cut at the edges: at i = 0 it
                // covers 0 to 2, and at a corner only 27 values remain.
                for (std::int64_t a = std::max<std::int64_t>(0, i - 2); a <= std::min(shape[0] - 1, i + 2); ++a) {
                    for (std::int64_t b = std::max<std::int64_t>(0, j - 2); b <= std::min(shape[1] - 1, j + 2); ++b) {
                        for (std::int64_t d = std::max<std::int64_t>(0, k - 2); d <= std::min(shape[2] - 1, k + 2);
                             ++d) {
                            const auto at = static_cast<std::size_t>(2 * ((a * shape[1] + b) * shape[2] + d));
                            real += values[at];
                            imaginary += values[at + 1];
                        }
                    }
                }
                const auto at = static_cast<std::size_t>(2 * ((i * shape[1] + j) * shape[2] + k));
                ASSERT_EQ(one[at], real);
                ASSERT_EQ(one[at + 1], imaginary);
            }
        }
    }
    for (int workers : {2, 4}) {
        // Each run needs a new copy because boxSums overwrites its input. The scratch still holds
        // what the last run left, so the result must not depend on it.
        std::vector<float> many = values;
        phasemerge::boxSums(many.data(), scratch.data(), shape, 3, size, workers);
        EXPECT_TRUE(sameBits(many, one)) << workers << " workers";
    }
}

}  // namespace
