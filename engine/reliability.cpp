// Reliability scores. A pixel is scored when a pass covers it (the interior, and with the
// wrap-around flags the outer columns and rows, corners excepted) and the mask is clear
// at the pixel and its eight neighbours: the dilated mask, tested where it is needed.
// Every other pixel keeps its seed score.
#include "engine.h"
#include "parallel.h"

namespace phasemerge {
namespace {

// Neighbour rows and columns of one covered pixel; each of the eight neighbours is a
// combination of one of {up, row, down} with one of {left, column, right}.
struct Neighbourhood {
    std::int64_t up, row, down;
    std::int64_t left, column, right;
};

float secondDifference(float before, float centre, float after) {
    return wrapPhase(before - centre) - wrapPhase(centre - after);
}

// Scores one covered pixel if its neighbourhood is clear.
void scoreCovered(const float *wrapped, const unsigned char *mask, std::int64_t width,
                  const Neighbourhood &n, float *reliability) {
    const std::int64_t rows[3] = {n.up * width, n.row * width, n.down * width};
    const std::int64_t columns[3] = {n.left, n.column, n.right};
    for (std::int64_t row : rows) {
        for (std::int64_t column : columns) {
            if (mask[row + column] != 0) return;
        }
    }
    auto phase = [&](int r, int c) { return wrapped[rows[r] + columns[c]]; };
    const float centre = phase(1, 1);
    const float h = secondDifference(phase(1, 0), centre, phase(1, 2));
    const float v = secondDifference(phase(0, 1), centre, phase(2, 1));
    const float d1 = secondDifference(phase(0, 0), centre, phase(2, 2));
    const float d2 = secondDifference(phase(0, 2), centre, phase(2, 0));
    const double hd = h, vd = v, d1d = d1, d2d = d2;
    reliability[rows[1] + columns[1]] =
        static_cast<float>(((hd * hd + vd * vd) + d1d * d1d) + d2d * d2d);
}

// Scores the covered pixels of rows [rowBegin, rowEnd). On a wrapped direction of extent
// 1 the neighbour positions are taken modulo the extent: such a pixel is its own left
// and right (or up and down) neighbour.
void scoreRows(const float *wrapped, const unsigned char *mask, const Geometry &g,
               std::int64_t rowBegin, std::int64_t rowEnd, float *reliability) {
    const std::int64_t width = g.width;
    const std::int64_t height = g.height;
    for (std::int64_t r = std::max<std::int64_t>(rowBegin, 1); r < rowEnd && r + 1 < height; ++r) {
        for (std::int64_t c = 1; c + 1 < width; ++c) {
            scoreCovered(wrapped, mask, width, Neighbourhood{r - 1, r, r + 1, c - 1, c, c + 1},
                         reliability);
        }
        if (g.wrapX) {
            const std::int64_t last = width - 1;
            const std::int64_t afterFirst = 1 % width;
            const std::int64_t beforeLast = (last - 1 + width) % width;
            scoreCovered(wrapped, mask, width, Neighbourhood{r - 1, r, r + 1, last, 0, afterFirst},
                         reliability);
            scoreCovered(wrapped, mask, width,
                         Neighbourhood{r - 1, r, r + 1, beforeLast, last, 0}, reliability);
        }
    }
    if (!g.wrapY) return;
    const std::int64_t last = height - 1;
    const std::int64_t afterFirst = 1 % height;
    const std::int64_t beforeLast = (last - 1 + height) % height;
    if (rowBegin == 0) {
        for (std::int64_t c = 1; c + 1 < width; ++c) {
            scoreCovered(wrapped, mask, width, Neighbourhood{last, 0, afterFirst, c - 1, c, c + 1},
                         reliability);
        }
    }
    // With height 1 the bottom row is row 0 as well: both passes score it, alike.
    if (rowBegin <= last && last < rowEnd) {
        for (std::int64_t c = 1; c + 1 < width; ++c) {
            scoreCovered(wrapped, mask, width,
                         Neighbourhood{beforeLast, last, 0, c - 1, c, c + 1}, reliability);
        }
    }
}

}  // namespace

void scorePixels(const float *wrapped, const unsigned char *mask, const Geometry &g,
                 SeedSource &seeds, float *reliability, int workers) {
    const std::int64_t count = g.pixelCount();
    for (std::int64_t i = 0; i < count; ++i) {
        reliability[i] = static_cast<float>(RELIABILITY_SEED_BASE + static_cast<double>(seeds.next()));
    }
    parallelChunks(workers, 0, g.height, [&](std::int64_t begin, std::int64_t end, int) {
        scoreRows(wrapped, mask, g, begin, end, reliability);
    });
}

}  // namespace phasemerge
