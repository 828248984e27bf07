// The denoised guide. Noise decides the wrong whole turn where it makes neighbouring
// steps exceed half a turn; averaging the unit phasors exp(i phase) over a box shrinks
// the noise by about the square root of the clear pixels in the box while leaving a
// smooth surface (whose change across the box stays well under a turn) where it is.
// Unwrapping the guide instead of the raw phases, then giving each raw pixel the whole
// turns that put it nearest to the unwrapped guide, keeps every measurement as it was
// up to whole turns.
//
// Box sums run in fixed point (64-bit integers) so that they are exact: the result is
// the same bit for bit whatever the chunking into rows or slabs, and the cost per pixel
// does not depend on the window, as rows enter and leave a running column sum and columns
// a running row sum; in a volume, slices also enter and leave a running plane sum.
#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "allocation.h"
#include "control.h"
#include "engine.h"
#include "parallel.h"

namespace phasemerge {
namespace {

// Phasor components in units of 2^-30: a frame (image or volume) holds at most 2^30
// pixels, so no box sum can leave 64 bits.
constexpr double PHASOR_SCALE = 1073741824.0;

struct Phasor {
    std::int32_t re;
    std::int32_t im;
};

Phasor phasorOf(float phase, unsigned char maskByte) {
    if (maskByte != 0 || !std::isfinite(phase)) return Phasor{0, 0};
    const double angle = phase;
    return Phasor{static_cast<std::int32_t>(std::lround(std::cos(angle) * PHASOR_SCALE)),
                  static_cast<std::int32_t>(std::lround(std::sin(angle) * PHASOR_SCALE))};
}

// The window along one axis: clipped where the axis ends, continued modulo the extent
// where it wraps, with the half-width cut so that no position is counted twice.
struct AxisWindow {
    std::int64_t extent;
    std::int64_t half;
    bool wraps;

    static AxisWindow of(std::int64_t extent, std::int32_t window, bool wraps) {
        std::int64_t half = window / 2;
        if (wraps) half = std::min(half, (extent - 1) / 2);
        return AxisWindow{extent, half, wraps};
    }
    // Position `offset` away from `centre`, or -1 outside a clipped axis.
    std::int64_t at(std::int64_t centre, std::int64_t offset) const {
        const std::int64_t position = centre + offset;
        if (wraps) return ((position % extent) + extent) % extent;
        return position >= 0 && position < extent ? position : -1;
    }
    // What leaves and what enters when the centre moves from centre - 1 to centre.
    std::int64_t leaving(std::int64_t centre) const { return at(centre, -half - 1); }
    std::int64_t entering(std::int64_t centre) const { return at(centre, half); }
};

struct Sum {
    std::int64_t re = 0;
    std::int64_t im = 0;
    void add(Phasor p) {
        re += p.re;
        im += p.im;
    }
    void remove(Phasor p) {
        re -= p.re;
        im -= p.im;
    }
    void add(const Sum &s) {
        re += s.re;
        im += s.im;
    }
    void remove(const Sum &s) {
        re -= s.re;
        im -= s.im;
    }
};

// Adds (or removes) one row of cells, phasors or plane sums, to the column sums.
template <class Cell>
void addRow(Sum *columns, const Cell *row, std::int64_t width, bool add) {
    for (std::int64_t c = 0; c < width; ++c) {
        if (add) {
            columns[c].add(row[c]);
        } else {
            columns[c].remove(row[c]);
        }
    }
}

// Writes the guide along one row from the column sums of its row window.
void smoothRow(const Sum *columns, const AxisWindow &x, const float *wrapped,
               const unsigned char *mask, float *guide) {
    Sum box;
    for (std::int64_t offset = -x.half; offset <= x.half; ++offset) {
        const std::int64_t c = x.at(0, offset);
        if (c >= 0) box.add(columns[c]);
    }
    for (std::int64_t c = 0; c < x.extent; ++c) {
        if (c > 0) {
            const std::int64_t out = x.leaving(c);
            const std::int64_t in = x.entering(c);
            if (out >= 0) box.remove(columns[out]);
            if (in >= 0) box.add(columns[in]);
        }
        guide[c] = mask[c] != 0 ? wrapped[c]
                                : static_cast<float>(std::atan2(static_cast<double>(box.im),
                                                                static_cast<double>(box.re)));
    }
}

// The guide on rows [begin, end) of one plane of cells (an image's phasors, or a volume
// slice's sums over its slice window): a running column sum down the rows, a running
// row sum along each row. `columns` is scratch of one Sum per column.
template <class Cell>
void smoothPlaneRows(const Cell *cells, const AxisWindow &x, const AxisWindow &y,
                     std::int64_t begin, std::int64_t end, const float *wrapped,
                     const unsigned char *mask, float *guide, Sum *columns) {
    const std::int64_t width = x.extent;
    std::fill(columns, columns + width, Sum{});
    WorkMeter meter;
    for (std::int64_t offset = -y.half; offset <= y.half; ++offset) {
        const std::int64_t r = y.at(begin, offset);
        if (r >= 0) addRow(columns, cells + r * width, width, true);
    }
    for (std::int64_t r = begin; r < end; ++r) {
        if (r > begin) {
            const std::int64_t out = y.leaving(r);
            const std::int64_t in = y.entering(r);
            if (out >= 0) addRow(columns, cells + out * width, width, false);
            if (in >= 0) addRow(columns, cells + in * width, width, true);
        }
        smoothRow(columns, x, wrapped + r * width, mask + r * width, guide + r * width);
        meter.add(width);
    }
}

// Adds (or removes) one slice's phasors to the plane sums. A volume's phasors are made
// as its slices enter and leave rather than kept, which saves 8 bytes per voxel; the
// rounding of each is the same every time, so the sums stay exact.
void addSlice(Sum *plane, std::int64_t slice, const float *wrapped, const unsigned char *mask,
              bool add) {
    for (std::int64_t i = 0; i < slice; ++i) {
        const Phasor p = phasorOf(wrapped[i], mask[i]);
        if (add) {
            plane[i].add(p);
        } else {
            plane[i].remove(p);
        }
    }
}

// The guide's chunks: row blocks of an image, slabs of a volume's slices.
int guideChunkCount(const Geometry &g, int workers) {
    const std::int64_t lines = g.depth > 1 ? g.depth : g.height;
    return static_cast<int>(std::min<std::int64_t>(stageThreads(workers, g.pixelCount()), lines));
}

// Sums a chunk keeps: a column sum per column, and in a volume a plane sum per position.
std::int64_t chunkSums(const Geometry &g) {
    return g.width + (g.depth > 1 ? g.sliceSize() : 0);
}

void smoothImage(const float *wrapped, const unsigned char *mask, const Geometry &g,
                 std::int32_t window, float *guide, int workers, Phasor *phasors, Sum *sums) {
    const std::int64_t width = g.width;
    const std::int64_t count = g.pixelCount();
    const int chunks = guideChunkCount(g, workers);
    parallelChunks(chunks, 0, count, [&](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t i = begin; i < end; ++i) phasors[i] = phasorOf(wrapped[i], mask[i]);
    });
    const AxisWindow x = AxisWindow::of(width, window, g.wrapX);
    const AxisWindow y = AxisWindow::of(g.height, window, g.wrapY);
    parallelChunks(chunks, 0, g.height, [&](std::int64_t begin, std::int64_t end, int chunk) {
        Sum *columns = sums + static_cast<std::int64_t>(chunk) * chunkSums(g);
        smoothPlaneRows(phasors, x, y, begin, end, wrapped, mask, guide, columns);
    });
}

// A volume in slabs of slices, one per worker: each keeps the running sum over its
// slice window of every position of a slice, and smooths that plane as an image.
void smoothVolume(const float *wrapped, const unsigned char *mask, const Geometry &g,
                  std::int32_t window, float *guide, int workers, Sum *sums) {
    const std::int64_t slice = g.sliceSize();
    const AxisWindow x = AxisWindow::of(g.width, window, g.wrapX);
    const AxisWindow y = AxisWindow::of(g.height, window, g.wrapY);
    const AxisWindow z = AxisWindow::of(g.depth, window, g.wrapZ);
    parallelChunks(guideChunkCount(g, workers), 0, g.depth, [&](std::int64_t begin, std::int64_t end, int chunk) {
        Sum *const plane = sums + static_cast<std::int64_t>(chunk) * chunkSums(g);
        Sum *const columns = plane + slice;
        std::fill(plane, plane + slice, Sum{});
        for (std::int64_t offset = -z.half; offset <= z.half; ++offset) {
            const std::int64_t s = z.at(begin, offset);
            if (s >= 0) addSlice(plane, slice, wrapped + s * slice, mask + s * slice, true);
        }
        for (std::int64_t s = begin; s < end; ++s) {
            if (s > begin) {
                const std::int64_t out = z.leaving(s);
                const std::int64_t in = z.entering(s);
                if (out >= 0) addSlice(plane, slice, wrapped + out * slice, mask + out * slice, false);
                if (in >= 0) addSlice(plane, slice, wrapped + in * slice, mask + in * slice, true);
            }
            smoothPlaneRows(plane, x, y, 0, g.height, wrapped + s * slice,
                            mask + s * slice, guide + s * slice, columns);
        }
    });
}

}  // namespace

bool smoothWindowIsValid(std::int32_t window) {
    return window >= 1 && window <= MAX_SMOOTH_WINDOW && window % 2 == 1;
}

std::size_t guideChunkBytes(const Geometry &g, int workers) {
    return static_cast<std::size_t>(guideChunkCount(g, workers)) *
           static_cast<std::size_t>(chunkSums(g)) * sizeof(Sum);
}

void smoothPhasesInto(const float *wrapped, const unsigned char *mask, const Geometry &g,
                      std::int32_t window, float *guide, int workers, void *phasors,
                      void *chunks) {
    static_assert(sizeof(Phasor) == GUIDE_PHASOR_BYTES, "phasors are 8 bytes");
    Sum *const sums = static_cast<Sum *>(chunks);
    if (g.depth > 1) {
        smoothVolume(wrapped, mask, g, window, guide, workers, sums);
    } else {
        smoothImage(wrapped, mask, g, window, guide, workers, static_cast<Phasor *>(phasors), sums);
    }
}

bool smoothPhases(const float *wrapped, const unsigned char *mask, const Geometry &g,
                  std::int32_t window, float *guide, int workers) {
    // Volumes make their phasors as slices enter and leave.
    const std::size_t phasorBytes =
        g.depth > 1 ? 0 : static_cast<std::size_t>(g.pixelCount()) * GUIDE_PHASOR_BYTES;
    void *phasors = allocateBytes(phasorBytes);
    void *chunks = allocateBytes(guideChunkBytes(g, workers));
    const bool taken = phasors && chunks;
    if (taken) smoothPhasesInto(wrapped, mask, g, window, guide, workers, phasors, chunks);
    releaseBytes(phasors);
    releaseBytes(chunks);
    return taken;
}

std::int32_t turnsTowardGuide(float guide, float raw) {
    const double turns =
        std::floor((static_cast<double>(guide) - static_cast<double>(raw)) /
                       static_cast<double>(PHASE_TWO_PI) +
                   0.5);
    // Non-finite phases (never clear after the API's checks) and absurd values get none.
    if (!(std::fabs(turns) < 1e9)) return 0;
    return static_cast<std::int32_t>(turns);
}

}  // namespace phasemerge

extern "C" int phasemergeMaxSmoothWindow(void) { return phasemerge::MAX_SMOOTH_WINDOW; }
