// The guide that follows the fringes (fringe_guide.h says what it is and why).
#include "fringe_guide.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "allocation.h"
#include "exact_rounding.h"
#include "fringe_boxes.h"
#include "fringe_guide_lanes.h"
#include "parallel.h"

namespace phasemerge {

FringePhasor fringePhasorOf(float phase, unsigned char maskByte) {
    if (maskByte != 0 || !std::isfinite(phase)) return FringePhasor{0, 0};
    return scaledPhasorPlain(phase);
}

void fringePhasorsOf(const float *phase, const unsigned char *mask, FringePhasor *out, std::int64_t count) {
    for (std::int64_t first = 0; first < count; first += ROUNDED_BATCH) {
        const int n = static_cast<int>(std::min<std::int64_t>(ROUNDED_BATCH, count - first));
        double angles[ROUNDED_BATCH];
        bool kept[ROUNDED_BATCH];
        for (int j = 0; j < n; ++j) {
            kept[j] = mask[first + j] == 0 && std::isfinite(phase[first + j]);
            angles[j] = kept[j] ? static_cast<double>(phase[first + j]) : 0.0;
        }
        scaledPhasorBatch(angles, out + first, n);
        for (int j = 0; j < n; ++j) {
            if (!kept[j]) out[first + j] = FringePhasor{0, 0};
        }
    }
}

namespace {

// demodulationFactors for N sums at once, factor d of sum j at [d * N + j]: the N
// rotations are independent chains that the processor overlaps, each the same
// operations as for one.
template <int N>
void demodulationFactorsOf(const std::int64_t *re, const std::int64_t *im, std::int32_t half,
                           std::int32_t *cosines, std::int32_t *sines) {
    double c1[N], s1[N], c[N], s[N];
    for (int j = 0; j < N; ++j) {
        c1[j] = 1.0, s1[j] = 0.0;
        if (re[j] != 0 || im[j] != 0) {
            const double x = static_cast<double>(re[j]), y = static_cast<double>(im[j]);
            const double length = std::sqrt(x * x + y * y);
            c1[j] = x / length;
            s1[j] = y / length;
        }
        c[j] = 1.0, s[j] = 0.0;
    }
    for (std::int32_t d = 0; d <= half; ++d) {
        for (int j = 0; j < N; ++j) {
            cosines[d * N + j] = roundToInt(c[j] * FRINGE_SCALE);
            sines[d * N + j] = roundToInt(s[j] * FRINGE_SCALE);
            const double next = c[j] * c1[j] - s[j] * s1[j];
            s[j] = s[j] * c1[j] + c[j] * s1[j];
            c[j] = next;
        }
    }
}

}  // namespace

void demodulationFactors(std::int64_t re, std::int64_t im, std::int32_t half,
                         std::int32_t *cosines, std::int32_t *sines) {
    demodulationFactorsOf<1>(&re, &im, half, cosines, sines);
}

bool rateIsClear(std::int64_t re, std::int64_t im, std::int64_t clear) {
    if (clear < 1) return false;
    const double x = static_cast<double>(re), y = static_cast<double>(im);
    const double unit = FRINGE_SCALE * FRINGE_SCALE * static_cast<double>(clear);
    return x * x + y * y >= RATE_COHERENCE * RATE_COHERENCE * unit * unit;
}

double demodulatedCoherence2(double re, double im, std::int64_t clear) {
    if (clear < 2) return std::numeric_limits<double>::quiet_NaN();
    const double n = static_cast<double>(clear);
    const double unit = FRINGE_SCALE * FRINGE_SCALE * FRINGE_SCALE * n;
    const double mean2 = (re / unit) * (re / unit) + (im / unit) * (im / unit);
    return (mean2 - 1.0 / n) / (1.0 - 1.0 / n);
}

double autoCriterion(double coherence2, std::int64_t clear) {
    if (!(coherence2 > 0.0)) return std::numeric_limits<double>::infinity();
    const double n = static_cast<double>(clear);
    const double c2 = std::min(coherence2, 1.0);
    const double cautious = c2 - (std::sqrt(2.0 * c2 * (1.0 - c2) / n) + 1.0 / n);
    if (!(cautious > 0.0)) return std::numeric_limits<double>::infinity();
    return (1.0 - cautious) / (2.0 * n * cautious);
}

namespace {

// The noise where it is not sqrt(-ln c2): that of a uniform phase at or below
// exp(-pi^2 / 3) (and for NaN), 0 from 1 on.
bool boundedNoiseOf(double coherence2, float &noise) {
    const double uniform = 3.14159265358979323846 / std::sqrt(3.0);
    if (!(coherence2 > std::exp(-uniform * uniform))) {
        noise = static_cast<float>(uniform);
        return true;
    }
    if (coherence2 >= 1.0) {
        noise = 0.0f;
        return true;
    }
    return false;
}

}  // namespace

float phaseNoiseOf(double coherence2) {
    float noise;
    return boundedNoiseOf(coherence2, noise) ? noise : noiseRootPlain(coherence2);
}

void phaseNoisesOf(const double *coherence2, float *noise, int count) {
    double inside[ROUNDED_BATCH] = {};
    bool bounded[ROUNDED_BATCH];
    float limit[ROUNDED_BATCH];
    for (int j = 0; j < count; ++j) {
        bounded[j] = boundedNoiseOf(coherence2[j], limit[j]);
        inside[j] = bounded[j] ? 0.5 : coherence2[j];
    }
    noiseRootBatch(inside, noise, count);
    for (int j = 0; j < count; ++j) {
        if (bounded[j]) noise[j] = limit[j];
    }
}

namespace {

// The demodulated terms of one row of a box, z(j) e^{-i g dx(j)} with the factors
// C = cos, S = sin of g dx(j): (z.re C + z.im S) + i (z.im C - z.re S). The parts are
// integers in double precision: a product is below 2^30 in magnitude and a row of
// MAX_FRINGE_BOX terms below 2^37, so every sum is exact and does not depend on its
// order. The fixed spans let the compiler unroll the windows that "auto" and the
// components use.
template <int N>
void rowSumOf(const double *re, const double *im, const double *cosines, const double *sines,
              double &sumRe, double &sumIm) {
    double a = 0.0, b = 0.0;
    for (int j = 0; j < N; ++j) {
        a += re[j] * cosines[j] + im[j] * sines[j];
        b += im[j] * cosines[j] - re[j] * sines[j];
    }
    sumRe = a;
    sumIm = b;
}

void demodulatedRowSum(std::int64_t span, const double *re, const double *im,
                       const double *cosines, const double *sines, double &sumRe, double &sumIm) {
    switch (span) {
    case 3: return rowSumOf<3>(re, im, cosines, sines, sumRe, sumIm);
    case 5: return rowSumOf<5>(re, im, cosines, sines, sumRe, sumIm);
    case 7: return rowSumOf<7>(re, im, cosines, sines, sumRe, sumIm);
    case 9: return rowSumOf<9>(re, im, cosines, sines, sumRe, sumIm);
    default: break;
    }
    double a = 0.0, b = 0.0;
    for (std::int64_t j = 0; j < span; ++j) {
        a += re[j] * cosines[j] + im[j] * sines[j];
        b += im[j] * cosines[j] - re[j] * sines[j];
    }
    sumRe = a;
    sumIm = b;
}

// The running sums of a row's demodulated terms outwards from its centre, h = span / 2:
// ring[d] is the sum over the columns h - d .. h + d.
template <int N>
void ringSumsOf(const double *re, const double *im, const double *cosines, const double *sines,
                double *ringRe, double *ringIm) {
    constexpr int h = N / 2;
    double a = re[h] * cosines[h] + im[h] * sines[h];
    double b = im[h] * cosines[h] - re[h] * sines[h];
    ringRe[0] = a, ringIm[0] = b;
    for (int d = 1; d <= h; ++d) {
        a += (re[h - d] * cosines[h - d] + im[h - d] * sines[h - d]) +
             (re[h + d] * cosines[h + d] + im[h + d] * sines[h + d]);
        b += (im[h - d] * cosines[h - d] - re[h - d] * sines[h - d]) +
             (im[h + d] * cosines[h + d] - re[h + d] * sines[h + d]);
        ringRe[d] = a, ringIm[d] = b;
    }
}

void demodulatedRingSums(std::int64_t span, const double *re, const double *im,
                         const double *cosines, const double *sines, double *ringRe,
                         double *ringIm) {
    switch (span) {
    case 9: return ringSumsOf<9>(re, im, cosines, sines, ringRe, ringIm);
    default: break;
    }
    const std::int64_t h = span / 2;
    double a = re[h] * cosines[h] + im[h] * sines[h];
    double b = im[h] * cosines[h] - re[h] * sines[h];
    ringRe[0] = a, ringIm[0] = b;
    for (std::int64_t d = 1; d <= h; ++d) {
        a += (re[h - d] * cosines[h - d] + im[h - d] * sines[h - d]) +
             (re[h + d] * cosines[h + d] + im[h + d] * sines[h + d]);
        b += (im[h - d] * cosines[h - d] - re[h - d] * sines[h - d]) +
             (im[h + d] * cosines[h + d] - re[h + d] * sines[h + d]);
        ringRe[d] = a, ringIm[d] = b;
    }
}

// A box of at most EXACT_DEMODULATED_TERMS pixels (fringe_lanes.h) sums its demodulated
// rows in double precision, every partial sum an exact integer; wider boxes take each
// row's exact sum to 64 bits.
inline bool boxSumsInDouble(std::int64_t hx, std::int64_t hy) {
    return (2 * hx + 1) * (2 * hy + 1) <= EXACT_DEMODULATED_TERMS;
}

// The nested boxes of L adjacent pixels of one row (L the lanes of the kernel), all around
// the same row, with their factors transposed: the factor of offset dx for lane k at
// [(dx + hx) * L + k].
struct LaneBoxes {
    const double *re, *im;           // lane k of row offset `rows[j]` at re[rows[j] + k]
    const std::int64_t *rows;        // per dy + hy: the row's offset in re, im (-1: none)
    std::int64_t hx, hy;             // the widest box's half-widths
    std::int32_t first, count;       // the boxes t = first .. count - 1 ...
    const std::int64_t *hxOf, *hyOf; // ... of half-widths hxOf[t], hyOf[t] (at most hx, hy)
    const double *cx, *sx, *cy, *sy;
    // Out: box t of lane k at [t * L + k], as doubles (rounded only past 2^53), and in 64
    // bits unless boxSumsInDouble (then the doubles are exact).
    double *valueRe, *valueIm;
    std::int64_t *sumRe, *sumIm;
};

// One row's ring (partRe, partIm) of box t joins the box with the row's factors (c, s
// in lanes; cyRow, syRow the same as doubles): in lanes with `inDouble`, else in 64 bits.
template <class V, bool inDouble>
PHASEMERGE_GUIDE_INLINE void joinRing(const LaneBoxes &b, std::int32_t t, const V &partRe, const V &partIm,
                                      const V &c, const V &s, const double *cyRow, const double *syRow,
                                      V &boxRe, V &boxIm) {
    constexpr int L = lanesOf<V>();
    if (inDouble) {
        boxRe = boxRe + (partRe * c + partIm * s);
        boxIm = boxIm + (partIm * c - partRe * s);
        return;
    }
    double pr[L], pi[L];
    storeLanes(pr, partRe);
    storeLanes(pi, partIm);
    for (int k = 0; k < L; ++k) {
        const auto rowRe = static_cast<std::int64_t>(pr[k]), rowIm = static_cast<std::int64_t>(pi[k]);
        const auto C = static_cast<std::int64_t>(cyRow[k]), S = static_cast<std::int64_t>(syRow[k]);
        b.sumRe[t * L + k] += rowRe * C + rowIm * S;
        b.sumIm[t * L + k] += rowIm * C - rowRe * S;
    }
}

// Box t's sums as the caller reads them (LaneBoxes' valueRe, valueIm).
template <class V, bool inDouble>
PHASEMERGE_GUIDE_INLINE void storeBox(const LaneBoxes &b, std::int32_t t, const V &boxRe, const V &boxIm) {
    constexpr int L = lanesOf<V>();
    if (inDouble) {
        storeLanes(b.valueRe + t * L, boxRe);
        storeLanes(b.valueIm + t * L, boxIm);
        return;
    }
    for (int k = 0; k < L; ++k) {
        b.valueRe[t * L + k] = static_cast<double>(b.sumRe[t * L + k]);
        b.valueIm[t * L + k] = static_cast<double>(b.sumIm[t * L + k]);
    }
}

// Each row of the widest box summed outwards from the centre column, ring by ring, in
// lanes; the ring of every nested box's half-width then joins that box with the row's
// factors. With `inDouble` (boxSumsInDouble) the boxes stay in lanes.
template <class V, bool inDouble>
PHASEMERGE_GUIDE_INLINE void laneBoxSums(const LaneBoxes &b) {
    constexpr int L = lanesOf<V>();
    V boxRe[MAX_FRINGE_HALF + 1], boxIm[MAX_FRINGE_HALF + 1];
    for (std::int32_t t = b.first; t < b.count; ++t) {
        boxRe[t] = V{}, boxIm[t] = V{};
        if (!inDouble) {
            for (int k = 0; k < L; ++k) b.sumRe[t * L + k] = 0, b.sumIm[t * L + k] = 0;
        }
    }
    const double *cx = b.cx + b.hx * L, *sx = b.sx + b.hx * L;
    for (std::int64_t dy = -b.hy; dy <= b.hy; ++dy) {
        const std::int64_t offset = b.rows[dy + b.hy];
        if (offset < 0) continue;
        const double *re = b.re + offset, *im = b.im + offset;
        V ringRe[MAX_FRINGE_HALF + 1], ringIm[MAX_FRINGE_HALF + 1];
        {
            V zr, zi;
            loadLanes(zr, re); loadLanes(zi, im);
            V c, s;
            loadLanes(c, cx); loadLanes(s, sx);
            ringRe[0] = zr * c + zi * s;
            ringIm[0] = zi * c - zr * s;
        }
        for (std::int64_t d = 1; d <= b.hx; ++d) {
            V lr, li;
            loadLanes(lr, re - d); loadLanes(li, im - d);
            V lc, ls;
            loadLanes(lc, cx - d * L); loadLanes(ls, sx - d * L);
            V rr, ri;
            loadLanes(rr, re + d); loadLanes(ri, im + d);
            V rc, rs;
            loadLanes(rc, cx + d * L); loadLanes(rs, sx + d * L);
            ringRe[d] = ringRe[d - 1] + ((lr * lc + li * ls) + (rr * rc + ri * rs));
            ringIm[d] = ringIm[d - 1] + ((li * lc - lr * ls) + (ri * rc - rr * rs));
        }
        const std::int64_t distance = dy < 0 ? -dy : dy;
        const double *cyRow = b.cy + (dy + b.hy) * L, *syRow = b.sy + (dy + b.hy) * L;
        V c, s;
        loadLanes(c, cyRow); loadLanes(s, syRow);
        for (std::int32_t t = b.first; t < b.count; ++t) {
            if (distance > b.hyOf[t]) continue;
            joinRing<V, inDouble>(b, t, ringRe[b.hxOf[t]], ringIm[b.hxOf[t]], c, s, cyRow, syRow, boxRe[t], boxIm[t]);
        }
    }
    for (std::int32_t t = b.first; t < b.count; ++t) storeBox<V, inDouble>(b, t, boxRe[t], boxIm[t]);
}

// laneBoxSums for a widest half-width HX along x known when compiled, and the nested
// boxes' half-widths along x those of their windows (hxOf[t] == t, as on every axis that
// does not wrap): the same operations, with the rings and the row's factors in registers.
template <class V, bool inDouble, int HX>
PHASEMERGE_GUIDE_INLINE void fixedLaneBoxSums(const LaneBoxes &b) {
    constexpr int L = lanesOf<V>();
    V boxRe[HX + 1], boxIm[HX + 1];
    for (int t = 0; t <= HX; ++t) boxRe[t] = V{}, boxIm[t] = V{};
    if (!inDouble) {
        for (std::int32_t t = b.first; t < b.count; ++t) {
            for (int k = 0; k < L; ++k) b.sumRe[t * L + k] = 0, b.sumIm[t * L + k] = 0;
        }
    }
    V fc[2 * HX + 1], fs[2 * HX + 1];
    for (int j = 0; j <= 2 * HX; ++j) loadLanes(fc[j], b.cx + j * L), loadLanes(fs[j], b.sx + j * L);
    for (std::int64_t dy = -b.hy; dy <= b.hy; ++dy) {
        const std::int64_t offset = b.rows[dy + b.hy];
        if (offset < 0) continue;
        const double *re = b.re + offset, *im = b.im + offset;
        V ringRe[HX + 1], ringIm[HX + 1];
        {
            V zr, zi;
            loadLanes(zr, re); loadLanes(zi, im);
            ringRe[0] = zr * fc[HX] + zi * fs[HX];
            ringIm[0] = zi * fc[HX] - zr * fs[HX];
        }
        for (int d = 1; d <= HX; ++d) {
            V lr, li;
            loadLanes(lr, re - d); loadLanes(li, im - d);
            V rr, ri;
            loadLanes(rr, re + d); loadLanes(ri, im + d);
            const V &lc = fc[HX - d], &ls = fs[HX - d], &rc = fc[HX + d], &rs = fs[HX + d];
            ringRe[d] = ringRe[d - 1] + ((lr * lc + li * ls) + (rr * rc + ri * rs));
            ringIm[d] = ringIm[d - 1] + ((li * lc - lr * ls) + (ri * rc - rr * rs));
        }
        const std::int64_t distance = dy < 0 ? -dy : dy;
        const double *cyRow = b.cy + (dy + b.hy) * L, *syRow = b.sy + (dy + b.hy) * L;
        V c, s;
        loadLanes(c, cyRow); loadLanes(s, syRow);
        for (int t = 0; t <= HX; ++t) {
            if (t < b.first || distance > b.hyOf[t]) continue;
            joinRing<V, inDouble>(b, t, ringRe[t], ringIm[t], c, s, cyRow, syRow, boxRe[t], boxIm[t]);
        }
    }
    for (int t = 0; t <= HX; ++t) {
        if (t >= b.first) storeBox<V, inDouble>(b, t, boxRe[t], boxIm[t]);
    }
}

// The windows up to 9 (half-width 4) in fixedLaneBoxSums, where their boxes are nested
// as it requires; any other in laneBoxSums.
constexpr int MAX_FIXED_HALF = 4;

template <class V, bool inDouble>
PHASEMERGE_GUIDE_INLINE void laneBoxSumsIn(const LaneBoxes &b) {
    bool nested = b.hx <= MAX_FIXED_HALF && b.count == b.hx + 1;
    for (std::int32_t t = b.first; t < b.count; ++t) nested = nested && b.hxOf[t] == t;
    if (nested) {
        switch (b.hx) {
        case 1: return fixedLaneBoxSums<V, inDouble, 1>(b);
        case 2: return fixedLaneBoxSums<V, inDouble, 2>(b);
        case 3: return fixedLaneBoxSums<V, inDouble, 3>(b);
        case 4: return fixedLaneBoxSums<V, inDouble, 4>(b);
        default: break;
        }
    }
    laneBoxSums<V, inDouble>(b);
}

template <class V>
PHASEMERGE_GUIDE_INLINE void laneBoxSumsOf(const LaneBoxes &b) {
    if (boxSumsInDouble(b.hx, b.hy)) {
        laneBoxSumsIn<V, true>(b);
    } else {
        laneBoxSumsIn<V, false>(b);
    }
}

// One pixel's box, each row summed GUIDE_LANES columns at a time: the factors run on
// with zeros to a whole number of lanes, and the rows' columns past the box are finite.
struct RowBox {
    const double *re, *im;     // column j of row offset `rows[i]` at re[rows[i] + j]
    const std::int64_t *rows;  // per dy + hy (-1: none)
    std::int64_t hy, lanes;    // lanes: the row's columns, rounded up to whole lanes
    const double *cx, *sx;     // per column, then zeros
    const std::int32_t *cy, *sy;
};

template <class V>
PHASEMERGE_GUIDE_INLINE void rowBoxSum(const RowBox &b, std::int64_t &sumRe, std::int64_t &sumIm) {
    constexpr int L = GUIDE_LANES;
    for (std::int64_t dy = -b.hy; dy <= b.hy; ++dy) {
        const std::int64_t offset = b.rows[dy + b.hy];
        if (offset < 0) continue;
        const double *re = b.re + offset, *im = b.im + offset;
        V a0{}, b0{}, a1{}, b1{};
        std::int64_t j = 0;
        for (; j + 2 * L <= b.lanes; j += 2 * L) {
            V zr0, zi0;
            loadLanes(zr0, re + j); loadLanes(zi0, im + j);
            V c0, s0;
            loadLanes(c0, b.cx + j); loadLanes(s0, b.sx + j);
            V zr1, zi1;
            loadLanes(zr1, re + j + L); loadLanes(zi1, im + j + L);
            V c1, s1;
            loadLanes(c1, b.cx + j + L); loadLanes(s1, b.sx + j + L);
            a0 = a0 + (zr0 * c0 + zi0 * s0);
            b0 = b0 + (zi0 * c0 - zr0 * s0);
            a1 = a1 + (zr1 * c1 + zi1 * s1);
            b1 = b1 + (zi1 * c1 - zr1 * s1);
        }
        if (j < b.lanes) {
            V zr0, zi0;
            loadLanes(zr0, re + j); loadLanes(zi0, im + j);
            V c0, s0;
            loadLanes(c0, b.cx + j); loadLanes(s0, b.sx + j);
            a0 = a0 + (zr0 * c0 + zi0 * s0);
            b0 = b0 + (zi0 * c0 - zr0 * s0);
        }
        double pa[L], pb[L];
        storeLanes(pa, a0 + a1);
        storeLanes(pb, b0 + b1);
        double rowA = 0.0, rowB = 0.0;
        for (int k = 0; k < L; ++k) rowA += pa[k], rowB += pb[k];
        const auto rowRe = static_cast<std::int64_t>(rowA), rowIm = static_cast<std::int64_t>(rowB);
        const std::int64_t C = b.cy[dy < 0 ? -dy : dy];
        const std::int64_t S = dy < 0 ? -b.sy[-dy] : b.sy[dy];
        sumRe += rowRe * C + rowIm * S;
        sumIm += rowIm * C - rowRe * S;
    }
}

// The kernels built for the plain lanes and, where the compiler has them, for the
// vector lanes inside a function for AVX2.
void laneBoxSumsPlain(const LaneBoxes &b) { laneBoxSumsOf<PlainLanes>(b); }
void rowBoxSumPlain(const RowBox &b, std::int64_t &re, std::int64_t &im) { rowBoxSum<PlainLanes>(b, re, im); }
#if defined(PHASEMERGE_GUIDE_WIDE_LANES)
PHASEMERGE_GUIDE_WIDE_TARGET void laneBoxSumsWide(const LaneBoxes &b) { laneBoxSumsOf<WideLanes>(b); }
PHASEMERGE_GUIDE_WIDE_TARGET void rowBoxSumWide(const RowBox &b, std::int64_t &re, std::int64_t &im) {
    rowBoxSum<WideLanes>(b, re, im);
}
PHASEMERGE_GUIDE_WIDE8_TARGET void laneBoxSumsWide8(const LaneBoxes &b) { laneBoxSumsOf<WideLanes8>(b); }
#else
void laneBoxSumsWide(const LaneBoxes &b) { laneBoxSumsPlain(b); }
void laneBoxSumsWide8(const LaneBoxes &b) { laneBoxSumsOf<PlainLanesOf<WIDE8_LANES>>(b); }
void rowBoxSumWide(const RowBox &b, std::int64_t &re, std::int64_t &im) { rowBoxSumPlain(b, re, im); }
#endif

// autoCriterion(demodulatedCoherence2(re, im, clear), clear) of `count` sums (clear
// counts as doubles; count a whole number of the kernel's lanes), and
// demodulationFactors of 2 L rates (L = GUIDE_LANES, or WIDE8_LANES for the 8 kernel):
// the plain ones call the scalar functions lane by lane; the vector ones below repeat
// their operations in the same order, each an IEEE operation rounded as the scalar one,
// so the bits are the same.
void autoVariancesPlain(const double *re, const double *im, const double *clear, std::int64_t count,
                        double *variances) {
    for (std::int64_t k = 0; k < count; ++k) {
        const auto n = static_cast<std::int64_t>(clear[k]);
        variances[k] = autoCriterion(demodulatedCoherence2(re[k], im[k], n), n);
    }
}
void laneFactorsPlain(const std::int64_t *re, const std::int64_t *im, std::int32_t half, std::int32_t *cosines,
                      std::int32_t *sines) {
    demodulationFactorsOf<2 * GUIDE_LANES>(re, im, half, cosines, sines);
}
#if defined(PHASEMERGE_GUIDE_WIDE_LANES)
typedef std::int64_t WideMask __attribute__((vector_size(GUIDE_LANES * sizeof(double))));

PHASEMERGE_GUIDE_WIDE_TARGET PHASEMERGE_GUIDE_INLINE WideLanes splat(double x) { return WideLanes{x, x, x, x}; }
// m ? a : b lane by lane, for the masks of comparisons.
PHASEMERGE_GUIDE_WIDE_TARGET PHASEMERGE_GUIDE_INLINE WideLanes select(WideMask m, WideLanes a, WideLanes b) {
    return reinterpret_cast<WideLanes>((reinterpret_cast<WideMask>(a) & m) | (reinterpret_cast<WideMask>(b) & ~m));
}

PHASEMERGE_GUIDE_WIDE_TARGET PHASEMERGE_GUIDE_INLINE void autoVariancesOf(const double *re, const double *im,
                                                                          const double *clear, double *variances) {
    WideLanes x, y, n;
    loadLanes(x, re), loadLanes(y, im), loadLanes(n, clear);
    // demodulatedCoherence2
    const WideLanes unit = splat(FRINGE_SCALE * FRINGE_SCALE * FRINGE_SCALE) * n;
    const WideLanes a = x / unit, b = y / unit;
    const WideLanes mean2 = a * a + b * b;
    const WideLanes inverse = splat(1.0) / n;
    const WideLanes coherence2 = (mean2 - inverse) / (splat(1.0) - inverse);
    // autoCriterion
    const WideLanes c2 = select(splat(1.0) < coherence2, splat(1.0), coherence2);
    const WideLanes spread = splat(2.0) * c2 * (splat(1.0) - c2) / n;
    const WideLanes cautious = c2 - (reinterpret_cast<WideLanes>(_mm256_sqrt_pd(reinterpret_cast<__m256d>(spread))) + inverse);
    const WideLanes variance = (splat(1.0) - cautious) / (splat(2.0) * n * cautious);
    const WideMask valid = (n >= splat(2.0)) & (coherence2 > splat(0.0)) & (cautious > splat(0.0));
    storeLanes(variances, select(valid, variance, splat(std::numeric_limits<double>::infinity())));
}

PHASEMERGE_GUIDE_WIDE_TARGET void autoVariancesWide(const double *re, const double *im, const double *clear,
                                                    std::int64_t count, double *variances) {
    for (std::int64_t k = 0; k < count; k += GUIDE_LANES) autoVariancesOf(re + k, im + k, clear + k, variances + k);
}

// The intrinsics of all eight lanes, in their masked forms, which take a defined source
// for the lanes a mask leaves (none here).
constexpr __mmask8 ALL_OF_8 = 0xFF;
PHASEMERGE_GUIDE_WIDE8_TARGET PHASEMERGE_GUIDE_INLINE WideLanes8 sqrtLanes8(const WideLanes8 &v) {
    const __m512d x = reinterpret_cast<__m512d>(v);
    return reinterpret_cast<WideLanes8>(_mm512_mask_sqrt_pd(x, ALL_OF_8, x));
}

// The same operations in eight lanes: (m ? a : b) selects lane by lane.
PHASEMERGE_GUIDE_WIDE8_TARGET void autoVariancesWide8(const double *re, const double *im, const double *clear,
                                                      std::int64_t count, double *variances) {
    typedef WideLanes8 V;
    const V one = V{} + 1.0, two = V{} + 2.0, zero = V{};
    for (std::int64_t k = 0; k < count; k += WIDE8_LANES) {
        V x, y, n;
        loadLanes(x, re + k), loadLanes(y, im + k), loadLanes(n, clear + k);
        // demodulatedCoherence2
        const V unit = (V{} + FRINGE_SCALE * FRINGE_SCALE * FRINGE_SCALE) * n;
        const V a = x / unit, b = y / unit;
        const V mean2 = a * a + b * b;
        const V inverse = one / n;
        const V coherence2 = (mean2 - inverse) / (one - inverse);
        // autoCriterion
        const V c2 = one < coherence2 ? one : coherence2;
        const V spread = two * c2 * (one - c2) / n;
        const V cautious = c2 - (sqrtLanes8(spread) + inverse);
        const V variance = (one - cautious) / (two * n * cautious);
        const auto valid = (n >= two) & (coherence2 > zero) & (cautious > zero);
        const V result = valid ? variance : V{} + std::numeric_limits<double>::infinity();
        storeLanes(variances + k, result);
    }
}
// roundToInt(v * FRINGE_SCALE): halves away from zero, then truncated.
PHASEMERGE_GUIDE_WIDE_TARGET PHASEMERGE_GUIDE_INLINE __m128i roundedFactors(WideLanes v) {
    const WideLanes t = v * splat(FRINGE_SCALE);
    const WideLanes shifted = select(t < splat(0.0), t - splat(0.5), t + splat(0.5));
    return _mm256_cvttpd_epi32(reinterpret_cast<__m256d>(shifted));
}

PHASEMERGE_GUIDE_WIDE_TARGET void laneFactorsWide(const std::int64_t *re, const std::int64_t *im, std::int32_t half,
                                                  std::int32_t *cosines, std::int32_t *sines) {
    constexpr int L = GUIDE_LANES;
    WideLanes c1[2], s1[2], c[2], s[2];
    for (int axis = 0; axis < 2; ++axis) {
        WideLanes x, y;
        for (int k = 0; k < L; ++k) {
            x[k] = static_cast<double>(re[axis * L + k]);
            y[k] = static_cast<double>(im[axis * L + k]);
        }
        const WideLanes length = reinterpret_cast<WideLanes>(_mm256_sqrt_pd(reinterpret_cast<__m256d>(x * x + y * y)));
        const WideMask zero = (x == splat(0.0)) & (y == splat(0.0));
        c1[axis] = select(zero, splat(1.0), x / length);
        s1[axis] = select(zero, splat(0.0), y / length);
        c[axis] = splat(1.0), s[axis] = splat(0.0);
    }
    for (std::int32_t d = 0; d <= half; ++d) {
        for (int axis = 0; axis < 2; ++axis) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(cosines + d * 2 * L + axis * L), roundedFactors(c[axis]));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(sines + d * 2 * L + axis * L), roundedFactors(s[axis]));
            const WideLanes next = c[axis] * c1[axis] - s[axis] * s1[axis];
            s[axis] = s[axis] * c1[axis] + c[axis] * s1[axis];
            c[axis] = next;
        }
    }
}

// roundToInt(v * FRINGE_SCALE): halves away from zero, then truncated.
PHASEMERGE_GUIDE_WIDE8_TARGET PHASEMERGE_GUIDE_INLINE __m256i roundedFactors8(const WideLanes8 &v) {
    const WideLanes8 t = v * FRINGE_SCALE;
    const WideLanes8 shifted = t < WideLanes8{} ? t - 0.5 : t + 0.5;
    return _mm512_mask_cvttpd_epi32(_mm256_setzero_si256(), ALL_OF_8, reinterpret_cast<__m512d>(shifted));
}

PHASEMERGE_GUIDE_WIDE8_TARGET void laneFactorsWide8(const std::int64_t *re, const std::int64_t *im, std::int32_t half,
                                                    std::int32_t *cosines, std::int32_t *sines) {
    typedef WideLanes8 V;
    constexpr int L = WIDE8_LANES;
    const V one = V{} + 1.0, zero = V{};
    V c1[2], s1[2], c[2], s[2];
    for (int axis = 0; axis < 2; ++axis) {
        V x, y;
        for (int k = 0; k < L; ++k) {
            x[k] = static_cast<double>(re[axis * L + k]);
            y[k] = static_cast<double>(im[axis * L + k]);
        }
        const V length = sqrtLanes8(x * x + y * y);
        const auto isZero = (x == zero) & (y == zero);
        c1[axis] = isZero ? one : x / length;
        s1[axis] = isZero ? zero : y / length;
        c[axis] = one, s[axis] = zero;
    }
    for (std::int32_t d = 0; d <= half; ++d) {
        for (int axis = 0; axis < 2; ++axis) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(cosines + d * 2 * L + axis * L), roundedFactors8(c[axis]));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(sines + d * 2 * L + axis * L), roundedFactors8(s[axis]));
            const V next = c[axis] * c1[axis] - s[axis] * s1[axis];
            s[axis] = s[axis] * c1[axis] + c[axis] * s1[axis];
            c[axis] = next;
        }
    }
}
#else
void autoVariancesWide(const double *re, const double *im, const double *clear, std::int64_t count,
                       double *variances) {
    autoVariancesPlain(re, im, clear, count, variances);
}
void autoVariancesWide8(const double *re, const double *im, const double *clear, std::int64_t count,
                        double *variances) {
    autoVariancesPlain(re, im, clear, count, variances);
}
void laneFactorsWide(const std::int64_t *re, const std::int64_t *im, std::int32_t half, std::int32_t *cosines,
                     std::int32_t *sines) {
    laneFactorsPlain(re, im, half, cosines, sines);
}
void laneFactorsWide8(const std::int64_t *re, const std::int64_t *im, std::int32_t half, std::int32_t *cosines,
                      std::int32_t *sines) {
    demodulationFactorsOf<2 * WIDE8_LANES>(re, im, half, cosines, sines);
}
#endif

// The path a request's rowPath takes on this processor: lanes in vector registers only
// where it runs them (wide8: WIDE8_LANES, wide: GUIDE_LANES).
enum class RowKernel { wide8, wide, plain, perPixel };
RowKernel rowKernelOf(FringeRowPath path) {
    switch (path) {
    case FringeRowPath::lanes:
        if (wide8LanesRun()) return RowKernel::wide8;
        return wideLanesRun() ? RowKernel::wide : RowKernel::plain;
    case FringeRowPath::fourLanes: return wideLanesRun() ? RowKernel::wide : RowKernel::plain;
    case FringeRowPath::plainLanes: return RowKernel::plain;
    default: return RowKernel::perPixel;
    }
}

// The summed-area table of neighbour products and clear counts (as ProductTable, and
// the same integers) in one plane per field, so that the boxes of adjacent pixels read
// adjacent entries: the boxes of a group of lanes that lie inside the image take four
// rows of lanes per field.
class ProductPlanes {
public:
    enum Field { XR, XI, YR, YI, CLEAR, FIELDS };

    ProductPlanes(BoxAxis x, BoxAxis y) : x_(x), y_(y), stride_(x.extent + 1) {}

    bool allocate() {
        const std::int64_t size = (x_.extent + 1) * (y_.extent + 1);
        for (auto &plane : planes_) {
            if (!plane.allocate(size)) return false;
        }
        return true;
    }

    // False when its scratch cannot be allocated.
    bool build(const FringePhasor *phasors, int workers) {
        return sumNeighbourProducts(phasors, x_, y_, workers,
                                    [&](std::int64_t r, std::int64_t c, const ProductSum &sum) { set(r, c, sum); });
    }

    // The sums over the box of half-widths (hy, hx) around (r, c).
    ProductSum box(std::int64_t r, std::int64_t c, std::int64_t hy, std::int64_t hx) const {
        std::int64_t rlo[2], rhi[2], clo[2], chi[2];
        const int rows = y_.ranges(r, hy, rlo, rhi);
        const int cols = x_.ranges(c, hx, clo, chi);
        ProductSum sum{};
        for (int i = 0; i < rows; ++i) {
            for (int j = 0; j < cols; ++j) {
                sum.add(at(rhi[i] + 1, chi[j] + 1));
                sum.remove(at(rlo[i], chi[j] + 1));
                sum.remove(at(rhi[i] + 1, clo[j]));
                sum.add(at(rlo[i], clo[j]));
            }
        }
        return sum;
    }

    // Whether the boxes of half-widths (hy, hx) around (r, c + k), k < lanes, lie inside
    // the image, neither clipped nor wrapped; then so do all smaller boxes around them.
    bool lanesInside(std::int64_t r, std::int64_t c, std::int64_t hy, std::int64_t hx, int lanes) const {
        return r - hy >= 0 && r + hy < y_.extent && c - hx >= 0 && c + lanes - 1 + hx < x_.extent;
    }

    // `field` of the boxes around (r, c + k) for k < L, into out[k], where lanesInside.
    template <int L>
    void insideLaneBoxes(Field field, std::int64_t r, std::int64_t c, std::int64_t hy, std::int64_t hx,
                         std::int64_t *out) const {
        const std::int64_t *p = planes_[field].data();
        const std::int64_t *top = p + (r - hy) * stride_ + (c - hx);
        const std::int64_t *bottom = p + (r + hy + 1) * stride_ + (c - hx);
        const std::int64_t span = 2 * hx + 1;
        for (int k = 0; k < L; ++k) {
            out[k] = (bottom[k + span] - top[k + span]) - (bottom[k] - top[k]);
        }
    }

private:
    ProductSum at(std::int64_t r, std::int64_t c) const {
        const std::int64_t i = r * stride_ + c;
        return ProductSum{planes_[XR][i], planes_[XI][i], planes_[YR][i], planes_[YI][i], planes_[CLEAR][i]};
    }
    void set(std::int64_t r, std::int64_t c, const ProductSum &sum) {
        const std::int64_t i = r * stride_ + c;
        planes_[XR][i] = sum.xr, planes_[XI][i] = sum.xi, planes_[YR][i] = sum.yr, planes_[YI][i] = sum.yi;
        planes_[CLEAR][i] = sum.clear;
    }

    BoxAxis x_, y_;
    std::int64_t stride_;
    CountedTable<std::int64_t> planes_[FIELDS];
};

class FringePass {
public:
    FringePass(const float *wrapped, const unsigned char *mask, const Geometry &g)
        : wrapped_(wrapped), mask_(mask), width_(g.width), height_(g.height),
          x_{g.width, g.wrapX}, y_{g.height, g.wrapY}, stride_(g.width + 2 * ROW_PAD), products_(x_, y_) {}

    bool prepare(int workers) {
        const std::int64_t count = width_ * height_;
        if (!phasors_.allocate(count) || !real_.allocate(height_ * stride_) ||
            !imaginary_.allocate(height_ * stride_) || !products_.allocate()) {
            return false;
        }
        parallelChunks(workers, 0, height_, [&](std::int64_t begin, std::int64_t end, int) {
            for (std::int64_t r = begin; r < end; ++r) {
                double *lineRe = real_.data() + r * stride_ + ROW_PAD;
                double *lineIm = imaginary_.data() + r * stride_ + ROW_PAD;
                fringePhasorsOf(wrapped_ + r * width_, mask_ + r * width_, phasors_.data() + r * width_, width_);
                for (std::int64_t c = 0; c < width_; ++c) {
                    const FringePhasor z = phasors_[r * width_ + c];
                    lineRe[c] = z.re;
                    lineIm[c] = z.im;
                }
                // The pads: the columns across a wrapping edge, else zeros.
                for (std::int64_t c = -ROW_PAD; c < width_ + ROW_PAD; ++c) {
                    if (c >= 0 && c < width_) continue;
                    const std::int64_t column = ((c % width_) + width_) % width_;
                    lineRe[c] = x_.wraps ? lineRe[column] : 0.0;
                    lineIm[c] = x_.wraps ? lineIm[column] : 0.0;
                }
            }
        });
        return products_.build(phasors_.data(), workers);
    }

    // With chooseWindow, `doubtful` (one byte per pixel) receives 1 at the masked pixels
    // and where no window of the choice comes within AUTO_WIDEN_VARIANCE, else 0.
    void run(const FringeRequest &request, int workers, unsigned char *doubtful = nullptr) {
        wantRates_ = request.rateX != nullptr || request.rateY != nullptr;
        doubtful_ = doubtful;
        const RowKernel kernel = rowKernelOf(request.rowPath);
        const LaneShape shape = laneShapeOf(request);
        parallelChunks(workers, 0, height_, [&](std::int64_t begin, std::int64_t end, int) {
            std::int64_t rows[MAX_FRINGE_WINDOW];
            for (std::int64_t r = begin; r < end; ++r) {
                if (kernel == RowKernel::perPixel) {
                    for (std::int64_t c = 0; c < width_; ++c) pixel(request, r, c);
                    continue;
                }
                for (std::int64_t dy = -shape.hy; dy <= shape.hy; ++dy) {
                    const std::int64_t row = y_.at(r, dy);
                    rows[dy + shape.hy] = row < 0 ? -1 : row * stride_;
                }
                if (kernel == RowKernel::wide8) {
                    rowLanesWide8(request, shape, rows, r);
                } else if (kernel == RowKernel::wide) {
                    rowLanesWide(request, shape, rows, r);
                } else {
                    rowLanesPlain(request, shape, rows, r);
                }
            }
        });
    }

    // A pass over the image with the doubtful pixels of the first pass as its mask: at
    // every doubtful pixel that the caller's mask leaves clear, the window wider than the
    // request's of least variance (ties: the smaller), its demodulated box with the rate
    // of the neighbour products inside it and every sum over the pixels that are not
    // doubtful, replaces the first pass's outputs where its squared coherence is at
    // least AUTO_WIDE_COHERENCE2 and its variance AUTO_WIDEN_VARIANCE or below.
    void widen(const FringeRequest &request, const unsigned char *callerMask, int workers) {
        wantRates_ = request.rateX != nullptr || request.rateY != nullptr;
        // Along its rows a box gains from vector registers only: without them the lanes
        // sum it pixel by pixel (plainLanes still takes the lanes, to check them).
        const bool inVectors = request.rowPath == FringeRowPath::lanes || request.rowPath == FringeRowPath::fourLanes;
        const RowKernel kernel = inVectors && !wideLanesRun()
                                     ? RowKernel::perPixel
                                     : rowKernelOf(request.rowPath);
        parallelChunks(workers, 0, height_, [&](std::int64_t begin, std::int64_t end, int) {
            for (std::int64_t r = begin; r < end; ++r) {
                for (std::int64_t c = 0; c < width_; ++c) {
                    const std::int64_t i = r * width_ + c;
                    if (mask_[i] == 0 || callerMask[i] != 0) continue;
                    WidenedBox best{};
                    for (const std::int32_t k : AUTO_WIDER_WINDOWS) {
                        if (k > request.window) tryWiderBox(r, c, k, kernel, best);
                    }
                    if (best.window == 0 && AUTO_FARTHEST_WINDOW > request.window && gapOutgrows(r, c)) {
                        tryWiderBox(r, c, AUTO_FARTHEST_WINDOW, kernel, best);
                    }
                    if (best.window != 0) write(request, &i, &best.window, &best.sum, 1);
                }
            }
        });
    }

private:
    struct Demodulated {
        std::int64_t re, im, clear;
        float rateX, rateY;
    };

    // The widening's best box so far (window 0: none qualifies yet).
    struct WidenedBox {
        std::int32_t window = 0;
        Demodulated sum{};
        double variance = AUTO_WIDEN_VARIANCE;
    };
    // The window x window box at (r, c), with its own rate, replaces `best` where it
    // qualifies: squared coherence AUTO_WIDE_COHERENCE2 or more, and a variance below
    // best's (or equal to the limit where none qualified yet).
    void tryWiderBox(std::int64_t r, std::int64_t c, std::int32_t window, RowKernel kernel, WidenedBox &best) {
        // A box with fewer than two clear pixels has no coherence: its count alone, from
        // the table, saves the sum.
        if (products_.box(r, c, y_.halfOf(window), x_.halfOf(window)).clear < 2) return;
        const Demodulated sum =
            kernel == RowKernel::perPixel ? demodulate(r, c, window, true) : demodulateAlongRows(r, c, window, kernel);
        const double coherence2 =
            demodulatedCoherence2(static_cast<double>(sum.re), static_cast<double>(sum.im), sum.clear);
        if (!(coherence2 >= AUTO_WIDE_COHERENCE2)) return;
        const double variance = autoCriterion(coherence2, sum.clear);
        if (variance < best.variance || (best.window == 0 && variance == best.variance)) {
            best = WidenedBox{window, sum, variance};
        }
    }
    // Whether fewer than AUTO_FARTHEST_CLEAR_SHARE of the pixels of the widest of
    // AUTO_WIDER_WINDOWS around (r, c) are clear (its nominal pixel count: clipped at an
    // edge, a box counts as less clear).
    bool gapOutgrows(std::int64_t r, std::int64_t c) const {
        const std::int64_t hy = y_.halfOf(MAX_FRINGE_WINDOW), hx = x_.halfOf(MAX_FRINGE_WINDOW);
        const double pixels = static_cast<double>((2 * hy + 1) * (2 * hx + 1));
        return static_cast<double>(products_.box(r, c, hy, hx).clear) < AUTO_FARTHEST_CLEAR_SHARE * pixels;
    }
    // From factors d at cosines[d * step].
    static float rateOf(const std::int32_t *cosines, const std::int32_t *sines, std::int64_t half,
                        std::int64_t step = 1) {
        if (half < 1) return 0.0f;
        return atan2AsFloat(static_cast<double>(sines[step]), static_cast<double>(cosines[step]));
    }

    // The neighbour products whose angles are the fringe rates of the window x window box
    // around (r, c).
    // `coherentArea`, where given, receives whether the far box's products are coherent
    // along both axes.
    ProductSum rateProducts(std::int64_t r, std::int64_t c, std::int32_t window, bool ownRate,
                            bool *coherentArea = nullptr) const {
        if (ownRate) return products_.box(r, c, y_.halfOf(window), x_.halfOf(window));
        const std::int32_t nearWindow = fringeRateWindow(window, false);
        const std::int32_t farWindow = fringeRateWindow(window, true);
        const ProductSum nearSum = products_.box(r, c, y_.halfOf(nearWindow), x_.halfOf(nearWindow));
        ProductSum products = products_.box(r, c, y_.halfOf(farWindow), x_.halfOf(farWindow));
        if (coherentArea) {
            *coherentArea = rateIsClear(products.xr, products.xi, products.clear) &&
                            rateIsClear(products.yr, products.yi, products.clear);
        }
        const bool nearX = rateIsClear(nearSum.xr, nearSum.xi, nearSum.clear);
        const bool nearY = rateIsClear(nearSum.yr, nearSum.yi, nearSum.clear);
        if (nearX) products.xr = nearSum.xr, products.xi = nearSum.xi;
        if (nearY) products.yr = nearSum.yr, products.yi = nearSum.yi;
        return products;
    }

    // What every group of lanes of one pass shares: the windows' half-widths, and those
    // of the nested boxes t = first .. count - 1 (the request's window alone without
    // chooseWindow).
    struct LaneShape {
        std::int64_t hx, hy;
        std::int32_t first, count;
        std::int64_t hxOf[MAX_FRINGE_HALF + 1], hyOf[MAX_FRINGE_HALF + 1];
    };
    LaneShape laneShapeOf(const FringeRequest &request) const {
        LaneShape shape{};
        const std::int32_t least = request.chooseWindow ? AUTO_SMALLEST_WINDOW : request.window;
        shape.hx = x_.halfOf(request.window);
        shape.hy = y_.halfOf(request.window);
        shape.first = least / 2;
        shape.count = request.window / 2 + 1;
        for (std::int32_t t = shape.first; t < shape.count; ++t) {
            shape.hxOf[t] = x_.halfOf(2 * t + 1);
            shape.hyOf[t] = y_.halfOf(2 * t + 1);
        }
        return shape;
    }

    // For the pixels (r, c + k), k < `live`: rateProducts, the x rates in re[k], im[k] and
    // the y rates in re[L + k], im[L + k], whether the far box's products are coherent
    // along both axes in coherentArea[k], and the clear count of every nested box t in
    // clears[t * L + k]. Lanes past `live` keep zeros. Where the widest of the boxes lies
    // inside the image for all L lanes, so do all the others: they read the planes
    // directly.
    template <int L>
    void laneProducts(const LaneShape &shape, std::int64_t r, std::int64_t c, std::int32_t window, int live,
                      std::int64_t *re, std::int64_t *im, bool *coherentArea, std::int64_t *clears) const {
        const std::int32_t nearWindow = fringeRateWindow(window, false);
        const std::int32_t farWindow = fringeRateWindow(window, true);
        const std::int64_t nhy = y_.halfOf(nearWindow), nhx = x_.halfOf(nearWindow);
        const std::int64_t fhy = y_.halfOf(farWindow), fhx = x_.halfOf(farWindow);
        std::int64_t near[ProductPlanes::FIELDS][L], far[ProductPlanes::FIELDS][L];
        if (products_.lanesInside(r, c, std::max(nhy, fhy), std::max(nhx, fhx), L)) {
            for (int field = 0; field < ProductPlanes::FIELDS; ++field) {
                const auto which = static_cast<ProductPlanes::Field>(field);
                products_.insideLaneBoxes<L>(which, r, c, nhy, nhx, near[field]);
                products_.insideLaneBoxes<L>(which, r, c, fhy, fhx, far[field]);
            }
            for (std::int32_t t = shape.first; t < shape.count; ++t) {
                products_.insideLaneBoxes<L>(ProductPlanes::CLEAR, r, c, shape.hyOf[t], shape.hxOf[t], clears + t * L);
            }
        } else {
            for (int k = 0; k < L; ++k) {
                ProductSum n{}, f{};
                if (k < live) {
                    n = products_.box(r, c + k, nhy, nhx);
                    f = products_.box(r, c + k, fhy, fhx);
                }
                near[ProductPlanes::XR][k] = n.xr, near[ProductPlanes::XI][k] = n.xi;
                near[ProductPlanes::YR][k] = n.yr, near[ProductPlanes::YI][k] = n.yi;
                near[ProductPlanes::CLEAR][k] = n.clear;
                far[ProductPlanes::XR][k] = f.xr, far[ProductPlanes::XI][k] = f.xi;
                far[ProductPlanes::YR][k] = f.yr, far[ProductPlanes::YI][k] = f.yi;
                far[ProductPlanes::CLEAR][k] = f.clear;
                for (std::int32_t t = shape.first; t < shape.count; ++t) {
                    clears[t * L + k] = k < live ? products_.box(r, c + k, shape.hyOf[t], shape.hxOf[t]).clear : 0;
                }
            }
        }
        for (int k = 0; k < L; ++k) {
            re[k] = 0, im[k] = 0, re[L + k] = 0, im[L + k] = 0;
            coherentArea[k] = false;
            if (k >= live) continue;
            const std::int64_t clear = near[ProductPlanes::CLEAR][k];
            const bool nearX = rateIsClear(near[ProductPlanes::XR][k], near[ProductPlanes::XI][k], clear);
            const bool nearY = rateIsClear(near[ProductPlanes::YR][k], near[ProductPlanes::YI][k], clear);
            re[k] = (nearX ? near : far)[ProductPlanes::XR][k];
            im[k] = (nearX ? near : far)[ProductPlanes::XI][k];
            re[L + k] = (nearY ? near : far)[ProductPlanes::YR][k];
            im[L + k] = (nearY ? near : far)[ProductPlanes::YI][k];
            const std::int64_t farClear = far[ProductPlanes::CLEAR][k];
            coherentArea[k] = rateIsClear(far[ProductPlanes::XR][k], far[ProductPlanes::XI][k], farClear) &&
                              rateIsClear(far[ProductPlanes::YR][k], far[ProductPlanes::YI][k], farClear);
        }
    }

    // The fringe rate's demodulation factors of the window x window box around (r, c).
    struct Factors {
        std::int64_t hx, hy;
        std::int32_t cx[MAX_FRINGE_BOX_HALF + 1], sx[MAX_FRINGE_BOX_HALF + 1];
        std::int32_t cy[MAX_FRINGE_BOX_HALF + 1], sy[MAX_FRINGE_BOX_HALF + 1];
    };
    // A widened box of "auto" takes the rate of its own box (`ownRate`).
    void factorsAt(std::int64_t r, std::int64_t c, std::int32_t window, Factors &f,
                   bool ownRate = false, bool *coherentArea = nullptr) {
        f.hx = x_.halfOf(window);
        f.hy = y_.halfOf(window);
        const ProductSum products = rateProducts(r, c, window, ownRate, coherentArea);
        demodulationFactors(products.xr, products.xi, static_cast<std::int32_t>(f.hx), f.cx, f.sx);
        demodulationFactors(products.yr, products.yi, static_cast<std::int32_t>(f.hy), f.cy, f.sy);
    }

    // The demodulation factors along x of a box of half-width f.hx, for dx = -hx .. hx:
    // e^{-i g dx} turns z into (z.re C + z.im S) + i (z.im C - z.re S).
    static void rowFactors(const Factors &f, double *cosines, double *sines) {
        for (std::int64_t dx = -f.hx; dx <= f.hx; ++dx) {
            cosines[dx + f.hx] = f.cx[dx < 0 ? -dx : dx];
            sines[dx + f.hx] = dx < 0 ? -f.sx[-dx] : f.sx[dx];
        }
    }

    // The columns of the box around column c, where it does not lie inside the image.
    struct BoxColumns {
        bool inside;
        std::int64_t first;
        std::int64_t span;
        std::int64_t at[MAX_FRINGE_BOX];
    };
    BoxColumns boxColumns(std::int64_t c, std::int64_t hx) const {
        BoxColumns b;
        b.inside = c - hx >= 0 && c + hx < width_;
        b.first = c - hx;
        b.span = 2 * hx + 1;
        if (!b.inside) {
            for (std::int64_t dx = -hx; dx <= hx; ++dx) b.at[dx + hx] = x_.at(c, dx);
        }
        return b;
    }
    // The phasors of the box's columns on one row: the image's own where the box lies
    // inside, else gathered into `re`, `im` (0 outside the image).
    void rowPhasors(std::int64_t row, const BoxColumns &b, double *re, double *im,
                    const double *&rowRe, const double *&rowIm) const {
        const double *lineRe = real_.data() + row * stride_ + ROW_PAD;
        const double *lineIm = imaginary_.data() + row * stride_ + ROW_PAD;
        if (b.inside) {
            rowRe = lineRe + b.first;
            rowIm = lineIm + b.first;
            return;
        }
        for (std::int64_t j = 0; j < b.span; ++j) {
            const std::int64_t column = b.at[j];
            re[j] = column < 0 ? 0.0 : lineRe[column];
            im[j] = column < 0 ? 0.0 : lineIm[column];
        }
        rowRe = re;
        rowIm = im;
    }

    // The demodulated sum of the window x window box around (r, c), row by row.
    Demodulated demodulate(std::int64_t r, std::int64_t c, std::int32_t window, bool ownRate = false) {
        Factors f;
        factorsAt(r, c, window, f, ownRate);
        const std::int64_t hx = f.hx, hy = f.hy;
        double fc[MAX_FRINGE_BOX], fs[MAX_FRINGE_BOX];
        rowFactors(f, fc, fs);
        const BoxColumns columns = boxColumns(c, hx);
        Demodulated sum{};
        sum.clear = products_.box(r, c, hy, hx).clear;
        if (wantRates_) {
            sum.rateX = rateOf(f.cx, f.sx, hx);
            sum.rateY = rateOf(f.cy, f.sy, hy);
        }
        double gatheredRe[MAX_FRINGE_BOX], gatheredIm[MAX_FRINGE_BOX];
        for (std::int64_t dy = -hy; dy <= hy; ++dy) {
            const std::int64_t row = y_.at(r, dy);
            if (row < 0) continue;
            const double *re, *im;
            rowPhasors(row, columns, gatheredRe, gatheredIm, re, im);
            double a, b;
            demodulatedRowSum(columns.span, re, im, fc, fs, a, b);
            const auto rowRe = static_cast<std::int64_t>(a), rowIm = static_cast<std::int64_t>(b);
            const std::int64_t C = f.cy[dy < 0 ? -dy : dy];
            const std::int64_t S = dy < 0 ? -f.sy[-dy] : f.sy[dy];
            sum.re += rowRe * C + rowIm * S;
            sum.im += rowIm * C - rowRe * S;
        }
        return sum;
    }

    // The demodulated sums of the k x k boxes around (r, c) for every odd k from `least`
    // up to `window` (sums[k / 2]), all with the fringe rate of the window x window box,
    // in one pass: each row is summed outwards from the centre column, ring by ring;
    // `coherentArea` as rateProducts'.
    void demodulateNested(std::int64_t r, std::int64_t c, std::int32_t least, std::int32_t window,
                          Demodulated *sums, bool &coherentArea) {
        Factors f;
        factorsAt(r, c, window, f, false, &coherentArea);
        const std::int32_t first = least / 2, count = window / 2 + 1;
        std::int64_t hxOf[MAX_FRINGE_HALF + 1], hyOf[MAX_FRINGE_HALF + 1];
        for (std::int32_t t = first; t < count; ++t) {
            hxOf[t] = x_.halfOf(2 * t + 1);
            hyOf[t] = y_.halfOf(2 * t + 1);
            sums[t] = Demodulated{};
            sums[t].clear = products_.box(r, c, hyOf[t], hxOf[t]).clear;
        }
        const std::int64_t hx = f.hx;
        double fc[MAX_FRINGE_WINDOW], fs[MAX_FRINGE_WINDOW];
        rowFactors(f, fc, fs);
        const BoxColumns columns = boxColumns(c, hx);
        double gatheredRe[MAX_FRINGE_WINDOW], gatheredIm[MAX_FRINGE_WINDOW];
        for (std::int64_t dy = -f.hy; dy <= f.hy; ++dy) {
            const std::int64_t row = y_.at(r, dy);
            if (row < 0) continue;
            const double *re, *im;
            rowPhasors(row, columns, gatheredRe, gatheredIm, re, im);
            double ringRe[MAX_FRINGE_HALF + 1], ringIm[MAX_FRINGE_HALF + 1];
            demodulatedRingSums(columns.span, re, im, fc, fs, ringRe, ringIm);
            const std::int64_t C = f.cy[dy < 0 ? -dy : dy];
            const std::int64_t S = dy < 0 ? -f.sy[-dy] : f.sy[dy];
            const std::int64_t distance = dy < 0 ? -dy : dy;
            for (std::int32_t t = first; t < count; ++t) {
                if (distance > hyOf[t]) continue;
                const std::int64_t h = hxOf[t];
                const auto partRe = static_cast<std::int64_t>(ringRe[h]);
                const auto partIm = static_cast<std::int64_t>(ringIm[h]);
                sums[t].re += partRe * C + partIm * S;
                sums[t].im += partIm * C - partRe * S;
            }
        }
    }

    // The same sum as demodulate's with ownRate, each row summed in lanes along it.
    Demodulated demodulateAlongRows(std::int64_t r, std::int64_t c, std::int32_t window, RowKernel kernel) {
        Factors f;
        factorsAt(r, c, window, f, true);
        const std::int64_t hx = f.hx, hy = f.hy;
        const std::int64_t span = 2 * hx + 1;
        const std::int64_t lanes = (span + GUIDE_LANES - 1) / GUIDE_LANES * GUIDE_LANES;
        double fc[MAX_FRINGE_BOX + GUIDE_LANES], fs[MAX_FRINGE_BOX + GUIDE_LANES];
        rowFactors(f, fc, fs);
        for (std::int64_t j = span; j < lanes; ++j) fc[j] = 0.0, fs[j] = 0.0;
        std::int64_t rows[MAX_FRINGE_BOX];
        for (std::int64_t dy = -hy; dy <= hy; ++dy) {
            const std::int64_t row = y_.at(r, dy);
            rows[dy + hy] = row < 0 ? -1 : row * stride_;
        }
        const RowBox box{real_.data() + ROW_PAD + c - hx, imaginary_.data() + ROW_PAD + c - hx, rows, hy, lanes,
                   fc, fs, f.cy, f.sy};
        Demodulated sum{};
        sum.clear = products_.box(r, c, hy, hx).clear;
        if (wantRates_) {
            sum.rateX = rateOf(f.cx, f.sx, hx);
            sum.rateY = rateOf(f.cy, f.sy, hy);
        }
        // One pixel's box: four lanes along its rows for every vector kernel.
        if (kernel == RowKernel::plain) {
            rowBoxSumPlain(box, sum.re, sum.im);
        } else {
            rowBoxSumWide(box, sum.re, sum.im);
        }
        return sum;
    }

    // The pixels c .. c + L - 1 of row r (those inside the image), their boxes summed in
    // lanes; `rows`: per dy + hy the offset of row r + dy in the phasor rows (-1: none).
    template <int L>
    PHASEMERGE_GUIDE_INLINE void pixelLanes(const FringeRequest &request, const LaneShape &shape,
                                            const std::int64_t *rows, std::int64_t r, std::int64_t c,
                                            RowKernel kernel) {
        const std::int32_t first = shape.first, count = shape.count;
        const std::int64_t hx = shape.hx, hy = shape.hy;
        const int live = static_cast<int>(std::min<std::int64_t>(L, width_ - c));
        // The factors of the x rates in channels 0 .. L - 1, of the y rates in L .. 2L - 1;
        // a masked lane, or one past the image, takes the factors of a zero rate and its
        // sums are not read.
        bool clear[L];
        for (int k = 0; k < L; ++k) clear[k] = k < live && mask_[r * width_ + c + k] == 0;
        std::int64_t rateRe[2 * L], rateIm[2 * L];
        bool coherentArea[L];
        std::int64_t clears[(MAX_FRINGE_HALF + 1) * L];
        laneProducts<L>(shape, r, c, request.window, live, rateRe, rateIm, coherentArea, clears);
        std::int32_t cosines[(MAX_FRINGE_HALF + 1) * 2 * L], sines[(MAX_FRINGE_HALF + 1) * 2 * L];
        const auto half = static_cast<std::int32_t>(std::max(hx, hy));
        // Eight lanes are the AVX-512 kernels' (fringe_guide_lanes.h); four, the others'.
        if constexpr (L == WIDE8_LANES) {
            laneFactorsWide8(rateRe, rateIm, half, cosines, sines);
        } else if (kernel == RowKernel::wide) {
            laneFactorsWide(rateRe, rateIm, half, cosines, sines);
        } else {
            laneFactorsPlain(rateRe, rateIm, half, cosines, sines);
        }
        double cx[MAX_FRINGE_WINDOW * L], sx[MAX_FRINGE_WINDOW * L];
        double cy[MAX_FRINGE_WINDOW * L], sy[MAX_FRINGE_WINDOW * L];
        for (std::int64_t d = 0; d <= hx; ++d) {
            for (int k = 0; k < L; ++k) {
                const double C = cosines[d * 2 * L + k], S = sines[d * 2 * L + k];
                cx[(hx - d) * L + k] = C, sx[(hx - d) * L + k] = -S;
                cx[(hx + d) * L + k] = C, sx[(hx + d) * L + k] = S;
            }
        }
        for (std::int64_t d = 0; d <= hy; ++d) {
            for (int k = 0; k < L; ++k) {
                const double C = cosines[d * 2 * L + L + k], S = sines[d * 2 * L + L + k];
                cy[(hy - d) * L + k] = C, sy[(hy - d) * L + k] = -S;
                cy[(hy + d) * L + k] = C, sy[(hy + d) * L + k] = S;
            }
        }
        double re[(MAX_FRINGE_HALF + 1) * L], im[(MAX_FRINGE_HALF + 1) * L];
        std::int64_t sumRe[(MAX_FRINGE_HALF + 1) * L], sumIm[(MAX_FRINGE_HALF + 1) * L];
        const LaneBoxes boxes{real_.data() + ROW_PAD + c, imaginary_.data() + ROW_PAD + c, rows, hx, hy,
                              first, count, shape.hxOf, shape.hyOf, cx, sx, cy, sy, re, im, sumRe, sumIm};
        const bool inDouble = boxSumsInDouble(hx, hy);
        if constexpr (L == WIDE8_LANES) {
            laneBoxSumsWide8(boxes);
        } else if (kernel == RowKernel::wide) {
            laneBoxSumsWide(boxes);
        } else {
            laneBoxSumsPlain(boxes);
        }
        // The variances of every box of every lane in one call, so that the lanes'
        // divisions and square roots overlap (a masked lane's are not read).
        double variances[(MAX_FRINGE_HALF + 1) * L];
        if (request.chooseWindow) {
            double n[(MAX_FRINGE_HALF + 1) * L];
            for (std::int32_t j = first * L; j < count * L; ++j) n[j] = static_cast<double>(clears[j]);
            const std::int64_t values = (count - first) * L;
            if constexpr (L == WIDE8_LANES) {
                autoVariancesWide8(re + first * L, im + first * L, n + first * L, values, variances + first * L);
            } else if (kernel == RowKernel::wide) {
                autoVariancesWide(re + first * L, im + first * L, n + first * L, values, variances + first * L);
            } else {
                autoVariancesPlain(re + first * L, im + first * L, n + first * L, values, variances + first * L);
            }
        }
        std::int64_t pixels[L];
        std::int32_t chosen[L];
        Demodulated best[L];
        int chosenCount = 0;
        for (int k = 0; k < live; ++k) {
            const std::int64_t i = r * width_ + c + k;
            if (!clear[k]) {
                maskedPixel(request, i);
                continue;
            }
            // As choose: ascending, replacing only on a strictly smaller variance.
            std::int32_t t = count - 1, window = request.window;
            if (request.chooseWindow) {
                double bestVariance = std::numeric_limits<double>::infinity();
                double leastVariance = bestVariance;
                const std::int32_t end = std::min(count, candidateWindows(request, coherentArea[k]) / 2 + 1);
                t = end - 1, window = 2 * t + 1;
                for (std::int32_t u = first; u < count; ++u) {
                    const double variance = variances[u * L + k];
                    if (u < end && variance < bestVariance) bestVariance = variance, t = u, window = 2 * u + 1;
                    if (variance < leastVariance) leastVariance = variance;
                }
                if (doubtful_) doubtful_[i] = !(leastVariance <= AUTO_WIDEN_VARIANCE);
            }
            const std::int32_t j = t * L + k;
            Demodulated &sum = best[chosenCount];
            sum = Demodulated{inDouble ? static_cast<std::int64_t>(re[j]) : sumRe[j],
                              inDouble ? static_cast<std::int64_t>(im[j]) : sumIm[j], clears[j], 0.0f, 0.0f};
            // The nested boxes of "auto" carry no rate, as in demodulateNested.
            if (wantRates_ && !request.chooseWindow) {
                sum.rateX = rateOf(cosines + k, sines + k, hx, 2 * L);
                sum.rateY = rateOf(cosines + L + k, sines + L + k, hy, 2 * L);
            }
            pixels[chosenCount] = i;
            chosen[chosenCount] = window;
            ++chosenCount;
        }
        if (chosenCount > 0) write(request, pixels, chosen, best, chosenCount);
    }

    // The groups of a row, built for the kernel's instructions.
    PHASEMERGE_GUIDE_WIDE8_TARGET void rowLanesWide8(const FringeRequest &request, const LaneShape &shape,
                                                     const std::int64_t *rows, std::int64_t r) {
        for (std::int64_t c = 0; c < width_; c += WIDE8_LANES) {
            pixelLanes<WIDE8_LANES>(request, shape, rows, r, c, RowKernel::wide8);
        }
    }
    PHASEMERGE_GUIDE_WIDE_TARGET void rowLanesWide(const FringeRequest &request, const LaneShape &shape,
                                                   const std::int64_t *rows, std::int64_t r) {
        for (std::int64_t c = 0; c < width_; c += GUIDE_LANES) {
            pixelLanes<GUIDE_LANES>(request, shape, rows, r, c, RowKernel::wide);
        }
    }
    void rowLanesPlain(const FringeRequest &request, const LaneShape &shape, const std::int64_t *rows,
                       std::int64_t r) {
        for (std::int64_t c = 0; c < width_; c += GUIDE_LANES) {
            pixelLanes<GUIDE_LANES>(request, shape, rows, r, c, RowKernel::plain);
        }
    }

    static double autoVarianceOf(const Demodulated &sum) {
        return autoCriterion(
            demodulatedCoherence2(static_cast<double>(sum.re), static_cast<double>(sum.im), sum.clear), sum.clear);
    }

    void maskedPixel(const FringeRequest &request, std::int64_t i) {
        if (request.guide) request.guide[i] = wrapped_[i];
        if (request.noise) request.noise[i] = std::numeric_limits<float>::quiet_NaN();
        if (request.windows) request.windows[i] = 0;
        if (request.rateX) request.rateX[i] = 0.0f;
        if (request.rateY) request.rateY[i] = 0.0f;
        if (doubtful_) doubtful_[i] = 1;
    }

    void pixel(const FringeRequest &request, std::int64_t r, std::int64_t c) {
        const std::int64_t i = r * width_ + c;
        if (mask_[i] != 0) {
            maskedPixel(request, i);
            return;
        }
        Demodulated sums[MAX_FRINGE_HALF + 1];
        double variances[MAX_FRINGE_HALF + 1];
        bool coherentArea = false;
        if (!request.chooseWindow) {
            sums[request.window / 2] = demodulate(r, c, request.window);
        } else {
            demodulateNested(r, c, AUTO_SMALLEST_WINDOW, request.window, sums, coherentArea);
            for (std::int32_t k = AUTO_SMALLEST_WINDOW; k <= request.window; k += 2) {
                variances[k / 2] = autoVarianceOf(sums[k / 2]);
            }
        }
        choose(request, i, sums, variances, coherentArea);
    }

    // The largest window "auto" considers at a pixel whose far rate box is (coherentArea)
    // or is not coherent along both axes.
    static std::int32_t candidateWindows(const FringeRequest &request, bool coherentArea) {
        return coherentArea ? std::min(request.window, AUTO_COHERENT_WINDOW) : request.window;
    }

    // The pixel's outputs from the sums of its boxes, sums[k / 2] for the window k (only
    // the request's window without chooseWindow), and with chooseWindow their
    // autoVarianceOf, variances[k / 2], and coherentArea as rateProducts'.
    void choose(const FringeRequest &request, std::int64_t i, const Demodulated *sums, const double *variances,
                bool coherentArea) {
        Demodulated best;
        const std::int32_t chosen = chosenWindow(request, i, sums, variances, coherentArea, best);
        write(request, &i, &chosen, &best, 1);
    }

    // choose's window and its sums (best); marks the doubtful pixels, those where no
    // window up to the request's, candidate or not, leaves a small enough variance.
    std::int32_t chosenWindow(const FringeRequest &request, std::int64_t i, const Demodulated *sums,
                              const double *variances, bool coherentArea, Demodulated &best) {
        std::int32_t chosen = request.window;
        best = sums[request.window / 2];
        if (request.chooseWindow) {
            // Ascending, replacing only on a strictly smaller variance: ties keep the
            // smaller window; where no candidate is measurable the largest stays.
            double bestVariance = std::numeric_limits<double>::infinity();
            double leastVariance = bestVariance;
            const std::int32_t largest = candidateWindows(request, coherentArea);
            chosen = largest;
            best = sums[largest / 2];
            for (std::int32_t k = AUTO_SMALLEST_WINDOW; k <= request.window; k += 2) {
                const double variance = variances[k / 2];
                if (k <= largest && variance < bestVariance) {
                    bestVariance = variance;
                    chosen = k;
                    best = sums[k / 2];
                }
                if (variance < leastVariance) leastVariance = variance;
            }
            if (doubtful_) doubtful_[i] = !(leastVariance <= AUTO_WIDEN_VARIANCE);
        }
        return chosen;
    }

    // The outputs of `count` pixels (at most MAX_FRINGE_LANES): pixels[j] from the window
    // chosen[j] and its sums best[j], the angles and the noises each in one batch.
    void write(const FringeRequest &request, const std::int64_t *pixels, const std::int32_t *chosen,
               const Demodulated *best, int count) {
        static_assert(MAX_FRINGE_LANES <= ROUNDED_BATCH, "a group's outputs fit one batch");
        float guide[MAX_FRINGE_LANES], noise[MAX_FRINGE_LANES];
        if (request.guide) {
            double y[MAX_FRINGE_LANES], x[MAX_FRINGE_LANES];
            for (int j = 0; j < count; ++j) {
                y[j] = static_cast<double>(best[j].im);
                x[j] = static_cast<double>(best[j].re);
            }
            atan2AsFloatBatch(y, x, guide, count);
        }
        if (request.noise) {
            double coherence2[MAX_FRINGE_LANES];
            for (int j = 0; j < count; ++j) {
                coherence2[j] = demodulatedCoherence2(static_cast<double>(best[j].re),
                                                      static_cast<double>(best[j].im), best[j].clear);
            }
            phaseNoisesOf(coherence2, noise, count);
        }
        for (int j = 0; j < count; ++j) {
            const std::int64_t i = pixels[j];
            if (request.guide) request.guide[i] = guide[j];
            if (request.noise) request.noise[i] = noise[j];
            if (request.windows) request.windows[i] = static_cast<std::int8_t>(chosen[j]);
            if (request.rateX) request.rateX[i] = best[j].rateX;
            if (request.rateY) request.rateY[i] = best[j].rateY;
        }
    }

    const float *wrapped_;
    const unsigned char *mask_;
    std::int64_t width_, height_;
    BoxAxis x_, y_;
    // The phasor rows carry ROW_PAD columns on each side, so that a box's row, and the
    // lanes past it, are contiguous at every column: the columns across a wrapping edge,
    // else zeros.
    static constexpr std::int64_t ROW_PAD = MAX_FRINGE_BOX_HALF + MAX_FRINGE_LANES;
    std::int64_t stride_;
    bool wantRates_ = false;
    unsigned char *doubtful_ = nullptr;
    // Tables filled by the workers before they are read: no zeroing on the calling thread.
    CountedTable<FringePhasor> phasors_;
    // The same phasors as doubles in padded rows of stride_, for the demodulated row sums
    // (exact integers).
    CountedTable<double> real_, imaginary_;
    ProductPlanes products_;
};

}  // namespace

bool fringeGuide(const float *wrapped, const unsigned char *mask, const Geometry &g,
                 const FringeRequest &request, int workers) {
    const int threads = stageThreads(workers, g.pixelCount());
    if (!request.chooseWindow) {
        FringePass pass(wrapped, mask, g);
        if (!pass.prepare(threads)) return false;
        pass.run(request, threads);
        return true;
    }
    CountedTable<unsigned char> doubtful;
    if (!doubtful.allocate(g.pixelCount())) return false;
    bool widens = false;
    {
        FringePass pass(wrapped, mask, g);
        if (!pass.prepare(threads)) return false;
        pass.run(request, threads, doubtful.data());
    }
    for (std::int64_t i = 0; i < g.pixelCount() && !widens; ++i) widens = doubtful[i] != 0 && mask[i] == 0;
    if (!widens) return true;
    FringePass wide(wrapped, doubtful.data(), g);
    if (!wide.prepare(threads)) return false;
    wide.widen(request, mask, threads);
    return true;
}

bool guideSettingsAreValid(std::int32_t mode, std::int32_t window, std::int64_t depth) {
    switch (mode) {
    case PHASEMERGE_SMOOTH_BOX:
        return window == 0 || smoothWindowIsValid(window);
    case PHASEMERGE_SMOOTH_FRINGE:
        return window == 0 || (window >= 1 && window <= MAX_FRINGE_WINDOW && window % 2 == 1);
    case PHASEMERGE_SMOOTH_AUTO:
        return window == 0 || (depth == 1 && window >= AUTO_SMALLEST_WINDOW &&
                               window <= MAX_FRINGE_WINDOW && window % 2 == 1);
    default:
        return false;
    }
}

bool makeGuide(const float *wrapped, const unsigned char *mask, const Geometry &g,
               std::int32_t window, std::int32_t mode, float *guide, int workers) {
    if (mode == PHASEMERGE_SMOOTH_BOX) return smoothPhases(wrapped, mask, g, window, guide, workers);
    if (g.depth > 1) return volumeFringeGuide(wrapped, mask, g, window, guide, workers);
    FringeRequest request;
    request.window = window;
    request.chooseWindow = mode == PHASEMERGE_SMOOTH_AUTO;
    request.guide = guide;
    return fringeGuide(wrapped, mask, g, request, workers);
}

}  // namespace phasemerge

extern "C" int phasemergeMaxFringeWindow(void) { return phasemerge::MAX_FRINGE_WINDOW; }
