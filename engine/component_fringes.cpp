// The fringe sums of the trust components (component_fringes.h says what they are).
//
// Every sum is an integer, exact in any order (fringe_guide.h, fringe_lanes.h): the
// neighbour products come from one summed-area table shared by both windows, and the
// boxes of a group of adjacent pixels of one row are summed side by side, one pixel a
// lane, over a copy of the phasors padded with zeros (or with the wrapped columns) on
// both sides, so that lane k of box column j reads the phasors of pixel c + k in place,
// one contiguous load for the whole group, without gathering at the edges. The
// demodulation factors differ from pixel to pixel: they are stored lane-minor, so that
// they load contiguously too.
#include "component_fringes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define PHASEMERGE_X86_LANES 1
#endif

#include "allocation.h"
#include "exact_rounding.h"
#include "fringe_boxes.h"
#include "fringe_guide.h"
#include "fringe_lanes.h"
#include "parallel.h"

namespace phasemerge {
namespace {

constexpr std::int64_t LANE_STRIDE = MAX_FRINGE_LANES;

// Each worker sums its rows a strip of columns at a time: the boxes of one row read
// the product table and the phasors some 30 rows around it, and over a strip this
// narrow those rows stay in the processor's nearer caches until the rows below have
// read them too. A multiple of every lane count, so only the image's last group is short.
constexpr std::int64_t STRIP_COLUMNS = 128;
static_assert(STRIP_COLUMNS % MAX_FRINGE_LANES == 0, "strips hold whole groups of lanes");

// The demodulation factors of one window for a group of lanes, lane-minor: entry
// j * LANE_STRIDE + k belongs to lane k. Along x by box column (e^{-i g dx} turns z into
// (z.re C + z.im S) + i (z.im C - z.re S), the sine signed by dx), along y by box row.
// Lanes without a clear pixel carry zeros.
struct LaneFactors {
    alignas(64) double cx[MAX_FRINGE_WINDOW * LANE_STRIDE];
    alignas(64) double sx[MAX_FRINGE_WINDOW * LANE_STRIDE];
    alignas(64) double cy[MAX_FRINGE_WINDOW * LANE_STRIDE];
    alignas(64) double sy[MAX_FRINGE_WINDOW * LANE_STRIDE];
};

// One window's boxes for a group of lanes: the padded phasor rows from lane 0's first
// box column, and the image row of every box row (-1 past an edge that does not wrap).
struct LaneBoxes {
    const double *re;
    const double *im;
    std::int64_t stride;
    const std::int64_t *rows;
    std::int64_t rowCount;
    std::int64_t span;
    const LaneFactors *factors;
};

// Every kernel below adds the demodulated box sums of its lanes to sumRe, sumIm: the
// terms of each row, then the rows turned by their y factors, blocks of at most
// EXACT_DEMODULATED_TERMS terms in double precision.

template <int L>
void laneSumsPortable(const LaneBoxes &b, std::int64_t *sumRe, std::int64_t *sumIm) {
    const LaneFactors &f = *b.factors;
    double accRe[L] = {}, accIm[L] = {};
    std::int64_t terms = 0;
    for (std::int64_t i = 0; i < b.rowCount; ++i) {
        if (b.rows[i] < 0) continue;
        if (terms + b.span > EXACT_DEMODULATED_TERMS) {
            for (int k = 0; k < L; ++k) {
                sumRe[k] += static_cast<std::int64_t>(accRe[k]);
                sumIm[k] += static_cast<std::int64_t>(accIm[k]);
                accRe[k] = accIm[k] = 0.0;
            }
            terms = 0;
        }
        const double *re = b.re + b.rows[i] * b.stride;
        const double *im = b.im + b.rows[i] * b.stride;
        double rowRe[L] = {}, rowIm[L] = {};
        for (std::int64_t j = 0; j < b.span; ++j) {
            const double *c = f.cx + j * LANE_STRIDE, *s = f.sx + j * LANE_STRIDE;
            for (int k = 0; k < L; ++k) {
                rowRe[k] += re[j + k] * c[k] + im[j + k] * s[k];
                rowIm[k] += im[j + k] * c[k] - re[j + k] * s[k];
            }
        }
        const double *c = f.cy + i * LANE_STRIDE, *s = f.sy + i * LANE_STRIDE;
        for (int k = 0; k < L; ++k) {
            accRe[k] += rowRe[k] * c[k] + rowIm[k] * s[k];
            accIm[k] += rowIm[k] * c[k] - rowRe[k] * s[k];
        }
        terms += b.span;
    }
    for (int k = 0; k < L; ++k) {
        sumRe[k] += static_cast<std::int64_t>(accRe[k]);
        sumIm[k] += static_cast<std::int64_t>(accIm[k]);
    }
}

#ifdef PHASEMERGE_X86_LANES
// The fused multiply-adds round nothing away: every product and partial sum is an
// integer below 2^53 (fringe_lanes.h), so they give the bits of the separate products
// and sums. Even and odd box columns go to separate accumulators, as do the four
// products of a term, so that the additions do not wait on one another.
__attribute__((target("avx2,fma"))) void flushAvx2(__m256d &accRe, __m256d &accIm, std::int64_t *sumRe,
                                              std::int64_t *sumIm) {
    alignas(32) double re[4], im[4];
    _mm256_store_pd(re, accRe);
    _mm256_store_pd(im, accIm);
    for (int k = 0; k < 4; ++k) {
        sumRe[k] += static_cast<std::int64_t>(re[k]);
        sumIm[k] += static_cast<std::int64_t>(im[k]);
    }
    accRe = accIm = _mm256_setzero_pd();
}

__attribute__((target("avx2,fma"))) void laneSumsAvx2(const LaneBoxes &b, std::int64_t *sumRe,
                                                      std::int64_t *sumIm) {
    const LaneFactors &f = *b.factors;
    __m256d accRe = _mm256_setzero_pd(), accIm = accRe;
    std::int64_t terms = 0;
    for (std::int64_t i = 0; i < b.rowCount; ++i) {
        if (b.rows[i] < 0) continue;
        if (terms + b.span > EXACT_DEMODULATED_TERMS) {
            flushAvx2(accRe, accIm, sumRe, sumIm);
            terms = 0;
        }
        const double *re = b.re + b.rows[i] * b.stride;
        const double *im = b.im + b.rows[i] * b.stride;
        __m256d rc0 = _mm256_setzero_pd(), is0 = rc0, ic0 = rc0, rs0 = rc0;
        __m256d rc1 = rc0, is1 = rc0, ic1 = rc0, rs1 = rc0;
        std::int64_t j = 0;
        for (; j + 1 < b.span; j += 2) {
            const __m256d zr0 = _mm256_loadu_pd(re + j), zi0 = _mm256_loadu_pd(im + j);
            const __m256d c0 = _mm256_load_pd(f.cx + j * LANE_STRIDE);
            const __m256d s0 = _mm256_load_pd(f.sx + j * LANE_STRIDE);
            const __m256d zr1 = _mm256_loadu_pd(re + j + 1), zi1 = _mm256_loadu_pd(im + j + 1);
            const __m256d c1 = _mm256_load_pd(f.cx + (j + 1) * LANE_STRIDE);
            const __m256d s1 = _mm256_load_pd(f.sx + (j + 1) * LANE_STRIDE);
            rc0 = _mm256_fmadd_pd(zr0, c0, rc0);
            is0 = _mm256_fmadd_pd(zi0, s0, is0);
            ic0 = _mm256_fmadd_pd(zi0, c0, ic0);
            rs0 = _mm256_fmadd_pd(zr0, s0, rs0);
            rc1 = _mm256_fmadd_pd(zr1, c1, rc1);
            is1 = _mm256_fmadd_pd(zi1, s1, is1);
            ic1 = _mm256_fmadd_pd(zi1, c1, ic1);
            rs1 = _mm256_fmadd_pd(zr1, s1, rs1);
        }
        if (j < b.span) {
            const __m256d zr0 = _mm256_loadu_pd(re + j), zi0 = _mm256_loadu_pd(im + j);
            const __m256d c0 = _mm256_load_pd(f.cx + j * LANE_STRIDE);
            const __m256d s0 = _mm256_load_pd(f.sx + j * LANE_STRIDE);
            rc0 = _mm256_fmadd_pd(zr0, c0, rc0);
            is0 = _mm256_fmadd_pd(zi0, s0, is0);
            ic0 = _mm256_fmadd_pd(zi0, c0, ic0);
            rs0 = _mm256_fmadd_pd(zr0, s0, rs0);
        }
        const __m256d rowRe = _mm256_add_pd(_mm256_add_pd(rc0, rc1), _mm256_add_pd(is0, is1));
        const __m256d rowIm = _mm256_sub_pd(_mm256_add_pd(ic0, ic1), _mm256_add_pd(rs0, rs1));
        const __m256d c = _mm256_load_pd(f.cy + i * LANE_STRIDE);
        const __m256d s = _mm256_load_pd(f.sy + i * LANE_STRIDE);
        accRe = _mm256_fmadd_pd(rowRe, c, accRe);
        accRe = _mm256_fmadd_pd(rowIm, s, accRe);
        accIm = _mm256_fmadd_pd(rowIm, c, accIm);
        accIm = _mm256_fnmadd_pd(rowRe, s, accIm);
        terms += b.span;
    }
    flushAvx2(accRe, accIm, sumRe, sumIm);
}

// The same sums eight lanes at a time.
__attribute__((target("avx512f"))) void flushAvx512(__m512d &accRe, __m512d &accIm, std::int64_t *sumRe,
                                              std::int64_t *sumIm) {
    alignas(64) double re[8], im[8];
    _mm512_store_pd(re, accRe);
    _mm512_store_pd(im, accIm);
    for (int k = 0; k < 8; ++k) {
        sumRe[k] += static_cast<std::int64_t>(re[k]);
        sumIm[k] += static_cast<std::int64_t>(im[k]);
    }
    accRe = accIm = _mm512_setzero_pd();
}

__attribute__((target("avx512f"))) void laneSumsAvx512(const LaneBoxes &b, std::int64_t *sumRe,
                                                       std::int64_t *sumIm) {
    const LaneFactors &f = *b.factors;
    __m512d accRe = _mm512_setzero_pd(), accIm = accRe;
    std::int64_t terms = 0;
    for (std::int64_t i = 0; i < b.rowCount; ++i) {
        if (b.rows[i] < 0) continue;
        if (terms + b.span > EXACT_DEMODULATED_TERMS) {
            flushAvx512(accRe, accIm, sumRe, sumIm);
            terms = 0;
        }
        const double *re = b.re + b.rows[i] * b.stride;
        const double *im = b.im + b.rows[i] * b.stride;
        __m512d rc0 = _mm512_setzero_pd(), is0 = rc0, ic0 = rc0, rs0 = rc0;
        __m512d rc1 = rc0, is1 = rc0, ic1 = rc0, rs1 = rc0;
        std::int64_t j = 0;
        for (; j + 1 < b.span; j += 2) {
            const __m512d zr0 = _mm512_loadu_pd(re + j), zi0 = _mm512_loadu_pd(im + j);
            const __m512d c0 = _mm512_load_pd(f.cx + j * LANE_STRIDE);
            const __m512d s0 = _mm512_load_pd(f.sx + j * LANE_STRIDE);
            const __m512d zr1 = _mm512_loadu_pd(re + j + 1), zi1 = _mm512_loadu_pd(im + j + 1);
            const __m512d c1 = _mm512_load_pd(f.cx + (j + 1) * LANE_STRIDE);
            const __m512d s1 = _mm512_load_pd(f.sx + (j + 1) * LANE_STRIDE);
            rc0 = _mm512_fmadd_pd(zr0, c0, rc0);
            is0 = _mm512_fmadd_pd(zi0, s0, is0);
            ic0 = _mm512_fmadd_pd(zi0, c0, ic0);
            rs0 = _mm512_fmadd_pd(zr0, s0, rs0);
            rc1 = _mm512_fmadd_pd(zr1, c1, rc1);
            is1 = _mm512_fmadd_pd(zi1, s1, is1);
            ic1 = _mm512_fmadd_pd(zi1, c1, ic1);
            rs1 = _mm512_fmadd_pd(zr1, s1, rs1);
        }
        if (j < b.span) {
            const __m512d zr0 = _mm512_loadu_pd(re + j), zi0 = _mm512_loadu_pd(im + j);
            const __m512d c0 = _mm512_load_pd(f.cx + j * LANE_STRIDE);
            const __m512d s0 = _mm512_load_pd(f.sx + j * LANE_STRIDE);
            rc0 = _mm512_fmadd_pd(zr0, c0, rc0);
            is0 = _mm512_fmadd_pd(zi0, s0, is0);
            ic0 = _mm512_fmadd_pd(zi0, c0, ic0);
            rs0 = _mm512_fmadd_pd(zr0, s0, rs0);
        }
        const __m512d rowRe = _mm512_add_pd(_mm512_add_pd(rc0, rc1), _mm512_add_pd(is0, is1));
        const __m512d rowIm = _mm512_sub_pd(_mm512_add_pd(ic0, ic1), _mm512_add_pd(rs0, rs1));
        const __m512d c = _mm512_load_pd(f.cy + i * LANE_STRIDE);
        const __m512d s = _mm512_load_pd(f.sy + i * LANE_STRIDE);
        accRe = _mm512_fmadd_pd(rowRe, c, accRe);
        accRe = _mm512_fmadd_pd(rowIm, s, accRe);
        accIm = _mm512_fmadd_pd(rowIm, c, accIm);
        accIm = _mm512_fnmadd_pd(rowRe, s, accIm);
        terms += b.span;
    }
    flushAvx512(accRe, accIm, sumRe, sumIm);
}

// roundToInt as a double: x -/+ 0.5 truncated toward zero, plus 0 so that what rounds to
// zero from below is +0 as the integer's double (a rate is the angle of these factors,
// and atan2 tells -0 from +0); 0 where `kept` is clear.
__attribute__((target("avx2"))) inline __m256d roundedFactors(__m256d v, __m256d kept) {
    const __m256d half = _mm256_set1_pd(0.5), zero = _mm256_setzero_pd();
    const __m256d shifted = _mm256_blendv_pd(_mm256_add_pd(v, half), _mm256_sub_pd(v, half),
                                             _mm256_cmp_pd(v, zero, _CMP_LT_OQ));
    const __m256d truncated = _mm256_round_pd(shifted, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    return _mm256_and_pd(_mm256_add_pd(truncated, zero), kept);
}

// One axis of one window's factors for the lanes of a group: the rate's neighbour
// products and where the factors go.
struct AxisJob {
    const std::int64_t *re, *im;
    const bool *active;
    std::int64_t half;
    double *cosines, *sines;
};

// demodulationFactors for four lanes at once, the doubles of its rounded factors straight
// into the lane-minor tables of one axis (entry (half + d) * LANE_STRIDE + k, the sine
// negated for -d); zeros in the lanes that are not active. The same operations in the
// same order on every lane, none fused (the rotations are not exact), so the same bits.
// The N jobs' rotations step together, so that each waits less on its own.
template <int N>
__attribute__((target("avx2"))) void axisFactorsAvx2(const AxisJob *jobs) {
    const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
    const __m256d scale = _mm256_set1_pd(FRINGE_SCALE);
    __m256d c1[N], s1[N], kept[N], c[N], s[N];
    std::int64_t widest = 0;
    for (int n = 0; n < N; ++n) {
        alignas(32) double x[4], y[4], keep[4];
        for (int k = 0; k < 4; ++k) {
            x[k] = static_cast<double>(jobs[n].re[k]);
            y[k] = static_cast<double>(jobs[n].im[k]);
            std::memset(&keep[k], jobs[n].active[k] ? 0xff : 0, sizeof keep[k]);
        }
        const __m256d vx = _mm256_load_pd(x), vy = _mm256_load_pd(y);
        kept[n] = _mm256_load_pd(keep);
        const __m256d length = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(vx, vx), _mm256_mul_pd(vy, vy)));
        const __m256d unrotated = _mm256_and_pd(_mm256_cmp_pd(vx, zero, _CMP_EQ_OQ), _mm256_cmp_pd(vy, zero, _CMP_EQ_OQ));
        c1[n] = _mm256_blendv_pd(_mm256_div_pd(vx, length), one, unrotated);
        s1[n] = _mm256_blendv_pd(_mm256_div_pd(vy, length), zero, unrotated);
        c[n] = one;
        s[n] = zero;
        widest = std::max(widest, jobs[n].half);
    }
    for (std::int64_t d = 0; d <= widest; ++d) {
        for (int n = 0; n < N; ++n) {
            const std::int64_t half = jobs[n].half;
            if (d > half) continue;
            const __m256d cosine = roundedFactors(_mm256_mul_pd(c[n], scale), kept[n]);
            const __m256d sine = roundedFactors(_mm256_mul_pd(s[n], scale), kept[n]);
            _mm256_store_pd(jobs[n].cosines + (half - d) * LANE_STRIDE, cosine);
            _mm256_store_pd(jobs[n].sines + (half - d) * LANE_STRIDE, _mm256_sub_pd(zero, sine));
            _mm256_store_pd(jobs[n].cosines + (half + d) * LANE_STRIDE, cosine);
            _mm256_store_pd(jobs[n].sines + (half + d) * LANE_STRIDE, sine);
            const __m256d next = _mm256_sub_pd(_mm256_mul_pd(c[n], c1[n]), _mm256_mul_pd(s[n], s1[n]));
            s[n] = _mm256_add_pd(_mm256_mul_pd(s[n], c1[n]), _mm256_mul_pd(c[n], s1[n]));
            c[n] = next;
        }
    }
}

// The same factors eight lanes at a time (jobs of eight lanes each).
template <int N>
__attribute__((target("avx512f"))) void axisFactorsAvx512(const AxisJob *jobs) {
    const __m512d zero = _mm512_setzero_pd(), one = _mm512_set1_pd(1.0), half1 = _mm512_set1_pd(0.5);
    const __m512d scale = _mm512_set1_pd(FRINGE_SCALE);
    __m512d c1[N], s1[N], c[N], s[N];
    __mmask8 kept[N];
    std::int64_t widest = 0;
    for (int n = 0; n < N; ++n) {
        alignas(64) double x[8], y[8];
        unsigned keep = 0;
        for (int k = 0; k < 8; ++k) {
            x[k] = static_cast<double>(jobs[n].re[k]);
            y[k] = static_cast<double>(jobs[n].im[k]);
            keep |= (jobs[n].active[k] ? 1u : 0u) << k;
        }
        const __m512d vx = _mm512_load_pd(x), vy = _mm512_load_pd(y);
        kept[n] = static_cast<__mmask8>(keep);
        // The masked forms with every lane set: the plain ones start from an undefined
        // register, which some compilers report as uninitialised.
        const __m512d length = _mm512_mask_sqrt_pd(zero, 0xff, _mm512_add_pd(_mm512_mul_pd(vx, vx), _mm512_mul_pd(vy, vy)));
        const __mmask8 unrotated = _mm512_cmp_pd_mask(vx, zero, _CMP_EQ_OQ) & _mm512_cmp_pd_mask(vy, zero, _CMP_EQ_OQ);
        c1[n] = _mm512_mask_blend_pd(unrotated, _mm512_div_pd(vx, length), one);
        s1[n] = _mm512_mask_blend_pd(unrotated, _mm512_div_pd(vy, length), zero);
        c[n] = one;
        s[n] = zero;
        widest = std::max(widest, jobs[n].half);
    }
    for (std::int64_t d = 0; d <= widest; ++d) {
        for (int n = 0; n < N; ++n) {
            const std::int64_t half = jobs[n].half;
            if (d > half) continue;
            __m512d rounded[2];
            const __m512d scaled[2] = {_mm512_mul_pd(c[n], scale), _mm512_mul_pd(s[n], scale)};
            for (int t = 0; t < 2; ++t) {
                const __mmask8 negative = _mm512_cmp_pd_mask(scaled[t], zero, _CMP_LT_OQ);
                const __m512d shifted = _mm512_mask_sub_pd(_mm512_add_pd(scaled[t], half1), negative, scaled[t], half1);
                const __m512d truncated = _mm512_mask_roundscale_pd(zero, 0xff, shifted, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
                rounded[t] = _mm512_maskz_add_pd(kept[n], truncated, zero);
            }
            _mm512_store_pd(jobs[n].cosines + (half - d) * LANE_STRIDE, rounded[0]);
            _mm512_store_pd(jobs[n].sines + (half - d) * LANE_STRIDE, _mm512_sub_pd(zero, rounded[1]));
            _mm512_store_pd(jobs[n].cosines + (half + d) * LANE_STRIDE, rounded[0]);
            _mm512_store_pd(jobs[n].sines + (half + d) * LANE_STRIDE, rounded[1]);
            const __m512d next = _mm512_sub_pd(_mm512_mul_pd(c[n], c1[n]), _mm512_mul_pd(s[n], s1[n]));
            s[n] = _mm512_add_pd(_mm512_mul_pd(s[n], c1[n]), _mm512_mul_pd(c[n], s1[n]));
            c[n] = next;
        }
    }
}
#endif

using LaneSums = void (*)(const LaneBoxes &, std::int64_t *, std::int64_t *);

FringeLanes lanesFor(const ComponentFringeRequest &request) {
    if (request.portableRows) return FringeLanes::portable;
    const FringeLanes widest = widestFringeLanes();
    if (request.fourLanes && widest == FringeLanes::avx512) return FringeLanes::avx2;
    return widest;
}

LaneSums laneSumsFor(FringeLanes lanes) {
#ifdef PHASEMERGE_X86_LANES
    if (lanes == FringeLanes::avx512) return laneSumsAvx512;
    if (lanes == FringeLanes::avx2) return laneSumsAvx2;
#else
    (void)lanes;
#endif
    return laneSumsPortable<4>;
}

// One window's half-widths and the windows of its fringe rate.
struct WindowShape {
    std::int64_t hx, hy;
    std::int64_t nearHx, nearHy, farHx, farHy;
};

class ComponentFringePass {
public:
    ComponentFringePass(const float *wrapped, const unsigned char *mask, const Geometry &g,
                        const ComponentFringeRequest &request)
        : wrapped_(wrapped), mask_(mask), request_(request), width_(g.width),
          height_(g.height), x_{g.width, g.wrapX}, y_{g.height, g.wrapY},
          lanes_(lanesFor(request)), laneSums_(laneSumsFor(lanes_)),
          laneCount_(laneCountOf(lanes_)),
          narrow_(shapeOf(request.window)), wide_(shapeOf(request.wideWindow)),
          products_(x_, y_) {
        pad_ = std::max(narrow_.hx, wide_.hx);
        padded_ = width_ + 2 * pad_ + MAX_FRINGE_LANES - 1;
    }

    bool prepare(int workers) {
        const std::int64_t count = width_ * height_;
        if (!phasors_.allocate(count) || !real_.allocate(padded_ * height_) ||
            !imaginary_.allocate(padded_ * height_) ||
            !products_.allocate()) {
            return false;
        }
        parallelChunks(workers, 0, height_, [&](std::int64_t begin, std::int64_t end, int) {
            for (std::int64_t r = begin; r < end; ++r) {
                fringePhasorsOf(wrapped_ + r * width_, mask_ + r * width_, phasors_.data() + r * width_, width_);
                const FringePhasor *row = phasors_.data() + r * width_;
                double *re = real_.data() + r * padded_ + pad_;
                double *im = imaginary_.data() + r * padded_ + pad_;
                for (std::int64_t c = 0; c < width_; ++c) {
                    re[c] = row[c].re;
                    im[c] = row[c].im;
                }
                // The pads: the columns across a wrapping edge, else zeros (and zeros past
                // the right pad, for the last group of lanes).
                auto pad = [&](std::int64_t c) {
                    const std::int64_t column = c < width_ + pad_ ? x_.at(c, 0) : -1;
                    re[c] = column < 0 ? 0.0 : re[column];
                    im[c] = column < 0 ? 0.0 : im[column];
                };
                for (std::int64_t c = -pad_; c < 0; ++c) pad(c);
                for (std::int64_t c = width_; c < padded_ - pad_; ++c) pad(c);
            }
        });
        return products_.build(phasors_.data(), workers);
    }

    void run(int workers) {
        parallelChunks(workers, 0, height_, [&](std::int64_t begin, std::int64_t end, int) {
            Group group;
            for (std::int64_t strip = 0; strip < width_; strip += STRIP_COLUMNS) {
                const std::int64_t stripEnd = std::min(width_, strip + STRIP_COLUMNS);
                for (std::int64_t r = begin; r < end; ++r) {
                    for (std::int64_t c = strip; c < stripEnd; c += laneCount_) sumGroup(group, r, c);
                }
            }
        });
    }

private:
    WindowShape shapeOf(std::int32_t window) const {
        const std::int32_t nearWindow = fringeRateWindow(window, false);
        const std::int32_t farWindow = fringeRateWindow(window, true);
        return WindowShape{x_.halfOf(window),     y_.halfOf(window),    x_.halfOf(nearWindow),
                           y_.halfOf(nearWindow), x_.halfOf(farWindow), y_.halfOf(farWindow)};
    }

    // The scratch of one worker: both windows' factors, box rows and sums of a group.
    struct Group {
        LaneFactors narrow, wide;
        std::int64_t narrowRows[MAX_FRINGE_WINDOW], wideRows[MAX_FRINGE_WINDOW];
        std::int64_t re[MAX_FRINGE_LANES], im[MAX_FRINGE_LANES];
        std::int64_t wideRe[MAX_FRINGE_LANES], wideIm[MAX_FRINGE_LANES];
        std::int64_t clear[MAX_FRINGE_LANES], wideClear[MAX_FRINGE_LANES];
        bool active[MAX_FRINGE_LANES];
        // The neighbour products that set each window's rates: x re, x im, y re, y im.
        std::int64_t narrowRate[4][MAX_FRINGE_LANES], wideRate[4][MAX_FRINGE_LANES];
    };

    // The neighbour products that set a window's fringe rates: the near box's along each
    // axis where it is coherent, else the far box's, which `far` sums only then (its
    // clear count is not read).
    template <class FarBox>
    static ProductSum rateProducts(const ProductSum &nearSum, FarBox far) {
        const bool clearX = rateIsClear(nearSum.xr, nearSum.xi, nearSum.clear);
        const bool clearY = rateIsClear(nearSum.yr, nearSum.yi, nearSum.clear);
        if (clearX && clearY) return nearSum;
        ProductSum rate = far();
        if (clearX) rate.xr = nearSum.xr, rate.xi = nearSum.xi;
        if (clearY) rate.yr = nearSum.yr, rate.yi = nearSum.yi;
        return rate;
    }

    static void storeRate(std::int64_t (&rate)[4][MAX_FRINGE_LANES], const ProductSum &p, int k) {
        rate[0][k] = p.xr, rate[1][k] = p.xi, rate[2][k] = p.yr, rate[3][k] = p.yi;
    }

    // Both windows' clear counts and rate products of the clear pixel (r, c) into lane k.
    void prepareLane(Group &group, std::int64_t r, std::int64_t c, int k) const {
        const ProductSum narrowNear = products_.box(r, c, narrow_.nearHy, narrow_.nearHx);
        const ProductSum wideNear = products_.box(r, c, wide_.nearHy, wide_.nearHx);
        // The narrow window's far box is the wide window's near one for the components'
        // windows (2 K + 1 = K' + 4).
        const bool shared = wide_.nearHx == narrow_.farHx && wide_.nearHy == narrow_.farHy;
        group.clear[k] = products_.box(r, c, narrow_.hy, narrow_.hx).clear;
        group.wideClear[k] = products_.box(r, c, wide_.hy, wide_.hx).clear;
        storeRate(group.narrowRate, rateProducts(narrowNear, [&] {
            return shared ? wideNear : products_.box(r, c, narrow_.farHy, narrow_.farHx);
        }), k);
        storeRate(group.wideRate, rateProducts(wideNear, [&] {
            return products_.box(r, c, wide_.farHy, wide_.farHx);
        }), k);
    }

    // One axis of lane k's factors, as demodulationFactors rounds them.
    static void axisFactorsPortable(std::int64_t re, std::int64_t im, std::int64_t half, bool active,
                                    double *cosines, double *sines, int k) {
        std::int32_t c[MAX_FRINGE_HALF + 1], s[MAX_FRINGE_HALF + 1];
        demodulationFactors(re, im, static_cast<std::int32_t>(half), c, s);
        for (std::int64_t d = -half; d <= half; ++d) {
            const std::int64_t j = (d + half) * LANE_STRIDE + k;
            cosines[j] = active ? c[d < 0 ? -d : d] : 0;
            sines[j] = active ? (d < 0 ? -s[-d] : s[d]) : 0;
        }
    }

    // Both windows' factors of the group.
    void factorsOf(Group &group) const {
#ifdef PHASEMERGE_X86_LANES
        if (lanes_ != FringeLanes::portable) {
            // Every lane of the group, both axes of both windows.
            AxisJob jobs[4];
            for (int w = 0; w < 2; ++w) {
                const WindowShape &shape = w == 0 ? narrow_ : wide_;
                const auto &rate = w == 0 ? group.narrowRate : group.wideRate;
                LaneFactors &f = w == 0 ? group.narrow : group.wide;
                jobs[2 * w] = AxisJob{rate[0], rate[1], group.active, shape.hx, f.cx, f.sx};
                jobs[2 * w + 1] = AxisJob{rate[2], rate[3], group.active, shape.hy, f.cy, f.sy};
            }
            if (lanes_ == FringeLanes::avx512) {
                axisFactorsAvx512<4>(jobs);
            } else {
                axisFactorsAvx2<4>(jobs);
            }
            return;
        }
#endif
        for (int w = 0; w < 2; ++w) {
            const WindowShape &shape = w == 0 ? narrow_ : wide_;
            const auto &rate = w == 0 ? group.narrowRate : group.wideRate;
            LaneFactors &f = w == 0 ? group.narrow : group.wide;
            for (int k = 0; k < laneCount_; ++k) {
                axisFactorsPortable(rate[0][k], rate[1][k], shape.hx, group.active[k], f.cx, f.sx, k);
                axisFactorsPortable(rate[2][k], rate[3][k], shape.hy, group.active[k], f.cy, f.sy, k);
            }
        }
    }

    // The angles of a group, lanes 0 .. lanes - 1 of each: the guide (the angle of the
    // box sum), then the fringe rates along x and y (the angles of the factors at one
    // pixel's step, column or row half + 1; 0 for a window of one pixel). Lanes without a
    // clear pixel take the angle of 1 + i, which settles without libm and is not kept.
    void anglesOf(const Group &group, int lanes, float *angles) const {
        double y[3 * MAX_FRINGE_LANES], x[3 * MAX_FRINGE_LANES];
        const std::int64_t stepX = (narrow_.hx + 1) * LANE_STRIDE, stepY = (narrow_.hy + 1) * LANE_STRIDE;
        for (int k = 0; k < lanes; ++k) {
            const bool active = group.active[k];
            y[k] = active ? static_cast<double>(group.im[k]) : 1.0;
            x[k] = active ? static_cast<double>(group.re[k]) : 1.0;
            const bool rateX = active && narrow_.hx >= 1, rateY = active && narrow_.hy >= 1;
            y[lanes + k] = rateX ? group.narrow.sx[stepX + k] : 1.0;
            x[lanes + k] = rateX ? group.narrow.cx[stepX + k] : 1.0;
            y[2 * lanes + k] = rateY ? group.narrow.sy[stepY + k] : 1.0;
            x[2 * lanes + k] = rateY ? group.narrow.cy[stepY + k] : 1.0;
        }
        static_assert(3 * MAX_FRINGE_LANES <= ROUNDED_BATCH, "a group's angles fit one batch");
        atan2AsFloatBatch(y, x, angles, 3 * lanes);
        if (narrow_.hx < 1) std::fill(angles + lanes, angles + 2 * lanes, 0.0f);
        if (narrow_.hy < 1) std::fill(angles + 2 * lanes, angles + 3 * lanes, 0.0f);
    }

    LaneBoxes boxesOf(const WindowShape &shape, const LaneFactors &f, std::int64_t *rows,
                      std::int64_t r, std::int64_t c) const {
        for (std::int64_t d = -shape.hy; d <= shape.hy; ++d) rows[d + shape.hy] = y_.at(r, d);
        const std::int64_t first = pad_ + c - shape.hx;
        return LaneBoxes{real_.data() + first, imaginary_.data() + first, padded_, rows,
                         2 * shape.hy + 1, 2 * shape.hx + 1, &f};
    }

    // The phase noise of both windows, lanes 0 .. lanes - 1 of each (lanes without a clear
    // pixel are not kept).
    static void noisesOf(const Group &group, int lanes, float *noises) {
        double coherence2[2 * MAX_FRINGE_LANES];
        for (int k = 0; k < lanes; ++k) {
            const bool active = group.active[k];
            coherence2[k] = active ? demodulatedCoherence2(static_cast<double>(group.re[k]),
                                                           static_cast<double>(group.im[k]), group.clear[k])
                                   : 0.5;
            coherence2[lanes + k] =
                active ? demodulatedCoherence2(static_cast<double>(group.wideRe[k]),
                                               static_cast<double>(group.wideIm[k]), group.wideClear[k])
                       : 0.5;
        }
        static_assert(2 * MAX_FRINGE_LANES <= ROUNDED_BATCH, "a group's noises fit one batch");
        phaseNoisesOf(coherence2, noises, 2 * lanes);
    }

    // The pixels c .. c + laneCount_ - 1 of row r that lie in the image.
    void sumGroup(Group &group, std::int64_t r, std::int64_t c) {
        const int lanes = static_cast<int>(std::min<std::int64_t>(laneCount_, width_ - c));
        bool any = false;
        for (int k = 0; k < laneCount_; ++k) {
            const std::int64_t i = r * width_ + c + k;
            group.active[k] = k < lanes && mask_[i] == 0;
            group.re[k] = group.im[k] = group.wideRe[k] = group.wideIm[k] = 0;
            if (group.active[k]) {
                prepareLane(group, r, c + k, k);
                any = true;
            } else {
                for (auto *rate : {&group.narrowRate, &group.wideRate}) {
                    for (auto &axis : *rate) axis[k] = 0;
                }
            }
        }
        if (any) {
            // The wide window's rates demodulate but are not kept.
            factorsOf(group);
            laneSums_(boxesOf(narrow_, group.narrow, group.narrowRows, r, c), group.re, group.im);
            laneSums_(boxesOf(wide_, group.wide, group.wideRows, r, c), group.wideRe, group.wideIm);
        }
        float angles[3 * MAX_FRINGE_LANES], noises[2 * MAX_FRINGE_LANES];
        if (any) {
            anglesOf(group, lanes, angles);
            noisesOf(group, lanes, noises);
        }
        for (int k = 0; k < lanes; ++k) {
            const std::int64_t i = r * width_ + c + k;
            if (!group.active[k]) {
                request_.guide[i] = wrapped_[i];
                request_.noise[i] = std::numeric_limits<float>::quiet_NaN();
                request_.rateX[i] = 0.0f;
                request_.rateY[i] = 0.0f;
                request_.wideNoise[i] = std::numeric_limits<float>::quiet_NaN();
                continue;
            }
            request_.guide[i] = angles[k];
            request_.noise[i] = noises[k];
            request_.rateX[i] = angles[lanes + k];
            request_.rateY[i] = angles[2 * lanes + k];
            request_.wideNoise[i] = noises[lanes + k];
        }
    }

    const float *wrapped_;
    const unsigned char *mask_;
    const ComponentFringeRequest &request_;
    std::int64_t width_, height_;
    BoxAxis x_, y_;
    const FringeLanes lanes_;
    const LaneSums laneSums_;
    const int laneCount_;
    const WindowShape narrow_, wide_;
    std::int64_t pad_ = 0, padded_ = 0;
    // Tables filled by the workers before they are read: no zeroing on the calling thread.
    CountedTable<FringePhasor> phasors_;
    // The phasors as doubles, rows padded by pad_ columns on each side and by
    // MAX_FRINGE_LANES - 1 more on the right for the last group of a row.
    CountedTable<double> real_, imaginary_;
    ProductTable products_;
};

}  // namespace

bool componentFringes(const float *wrapped, const unsigned char *mask, const Geometry &g,
                      const ComponentFringeRequest &request, int workers) {
    const int threads = stageThreads(workers, g.pixelCount());
    ComponentFringePass pass(wrapped, mask, g, request);
    if (!pass.prepare(threads)) return false;
    pass.run(threads);
    return true;
}

}  // namespace phasemerge
