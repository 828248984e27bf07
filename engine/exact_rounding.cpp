// Fast forms of the rounded libm calls (exact_rounding.h says why they are exact).
//
// Error budgets, u = 2^-53 the unit roundoff of a double; each bound covers the
// approximation, its evaluation and libm's result (within 2u relative of the true
// value), and each interval checked is at least 16 times wider than its bound, so that
// rounding its two ends in double precision cannot move them inside it.
#include "exact_rounding.h"

#include <array>
#include <cfloat>
#include <cstring>

#include "fringe_lanes.h"

namespace phasemerge {
namespace {

// atan on [0, 1]: t rounded to the nearest i / ATAN_STEPS = c, then
// atan t = atan c + atan u, u = (t - c) / (1 + t c), |u| <= 1 / (2 ATAN_STEPS), and
// atan u = u - u^3/3 + ... + u^9/9, whose first omitted term is below 2^-53.4 |u|.
// t - c is exact (c / 2 <= t <= 2c, or c = 0); u comes within 3u relative, the
// polynomial within 2u more; atan c (libm) within 2u; the sum, at least atan c / 2 for
// c > 0, within 2^-49.5 relative of atan t all told, 2^-48.5 with t's own rounding.
// pi - a and pi / 2 - a (a <= pi / 2, resp. pi / 4) keep that relative bound and add 2u.
// With libm's 2u: |atan2 - approximation| <= 2^-48 |approximation|; the interval
// checked is 2^-40 |approximation| wide on each side.
constexpr int ATAN_STEPS = 16;
constexpr double ATAN2_MARGIN = 0x1p-40;

std::array<double, ATAN_STEPS + 1> atanSteps() {
    std::array<double, ATAN_STEPS + 1> steps{};
    for (int i = 0; i <= ATAN_STEPS; ++i) steps[i] = std::atan(static_cast<double>(i) / ATAN_STEPS);
    return steps;
}
const std::array<double, ATAN_STEPS + 1> ATAN_OF_STEP = atanSteps();

constexpr double PI = 3.141592653589793116;
constexpr double HALF_PI = 1.570796326794896558;

// The approximation of atan2(y, x), and whether the inputs are ones it covers: both
// finite and non-zero, their smaller magnitude over the larger above 2^-600 (so that
// nothing underflows). Branch-free, so that lanes of it vectorise.
[[gnu::always_inline]] inline bool atan2Approximation(double y, double x, double &result) {
    const double ax = std::fabs(x), ay = std::fabs(y);
    const bool swap = ay > ax;
    const double t0 = (swap ? ax : ay) / (swap ? ay : ax);
    const bool covered = ax > 0.0 && ax <= DBL_MAX && ay > 0.0 && ay <= DBL_MAX && t0 >= 0x1p-600;
    const double t = covered ? t0 : 0.5;
    const int i = static_cast<int>(t * ATAN_STEPS + 0.5);
    const double c = static_cast<double>(i) * (1.0 / ATAN_STEPS);
    const double u = (t - c) / (1.0 + t * c);
    const double u2 = u * u;
    const double tail =
        u2 * (-1.0 / 3.0 + u2 * (1.0 / 5.0 + u2 * (-1.0 / 7.0 + u2 * (1.0 / 9.0))));
    double a = ATAN_OF_STEP[i] + (u + u * tail);
    a = swap ? HALF_PI - a : a;
    a = x < 0.0 ? PI - a : a;
    result = y < 0.0 ? -a : a;
    return covered;
}

// Whether every value within margin * |y| of y rounds to the float `rounded`.
[[gnu::always_inline]] inline bool settlesFloat(double y, double margin, float &rounded) {
    const double e = std::fabs(y) * margin;
    rounded = static_cast<float>(y - e);
    return rounded == static_cast<float>(y + e);
}

// sin and cos on |r| <= pi / 4 (1 + 2^-40): Taylor to r^11 and r^12, whose first
// omitted terms are below 7e-12 and 4e-13. The reduction r = (a - k P1) - k P2 with
// |k| <= 5 is within 2^-49 of a - k pi / 2, the evaluation within 2^-50, libm within
// 2^-52: each of cos, sin within 7.1e-12 of libm's, 2.4e-7 once scaled (FRINGE_SCALE),
// and the scaled product's rounding adds 2^-38. The interval checked: 2^-18 each side.
constexpr double TWO_OVER_PI = 0.6366197723675813;
constexpr double HALF_PI_HIGH = 1.5707963267948966;            // pi / 2 rounded
constexpr double HALF_PI_LOW = 6.123233995736766e-17;          // pi / 2 - HALF_PI_HIGH
constexpr double PHASOR_MARGIN = 0x1p-18;

[[gnu::always_inline]] inline bool settlesInt(double scaled, std::int32_t &rounded) {
    rounded = roundToInt(scaled - PHASOR_MARGIN);
    return rounded == roundToInt(scaled + PHASOR_MARGIN);
}

// sqrt(-log c2) for c2 = m 2^k, m in (sqrt(1/2), sqrt(2)]: log m = 2 atanh s,
// s = (m - 1) / (m + 1), |s| <= 0.1716, the series to s^17 (first omitted term below
// 2^-50 of the sum). m - 1 is exact, s within 2u, the series within 3u more; k log 2
// adds 2u of itself, and where it cancels log m (k = -1, m near sqrt(2)) it at most
// doubles that: -log c2 within 2^-49.5 relative, libm's within 2u, and the square root
// halves the relative gap and adds 2u: 2^-48 of the result. Checked: 2^-40 each side.
constexpr double LOG_TWO = 0.6931471805599453;
constexpr double SQRT_TWO = 1.4142135623730951;
constexpr double NOISE_MARGIN = 0x1p-40;

}  // namespace

bool atan2AsFloatFast(double y, double x, float &out) {
    double a;
    if (!atan2Approximation(y, x, a)) return false;
    float rounded;
    if (!settlesFloat(a, ATAN2_MARGIN, rounded)) return false;
    out = rounded;
    return true;
}

bool scaledPhasorFast(double angle, FringePhasor &out) {
    if (!(std::fabs(angle) <= SCALED_PHASOR_REACH)) return false;
    const double q = angle * TWO_OVER_PI;
    const int k = static_cast<int>(q < 0.0 ? q - 0.5 : q + 0.5);
    const double kd = static_cast<double>(k);
    const double r = (angle - kd * HALF_PI_HIGH) - kd * HALF_PI_LOW;
    const double r2 = r * r;
    const double sine =
        r + r * (r2 * (-1.0 / 6.0 +
                       r2 * (1.0 / 120.0 +
                             r2 * (-1.0 / 5040.0 + r2 * (1.0 / 362880.0 + r2 * (-1.0 / 39916800.0))))));
    const double cosine =
        1.0 + r2 * (-0.5 +
                    r2 * (1.0 / 24.0 +
                          r2 * (-1.0 / 720.0 +
                                r2 * (1.0 / 40320.0 +
                                      r2 * (-1.0 / 3628800.0 + r2 * (1.0 / 479001600.0))))));
    double c, s;
    switch (k & 3) {
        case 0: c = cosine, s = sine; break;
        case 1: c = -sine, s = cosine; break;
        case 2: c = -cosine, s = -sine; break;
        default: c = sine, s = -cosine; break;
    }
    FringePhasor z;
    if (!settlesInt(c * FRINGE_SCALE, z.re) || !settlesInt(s * FRINGE_SCALE, z.im)) return false;
    out = z;
    return true;
}

bool noiseRootFast(double coherence2, float &out) {
    if (!(coherence2 > NOISE_ROOT_DOMAIN[0] && coherence2 < NOISE_ROOT_DOMAIN[1])) return false;
    std::uint64_t bits;
    std::memcpy(&bits, &coherence2, sizeof bits);
    int k = static_cast<int>(bits >> 52) - 1023;
    bits = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1023} << 52);
    double m;
    std::memcpy(&m, &bits, sizeof m);
    if (m > SQRT_TWO) m *= 0.5, k += 1;
    const double s = (m - 1.0) / (m + 1.0);
    const double s2 = s * s;
    const double series =
        s2 * (1.0 / 3.0 +
              s2 * (1.0 / 5.0 +
                    s2 * (1.0 / 7.0 +
                          s2 * (1.0 / 9.0 +
                                s2 * (1.0 / 11.0 +
                                      s2 * (1.0 / 13.0 + s2 * (1.0 / 15.0 + s2 * (1.0 / 17.0))))))));
    const double logarithm = static_cast<double>(k) * LOG_TWO + 2.0 * (s + s * series);
    float rounded;
    if (!settlesFloat(std::sqrt(-logarithm), NOISE_MARGIN, rounded)) return false;
    out = rounded;
    return true;
}

namespace {

// The approximations of a batch, and which of them libm must settle.
[[gnu::always_inline]] inline void approximateBatch(const double *y, const double *x, float *out,
                                                    bool *open, int count) {
    for (int j = 0; j < count; ++j) {
        double a;
        const bool covered = atan2Approximation(y[j], x[j], a);
        float rounded;
        const bool settled = settlesFloat(a, ATAN2_MARGIN, rounded);
        out[j] = rounded;
        open[j] = !(covered && settled);
    }
}

void approximateBatchPortable(const double *y, const double *x, float *out, bool *open, int count) {
    approximateBatch(y, x, out, open, count);
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
[[gnu::target("avx2,fma")]] void approximateBatchAvx2(const double *y, const double *x, float *out,
                                                      bool *open, int count) {
    approximateBatch(y, x, out, open, count);
}
#endif

using BatchApproximation = void (*)(const double *, const double *, float *, bool *, int);

BatchApproximation batchApproximationFor(FringeLanes lanes) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    if (lanes != FringeLanes::portable) return approximateBatchAvx2;
#else
    (void)lanes;
#endif
    return approximateBatchPortable;
}

}  // namespace

void atan2AsFloatBatch(const double *y, const double *x, float *out, int count) {
    // Chosen on the first call: the processor check must not run in a constructor.
    static const BatchApproximation approximate = batchApproximationFor(widestFringeLanes());
    bool open[ATAN2_BATCH];
    approximate(y, x, out, open, count);
    for (int j = 0; j < count; ++j) {
        if (open[j]) out[j] = atan2AsFloatPlain(y[j], x[j]);
    }
}

}  // namespace phasemerge
