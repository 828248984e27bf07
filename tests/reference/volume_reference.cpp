// Plain reference of the volume method; see volume_reference.h and docs/volumes.md.
#include "volume_reference.h"

#include <cstring>

namespace phasemerge_reference {
namespace {

// Position c + delta on an axis of the given extent, taken modulo the extent. For a
// covered coordinate of an axis that does not wrap it never leaves [1, extent - 2] +- 1,
// so the modulo changes nothing there.
int positionOn(int c, int delta, int extent) { return ((c + delta) % extent + extent) % extent; }

// Tells whether both neighbours of c exist on this axis. With extent 5 and no wrap, positions 1 to
// 3 are covered; with extent 1 or 2 none is. A wrap flag counts only when it is exactly 1.
bool coveredOn(int c, int extent, int wrap) { return wrap == 1 || (c >= 1 && c <= extent - 2); }

// x varies fastest, then y, then z: with width 4 and height 3, voxel (1, 2, 1) has index (1 x 3 +
// 2) x 4 + 1 = 21. The casts come before the products so that these are not computed in int.
std::size_t indexOf(const VolumeShape &shape, int x, int y, int z) {
    return (static_cast<std::size_t>(z) * static_cast<std::size_t>(shape.height) +
            static_cast<std::size_t>(y)) *
               static_cast<std::size_t>(shape.width) +
           static_cast<std::size_t>(x);
}

// Each axis wraps on its own, so a corner voxel reaches the opposite corner. With width 5, x = 0
// and dx = -1 give position 4.
std::size_t neighbourOf(const VolumeShape &shape, int x, int y, int z, int dx, int dy, int dz) {
    return indexOf(shape, positionOn(x, dx, shape.width), positionOn(y, dy, shape.height),
                   positionOn(z, dz, shape.depth));
}

// One step towards a neighbour. The 26 neighbours form 13 opposite pairs, so the table lists one
// of each pair and scoring negates the step to reach the other.
struct Direction {
    int dx, dy, dz;
};

// docs/volumes.md, in its order: axes, face diagonals, body diagonals.
const Direction kDirections[13] = {
    {1, 0, 0}, {0, 1, 0},  {0, 0, 1},  {1, 1, 0},  {1, -1, 0},  {1, 0, 1},  {1, 0, -1},
    {0, 1, 1}, {0, 1, -1}, {1, 1, 1},  {1, 1, -1}, {1, -1, 1},  {1, -1, -1},
};

}  // namespace

// Scores a voxel from its 13 second differences when it is covered on all three axes and its 3 x 3
// x 3 block is clear; other voxels keep their seed score. Seeds are drawn for all voxels
// beforehand, so the number of draws depends on the shape alone.
std::vector<float> referenceVolumeScores(const float *wrapped, const unsigned char *mask,
                                         const VolumeShape &shape, SeedSource &seeds) {
    const std::size_t count = shape.voxelCount();
    std::vector<float> scores(count);
    for (std::size_t i = 0; i < count; ++i) {
        scores[i] = static_cast<float>(RELIABILITY_SEED_BASE + static_cast<double>(seeds.next()));
    }
    for (int z = 0; z < shape.depth; ++z) {
        for (int y = 0; y < shape.height; ++y) {
            for (int x = 0; x < shape.width; ++x) {
                if (!coveredOn(x, shape.width, shape.wrapX) || !coveredOn(y, shape.height, shape.wrapY) ||
                    !coveredOn(z, shape.depth, shape.wrapZ)) {
                    continue;
                }
                bool clear = true;
                for (int dz = -1; dz <= 1; ++dz) {
                    for (int dy = -1; dy <= 1; ++dy) {
                        for (int dx = -1; dx <= 1; ++dx) {
                            // The block includes the voxel itself, so a masked voxel is never
                            // scored.
                            if (mask[neighbourOf(shape, x, y, z, dx, dy, dz)] != 0) clear = false;
                        }
                    }
                }
                if (!clear) continue;
                const float centre = wrapped[indexOf(shape, x, y, z)];
                double squares[13];
                for (int k = 0; k < 13; ++k) {
                    const Direction &d = kDirections[k];
                    const float before = wrapped[neighbourOf(shape, x, y, z, -d.dx, -d.dy, -d.dz)];
                    const float after = wrapped[neighbourOf(shape, x, y, z, d.dx, d.dy, d.dz)];
                    const float differenceBefore = before - centre;
                    const float differenceAfter = centre - after;
                    // Both differences are wrapped before they are subtracted, so a jump of a
                    // whole turn does not count as curvature. Phases 3, -3 and -2.9 give 6 -
                    // 6.2832 = -0.2832 and -0.1, hence a term of about -0.1832.
                    const float term = wrapPhase(differenceBefore) - wrapPhase(differenceAfter);
                    squares[k] = static_cast<double>(term) * static_cast<double>(term);
                }
                double sum = squares[0];
                // The squares are added strictly in table order. Floating-point addition is not
                // associative, so another order could change the last bits of a score and with
                // them the order of the links.
                for (int k = 1; k < 13; ++k) sum = sum + squares[k];
                scores[indexOf(shape, x, y, z)] = static_cast<float>(sum);
            }
        }
    }
    return scores;
}

// Builds the links in six passes whose order matters for links with equal scores. Masked voxels
// get no link, so they stay groups of one with 0 turns.
std::vector<PixelLink> referenceVolumeLinks(const float *wrapped, const unsigned char *mask,
                                            const std::vector<float> &scores,
                                            const VolumeShape &shape) {
    std::vector<PixelLink> links;
    auto offer = [&](std::size_t first, std::size_t second) {
        if (mask[first] != 0 || mask[second] != 0) return;
        PixelLink link;
        link.reliability = scores[first] + scores[second];
        link.first = static_cast<PixelRef>(first);
        link.second = static_cast<PixelRef>(second);
        // For phases 3 and -3 the difference 6 exceeds pi and the step is -1. Merging then gives
        // the second voxel one turn more than the first, and -3 becomes about 3.2832, next to 3.
        link.wrapStep = wrapStepBetween(wrapped[first], wrapped[second]);
        links.push_back(link);
    };
    const int W = shape.width, H = shape.height, D = shape.depth;
    // 1. x
    for (int z = 0; z < D; ++z)
        for (int y = 0; y < H; ++y)
            for (int x = 0; x + 1 < W; ++x) offer(indexOf(shape, x, y, z), indexOf(shape, x + 1, y, z));
    // 2. x across the edge
    if (shape.wrapX == 1) {
        // With extent 1 this links a voxel to itself, which mergeGroups skips because both ends
        // share a group. With extent 2 it repeats the pair of the plain pass with its ends
        // swapped.
        for (int z = 0; z < D; ++z)
            for (int y = 0; y < H; ++y) offer(indexOf(shape, W - 1, y, z), indexOf(shape, 0, y, z));
    }
    // 3. y
    for (int z = 0; z < D; ++z)
        for (int y = 0; y + 1 < H; ++y)
            for (int x = 0; x < W; ++x) offer(indexOf(shape, x, y, z), indexOf(shape, x, y + 1, z));
    // 4. y across the edge
    if (shape.wrapY == 1) {
        for (int z = 0; z < D; ++z)
            for (int x = 0; x < W; ++x) offer(indexOf(shape, x, H - 1, z), indexOf(shape, x, 0, z));
    }
    // 5. z
    for (int z = 0; z + 1 < D; ++z)
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) offer(indexOf(shape, x, y, z), indexOf(shape, x, y, z + 1));
    // 6. z across the edge
    if (shape.wrapZ == 1) {
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) offer(indexOf(shape, x, y, D - 1), indexOf(shape, x, y, 0));
    }
    return links;
}

// Scores, links, sorts and merges the volume, then reuses the 2D engine's per-pixel stages. The
// seed source is taken by value, so a caller's local generator does not advance.
VolumeResult referenceUnwrapVolume(const float *wrapped, const unsigned char *mask,
                                   const VolumeShape &shape, SeedSource seeds,
                                   bool keepMaskedInput) {
    const std::size_t count = shape.voxelCount();
    const std::vector<float> scores = referenceVolumeScores(wrapped, mask, shape, seeds);
    std::vector<PixelLink> links = referenceVolumeLinks(wrapped, mask, scores, shape);

    std::vector<PixelNode> table(count);
    for (std::size_t i = 0; i < count; ++i) {
        PixelNode &node = table[i];
        node.wrapCount = 0;
        node.groupSize = 1;
        node.phase = wrapped[i];
        node.reliability = scores[i];
        node.maskFlag = mask[i];
        // Scoring is already done, and none of the stages called below reads this flag.
        node.dilatedFlag = 0;
        node.groupHead = static_cast<PixelRef>(i);
        node.groupTail = static_cast<PixelRef>(i);
        node.nextInGroup = NO_PIXEL;
    }
    // Up to three links per voxel must fit in a signed 32-bit count, so a volume that wraps on
    // every axis can have at most 715827882 voxels.
    const auto linkCount = static_cast<std::int32_t>(links.size());
    sortLinks(links.data(), 0, linkCount - 1);
    // mergeGroups reads only linkCount here. Wrap-around, z included, is already expressed by the
    // links themselves.
    const UnwrapRun run{shape.wrapX, shape.wrapY, linkCount};
    mergeGroups(table.data(), links.data(), run);

    VolumeResult result;
    result.labels.assign(count, 0);
    labelRegions(table.data(), count, result.labels.data());
    result.turns.resize(count);
    for (std::size_t i = 0; i < count; ++i) result.turns[i] = table[i].wrapCount;

    // The per-pixel stages walk width x height pixels in index order: a volume passes
    // height x depth as its height.
    const int rows = shape.height * shape.depth;
    applyWrapCounts(table.data(), shape.width, rows);
    result.out.resize(count);
    if (keepMaskedInput) {
        for (std::size_t i = 0; i < count; ++i) {
            if (mask[i] != 0) {
                // Copying the bytes keeps the input exactly, including a NaN's bits and the sign
                // of -0.0. The phase in the table has already been through the addition in
                // applyWrapCounts.
                std::memcpy(&result.out[i], &wrapped[i], sizeof(float));
            } else {
                result.out[i] = table[i].phase;
            }
        }
    } else {
        // Here masked voxels take the minimum clear phase of the whole volume, not of their own
        // slice.
        fillMaskedPixels(table.data(), mask, shape.width, rows);
        copyPhases(table.data(), result.out.data(), shape.width, rows);
    }
    return result;
}

}  // namespace phasemerge_reference
