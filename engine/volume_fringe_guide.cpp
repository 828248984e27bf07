// The fringe guide of a volume: the image's definition (fringe_guide.h) with a third
// axis. At every clear voxel the fringe rates along x, y and z are the angles of the box
// sums of the neighbour products along each axis, and the guide is the angle of the sum
// of the K x K x K box's phasors turned back by that plane.
//
// Every sum is an exact integer, so the result is the same bit for bit for any number of
// workers and any order of summation: the rate boxes come from a summed-volume table of
// 64-bit integers, the demodulated boxes from exact row and slice sums, the last of which
// needs more than 64 bits (volumeDemodulatedBound).
#include <algorithm>
#include <cstdint>

#include "allocation.h"
#include "control.h"
#include "exact_rounding.h"
#include "fringe_boxes.h"
#include "fringe_guide.h"
#include "parallel.h"

namespace phasemerge {

namespace {

// Neighbour products along x, y and z, and clear voxels: the fields of the table.
enum VolumeField { XR, XI, YR, YI, ZR, ZI, CLEAR, VOLUME_FIELDS };

struct VolumeProducts {
    std::int64_t v[VOLUME_FIELDS];
};

// The summed-volume table of the neighbour products: entry (s, r, c) holds the sums over
// the voxels of slices before s, rows before r and columns before c, one plane per field.
// A voxel's entry is its products with its next neighbours along each axis (across an
// edge only where that axis wraps, and not with itself on an axis of extent 1). A product
// is at most 2^31 in magnitude and a frame holds at most 2^30 voxels, so no entry leaves
// 64 bits.
class VolumeProductTable {
public:
    VolumeProductTable(BoxAxis x, BoxAxis y, BoxAxis z)
        : x_(x), y_(y), z_(z), rowStride_(x.extent + 1), sliceStride_((x.extent + 1) * (y.extent + 1)) {}

    bool allocate() {
        const std::int64_t size = sliceStride_ * (z_.extent + 1);
        for (auto &plane : planes_) {
            if (!plane.allocate(size)) return false;
        }
        return true;
    }

    // Three passes, each writing disjoint lines: the entries with the prefix along x (by
    // rows), then along y (by slices), then along z (by rows of the table).
    void build(const FringePhasor *phasors, int workers) {
        const std::int64_t width = x_.extent, height = y_.extent, depth = z_.extent;
        parallelChunks(workers, 0, (depth + 1) * (height + 1), [&](std::int64_t begin, std::int64_t end, int) {
            for (std::int64_t line = begin; line < end; ++line) {
                const std::int64_t s = line / (height + 1), r = line % (height + 1);
                std::int64_t running[VOLUME_FIELDS] = {};
                for (int f = 0; f < VOLUME_FIELDS; ++f) planes_[f][line * rowStride_] = 0;
                for (std::int64_t c = 0; c < width; ++c) {
                    VolumeProducts p{};
                    if (s > 0 && r > 0) p = productsAt(phasors, s - 1, r - 1, c);
                    for (int f = 0; f < VOLUME_FIELDS; ++f) {
                        running[f] += p.v[f];
                        planes_[f][line * rowStride_ + c + 1] = running[f];
                    }
                }
            }
        });
        parallelChunks(workers, 1, depth + 1, [&](std::int64_t begin, std::int64_t end, int) {
            for (std::int64_t s = begin; s < end; ++s) {
                for (int f = 0; f < VOLUME_FIELDS; ++f) {
                    std::int64_t *slice = planes_[f].data() + s * sliceStride_;
                    for (std::int64_t r = 1; r <= height; ++r) {
                        for (std::int64_t c = 0; c <= width; ++c) slice[r * rowStride_ + c] += slice[(r - 1) * rowStride_ + c];
                    }
                }
            }
        });
        parallelChunks(workers, 1, height + 1, [&](std::int64_t begin, std::int64_t end, int) {
            for (std::int64_t r = begin; r < end; ++r) {
                for (int f = 0; f < VOLUME_FIELDS; ++f) {
                    std::int64_t *plane = planes_[f].data();
                    for (std::int64_t s = 1; s <= depth; ++s) {
                        std::int64_t *here = plane + s * sliceStride_ + r * rowStride_;
                        const std::int64_t *before = here - sliceStride_;
                        for (std::int64_t c = 0; c <= width; ++c) here[c] += before[c];
                    }
                }
            }
        });
    }

    // The sums over the box of half-widths (hz, hy, hx) around (s, r, c).
    VolumeProducts box(std::int64_t s, std::int64_t r, std::int64_t c, std::int64_t hz, std::int64_t hy,
                       std::int64_t hx) const {
        std::int64_t slo[2], shi[2], rlo[2], rhi[2], clo[2], chi[2];
        const int slices = z_.ranges(s, hz, slo, shi);
        const int rows = y_.ranges(r, hy, rlo, rhi);
        const int cols = x_.ranges(c, hx, clo, chi);
        VolumeProducts sum{};
        for (int i = 0; i < slices; ++i) {
            for (int j = 0; j < rows; ++j) {
                for (int k = 0; k < cols; ++k) {
                    const std::int64_t s0 = slo[i], s1 = shi[i] + 1, r0 = rlo[j], r1 = rhi[j] + 1;
                    const std::int64_t c0 = clo[k], c1 = chi[k] + 1;
                    for (int f = 0; f < VOLUME_FIELDS; ++f) {
                        sum.v[f] += (at(f, s1, r1, c1) - at(f, s1, r1, c0) - at(f, s1, r0, c1) + at(f, s1, r0, c0)) -
                                    (at(f, s0, r1, c1) - at(f, s0, r1, c0) - at(f, s0, r0, c1) + at(f, s0, r0, c0));
                    }
                }
            }
        }
        return sum;
    }

private:
    std::int64_t at(int f, std::int64_t s, std::int64_t r, std::int64_t c) const {
        return planes_[f][s * sliceStride_ + r * rowStride_ + c];
    }

    VolumeProducts productsAt(const FringePhasor *phasors, std::int64_t s, std::int64_t r, std::int64_t c) const {
        const std::int64_t width = x_.extent, slice = x_.extent * y_.extent;
        const FringePhasor here = phasors[s * slice + r * width + c];
        VolumeProducts p{};
        p.v[CLEAR] = (here.re | here.im) != 0;
        const std::int64_t nextC = x_.extent > 1 ? x_.at(c, 1) : -1;
        const std::int64_t nextR = y_.extent > 1 ? y_.at(r, 1) : -1;
        const std::int64_t nextS = z_.extent > 1 ? z_.at(s, 1) : -1;
        if (nextC >= 0) addProduct(p.v[XR], p.v[XI], here, phasors[s * slice + r * width + nextC]);
        if (nextR >= 0) addProduct(p.v[YR], p.v[YI], here, phasors[s * slice + nextR * width + c]);
        if (nextS >= 0) addProduct(p.v[ZR], p.v[ZI], here, phasors[nextS * slice + r * width + c]);
        return p;
    }

    BoxAxis x_, y_, z_;
    std::int64_t rowStride_, sliceStride_;
    CountedTable<std::int64_t> planes_[VOLUME_FIELDS];
};

// The demodulation factors of one axis for offsets -half .. half: e^{-i g d} turns z into
// (z.re C + z.im S) + i (z.im C - z.re S), with C even and S odd in d.
struct AxisFactors {
    std::int64_t half;
    std::int64_t cosines[2 * MAX_FRINGE_HALF + 1], sines[2 * MAX_FRINGE_HALF + 1];
};

void axisFactorsOf(std::int64_t re, std::int64_t im, std::int64_t half, AxisFactors &f) {
    std::int32_t c[MAX_FRINGE_HALF + 1], s[MAX_FRINGE_HALF + 1];
    demodulationFactors(re, im, static_cast<std::int32_t>(half), c, s);
    f.half = half;
    for (std::int64_t d = -half; d <= half; ++d) {
        f.cosines[d + half] = c[d < 0 ? -d : d];
        f.sines[d + half] = d < 0 ? -s[-d] : s[d];
    }
}

// z e^{-i g d} added to (re, im), the factors C = cos g d, S = sin g d: each part of
// the term is below 2^31 (|z| and |C + iS| at most 2^15).
inline void addTurned(FringePhasor z, std::int64_t C, std::int64_t S, std::int64_t &re, std::int64_t &im) {
    re += z.re * C + z.im * S;
    im += z.im * C - z.re * S;
}

// The turned sum of one row of the box, its phasors contiguous from `first`.
inline void rowSumInside(const FringePhasor *first, const AxisFactors &fx, std::int64_t &re, std::int64_t &im) {
    const std::int64_t span = 2 * fx.half + 1;
    for (std::int64_t j = 0; j < span; ++j) addTurned(first[j], fx.cosines[j], fx.sines[j], re, im);
}

class VolumeFringePass {
public:
    VolumeFringePass(const float *wrapped, const unsigned char *mask, const Geometry &g)
        : wrapped_(wrapped), mask_(mask), width_(g.width), height_(g.height), depth_(g.depth),
          x_{g.width, g.wrapX}, y_{g.height, g.wrapY}, z_{g.depth, g.wrapZ}, products_(x_, y_, z_) {}

    bool prepare(int workers) {
        const std::int64_t count = width_ * height_ * depth_;
        if (!phasors_.allocate(count) || !products_.allocate()) return false;
        parallelChunks(workers, 0, depth_ * height_, [&](std::int64_t begin, std::int64_t end, int) {
            fringePhasorsOf(wrapped_ + begin * width_, mask_ + begin * width_, phasors_.data() + begin * width_,
                            (end - begin) * width_);
        });
        products_.build(phasors_.data(), workers);
        return true;
    }

    void run(std::int32_t window, float *guide, int workers) const {
        parallelChunks(workers, 0, depth_ * height_, [&](std::int64_t begin, std::int64_t end, int) {
            // Seconds per million voxels at wide windows: the pass reports its progress
            // and stops when asked to.
            WorkMeter meter;
            for (std::int64_t line = begin; line < end; ++line) {
                const std::int64_t s = line / height_, r = line % height_;
                for (std::int64_t c = 0; c < width_; ++c) {
                    const std::int64_t i = line * width_ + c;
                    guide[i] = mask_[i] != 0 ? wrapped_[i] : voxelGuide(s, r, c, window);
                }
                meter.add(width_);
            }
        });
    }

private:
    // The near rate box of every axis whose products there are coherent, else the far.
    void factorsAt(std::int64_t s, std::int64_t r, std::int64_t c, std::int32_t window, AxisFactors *f) const {
        const std::int32_t nearWindow = fringeRateWindow(window, false);
        const std::int32_t farWindow = fringeRateWindow(window, true);
        const VolumeProducts nearSum =
            products_.box(s, r, c, z_.halfOf(nearWindow), y_.halfOf(nearWindow), x_.halfOf(nearWindow));
        const VolumeProducts farSum =
            products_.box(s, r, c, z_.halfOf(farWindow), y_.halfOf(farWindow), x_.halfOf(farWindow));
        const BoxAxis *axes[3] = {&x_, &y_, &z_};
        for (int a = 0; a < 3; ++a) {
            const int re = XR + 2 * a, im = re + 1;
            const bool near = rateIsClear(nearSum.v[re], nearSum.v[im], nearSum.v[CLEAR]);
            const VolumeProducts &rate = near ? nearSum : farSum;
            axisFactorsOf(rate.v[re], rate.v[im], axes[a]->halfOf(window), f[a]);
        }
    }

    float voxelGuide(std::int64_t s, std::int64_t r, std::int64_t c, std::int32_t window) const {
        AxisFactors f[3];
        factorsAt(s, r, c, window, f);
        const AxisFactors &fx = f[0], &fy = f[1], &fz = f[2];
        // Where the box lies inside along x its rows are contiguous.
        const bool inside = c - fx.half >= 0 && c + fx.half < width_;
        std::int64_t columns[2 * MAX_FRINGE_HALF + 1];
        if (!inside) {
            for (std::int64_t dx = -fx.half; dx <= fx.half; ++dx) columns[dx + fx.half] = x_.at(c, dx);
        }
        const std::int64_t slice = width_ * height_;
        VolumeDemodulatedSum sumRe = 0, sumIm = 0;
        for (std::int64_t dz = -fz.half; dz <= fz.half; ++dz) {
            const std::int64_t sz = z_.at(s, dz);
            if (sz < 0) continue;
            std::int64_t planeRe = 0, planeIm = 0;
            for (std::int64_t dy = -fy.half; dy <= fy.half; ++dy) {
                const std::int64_t ry = y_.at(r, dy);
                if (ry < 0) continue;
                const FringePhasor *row = phasors_.data() + sz * slice + ry * width_;
                std::int64_t rowRe = 0, rowIm = 0;
                if (inside) {
                    rowSumInside(row + c - fx.half, fx, rowRe, rowIm);
                } else {
                    for (std::int64_t j = 0; j <= 2 * fx.half; ++j) {
                        if (columns[j] < 0) continue;
                        addTurned(row[columns[j]], fx.cosines[j], fx.sines[j], rowRe, rowIm);
                    }
                }
                const std::int64_t C = fy.cosines[dy + fy.half], S = fy.sines[dy + fy.half];
                planeRe += rowRe * C + rowIm * S;
                planeIm += rowIm * C - rowRe * S;
            }
            const VolumeDemodulatedSum C = fz.cosines[dz + fz.half], S = fz.sines[dz + fz.half];
            sumRe += planeRe * C + planeIm * S;
            sumIm += planeIm * C - planeRe * S;
        }
        return atan2AsFloat(static_cast<double>(sumIm), static_cast<double>(sumRe));
    }

    const float *wrapped_;
    const unsigned char *mask_;
    std::int64_t width_, height_, depth_;
    BoxAxis x_, y_, z_;
    CountedTable<FringePhasor> phasors_;
    VolumeProductTable products_;
};

}  // namespace

bool volumeFringeGuide(const float *wrapped, const unsigned char *mask, const Geometry &g, std::int32_t window,
                       float *guide, int workers) {
    // A voxel's box costs about window^3 operations, so small volumes with wide boxes
    // still split among the workers.
    const std::int64_t box = static_cast<std::int64_t>(window) * window * window;
    const int threads = stageThreads(workers, g.pixelCount() * box);
    VolumeFringePass pass(wrapped, mask, g);
    if (!pass.prepare(threads)) return false;
    pass.run(window, guide, threads);
    return true;
}

}  // namespace phasemerge
