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
//  (4) a voxel that no link between blocks touches (not a border voxel) has only its
//      block's forest links in that graph, so the parts of a block's forest holding no
//      border voxel are in F as they are, and each forest path between kept voxels
//      (border voxels, and branch voxels of three or more links) reduces to one edge
//      ranked by its largest link, which alone may be lost;
//  (5) each block integrates its forest less the lost links, places each piece holding
//      a kept voxel by the global step, and one reduction finds every region's first
//      voxel.
// The scores, seeds, quality weights and the denoised guide are per-voxel stages that do
// not depend on the cut; they are computed once for the volume by the whole volume's own
// stages, so they are the same bits.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "parallel.h"
#include "strict_order.h"
#include "turn_groups.h"

namespace phasemerge {

void compressForest(std::size_t count, const std::vector<PixelIndex> &endA, const std::vector<PixelIndex> &endB,
                    const std::vector<char> &border, const unsigned char *mask, std::vector<PixelIndex> &kept,
                    std::vector<ForestPath> &edges) {
    const std::size_t forestSize = endA.size();
    // The forest as adjacency lists.
    std::vector<std::uint32_t> start(count + 1, 0), incident(2 * forestSize);
    for (std::size_t e = 0; e < forestSize; ++e) {
        ++start[endA[e] + 1];
        ++start[endB[e] + 1];
    }
    for (std::size_t p = 0; p < count; ++p) start[p + 1] += start[p];
    {
        std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
        for (std::size_t e = 0; e < forestSize; ++e) {
            incident[fill[endA[e]]++] = static_cast<std::uint32_t>(e);
            incident[fill[endB[e]]++] = static_cast<std::uint32_t>(e);
        }
    }
    auto other = [&](std::size_t e, PixelIndex p) { return endA[e] == p ? endB[e] : endA[e]; };

    // Leaves that are not border nodes are pruned until none is left.
    std::vector<std::uint32_t> degree(count);
    std::vector<char> edgeAlive(forestSize, 1), alive(count, 1);
    std::vector<PixelIndex> leaves;
    for (std::size_t p = 0; p < count; ++p) {
        degree[p] = start[p + 1] - start[p];
        if (!border[p] && degree[p] <= 1) leaves.push_back(static_cast<PixelIndex>(p));
    }
    while (!leaves.empty()) {
        const PixelIndex p = leaves.back();
        leaves.pop_back();
        alive[p] = 0;
        for (std::uint32_t k = start[p]; k < start[p + 1]; ++k) {
            const std::uint32_t e = incident[k];
            if (!edgeAlive[e]) continue;
            edgeAlive[e] = 0;
            const PixelIndex q = other(e, p);
            if (--degree[q] == 1 && !border[q]) leaves.push_back(q);
        }
    }
    // Kept: border nodes and branch nodes; nodes of two links are spliced.
    const std::uint32_t none = ~std::uint32_t{0};
    std::vector<std::uint32_t> keptIndex(count, none);
    for (std::size_t p = 0; p < count; ++p) {
        if (mask[p] != 0 || !alive[p]) continue;
        if (border[p] || degree[p] != 2) {
            keptIndex[p] = static_cast<std::uint32_t>(kept.size());
            kept.push_back(static_cast<PixelIndex>(p));
        }
    }
    for (const PixelIndex u : kept) {
        for (std::uint32_t k = start[u]; k < start[u + 1]; ++k) {
            std::uint32_t e = incident[k];
            if (!edgeAlive[e]) continue;
            std::uint32_t largest = e;
            PixelIndex at = other(e, u);
            while (keptIndex[at] == none) {
                // A spliced node has exactly two live links: leave by the other one.
                std::uint32_t out = e;
                for (std::uint32_t j = start[at]; j < start[at + 1]; ++j) {
                    if (edgeAlive[incident[j]] && incident[j] != e) out = incident[j];
                }
                e = out;
                largest = std::max(largest, e);
                at = other(e, at);
            }
            if (u < at) edges.push_back(ForestPath{keptIndex[u], keptIndex[at], largest});
        }
    }
}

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

// A link's place in the strict order: its key, then its construction rank.
struct StrictRank {
    std::uint32_t key;
    std::uint64_t rank;
    bool operator<(const StrictRank &other) const {
        return key != other.key ? key < other.key : rank < other.rank;
    }
};

// One block: its first voxel's coordinates and its extents.
struct BlockShape {
    std::int64_t z0 = 0, y0 = 0, x0 = 0, depth = 0, rows = 0, columns = 0;
    std::int64_t count() const { return depth * rows * columns; }
    bool holds(std::int64_t z, std::int64_t y, std::int64_t x) const {
        return z >= z0 && z < z0 + depth && y >= y0 && y < y0 + rows && x >= x0 && x < x0 + columns;
    }
};

// The blocks of a volume, slice-major over the grid of even blocks (the last of each
// axis thinner).
class BlockGrid {
public:
    BlockGrid(const Geometry &g, std::int64_t depth, std::int64_t rows, std::int64_t columns) : g_(g) {
        // Sides beyond the volume's are its own, so nothing below overflows.
        const std::int64_t extents[3] = {g.depth, g.height, g.width};
        const std::int64_t sides[3] = {depth, rows, columns};
        for (int axis = 0; axis < 3; ++axis) {
            size_[axis] = std::min(sides[axis], extents[axis]);
            counts_[axis] = (extents[axis] + size_[axis] - 1) / size_[axis];
        }
    }
    std::int64_t count() const { return counts_[0] * counts_[1] * counts_[2]; }
    std::int64_t blockOf(std::int64_t z, std::int64_t y, std::int64_t x) const {
        return (z / size_[0] * counts_[1] + y / size_[1]) * counts_[2] + x / size_[2];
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
    std::int64_t size_[3];
    std::int64_t counts_[3];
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

// A link of a block's own forest: its code in the block's voxels, and its second voxel
// with its wrap step (second * 4 + step + 1), in 8 bytes a voxel: the forests of every
// block are held at once.
struct ForestLink {
    std::uint32_t code;
    std::uint32_t secondAndStep;
    PixelIndex second() const { return secondAndStep >> 2; }
    std::int32_t step() const { return static_cast<std::int32_t>(secondAndStep & 3u) - 1; }
};
static_assert(sizeof(ForestLink) == 8, "forest links are 8 bytes");

// A path of a block's forest between two kept voxels: turns(v) = turns(u) + delta.
struct CompressedEdge {
    std::uint32_t u, v;
    std::int32_t delta;
    std::uint32_t largest;
    StrictRank rank;
};

// A link between two blocks, held by the block of its first voxel.
struct CrossLink {
    std::uint64_t first, second;  // volume voxels
    StrictRank rank;
    std::int32_t step;
};

struct Block {
    BlockShape shape;
    std::vector<ForestLink> forest;
    std::vector<PixelIndex> kept;  // block voxels in the global step, ascending
    std::vector<CompressedEdge> edges;
    std::vector<CrossLink> cross;
    std::vector<std::uint32_t> lost;
    std::vector<std::uint64_t> keptRoot;
    std::vector<std::int32_t> keptTurns;
};

// The neighbour of voxel coordinate c one step along an extent (+1 or -1), across the
// edge only where it wraps; false when there is none.
bool stepAlongExtent(std::int64_t c, int direction, std::int64_t extent, bool wraps, std::int64_t &to) {
    to = c + direction;
    if (to >= 0 && to < extent) return true;
    if (!wraps) return false;
    to = to < 0 ? extent - 1 : 0;
    return true;
}

// The block's forest of its own links, its links to other blocks, and the tree its
// forest spans between its border voxels, compressed. The arrays are the volume's.
void buildBlockForest(const float *phases, const unsigned char *mask, const float *reliability, const Geometry &g,
                      Block &block) {
    const BlockShape &box = block.shape;
    const std::size_t count = static_cast<std::size_t>(box.count());
    std::vector<float> ownPhases(count), ownScores(count);
    std::vector<unsigned char> ownMask(count);
    const std::size_t n = static_cast<std::size_t>(box.columns);
    for (std::int64_t z = 0; z < box.depth; ++z) {
        for (std::int64_t y = 0; y < box.rows; ++y) {
            const std::size_t from = static_cast<std::size_t>(((box.z0 + z) * g.height + box.y0 + y) * g.width + box.x0);
            const std::size_t to = static_cast<std::size_t>((z * box.rows + y) * box.columns);
            std::copy(phases + from, phases + from + n, ownPhases.begin() + to);
            std::copy(reliability + from, reliability + from + n, ownScores.begin() + to);
            std::copy(mask + from, mask + from + n, ownMask.begin() + to);
        }
    }
    const Geometry local = blockGeometry(box, g);
    std::vector<float> forestScores;
    std::vector<MergeNode> nodes;
    {
        std::vector<LinkKey> links(static_cast<std::size_t>(linkCapacity(local)));
        std::vector<StepByte> steps(count);
        const std::int64_t linkCount = buildVolumeLinks(ownPhases.data(), ownMask.data(), ownScores.data(), local,
                                                        links.data(), steps.data(), 1);
        if (!sortLinksStrict(links.data(), linkCount, 1)) throw std::bad_alloc();
        makeSingletons(nodes, count);
        const BlockNeighbours next(local);
        for (std::int64_t k = 0; k < linkCount; ++k) {
            const LinkKey link = links[static_cast<std::size_t>(k)];
            const PixelIndex a = linkFirst(link.code);
            const PixelIndex b = next.second(link.code);
            const std::int32_t step = stepAlong(steps[a], linkAxis(link.code));
            if (joinWithTurns(nodes.data(), a, b, -step)) {
                block.forest.push_back(ForestLink{link.code, b * 4u + static_cast<std::uint32_t>(step + 1)});
                forestScores.push_back(link.reliability);
            }
        }
    }

    // Border voxels, and the links to other blocks that start here: only a voxel on a
    // face of the block has a neighbour outside it.
    std::vector<char> border(count, 0);
    auto visitFaceVoxel = [&](std::int64_t lz, std::int64_t ly, std::int64_t lx) {
        const std::size_t p = static_cast<std::size_t>((lz * box.rows + ly) * box.columns + lx);
        if (ownMask[p] != 0) return;
        const std::int64_t at[3] = {box.x0 + lx, box.y0 + ly, box.z0 + lz};
        const std::int64_t extent[3] = {g.width, g.height, g.depth};
        const bool wraps[3] = {g.wrapX, g.wrapY, g.wrapZ};
        const std::uint64_t here = static_cast<std::uint64_t>((at[2] * g.height + at[1]) * g.width + at[0]);
        for (int axis = 0; axis < 3; ++axis) {
            for (int direction : {1, -1}) {
                std::int64_t moved[3] = {at[0], at[1], at[2]};
                if (!stepAlongExtent(at[axis], direction, extent[axis], wraps[axis], moved[axis])) continue;
                if (box.holds(moved[2], moved[1], moved[0])) continue;
                const std::uint64_t there = static_cast<std::uint64_t>((moved[2] * g.height + moved[1]) * g.width + moved[0]);
                if (mask[there] != 0) continue;
                border[p] = 1;
                if (direction < 0) continue;
                const float score = reliability[here] + reliability[there];
                block.cross.push_back(CrossLink{
                    here, there,
                    StrictRank{orderedKey(score), volumeConstructionRank(here, static_cast<Axis>(axis), g)},
                    wrapStepBetween(phases[here], phases[there])});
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

    std::vector<PixelIndex> endA(block.forest.size()), endB(block.forest.size());
    for (std::size_t e = 0; e < block.forest.size(); ++e) {
        endA[e] = linkFirst(block.forest[e].code);
        endB[e] = block.forest[e].second();
    }
    std::vector<ForestPath> paths;
    compressForest(count, endA, endB, border, ownMask.data(), block.kept, paths);
    block.edges.reserve(paths.size());
    for (const ForestPath &path : paths) {
        std::int32_t tu = 0, tv = 0;
        findWithTurns(nodes.data(), block.kept[path.u], tu);
        findWithTurns(nodes.data(), block.kept[path.v], tv);
        const ForestLink &link = block.forest[path.largest];
        const std::uint64_t first = volumeVoxel(box, g, linkFirst(link.code));
        const StrictRank rank{orderedKey(forestScores[path.largest]),
                              volumeConstructionRank(first, linkAxis(link.code), g)};
        block.edges.push_back(CompressedEdge{path.u, path.v, tv - tu, path.largest, rank});
    }
}

// Runs body(block) for every block of a volume of `voxels` voxels, the stage's threads
// (at most one per block) taking the next block in turn.
template <class Body>
void forEachBlock(std::int64_t blocks, std::int64_t voxels, int workers, Body body) {
    std::atomic<std::int64_t> nextBlock{0};
    const int threads = static_cast<int>(std::min<std::int64_t>(stageThreads(workers, voxels), blocks));
    parallelChunks(threads, 0, threads, [&](std::int64_t, std::int64_t, int) {
        for (;;) {
            const std::int64_t t = nextBlock.fetch_add(1);
            if (t >= blocks) return;
            body(t);
        }
    });
}

// An edge of the global step: turns(v) = turns(u) + delta.
struct GlobalEdge {
    StrictRank rank;
    std::uint32_t u, v;     // global step nodes
    std::int32_t delta;
    std::int32_t block;     // the block of a compressed edge, -1 for a link between blocks
    std::uint32_t largest;  // the compressed edge's largest link in that block's forest
};

// Sorts the edges by their strict ranks, all distinct, so every way of sorting gives the
// same order: runs sorted on the workers, then merged pairwise.
void sortEdges(std::vector<GlobalEdge> &edges, int workers) {
    auto below = [](const GlobalEdge &a, const GlobalEdge &b) { return a.rank < b.rank; };
    const std::int64_t count = static_cast<std::int64_t>(edges.size());
    const int runs = stageThreads(workers, count);
    if (runs == 1) {
        std::sort(edges.begin(), edges.end(), below);
        return;
    }
    std::vector<std::int64_t> bounds(static_cast<std::size_t>(runs) + 1);
    for (int k = 0; k <= runs; ++k) bounds[static_cast<std::size_t>(k)] = count * k / runs;
    parallelChunks(runs, 0, count, [&](std::int64_t begin, std::int64_t end, int) {
        std::sort(edges.begin() + begin, edges.begin() + end, below);
    });
    std::vector<GlobalEdge> merged(edges.size());
    for (std::size_t width = 1; width < static_cast<std::size_t>(runs); width *= 2) {
        const int pairs = static_cast<int>((static_cast<std::size_t>(runs) + 2 * width - 1) / (2 * width));
        parallelChunks(pairs, 0, pairs, [&](std::int64_t first, std::int64_t last, int) {
            for (std::int64_t pair = first; pair < last; ++pair) {
                const std::size_t a = static_cast<std::size_t>(pair) * 2 * width;
                const std::size_t middle = std::min(a + width, static_cast<std::size_t>(runs));
                const std::size_t b = std::min(a + 2 * width, static_cast<std::size_t>(runs));
                std::merge(edges.begin() + bounds[a], edges.begin() + bounds[middle], edges.begin() + bounds[middle],
                           edges.begin() + bounds[b], merged.begin() + bounds[a], below);
            }
        });
        edges.swap(merged);
    }
}

// The global step: Kruskal's rule over the compressed edges and the links between
// blocks. Fills every block's lost links and its kept voxels' region roots (volume
// voxels) and turns relative to them.
void joinBlocks(std::vector<Block> &blocks, const BlockGrid &grid, const Geometry &g, int workers) {
    std::vector<std::uint64_t> nodeBase(blocks.size() + 1, 0);
    for (std::size_t t = 0; t < blocks.size(); ++t) nodeBase[t + 1] = nodeBase[t] + blocks[t].kept.size();
    if (nodeBase.back() > MAX_PIXELS) throw std::length_error("too many border voxels");
    auto nodeOf = [&](std::uint64_t voxel) {
        const std::int64_t v = static_cast<std::int64_t>(voxel);
        const std::int64_t x = v % g.width, y = v / g.width % g.height, z = v / g.width / g.height;
        const std::size_t t = static_cast<std::size_t>(grid.blockOf(z, y, x));
        const Block &block = blocks[t];
        const BlockShape &s = block.shape;
        const auto local = static_cast<PixelIndex>(((z - s.z0) * s.rows + y - s.y0) * s.columns + x - s.x0);
        const auto at = std::lower_bound(block.kept.begin(), block.kept.end(), local);
        return static_cast<std::uint32_t>(nodeBase[t] + static_cast<std::uint64_t>(at - block.kept.begin()));
    };
    std::vector<std::size_t> edgeBase(blocks.size() + 1, 0);
    for (std::size_t t = 0; t < blocks.size(); ++t) {
        edgeBase[t + 1] = edgeBase[t] + blocks[t].edges.size() + blocks[t].cross.size();
    }
    std::vector<GlobalEdge> edges(edgeBase.back());
    forEachBlock(static_cast<std::int64_t>(blocks.size()), g.pixelCount(), workers, [&](std::int64_t index) {
        const std::size_t t = static_cast<std::size_t>(index);
        const auto base = static_cast<std::uint32_t>(nodeBase[t]);
        std::size_t at = edgeBase[t];
        for (const CompressedEdge &e : blocks[t].edges) {
            edges[at++] = GlobalEdge{e.rank, base + e.u, base + e.v, e.delta, static_cast<std::int32_t>(t), e.largest};
        }
        for (const CrossLink &link : blocks[t].cross) {
            edges[at++] = GlobalEdge{link.rank, nodeOf(link.first), nodeOf(link.second), -link.step, -1, 0};
        }
        blocks[t].edges = std::vector<CompressedEdge>();
        blocks[t].cross = std::vector<CrossLink>();
    });
    sortEdges(edges, workers);
    std::vector<MergeNode> nodes;
    makeSingletons(nodes, static_cast<std::size_t>(nodeBase.back()));
    for (const GlobalEdge &e : edges) {
        const bool taken = joinWithTurns(nodes.data(), e.u, e.v, e.delta);
        if (!taken && e.block >= 0) blocks[static_cast<std::size_t>(e.block)].lost.push_back(e.largest);
    }
    edges = std::vector<GlobalEdge>();
    // Flat (every node straight at its root), the nodes are only read from here on.
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        std::int32_t turns = 0;
        const PixelIndex root = findWithTurns(nodes.data(), static_cast<PixelIndex>(k), turns);
        if (root != k) nodes[k] = MergeNode{root, turns};
    }
    std::vector<std::uint64_t> nodeVoxel(nodes.size());
    for (std::size_t t = 0; t < blocks.size(); ++t) {
        for (std::size_t k = 0; k < blocks[t].kept.size(); ++k) {
            nodeVoxel[static_cast<std::size_t>(nodeBase[t] + k)] = volumeVoxel(blocks[t].shape, g, blocks[t].kept[k]);
        }
    }
    forEachBlock(static_cast<std::int64_t>(blocks.size()), g.pixelCount(), workers, [&](std::int64_t index) {
        const std::size_t t = static_cast<std::size_t>(index);
        Block &block = blocks[t];
        block.keptRoot.resize(block.kept.size());
        block.keptTurns.resize(block.kept.size());
        for (std::size_t k = 0; k < block.kept.size(); ++k) {
            const MergeNode &node = nodes[static_cast<std::size_t>(nodeBase[t] + k)];
            const bool root = node.parent == nodeBase[t] + k;
            block.keptRoot[k] = nodeVoxel[node.parent];
            block.keptTurns[k] = root ? 0 : node.value;
        }
    });
}

constexpr std::uint32_t NO_PIECE = ~std::uint32_t{0};

// Every clear voxel of a block: its piece (an index into `pieces`, NO_PIECE for masked
// voxels) and its turns relative to its region's root, from its forest less the lost
// links, each piece that holds a kept voxel placed by the global step; a piece of its
// own is a region rooted at its local root. `pieces` receives every piece: its region's
// root, its first voxel, that voxel's turns and its size.
void integrateBlock(const Block &block, const unsigned char *mask, const Geometry &g, std::uint32_t *pieceOut,
                    std::int32_t *turnsOut, std::vector<TilePiece> &pieces) {
    const BlockShape &box = block.shape;
    const std::size_t count = static_cast<std::size_t>(box.count());
    std::vector<MergeNode> nodes;
    makeSingletons(nodes, count);
    std::vector<char> lost(block.forest.size(), 0);
    for (std::uint32_t e : block.lost) lost[e] = 1;
    for (std::size_t e = 0; e < block.forest.size(); ++e) {
        if (lost[e]) continue;
        const std::uint32_t code = block.forest[e].code;
        joinWithTurns(nodes.data(), linkFirst(code), block.forest[e].second(), -block.forest[e].step());
    }
    const std::uint32_t none = ~std::uint32_t{0};
    std::vector<std::uint32_t> pieceOf(count, none);
    std::vector<std::int32_t> shift;
    for (std::size_t k = 0; k < block.kept.size(); ++k) {
        std::int32_t turns = 0;
        const PixelIndex piece = findWithTurns(nodes.data(), block.kept[k], turns);
        if (pieceOf[piece] != none) continue;
        pieceOf[piece] = static_cast<std::uint32_t>(pieces.size());
        pieces.push_back(TilePiece{block.keptRoot[k], 0, 0, nodes[piece].value});
        shift.push_back(block.keptTurns[k] - turns);
    }
    std::vector<char> seen(pieces.size(), 0);
    forEachVoxel(box, g, [&](std::uint64_t p, std::uint64_t voxel) {
        if (mask[voxel] != 0) {
            pieceOut[p] = NO_PIECE;
            turnsOut[p] = 0;
            return;
        }
        std::int32_t turns = 0;
        const PixelIndex piece = findWithTurns(nodes.data(), static_cast<PixelIndex>(p), turns);
        if (pieceOf[piece] == none) {
            pieceOf[piece] = static_cast<std::uint32_t>(pieces.size());
            pieces.push_back(TilePiece{volumeVoxel(box, g, piece), 0, 0, nodes[piece].value});
            shift.push_back(0);
            seen.push_back(0);
        }
        const std::uint32_t k = pieceOf[piece];
        pieceOut[p] = k;
        turnsOut[p] = turns + shift[k];
        // Voxels come in volume order within a block: the first one seen is the piece's first.
        if (!seen[k]) {
            seen[k] = 1;
            pieces[k].firstPixel = voxel;
            pieces[k].firstTurns = turnsOut[p];
        }
    });
}

double secondsSince(std::chrono::steady_clock::time_point &start) {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - start).count();
    start = now;
    return seconds;
}

}  // namespace

void mergeVolumeBlocks(const FrameArrays &frame, const float *phases, const float *reliability,
                       MergeNode *nodes, int workers, StageTimes *times) {
    const Geometry &g = frame.geometry;
    const std::int64_t count = g.pixelCount();
    auto clock = std::chrono::steady_clock::now();
    StageTimes ignored;
    StageTimes &laps = times ? *times : ignored;

    const BlockGrid grid(g, frame.tileDepth, frame.tileHeight, frame.tileWidth);
    std::vector<Block> blocks(static_cast<std::size_t>(grid.count()));
    forEachBlock(grid.count(), count, workers, [&](std::int64_t t) {
        Block &block = blocks[static_cast<std::size_t>(t)];
        block.shape = grid.shape(t);
        buildBlockForest(phases, frame.mask, reliability, g, block);
    });
    // The scores are dead from here on: `nodes`, which held them, takes the turns.
    laps.links += secondsSince(clock);
    joinBlocks(blocks, grid, g, workers);
    laps.sort += secondsSince(clock);

    // Each voxel's node holds its piece and turns until every region's first voxel is
    // known; then it is rewritten in place to point at that voxel.
    std::vector<std::vector<TilePiece>> pieces(blocks.size());
    forEachBlock(grid.count(), count, workers, [&](std::int64_t t) {
        const std::size_t k = static_cast<std::size_t>(t);
        Block &block = blocks[k];
        const std::size_t voxels = static_cast<std::size_t>(block.shape.count());
        std::vector<std::uint32_t> pieceOf(voxels);
        std::vector<std::int32_t> turns(voxels);
        integrateBlock(block, frame.mask, g, pieceOf.data(), turns.data(), pieces[k]);
        block.forest = std::vector<ForestLink>();
        forEachVoxel(block.shape, g, [&](std::uint64_t p, std::uint64_t voxel) {
            nodes[voxel] = MergeNode{pieceOf[p], turns[p]};
        });
    });
    // Every region: its first voxel, that voxel's turns and its size, given to its pieces.
    struct PieceRef {
        std::uint64_t root, firstPixel;
        std::uint32_t block, piece;
    };
    std::vector<PieceRef> all;
    for (std::size_t t = 0; t < pieces.size(); ++t) {
        for (std::size_t k = 0; k < pieces[t].size(); ++k) {
            all.push_back(PieceRef{pieces[t][k].root, pieces[t][k].firstPixel, static_cast<std::uint32_t>(t),
                                   static_cast<std::uint32_t>(k)});
        }
    }
    std::sort(all.begin(), all.end(), [](const PieceRef &a, const PieceRef &b) {
        return a.root != b.root ? a.root < b.root : a.firstPixel < b.firstPixel;
    });
    struct Anchor {
        PixelIndex voxel;
        std::int32_t turns;
        std::int32_t size;
    };
    std::vector<std::vector<Anchor>> anchors(pieces.size());
    for (std::size_t t = 0; t < pieces.size(); ++t) anchors[t].resize(pieces[t].size());
    for (std::size_t k = 0; k < all.size();) {
        std::size_t end = k;
        std::int64_t size = 0;
        for (; end < all.size() && all[end].root == all[k].root; ++end) {
            size += pieces[all[end].block][all[end].piece].size;
        }
        const TilePiece &first = pieces[all[k].block][all[k].piece];
        const Anchor anchor{static_cast<PixelIndex>(first.firstPixel), first.firstTurns, static_cast<std::int32_t>(size)};
        for (; k < end; ++k) anchors[all[k].block][all[k].piece] = anchor;
    }
    all = std::vector<PieceRef>();
    forEachBlock(grid.count(), count, workers, [&](std::int64_t t) {
        const std::size_t k = static_cast<std::size_t>(t);
        const BlockShape &box = blocks[k].shape;
        const std::vector<Anchor> &own = anchors[k];
        forEachVoxel(box, g, [&](std::uint64_t, std::uint64_t at) {
            const auto voxel = static_cast<PixelIndex>(at);
            MergeNode &node = nodes[voxel];
            if (node.parent == NO_PIECE) {
                node = MergeNode{voxel, 1};
                return;
            }
            const Anchor &anchor = own[node.parent];
            node = anchor.voxel == voxel ? MergeNode{voxel, anchor.size}
                                         : MergeNode{anchor.voxel, node.value - anchor.turns};
        });
    });
    laps.merge += secondsSince(clock);
}

}  // namespace phasemerge
