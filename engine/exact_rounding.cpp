// Fast forms of the rounded libm calls (exact_rounding.h says why they are exact).
//
// Error budgets, u = 2^-53 the unit roundoff of a double; each bound covers the
// approximation, its evaluation and libm's result (within 2u relative of the true
// value), and each interval checked is at least 16 times wider than its bound, so that
// rounding its two ends in double precision cannot move them inside it.
#include "exact_rounding.h"

#include <cfloat>
#include <cstring>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

namespace phasemerge {
namespace {

// atan on [0, 1]: t rounded to the nearest i / ATAN_STEPS = c, then
// atan t = atan c + atan u, u = (t - c) / (1 + t c), |u| <= 1 / (2 ATAN_STEPS), and
// atan u = u - u^3/3 + ... + u^9/9, whose first omitted term is below 2^-53.4 |u|.
// t - c is exact (c / 2 <= t <= 2c, or c = 0); u comes within 3u relative, the
// polynomial within 2u more; atan c (ATAN_OF_STEP) within 2u; the sum, at least atan c / 2 for
// c > 0, within 2^-49.5 relative of atan t all told, 2^-48.5 with t's own rounding.
// pi - a and pi / 2 - a (a <= pi / 2, resp. pi / 4) keep that relative bound and add 2u.
// With libm's 2u: |atan2 - approximation| <= 2^-48 |approximation|; the interval
// checked is 2^-40 |approximation| wide on each side.
constexpr int ATAN_STEPS = 16;
constexpr double ATAN2_MARGIN = 0x1p-40;

// atan(i / ATAN_STEPS) within a unit of the last place (constants, so that no call can
// come before they are set).
constexpr double ATAN_OF_STEP[ATAN_STEPS + 1] = {
    0.0,  // atan(0 / 16)
    0x1.ff55bb72cfdeap-5,  // atan(1 / 16)
    0x1.fd5ba9aac2f6ep-4,  // atan(2 / 16)
    0x1.7b97b4bce5b02p-3,  // atan(3 / 16)
    0x1.f5b75f92c80ddp-3,  // atan(4 / 16)
    0x1.362773707ebccp-2,  // atan(5 / 16)
    0x1.6f61941e4def1p-2,  // atan(6 / 16)
    0x1.a64eec3cc23fdp-2,  // atan(7 / 16)
    0x1.dac670561bb4fp-2,  // atan(8 / 16)
    0x1.0657e94db30d0p-1,  // atan(9 / 16)
    0x1.1e00babdefeb4p-1,  // atan(10 / 16)
    0x1.345f01cce37bbp-1,  // atan(11 / 16)
    0x1.4978fa3269ee1p-1,  // atan(12 / 16)
    0x1.5d58987169b18p-1,  // atan(13 / 16)
    0x1.700a7c5784634p-1,  // atan(14 / 16)
    0x1.819d0b7158a4dp-1,  // atan(15 / 16)
    0x1.921fb54442d18p-1,  // atan(16 / 16)
};

constexpr double PI = 3.141592653589793116;
constexpr double HALF_PI = 1.570796326794896558;

// The approximation of atan2(y, x), and whether the inputs are ones it covers: both
// finite and non-zero, their smaller magnitude over the larger above 2^-600 (so that
// nothing underflows). Atan2Lanes below is the same for four pairs at once.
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

namespace {

// The batches: the approximations above for LANES values at once, in GCC's vector types
// (the processor's vector registers where the caller's target has them, else pairs of
// SSE registers: the same IEEE operations, so the same bits). Integers nearest a double
// come from adding ROUNDER = 1.5 2^52, which rounds to an integer (ties to even: the
// bounds above hold for either neighbour of a tie) and leaves it in the low bits.
// Each kernel marks the lanes it leaves to libm: open[j] != 0. Four lanes on processors
// with AVX-512 too: as fast as eight where the divisions and the table look-ups bound
// the time.
constexpr int LANES = 4;
typedef double Doubles __attribute__((vector_size(8 * LANES)));
typedef std::int64_t Masks __attribute__((vector_size(8 * LANES)));
typedef std::uint64_t Bits __attribute__((vector_size(8 * LANES)));
typedef float Floats __attribute__((vector_size(4 * LANES)));
typedef std::int32_t Ints __attribute__((vector_size(4 * LANES)));
constexpr double ROUNDER = 0x1.8p52;
constexpr std::int64_t MAGNITUDE_BITS = 0x7fffffffffffffff;

template <class Roots>
struct Atan2Lanes {
    [[gnu::always_inline]] void operator()(const double *yIn, const double *xIn, float *out,
                                           std::int64_t *open) const {
        Doubles y, x;
        std::memcpy(&y, yIn, sizeof y);
        std::memcpy(&x, xIn, sizeof x);
        const Masks magnitude = Masks{} + MAGNITUDE_BITS;
        const Doubles ax = reinterpret_cast<Doubles>(reinterpret_cast<Masks>(x) & magnitude);
        const Doubles ay = reinterpret_cast<Doubles>(reinterpret_cast<Masks>(y) & magnitude);
        const Masks swap = ay > ax;
        const Doubles t0 = (swap ? ax : ay) / (swap ? ay : ax);
        const Masks covered = (ax > 0.0) & (ax <= DBL_MAX) & (ay > 0.0) & (ay <= DBL_MAX) & (t0 >= 0x1p-600);
        const Doubles t = covered ? t0 : Doubles{} + 0.5;
        const Doubles shifted = t * static_cast<double>(ATAN_STEPS) + ROUNDER;
        const Masks step = reinterpret_cast<Masks>(shifted) & 31;
        const Doubles c = (shifted - ROUNDER) * (1.0 / ATAN_STEPS);
        const Doubles u = (t - c) / (1.0 + t * c);
        const Doubles u2 = u * u;
        const Doubles tail =
            u2 * (-1.0 / 3.0 + u2 * (1.0 / 5.0 + u2 * (-1.0 / 7.0 + u2 * (1.0 / 9.0))));
        Doubles atanOfStep;
        for (int j = 0; j < LANES; ++j) atanOfStep[j] = ATAN_OF_STEP[step[j]];
        Doubles a = atanOfStep + (u + u * tail);
        a = swap ? HALF_PI - a : a;
        a = x < 0.0 ? PI - a : a;
        const Doubles result = y < 0.0 ? -a : a;
        const Doubles e = reinterpret_cast<Doubles>(reinterpret_cast<Masks>(result) & magnitude) * ATAN2_MARGIN;
        const Floats low = __builtin_convertvector(result - e, Floats);
        const Floats high = __builtin_convertvector(result + e, Floats);
        const Masks left = ~(covered & __builtin_convertvector(low == high, Masks));
        std::memcpy(out, &low, sizeof low);
        std::memcpy(open, &left, sizeof left);
    }
};

template <class Roots>
struct PhasorLanes {
    [[gnu::always_inline]] void operator()(const double *in, const double *, FringePhasor *out,
                                           std::int64_t *open) const {
        Doubles angle;
        std::memcpy(&angle, in, sizeof angle);
        const Doubles magnitude = reinterpret_cast<Doubles>(reinterpret_cast<Masks>(angle) & MAGNITUDE_BITS);
        const Masks reached = magnitude <= SCALED_PHASOR_REACH;
        const Doubles a = reached ? angle : Doubles{};
        const Doubles shifted = a * TWO_OVER_PI + ROUNDER;
        const Masks quadrant = reinterpret_cast<Masks>(shifted) & 3;
        const Doubles k = shifted - ROUNDER;
        const Doubles r = (a - k * HALF_PI_HIGH) - k * HALF_PI_LOW;
        const Doubles r2 = r * r;
        const Doubles sine =
            r + r * (r2 * (-1.0 / 6.0 +
                           r2 * (1.0 / 120.0 +
                                 r2 * (-1.0 / 5040.0 + r2 * (1.0 / 362880.0 + r2 * (-1.0 / 39916800.0))))));
        const Doubles cosine =
            1.0 + r2 * (-0.5 +
                        r2 * (1.0 / 24.0 +
                              r2 * (-1.0 / 720.0 +
                                    r2 * (1.0 / 40320.0 +
                                          r2 * (-1.0 / 3628800.0 + r2 * (1.0 / 479001600.0))))));
        const Masks odd = (quadrant & 1) != 0;
        const Doubles c0 = odd ? sine : cosine, s0 = odd ? cosine : sine;
        const Doubles c = (quadrant == 1) | (quadrant == 2) ? -c0 : c0;
        const Doubles s = quadrant >= 2 ? -s0 : s0;
        // roundToInt of each end, lane by lane.
        const Doubles cs = c * FRINGE_SCALE, ss = s * FRINGE_SCALE;
        const Doubles reLow = cs - PHASOR_MARGIN, reHigh = cs + PHASOR_MARGIN;
        const Doubles imLow = ss - PHASOR_MARGIN, imHigh = ss + PHASOR_MARGIN;
        const Ints re = __builtin_convertvector(reLow < 0.0 ? reLow - 0.5 : reLow + 0.5, Ints);
        const Ints reOther = __builtin_convertvector(reHigh < 0.0 ? reHigh - 0.5 : reHigh + 0.5, Ints);
        const Ints im = __builtin_convertvector(imLow < 0.0 ? imLow - 0.5 : imLow + 0.5, Ints);
        const Ints imOther = __builtin_convertvector(imHigh < 0.0 ? imHigh - 0.5 : imHigh + 0.5, Ints);
        const Masks left = ~(reached & __builtin_convertvector((re == reOther) & (im == imOther), Masks));
        std::memcpy(open, &left, sizeof left);
        for (int j = 0; j < LANES; ++j) out[j] = FringePhasor{re[j], im[j]};
    }
};

template <class Roots>
struct NoiseRootLanes {
    [[gnu::always_inline]] void operator()(const double *in, const double *, float *out,
                                           std::int64_t *open) const {
        Doubles c2;
        std::memcpy(&c2, in, sizeof c2);
        const Masks inside = (c2 > NOISE_ROOT_DOMAIN[0]) & (c2 < NOISE_ROOT_DOMAIN[1]);
        const Bits bits = reinterpret_cast<Bits>(inside ? c2 : Doubles{} + 0.5);
        const Bits fraction = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1023} << 52);
        const Doubles m0 = reinterpret_cast<Doubles>(fraction);
        const Masks above = m0 > SQRT_TWO;
        const Doubles m = above ? m0 * 0.5 : m0;
        // The exponent as a double: ROUNDER plus a small integer is exact.
        const Masks exponent = reinterpret_cast<Masks>(bits >> 52) - 1023 - above;
        const Doubles k = reinterpret_cast<Doubles>(reinterpret_cast<Masks>(Doubles{} + ROUNDER) + exponent) - ROUNDER;
        const Doubles s = (m - 1.0) / (m + 1.0);
        const Doubles s2 = s * s;
        const Doubles series =
            s2 * (1.0 / 3.0 +
                  s2 * (1.0 / 5.0 +
                        s2 * (1.0 / 7.0 +
                              s2 * (1.0 / 9.0 +
                                    s2 * (1.0 / 11.0 +
                                          s2 * (1.0 / 13.0 + s2 * (1.0 / 15.0 + s2 * (1.0 / 17.0))))))));
        const Doubles negated = -(k * LOG_TWO + 2.0 * (s + s * series));
        Doubles root;
        Roots::of(reinterpret_cast<const double *>(&negated), reinterpret_cast<double *>(&root));
        const Doubles e = root * NOISE_MARGIN;
        const Floats low = __builtin_convertvector(root - e, Floats);
        const Floats high = __builtin_convertvector(root + e, Floats);
        const Masks left = ~(inside & __builtin_convertvector(low == high, Masks));
        std::memcpy(out, &low, sizeof low);
        std::memcpy(open, &left, sizeof left);
    }
};

// Square roots of LANES doubles (through pointers: a vector passed by value would take a
// calling convention that differs between targets); IEEE square roots, the same bits.
struct PortableRoots {
    static void of(const double *in, double *out) {
        for (int j = 0; j < LANES; ++j) out[j] = std::sqrt(in[j]);
    }
};
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
struct Avx2Roots {
    [[gnu::target("avx2")]] static void of(const double *in, double *out) {
        _mm256_storeu_pd(out, _mm256_sqrt_pd(_mm256_loadu_pd(in)));
    }
};
#endif

// A batch in whole groups of LANES, the last one padded (with 0.5; what the padding
// gives is dropped).
template <class Roots, template <class> class Kernel, class Out>
[[gnu::always_inline]] inline void approximateBatch(const double *a, const double *b, Out *out,
                                                    std::int64_t *open, int count) {
    const Kernel<Roots> kernel{};
    int j = 0;
    for (; j + LANES <= count; j += LANES) kernel(a + j, b ? b + j : nullptr, out + j, open + j);
    if (j == count) return;
    double aTail[LANES], bTail[LANES];
    Out outTail[LANES];
    std::int64_t openTail[LANES];
    for (int k = 0; k < LANES; ++k) {
        aTail[k] = j + k < count ? a[j + k] : 0.5;
        bTail[k] = b && j + k < count ? b[j + k] : 0.5;
    }
    kernel(aTail, bTail, outTail, openTail);
    for (int k = 0; j + k < count; ++k) out[j + k] = outTail[k], open[j + k] = openTail[k];
}

template <template <class> class Kernel, class Out>
struct BatchPaths {
    using Path = void (*)(const double *, const double *, Out *, std::int64_t *, int);
    static void portable(const double *a, const double *b, Out *out, std::int64_t *open, int count) {
        approximateBatch<PortableRoots, Kernel>(a, b, out, open, count);
    }
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    [[gnu::target("avx2,fma")]] static void avx2(const double *a, const double *b, Out *out,
                                                 std::int64_t *open, int count) {
        approximateBatch<Avx2Roots, Kernel>(a, b, out, open, count);
    }
#endif
    static Path of(FringeLanes lanes) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
        if (lanes != FringeLanes::portable) return avx2;
#else
        (void)lanes;
#endif
        return portable;
    }
};

// The widest lanes, found on the first call: the processor check must not run in a
// constructor.
FringeLanes batchLanes() {
    static const FringeLanes lanes = widestFringeLanes();
    return lanes;
}

// Approximates a batch in `lanes`, then settles the open values with `plain`.
template <template <class> class Kernel, class Out, class Plain>
int settleBatch(FringeLanes lanes, const double *a, const double *b, Out *out, int count, Plain plain) {
    std::int64_t open[ROUNDED_BATCH];
    BatchPaths<Kernel, Out>::of(lanes)(a, b, out, open, count);
    int left = 0;
    for (int j = 0; j < count; ++j) {
        if (open[j] != 0) out[j] = plain(j), ++left;
    }
    return left;
}

}  // namespace

int atan2AsFloatBatch(FringeLanes lanes, const double *y, const double *x, float *out, int count) {
    return settleBatch<Atan2Lanes>(lanes, y, x, out, count, [&](int j) { return atan2AsFloatPlain(y[j], x[j]); });
}
int scaledPhasorBatch(FringeLanes lanes, const double *angles, FringePhasor *out, int count) {
    return settleBatch<PhasorLanes>(lanes, angles, nullptr, out, count,
                                    [&](int j) { return scaledPhasorPlain(angles[j]); });
}
int noiseRootBatch(FringeLanes lanes, const double *coherence2, float *out, int count) {
    return settleBatch<NoiseRootLanes>(lanes, coherence2, nullptr, out, count,
                                       [&](int j) { return noiseRootPlain(coherence2[j]); });
}

int atan2AsFloatBatch(const double *y, const double *x, float *out, int count) {
    return atan2AsFloatBatch(batchLanes(), y, x, out, count);
}
int scaledPhasorBatch(const double *angles, FringePhasor *out, int count) {
    return scaledPhasorBatch(batchLanes(), angles, out, count);
}
int noiseRootBatch(const double *coherence2, float *out, int count) {
    // In plain C++ the series and its division cost more than libm's logarithm.
    if (batchLanes() == FringeLanes::portable) {
        for (int j = 0; j < count; ++j) out[j] = noiseRootPlain(coherence2[j]);
        return count;
    }
    return noiseRootBatch(batchLanes(), coherence2, out, count);
}

}  // namespace phasemerge
