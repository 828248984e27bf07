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

// neighbourProductsAt(phasors, x, y, r, c) for c = 0 .. x.extent - 1 in turn, as
// each(c, products): the neighbours of a row without a lookup per pixel.
template <class Each>
void forEachProductOfRow(const FringePhasor *phasors, const BoxAxis &x, const BoxAxis &y,
                         std::int64_t r, Each each) {
    const std::int64_t width = x.extent;
    const FringePhasor *row = phasors + r * width;
    const std::int64_t nextR = y.extent > 1 ? y.at(r, 1) : -1;
    const FringePhasor *below = nextR >= 0 ? phasors + nextR * width : nullptr;
    const bool wrapsRow = x.wraps && width > 1;
    for (std::int64_t c = 0; c < width; ++c) {
        ProductSum p{};
        const FringePhasor here = row[c];
        p.clear = (here.re | here.im) != 0;
        if (c + 1 < width) {
            addProduct(p.xr, p.xi, here, row[c + 1]);
        } else if (wrapsRow) {
            addProduct(p.xr, p.xi, here, row[0]);
        }
        if (below) addProduct(p.yr, p.yi, here, below[c]);
        each(c, p);
    }
}

// The summed-area table of the neighbour products of `phasors`: store(R, C, sum) once
// for every entry, R in 0 .. y.extent and C in 0 .. x.extent, with the sums over the
// pixels of rows before R and columns before C. Each worker takes a strip of rows
// twice: first for the totals of its columns, from which the entries above every strip
// follow, then writing its entries row after row from the row above, held in a row of
// scratch. So each entry is written once, by the worker of its row, and no pass reads
// the table back (integer sums: the strips change no value). False when the scratch
// cannot be allocated.
template <class Store>
bool sumNeighbourProducts(const FringePhasor *phasors, const BoxAxis &x, const BoxAxis &y,
                          int workers, Store store) {
    const std::int64_t width = x.extent, height = y.extent;
    const std::int64_t stride = width + 1;
    const int strips = static_cast<int>(std::max<std::int64_t>(
        1, std::min<std::int64_t>(std::max(workers, 1), height)));
    // A row per strip, then the column totals of the strips above the one at hand.
    CountedTable<ProductSum> scratch;
    if (!scratch.allocate((strips + 1) * stride)) return false;
    parallelChunks(strips, 0, height, [&](std::int64_t begin, std::int64_t end, int strip) {
        ProductSum *totals = scratch.data() + strip * stride;
        std::fill(totals, totals + stride, ProductSum{});
        for (std::int64_t r = begin; r < end; ++r) {
            forEachProductOfRow(phasors, x, y, r, [&](std::int64_t c, const ProductSum &p) { totals[c + 1].add(p); });
        }
    });
    // Each strip's row becomes the entries of the row above its first: the prefix along
    // the row of the column totals of the strips before it.
    ProductSum *above = scratch.data() + strips * stride;
    std::fill(above, above + stride, ProductSum{});
    for (int strip = 0; strip < strips; ++strip) {
        ProductSum *row = scratch.data() + strip * stride;
        ProductSum running{};
        for (std::int64_t c = 1; c <= width; ++c) {
            const ProductSum own = row[c];
            running.add(above[c]);
            row[c] = running;
            above[c].add(own);
        }
    }
    parallelChunks(strips, 0, height, [&](std::int64_t begin, std::int64_t end, int strip) {
        ProductSum *row = scratch.data() + strip * stride;
        if (begin == 0) {
            for (std::int64_t c = 0; c <= width; ++c) store(0, c, ProductSum{});
        }
        for (std::int64_t r = begin; r < end; ++r) {
            ProductSum running{};
            store(r + 1, 0, ProductSum{});
            forEachProductOfRow(phasors, x, y, r, [&](std::int64_t c, const ProductSum &p) {
                running.add(p);
                row[c + 1].add(running);
                store(r + 1, c + 1, row[c + 1]);
            });
        }
    });
    return true;
}

// The summed-area table of every pixel's products with its next neighbour along x and
// along y (none across an edge that does not wrap) and of its clear count, so that any
// box's sums cost four lookups per range.
class ProductTable {
public:
    ProductTable(BoxAxis x, BoxAxis y) : x_(x), y_(y) {}

    bool allocate() { return table_.allocate((x_.extent + 1) * (y_.extent + 1)); }

    // The table of the products of `phasors` (one per pixel, rows of x.extent); false
    // when its scratch cannot be allocated.
    bool build(const FringePhasor *phasors, int workers) {
        return sumNeighbourProducts(phasors, x_, y_, workers,
                                    [&](std::int64_t r, std::int64_t c, const ProductSum &sum) { at(r, c) = sum; });
    }

    // The entry (r, c): the sums over the rows before r and the columns before c.
    const ProductSum &entry(std::int64_t r, std::int64_t c) const { return at(r, c); }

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
