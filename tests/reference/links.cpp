// Link construction: one link per pair of clear horizontal or vertical neighbours, and
// per pair facing each other across an edge that wraps around, in a fixed order that
// decides, among equal scores, the order of merging.
#include "reference_engine.h"

namespace phasemerge_reference {
namespace {

void offerPair(const PixelNode *pixelTable, PixelLink *linkTable, PixelRef first,
               PixelRef second, UnwrapRun &run) {
    const PixelNode &p = pixelTable[first];
    const PixelNode &q = pixelTable[second];
    if (p.maskFlag != 0 || q.maskFlag != 0) return;
    PixelLink &link = linkTable[run.linkCount];
    link.reliability = p.reliability + q.reliability;
    link.first = first;
    link.second = second;
    link.wrapStep = wrapStepBetween(p.phase, q.phase);
    ++run.linkCount;
}

PixelRef indexOf(int row, int column, int width) {
    return static_cast<PixelRef>(static_cast<std::size_t>(row) * static_cast<std::size_t>(width) +
                                 static_cast<std::size_t>(column));
}

}  // namespace

void linkRows(const PixelNode *pixelTable, PixelLink *linkTable, int width, int height,
              UnwrapRun &run) {
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c + 1 < width; ++c) {
            offerPair(pixelTable, linkTable, indexOf(r, c, width), indexOf(r, c + 1, width), run);
        }
    }
    if (run.wrapAroundX != 1 || width < 1) return;
    // With width 1 the last column is column 0: each row links its pixel to itself.
    for (int r = 0; r < height; ++r) {
        offerPair(pixelTable, linkTable, indexOf(r, width - 1, width), indexOf(r, 0, width), run);
    }
}

void linkColumns(const PixelNode *pixelTable, PixelLink *linkTable, int width, int height,
                 UnwrapRun &run) {
    for (int r = 0; r + 1 < height; ++r) {
        for (int c = 0; c < width; ++c) {
            offerPair(pixelTable, linkTable, indexOf(r, c, width), indexOf(r + 1, c, width), run);
        }
    }
    if (run.wrapAroundY != 1 || height < 1) return;
    for (int c = 0; c < width; ++c) {
        offerPair(pixelTable, linkTable, indexOf(height - 1, c, width), indexOf(0, c, width), run);
    }
}

}  // namespace phasemerge_reference
