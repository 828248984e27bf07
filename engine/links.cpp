// Link construction: one link per pair of clear neighbours along an axis, and per pair
// facing each other across an edge that wraps around, in a fixed order that decides,
// among equal scores, the order of merging:
//   1. along rows (x), row 0 first, within a row from column 0 rightward;
//   2. across the left/right edge (with wrapX), row 0 first;
//   3. along columns (y), rows 0 and 1 first, within them from column 0 rightward;
//   4. across the top/bottom edge (with wrapY), column 0 first.
// The first pixel of a link is always the one whose next neighbour is the second.
#include "engine.h"
#include "parallel.h"

namespace phasemerge {
namespace {

struct LinkWriter {
    const unsigned char *mask;
    const float *reliability;
    LinkKey *links;
    std::int64_t count;

    void offer(std::int64_t first, std::int64_t second, Axis axis) {
        if (mask[first] != 0 || mask[second] != 0) return;
        links[count].reliability = reliability[first] + reliability[second];
        links[count].code = linkCode(static_cast<std::uint64_t>(first), axis);
        ++count;
    }
};

}  // namespace

std::int64_t linkCapacity(const Geometry &g) {
    return (g.depth > 1 ? 3 : 2) * g.pixelCount();
}

std::int64_t buildLinks(const float *wrapped, const unsigned char *mask, const float *reliability,
                        const Geometry &g, LinkKey *links, StepByte *steps, int workers) {
    const std::int64_t width = g.width;
    const std::int64_t height = g.height;
    parallelChunks(workers, 0, height, [&](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t r = begin; r < end; ++r) {
            const std::int64_t below = (r + 1 == height ? 0 : r + 1) * width;
            for (std::int64_t c = 0; c < width; ++c) {
                const std::int64_t i = r * width + c;
                const std::int64_t right = r * width + (c + 1 == width ? 0 : c + 1);
                StepByte byte = 0;
                byte = withStep(byte, AXIS_X, wrapStepBetween(wrapped[i], wrapped[right]));
                byte = withStep(byte, AXIS_Y, wrapStepBetween(wrapped[i], wrapped[below + c]));
                byte = withStep(byte, AXIS_Z, 0);
                steps[i] = byte;
            }
        }
    });

    LinkWriter writer{mask, reliability, links, 0};
    for (std::int64_t r = 0; r < height; ++r) {
        for (std::int64_t c = 0; c + 1 < width; ++c) writer.offer(r * width + c, r * width + c + 1, AXIS_X);
    }
    if (g.wrapX) {
        for (std::int64_t r = 0; r < height; ++r) writer.offer(r * width + width - 1, r * width, AXIS_X);
    }
    for (std::int64_t r = 0; r + 1 < height; ++r) {
        for (std::int64_t c = 0; c < width; ++c) writer.offer(r * width + c, (r + 1) * width + c, AXIS_Y);
    }
    if (g.wrapY) {
        for (std::int64_t c = 0; c < width; ++c) writer.offer((height - 1) * width + c, c, AXIS_Y);
    }
    return writer.count;
}

}  // namespace phasemerge
