// The strict link order and the first-pixel offset rule, and the tiled merge that both
// make exact (tiles.cpp). Internal, like engine.h.
#ifndef PHASEMERGE_STRICT_ORDER_H
#define PHASEMERGE_STRICT_ORDER_H

#include <cstdint>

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
// The plain statement of the same order, for the tests: std::stable_sort by the key.
void sortLinksStrictReference(LinkKey *links, std::int64_t count);

// Rewrites a merged node table so that every region's root is its first clear pixel and
// every other clear pixel points straight at it with its turns relative to it; masked
// pixels stay alone. Returns false, with the table untouched, when scratch cannot be
// allocated; on success `nodes` may point at a different table of malloc's.
bool rerootAtFirstPixels(MergeNode *&nodes, const unsigned char *mask, std::int64_t pixelCount,
                         int workers);

// Whether the order, offset and tile fields of a request are ones the engine knows and
// can combine.
bool strictOptionsAreValid(const PhasemergeRequest &request);

// One frame cut into tiles (frame.tileHeight x frame.tileWidth): the same outputs as
// unwrapFrame with the strict order and the first-pixel offsets.
int unwrapFrameTiled(const FrameArrays &frame, SeedSource seeds, int workers, StageTimes *times);

}  // namespace phasemerge

#endif  // PHASEMERGE_STRICT_ORDER_H
