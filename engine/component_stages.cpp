// Box sums along a row and the labels of the trust components (component_stages.h).
#include "component_stages.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <numeric>

#include "parallel.h"

namespace phasemerge {
namespace {

// Whether the link from a to b (both clear) is consistent.
bool consistent(const float *wrapped, const std::int32_t *turns, std::int64_t a, std::int64_t b) {
    return turns[b] - turns[a] == wrapStepBetween(wrapped[b], wrapped[a]);
}

// consistent() without branches on the phases: across steep fringes the step is
// anyone's guess, and a mispredicted branch costs more than both comparisons.
bool consistentBranchless(const float *wrapped, const std::int32_t *turns, std::int64_t a,
                          std::int64_t b) {
    return static_cast<std::int64_t>(turns[b]) - turns[a] + 1 ==
           static_cast<std::int64_t>(wrapStepPlusOneBranchless(wrapped[b], wrapped[a]));
}

std::int64_t findRootHalving(std::int32_t *parent, std::int64_t p) {
    while (parent[p] != p) {
        const std::int32_t up = parent[parent[p]];
        parent[p] = up;
        p = up;
    }
    return p;
}

// The smaller index stays the root: the root of a set is its least pixel, whatever the
// order of the unions, so strips of rows join their own links side by side and the
// links between strips follow.
void unite(std::int32_t *parent, std::int64_t i, std::int64_t j) {
    const std::int64_t a = findRootHalving(parent, i);
    const std::int64_t b = findRootHalving(parent, j);
    if (a != b) parent[std::max(a, b)] = static_cast<std::int32_t>(std::min(a, b));
}

// Joins the consistent links between trusted pixels of rows begin .. end - 1 (along the
// rows, across a wrapped edge too, and down to the next row within them). Locals
// only, and the step to the next pixel without a lookup inside the frame.
void joinRows(const float *wrapped, const std::int32_t *turns, const unsigned char *state,
              const Neighbours &n, std::int64_t begin, std::int64_t end, std::int32_t *parent) {
    const std::int64_t width = n.width;
    for (std::int64_t r = begin; r < end; ++r) {
        const bool down = r + 1 < end;
        for (std::int64_t c = 0; c < width; ++c) {
            const std::int64_t i = r * width + c;
            if (state[i] != 2) continue;
            const std::int64_t right = c + 1 < width ? i + 1 : n.at(r, c, 0, 1);
            if (right >= 0 && right != i && state[right] == 2 &&
                consistentBranchless(wrapped, turns, i, right)) {
                unite(parent, i, right);
            }
            if (down) {
                const std::int64_t below = i + width;
                if (state[below] == 2 && consistentBranchless(wrapped, turns, i, below)) unite(parent, i, below);
            }
        }
    }
}

std::int64_t smallestKept(std::int64_t minimumSize, double minimumFraction, std::int64_t clear) {
    const double fractionSize = std::ceil(minimumFraction * static_cast<double>(clear));
    return std::max<std::int64_t>(std::max<std::int64_t>(minimumSize, 1),
                                  static_cast<std::int64_t>(fractionSize));
}

}  // namespace

void boxRowPrefixPlain(const double *unwrapped, const unsigned char *mask, const Geometry &g,
                       std::int64_t half, std::int64_t r, BoxTotals *prefix) {
    const std::int64_t lo = std::max<std::int64_t>(0, r - half);
    const std::int64_t hi = std::min(g.height - 1, r + half);
    BoxTotals running{0.0, 0.0, 0.0, 0.0};
    prefix[0] = running;
    for (std::int64_t c = 0; c < g.width; ++c) {
        BoxTotals column{0.0, 0.0, 0.0, 0.0};
        for (std::int64_t rr = lo; rr <= hi; ++rr) {
            const std::int64_t q = rr * g.width + c;
            if (mask[q] != 0) continue;
            column.phase += unwrapped[q];
            column.clear += 1.0;
            column.row += static_cast<double>(rr);
        }
        column.column = column.clear * static_cast<double>(c);
        running.phase += column.phase;
        running.clear += column.clear;
        running.column += column.column;
        running.row += column.row;
        prefix[c + 1] = running;
    }
}

BoxRowSums::BoxRowSums(const double *unwrapped, const unsigned char *mask, const Geometry &g,
                       std::int64_t half)
    : unwrapped_(unwrapped), mask_(mask), g_(g), half_(half),
      clear_(static_cast<std::size_t>(g.width), 0), rows_(clear_.size(), 0) {}

void BoxRowSums::addRow(std::int64_t rr, std::int64_t sign) {
    const unsigned char *m = mask_ + rr * g_.width;
    for (std::int64_t c = 0; c < g_.width; ++c) {
        const std::int64_t clear = m[c] == 0 ? sign : 0;
        clear_[static_cast<std::size_t>(c)] += clear;
        rows_[static_cast<std::size_t>(c)] += clear * rr;
    }
}

void BoxRowSums::prefixOf(std::int64_t r, BoxTotals *prefix) {
    const std::int64_t lo = std::max<std::int64_t>(0, r - half_);
    const std::int64_t hi = std::min(g_.height - 1, r + half_);
    if (lo < lo_ || hi < hi_ || lo > hi_ + 1) {
        std::fill(clear_.begin(), clear_.end(), 0);
        std::fill(rows_.begin(), rows_.end(), 0);
        lo_ = lo;
        hi_ = lo - 1;
    }
    for (; lo_ < lo; ++lo_) addRow(lo_, -1);
    for (; hi_ < hi; ++hi_) addRow(hi_ + 1, 1);
    // The phases of every column from the box's top row down, as the plain form adds
    // them: a masked pixel adds its 0, which leaves a sum begun at +0 unchanged. Four
    // columns at a time, each summed in a register of its own.
    const double *top = unwrapped_ + lo * g_.width;
    const std::int64_t rows = hi - lo + 1, width = g_.width;
    BoxTotals running{0.0, 0.0, 0.0, 0.0};
    prefix[0] = running;
    auto add = [&](std::int64_t c, double phase) {
        const double clear = static_cast<double>(clear_[static_cast<std::size_t>(c)]);
        running.phase += phase;
        running.clear += clear;
        running.column += clear * static_cast<double>(c);
        running.row += static_cast<double>(rows_[static_cast<std::size_t>(c)]);
        prefix[c + 1] = running;
    };
    std::int64_t c = 0;
    for (; c + 4 <= width; c += 4) {
        double p0 = 0.0, p1 = 0.0, p2 = 0.0, p3 = 0.0;
        for (std::int64_t k = 0; k < rows; ++k) {
            const double *row = top + k * width + c;
            p0 += row[0];
            p1 += row[1];
            p2 += row[2];
            p3 += row[3];
        }
        add(c, p0);
        add(c + 1, p1);
        add(c + 2, p2);
        add(c + 3, p3);
    }
    for (; c < width; ++c) {
        double phase = 0.0;
        for (std::int64_t k = 0; k < rows; ++k) phase += top[k * width + c];
        add(c, phase);
    }
}

void labelComponentsPlain(const float *wrapped, const std::int32_t *turns,
                          const unsigned char *state, const Geometry &g,
                          std::int64_t minimumSize, double minimumFraction,
                          std::int32_t *components) {
    const std::int64_t count = g.pixelCount();
    const Neighbours n{g.width, g.height, g.wrapX, g.wrapY};
    auto trusted = [&](std::int64_t i) { return i >= 0 && state[i] == 2; };
    std::vector<std::int32_t> parent(static_cast<std::size_t>(count));
    std::iota(parent.begin(), parent.end(), 0);
    std::int64_t clear = 0;
    for (std::int64_t r = 0; r < g.height; ++r) {
        for (std::int64_t c = 0; c < g.width; ++c) {
            const std::int64_t i = r * g.width + c;
            clear += state[i] != 0;
            if (!trusted(i)) continue;
            for (const std::int64_t j : {n.at(r, c, 0, 1), n.at(r, c, 1, 0)}) {
                if (trusted(j) && j != i && consistent(wrapped, turns, i, j)) unite(parent.data(), i, j);
            }
        }
    }
    std::vector<std::int32_t> size(static_cast<std::size_t>(count), 0);
    for (std::int64_t i = 0; i < count; ++i) {
        if (trusted(i)) ++size[static_cast<std::size_t>(findRootHalving(parent.data(), i))];
    }
    const std::int64_t smallest = smallestKept(minimumSize, minimumFraction, clear);
    std::vector<std::int32_t> root(static_cast<std::size_t>(count), -1);
    std::vector<std::int64_t> queue;
    for (std::int64_t i = 0; i < count; ++i) {
        if (!trusted(i)) continue;
        const std::int64_t top = findRootHalving(parent.data(), i);
        if (size[static_cast<std::size_t>(top)] < smallest) continue;
        root[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(top);
        queue.push_back(i);
    }
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::int64_t i = queue[head];
        const std::int64_t r = i / g.width, c = i % g.width;
        for (const std::int64_t j : {n.at(r, c, 0, 1), n.at(r, c, 1, 0), n.at(r, c, 0, -1), n.at(r, c, -1, 0)}) {
            if (!trusted(j) || root[static_cast<std::size_t>(j)] >= 0 || !consistent(wrapped, turns, i, j)) continue;
            root[static_cast<std::size_t>(j)] = root[static_cast<std::size_t>(i)];
            queue.push_back(j);
        }
    }
    std::vector<std::int32_t> grown(static_cast<std::size_t>(count), 0);
    for (std::int64_t i = 0; i < count; ++i) {
        if (root[static_cast<std::size_t>(i)] >= 0) ++grown[static_cast<std::size_t>(root[static_cast<std::size_t>(i)])];
    }
    std::vector<std::int32_t> roots;
    for (std::int64_t i = 0; i < count; ++i) {
        if (grown[static_cast<std::size_t>(i)] > 0) roots.push_back(static_cast<std::int32_t>(i));
    }
    std::stable_sort(roots.begin(), roots.end(), [&](std::int32_t a, std::int32_t b) {
        return grown[static_cast<std::size_t>(a)] > grown[static_cast<std::size_t>(b)];
    });
    std::vector<std::int32_t> label(static_cast<std::size_t>(count), 0);
    for (std::size_t k = 0; k < roots.size(); ++k) label[static_cast<std::size_t>(roots[k])] = static_cast<std::int32_t>(k + 1);
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int32_t top = root[static_cast<std::size_t>(i)];
        components[i] = top >= 0 ? label[static_cast<std::size_t>(top)] : 0;
    }
}

// In strips of rows: each strip joins its own links and points its pixels at their
// strip's roots; the links between strips are joined in order; then every pixel finds
// its root by reading alone, and the strips count the sizes (whole numbers, so any
// order adds up the same).
void labelComponents(const float *wrapped, const std::int32_t *turns,
                     const unsigned char *state, const Geometry &g, std::int64_t minimumSize,
                     double minimumFraction, int threads, std::int32_t *components) {
    const std::int64_t count = g.pixelCount();
    if (count == 0) return;
    const Neighbours n{g.width, g.height, g.wrapX, g.wrapY};
    const std::int64_t width = g.width;
    const int strips = static_cast<int>(std::min<std::int64_t>(
        std::min(std::max(threads, 1), MAX_STAGE_THREADS), g.height));
    auto trusted = [&](std::int64_t i) { return i >= 0 && state[i] == 2; };
    auto linked = [&](std::int64_t i, std::int64_t j) {
        return trusted(j) && j != i && consistentBranchless(wrapped, turns, i, j);
    };
    // The union-find forest, then (once every root is found) each kept root's label.
    const std::unique_ptr<std::int32_t[]> parent(new std::int32_t[static_cast<std::size_t>(count)]);
    const std::unique_ptr<std::atomic<std::int32_t>[]> size(
        new std::atomic<std::int32_t>[static_cast<std::size_t>(count)]);
    // The root of every trusted pixel, -1 for the rest.
    const std::unique_ptr<std::int32_t[]> root(new std::int32_t[static_cast<std::size_t>(count)]);
    std::int64_t stripEnds[MAX_STAGE_THREADS], stripClear[MAX_STAGE_THREADS];
    // Each strip's roots, in index order.
    std::vector<std::vector<std::int32_t>> stripRoots(static_cast<std::size_t>(strips));

    parallelChunks(strips, 0, g.height, [&](std::int64_t begin, std::int64_t end, int strip) {
        std::int32_t *p = parent.get();
        std::int64_t clearHere = 0;
        for (std::int64_t i = begin * width; i < end * width; ++i) {
            p[i] = static_cast<std::int32_t>(i);
            size[i].store(0, std::memory_order_relaxed);
            clearHere += state[i] != 0;
        }
        joinRows(wrapped, turns, state, n, begin, end, p);
        // Parents precede their children, so in index order each parent already points
        // at its strip's root.
        for (std::int64_t i = begin * width; i < end * width; ++i) p[i] = p[p[i]];
        stripEnds[strip] = end;
        stripClear[strip] = clearHere;
    });
    std::int64_t clear = 0;
    for (int k = 0; k < strips; ++k) {
        clear += stripClear[k];
        const std::int64_t r = stripEnds[k] - 1;
        for (std::int64_t c = 0; c < width; ++c) {
            const std::int64_t i = r * width + c;
            if (!trusted(i)) continue;
            const std::int64_t down = n.at(r, c, 1, 0);
            if (linked(i, down)) unite(parent.get(), i, down);
        }
    }

    parallelChunks(strips, 0, g.height, [&](std::int64_t begin, std::int64_t end, int strip) {
        const std::int32_t *p = parent.get();
        std::vector<std::int32_t> &roots = stripRoots[static_cast<std::size_t>(strip)];
        // Runs of one root are counted here and added once: most neighbours share it.
        std::int32_t runRoot = -1, run = 0;
        for (std::int64_t i = begin * width; i < end * width; ++i) {
            if (!trusted(i)) {
                root[i] = -1;
                continue;
            }
            std::int32_t top = p[i];
            while (p[top] != top) top = p[top];
            root[i] = top;
            if (top == i) roots.push_back(top);
            if (top != runRoot) {
                if (run > 0) size[runRoot].fetch_add(run, std::memory_order_relaxed);
                runRoot = top;
                run = 0;
            }
            ++run;
        }
        if (run > 0) size[runRoot].fetch_add(run, std::memory_order_relaxed);
    });
    const std::int64_t smallest = smallestKept(minimumSize, minimumFraction, clear);

    // Every consistent link between trusted neighbours was joined, so no kept pixel
    // reaches a filtered one by a consistent link: the regrowth takes no pixel, and the
    // final sizes are the sizes. The kept roots in index order (the strips' in turn);
    // each root's label is written where its parent was, 0 for the filtered ones.
    std::int32_t *label = parent.get();
    std::vector<std::int32_t> roots, sizes;
    for (const auto &stripRoot : stripRoots) {
        for (const std::int32_t top : stripRoot) {
            const std::int32_t n = size[top].load(std::memory_order_relaxed);
            if (n < smallest) {
                label[top] = 0;
            } else {
                roots.push_back(top);
                sizes.push_back(n);
            }
        }
    }
    // Labels by decreasing size, ties by the root (roots are in index order).
    std::vector<std::int32_t> order(roots.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
        return sizes[static_cast<std::size_t>(a)] > sizes[static_cast<std::size_t>(b)];
    });
    for (std::size_t k = 0; k < order.size(); ++k) {
        label[roots[static_cast<std::size_t>(order[k])]] = static_cast<std::int32_t>(k + 1);
    }
    parallelChunks(strips, 0, g.height, [&](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t i = begin * width; i < end * width; ++i) {
            const std::int32_t top = root[i];
            components[i] = top >= 0 ? label[top] : 0;
        }
    });
}

}  // namespace phasemerge
