// The guide and the residue tally of one tile (tile_halos.h says why they are exact).
#include "tile_halos.h"

#include <algorithm>
#include <new>
#include <vector>

#include "fringe_guide.h"

namespace phasemerge {
namespace {

// The division drops the centre pixel of an odd box: a rate box of 15 gives 15 / 2 = 7, and the
// neighbour product at its edge makes the reach 8.
std::int64_t fringeReach(std::int32_t window) { return fringeRateWindow(window, true) / 2 + 1; }

}  // namespace

std::int64_t guideReach(std::int32_t mode, std::int32_t window) {
    if (mode == PHASEMERGE_SMOOTH_BOX) return window / 2;
    // fringeRateWindow(K, true) reaches K from the centre, and the neighbour products at
    // its far edge one pixel more. "auto" widens its box at doubtful pixels up to
    // AUTO_WIDEST_WINDOW (its neighbour products one pixel more), over pixels whose
    // doubt reads as far as the first pass.
    if (mode != PHASEMERGE_SMOOTH_AUTO) return fringeReach(window);
    return fringeReach(window) + AUTO_WIDEST_WINDOW / 2 + 1;
}

std::int64_t smallestWrappedExtent(std::int32_t mode, std::int32_t window) {
    // Twice the half-box plus the centre, so an even window rounds up: windows 4 and 5 both give
    // 5.
    if (mode == PHASEMERGE_SMOOTH_BOX) return 2 * (window / 2) + 1;
    const std::int64_t rateBox = fringeRateWindow(window, true);
    return mode == PHASEMERGE_SMOOTH_AUTO ? std::max<std::int64_t>(rateBox, AUTO_WIDEST_WINDOW) : rateBox;
}

bool guideTakesWhole(std::int64_t extent, bool wraps, std::int32_t mode, std::int32_t window) {
    // The comparison is strict: on an axis exactly as long as the box, each pixel is met once, so
    // it can still be cut into tiles.
    return wraps && extent < smallestWrappedExtent(mode, window);
}

GuideHalo guideHalo(const Geometry &g, std::int64_t row0, std::int64_t column0, std::int64_t rows,
                    std::int64_t columns, std::int32_t mode, std::int32_t window) {
    GuideHalo halo;
    halo.wrapRows = guideTakesWhole(g.height, g.wrapY, mode, window);
    halo.wrapColumns = guideTakesWhole(g.width, g.wrapX, mode, window);
    halo.shape = haloShape(g, row0, column0, rows, columns, guideReach(mode, window));
    // Along such an axis the caller must pass the whole extent (row0 = 0, rows = g.height);
    // nothing here checks it. The pads from haloShape are dropped because guideTile lets the
    // padded frame wrap there, and halo copies of the same rows would then enter the sums as extra
    // pixels.
    if (halo.wrapRows) {
        halo.shape.padTop = 0;
        halo.shape.paddedRows = rows;
    }
    if (halo.wrapColumns) {
        halo.shape.padLeft = 0;
        halo.shape.paddedColumns = columns;
    }
    return halo;
}

TileShape haloShape(const Geometry &g, std::int64_t row0, std::int64_t column0, std::int64_t rows,
                    std::int64_t columns, std::int64_t reach) {
    TileShape s;
    s.row0 = row0;
    s.column0 = column0;
    s.rows = rows;
    s.columns = columns;
    // Without wrapping, the halo stops at the frame's edge: with height 100, row0 5, rows 20 and
    // reach 8, padTop is 5, padBottom 8 and paddedRows 33. With wrapping it is 8 + 20 + 8 = 36,
    // not capped by the extent, so on a short axis the halo can hold a frame row more than once.
    s.padTop = g.wrapY ? reach : std::min(reach, row0);
    s.padLeft = g.wrapX ? reach : std::min(reach, column0);
    const std::int64_t padBottom = g.wrapY ? reach : std::min(reach, g.height - row0 - rows);
    const std::int64_t padRight = g.wrapX ? reach : std::min(reach, g.width - column0 - columns);
    s.paddedRows = s.padTop + rows + padBottom;
    s.paddedColumns = s.padLeft + columns + padRight;
    return s;
}

bool guideTile(const float *phases, const unsigned char *mask, const TileShape &halo, std::int32_t window,
               std::int32_t mode, float *guide) {
    // Both wrap flags stay false: any wrapping is already in the halo's pixels, which the caller
    // copied from across the edge.
    GuideHalo plain;
    plain.shape = halo;
    return guideTile(phases, mask, plain, window, mode, guide);
}

bool guideTile(const float *phases, const unsigned char *mask, const GuideHalo &guideHalo, std::int32_t window,
               std::int32_t mode, float *guide) {
    const TileShape &halo = guideHalo.shape;
    Geometry padded;
    padded.width = halo.paddedColumns;
    padded.height = halo.paddedRows;
    padded.wrapX = guideHalo.wrapColumns;
    padded.wrapY = guideHalo.wrapRows;
    std::vector<float> whole;
    try {
        whole.resize(static_cast<std::size_t>(padded.pixelCount()));
    } catch (const std::bad_alloc &) {
        return false;
    }
    // The guide is computed for the halo too, but boxes centred there may be clipped at the padded
    // edge, so only the tile's own pixels are copied out. The caller's array is first written
    // after this succeeds; on false it is untouched.
    if (!makeGuide(phases, mask, padded, window, mode, whole.data(), 1)) return false;
    for (std::int64_t r = 0; r < halo.rows; ++r) {
        const float *from = whole.data() + (r + halo.padTop) * halo.paddedColumns + halo.padLeft;
        std::copy(from, from + halo.columns, guide + r * halo.columns);
    }
    return true;
}

ResidueTally tileResidues(const float *phases, const unsigned char *mask, const TileShape &ring,
                          const Geometry &g) {
    ResidueTally tally;
    for (std::int64_t lr = 0; lr < ring.rows; ++lr) {
        const std::int64_t r = ring.row0 + lr;
        // A loop belongs to its top-left pixel, so the last row starts one only where the frame
        // wraps: a clear 4 x 4 frame has 9 loops without wrapping and 16 with both axes wrapped.
        if (r + 1 == g.height && !g.wrapY) continue;
        for (std::int64_t lc = 0; lc < ring.columns; ++lc) {
            const std::int64_t c = ring.column0 + lc;
            if (c + 1 == g.width && !g.wrapX) continue;
            // The ring holds the next row and column, across the edge where the frame
            // wraps (the pixel itself on an axis of one).
            const std::int64_t i = (lr + ring.padTop) * ring.paddedColumns + lc + ring.padLeft;
            const std::int64_t right = g.width == 1 ? i : i + 1;
            const std::int64_t below = g.height == 1 ? i : i + ring.paddedColumns;
            const std::int64_t diagonal = g.width == 1 ? below : below + 1;
            // One masked corner drops the loop from the tally altogether, the loop count included.
            if (mask[i] != 0 || mask[right] != 0 || mask[below] != 0 || mask[diagonal] != 0) continue;
            // The corners go round the square in order, the diagonal before the one below; another
            // order would not sum the steps around the loop. A zero sum counts in loops alone.
            const std::int32_t sum = loopResidue(phases[i], phases[right], phases[diagonal], phases[below]);
            ++tally.loops;
            if (sum > 0) ++tally.positive;
            if (sum < 0) ++tally.negative;
        }
    }
    return tally;
}

void addTurnsTowardGuide(const float *guide, const float *raw, const unsigned char *mask, std::int64_t count,
                         std::int32_t *turns) {
    for (std::int64_t i = 0; i < count; ++i) {
        // Added to the turns already there, so a second call would add them again. All four arrays
        // cover the tile's pixels without a halo, the layout guideTile writes.
        if (mask[i] == 0) turns[i] += turnsTowardGuide(guide[i], raw[i]);
    }
}

}  // namespace phasemerge
