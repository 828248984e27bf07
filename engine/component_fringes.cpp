// The fringe sums of the trust components (component_fringes.h says what they are).
//
// Every sum is an integer, exact in any order (fringe_guide.h): the neighbour products
// come from one summed-area table shared by both windows, and each row of a box is
// summed in four interleaved parts over a copy of the phasors padded with zeros (or
// with the wrapped columns) on both sides, so that the rows of every box are read in
// place, without gathering at the edges.
#include "component_fringes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "allocation.h"
#include "fringe_boxes.h"
#include "fringe_guide.h"
#include "parallel.h"

namespace phasemerge {
namespace {

// Rows are read in blocks of ROW_LANES: the padded rows and the factor tables carry
// ROW_LANES - 1 zeros past every box, whose terms are 0 exactly.
constexpr std::int64_t ROW_LANES = 4;
constexpr std::int64_t FACTOR_ROOM = MAX_FRINGE_WINDOW + ROW_LANES - 1;

// The demodulated terms of one row, (z.re C + z.im S) + i (z.im C - z.re S), summed in
// ROW_LANES interleaved parts: every term and partial sum is an integer below 2^53 in
// magnitude, so the order changes nothing.
using RowSum = void (*)(std::int64_t, const double *, const double *, const double *,
                        const double *, double &, double &);

void rowSumPlain(std::int64_t span, const double *re, const double *im, const double *cosines,
                 const double *sines, double &sumRe, double &sumIm) {
    double a[ROW_LANES] = {}, b[ROW_LANES] = {};
    for (std::int64_t j = 0; j < span; j += ROW_LANES) {
        for (std::int64_t k = 0; k < ROW_LANES; ++k) {
            a[k] += re[j + k] * cosines[j + k] + im[j + k] * sines[j + k];
            b[k] += im[j + k] * cosines[j + k] - re[j + k] * sines[j + k];
        }
    }
    sumRe = (a[0] + a[1]) + (a[2] + a[3]);
    sumIm = (b[0] + b[1]) + (b[2] + b[3]);
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
typedef double RowLanes __attribute__((vector_size(ROW_LANES * sizeof(double))));

// The same sums, four lanes at a time where the processor has AVX2.
__attribute__((target("avx2"))) void rowSumWide(std::int64_t span, const double *re,
                                                const double *im, const double *cosines,
                                                const double *sines, double &sumRe,
                                                double &sumIm) {
    RowLanes a = {0.0, 0.0, 0.0, 0.0}, b = a;
    for (std::int64_t j = 0; j < span; j += ROW_LANES) {
        RowLanes r, i, c, s;
        std::memcpy(&r, re + j, sizeof r);
        std::memcpy(&i, im + j, sizeof i);
        std::memcpy(&c, cosines + j, sizeof c);
        std::memcpy(&s, sines + j, sizeof s);
        a += r * c + i * s;
        b += i * c - r * s;
    }
    sumRe = (a[0] + a[1]) + (a[2] + a[3]);
    sumIm = (b[0] + b[1]) + (b[2] + b[3]);
}

RowSum chooseRowSum() { return __builtin_cpu_supports("avx2") ? rowSumWide : rowSumPlain; }
#else
RowSum chooseRowSum() { return rowSumPlain; }
#endif

struct BoxSum {
    std::int64_t re, im, clear;
    float rateX, rateY;
};

class ComponentFringePass {
public:
    ComponentFringePass(const float *wrapped, const unsigned char *mask, const Geometry &g,
                        const ComponentFringeRequest &request)
        : wrapped_(wrapped), mask_(mask), request_(request), width_(g.width),
          height_(g.height), x_{g.width, g.wrapX}, y_{g.height, g.wrapY},
          rowSum_(request.portableRows ? rowSumPlain : chooseRowSum()), products_(x_, y_) {
        pad_ = std::max(x_.halfOf(request.window), x_.halfOf(request.wideWindow));
        padded_ = width_ + 2 * pad_ + ROW_LANES - 1;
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
                for (std::int64_t c = 0; c < width_; ++c) {
                    const std::int64_t i = r * width_ + c;
                    phasors_[i] = fringePhasorOf(wrapped_[i], mask_[i]);
                }
                double *re = real_.data() + r * padded_;
                double *im = imaginary_.data() + r * padded_;
                for (std::int64_t c = -pad_; c < padded_ - pad_; ++c) {
                    const std::int64_t column = c < width_ + pad_ ? x_.at(c, 0) : -1;
                    const FringePhasor z = column < 0 ? FringePhasor{0, 0} : phasors_[r * width_ + column];
                    re[c + pad_] = z.re;
                    im[c + pad_] = z.im;
                }
            }
        });
        products_.build(phasors_.data(), workers);
        return true;
    }

    void run(int workers) {
        parallelChunks(workers, 0, height_, [&](std::int64_t begin, std::int64_t end, int) {
            for (std::int64_t r = begin; r < end; ++r) {
                for (std::int64_t c = 0; c < width_; ++c) pixel(r, c);
            }
        });
    }

private:
    // The demodulated sum of the window x window box around (r, c) with its own fringe
    // rate, and that rate.
    BoxSum demodulate(std::int64_t r, std::int64_t c, std::int32_t window) {
        const std::int64_t hx = x_.halfOf(window), hy = y_.halfOf(window);
        const std::int32_t nearWindow = fringeRateWindow(window, false);
        const std::int32_t farWindow = fringeRateWindow(window, true);
        const ProductSum nearSum = products_.box(r, c, y_.halfOf(nearWindow), x_.halfOf(nearWindow));
        ProductSum rate = products_.box(r, c, y_.halfOf(farWindow), x_.halfOf(farWindow));
        if (rateIsClear(nearSum.xr, nearSum.xi, nearSum.clear)) rate.xr = nearSum.xr, rate.xi = nearSum.xi;
        if (rateIsClear(nearSum.yr, nearSum.yi, nearSum.clear)) rate.yr = nearSum.yr, rate.yi = nearSum.yi;
        std::int32_t cx[MAX_FRINGE_HALF + 1], sx[MAX_FRINGE_HALF + 1];
        std::int32_t cy[MAX_FRINGE_HALF + 1], sy[MAX_FRINGE_HALF + 1];
        demodulationFactors(rate.xr, rate.xi, static_cast<std::int32_t>(hx), cx, sx);
        demodulationFactors(rate.yr, rate.yi, static_cast<std::int32_t>(hy), cy, sy);
        double fc[FACTOR_ROOM], fs[FACTOR_ROOM];
        for (std::int64_t dx = -hx; dx <= hx; ++dx) {
            fc[dx + hx] = cx[dx < 0 ? -dx : dx];
            fs[dx + hx] = dx < 0 ? -sx[-dx] : sx[dx];
        }
        for (std::int64_t j = 2 * hx + 1; j < 2 * hx + ROW_LANES; ++j) fc[j] = fs[j] = 0.0;
        BoxSum sum{0, 0, products_.box(r, c, hy, hx).clear, 0.0f, 0.0f};
        if (hx >= 1) sum.rateX = static_cast<float>(std::atan2(static_cast<double>(sx[1]), static_cast<double>(cx[1])));
        if (hy >= 1) sum.rateY = static_cast<float>(std::atan2(static_cast<double>(sy[1]), static_cast<double>(cy[1])));
        const std::int64_t span = 2 * hx + 1;
        for (std::int64_t dy = -hy; dy <= hy; ++dy) {
            const std::int64_t row = y_.at(r, dy);
            if (row < 0) continue;
            const std::int64_t first = row * padded_ + pad_ + c - hx;
            double a, b;
            rowSum_(span, real_.data() + first, imaginary_.data() + first, fc, fs, a, b);
            const auto rowRe = static_cast<std::int64_t>(a), rowIm = static_cast<std::int64_t>(b);
            const std::int64_t C = cy[dy < 0 ? -dy : dy];
            const std::int64_t S = dy < 0 ? -sy[-dy] : sy[dy];
            sum.re += rowRe * C + rowIm * S;
            sum.im += rowIm * C - rowRe * S;
        }
        return sum;
    }

    static float noiseOf(const BoxSum &sum) {
        return phaseNoiseOf(demodulatedCoherence2(static_cast<double>(sum.re),
                                                  static_cast<double>(sum.im), sum.clear));
    }

    void pixel(std::int64_t r, std::int64_t c) {
        const std::int64_t i = r * width_ + c;
        if (mask_[i] != 0) {
            request_.guide[i] = wrapped_[i];
            request_.noise[i] = std::numeric_limits<float>::quiet_NaN();
            request_.rateX[i] = 0.0f;
            request_.rateY[i] = 0.0f;
            request_.wideNoise[i] = std::numeric_limits<float>::quiet_NaN();
            return;
        }
        const BoxSum box = demodulate(r, c, request_.window);
        request_.guide[i] = static_cast<float>(
            std::atan2(static_cast<double>(box.im), static_cast<double>(box.re)));
        request_.noise[i] = noiseOf(box);
        request_.rateX[i] = box.rateX;
        request_.rateY[i] = box.rateY;
        request_.wideNoise[i] = noiseOf(demodulate(r, c, request_.wideWindow));
    }

    const float *wrapped_;
    const unsigned char *mask_;
    const ComponentFringeRequest &request_;
    std::int64_t width_, height_;
    BoxAxis x_, y_;
    std::int64_t pad_ = 0, padded_ = 0;
    const RowSum rowSum_;
    // Tables filled by the workers before they are read: no zeroing on the calling thread.
    CountedTable<FringePhasor> phasors_;
    // The phasors as doubles, rows padded by pad_ columns on each side.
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
