// Link construction: one link per pair of clear neighbours along an axis, and per pair
// facing each other across an edge that wraps around, in a fixed order that decides,
// among equal scores, the order of merging:
//   1. along rows (x), row 0 first, within a row from column 0 rightward;
//   2. across the left/right edge (with wrapX), row 0 first;
//   3. along columns (y), rows 0 and 1 first, within them from column 0 rightward;
//   4. across the top/bottom edge (with wrapY), column 0 first.
// The first pixel of a link is always the one whose next neighbour is the second.
#include <vector>

#include <array>

#include "engine.h"
#include "parallel.h"

namespace phasemerge {
namespace {

// Where one row block's links of each kind start in the table, or, in the counting
// pass, how many it has.
struct KindCounts {
    std::int64_t alongRows = 0;    // kind 1
    std::int64_t acrossX = 0;      // kind 2
    std::int64_t alongColumns = 0; // kind 3
    std::int64_t acrossY = 0;      // kind 4: the block holding the last row only
};

std::int64_t clearPairs(const unsigned char *a, const unsigned char *b, std::int64_t n) {
    std::int64_t count = 0;
    for (std::int64_t c = 0; c < n; ++c) count += (a[c] | b[c]) == 0 ? 1 : 0;
    return count;
}

KindCounts countBlock(const unsigned char *mask, const Geometry &g, std::int64_t begin,
                      std::int64_t end) {
    const std::int64_t width = g.width;
    const std::int64_t height = g.height;
    KindCounts counts;
    for (std::int64_t r = begin; r < end; ++r) {
        const unsigned char *row = mask + r * width;
        counts.alongRows += clearPairs(row, row + 1, width - 1);
        if (g.wrapX) counts.acrossX += (row[width - 1] | row[0]) == 0 ? 1 : 0;
        if (r + 1 < height) counts.alongColumns += clearPairs(row, row + width, width);
        if (g.wrapY && r + 1 == height) counts.acrossY += clearPairs(row, mask, width);
    }
    return counts;
}

// Appends the link from `first` to `second` at `slot` when both pixels are clear.
inline void offer(const unsigned char *mask, const float *reliability, LinkKey *links,
                  std::int64_t &slot, std::int64_t first, std::int64_t second, Axis axis) {
    if ((mask[first] | mask[second]) != 0) return;
    links[slot].reliability = reliability[first] + reliability[second];
    links[slot].code = linkCode(static_cast<std::uint64_t>(first), axis);
    ++slot;
}

// The byte withStep builds, formed without branches: random phases wrap on about a
// quarter of the links, which a branch would mispredict.
inline StepByte stepsOf(float phase, float right, float below) {
    return static_cast<StepByte>(wrapStepPlusOneBranchless(phase, right) << (2u * AXIS_X) |
                                 wrapStepPlusOneBranchless(phase, below) << (2u * AXIS_Y) |
                                 1u << (2u * AXIS_Z));
}

// Writes one row block's links from the slots in `at` and its pixels' steps.
void writeBlock(const float *wrapped, const unsigned char *mask, const float *reliability,
                const Geometry &g, std::int64_t begin, std::int64_t end, KindCounts at,
                LinkKey *links, StepByte *steps) {
    const std::int64_t width = g.width;
    const std::int64_t height = g.height;
    WorkMeter meter;
    for (std::int64_t r = begin; r < end; ++r) {
        meter.add(width);
        const std::int64_t i0 = r * width;
        const std::int64_t below = (r + 1 == height ? 0 : r + 1) * width;
        for (std::int64_t c = 0; c + 1 < width; ++c) {
            offer(mask, reliability, links, at.alongRows, i0 + c, i0 + c + 1, AXIS_X);
        }
        if (g.wrapX) offer(mask, reliability, links, at.acrossX, i0 + width - 1, i0, AXIS_X);
        if (r + 1 < height) {
            for (std::int64_t c = 0; c < width; ++c) {
                offer(mask, reliability, links, at.alongColumns, i0 + c, i0 + width + c, AXIS_Y);
            }
        } else if (g.wrapY) {
            for (std::int64_t c = 0; c < width; ++c) {
                offer(mask, reliability, links, at.acrossY, i0 + c, c, AXIS_Y);
            }
        }
        const float *phase = wrapped + i0;
        const float *phaseBelow = wrapped + below;
        for (std::int64_t c = 0; c + 1 < width; ++c) {
            steps[i0 + c] = stepsOf(phase[c], phase[c + 1], phaseBelow[c]);
        }
        steps[i0 + width - 1] = stepsOf(phase[width - 1], phase[0], phaseBelow[width - 1]);
    }
}

}  // namespace

std::int64_t linkCapacity(const Geometry &g) {
    return (g.depth > 1 ? 3 : 2) * g.pixelCount();
}

std::int64_t buildLinks(const float *wrapped, const unsigned char *mask, const float *reliability,
                        const Geometry &g, LinkKey *links, StepByte *steps, int workers) {
    const int blocks = static_cast<int>(std::min<std::int64_t>(stageThreads(workers, g.pixelCount()), g.height));
    std::array<KindCounts, MAX_STAGE_THREADS> counts;
    parallelChunks(blocks, 0, g.height, [&](std::int64_t begin, std::int64_t end, int block) {
        counts[static_cast<std::size_t>(block)] = countBlock(mask, g, begin, end);
    });
    // Each kind is one run of the table, in kind order; within a kind the blocks follow
    // each other in row order, which is the construction order.
    KindCounts totals;
    for (int b = 0; b < blocks; ++b) {
        const KindCounts &c = counts[static_cast<std::size_t>(b)];
        totals.alongRows += c.alongRows;
        totals.acrossX += c.acrossX;
        totals.alongColumns += c.alongColumns;
        totals.acrossY += c.acrossY;
    }
    KindCounts next;
    next.alongRows = 0;
    next.acrossX = totals.alongRows;
    next.alongColumns = next.acrossX + totals.acrossX;
    next.acrossY = next.alongColumns + totals.alongColumns;
    std::array<KindCounts, MAX_STAGE_THREADS> starts;
    for (std::size_t b = 0; b < static_cast<std::size_t>(blocks); ++b) {
        starts[b] = next;
        next.alongRows += counts[b].alongRows;
        next.acrossX += counts[b].acrossX;
        next.alongColumns += counts[b].alongColumns;
        next.acrossY += counts[b].acrossY;
    }
    parallelChunks(blocks, 0, g.height, [&](std::int64_t begin, std::int64_t end, int block) {
        writeBlock(wrapped, mask, reliability, g, begin, end, starts[static_cast<std::size_t>(block)],
                   links, steps);
    });
    return next.acrossY;
}

}  // namespace phasemerge
