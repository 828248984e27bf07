// Dilated mask and reliability scoring. Both stages visit the same five passes (interior,
// and with the wrap-around flags the two outer columns and the two outer rows) with the
// same neighbour positions, so they share one pass walker.
#include "reference_engine.h"

namespace phasemerge_reference {
namespace {

// Neighbour rows and columns of one covered pixel; each of the eight neighbours is a
// combination of one of {up, row, down} with one of {left, column, right}.
struct Neighbourhood {
    int up, row, down;
    int left, column, right;
};

// Visits every pixel that a pass covers. The interior and each wrapped edge line are
// separate loops with their neighbour positions fixed for the line. On a wrapped
// direction of extent 1 the plain neighbour positions would leave the image; they are
// taken modulo the extent, so such a pixel is its own left and right (or up and down)
// neighbour, and the two edge passes of that direction cover the same line alike.
template <class Visit>
void forEachCoveredPixel(int width, int height, const UnwrapRun &run, Visit visit) {
    for (int r = 1; r + 1 < height; ++r) {
        for (int c = 1; c + 1 < width; ++c) visit(Neighbourhood{r - 1, r, r + 1, c - 1, c, c + 1});
    }
    if (run.wrapAroundX == 1 && width >= 1) {
        const int last = width - 1;
        const int afterFirst = 1 % width;
        const int beforeLast = (last - 1 + width) % width;
        for (int r = 1; r + 1 < height; ++r) visit(Neighbourhood{r - 1, r, r + 1, last, 0, afterFirst});
        for (int r = 1; r + 1 < height; ++r) visit(Neighbourhood{r - 1, r, r + 1, beforeLast, last, 0});
    }
    if (run.wrapAroundY == 1 && height >= 1) {
        const int last = height - 1;
        const int afterFirst = 1 % height;
        const int beforeLast = (last - 1 + height) % height;
        for (int c = 1; c + 1 < width; ++c) visit(Neighbourhood{last, 0, afterFirst, c - 1, c, c + 1});
        for (int c = 1; c + 1 < width; ++c) visit(Neighbourhood{beforeLast, last, 0, c - 1, c, c + 1});
    }
}

std::size_t at(int row, int column, int width) {
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(width) +
           static_cast<std::size_t>(column);
}

float secondDifference(float before, float centre, float after) {
    return wrapPhase(before - centre) - wrapPhase(centre - after);
}

}  // namespace

void dilateMask(const unsigned char *mask, unsigned char *dilatedMask, int width, int height,
                const UnwrapRun &run) {
    const std::size_t count = static_cast<std::size_t>(width < 0 ? 0 : width) *
                              static_cast<std::size_t>(height < 0 ? 0 : height);
    for (std::size_t i = 0; i < count; ++i) dilatedMask[i] = 1;
    forEachCoveredPixel(width, height, run, [&](const Neighbourhood &n) {
        const int rows[3] = {n.up, n.row, n.down};
        const int columns[3] = {n.left, n.column, n.right};
        for (int row : rows) {
            for (int column : columns) {
                if (mask[at(row, column, width)] != 0) return;
            }
        }
        dilatedMask[at(n.row, n.column, width)] = 0;
    });
}

void scoreReliability(const float *wrapped, PixelNode *pixelTable, int width, int height,
                      const UnwrapRun &run) {
    forEachCoveredPixel(width, height, run, [&](const Neighbourhood &n) {
        PixelNode &pixel = pixelTable[at(n.row, n.column, width)];
        if (pixel.dilatedFlag != 0) return;
        auto phase = [&](int row, int column) { return wrapped[at(row, column, width)]; };
        const float centre = phase(n.row, n.column);
        const float h = secondDifference(phase(n.row, n.left), centre, phase(n.row, n.right));
        const float v = secondDifference(phase(n.up, n.column), centre, phase(n.down, n.column));
        const float d1 = secondDifference(phase(n.up, n.left), centre, phase(n.down, n.right));
        const float d2 = secondDifference(phase(n.up, n.right), centre, phase(n.down, n.left));
        const double hd = h, vd = v, d1d = d1, d2d = d2;
        pixel.reliability = static_cast<float>(((hd * hd + vd * vd) + d1d * d1d) + d2d * d2d);
    });
}

}  // namespace phasemerge_reference
