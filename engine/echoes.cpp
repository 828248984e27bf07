// The per-voxel stages of multi-echo phase (echoes.h). Voxels are taken in blocks: the
// arithmetic of one echo runs over a block of voxels before the next echo, which reads
// each echo of either layout in runs and keeps a block's fit sums in the cache.
#include "echoes.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "parallel.h"

namespace phasemerge {

namespace {

constexpr double TURN = 6.283185307179586;  // 2 pi, the closest double
constexpr std::int64_t BLOCK = 256;         // voxels per block

std::int64_t blocksOf(std::int64_t voxels) { return (voxels + BLOCK - 1) / BLOCK; }

// The chunks for `voxels` voxels of `echoes` echoes each.
int echoThreads(int workers, std::int64_t echoes, std::int64_t voxels) {
    return stageThreads(resolveWorkers(workers), echoes * voxels);
}

// Runs body(begin, end) over runs of `run` items of [0, count) on `threads` threads,
// each thread taking the next run as it finishes one: a thread that the system holds
// back then delays the others by one run at most. Items are independent, so which
// thread takes which changes nothing.
template <class Body>
void inRuns(int threads, std::int64_t count, std::int64_t run, Body body) {
    std::atomic<std::int64_t> next{0};
    parallelChunks(threads, 0, threads, [&](std::int64_t, std::int64_t, int) {
        for (;;) {
            const std::int64_t begin = next.fetch_add(run, std::memory_order_relaxed);
            if (begin >= count) return;
            body(begin, std::min(count, begin + run));
        }
    });
}

// Runs body(first, last) over the blocks of voxels [0, voxels), 16 blocks at a time.
template <class Body>
void overBlocks(int threads, std::int64_t voxels, Body body) {
    inRuns(threads, blocksOf(voxels), 16, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t block = begin; block < end; ++block) {
            body(block * BLOCK, std::min(voxels, (block + 1) * BLOCK));
        }
    });
}

// A float's bits as a signed integer. Their order is the order of the values, except
// that -0 comes before +0 and NaNs lie beyond the infinities of their sign; comparing
// them keeps floating-point comparisons, which the compiler will not turn into selects,
// out of the loops below, so that those loops vectorise.
template <class T>
auto orderedBits(T x) {
    std::conditional_t<sizeof(T) == 8, std::int64_t, std::int32_t> bits;
    static_assert(sizeof bits == sizeof x, "a float of 4 or 8 bytes");
    std::memcpy(&bits, &x, sizeof x);
    return bits;
}

// The whole number nearest x, ties to even: rint in the default rounding mode, written
// out so that it vectorises. At and above 2^(digits - 1) every value is whole (and NaN
// stays NaN).
template <class T>
T nearestWhole(T x) {
    const T big = static_cast<T>(std::int64_t{1} << (std::numeric_limits<T>::digits - 1));
    const T size = std::fabs(x);
    const T whole = std::copysign((size + big) - big, x);
    return orderedBits(size) < orderedBits(big) ? whole : x;
}

// An echo's fit weight: its magnitude, at least `floor` (or 1 where it is not positive
// and there is no floor), squared in the magnitude's precision. The magnitude is finite
// and not negative (or -0) at every included voxel, where these comparisons of bits are
// those of the values.
template <class Magnitude>
Magnitude weightOf(Magnitude m, Magnitude floor, bool floored) {
    const Magnitude one = 1;
    const auto bits = orderedBits(m);
    m = floored ? (bits < orderedBits(floor) ? floor : m) : (bits > 0 ? m : one);
    return m * m;
}

}  // namespace

template <class T>
void surveyPhase(EchoTable<const T> phase, std::int64_t echoes, std::int64_t voxels, std::uint8_t *bad,
                 int workers) {
    overBlocks(echoThreads(workers, echoes, voxels), voxels, [&](std::int64_t first, std::int64_t last) {
        double total[BLOCK] = {};
        for (std::int64_t e = 0; e < echoes; ++e) {
            for (std::int64_t v = first; v < last; ++v) total[v - first] += static_cast<double>(phase.at(e, v));
        }
        for (std::int64_t v = first; v < last; ++v) bad[v] = std::isfinite(total[v - first]) ? 0 : 1;
    });
}

template <class T>
void surveyMagnitude(EchoTable<const T> magnitude, std::int64_t echoes, std::int64_t voxels, std::uint8_t *bad,
                     double *rootMeanSquare, int workers) {
    overBlocks(echoThreads(workers, echoes, voxels), voxels, [&](std::int64_t first, std::int64_t last) {
        double total[BLOCK] = {};
        bool negative[BLOCK] = {};
        for (std::int64_t e = 0; e < echoes; ++e) {
            for (std::int64_t v = first; v < last; ++v) {
                const double m = static_cast<double>(magnitude.at(e, v));
                total[v - first] += m * m;
                negative[v - first] |= !(m >= 0);
            }
        }
        for (std::int64_t v = first; v < last; ++v) {
            const double sum = total[v - first];
            bad[v] = std::isfinite(sum) && !negative[v - first] ? 0 : 1;
            rootMeanSquare[v] = std::sqrt(sum / static_cast<double>(echoes));
        }
    });
}

template <class Work, class Magnitude>
void placeEchoes(const EchoPlan &plan, EchoTable<const Work> phase, EchoTable<const Magnitude> magnitude,
                 std::int64_t magnitudeEchoes, EchoTable<Work> out, Work *hz, Work *stdHz) {
    const Work turn = static_cast<Work>(TURN);
    const Work perTurn = static_cast<Work>(1 / TURN);
    const double turnWide = static_cast<double>(turn);
    const double perTurnWide = static_cast<double>(perTurn);
    const bool floored = plan.floor > 0;
    const Magnitude floor = static_cast<Magnitude>(plan.floor);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    overBlocks(echoThreads(plan.workers, plan.echoes, plan.voxels), plan.voxels, [&](std::int64_t first,
                                                                                    std::int64_t last) {
        // Every voxel of the block is computed and the excluded ones keep their input:
        // the loops then run without branches over contiguous copies of the block's
        // values, in either layout.
        const std::int64_t count = last - first;
        const std::uint8_t *included = plan.included + first;
        // The weighted sums of t^2, t y and y^2 over the echoes placed so far.
        double tt[BLOCK] = {};
        double ty[BLOCK] = {};
        double yy[BLOCK] = {};
        double weight[BLOCK];
        Work source[BLOCK];
        Work placed[BLOCK];
        Work result[BLOCK];
        for (std::int64_t k = 0; k < plan.echoes; ++k) {
            const std::int64_t e = plan.order[k];
            const double t = plan.times[e];
            const double tSquared = t * t;
            const Work tWork = static_cast<Work>(t);
            const double *offset = plan.offsets + (e % plan.offsetRows) * plan.voxels + first;
            for (std::int64_t i = 0; i < count; ++i) source[i] = phase.at(e, first + i);
            if (magnitude.data) {
                const std::int64_t me = magnitudeEchoes > 1 ? e : 0;
                for (std::int64_t i = 0; i < count; ++i) {
                    weight[i] = static_cast<double>(weightOf(magnitude.at(me, first + i), floor, floored));
                }
            } else {
                for (std::int64_t i = 0; i < count; ++i) weight[i] = 1.0;
            }
            if (k == 0) {
                // The template: the whole turns between its input and its spatial
                // unwrapping, in double.
                const double *start = plan.start + first;
                for (std::int64_t i = 0; i < count; ++i) {
                    const Work here = static_cast<Work>(start[i]);
                    const double steps =
                        nearestWhole(((static_cast<double>(here) + offset[i]) - static_cast<double>(source[i])) *
                                     perTurnWide) *
                        turnWide;
                    placed[i] = here;
                    result[i] = static_cast<Work>(static_cast<double>(source[i]) + steps);
                }
            } else {
                for (std::int64_t i = 0; i < count; ++i) {
                    const Work here = source[i] - static_cast<Work>(offset[i]);
                    Work steps = static_cast<Work>(ty[i] / tt[i]) * tWork;
                    steps -= here;
                    steps *= perTurn;
                    steps = nearestWhole(steps);
                    steps *= turn;
                    placed[i] = here + steps;
                    result[i] = source[i] + steps;
                }
            }
            for (std::int64_t i = 0; i < count; ++i) {
                const double y = static_cast<double>(placed[i]);
                const double wy = weight[i] * y;
                tt[i] += weight[i] * tSquared;
                ty[i] += wy * t;
                yy[i] += wy * y;
            }
            for (std::int64_t i = 0; i < count; ++i) out.at(e, first + i) = included[i] ? result[i] : source[i];
        }
        if (!hz) return;
        const double free = static_cast<double>(plan.echoes - 1);
        for (std::int64_t i = 0; i < count; ++i) {
            double b0 = nan;
            double error = nan;
            if (included[i]) {
                const double slope = ty[i] / tt[i];
                const double residual = yy[i] - slope * ty[i];
                b0 = slope / TURN;
                if (free > 0) {
                    const double kept = std::isnan(residual) ? residual : std::max(residual, 0.0);
                    error = std::sqrt(kept / free / tt[i]) / TURN;
                }
                if (!std::isfinite(b0)) b0 = error = nan;
            }
            hz[first + i] = static_cast<Work>(b0);
            stdHz[first + i] = static_cast<Work>(error);
        }
    });
}

void boxSums(float *values, float *scratch, const std::int64_t *shape, int ndim, std::int64_t size, int workers) {
    constexpr std::int64_t LANES = 256;  // floats of neighbouring lines summed together
    std::int64_t count = 1;
    for (int axis = 0; axis < ndim; ++axis) count *= shape[axis];
    const std::int64_t half = size / 2;
    const int threads = stageThreads(resolveWorkers(workers), count);
    for (int axis = 0; axis < ndim; ++axis) {
        // The array as (outer, n, lanes) floats: lanes runs over the later axes and the
        // real and imaginary parts, which are summed apart.
        const std::int64_t n = shape[axis];
        std::int64_t outer = 1;
        std::int64_t lanes = 2;
        for (int a = 0; a < axis; ++a) outer *= shape[a];
        for (int a = axis + 1; a < ndim; ++a) lanes *= shape[a];
        if (n == 0 || outer == 0 || lanes == 0) return;
        const std::int64_t groups = (lanes + LANES - 1) / LANES;
        inRuns(threads, outer * groups, 8, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t item = begin; item < end; ++item) {
                const std::int64_t o = item / groups;
                const std::int64_t l0 = (item % groups) * LANES;
                const std::int64_t l1 = std::min(lanes, l0 + LANES);
                float *in = values + o * n * lanes;
                float *sums = scratch + o * n * lanes;
                for (std::int64_t l = l0; l < l1; ++l) sums[l] = in[l];
                for (std::int64_t j = 1; j < n; ++j) {
                    const float *previous = sums + (j - 1) * lanes;
                    float *running = sums + j * lanes;
                    const float *value = in + j * lanes;
                    for (std::int64_t l = l0; l < l1; ++l) running[l] = previous[l] + value[l];
                }
                for (std::int64_t j = 0; j < n; ++j) {
                    const float *end_ = sums + std::min(j + half, n - 1) * lanes;
                    float *to = in + j * lanes;
                    if (j >= half + 1) {
                        const float *before = sums + (j - half - 1) * lanes;
                        for (std::int64_t l = l0; l < l1; ++l) to[l] = end_[l] - before[l];
                    } else {
                        for (std::int64_t l = l0; l < l1; ++l) to[l] = end_[l];
                    }
                }
            }
        });
    }
}

template void surveyPhase<float>(EchoTable<const float>, std::int64_t, std::int64_t, std::uint8_t *, int);
template void surveyPhase<double>(EchoTable<const double>, std::int64_t, std::int64_t, std::uint8_t *, int);
template void surveyMagnitude<float>(EchoTable<const float>, std::int64_t, std::int64_t, std::uint8_t *, double *,
                                     int);
template void surveyMagnitude<double>(EchoTable<const double>, std::int64_t, std::int64_t, std::uint8_t *, double *,
                                      int);
template void placeEchoes<float, float>(const EchoPlan &, EchoTable<const float>, EchoTable<const float>,
                                        std::int64_t, EchoTable<float>, float *, float *);
template void placeEchoes<float, double>(const EchoPlan &, EchoTable<const float>, EchoTable<const double>,
                                         std::int64_t, EchoTable<float>, float *, float *);
template void placeEchoes<double, float>(const EchoPlan &, EchoTable<const double>, EchoTable<const float>,
                                         std::int64_t, EchoTable<double>, double *, double *);
template void placeEchoes<double, double>(const EchoPlan &, EchoTable<const double>, EchoTable<const double>,
                                          std::int64_t, EchoTable<double>, double *, double *);

}  // namespace phasemerge
