// A volume cut into blocks (slices x rows x columns), each block sorted and merged on
// its own, joined by one small step over the blocks' faces, with exactly the result of
// the whole volume under the strict order and the first-voxel offsets.
//
// Why the blocks are exact: the proof at the top of tiles.cpp, read with voxels for
// pixels and blocks for tiles. Nothing in it uses the plane: it needs only that the
// links form a graph whose edges all have distinct ranks (the key of the score, then the
// construction rank, here the place of the link in the volume's six runs: along x,
// across the x edge, along y, across the y edge, along z, across the z edge, each in
// voxel order), that each block's own links are ranked among themselves as in the whole
// volume (a block's table is built in the same six runs over its voxels, which keep
// their relative index order), and that a voxel is touched by a link between blocks
// only through one of its 6 neighbours (across a wrapped edge too; a block that spans a
// wrapping axis whole holds the links across that edge as its own, and two links
// between the same voxels, as on an axis of two that wraps, are two edges of their own
// ranks). With 6-neighbour links:
//  (1) the strict merge takes the unique minimum spanning forest F of the volume's
//      links;
//  (2) with the first-voxel rule the turns are a function of F and the wrap steps
//      alone;
//  (3) a link of a block that its own forest leaves out closes a cycle of lower links
//      inside the block, so F is the minimum spanning forest of the blocks' forests
//      plus the links between blocks;
//  (4) the blocks keep their border voxels (those a link between blocks touches) and
//      pass on the joins of their forests between parts that each hold one, as (6) of
//      tiles.cpp has it: Kruskal's rule over the joins and the links between blocks
//      takes a link between blocks exactly when F does and leaves a join exactly when F
//      lacks its link;
//  (5) each block integrates its forest less the lost links; a piece without a border
//      voxel is a region of its own, and the others are joined into regions by the
//      links between blocks that F takes, which places every piece and finds every
//      region's first voxel.
// The global step runs in two levels, by the argument of (4) again with clusters of
// neighbouring blocks in place of blocks: each cluster walks its blocks' joins and the
// links between its own blocks, and passes on to the top only the joins between groups
// that both hold a voxel with a link to another cluster, with the links between clusters.
// The clusters depend on the grid of blocks alone, and Kruskal's rule under a strict
// order takes the same forest by every route, so the result is the same for any number
// of workers.
// The scores, seeds, quality weights and the denoised guide are per-voxel stages that do
// not depend on the cut; they are computed once for the volume by the whole volume's own
// stages, so they are the same bits.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "allocation.h"
#include "control.h"
#include "cut_tables.h"
#include "parallel.h"
#include "strict_order.h"
#include "turn_groups.h"

namespace phasemerge {

// The six runs of buildVolumeLinks, each in voxel order.
std::uint64_t volumeConstructionRank(std::uint64_t first, Axis axis, const Geometry &g) {
    const std::uint64_t width = static_cast<std::uint64_t>(g.width);
    const std::uint64_t height = static_cast<std::uint64_t>(g.height);
    const std::uint64_t depth = static_cast<std::uint64_t>(g.depth);
    const std::uint64_t x = first % width;
    const std::uint64_t line = first / width;
    const std::uint64_t y = line % height;
    const std::uint64_t z = line / height;
    const std::uint64_t lines = height * depth;
    const std::uint64_t alongX = lines * (width - 1);
    const std::uint64_t acrossX = g.wrapX ? lines : 0;
    const std::uint64_t alongY = depth * (height - 1) * width;
    const std::uint64_t acrossY = g.wrapY ? depth * width : 0;
    const std::uint64_t alongZ = (depth - 1) * height * width;
    switch (axis) {
    case AXIS_X:
        return x + 1 < width ? line * (width - 1) + x : alongX + line;
    case AXIS_Y: {
        const std::uint64_t base = alongX + acrossX;
        return y + 1 < height ? base + (z * (height - 1) + y) * width + x : base + alongY + z * width + x;
    }
    default: {
        const std::uint64_t base = alongX + acrossX + alongY + acrossY;
        return z + 1 < depth ? base + first : base + alongZ + y * width + x;
    }
    }
}

namespace {

using cut::Anchor;
using cut::BORDER_PIECE;
using cut::BorderPiece;
using cut::EDGE_LEFT;
using cut::EDGE_TAKEN;
using cut::finalNode;
using cut::NO_PIECE;
using cut::Placement;
using cut::Run;
using cut::StrictRank;

// Every table of the blocked merge comes through the engine's counted allocator.
template <class T>
using Table = ScratchVector<T>;

// One block: its first voxel's coordinates and its extents.
struct BlockShape {
    std::int64_t z0 = 0, y0 = 0, x0 = 0, depth = 0, rows = 0, columns = 0;
    std::int64_t count() const { return depth * rows * columns; }
    bool holds(std::int64_t z, std::int64_t y, std::int64_t x) const {
        return z >= z0 && z < z0 + depth && y >= y0 && y < y0 + rows && x >= x0 && x < x0 + columns;
    }
};

// Axes of the grids below, slice-major: 0 slices, 1 rows, 2 columns.
constexpr int GRID_AXES = 3;

// The blocks of a volume, slice-major over the grid of even blocks (the last of each
// axis thinner).
class BlockGrid {
public:
    BlockGrid(const Geometry &g, std::int64_t depth, std::int64_t rows, std::int64_t columns) : g_(g) {
        // Sides beyond the volume's are its own, so nothing below overflows.
        const std::int64_t extents[GRID_AXES] = {g.depth, g.height, g.width};
        const std::int64_t sides[GRID_AXES] = {depth, rows, columns};
        for (int axis = 0; axis < GRID_AXES; ++axis) {
            size_[axis] = std::min(sides[axis], extents[axis]);
            counts_[axis] = (extents[axis] + size_[axis] - 1) / size_[axis];
        }
    }
    std::int64_t count() const { return counts_[0] * counts_[1] * counts_[2]; }
    std::int64_t along(int axis) const { return counts_[axis]; }
    std::int64_t blockOf(std::int64_t z, std::int64_t y, std::int64_t x) const {
        return (z / size_[0] * counts_[1] + y / size_[1]) * counts_[2] + x / size_[2];
    }
    std::int64_t blockOfVoxel(std::uint64_t voxel) const {
        const auto v = static_cast<std::int64_t>(voxel);
        return blockOf(v / g_.width / g_.height, v / g_.width % g_.height, v % g_.width);
    }
    BlockShape shape(std::int64_t t) const {
        BlockShape s;
        s.z0 = t / (counts_[1] * counts_[2]) * size_[0];
        s.y0 = t / counts_[2] % counts_[1] * size_[1];
        s.x0 = t % counts_[2] * size_[2];
        s.depth = std::min(size_[0], g_.depth - s.z0);
        s.rows = std::min(size_[1], g_.height - s.y0);
        s.columns = std::min(size_[2], g_.width - s.x0);
        return s;
    }

private:
    Geometry g_;
    std::int64_t size_[GRID_AXES];
    std::int64_t counts_[GRID_AXES];
};

// The clusters of the global step: CLUSTER_BLOCKS blocks along each axis of the grid
// that has at least twice as many, two along one that has at least four, else one; a
// function of the grid alone.
constexpr std::int64_t CLUSTER_BLOCKS = 4;
class ClusterGrid {
public:
    explicit ClusterGrid(const BlockGrid &blocks) {
        for (int axis = 0; axis < GRID_AXES; ++axis) {
            blocks_[axis] = blocks.along(axis);
            side_[axis] = blocks_[axis] >= 2 * CLUSTER_BLOCKS ? CLUSTER_BLOCKS : blocks_[axis] >= 4 ? 2 : 1;
            counts_[axis] = (blocks_[axis] + side_[axis] - 1) / side_[axis];
        }
    }
    std::int64_t count() const { return counts_[0] * counts_[1] * counts_[2]; }
    std::int64_t clusterOf(std::int64_t block) const {
        const std::int64_t bx = block % blocks_[2], by = block / blocks_[2] % blocks_[1];
        const std::int64_t bz = block / blocks_[2] / blocks_[1];
        return (bz / side_[0] * counts_[1] + by / side_[1]) * counts_[2] + bx / side_[2];
    }
    // Calls body(block) for every block of the cluster, in block order.
    template <class Body>
    void forBlocksOf(std::int64_t cluster, Body body) const {
        const std::int64_t cx = cluster % counts_[2], cy = cluster / counts_[2] % counts_[1];
        const std::int64_t cz = cluster / counts_[2] / counts_[1];
        for (std::int64_t z = cz * side_[0]; z < std::min((cz + 1) * side_[0], blocks_[0]); ++z) {
            for (std::int64_t y = cy * side_[1]; y < std::min((cy + 1) * side_[1], blocks_[1]); ++y) {
                for (std::int64_t x = cx * side_[2]; x < std::min((cx + 1) * side_[2], blocks_[2]); ++x) {
                    body((z * blocks_[1] + y) * blocks_[2] + x);
                }
            }
        }
    }

private:
    std::int64_t blocks_[GRID_AXES], side_[GRID_AXES], counts_[GRID_AXES];
};

// The block's own geometry: an axis of the block wraps onto itself where the block
// spans a wrapping extent whole.
Geometry blockGeometry(const BlockShape &box, const Geometry &g) {
    Geometry l;
    l.width = box.columns;
    l.height = box.rows;
    l.depth = box.depth;
    l.wrapX = g.wrapX && box.columns == g.width;
    l.wrapY = g.wrapY && box.rows == g.height;
    l.wrapZ = g.wrapZ && box.depth == g.depth;
    return l;
}

std::uint64_t volumeVoxel(const BlockShape &box, const Geometry &g, std::uint64_t local) {
    const std::uint64_t columns = static_cast<std::uint64_t>(box.columns);
    const std::uint64_t rows = static_cast<std::uint64_t>(box.rows);
    const std::uint64_t x = local % columns;
    const std::uint64_t y = local / columns % rows;
    const std::uint64_t z = local / columns / rows;
    return ((static_cast<std::uint64_t>(box.z0) + z) * static_cast<std::uint64_t>(g.height) +
            static_cast<std::uint64_t>(box.y0) + y) *
               static_cast<std::uint64_t>(g.width) +
           static_cast<std::uint64_t>(box.x0) + x;
}

// Calls body(local, voxel) for every voxel of the block in index order: its index in
// the block and in the volume.
template <class Body>
void forEachVoxel(const BlockShape &box, const Geometry &g, Body body) {
    std::uint64_t local = 0;
    for (std::int64_t z = 0; z < box.depth; ++z) {
        for (std::int64_t y = 0; y < box.rows; ++y) {
            const auto line = static_cast<std::uint64_t>(((box.z0 + z) * g.height + box.y0 + y) * g.width + box.x0);
            for (std::int64_t x = 0; x < box.columns; ++x) body(local++, line + static_cast<std::uint64_t>(x));
        }
    }
}

// floor(n / d) for every n below 2^31 by a multiply and a shift: the multiplier is
// 2^(31 + l) / d rounded up, with 2^l the least power of two at or above d, so its
// error stays below one step of the quotient (as NextPixels divides by the width).
class Divisor {
public:
    explicit Divisor(std::uint64_t d) {
        d = d > 1 ? d : 1;
        unsigned l = 0;
        while ((std::uint64_t{1} << l) < d) ++l;
        shift_ = 31 + l;
        multiplier_ = ((std::uint64_t{1} << shift_) + d - 1) / d;
    }
    std::uint32_t of(std::uint32_t n) const { return static_cast<std::uint32_t>((n * multiplier_) >> shift_); }

private:
    std::uint64_t multiplier_;
    unsigned shift_;
};

// linkSecond for the links of one block, without its divisions.
class BlockNeighbours {
public:
    explicit BlockNeighbours(const Geometry &local)
        : width_(static_cast<std::uint32_t>(local.width)), height_(static_cast<std::uint32_t>(local.height)),
          slice_(static_cast<std::uint32_t>(local.width * local.height)),
          depth_(static_cast<std::uint32_t>(local.depth)), byWidth_(width_), byHeight_(height_), bySlice_(slice_) {}
    PixelIndex second(std::uint32_t code) const {
        const PixelIndex first = linkFirst(code);
        const std::uint32_t line = byWidth_.of(first);
        switch (linkAxis(code)) {
        case AXIS_X: {
            const std::uint32_t start = line * width_;
            return first + 1 - start == width_ ? start : first + 1;
        }
        case AXIS_Y: {
            const std::uint32_t y = line - byHeight_.of(line) * height_;
            return y + 1 == height_ ? first - y * width_ : first + width_;
        }
        default: {
            const std::uint32_t z = bySlice_.of(first);
            return z + 1 == depth_ ? first - z * slice_ : first + slice_;
        }
        }
    }

private:
    std::uint32_t width_, height_, slice_, depth_;
    Divisor byWidth_, byHeight_, bySlice_;
};

// A voxel's word of its block's forest: its steps towards its next neighbour on each
// axis (as in a StepByte, bits 0 to 5) and whether the forest holds the link along each
// (bit FOREST_BIT + axis). The forests of every block are held at once, two bytes a voxel.
using ForestWord = std::uint16_t;
constexpr unsigned FOREST_BIT = 8;
constexpr ForestWord VOLUME_STEPS = 0x3f;

// A link between two blocks, held by the block of its first voxel; its voxels' nodes in
// the global step are set at its start.
struct CrossLink {
    std::uint64_t first, second;  // volume voxels
    StrictRank rank;
    std::int32_t step;
    std::uint32_t u, v;
};

// A link of a block's forest that joined two parts of the block each holding a border
// voxel, as an edge between a border voxel of each (indices into the block's kept
// voxels); `link` is its code in the block's voxels.
struct BorderJoin {
    std::uint32_t u, v;
    std::uint32_t link;
    StrictRank rank;
};

// What a block knows: its forest, its border voxels, its links to other blocks and its
// joins; after the global step, its lost forest links and its links to other blocks
// that the volume's forest takes; after its integration, its border pieces.
struct VolumeBlock {
    BlockShape shape;
    ForestWord *forest = nullptr;  // one word a voxel
    Run<PixelIndex> kept;          // the border voxels, ascending
    Run<CrossLink> cross;
    Run<BorderJoin> joins;
    Run<std::uint32_t> lost;      // codes of the forest links of the joins not taken
    Run<std::uint32_t> accepted;  // links to other blocks taken (indices into `cross`)
    Run<BorderPiece> pieces;
};

// One thread's working tables, reserved for the largest block: resizing them never
// allocates.
struct BlockScratch {
    Table<float> phases, scores;
    Table<unsigned char> mask;
    Table<LinkKey> links, sortBuffer;
    Table<StepByte> steps;
    Table<MergeNode> nodes;
    Table<char> border;
    Table<PixelIndex> representative, pieceOf;
    Table<std::int32_t> shift;
};

// An edge of the global step, in a cluster or at the top: `edge` is its index among the
// step's edges, which are each block's joins then its links to other blocks, block after
// block.
struct StepEdge {
    StrictRank rank;
    std::uint32_t u, v;  // global step nodes
    std::uint32_t edge;
};

// Whether a block's faces along an axis have neighbours in other blocks: low and high.
struct FaceSides {
    bool low, high;
};
FaceSides faceSides(std::int64_t start, std::int64_t length, std::int64_t extent, bool wraps) {
    const bool whole = length == extent;
    return FaceSides{!whole && (start > 0 || wraps), !whole && (start + length < extent || wraps)};
}

// Bounds that no volume can pass: a block's border voxels lie on its faces that have
// neighbours in other blocks, and each voxel has at most one link to another block along
// each axis that it starts (its next neighbour there).
struct BlockBounds {
    std::size_t border, cross;
};
BlockBounds blockBounds(const BlockShape &box, const Geometry &g) {
    const std::int64_t start[GRID_AXES] = {box.z0, box.y0, box.x0};
    const std::int64_t length[GRID_AXES] = {box.depth, box.rows, box.columns};
    const std::int64_t extent[GRID_AXES] = {g.depth, g.height, g.width};
    const bool wraps[GRID_AXES] = {g.wrapZ, g.wrapY, g.wrapX};
    std::int64_t inner = 1, cross = 0;
    for (int axis = 0; axis < GRID_AXES; ++axis) {
        const FaceSides sides = faceSides(start[axis], length[axis], extent[axis], wraps[axis]);
        inner *= std::max<std::int64_t>(0, length[axis] - sides.low - sides.high);
        if (sides.high) cross += box.count() / length[axis];
    }
    return BlockBounds{static_cast<std::size_t>(box.count() - inner), static_cast<std::size_t>(cross)};
}

// The neighbour of voxel coordinate c one step along an extent (+1 or -1), across the
// edge only where it wraps; false when there is none.
bool stepAlongExtent(std::int64_t c, int direction, std::int64_t extent, bool wraps, std::int64_t &to) {
    to = c + direction;
    if (to >= 0 && to < extent) return true;
    if (!wraps) return false;
    to = to < 0 ? extent - 1 : 0;
    return true;
}

// Runs body(item, thread) for `items` items on `threads` threads (numbered from 0),
// each taking the next item in turn. The body returns the voxels it has done; the frame
// learns of them and the caller's flag is polled as they add up.
template <class Body>
void forEachItem(std::int64_t items, int threads, Body body) {
    std::atomic<std::int64_t> next{0};
    parallelChunks(threads, 0, threads, [&](std::int64_t, std::int64_t, int thread) {
        WorkMeter meter;
        for (;;) {
            const std::int64_t t = next.fetch_add(1);
            if (t >= items) return;
            meter.add(body(t, thread));
        }
    });
}

// Work done outside a metered loop: the frame learns of it and the flag is polled.
void reportWork(std::int64_t work) {
    if (FrameControl *frame = currentFrame()) frame->addWork(work);
    throwIfStopped();
}

void beginStage(FrameControl *control, std::int32_t stage, std::int64_t total) {
    if (control) control->beginStage(stage, total);
}

double secondsSince(std::chrono::steady_clock::time_point &start) {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - start).count();
    start = now;
    return seconds;
}

}  // namespace

// Every table of one volume in blocks, sized by the bounds of blockBounds: a block has
// fewer forest links than voxels, as many joins, kept voxels, border pieces and lost
// links at most as border voxels, and as many accepted links at most as links to other
// blocks.
struct VolumeBlockTables {
    BlockGrid grid;
    ClusterGrid clusters;
    int threads = 1;
    Table<VolumeBlock> blocks;
    Table<BlockScratch> scratch;
    CountedTable<ForestWord> forests;
    CountedTable<PixelIndex> kept;
    CountedTable<CrossLink> cross;
    CountedTable<BorderJoin> joins;
    CountedTable<std::uint32_t> lost, accepted;
    CountedTable<BorderPiece> pieces;
    // The global step and the placing of the pieces.
    Table<std::uint64_t> nodeBase, pieceBase, edgeBase;
    CountedTable<unsigned char> fates, outer;
    CountedTable<std::int32_t> nodeCluster;
    CountedTable<PixelIndex> representatives;
    CountedTable<MergeNode> borderNodes, regions;
    CountedTable<StepEdge> walked, top;
    Table<std::int64_t> clusterBase, clusterAcross, clusterGoingOn, topBase;
    CountedTable<Anchor> anchors;
    CountedTable<std::int32_t> shift;
    CountedTable<Placement> placements;
    explicit VolumeBlockTables(const BlockGrid &g) : grid(g), clusters(g) {}
};

namespace {

// The block's forest of its own links (in its forest words), its border voxels as its
// kept voxels, its links to other blocks, and the joins of its forest between parts
// that each hold a border voxel.
void buildBlockJoins(const float *phases, const unsigned char *mask, const float *reliability, const Geometry &g,
                     VolumeBlock &block, BlockScratch &s) {
    const BlockShape &box = block.shape;
    const std::size_t count = static_cast<std::size_t>(box.count());
    s.phases.resize(count);
    s.scores.resize(count);
    s.mask.resize(count);
    const std::size_t n = static_cast<std::size_t>(box.columns);
    for (std::int64_t z = 0; z < box.depth; ++z) {
        for (std::int64_t y = 0; y < box.rows; ++y) {
            const std::size_t from = static_cast<std::size_t>(((box.z0 + z) * g.height + box.y0 + y) * g.width + box.x0);
            const std::size_t to = static_cast<std::size_t>((z * box.rows + y) * box.columns);
            std::copy(phases + from, phases + from + n, s.phases.begin() + to);
            std::copy(reliability + from, reliability + from + n, s.scores.begin() + to);
            std::copy(mask + from, mask + from + n, s.mask.begin() + to);
        }
    }
    const Geometry local = blockGeometry(box, g);
    s.links.resize(static_cast<std::size_t>(linkCapacity(local)));
    s.steps.resize(count);
    const std::int64_t linkCount =
        buildVolumeLinks(s.phases.data(), s.mask.data(), s.scores.data(), local, s.links.data(), s.steps.data(), 1);
    s.sortBuffer.resize(static_cast<std::size_t>(std::max<std::int64_t>(linkCount, 1)));
    sortTileLinksStrict(s.links.data(), linkCount, s.sortBuffer.data());

    // Border voxels, and the links to other blocks that start here: only a voxel on a
    // face of the block has a neighbour outside it.
    s.border.assign(count, 0);
    block.cross.clear();
    const std::int64_t extent[GRID_AXES] = {g.width, g.height, g.depth};
    const bool wraps[GRID_AXES] = {g.wrapX, g.wrapY, g.wrapZ};
    auto visitFaceVoxel = [&](std::int64_t lz, std::int64_t ly, std::int64_t lx) {
        const std::size_t p = static_cast<std::size_t>((lz * box.rows + ly) * box.columns + lx);
        if (s.mask[p] != 0) return;
        const std::int64_t at[GRID_AXES] = {box.x0 + lx, box.y0 + ly, box.z0 + lz};
        const std::uint64_t here = static_cast<std::uint64_t>((at[2] * g.height + at[1]) * g.width + at[0]);
        for (int axis = 0; axis < GRID_AXES; ++axis) {
            for (int direction : {1, -1}) {
                std::int64_t moved[GRID_AXES] = {at[0], at[1], at[2]};
                if (!stepAlongExtent(at[axis], direction, extent[axis], wraps[axis], moved[axis])) continue;
                if (box.holds(moved[2], moved[1], moved[0])) continue;
                const std::uint64_t there =
                    static_cast<std::uint64_t>((moved[2] * g.height + moved[1]) * g.width + moved[0]);
                if (mask[there] != 0) continue;
                s.border[p] = 1;
                if (direction < 0) continue;
                const float score = reliability[here] + reliability[there];
                block.cross.push_back(CrossLink{
                    here, there,
                    StrictRank{orderedKey(score), volumeConstructionRank(here, static_cast<Axis>(axis), g)},
                    wrapStepBetween(phases[here], phases[there]), 0, 0});
            }
        }
    };
    for (std::int64_t lz = 0; lz < box.depth; ++lz) {
        for (std::int64_t ly = 0; ly < box.rows; ++ly) {
            const bool face = lz == 0 || lz + 1 == box.depth || ly == 0 || ly + 1 == box.rows;
            const std::int64_t stride = face || box.columns < 2 ? 1 : box.columns - 1;
            for (std::int64_t lx = 0; lx < box.columns; lx += stride) visitFaceVoxel(lz, ly, lx);
        }
    }

    // Kruskal's rule over the block's links, each group keeping one of its border voxels
    // (if it has any) as its representative.
    const PixelIndex none = ~PixelIndex{0};
    s.representative.resize(count);
    block.kept.clear();
    for (std::size_t p = 0; p < count; ++p) {
        s.representative[p] = none;
        if (s.border[p]) {
            s.representative[p] = static_cast<PixelIndex>(block.kept.size());
            block.kept.push_back(static_cast<PixelIndex>(p));
        }
    }
    makeSingletons(s.nodes, count);
    MergeNode *const nodes = s.nodes.data();
    PixelIndex *const representative = s.representative.data();
    ForestWord *const forest = block.forest;
    for (std::size_t p = 0; p < count; ++p) forest[p] = static_cast<ForestWord>(s.steps[p] & VOLUME_STEPS);
    block.joins.clear();
    const BlockNeighbours next(local);
    for (std::int64_t k = 0; k < linkCount; ++k) {
        const LinkKey link = s.links[static_cast<std::size_t>(k)];
        const PixelIndex a = linkFirst(link.code);
        const Axis axis = linkAxis(link.code);
        std::int32_t ta = 0, tb = 0;
        const PixelIndex ra = findWithTurns(nodes, a, ta);
        const PixelIndex rb = findWithTurns(nodes, next.second(link.code), tb);
        if (ra == rb) continue;
        const PixelIndex root = linkRoots(nodes, ra, rb, ta, tb, -stepAlong(s.steps[a], axis));
        const PixelIndex u = representative[ra], v = representative[rb];
        representative[root] = u != none ? u : v;
        if (u != none && v != none) {
            const std::uint64_t first = volumeVoxel(box, g, a);
            block.joins.push_back(BorderJoin{u, v, link.code,
                                             StrictRank{orderedKey(link.reliability),
                                                        volumeConstructionRank(first, axis, g)}});
        }
        forest[a] = static_cast<ForestWord>(forest[a] | (1u << (FOREST_BIT + axis)));
    }
}

// The global step node of a border voxel.
std::uint32_t nodeOfVoxel(const VolumeBlockTables &t, const Geometry &g, std::uint64_t voxel) {
    const auto v = static_cast<std::int64_t>(voxel);
    const std::int64_t x = v % g.width, y = v / g.width % g.height, z = v / g.width / g.height;
    const std::size_t k = static_cast<std::size_t>(t.grid.blockOf(z, y, x));
    const VolumeBlock &block = t.blocks[k];
    const BlockShape &s = block.shape;
    const auto local = static_cast<PixelIndex>(((z - s.z0) * s.rows + y - s.y0) * s.columns + x - s.x0);
    const PixelIndex *at = std::lower_bound(block.kept.begin(), block.kept.end(), local);
    return static_cast<std::uint32_t>(t.nodeBase[k] + static_cast<std::uint64_t>(at - block.kept.begin()));
}

// Kruskal's rule over the joins and the links between blocks, by connectivity alone, in
// the two levels of the clusters: each cluster walks its blocks' joins and the links
// between its own blocks, keeping for each group one of its outer nodes (a border voxel
// with a link to another cluster); an edge that joins two groups that both have one goes
// on to the top as an edge between the two, with the links between clusters; every other
// edge is settled in its cluster. Fills every block's lost links and accepted links. The
// clusters work at once: a cluster's groups hold its own nodes only.
void joinBlocks(VolumeBlockTables &t, const Geometry &g, int workers) {
    Table<VolumeBlock> &blocks = t.blocks;
    const std::size_t blockCount = blocks.size();
    for (std::size_t k = 0; k < blockCount; ++k) {
        t.nodeBase[k + 1] = t.nodeBase[k] + blocks[k].kept.size();
        t.edgeBase[k + 1] = t.edgeBase[k] + blocks[k].joins.size() + blocks[k].cross.size();
    }
    const ClusterGrid &clusters = t.clusters;
    const std::int64_t clusterCount = clusters.count();
    const int threads = static_cast<int>(std::min<std::int64_t>(t.threads, clusterCount));
    unsigned char *const fate = t.fates.data();
    unsigned char *const outer = t.outer.data();
    std::int32_t *const nodeCluster = t.nodeCluster.data();
    forEachItem(static_cast<std::int64_t>(blockCount), t.threads, [&](std::int64_t k, int) {
        const auto cluster = static_cast<std::int32_t>(clusters.clusterOf(k));
        const std::size_t b = static_cast<std::size_t>(k);
        std::fill(nodeCluster + t.nodeBase[b], nodeCluster + t.nodeBase[b + 1], cluster);
        std::fill(outer + t.nodeBase[b], outer + t.nodeBase[b + 1], 0);
        for (CrossLink &link : blocks[b].cross) {
            link.u = nodeOfVoxel(t, g, link.first);
            link.v = nodeOfVoxel(t, g, link.second);
        }
        return std::int64_t{0};
    });
    const auto edgeCount = static_cast<std::int64_t>(t.edgeBase[blockCount]);
    reportWork(edgeCount);

    // Each cluster's edges (its joins and the links inside it) and its links to other
    // clusters, counted; the outer nodes marked, from both clusters of a link.
    std::int64_t *const inside = t.clusterBase.data() + 1;
    std::int64_t *const across = t.clusterAcross.data();
    forEachItem(clusterCount, threads, [&](std::int64_t cluster, int) {
        std::int64_t own = 0, out = 0;
        clusters.forBlocksOf(cluster, [&](std::int64_t k) {
            const VolumeBlock &block = blocks[static_cast<std::size_t>(k)];
            own += static_cast<std::int64_t>(block.joins.size());
            for (const CrossLink &link : block.cross) {
                if (nodeCluster[link.v] == cluster) {
                    ++own;
                    continue;
                }
                ++out;
                __atomic_store_n(&outer[link.u], 1, __ATOMIC_RELAXED);
                __atomic_store_n(&outer[link.v], 1, __ATOMIC_RELAXED);
            }
        });
        inside[cluster] = own;
        across[cluster] = out;
        return std::int64_t{0};
    });
    std::int64_t *const clusterBase = t.clusterBase.data();
    clusterBase[0] = 0;
    for (std::int64_t c = 0; c < clusterCount; ++c) clusterBase[c + 1] += clusterBase[c];
    reportWork(edgeCount);

    MergeNode *const nodes = t.borderNodes.data();
    PixelIndex *const representative = t.representatives.data();
    StepEdge *const walked = t.walked.data();
    const PixelIndex none = ~PixelIndex{0};
    auto below = [](const StepEdge &a, const StepEdge &b) { return a.rank < b.rank; };
    // Each cluster walks its own edges; those that go on are written over the cluster's
    // own, behind the walk, and counted in goingOn. A volume of one cluster sorts on
    // every worker.
    std::int64_t *const goingOn = t.clusterGoingOn.data();
    forEachItem(clusterCount, threads, [&](std::int64_t cluster, int) {
        StepEdge *const first = walked + clusterBase[cluster];
        StepEdge *fill = first;
        clusters.forBlocksOf(cluster, [&](std::int64_t index) {
            const std::size_t k = static_cast<std::size_t>(index);
            const VolumeBlock &block = blocks[k];
            const auto base = static_cast<std::uint32_t>(t.nodeBase[k]);
            for (std::uint64_t n = t.nodeBase[k]; n < t.nodeBase[k + 1]; ++n) {
                nodes[n] = MergeNode{static_cast<PixelIndex>(n), 1};
                representative[n] = __atomic_load_n(&outer[n], __ATOMIC_RELAXED) ? static_cast<PixelIndex>(n) : none;
            }
            auto edge = static_cast<std::uint32_t>(t.edgeBase[k]);
            for (const BorderJoin &join : block.joins) *fill++ = StepEdge{join.rank, base + join.u, base + join.v, edge++};
            for (const CrossLink &link : block.cross) {
                if (nodeCluster[link.v] == cluster) *fill++ = StepEdge{link.rank, link.u, link.v, edge};
                ++edge;
            }
        });
        const StepEdge *sorted = first;
        if (clusterCount == 1) {
            sorted = cut::sortEdgesWith(first, t.top.data(), fill - first, workers);
        } else {
            std::sort(first, fill, below);
        }
        StepEdge *kept = first;
        const std::int64_t total = fill - first;
        for (std::int64_t j = 0; j < total; ++j) {
            const StepEdge e = sorted[j];
            std::int32_t tu = 0, tv = 0;
            const PixelIndex ru = findWithTurns(nodes, e.u, tu);
            const PixelIndex rv = findWithTurns(nodes, e.v, tv);
            if (ru == rv) {
                fate[e.edge] = EDGE_LEFT;
                continue;
            }
            const PixelIndex root = linkRoots(nodes, ru, rv, tu, tv, 0);
            const PixelIndex a = representative[ru], b = representative[rv];
            representative[root] = a != none ? a : b;
            if (a != none && b != none) {
                *kept++ = StepEdge{e.rank, a, b, e.edge};
            } else {
                fate[e.edge] = EDGE_TAKEN;
            }
        }
        goingOn[cluster] = kept - first;
        return std::int64_t{0};
    });
    reportWork(edgeCount);

    // The top: what each cluster passed on and its links to other clusters, at the
    // cluster's own place; the nodes start again as groups of one.
    std::int64_t *const topBase = t.topBase.data();
    topBase[0] = 0;
    for (std::int64_t c = 0; c < clusterCount; ++c) topBase[c + 1] = topBase[c] + goingOn[c] + across[c];
    StepEdge *const top = t.top.data();
    forEachItem(clusterCount, threads, [&](std::int64_t cluster, int) {
        const StepEdge *passed = walked + clusterBase[cluster];
        StepEdge *to = std::copy(passed, passed + goingOn[cluster], top + topBase[cluster]);
        clusters.forBlocksOf(cluster, [&](std::int64_t index) {
            const std::size_t k = static_cast<std::size_t>(index);
            const VolumeBlock &block = blocks[k];
            for (std::uint64_t n = t.nodeBase[k]; n < t.nodeBase[k + 1]; ++n) nodes[n] = MergeNode{static_cast<PixelIndex>(n), 1};
            auto edge = static_cast<std::uint32_t>(t.edgeBase[k] + block.joins.size());
            for (const CrossLink &link : block.cross) {
                if (nodeCluster[link.v] != cluster) *to++ = StepEdge{link.rank, link.u, link.v, edge};
                ++edge;
            }
        });
        return std::int64_t{0};
    });
    const std::int64_t topCount = topBase[clusterCount];
    const StepEdge *sorted = cut::sortEdgesWith(top, walked, topCount, workers);
    for (std::int64_t k = 0; k < topCount; ++k) {
        const StepEdge &e = sorted[k];
        fate[e.edge] = joinWithTurns(nodes, e.u, e.v, 0) ? EDGE_TAKEN : EDGE_LEFT;
    }
    reportWork(edgeCount);

    forEachItem(static_cast<std::int64_t>(blockCount), t.threads, [&](std::int64_t index, int) {
        const std::size_t k = static_cast<std::size_t>(index);
        VolumeBlock &block = blocks[k];
        block.lost.clear();
        block.accepted.clear();
        const unsigned char *own = fate + t.edgeBase[k];
        for (std::size_t j = 0; j < block.joins.size(); ++j) {
            if (own[j] == EDGE_LEFT) block.lost.push_back(block.joins[j].link);
        }
        own += block.joins.size();
        for (std::size_t j = 0; j < block.cross.size(); ++j) {
            if (own[j] == EDGE_TAKEN) block.accepted.push_back(static_cast<std::uint32_t>(j));
        }
        return std::int64_t{0};
    });
    reportWork(edgeCount);
}

// Every voxel of a block, from its forest less its lost links: a voxel of a piece
// without a border voxel gets its final node (that piece is a region of its own, rooted
// at its first voxel); a voxel of a border piece gets BORDER_PIECE | the piece's index
// in block.pieces, and its turns in the piece.
void integrateBlock(VolumeBlock &block, const unsigned char *mask, const Geometry &g, BlockScratch &s,
                    MergeNode *nodes) {
    const BlockShape &box = block.shape;
    const std::size_t count = static_cast<std::size_t>(box.count());
    makeSingletons(s.nodes, count);
    MergeNode *const local = s.nodes.data();
    const BlockNeighbours next(blockGeometry(box, g));
    ForestWord *const forest = block.forest;
    for (std::uint32_t code : block.lost) {
        forest[linkFirst(code)] = static_cast<ForestWord>(forest[linkFirst(code)] & ~(1u << (FOREST_BIT + linkAxis(code))));
    }
    for (std::size_t p = 0; p < count; ++p) {
        const ForestWord links = forest[p];
        for (Axis axis : {AXIS_X, AXIS_Y, AXIS_Z}) {
            if (!(links & (1u << (FOREST_BIT + axis)))) continue;
            const std::uint32_t code = linkCode(p, axis);
            joinWithTurns(local, static_cast<PixelIndex>(p), next.second(code),
                          -stepAlong(static_cast<StepByte>(links & VOLUME_STEPS), axis));
        }
    }
    // Per local root: BORDER_PIECE | its border piece, or the first voxel of its own region.
    s.pieceOf.assign(count, NO_PIECE);
    s.shift.resize(count);  // per local root of a region of its own: its first voxel's turns
    block.pieces.clear();
    for (const PixelIndex p : block.kept) {
        std::int32_t turns = 0;
        const PixelIndex root = findWithTurns(local, p, turns);
        if (s.pieceOf[root] != NO_PIECE) continue;
        s.pieceOf[root] = BORDER_PIECE | static_cast<PixelIndex>(block.pieces.size());
        block.pieces.push_back(BorderPiece{NO_PIECE, 0, local[root].value});
    }
    forEachVoxel(box, g, [&](std::uint64_t p, std::uint64_t at) {
        const auto voxel = static_cast<PixelIndex>(at);
        if (mask[at] != 0) {
            nodes[at] = MergeNode{voxel, 1};
            return;
        }
        std::int32_t turns = 0;
        const PixelIndex root = findWithTurns(local, static_cast<PixelIndex>(p), turns);
        nodes[at] = finalNode(voxel, turns, local[root].value, s.pieceOf[root], s.shift[root], block.pieces);
    });
}

// The border pieces joined into regions by the accepted links between blocks (with the
// blocks' own forests, a forest, so every join joins two groups), and every border
// piece's placement. turns(region) of a voxel = its turns in its piece + its piece's shift.
void placeBorderPieces(VolumeBlockTables &t, const MergeNode *nodes) {
    Table<VolumeBlock> &blocks = t.blocks;
    for (std::size_t k = 0; k < blocks.size(); ++k) t.pieceBase[k + 1] = t.pieceBase[k] + blocks[k].pieces.size();
    const std::size_t pieceCount = static_cast<std::size_t>(t.pieceBase[blocks.size()]);
    MergeNode *const regions = t.regions.data();
    for (std::size_t n = 0; n < pieceCount; ++n) regions[n] = MergeNode{static_cast<PixelIndex>(n), 1};
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        for (std::uint32_t j : blocks[k].accepted) {
            const CrossLink &link = blocks[k].cross[j];
            const std::size_t other = static_cast<std::size_t>(t.grid.blockOfVoxel(link.second));
            const MergeNode a = nodes[link.first], b = nodes[link.second];
            joinWithTurns(regions, static_cast<PixelIndex>(t.pieceBase[k] + (a.parent & ~BORDER_PIECE)),
                          static_cast<PixelIndex>(t.pieceBase[other] + (b.parent & ~BORDER_PIECE)),
                          a.value - link.step - b.value);
        }
    }
    Anchor *const anchors = t.anchors.data();
    std::int32_t *const shift = t.shift.data();
    for (std::size_t n = 0; n < pieceCount; ++n) anchors[n] = Anchor{~PixelIndex{0}, 0, 0};
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        for (std::size_t j = 0; j < blocks[k].pieces.size(); ++j) {
            const std::size_t n = static_cast<std::size_t>(t.pieceBase[k]) + j;
            const BorderPiece &piece = blocks[k].pieces[j];
            Anchor &anchor = anchors[findWithTurns(regions, static_cast<PixelIndex>(n), shift[n])];
            anchor.size += piece.size;
            if (piece.firstPixel < anchor.pixel) {
                anchor.pixel = piece.firstPixel;
                anchor.turns = piece.firstTurns + shift[n];
            }
        }
    }
    for (std::size_t n = 0; n < pieceCount; ++n) {
        std::int32_t turns = 0;
        const Anchor &anchor = anchors[findWithTurns(regions, static_cast<PixelIndex>(n), turns)];
        t.placements.data()[n] = Placement{anchor.pixel, shift[n] - anchor.turns, static_cast<std::int32_t>(anchor.size)};
    }
}

void reserveScratch(BlockScratch &s, std::size_t voxels, std::size_t links) {
    s.phases.reserve(voxels);
    s.scores.reserve(voxels);
    s.mask.reserve(voxels);
    s.links.reserve(links);
    s.sortBuffer.reserve(std::max<std::size_t>(links, 1));
    s.steps.reserve(voxels);
    s.nodes.reserve(voxels);
    s.border.reserve(voxels);
    s.representative.reserve(voxels);
    s.pieceOf.reserve(voxels);
    s.shift.reserve(voxels);
}

}  // namespace

VolumeBlockTables *takeVolumeBlockTables(const FrameArrays &frame, int workers) {
    const Geometry &g = frame.geometry;
    const BlockGrid grid(g, frame.tileDepth, frame.tileHeight, frame.tileWidth);
    void *memory = allocateBytes(sizeof(VolumeBlockTables));
    if (!memory) return nullptr;
    VolumeBlockTables *t = new (memory) VolumeBlockTables(grid);
    try {
        const std::int64_t blockCount = grid.count();
        t->threads = static_cast<int>(
            std::min<std::int64_t>(stageThreads(workers, g.pixelCount()), std::max<std::int64_t>(blockCount, 1)));
        t->blocks.resize(static_cast<std::size_t>(blockCount));
        std::size_t voxels = 0, borders = 0, crossing = 0, largest = 0, largestLinks = 0;
        for (std::int64_t k = 0; k < blockCount; ++k) {
            const BlockShape box = grid.shape(k);
            t->blocks[static_cast<std::size_t>(k)].shape = box;
            const BlockBounds bounds = blockBounds(box, g);
            const std::size_t count = static_cast<std::size_t>(box.count());
            voxels += count;
            borders += bounds.border;
            crossing += bounds.cross;
            largest = std::max(largest, count);
            largestLinks = std::max(largestLinks, static_cast<std::size_t>(linkCapacity(blockGeometry(box, g))));
        }
        const std::size_t edges = borders + crossing;
        // Nodes are PixelIndex and edges are numbered in 32 bits: the step's own limits.
        if (borders > static_cast<std::size_t>(MAX_PIXELS) || edges > std::numeric_limits<std::uint32_t>::max()) {
            releaseVolumeBlockTables(t);
            return nullptr;
        }
        t->scratch.resize(static_cast<std::size_t>(t->threads));
        for (BlockScratch &s : t->scratch) reserveScratch(s, largest, largestLinks);
        const std::int64_t clusterCount = t->clusters.count();
        const bool taken = t->forests.allocate(voxels) && t->kept.allocate(borders) && t->cross.allocate(crossing) &&
                           t->joins.allocate(borders) && t->lost.allocate(borders) && t->accepted.allocate(crossing) &&
                           t->pieces.allocate(borders) && t->fates.allocate(edges) && t->outer.allocate(borders) &&
                           t->nodeCluster.allocate(borders) && t->representatives.allocate(borders) &&
                           t->borderNodes.allocate(borders) && t->regions.allocate(borders) && t->walked.allocate(edges) &&
                           t->top.allocate(edges) && t->anchors.allocate(borders) && t->shift.allocate(borders) &&
                           t->placements.allocate(borders);
        if (!taken) {
            releaseVolumeBlockTables(t);
            return nullptr;
        }
        t->nodeBase.assign(static_cast<std::size_t>(blockCount) + 1, 0);
        t->pieceBase.assign(static_cast<std::size_t>(blockCount) + 1, 0);
        t->edgeBase.assign(static_cast<std::size_t>(blockCount) + 1, 0);
        t->clusterBase.assign(static_cast<std::size_t>(clusterCount) + 1, 0);
        t->clusterAcross.assign(static_cast<std::size_t>(clusterCount) + 1, 0);
        t->clusterGoingOn.assign(static_cast<std::size_t>(clusterCount) + 1, 0);
        t->topBase.assign(static_cast<std::size_t>(clusterCount) + 1, 0);
        std::size_t atVoxels = 0, atBorders = 0, atCross = 0;
        for (VolumeBlock &block : t->blocks) {
            const BlockBounds bounds = blockBounds(block.shape, g);
            block.forest = t->forests.data() + atVoxels;
            block.kept = Run<PixelIndex>{t->kept.data() + atBorders, 0, bounds.border};
            block.joins = Run<BorderJoin>{t->joins.data() + atBorders, 0, bounds.border};
            block.lost = Run<std::uint32_t>{t->lost.data() + atBorders, 0, bounds.border};
            block.pieces = Run<BorderPiece>{t->pieces.data() + atBorders, 0, bounds.border};
            block.cross = Run<CrossLink>{t->cross.data() + atCross, 0, bounds.cross};
            block.accepted = Run<std::uint32_t>{t->accepted.data() + atCross, 0, bounds.cross};
            atVoxels += static_cast<std::size_t>(block.shape.count());
            atBorders += bounds.border;
            atCross += bounds.cross;
        }
    } catch (const std::bad_alloc &) {
        releaseVolumeBlockTables(t);
        return nullptr;
    }
    return t;
}

void releaseVolumeBlockTables(VolumeBlockTables *tables) {
    if (!tables) return;
    tables->~VolumeBlockTables();
    releaseBytes(tables);
}

void mergeVolumeBlocks(const FrameArrays &frame, const float *phases, const float *reliability, MergeNode *nodes,
                       int workers, VolumeBlockTables &t, StageTimes *times) {
    const Geometry &g = frame.geometry;
    const std::int64_t count = g.pixelCount();
    FrameControl *const control = currentFrame();
    auto clock = std::chrono::steady_clock::now();
    StageTimes ignored;
    StageTimes &laps = times ? *times : ignored;
    Table<VolumeBlock> &blocks = t.blocks;
    const auto blockCount = static_cast<std::int64_t>(blocks.size());

    // Every block's forest, border voxels and border joins.
    beginStage(control, PHASEMERGE_STAGE_LINKS, count);
    forEachItem(blockCount, t.threads, [&](std::int64_t k, int thread) {
        VolumeBlock &block = blocks[static_cast<std::size_t>(k)];
        buildBlockJoins(phases, frame.mask, reliability, g, block, t.scratch[static_cast<std::size_t>(thread)]);
        return block.shape.count();
    });
    laps.links += secondsSince(clock);

    // Which forest links and links between blocks the volume's forest takes.
    std::int64_t globalEdges = 0;
    for (const VolumeBlock &block : blocks) globalEdges += static_cast<std::int64_t>(block.joins.size() + block.cross.size());
    beginStage(control, PHASEMERGE_STAGE_SORT, 5 * globalEdges);
    joinBlocks(t, g, workers);
    laps.sort += secondsSince(clock);

    // The scores are dead from here on: the node table that held them takes every
    // voxel's node, final but for the voxels of border pieces, which are placed last.
    beginStage(control, PHASEMERGE_STAGE_MERGE, 2 * count);
    forEachItem(blockCount, t.threads, [&](std::int64_t k, int thread) {
        VolumeBlock &block = blocks[static_cast<std::size_t>(k)];
        integrateBlock(block, frame.mask, g, t.scratch[static_cast<std::size_t>(thread)], nodes);
        return block.shape.count();
    });
    placeBorderPieces(t, nodes);
    throwIfStopped();
    forEachItem(blockCount, t.threads, [&](std::int64_t k, int) {
        const BlockShape &box = blocks[static_cast<std::size_t>(k)].shape;
        const Placement *own = t.placements.data() + t.pieceBase[static_cast<std::size_t>(k)];
        forEachVoxel(box, g, [&](std::uint64_t, std::uint64_t at) {
            MergeNode &node = nodes[at];
            if (!(node.parent & BORDER_PIECE)) return;
            const auto voxel = static_cast<PixelIndex>(at);
            const Placement &placed = own[node.parent & ~BORDER_PIECE];
            node = placed.anchor == voxel ? MergeNode{voxel, placed.size} : MergeNode{placed.anchor, node.value + placed.offset};
        });
        return box.count();
    });
    laps.merge += secondsSince(clock);
}

}  // namespace phasemerge
