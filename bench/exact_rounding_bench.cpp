// Times the rounded libm calls of the fringe passes (engine/exact_rounding.h) against
// their plain forms in one run, on inputs of the kinds the passes produce, for every lane
// path the processor runs; prints the ratios and the share left to libm, and "DIFFERENT
// RESULT" where a fast form's bits differ from the plain form's.
// Built with the C++ tests and with make bench; run it as
//   build/cpp/bench/exact_rounding_bench [values] [repeats]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "exact_rounding.h"
#include "fringe_lanes.h"

namespace {

using Clock = std::chrono::steady_clock;
using phasemerge::FringeLanes;
using phasemerge::FringePhasor;

// The best of `repeats` runs of f, in nanoseconds per value.
template <class F>
double bestOf(int repeats, std::size_t values, F f) {
    // Starts above any real duration so that the first run replaces it, which requires at least
    // one repeat. Taking the minimum rather than the mean keeps interruptions by other processes
    // out of the figure.
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const auto start = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    // Turns seconds for the whole array into nanoseconds per value: 0.02 s over 4,000,000 values
    // is 5 ns.
    return best / static_cast<double>(values) * 1e9;
}

const char *nameOf(FringeLanes lanes) {
    return lanes == FringeLanes::avx512 ? "avx512" : lanes == FringeLanes::avx2 ? "avx2" : "portable";
}

// Batches as the components cut them: three angles or two noises per lane of a group.
constexpr int ANGLE_BATCH = 24, NOISE_BATCH = 16, PHASOR_BATCH = phasemerge::ROUNDED_BATCH;

}  // namespace

int main(int argc, char **argv) {
    const std::size_t values = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4000000;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
    std::mt19937_64 random(1);
    // Integers up to 2^45 in magnitude fit a double's 53-bit significand, so converting them below
    // loses nothing.
    std::uniform_int_distribution<std::int64_t> sum(-(std::int64_t{1} << 45), std::int64_t{1} << 45);
    // Drawn as float and widened to double when stored, so the angles carry only float precision.
    // The range reaches slightly past pi on both sides.
    std::uniform_real_distribution<float> phase(-3.2f, 3.2f);
    // The lower bound is about 0.037. Its negative logarithm, pi squared over 3, is the variance
    // of a phase spread uniformly over a full turn.
    std::uniform_real_distribution<double> coherence(std::exp(-M_PI * M_PI / 3), 1.0);
    std::vector<double> y(values), x(values), angles(values), c2(values);
    for (std::size_t i = 0; i < values; ++i) {
        y[i] = static_cast<double>(sum(random));
        x[i] = static_cast<double>(sum(random));
        angles[i] = phase(random);
        c2[i] = coherence(random);
    }
    // The float buffers serve both the atan2 and the noise sections, so each section has to finish
    // its checks before the next one overwrites them.
    std::vector<float> plainF(values), fastF(values);
    std::vector<FringePhasor> plainZ(values), fastZ(values);
    bool same = true;
    // Compares bytes rather than values, so 0.0 and -0.0 differ while NaNs with equal bits match.
    // It only ever clears the flag, so one mismatch in any section survives to the end.
    const auto check = [&](const void *a, const void *b, std::size_t bytes) {
        if (std::memcmp(a, b, bytes) != 0) same = false;
    };

    // Lists the paths from narrowest to widest. A processor whose widest path is avx512 also runs
    // avx2, giving three entries; one with avx2 gives two.
    std::vector<FringeLanes> paths = {FringeLanes::portable};
    if (phasemerge::widestFringeLanes() != FringeLanes::portable) paths.push_back(FringeLanes::avx2);
    if (phasemerge::widestFringeLanes() == FringeLanes::avx512) paths.push_back(FringeLanes::avx512);

    // The plain results are the reference for every atan2 check below, and this time is the
    // numerator of every ratio in the section.
    const double atanPlain = bestOf(repeats, values, [&] {
        for (std::size_t i = 0; i < values; ++i) plainF[i] = phasemerge::atan2AsFloatPlain(y[i], x[i]);
    });
    std::int64_t left = 0;
    const double atanOne = bestOf(repeats, values, [&] {
        for (std::size_t i = 0; i < values; ++i) fastF[i] = phasemerge::atan2AsFloat(y[i], x[i]);
    });
    check(plainF.data(), fastF.data(), values * sizeof(float));
    std::printf("atan2 as float   plain %6.2f ns  one value %6.2f ns (x%.2f)\n", atanPlain, atanOne,
                atanPlain / atanOne);
    for (FringeLanes lanes : paths) {
        left = 0;
        const double t = bestOf(repeats, values, [&] {
            // Reset inside the timed function so that the count covers one pass over the values;
            // without it, three repeats would triple the printed share.
            left = 0;
            for (std::size_t i = 0; i < values; i += ANGLE_BATCH) {
                // The last batch may be short: 100 values in batches of 24 end with a batch of 4,
                // which keeps the call inside the arrays.
                const int n = static_cast<int>(std::min<std::size_t>(ANGLE_BATCH, values - i));
                left += phasemerge::atan2AsFloatBatch(lanes, &y[i], &x[i], &fastF[i], n);
            }
        });
        // Runs outside the timed function and before the next lane path writes to the same buffer.
        check(plainF.data(), fastF.data(), values * sizeof(float));
        // The share is the returned count over all values: 40 out of 4,000,000 prints as 0.00100
        // %.
        std::printf("  batch %-8s %6.2f ns (x%.2f), %.5f %% to libm\n", nameOf(lanes), t, atanPlain / t,
                    100.0 * static_cast<double>(left) / static_cast<double>(values));
    }

    const double phasorPlain = bestOf(repeats, values, [&] {
        for (std::size_t i = 0; i < values; ++i) plainZ[i] = phasemerge::scaledPhasorPlain(angles[i]);
    });
    std::printf("scaled phasor    plain %6.2f ns\n", phasorPlain);
    for (FringeLanes lanes : paths) {
        const double t = bestOf(repeats, values, [&] {
            left = 0;
            for (std::size_t i = 0; i < values; i += PHASOR_BATCH) {
                const int n = static_cast<int>(std::min<std::size_t>(PHASOR_BATCH, values - i));
                left += phasemerge::scaledPhasorBatch(lanes, &angles[i], &fastZ[i], n);
            }
        });
        // Compares whole structs byte by byte, so any padding in FringePhasor would take part as
        // well.
        check(plainZ.data(), fastZ.data(), values * sizeof(FringePhasor));
        std::printf("  batch %-8s %6.2f ns (x%.2f), %.5f %% to libm\n", nameOf(lanes), t, phasorPlain / t,
                    100.0 * static_cast<double>(left) / static_cast<double>(values));
    }

    // Overwrites the atan2 reference in plainF, whose comparisons are all done by now.
    const double noisePlain = bestOf(repeats, values, [&] {
        for (std::size_t i = 0; i < values; ++i) plainF[i] = phasemerge::noiseRootPlain(c2[i]);
    });
    std::printf("noise root       plain %6.2f ns\n", noisePlain);
    for (FringeLanes lanes : paths) {
        const double t = bestOf(repeats, values, [&] {
            left = 0;
            for (std::size_t i = 0; i < values; i += NOISE_BATCH) {
                const int n = static_cast<int>(std::min<std::size_t>(NOISE_BATCH, values - i));
                left += phasemerge::noiseRootBatch(lanes, &c2[i], &fastF[i], n);
            }
        });
        check(plainF.data(), fastF.data(), values * sizeof(float));
        std::printf("  batch %-8s %6.2f ns (x%.2f), %.5f %% to libm\n", nameOf(lanes), t, noisePlain / t,
                    100.0 * static_cast<double>(left) / static_cast<double>(values));
    }
    // Every timing is printed even after a mismatch; the failure shows in the last line and in the
    // exit status, which a calling build can test.
    if (!same) {
        std::printf("DIFFERENT RESULT\n");
        return 1;
    }
    return 0;
}
