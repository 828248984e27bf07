// The per-pixel stages of a tile that read more than the tile's one-pixel ring: the
// guide of smooth= and the residue tally, for tiles computed one by one (the dask path
// of the Python API). Internal, like engine.h.
//
// Each guide is a sum over a neighbourhood of exact integers (guide.cpp,
// fringe_guide.cpp), clipped where the frame ends and continued where it wraps, with no
// quantity taken over the whole frame. So the guide of a tile's pixels, computed on the
// tile and a halo of the guide's reach as a frame of its own that does not wrap, is the
// whole frame's guide bit for bit: inside the halo every box is the frame's box, and
// where the frame ends the halo ends too. A wrapping axis continues the halo across the
// frame's edge; that gives the frame's box only where the axis is long enough that no
// box meets itself (smallestWrappedExtent).
#ifndef PHASEMERGE_TILE_HALOS_H
#define PHASEMERGE_TILE_HALOS_H

#include <cstdint>

#include "engine.h"
#include "strict_order.h"

namespace phasemerge {

// How far from a pixel the guide of `mode` (PHASEMERGE_SMOOTH_*) and `window` reads:
// half the box for the box guide; for the fringe guides the rate box of 2K + 1 and the
// neighbour of its last pixel, K + 1; "auto" that and its widest box
// (AUTO_WIDEST_WINDOW / 2 + 1) more.
std::int64_t guideReach(std::int32_t mode, std::int32_t window);
// The shortest wrapping axis along which the tiles' guide is the frame's: no box of
// the guide may wrap onto itself there (the box guide K, the fringe guides 2K + 1,
// "auto" its widest box too).
std::int64_t smallestWrappedExtent(std::int32_t mode, std::int32_t window);
// Whether the tiles' guide takes an axis whole: a wrapping axis shorter than
// smallestWrappedExtent, where the frame's boxes meet themselves. Every tile then spans
// that axis, with no halo along it, and its guide wraps there itself, as the frame's does.
bool guideTakesWhole(std::int64_t extent, bool wraps, std::int32_t mode, std::int32_t window);

// A tile with a halo of `reach` pixels wherever the frame goes on (at most to the
// frame's edge unless it wraps): the padded shape, the tile at (padTop, padLeft).
TileShape haloShape(const Geometry &g, std::int64_t row0, std::int64_t column0, std::int64_t rows,
                    std::int64_t columns, std::int64_t reach);

// The halo of a tile's guide: haloShape(..., guideReach(mode, window)) along the axes the
// guide does not take whole, none along those it does (guideTakesWhole), which wrap in
// the tile.
struct GuideHalo {
    TileShape shape;
    bool wrapRows = false, wrapColumns = false;
};
GuideHalo guideHalo(const Geometry &g, std::int64_t row0, std::int64_t column0, std::int64_t rows,
                    std::int64_t columns, std::int32_t mode, std::int32_t window);

// The guide of the tile's pixels (rows x columns) from its phases and mask with the halo
// of haloShape(..., guideReach(mode, window)), or of guideHalo. False when scratch cannot
// be allocated.
bool guideTile(const float *phases, const unsigned char *mask, const TileShape &halo, std::int32_t window,
               std::int32_t mode, float *guide);
bool guideTile(const float *phases, const unsigned char *mask, const GuideHalo &halo, std::int32_t window,
               std::int32_t mode, float *guide);

// The residue tally of the 2 x 2 loops whose first pixel lies in the tile, from the
// tile's phases and mask with its one-pixel ring (tileShape): the tiles' tallies add up
// to the frame's.
ResidueTally tileResidues(const float *phases, const unsigned char *mask, const TileShape &ring,
                          const Geometry &g);

// Adds to each clear pixel's turns those that bring its raw phase nearest the guide, as
// the frame's output pass does.
void addTurnsTowardGuide(const float *guide, const float *raw, const unsigned char *mask, std::int64_t count,
                         std::int32_t *turns);

}  // namespace phasemerge

#endif  // PHASEMERGE_TILE_HALOS_H
