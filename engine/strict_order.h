// The strict link order and the first-pixel offset rule, and the tiled merge that both
// make exact (tiles.cpp). Internal, like engine.h.
#ifndef PHASEMERGE_STRICT_ORDER_H
#define PHASEMERGE_STRICT_ORDER_H

#include <cstdint>
#include <vector>

#include "engine.h"

namespace phasemerge {

// A link score as an unsigned key that orders as the scores do: -0.0 and +0.0 are one
// key, every NaN is the largest key (so NaN comes last, all NaN tied).
inline std::uint32_t orderedKey(float score) {
    std::uint32_t bits;
    std::memcpy(&bits, &score, sizeof bits);
    if ((bits & 0x7fffffffu) > 0x7f800000u) return 0xffffffffu;
    if ((bits & 0x7fffffffu) == 0) return 0x80000000u;
    return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}

// Orders links[0 .. count) by ascending orderedKey, equal keys keeping their places: a
// stable least-significant-digit radix sort, each pass shared by `workers` threads over
// contiguous chunks. Returns false, with the table untouched, when its buffer cannot be
// allocated.
bool sortLinksStrict(LinkKey *links, std::int64_t count, int workers);
// The same on a buffer of `count` links taken by the caller; with one worker it
// allocates nothing.
void sortLinksStrictInto(LinkKey *links, std::int64_t count, int workers, LinkKey *buffer);
// The same order on one thread for a table that fits the caches (a tile's, fewer than
// 2^32 links), on a buffer of `count` links; allocates nothing.
void sortTileLinksStrict(LinkKey *links, std::int64_t count, LinkKey *buffer);
// The plain statement of the same order, for the tests: std::stable_sort by the key.
void sortLinksStrictReference(LinkKey *links, std::int64_t count);

// Rewrites a merged node table so that every region's root is its first clear pixel and
// every other clear pixel points straight at it with its turns relative to it; masked
// pixels stay alone. Returns false, with the table untouched, when scratch cannot be
// allocated.
bool rerootAtFirstPixels(MergeNode *nodes, const unsigned char *mask, std::int64_t pixelCount,
                         int workers);

// --- tiles (tiles.cpp) ---
// A tile of the frame and the ring of one pixel around it wherever the frame goes on
// (across an edge of the frame only where it wraps): its inputs are paddedRows x
// paddedColumns arrays with the tile's pixel (0, 0) at (padTop, padLeft).
struct TileShape {
    std::int64_t row0 = 0, column0 = 0, rows = 0, columns = 0;
    std::int64_t padTop = 0, padLeft = 0, paddedRows = 0, paddedColumns = 0;
};
TileShape tileShape(const Geometry &g, std::int64_t row0, std::int64_t column0, std::int64_t rows,
                    std::int64_t columns);
// The scored phases (the input, or the guide), the mask and the scores of a tile and its
// ring.
struct TileInputs {
    const float *phases;
    const unsigned char *mask;
    const float *reliability;
};
// A piece of a tile's forest: its region's root (a frame pixel), its first pixel, that
// pixel's turns relative to the root, and its number of pixels.
struct TilePiece {
    std::uint64_t root;
    std::uint64_t firstPixel;
    std::int32_t firstTurns;
    std::int64_t size;
};
// The tile's scores (rows x columns) exactly as the whole frame's stages give them, from
// its phases and mask with the ring (`reliability` of the inputs unused); `seeds` is the
// frame's generator before its first draw, `quality` the tile's weights or null, and
// `largestQuality` the frame's largest clear quality. A local generator only.
void scoreTile(const TileInputs &in, const TileShape &shape, const Geometry &g, const SeedSource &seeds,
               const float *quality, double largestQuality, float *reliability);
// The tile's own forest, reduced to what the other tiles need: its kept pixels, the
// compressed edges between them and its links to other tiles, as an opaque record.
std::vector<unsigned char> summariseTile(const TileInputs &in, const TileShape &shape, const Geometry &g);
// The global step over every tile's summary (row-major over the grid whose tile rows
// and columns start at the given rows and columns): each tile's answer, an opaque record.
std::vector<std::vector<unsigned char>> joinTileSummaries(const std::vector<std::vector<unsigned char>> &summaries,
                                                          const std::vector<std::int64_t> &rowStarts,
                                                          const std::vector<std::int64_t> &columnStarts,
                                                          const Geometry &g);
// Every pixel of the tile (rows x columns): its region's root (a frame pixel; masked
// pixels are their own) and its turns relative to the root, and the tile's pieces. A
// region's turns under the first-pixel rule are these less those of its first pixel,
// the least firstPixel over its pieces.
void integrateTile(const TileInputs &in, const TileShape &shape, const Geometry &g,
                   const std::vector<unsigned char> &answer, std::uint64_t *roots, std::int32_t *turns,
                   std::vector<TilePiece> &pieces);

// The tables of one tiled frame (frame.tileHeight x frame.tileWidth) and its tiles,
// taken before the frame begins and reused by every frame of that shape: null when one
// is refused.
struct TiledTables;
TiledTables *takeTiledTables(const FrameArrays &frame, int workers);
void releaseTiledTables(TiledTables *tables);

// The merge of one frame cut into tiles, from the phases it unwraps and their scores:
// fills `nodes` (the frame's pixel count) with the node table of the whole frame's strict
// merge rerooted at first pixels. `reliability` may lie in the memory of `nodes`: it is
// read only before the first node is written. Allocates nothing. Reports the stages
// links (the tiles' forests), sort (the global step) and merge (the tiles' integration)
// to the calling thread's FrameControl and polls it. `workers` is the one the tables were
// taken for; laps go to `times` when it is set.
void mergeInTiles(const FrameArrays &frame, const float *phases, const float *reliability, MergeNode *nodes,
                  int workers, TiledTables &tables, StageTimes *times);

// --- volumes in blocks (volume_tiles.cpp) ---
// The place of the link from voxel `first` along `axis` in the table buildVolumeLinks
// builds for a volume of this geometry with no voxel masked: its rank among equal scores.
std::uint64_t volumeConstructionRank(std::uint64_t first, Axis axis, const Geometry &g);

// The tables of one volume in blocks (frame.tileDepth x frame.tileHeight x
// frame.tileWidth), taken before the volume begins and reused by every volume of that
// shape: null when one is refused.
struct VolumeBlockTables;
VolumeBlockTables *takeVolumeBlockTables(const FrameArrays &frame, int workers);
void releaseVolumeBlockTables(VolumeBlockTables *tables);

// One volume cut into blocks, between the scores and the labels of runFrame: from the
// volume's phases and scores, `nodes` (the table that holds the scores) as the
// whole-volume merge leaves it under the strict order and the first-voxel offsets.
// Allocates nothing. Reports the stages links (the blocks' forests), sort (the global
// step) and merge (the blocks' integration) to the calling thread's FrameControl and
// polls it. `workers` is the one the tables were taken for; laps go to `times` when it
// is set.
void mergeVolumeBlocks(const FrameArrays &frame, const float *phases, const float *reliability, MergeNode *nodes,
                       int workers, VolumeBlockTables &tables, StageTimes *times);

}  // namespace phasemerge

#endif  // PHASEMERGE_STRICT_ORDER_H
