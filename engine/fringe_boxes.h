// The boxes the fringe passes sum over (the guide's and the trust components'): one axis
// of a box, the counted tables they fill, and the summed-area table of neighbour
// products from which every box's fringe rate and clear count come.
//
// Every sum is an integer, so the chunking of the workers changes no value.
#ifndef PHASEMERGE_FRINGE_BOXES_H
#define PHASEMERGE_FRINGE_BOXES_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "allocation.h"
#include "fringe_guide.h"
#include "parallel.h"

namespace phasemerge {

// One axis of a box: clipped where the axis ends, continued modulo the extent where it
// wraps, with the half-width cut so that no position is counted twice.
struct BoxAxis {
    std::int64_t extent;
    bool wraps;
    std::int64_t halfOf(std::int32_t window) const {
        std::int64_t half = window / 2;
        if (wraps) half = std::min<std::int64_t>(half, (extent - 1) / 2);
        return half;
    }
    // The position `offset` from `centre`, or -1 past an edge that does not wrap.
    std::int64_t at(std::int64_t centre, std::int64_t offset) const {
        const std::int64_t position = centre + offset;
        if (wraps) return ((position % extent) + extent) % extent;
        return position >= 0 && position < extent ? position : -1;
    }
    // The box [centre - half, centre + half] as at most two inclusive ranges.
    int ranges(std::int64_t centre, std::int64_t half, std::int64_t *lo, std::int64_t *hi) const {
        const std::int64_t a = centre - half;
        const std::int64_t b = centre + half;
        if (!wraps) {
            lo[0] = std::max<std::int64_t>(a, 0);
            hi[0] = std::min<std::int64_t>(b, extent - 1);
            return 1;
        }
        if (a < 0) {
            lo[0] = a + extent, hi[0] = extent - 1, lo[1] = 0, hi[1] = b;
            return 2;
        }
        if (b >= extent) {
            lo[0] = a, hi[0] = extent - 1, lo[1] = 0, hi[1] = b - extent;
            return 2;
        }
        lo[0] = a, hi[0] = b;
        return 1;
    }
};

// A counted table of plain records, left uninitialised.
template <class T>
class CountedTable {
public:
    CountedTable() = default;
    CountedTable(const CountedTable &) = delete;
    CountedTable &operator=(const CountedTable &) = delete;
    ~CountedTable() { releaseBytes(data_); }
    bool allocate(std::int64_t count) { return allocateTable(data_, count); }
    T &operator[](std::int64_t i) { return data_[i]; }
    const T &operator[](std::int64_t i) const { return data_[i]; }
    T *data() { return data_; }
    const T *data() const { return data_; }

private:
    T *data_ = nullptr;
};

// Neighbour products along x and y, and clear pixels, summed.
struct ProductSum {
    std::int64_t xr, xi, yr, yi, clear;
    void add(const ProductSum &o) { xr += o.xr, xi += o.xi, yr += o.yr, yi += o.yi, clear += o.clear; }
    void remove(const ProductSum &o) { xr -= o.xr, xi -= o.xi, yr -= o.yr, yi -= o.yi, clear -= o.clear; }
};

// z(b) conj(z(a)): the step from a to b as a phasor.
inline void addProduct(std::int64_t &re, std::int64_t &im, FringePhasor a, FringePhasor b) {
    re += static_cast<std::int64_t>(b.re) * a.re + static_cast<std::int64_t>(b.im) * a.im;
    im += static_cast<std::int64_t>(b.im) * a.re - static_cast<std::int64_t>(b.re) * a.im;
}

// A pixel's products with its next neighbours along x and y (none across an edge that
// does not wrap) and its clear count: the entries that ProductTable and the guide's
// planes sum.
inline ProductSum neighbourProductsAt(const FringePhasor *phasors, const BoxAxis &x,
                                      const BoxAxis &y, std::int64_t r, std::int64_t c) {
    const std::int64_t width = x.extent;
    ProductSum p{};
    const FringePhasor here = phasors[r * width + c];
    p.clear = (here.re | here.im) != 0;
    const std::int64_t nextC = x.at(c, 1);
    const std::int64_t nextR = y.at(r, 1);
    if (nextC >= 0 && width > 1) addProduct(p.xr, p.xi, here, phasors[r * width + nextC]);
    if (nextR >= 0 && y.extent > 1) addProduct(p.yr, p.yi, here, phasors[nextR * width + c]);
    return p;
}

// The summed-area table of every pixel's products with its next neighbour along x and
// along y (none across an edge that does not wrap) and of its clear count, so that any
// box's sums cost four lookups per range.
class ProductTable {
public:
    ProductTable(BoxAxis x, BoxAxis y) : x_(x), y_(y) {}

    bool allocate() { return table_.allocate((x_.extent + 1) * (y_.extent + 1)); }

    // Prefix sums along each row, then down each column, of the products of `phasors`
    // (one per pixel, rows of x.extent).
    void build(const FringePhasor *phasors, int workers) {
        const std::int64_t width = x_.extent, height = y_.extent;
        parallelChunks(workers, 0, height, [&](std::int64_t begin, std::int64_t end, int) {
            for (std::int64_t r = begin; r < end; ++r) {
                ProductSum running{};
                at(r + 1, 0) = ProductSum{};
                for (std::int64_t c = 0; c < width; ++c) {
                    running.add(neighbourProductsAt(phasors, x_, y_, r, c));
                    at(r + 1, c + 1) = running;
                }
            }
        });
        for (std::int64_t c = 0; c <= width; ++c) at(0, c) = ProductSum{};
        parallelChunks(workers, 0, width + 1, [&](std::int64_t begin, std::int64_t end, int) {
            for (std::int64_t r = 1; r <= height; ++r) {
                for (std::int64_t c = begin; c < end; ++c) at(r, c).add(at(r - 1, c));
            }
        });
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

private:
    ProductSum &at(std::int64_t r, std::int64_t c) { return table_[r * (x_.extent + 1) + c]; }
    const ProductSum &at(std::int64_t r, std::int64_t c) const { return table_[r * (x_.extent + 1) + c]; }


    BoxAxis x_, y_;
    CountedTable<ProductSum> table_;
};

}  // namespace phasemerge

#endif
