// A frame cut into tiles, each sorted and merged on its own, joined by one small step
// over the tiles' borders, with exactly the result of the whole frame under the strict
// order and the first-pixel offsets.
//
// Why the tiles are exact.
// Let G be the link graph of the frame: one vertex per clear pixel, one edge per link,
// each link ranked by its key (orderedKey of the score, then the construction rank: its
// place in the table if no pixel were masked, which orders the built links as the table
// does). The strict order is this ranking, a total order with no two links equal.
//  (1) The merge walks the links in this order and takes a link exactly when its pixels
//      lie in different groups: Kruskal's rule, so the taken links are a minimum spanning
//      forest F of G, and since no two ranks are equal, the only one: a link e is in F
//      exactly when no path of links all ranked below e joins its two pixels.
//  (2) Turns. A taken link (a, b) with wrap step s leaves turns(b) = turns(a) - s, and
//      later joins shift whole groups, so every link of F holds in the final turns. On a
//      region (a tree of F) these relations fix the turns up to one common offset, and the
//      first-pixel rule fixes the offset: the region's first clear pixel has zero turns.
//      So the turns are a function of F and the wrap steps alone.
//  (3) Cycle property. A link of tile T that the forest F_T of T's own links does not
//      take closes, with links of F_T all ranked below it, a path in T; that path is in G,
//      so by (1) the link is not in F. Hence F is also the minimum spanning forest of
//      G' = (union of the F_T) plus the links between tiles.
//  (4) Borders. Call a pixel of T a border pixel when a link between tiles touches it.
//      In G' the only edges at a pixel that is not a border pixel are links of F_T.
//      (a) A link of F_T whose removal cuts off a part of T's forest holding no border
//          pixel lies on no cycle of G' and is in F; so is everything in that part. The
//          part can be pruned, leaf by leaf, without changing the rest of F.
//      (b) A pixel v that is not a border pixel and has exactly two forest links e1 < e2
//          left: every cycle of G' through v uses both, so e1 is never the largest on a
//          cycle and is in F; contracting it makes e2 a link between v's two other ends.
//          Repeating this, each path between kept pixels (border pixels and branch pixels
//          of three or more links) becomes one edge whose rank is the largest rank on the
//          path (its path maximum); the edge is in F of the contracted graph exactly when
//          the whole path is in F, and when it is not, only its path maximum is missing.
//      So F is: every link of every F_T, less the path maximum of each compressed edge
//      that the minimum spanning forest of (compressed edges plus links between tiles)
//      does not take, plus the links between tiles that it takes. That forest is found by
//      Kruskal's rule over those edges, in the strict order of their ranks.
//  (5) By (2) the turns follow from F: each tile integrates its forest pieces (its
//      forest less its lost links), each piece that holds a kept pixel takes that pixel's
//      turns from the global step, and the first pixel of every region is found by one
//      reduction. Labels (sizes and first pixels of the regions) and the masked-pixel
//      fill follow from the same table of turns as in the whole frame.
//  (6) Border joins: the frame's own path (mergeInTiles) decides which links F takes
//      without pruning or compressing. While Kruskal's rule builds F_T, every group keeps
//      one of its border pixels, if it has any, as its representative; a link of F_T that
//      joins two groups that both have one becomes a join: an edge between the two
//      representatives, of the link's rank. By induction over the joins, once the links
//      below rank w are walked, the joins below w span the border pixels of each group
//      of F_T, and every join between two border pixels of one group is ranked below w.
//      So two border pixels of T are joined by links of F_T all below w exactly when they
//      are joined by joins all below w. A path below w in G' between border pixels
//      becomes one in (joins plus links between tiles) and back, tile segment by tile
//      segment; hence Kruskal's rule over the joins and the links between tiles takes a
//      link between tiles exactly when F does, and leaves a join exactly when F lacks its
//      link: by (1) both ask whether the two sides of the link are joined below its rank,
//      and a side of a join is a group of F_T below its rank, whose border pixels the
//      joins below it span. A link of F_T that is not a join has a side without a border
//      pixel: by (4a) it is in F. The tiles integrate F_T less the lost links into pieces;
//      a piece without a border pixel is a region of its own; the others become regions
//      through the links between tiles that F takes, which with the pieces form a forest,
//      so each such link places one piece's turns against another's.
// The scores, seeds, quality weights and the denoised guide are per-pixel stages that do
// not depend on the cut; here they are computed once for the frame by the same stages as
// the whole-frame call, so they are the same bits.
//
// The tiles' own inputs are their pixels with a ring of one pixel around them wherever
// the frame goes on (across an edge only where it wraps), so the same stages serve the
// tiles of one call and tiles computed one by one elsewhere (scoreTile, summariseTile,
// joinTileSummaries, integrateTile; the dask path of the Python API), which pass the
// compressed trees of (4) between tasks.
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

TileShape tileShape(const Geometry &g, std::int64_t row0, std::int64_t column0, std::int64_t rows,
                    std::int64_t columns) {
    TileShape s;
    s.row0 = row0;
    s.column0 = column0;
    s.rows = rows;
    s.columns = columns;
    s.padTop = row0 > 0 || g.wrapY ? 1 : 0;
    s.padLeft = column0 > 0 || g.wrapX ? 1 : 0;
    const std::int64_t padRight = column0 + columns < g.width || g.wrapX ? 1 : 0;
    const std::int64_t padBottom = row0 + rows < g.height || g.wrapY ? 1 : 0;
    s.paddedColumns = s.padLeft + columns + padRight;
    s.paddedRows = s.padTop + rows + padBottom;
    return s;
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
using cut::sortEdgesWith;
using cut::StrictRank;

// The place of the link from `first` along `axis` in the construction order of the
// frame's table if no pixel were masked: along rows, across the left/right edge, along
// columns, across the top/bottom edge, each in pixel order.
std::uint64_t constructionRank(std::uint64_t first, Axis axis, const Geometry &g) {
    const std::uint64_t width = static_cast<std::uint64_t>(g.width);
    const std::uint64_t height = static_cast<std::uint64_t>(g.height);
    const std::uint64_t r = first / width;
    const std::uint64_t c = first % width;
    const std::uint64_t alongRows = height * (width - 1);
    const std::uint64_t acrossX = g.wrapX ? height : 0;
    if (axis == AXIS_X) return c + 1 < width ? r * (width - 1) + c : alongRows + r;
    const std::uint64_t columnsStart = alongRows + acrossX;
    return r + 1 < height ? columnsStart + r * width + c : columnsStart + (height - 1) * width + c;
}

// A link of a tile's own forest: its code in the tile's pixels, its score and wrap step.
struct ForestLink {
    std::uint32_t code;
    float reliability;
    std::int32_t step;
};

// A path of a tile's forest between two kept pixels, as one edge: turns(v) = turns(u) +
// delta; `largest` is the forest link of the path maximum, `rank` its place in the order.
struct CompressedEdge {
    std::uint32_t u, v;  // indices into the tile's kept pixels
    std::int32_t delta;
    std::uint32_t largest;
    StrictRank rank;
};

// A link between two tiles, held by the tile of its first pixel.
struct CrossLink {
    std::uint64_t first, second;  // frame pixels
    StrictRank rank;
    std::int32_t step;
};

// A link of a tile's forest that joined two parts of the tile each holding a border
// pixel, as an edge between a border pixel of each (indices into the tile's kept pixels,
// its border pixels on this path); `link` is its code in the tile's pixels.
struct BorderJoin {
    std::uint32_t u, v;
    std::uint32_t link;
    StrictRank rank;
};

// Every table of the tiled merge comes through the engine's counted allocator: a refusal
// is a std::bad_alloc that the entry reports, always before any output is written.
template <class T>
using Table = ScratchVector<T>;

// What a tile knows: its forest (only where it is integrated, not in a summary), its
// kept pixels, compressed edges and links to other tiles, and, after the global step,
// its lost forest links and each kept pixel's region root and turns in that region.
struct Tile {
    TileShape shape;
    Table<ForestLink> forest;
    Table<PixelIndex> kept;  // tile pixels in the global step, ascending
    Table<CompressedEdge> edges;
    Table<CrossLink> cross;
    Table<std::uint32_t> lost;
    Table<std::uint64_t> keptRoot;
    Table<std::int32_t> keptTurns;
};

// One thread's working tables, reused tile after tile: once a thread has worked on its
// largest tile, a tile allocates only what it keeps.
struct TileScratch {
    Table<float> phases, reliability, ringPhases, ringScores;
    Table<unsigned char> mask, ringMask;
    Table<LinkKey> links, sortBuffer;
    Table<StepByte> steps;
    Table<MergeNode> nodes;
    Table<char> border, edgeAlive, pixelAlive, lostFlags, seen;
    Table<std::uint32_t> start, fill, incident, degree, keptIndex, pieceOf;
    Table<PixelIndex> endA, endB, leaves, representative;
    Table<std::int32_t> shift;
};

// A tile's pixels and the ring around them, at tile coordinates (-1 .. rows, -1 ..
// columns).
struct TileView {
    const TileShape &shape;
    std::int64_t at(std::int64_t lr, std::int64_t lc) const {
        return (lr + shape.padTop) * shape.paddedColumns + lc + shape.padLeft;
    }
};

std::uint64_t framePixel(const TileShape &box, const Geometry &g, std::uint64_t local) {
    const std::uint64_t columns = static_cast<std::uint64_t>(box.columns);
    return (static_cast<std::uint64_t>(box.row0) + local / columns) * static_cast<std::uint64_t>(g.width) +
           static_cast<std::uint64_t>(box.column0) + local % columns;
}

bool holds(const TileShape &box, std::int64_t r, std::int64_t c) {
    return r >= box.row0 && r < box.row0 + box.rows && c >= box.column0 && c < box.column0 + box.columns;
}

// Whether (r, c) has a neighbour one step forward (+1) or back (-1) along an axis, and
// where: across the edge only where it wraps.
bool neighbour(const Geometry &g, Axis axis, int direction, std::int64_t r, std::int64_t c,
               std::int64_t &nr, std::int64_t &nc) {
    nr = r;
    nc = c;
    std::int64_t &moved = axis == AXIS_X ? nc : nr;
    const std::int64_t extent = axis == AXIS_X ? g.width : g.height;
    const bool wraps = axis == AXIS_X ? g.wrapX : g.wrapY;
    moved += direction;
    if (moved >= 0 && moved < extent) return true;
    if (!wraps) return false;
    moved = moved < 0 ? extent - 1 : 0;
    return true;
}

// The tile's own geometry: an edge of the tile wraps onto itself where the tile spans
// a wrapping extent whole.
Geometry localGeometry(const TileShape &box, const Geometry &g) {
    Geometry l;
    l.width = box.columns;
    l.height = box.rows;
    l.wrapX = g.wrapX && box.columns == g.width;
    l.wrapY = g.wrapY && box.rows == g.height;
    return l;
}

// The tile's own links in the strict order, in s.links (returns their number), with the
// tile's phases, mask, scores and steps in s.
std::int64_t sortedTileLinks(const TileInputs &in, const Geometry &g, const TileShape &box, TileScratch &s) {
    const TileView view{box};
    const std::size_t count = static_cast<std::size_t>(box.rows * box.columns);
    s.phases.resize(count);
    s.reliability.resize(count);
    s.mask.resize(count);
    for (std::int64_t r = 0; r < box.rows; ++r) {
        const std::size_t from = static_cast<std::size_t>(view.at(r, 0));
        const std::size_t to = static_cast<std::size_t>(r * box.columns);
        const std::size_t n = static_cast<std::size_t>(box.columns);
        std::copy(in.phases + from, in.phases + from + n, s.phases.begin() + to);
        std::copy(in.reliability + from, in.reliability + from + n, s.reliability.begin() + to);
        std::copy(in.mask + from, in.mask + from + n, s.mask.begin() + to);
    }
    const Geometry local = localGeometry(box, g);
    s.links.resize(static_cast<std::size_t>(linkCapacity(local)));
    s.steps.resize(count);
    const std::int64_t linkCount =
        buildLinks(s.phases.data(), s.mask.data(), s.reliability.data(), local, s.links.data(), s.steps.data(), 1);
    s.sortBuffer.resize(static_cast<std::size_t>(std::max<std::int64_t>(linkCount, 1)));
    sortTileLinksStrict(s.links.data(), linkCount, s.sortBuffer.data());
    return linkCount;
}

// The tile's border pixels (s.border) and the links to other tiles that start in it:
// only a pixel on the tile's edge has a neighbour outside it.
template <class TileRecord>
void findBorder(const TileInputs &in, const Geometry &g, TileRecord &tile, TileScratch &s) {
    const TileShape &box = tile.shape;
    const TileView view{box};
    const std::size_t count = static_cast<std::size_t>(box.rows * box.columns);
    s.border.assign(count, 0);
    tile.cross.clear();
    for (std::int64_t lr = 0; lr < box.rows; ++lr) {
        const bool edgeRow = lr == 0 || lr + 1 == box.rows;
        const std::int64_t step = edgeRow || box.columns < 2 ? 1 : box.columns - 1;
        for (std::int64_t lc = 0; lc < box.columns; lc += step) {
            const std::size_t p = static_cast<std::size_t>(lr * box.columns + lc);
            if (s.mask[p] != 0) continue;
            const std::int64_t r = box.row0 + lr, c = box.column0 + lc;
            const std::uint64_t here = static_cast<std::uint64_t>(r * g.width + c);
            const std::int64_t self = view.at(lr, lc);
            for (Axis axis : {AXIS_X, AXIS_Y}) {
                const std::int64_t forwardAt = axis == AXIS_X ? view.at(lr, lc + 1) : view.at(lr + 1, lc);
                const std::int64_t backAt = axis == AXIS_X ? view.at(lr, lc - 1) : view.at(lr - 1, lc);
                std::int64_t nr, nc;
                if (neighbour(g, axis, 1, r, c, nr, nc) && !holds(box, nr, nc) && in.mask[forwardAt] == 0) {
                    s.border[p] = 1;
                    const float score = in.reliability[self] + in.reliability[forwardAt];
                    tile.cross.push_back(CrossLink{
                        here, static_cast<std::uint64_t>(nr * g.width + nc),
                        StrictRank{orderedKey(score), constructionRank(here, axis, g)},
                        wrapStepBetween(in.phases[self], in.phases[forwardAt])});
                }
                if (neighbour(g, axis, -1, r, c, nr, nc) && !holds(box, nr, nc) && in.mask[backAt] == 0) {
                    s.border[p] = 1;
                }
            }
        }
    }

}

// The tile's forest of its own links, its links to other tiles, and the tree its forest
// spans between its border pixels, compressed.
void buildTileForest(const TileInputs &in, const Geometry &g, Tile &tile, TileScratch &s) {
    const TileShape &box = tile.shape;
    const std::size_t count = static_cast<std::size_t>(box.rows * box.columns);
    const Geometry local = localGeometry(box, g);
    const std::int64_t linkCount = sortedTileLinks(in, g, box, s);
    makeSingletons(s.nodes, count);
    MergeNode *const nodes = s.nodes.data();
    tile.forest.clear();
    // A forest of `count` pixels has fewer links than pixels.
    tile.forest.reserve(count);
    const NextPixels next(local);
    for (std::int64_t k = 0; k < linkCount; ++k) {
        const LinkKey link = s.links[static_cast<std::size_t>(k)];
        const PixelIndex a = linkFirst(link.code);
        const std::int32_t step = stepAlong(s.steps[a], linkAxis(link.code));
        if (joinWithTurns(nodes, a, next.second(link.code), -step)) {
            tile.forest.push_back(ForestLink{link.code, link.reliability, step});
        }
    }
    // A tile of the dask path is a task of its own: its largest tables go before the rest
    // are taken.
    Table<LinkKey>().swap(s.links);
    Table<LinkKey>().swap(s.sortBuffer);

    findBorder(in, g, tile, s);

    // The forest as adjacency lists.
    const std::size_t forestSize = tile.forest.size();
    s.start.assign(count + 1, 0);
    s.incident.resize(2 * forestSize);
    s.endA.resize(forestSize);
    s.endB.resize(forestSize);
    PixelIndex *const endA = s.endA.data();
    PixelIndex *const endB = s.endB.data();
    std::uint32_t *const start = s.start.data();
    std::uint32_t *const incident = s.incident.data();
    for (std::size_t e = 0; e < forestSize; ++e) {
        endA[e] = linkFirst(tile.forest[e].code);
        endB[e] = next.second(tile.forest[e].code);
        ++start[endA[e] + 1];
        ++start[endB[e] + 1];
    }
    for (std::size_t p = 0; p < count; ++p) start[p + 1] += start[p];
    s.fill.assign(s.start.begin(), s.start.end() - 1);
    for (std::size_t e = 0; e < forestSize; ++e) {
        incident[s.fill[endA[e]]++] = static_cast<std::uint32_t>(e);
        incident[s.fill[endB[e]]++] = static_cast<std::uint32_t>(e);
    }
    auto other = [&](std::size_t e, PixelIndex p) { return endA[e] == p ? endB[e] : endA[e]; };

    // Leaves that are not border pixels are pruned until none is left.
    s.degree.resize(count);
    s.edgeAlive.assign(forestSize, 1);
    s.pixelAlive.assign(count, 1);
    s.leaves.clear();
    std::uint32_t *const degree = s.degree.data();
    char *const edgeAlive = s.edgeAlive.data();
    const char *const border = s.border.data();
    for (std::size_t p = 0; p < count; ++p) {
        degree[p] = start[p + 1] - start[p];
        if (!border[p] && degree[p] <= 1) s.leaves.push_back(static_cast<PixelIndex>(p));
    }
    while (!s.leaves.empty()) {
        const PixelIndex p = s.leaves.back();
        s.leaves.pop_back();
        s.pixelAlive[p] = 0;
        for (std::uint32_t k = start[p]; k < start[p + 1]; ++k) {
            const std::uint32_t e = incident[k];
            if (!edgeAlive[e]) continue;
            edgeAlive[e] = 0;
            const PixelIndex q = other(e, p);
            if (--degree[q] == 1 && !border[q]) s.leaves.push_back(q);
        }
    }
    // Kept: border pixels and branch pixels; pixels of two links are spliced.
    const std::uint32_t none = ~std::uint32_t{0};
    s.keptIndex.assign(count, none);
    tile.kept.clear();
    tile.edges.clear();
    for (std::size_t p = 0; p < count; ++p) {
        if (s.mask[p] != 0 || !s.pixelAlive[p]) continue;
        if (border[p] || degree[p] != 2) {
            s.keptIndex[p] = static_cast<std::uint32_t>(tile.kept.size());
            tile.kept.push_back(static_cast<PixelIndex>(p));
        }
    }
    for (const PixelIndex u : tile.kept) {
        for (std::uint32_t k = start[u]; k < start[u + 1]; ++k) {
            std::uint32_t e = incident[k];
            if (!edgeAlive[e]) continue;
            std::uint32_t largest = e;
            PixelIndex at = other(e, u);
            while (s.keptIndex[at] == none) {
                // A spliced pixel has exactly two live links: leave by the other one.
                std::uint32_t out = e;
                for (std::uint32_t j = start[at]; j < start[at + 1]; ++j) {
                    if (edgeAlive[incident[j]] && incident[j] != e) out = incident[j];
                }
                e = out;
                // Forest links were taken in the strict order, so a later link ranks higher.
                largest = std::max(largest, e);
                at = other(e, at);
            }
            if (u < at) {
                std::int32_t tu = 0, tv = 0;
                findWithTurns(nodes, u, tu);
                findWithTurns(nodes, at, tv);
                const ForestLink &link = tile.forest[largest];
                const std::uint64_t first = framePixel(box, g, linkFirst(link.code));
                const StrictRank rank{orderedKey(link.reliability), constructionRank(first, linkAxis(link.code), g)};
                tile.edges.push_back(CompressedEdge{s.keptIndex[u], s.keptIndex[at], tv - tu, largest, rank});
            }
        }
    }
}

// The tiles as a grid of rows and columns of tiles, from their first rows and columns.
class TileGrid {
public:
    TileGrid(const Geometry &g, std::vector<std::int64_t> rowStarts, std::vector<std::int64_t> columnStarts)
        : g_(g), rowStarts_(std::move(rowStarts)), columnStarts_(std::move(columnStarts)) {
        rowStarts_.push_back(g.height);
        columnStarts_.push_back(g.width);
    }
    static std::vector<std::int64_t> evenStarts(std::int64_t extent, std::int64_t size) {
        std::vector<std::int64_t> starts;
        for (std::int64_t s = 0; s < extent; s += size) starts.push_back(s);
        return starts;
    }
    std::int64_t count() const { return tileRows() * tileColumns(); }
    std::int64_t tileRows() const { return static_cast<std::int64_t>(rowStarts_.size()) - 1; }
    std::int64_t tileColumns() const { return static_cast<std::int64_t>(columnStarts_.size()) - 1; }
    std::int64_t tileOf(std::int64_t r, std::int64_t c) const {
        const auto row = std::upper_bound(rowStarts_.begin(), rowStarts_.end(), r) - rowStarts_.begin() - 1;
        const auto column = std::upper_bound(columnStarts_.begin(), columnStarts_.end(), c) - columnStarts_.begin() - 1;
        return row * tileColumns() + column;
    }
    TileShape shape(std::int64_t t) const {
        const std::size_t row = static_cast<std::size_t>(t / tileColumns());
        const std::size_t column = static_cast<std::size_t>(t % tileColumns());
        return tileShape(g_, rowStarts_[row], columnStarts_[column], rowStarts_[row + 1] - rowStarts_[row],
                         columnStarts_[column + 1] - columnStarts_[column]);
    }

private:
    Geometry g_;
    std::vector<std::int64_t> rowStarts_, columnStarts_;
};


// Runs body(tile, thread) for every tile of a frame of `pixels` pixels, the stage's
// threads (at most one per tile, `threads` of them, numbered from 0) taking the next tile
// in turn. The body returns the pixels it has done; the frame learns of them and the
// caller's flag is polled as they add up.
int tileThreads(std::int64_t tiles, std::int64_t pixels, int workers) {
    return static_cast<int>(std::min<std::int64_t>(stageThreads(workers, pixels), std::max<std::int64_t>(tiles, 1)));
}

template <class Body>
void forEachTile(std::int64_t tiles, int threads, Body body) {
    std::atomic<std::int64_t> nextTile{0};
    parallelChunks(threads, 0, threads, [&](std::int64_t, std::int64_t, int thread) {
        WorkMeter meter;
        for (;;) {
            const std::int64_t t = nextTile.fetch_add(1);
            if (t >= tiles) return;
            meter.add(body(t, thread));
        }
    });
}

// An edge of the global step: turns(v) = turns(u) + delta.
struct GlobalEdge {
    StrictRank rank;
    std::uint32_t u, v;     // global step nodes
    std::int32_t delta;
    std::int32_t tile;      // the tile of a compressed edge, -1 for a link between tiles
    std::uint32_t largest;  // the compressed edge's path maximum in that tile's forest
    std::uint32_t level;    // on the frame's own path in blocks: see joinBorders
};

void sortEdges(Table<GlobalEdge> &edges, int workers) {
    Table<GlobalEdge> spare(edges.size());
    const GlobalEdge *sorted = sortEdgesWith(edges.data(), spare.data(), static_cast<std::int64_t>(edges.size()), workers);
    if (sorted != edges.data()) edges.swap(spare);
}

// The global step: Kruskal's rule over the compressed edges and the links between tiles.
// Fills every tile's lost links and its kept pixels' region roots (frame pixels) and
// turns relative to them.
void joinTiles(Table<Tile> &tiles, const TileGrid &grid, const Geometry &g, int workers) {
    Table<std::uint64_t> nodeBase(tiles.size() + 1, 0);
    for (std::size_t t = 0; t < tiles.size(); ++t) nodeBase[t + 1] = nodeBase[t] + tiles[t].kept.size();
    // Nodes are PixelIndex and a group's node count an int32: the step's own limit, apart
    // from the frame's pixel count.
    if (nodeBase.back() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::length_error("too many border pixels");
    }
    auto nodeOf = [&](std::uint64_t pixel) {
        const std::int64_t r = static_cast<std::int64_t>(pixel / static_cast<std::uint64_t>(g.width));
        const std::int64_t c = static_cast<std::int64_t>(pixel % static_cast<std::uint64_t>(g.width));
        const std::size_t t = static_cast<std::size_t>(grid.tileOf(r, c));
        const Tile &tile = tiles[t];
        const PixelIndex local = static_cast<PixelIndex>((r - tile.shape.row0) * tile.shape.columns + c - tile.shape.column0);
        const auto at = std::lower_bound(tile.kept.begin(), tile.kept.end(), local);
        return static_cast<std::uint32_t>(nodeBase[t] + static_cast<std::uint64_t>(at - tile.kept.begin()));
    };
    // Each tile writes its own run of the edges.
    Table<std::size_t> edgeBase(tiles.size() + 1, 0);
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        edgeBase[t + 1] = edgeBase[t] + tiles[t].edges.size() + tiles[t].cross.size();
    }
    Table<GlobalEdge> edges(edgeBase.back());
    const std::int64_t tileCount = static_cast<std::int64_t>(tiles.size());
    const int threads = tileThreads(tileCount, g.pixelCount(), workers);
    forEachTile(tileCount, threads, [&](std::int64_t tile, int) {
        const std::size_t t = static_cast<std::size_t>(tile);
        const auto base = static_cast<std::uint32_t>(nodeBase[t]);
        std::size_t at = edgeBase[t];
        for (const CompressedEdge &e : tiles[t].edges) {
            edges[at++] = GlobalEdge{e.rank, base + e.u, base + e.v, e.delta, static_cast<std::int32_t>(t), e.largest, 0};
        }
        for (const CrossLink &link : tiles[t].cross) {
            edges[at++] = GlobalEdge{link.rank, nodeOf(link.first), nodeOf(link.second), -link.step, -1, 0, 0};
        }
        return std::int64_t{0};
    });
    throwIfStopped();
    sortEdges(edges, workers);
    throwIfStopped();
    Table<MergeNode> nodes;
    makeSingletons(nodes, static_cast<std::size_t>(nodeBase.back()));
    for (Tile &tile : tiles) tile.lost.clear();
    for (const GlobalEdge &e : edges) {
        const bool taken = joinWithTurns(nodes.data(), e.u, e.v, e.delta);
        if (!taken && e.tile >= 0) tiles[static_cast<std::size_t>(e.tile)].lost.push_back(e.largest);
    }
    throwIfStopped();
    // Flat (every node straight at its root), the nodes are only read from here on.
    for (std::size_t n = 0; n < nodes.size(); ++n) {
        std::int32_t turns = 0;
        const PixelIndex root = findWithTurns(nodes.data(), static_cast<PixelIndex>(n), turns);
        if (root != n) nodes[n] = MergeNode{root, turns};
    }
    Table<std::uint64_t> nodePixel(nodes.size());
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        for (std::size_t k = 0; k < tiles[t].kept.size(); ++k) {
            nodePixel[static_cast<std::size_t>(nodeBase[t] + k)] = framePixel(tiles[t].shape, g, tiles[t].kept[k]);
        }
    }
    forEachTile(tileCount, threads, [&](std::int64_t tileIndex, int) {
        const std::size_t t = static_cast<std::size_t>(tileIndex);
        Tile &tile = tiles[t];
        tile.keptRoot.resize(tile.kept.size());
        tile.keptTurns.resize(tile.kept.size());
        for (std::size_t k = 0; k < tile.kept.size(); ++k) {
            std::int32_t turns = 0;
            const PixelIndex root = findRoot(nodes.data(), static_cast<PixelIndex>(nodeBase[t] + k), turns);
            tile.keptRoot[k] = nodePixel[root];
            tile.keptTurns[k] = turns;
        }
        return std::int64_t{0};
    });
}

// Every pixel of a tile: its piece (an index into `pieces`, NO_PIECE for masked pixels)
// as `parent` and its turns relative to its region's root as `value` of out[lr * outStride
// + lc], from its forest less the lost links, each piece that holds a kept pixel placed by
// the global step; a piece of its own is a region rooted at its local root. The mask is
// read at mask[lr * maskStride + lc]. `pieces` (empty on entry) receives every piece: its
// region's root, its first pixel, that pixel's turns and its size.
template <class Pieces>
void integratePieces(const Tile &tile, const unsigned char *mask, std::int64_t maskStride, const Geometry &g,
                     TileScratch &s, MergeNode *out, std::int64_t outStride, Pieces &pieces) {
    const TileShape &box = tile.shape;
    const std::size_t count = static_cast<std::size_t>(box.rows * box.columns);
    makeSingletons(s.nodes, count);
    MergeNode *const nodes = s.nodes.data();
    const Geometry local = localGeometry(box, g);
    const NextPixels next(local);
    s.lostFlags.assign(tile.forest.size(), 0);
    for (std::uint32_t e : tile.lost) s.lostFlags[e] = 1;
    for (std::size_t e = 0; e < tile.forest.size(); ++e) {
        if (s.lostFlags[e]) continue;
        const std::uint32_t code = tile.forest[e].code;
        joinWithTurns(nodes, linkFirst(code), next.second(code), -tile.forest[e].step);
    }
    // Per local root of a piece: where it is in `pieces`, and the turns that carry the
    // piece's own turns into its region's.
    s.pieceOf.assign(count, NO_PIECE);
    s.shift.clear();
    for (std::size_t k = 0; k < tile.kept.size(); ++k) {
        std::int32_t turns = 0;
        const PixelIndex piece = findWithTurns(nodes, tile.kept[k], turns);
        if (s.pieceOf[piece] != NO_PIECE) continue;
        s.pieceOf[piece] = static_cast<std::uint32_t>(pieces.size());
        pieces.push_back(TilePiece{tile.keptRoot[k], 0, 0, nodes[piece].value});
        s.shift.push_back(tile.keptTurns[k] - turns);
    }
    s.seen.assign(pieces.size(), 0);
    for (std::int64_t lr = 0; lr < box.rows; ++lr) {
        const std::uint64_t rowPixel = static_cast<std::uint64_t>((box.row0 + lr) * g.width + box.column0);
        const unsigned char *maskRow = mask + lr * maskStride;
        MergeNode *outRow = out + lr * outStride;
        for (std::int64_t lc = 0; lc < box.columns; ++lc) {
            if (maskRow[lc] != 0) {
                outRow[lc] = MergeNode{NO_PIECE, 0};
                continue;
            }
            const auto p = static_cast<PixelIndex>(lr * box.columns + lc);
            std::int32_t turns = 0;
            const PixelIndex piece = findWithTurns(nodes, p, turns);
            if (s.pieceOf[piece] == NO_PIECE) {
                s.pieceOf[piece] = static_cast<std::uint32_t>(pieces.size());
                pieces.push_back(TilePiece{framePixel(box, g, piece), 0, 0, nodes[piece].value});
                s.shift.push_back(0);
                s.seen.push_back(0);
            }
            const std::uint32_t k = s.pieceOf[piece];
            const std::int32_t placed = turns + s.shift[k];
            outRow[lc] = MergeNode{k, placed};
            // Pixels come in frame order within a tile: the first one seen is the piece's first.
            if (!s.seen[k]) {
                s.seen[k] = 1;
                pieces[k].firstPixel = rowPixel + static_cast<std::uint64_t>(lc);
                pieces[k].firstTurns = placed;
            }
        }
    }
}

// --- the frame's own path (mergeInTiles): every table taken before the frame begins ---

// A tile pixel's byte of its forest on the frame's own path: its steps towards its next
// neighbour along rows and columns (as in a StepByte, bits 0 to 3) and whether the forest
// holds the link along each (bit FOREST_BIT + axis). A forest in pixel order is integrated
// along the rows, where its union-find stays in the caches.
using ForestByte = std::uint8_t;
constexpr unsigned FOREST_BIT = 6;
constexpr ForestByte IMAGE_STEPS = 0x0f;

struct FrameTile {
    TileShape shape;
    ForestByte *forest = nullptr;  // one byte a pixel
    Run<PixelIndex> kept;  // the border pixels, ascending
    Run<CrossLink> cross;
    Run<BorderJoin> joins;
    Run<std::uint32_t> lost;      // codes of the forest links of the joins not taken
    Run<std::uint32_t> accepted;  // links to other tiles taken (indices into `cross`)
    Run<BorderPiece> pieces;
};

// The global step's first level: blocks of BLOCK_TILES x BLOCK_TILES tiles, each walked on
// its own, then blocks of such blocks, on grids of more than one block.
constexpr std::int64_t BLOCK_TILES = 4;
bool inBlocks(const TileGrid &grid) {
    return grid.tileRows() > BLOCK_TILES || grid.tileColumns() > BLOCK_TILES;
}

// An edge of the global step in a block or at the top: `order` is its strict rank in one
// word (key, then construction rank), `edge` its index in the step's table of every edge.
struct BlockEdge {
    std::uint64_t order;
    std::uint32_t u, v;
    std::uint32_t edge;
};

// A frame has fewer than two links a pixel, so a construction rank fits in 32 bits below
// the key and one comparison of words orders two links as their strict ranks do.
static_assert(2 * MAX_PIXELS <= static_cast<long long>(std::numeric_limits<std::uint32_t>::max()),
              "a construction rank fits in 32 bits");
std::uint64_t orderWord(const StrictRank &rank) {
    return static_cast<std::uint64_t>(rank.key) << 32 | rank.rank;
}

// A sorted run of a unit's edges: either a stretch of the step's table of every edge or
// edges that a part of the unit passes on.
struct EdgeRun {
    const GlobalEdge *edge, *edgeEnd;
    const BlockEdge *passed, *passedEnd;
};

// The head of a run in a merge's heap.
struct RunHead {
    BlockEdge edge;
    std::uint32_t run;
};

}  // namespace

// Every table of one tiled frame, sized by bounds that no image can pass: a tile of
// `pixels` pixels has fewer forest links than pixels, at most min(pixels, 2 (rows +
// columns)) border pixels, as many joins, border pieces and lost links at most, and at
// most two links to other tiles a border pixel.
struct TiledTables {
    TileGrid grid;
    int threads = 1;
    Table<FrameTile> tiles;
    Table<TileScratch> scratch;
    CountedTable<ForestByte> forests;
    CountedTable<PixelIndex> kept;
    CountedTable<CrossLink> cross;
    CountedTable<BorderJoin> joins;
    CountedTable<std::uint32_t> lost, accepted;
    CountedTable<BorderPiece> pieces;
    // The global step and the placing of the pieces.
    Table<std::uint64_t> nodeBase, pieceBase;
    Table<std::size_t> edgeBase;
    CountedTable<GlobalEdge> edges, spareEdges;
    CountedTable<MergeNode> borderNodes, regions;
    CountedTable<Anchor> anchors;
    CountedTable<std::int32_t> shift;
    CountedTable<Placement> placements;
    // The global step in blocks of tiles.
    CountedTable<unsigned char> fates, outer;
    CountedTable<PixelIndex> representatives;
    CountedTable<BlockEdge> blockEdges, topEdges, mergeSpare;
    // Per thread of a level: the runs its unit merges, their bounds and heads, runRoom of
    // each.
    CountedTable<EdgeRun> runs;
    CountedTable<std::int64_t> runBounds;
    CountedTable<RunHead> runHeads;
    std::size_t runRoom = 0;
    Table<std::int64_t> blockBase, blockFill, blockAcross, blockGoingOn;
    explicit TiledTables(const TileGrid &g) : grid(g) {}
};

namespace {

std::size_t borderBound(const TileShape &box) {
    return static_cast<std::size_t>(std::min(box.rows * box.columns, 2 * (box.rows + box.columns)));
}

// A tile's scratch, large enough for any tile of at most `pixels` pixels and `links`
// links, so that its resizes never allocate.
void reserveScratch(TileScratch &s, std::size_t pixels, std::size_t links) {
    for (Table<float> *t : {&s.phases, &s.reliability}) t->reserve(pixels);
    s.mask.reserve(pixels);
    s.links.reserve(links);
    s.sortBuffer.reserve(std::max<std::size_t>(links, 1));
    s.steps.reserve(pixels);
    s.nodes.reserve(pixels);
    s.border.reserve(pixels);
    s.lostFlags.reserve(pixels);
    s.pieceOf.reserve(pixels);
    s.representative.reserve(pixels);
    s.shift.reserve(pixels);
}

void reserveRing(TileScratch &s, std::size_t padded) {
    s.ringPhases.reserve(padded);
    s.ringScores.reserve(padded);
    s.ringMask.reserve(padded);
}

// The tile's forest of its own links, its links to other tiles, its border pixels as its
// kept pixels, and the joins of its forest between parts that each hold one: at every
// join of two parts the edge runs between a border pixel of each, so that any two border
// pixels of a part are joined by edges all ranked at most as the join that made the part.
void buildTileJoins(const TileInputs &in, const Geometry &g, FrameTile &tile, TileScratch &s) {
    const TileShape &box = tile.shape;
    const std::size_t count = static_cast<std::size_t>(box.rows * box.columns);
    const Geometry local = localGeometry(box, g);
    const std::int64_t linkCount = sortedTileLinks(in, g, box, s);
    findBorder(in, g, tile, s);
    const std::uint32_t none = ~std::uint32_t{0};
    s.representative.resize(count);
    tile.kept.clear();
    for (std::size_t p = 0; p < count; ++p) {
        s.representative[p] = none;
        if (s.border[p]) {
            s.representative[p] = static_cast<std::uint32_t>(tile.kept.size());
            tile.kept.push_back(static_cast<PixelIndex>(p));
        }
    }
    makeSingletons(s.nodes, count);
    MergeNode *const nodes = s.nodes.data();
    PixelIndex *const representative = s.representative.data();
    ForestByte *const forest = tile.forest;
    for (std::size_t p = 0; p < count; ++p) forest[p] = static_cast<ForestByte>(s.steps[p] & IMAGE_STEPS);
    tile.joins.clear();
    const NextPixels next(local);
    for (std::int64_t k = 0; k < linkCount; ++k) {
        const LinkKey link = s.links[static_cast<std::size_t>(k)];
        const PixelIndex a = linkFirst(link.code);
        const std::int32_t step = stepAlong(s.steps[a], linkAxis(link.code));
        std::int32_t ta = 0, tb = 0;
        const PixelIndex ra = findWithTurns(nodes, a, ta);
        const PixelIndex rb = findWithTurns(nodes, next.second(link.code), tb);
        if (ra == rb) continue;
        const PixelIndex root = linkRoots(nodes, ra, rb, ta, tb, -step);
        const std::uint32_t u = representative[ra], v = representative[rb];
        representative[root] = u != none ? u : v;
        if (u != none && v != none) {
            const std::uint64_t first = framePixel(box, g, a);
            tile.joins.push_back(BorderJoin{u, v, link.code,
                                            StrictRank{orderedKey(link.reliability),
                                                       constructionRank(first, linkAxis(link.code), g)}});
        }
        forest[a] = static_cast<ForestByte>(forest[a] | (1u << (FOREST_BIT + linkAxis(link.code))));
    }
}

// Work done outside a metered loop: the frame learns of it and the flag is polled.
void reportWork(std::int64_t work) {
    if (FrameControl *frame = currentFrame()) frame->addWork(work);
    throwIfStopped();
}

// The global step's units at one level: squares of `side` x `side` tiles, numbered row by
// row over the grid.
struct UnitGrid {
    std::int64_t side, rows, columns;
    UnitGrid(const TileGrid &grid, std::int64_t unitSide)
        : side(unitSide), rows((grid.tileRows() + unitSide - 1) / unitSide),
          columns((grid.tileColumns() + unitSide - 1) / unitSide) {}
    std::int64_t count() const { return rows * columns; }
    std::int64_t unitOf(std::int64_t tileRow, std::int64_t tileColumn) const {
        return tileRow / side * columns + tileColumn / side;
    }
};

// The first level at which tiles a and b lie in one unit: at level L the units are
// squares of BLOCK_TILES^(L + 1) tiles a side.
unsigned char levelJoining(const TileGrid &grid, std::int64_t a, std::int64_t b) {
    std::int64_t ra = a / grid.tileColumns(), ca = a % grid.tileColumns();
    std::int64_t rb = b / grid.tileColumns(), cb = b % grid.tileColumns();
    unsigned char level = 0;
    for (;;) {
        ra /= BLOCK_TILES, ca /= BLOCK_TILES, rb /= BLOCK_TILES, cb /= BLOCK_TILES;
        if (ra == rb && ca == cb) return level;
        ++level;
    }
}

// at = max(at, value), for bytes that several threads raise.
void raiseTo(unsigned char *at, unsigned char value) {
    unsigned char seen = __atomic_load_n(at, __ATOMIC_RELAXED);
    while (seen < value && !__atomic_compare_exchange_n(at, &seen, value, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

// The number of edges in a run.
std::int64_t runSize(const EdgeRun &run) { return (run.edgeEnd - run.edge) + (run.passedEnd - run.passed); }

// Writes a run's edges as edges of a unit from `out` on; returns the end of what it wrote.
BlockEdge *copyRun(const EdgeRun &run, const GlobalEdge *edges, BlockEdge *out) {
    for (const GlobalEdge *e = run.edge; e != run.edgeEnd; ++e) {
        *out++ = BlockEdge{orderWord(e->rank), e->u, e->v, static_cast<std::uint32_t>(e - edges)};
    }
    return std::copy(run.passed, run.passedEnd, out);
}

// Merges two sorted runs into `out`. Which run gives the next edge is a select rather
// than a branch: the two runs interleave at random, and a branch would miss half the time.
void mergeTwo(const BlockEdge *a, const BlockEdge *aEnd, const BlockEdge *b, const BlockEdge *bEnd, BlockEdge *out) {
    while (a != aEnd && b != bEnd) {
        const bool fromB = b->order < a->order;
        *out++ = fromB ? *b : *a;
        b += fromB;
        a += !fromB;
    }
    std::copy(b, bEnd, std::copy(a, aEnd, out));
}

// The next edge of a run, as an edge of a unit, in `out`; false once the run is done.
bool nextOfRun(EdgeRun &run, const GlobalEdge *edges, BlockEdge &out) {
    if (run.edge != run.edgeEnd) {
        out = BlockEdge{orderWord(run.edge->rank), run.edge->u, run.edge->v,
                        static_cast<std::uint32_t>(run.edge - edges)};
        ++run.edge;
        return true;
    }
    if (run.passed != run.passedEnd) {
        out = *run.passed++;
        return true;
    }
    return false;
}

// Merges runs[0 .. count) into `out` in the strict order through a heap of their heads
// (heads[0 .. count)), with no second table; returns the end of what it wrote. `out` may
// lie below a run only by as many edges as the other runs hold, so that it never
// overtakes what is still to be read.
BlockEdge *mergeThroughHeap(EdgeRun *runs, std::size_t count, const GlobalEdge *edges, RunHead *heads, BlockEdge *out) {
    std::size_t size = 0;
    for (std::size_t r = 0; r < count; ++r) {
        if (nextOfRun(runs[r], edges, heads[size].edge)) heads[size++].run = static_cast<std::uint32_t>(r);
    }
    auto siftDown = [&](std::size_t at) {
        const RunHead moving = heads[at];
        for (;;) {
            std::size_t child = 2 * at + 1;
            if (child >= size) break;
            if (child + 1 < size && heads[child + 1].edge.order < heads[child].edge.order) ++child;
            if (!(heads[child].edge.order < moving.edge.order)) break;
            heads[at] = heads[child];
            at = child;
        }
        heads[at] = moving;
    };
    for (std::size_t at = size / 2; at-- > 0;) siftDown(at);
    while (size > 1) {
        *out++ = heads[0].edge;
        if (!nextOfRun(runs[heads[0].run], edges, heads[0].edge)) heads[0] = heads[--size];
        siftDown(0);
    }
    if (size == 1) {
        EdgeRun &rest = runs[heads[0].run];
        *out++ = heads[0].edge;
        while (nextOfRun(rest, edges, *out)) ++out;
    }
    return out;
}

// Merges runs[0 .. count) (each sorted) into `into` in the strict order, through `spare`
// (as many edges) and `bounds` (count + 1): the runs are copied side by side into the one
// of the two where the pairwise merges end in `into`, then merged pairwise. Returns the
// number of edges. Overwrites the runs.
std::int64_t mergeRuns(EdgeRun *runs, std::size_t count, const GlobalEdge *edges, std::int64_t *bounds,
                       BlockEdge *into, BlockEdge *spare) {
    std::size_t live = 0;
    for (std::size_t r = 0; r < count; ++r) {
        if (runSize(runs[r]) > 0) runs[live++] = runs[r];
    }
    int passes = 0;
    for (std::size_t width = 1; width < live; width *= 2) ++passes;
    BlockEdge *from = passes % 2 ? spare : into;
    BlockEdge *to = passes % 2 ? into : spare;
    bounds[0] = 0;
    for (std::size_t r = 0; r < live; ++r) {
        // A run that already lies where it goes stays there.
        const bool inPlace = runs[r].passed == from + bounds[r];
        bounds[r + 1] = inPlace ? bounds[r] + runSize(runs[r]) : copyRun(runs[r], edges, from + bounds[r]) - from;
    }
    const std::int64_t size = bounds[live];
    while (live > 1) {
        std::size_t merged = 0;
        for (std::size_t r = 0; r < live; r += 2) {
            const std::int64_t begin = bounds[r];
            const std::int64_t middle = bounds[std::min(r + 1, live)];
            const std::int64_t end = bounds[std::min(r + 2, live)];
            mergeTwo(from + begin, from + middle, from + middle, from + end, to + begin);
            // Every bound at or below r has been read.
            bounds[++merged] = end;
        }
        live = merged;
        std::swap(from, to);
    }
    return size;
}

// Kruskal's rule over the edges of the global step in levels, by the argument of (6)
// again with units of tiles in place of tiles and the joins and links between tiles in
// place of links. A unit of level 0 is a block of BLOCK_TILES x BLOCK_TILES tiles, a unit
// of level L + 1 a block of BLOCK_TILES x BLOCK_TILES units of level L, up to the one unit
// that holds the whole grid. Each unit walks the edges its parts pass on (at level 0 its
// tiles' joins) and the links between its parts, keeping for each group one of its outer
// nodes (a border pixel with a link to another unit of this level); an edge that joins two
// groups that both have one goes on to the next level as an edge between the two; every
// other edge is settled in the unit. Fills fate[e] for every edge. The units of a level
// work at once: a unit's groups hold its own nodes only, and each unit's walk starts its
// nodes again as groups of one.
void joinInBlocks(TiledTables &t, const GlobalEdge *edges) {
    const TileGrid &grid = t.grid;
    Table<FrameTile> &tiles = t.tiles;
    unsigned char *const fate = t.fates.data();
    const unsigned char *const outer = t.outer.data();
    MergeNode *const nodes = t.borderNodes.data();
    PixelIndex *const representative = t.representatives.data();
    const PixelIndex none = ~PixelIndex{0};
    // Per unit of the level before and of this one: where its edges start, how many go on.
    std::int64_t *lastBase = t.blockBase.data(), *lastGoingOn = t.blockGoingOn.data();
    std::int64_t *base = t.blockFill.data(), *goingOn = t.blockAcross.data();
    BlockEdge *last = t.topEdges.data(), *current = t.blockEdges.data();
    std::int64_t lastColumns = 0;
    for (unsigned level = 0;; ++level) {
        std::int64_t side = BLOCK_TILES;
        for (unsigned l = 0; l < level; ++l) side *= BLOCK_TILES;
        const UnitGrid units(grid, side);
        const std::int64_t unitCount = units.count();
        const int threads = static_cast<int>(std::min<std::int64_t>(t.threads, unitCount));
        // Calls body(tile, first edge of its links between tiles) for every tile of a unit,
        // and part(unit of the level before) for each of its parts.
        auto forTilesOf = [&](std::int64_t unit, auto body) {
            const std::int64_t row0 = unit / units.columns * side, column0 = unit % units.columns * side;
            for (std::int64_t r = row0; r < std::min(row0 + side, grid.tileRows()); ++r) {
                for (std::int64_t c = column0; c < std::min(column0 + side, grid.tileColumns()); ++c) {
                    const std::size_t k = static_cast<std::size_t>(r * grid.tileColumns() + c);
                    body(k, t.edgeBase[k] + tiles[k].joins.size());
                }
            }
        };
        auto forPartsOf = [&](std::int64_t unit, auto part) {
            const std::int64_t lastSide = side / BLOCK_TILES;
            const std::int64_t lastRows = (grid.tileRows() + lastSide - 1) / lastSide;
            const std::int64_t row0 = unit / units.columns * BLOCK_TILES, column0 = unit % units.columns * BLOCK_TILES;
            for (std::int64_t r = row0; r < std::min(row0 + BLOCK_TILES, lastRows); ++r) {
                for (std::int64_t c = column0; c < std::min(column0 + BLOCK_TILES, lastColumns); ++c) {
                    part(r * lastColumns + c);
                }
            }
        };
        // A tile's links between tiles of level `at`: a run of its links, in the strict order.
        auto crossAt = [&](std::size_t k, std::size_t crossStart, unsigned at) {
            const GlobalEdge *const end = edges + t.edgeBase[k + 1];
            const GlobalEdge *from =
                std::partition_point(edges + crossStart, end, [&](const GlobalEdge &e) { return e.level < at; });
            const GlobalEdge *to = std::partition_point(from, end, [&](const GlobalEdge &e) { return e.level == at; });
            return EdgeRun{from, to, nullptr, nullptr};
        };
        // Each unit's room: the edges it walks, at the first level its tiles' joins and
        // links between tiles of this level, above it what its parts pass on; and its
        // tiles' links between tiles of the next level, which it passes on with its own.
        base[0] = 0;
        for (std::int64_t unit = 0; unit < unitCount; ++unit) {
            std::int64_t room = 0;
            if (level == 0) {
                forTilesOf(unit, [&](std::size_t k, std::size_t crossStart) {
                    room += static_cast<std::int64_t>(tiles[k].joins.size()) + runSize(crossAt(k, crossStart, 0));
                });
            } else {
                forPartsOf(unit, [&](std::int64_t part) { room += lastGoingOn[part]; });
            }
            forTilesOf(unit, [&](std::size_t k, std::size_t crossStart) {
                room += runSize(crossAt(k, crossStart, level + 1));
            });
            base[unit + 1] = base[unit] + room;
        }
        // The merges: at the first level, where a unit's table is as large as all its
        // tiles' joins, through a heap in that table alone; above it, where the tables are
        // far smaller, pairwise through a second table.
        BlockEdge *const spare = t.mergeSpare.data();
        auto merge = [&](EdgeRun *runs, std::size_t count, int thread, BlockEdge *into, std::int64_t unit) {
            const std::size_t at = static_cast<std::size_t>(thread) * t.runRoom;
            if (level == 0) return mergeThroughHeap(runs, count, edges, t.runHeads.data() + at, into) - into;
            return mergeRuns(runs, count, edges, t.runBounds.data() + at, into, spare + base[unit]);
        };
        // A level of fewer units than threads would meet the fresh pages of its tables on
        // few threads: all of them touch them first.
        if (unitCount < t.threads && level > 0) {
            const std::int64_t size = base[unitCount];
            parallelChunks(stageThreads(t.threads, size * static_cast<std::int64_t>(sizeof(BlockEdge)) / 8), 0, size,
                           [&](std::int64_t from, std::int64_t to, int) {
                               std::fill(current + from, current + to, BlockEdge{});
                               std::fill(spare + from, spare + to, BlockEdge{});
                           });
        }
        // Each unit merges its runs in the strict order (at the first level a tile's joins
        // and its links between tiles of this level, above it a part's edges that go on)
        // and walks them; those that go on are written over the unit's own, behind the
        // walk, merged with its tiles' links between tiles of the next level, and counted
        // in goingOn. The merges of the links of each level are so spread over the units
        // of the level below it.
        forEachTile(unitCount, threads, [&](std::int64_t unit, int thread) {
            BlockEdge *const first = current + base[unit];
            EdgeRun *const runs = t.runs.data() + static_cast<std::size_t>(thread) * t.runRoom;
            std::size_t runCount = 0;
            if (level == 0) {
                forTilesOf(unit, [&](std::size_t k, std::size_t crossStart) {
                    runs[runCount++] = EdgeRun{edges + t.edgeBase[k], edges + crossStart, nullptr, nullptr};
                    runs[runCount++] = crossAt(k, crossStart, 0);
                });
            } else {
                forPartsOf(unit, [&](std::int64_t part) {
                    const BlockEdge *from = last + lastBase[part];
                    runs[runCount++] = EdgeRun{nullptr, nullptr, from, from + lastGoingOn[part]};
                });
            }
            BlockEdge *const fill = first + merge(runs, runCount, thread, first, unit);
            for (const BlockEdge *e = first; e != fill; ++e) {
                for (const std::uint32_t n : {e->u, e->v}) {
                    nodes[n] = MergeNode{static_cast<PixelIndex>(n), 1};
                    representative[n] = outer[n] > level + 1 ? static_cast<PixelIndex>(n) : none;
                }
            }
            BlockEdge *kept = first;
            for (BlockEdge *e = first; e != fill; ++e) {
                std::int32_t tu = 0, tv = 0;
                const PixelIndex ru = findWithTurns(nodes, e->u, tu);
                const PixelIndex rv = findWithTurns(nodes, e->v, tv);
                if (ru == rv) {
                    fate[e->edge] = EDGE_LEFT;
                    continue;
                }
                const PixelIndex root = linkRoots(nodes, ru, rv, tu, tv, 0);
                const PixelIndex a = representative[ru], b = representative[rv];
                representative[root] = a != none ? a : b;
                if (a != none && b != none) {
                    *kept++ = BlockEdge{e->order, a, b, e->edge};
                } else {
                    fate[e->edge] = EDGE_TAKEN;
                }
            }
            // What goes on moves to the end of the unit's room, so that the merge through the
            // heap, writing from its start, stays behind what it reads.
            const std::int64_t passing = kept - first;
            BlockEdge *const roomEnd = current + base[unit + 1];
            if (level == 0) std::copy_backward(first, kept, roomEnd);
            const BlockEdge *const passed = level == 0 ? roomEnd - passing : first;
            runCount = 0;
            runs[runCount++] = EdgeRun{nullptr, nullptr, passed, passed + passing};
            forTilesOf(unit, [&](std::size_t k, std::size_t crossStart) {
                runs[runCount++] = crossAt(k, crossStart, level + 1);
            });
            goingOn[unit] = merge(runs, runCount, thread, first, unit);
            return std::int64_t{0};
        });
        // The one unit of the whole grid has no outer node: every edge is settled.
        if (unitCount == 1) break;
        std::swap(last, current);
        std::swap(lastBase, base);
        std::swap(lastGoingOn, goingOn);
        lastColumns = units.columns;
    }
}

// The frame's own global step: Kruskal's rule over every tile's border joins and the
// links between tiles, by connectivity alone. Fills every tile's lost links (the forest
// links of the joins not taken) and its accepted links to other tiles.
void joinBorders(TiledTables &t, const Geometry &g, int workers) {
    Table<FrameTile> &tiles = t.tiles;
    const std::size_t tileCount = tiles.size();
    for (std::size_t k = 0; k < tileCount; ++k) {
        t.nodeBase[k + 1] = t.nodeBase[k] + tiles[k].kept.size();
        t.edgeBase[k + 1] = t.edgeBase[k] + tiles[k].joins.size() + tiles[k].cross.size();
    }
    const TileGrid &grid = t.grid;
    // `tile` and `largest` of a global edge: the tile and its join, or for a link between
    // tiles, -1 - the tile that holds it and its index there. In blocks, each link between
    // tiles gets the level at which its tiles meet in one unit, and each node the highest
    // level of its links (plus one); a tile's links to other tiles then go in the order of
    // their levels, each level's in the strict order, so that a unit merges sorted runs
    // instead of sorting.
    GlobalEdge *edges = t.edges.data();
    const bool blocked = inBlocks(grid);
    if (blocked) std::fill(t.outer.data(), t.outer.data() + t.nodeBase[tileCount], 0);
    forEachTile(static_cast<std::int64_t>(tileCount), t.threads, [&](std::int64_t index, int) {
        const std::size_t k = static_cast<std::size_t>(index);
        const auto base = static_cast<std::uint32_t>(t.nodeBase[k]);
        std::size_t at = t.edgeBase[k];
        for (const BorderJoin &join : tiles[k].joins) {
            edges[at++] = GlobalEdge{join.rank, base + join.u, base + join.v, 0, static_cast<std::int32_t>(k), join.link, 0};
        }
        const Run<CrossLink> &cross = tiles[k].cross;
        const Run<PixelIndex> &kept = tiles[k].kept;
        const TileShape &box = tiles[k].shape;
        // A tile's links to other tiles come in the order of their first pixels, as its
        // kept pixels do, and the second pixels of its links along one axis lie in one
        // tile, in that tile's order too: both nodes are found walking forward (a walk
        // that would have to go back starts again).
        std::size_t firstKept = 0;
        std::int64_t towards[2] = {-1, -1};
        std::size_t cursor[2] = {0, 0};
        const std::size_t crossStart = at;
        for (std::size_t j = 0; j < cross.size(); ++j) {
            const std::int64_t r = static_cast<std::int64_t>(cross[j].first / static_cast<std::uint64_t>(g.width));
            const std::int64_t c = static_cast<std::int64_t>(cross[j].first % static_cast<std::uint64_t>(g.width));
            const auto local = static_cast<PixelIndex>((r - box.row0) * box.columns + c - box.column0);
            while (firstKept + 1 < kept.size() && kept[firstKept] < local) ++firstKept;
            const std::int64_t r2 = static_cast<std::int64_t>(cross[j].second / static_cast<std::uint64_t>(g.width));
            const std::int64_t c2 = static_cast<std::int64_t>(cross[j].second % static_cast<std::uint64_t>(g.width));
            const std::int64_t other = grid.tileOf(r2, c2);
            const int axis = r2 == r ? 0 : 1;
            if (towards[axis] != other) {
                towards[axis] = other;
                cursor[axis] = 0;
            }
            const FrameTile &there = tiles[static_cast<std::size_t>(other)];
            const auto second = static_cast<PixelIndex>((r2 - there.shape.row0) * there.shape.columns + c2 -
                                                        there.shape.column0);
            std::size_t &n = cursor[axis];
            if (n < there.kept.size() && there.kept[n] > second) n = 0;
            while (n + 1 < there.kept.size() && there.kept[n] < second) ++n;
            const GlobalEdge edge{cross[j].rank, base + static_cast<std::uint32_t>(firstKept),
                                  static_cast<std::uint32_t>(t.nodeBase[static_cast<std::size_t>(other)] + n), 0,
                                  -1 - static_cast<std::int32_t>(k), static_cast<std::uint32_t>(j),
                                  blocked ? levelJoining(grid, index, other) : 0u};
            if (blocked) {
                raiseTo(t.outer.data() + edge.u, static_cast<unsigned char>(edge.level + 1));
                raiseTo(t.outer.data() + edge.v, static_cast<unsigned char>(edge.level + 1));
            }
            edges[at++] = edge;
        }
        if (blocked) {
            std::sort(edges + crossStart, edges + at, [](const GlobalEdge &a, const GlobalEdge &b) {
                return a.level != b.level ? a.level < b.level : a.rank < b.rank;
            });
        }
        return std::int64_t{0};
    });
    // The step's work: its edges placed, sorted, then walked.
    const auto edgeCount = static_cast<std::int64_t>(t.edgeBase[tileCount]);
    reportWork(edgeCount);
    const std::size_t nodeCount = static_cast<std::size_t>(t.nodeBase[tileCount]);
    if (blocked) {
        joinInBlocks(t, edges);
        reportWork(edgeCount);
        // Each tile reads its edges' fates as its integration begins (settleTile).
        reportWork(edgeCount);
        return;
    }
    edges = sortEdgesWith(edges, t.spareEdges.data(), edgeCount, workers);
    reportWork(edgeCount);
    MergeNode *const nodes = t.borderNodes.data();
    for (std::size_t n = 0; n < nodeCount; ++n) nodes[n] = MergeNode{static_cast<PixelIndex>(n), 1};
    for (FrameTile &tile : tiles) {
        tile.lost.clear();
        tile.accepted.clear();
    }
    for (std::int64_t k = 0; k < edgeCount; ++k) {
        const GlobalEdge &e = edges[k];
        const bool taken = joinWithTurns(nodes, e.u, e.v, 0);
        if (e.tile >= 0) {
            if (!taken) tiles[static_cast<std::size_t>(e.tile)].lost.push_back(e.largest);
        } else if (taken) {
            tiles[static_cast<std::size_t>(-1 - e.tile)].accepted.push_back(e.largest);
        }
    }
    reportWork(edgeCount);
}

// A tile's lost links and accepted links to other tiles, from the fates of its edges in
// the global step in blocks.
void settleTile(TiledTables &t, std::size_t k) {
    FrameTile &tile = t.tiles[k];
    const unsigned char *const fate = t.fates.data();
    const GlobalEdge *const edges = t.edges.data();
    tile.lost.clear();
    tile.accepted.clear();
    const std::size_t crossStart = t.edgeBase[k] + tile.joins.size();
    for (std::size_t e = t.edgeBase[k]; e < t.edgeBase[k + 1]; ++e) {
        if (e < crossStart) {
            if (fate[e] == EDGE_LEFT) tile.lost.push_back(edges[e].largest);
        } else if (fate[e] == EDGE_TAKEN) {
            tile.accepted.push_back(edges[e].largest);
        }
    }
    // In the order of their first pixels, as the tile found them: the regions' joins
    // (placeBorderPieces) then build shallow trees, which its lookups walk uncompressed.
    std::sort(tile.accepted.begin(), tile.accepted.end());
}

// Every pixel of a tile, from its forest less its lost links: a pixel of a piece without
// a border pixel gets its final node (that piece is a region of its own, rooted at its
// first pixel); a pixel of a border piece gets BORDER_PIECE | the piece's index in
// tile.pieces, and its turns in the piece. The tile's rows lie at stride g.width in
// `mask` and `nodes`, both from the tile's first pixel.
void integrateFrameTile(FrameTile &tile, const unsigned char *mask, const Geometry &g, TileScratch &s,
                        MergeNode *nodes) {
    const TileShape &box = tile.shape;
    const std::size_t count = static_cast<std::size_t>(box.rows * box.columns);
    makeSingletons(s.nodes, count);
    MergeNode *const local = s.nodes.data();
    const Geometry own = localGeometry(box, g);
    const NextPixels next(own);
    ForestByte *const forest = tile.forest;
    for (std::uint32_t code : tile.lost) {
        forest[linkFirst(code)] = static_cast<ForestByte>(forest[linkFirst(code)] & ~(1u << (FOREST_BIT + linkAxis(code))));
    }
    for (std::size_t p = 0; p < count; ++p) {
        const ForestByte links = forest[p];
        for (Axis axis : {AXIS_X, AXIS_Y}) {
            if (!(links & (1u << (FOREST_BIT + axis)))) continue;
            const std::uint32_t code = linkCode(p, axis);
            joinWithTurns(local, static_cast<PixelIndex>(p), next.second(code), -stepAlong(links, axis));
        }
    }
    // Per local root: BORDER_PIECE | its border piece, or the first pixel of its own region.
    s.pieceOf.assign(count, NO_PIECE);
    s.shift.resize(count);  // per local root of a region of its own: its first pixel's turns
    tile.pieces.clear();
    for (const PixelIndex p : tile.kept) {
        std::int32_t turns = 0;
        const PixelIndex root = findWithTurns(local, p, turns);
        if (s.pieceOf[root] != NO_PIECE) continue;
        s.pieceOf[root] = BORDER_PIECE | static_cast<PixelIndex>(tile.pieces.size());
        tile.pieces.push_back(BorderPiece{NO_PIECE, 0, local[root].value});
    }
    for (std::int64_t lr = 0; lr < box.rows; ++lr) {
        const auto rowPixel = static_cast<PixelIndex>((box.row0 + lr) * g.width + box.column0);
        const unsigned char *maskRow = mask + lr * g.width;
        MergeNode *row = nodes + lr * g.width;
        for (std::int64_t lc = 0; lc < box.columns; ++lc) {
            const PixelIndex pixel = rowPixel + static_cast<PixelIndex>(lc);
            if (maskRow[lc] != 0) {
                row[lc] = MergeNode{pixel, 1};
                continue;
            }
            std::int32_t turns = 0;
            const PixelIndex root = findWithTurns(local, static_cast<PixelIndex>(lr * box.columns + lc), turns);
            row[lc] = finalNode(pixel, turns, local[root].value, s.pieceOf[root], s.shift[root], tile.pieces);
        }
    }
}

// The root of p's group and p's turns relative to it, without moving any node, so that
// threads may look up pieces of one group at once.
PixelIndex rootWithTurns(const MergeNode *nodes, PixelIndex p, std::int32_t &turns) {
    std::int32_t sum = 0;
    while (nodes[p].parent != p) {
        sum += nodes[p].value;
        p = nodes[p].parent;
    }
    turns = sum;
    return p;
}

// The border pieces joined into regions by the accepted links between tiles (with the
// tiles' own forests, a forest, so every join joins two groups), and every border
// piece's placement. turns(region) of a pixel = its turns in its piece + its piece's shift.
// Only the joins and the regions' sums run on one thread; each piece's root and
// placement are looked up tile by tile on all of them.
void placeBorderPieces(TiledTables &t, const Geometry &g, const MergeNode *nodes) {
    Table<FrameTile> &tiles = t.tiles;
    const auto tileCount = static_cast<std::int64_t>(tiles.size());
    for (std::size_t k = 0; k < tiles.size(); ++k) t.pieceBase[k + 1] = t.pieceBase[k] + tiles[k].pieces.size();
    MergeNode *const regions = t.regions.data();
    Anchor *const anchors = t.anchors.data();
    std::int32_t *const shift = t.shift.data();
    PixelIndex *const rootOf = t.representatives.data();  // free once the global step is done
    auto forPiecesOf = [&](std::int64_t k, auto body) {
        for (std::size_t n = t.pieceBase[static_cast<std::size_t>(k)]; n < t.pieceBase[static_cast<std::size_t>(k) + 1]; ++n) {
            body(n);
        }
    };
    forEachTile(tileCount, t.threads, [&](std::int64_t k, int) {
        forPiecesOf(k, [&](std::size_t n) {
            regions[n] = MergeNode{static_cast<PixelIndex>(n), 1};
            anchors[n] = Anchor{~PixelIndex{0}, 0, 0};
        });
        return std::int64_t{0};
    });
    for (std::size_t k = 0; k < tiles.size(); ++k) {
        for (std::uint32_t j : tiles[k].accepted) {
            const CrossLink &link = tiles[k].cross[j];
            const std::int64_t second = static_cast<std::int64_t>(link.second);
            const std::size_t other = static_cast<std::size_t>(t.grid.tileOf(second / g.width, second % g.width));
            const MergeNode a = nodes[link.first], b = nodes[link.second];
            joinWithTurns(regions, static_cast<PixelIndex>(t.pieceBase[k] + (a.parent & ~BORDER_PIECE)),
                          static_cast<PixelIndex>(t.pieceBase[other] + (b.parent & ~BORDER_PIECE)),
                          a.value - link.step - b.value);
        }
    }
    forEachTile(tileCount, t.threads, [&](std::int64_t k, int) {
        forPiecesOf(k, [&](std::size_t n) { rootOf[n] = rootWithTurns(regions, static_cast<PixelIndex>(n), shift[n]); });
        return std::int64_t{0};
    });
    for (std::size_t k = 0; k < tiles.size(); ++k) {
        for (std::size_t j = 0; j < tiles[k].pieces.size(); ++j) {
            const std::size_t n = static_cast<std::size_t>(t.pieceBase[k]) + j;
            const BorderPiece &piece = tiles[k].pieces[j];
            Anchor &anchor = anchors[rootOf[n]];
            anchor.size += piece.size;
            if (piece.firstPixel < anchor.pixel) {
                anchor.pixel = piece.firstPixel;
                anchor.turns = piece.firstTurns + shift[n];
            }
        }
    }
    forEachTile(tileCount, t.threads, [&](std::int64_t k, int) {
        forPiecesOf(k, [&](std::size_t n) {
            const Anchor &anchor = anchors[rootOf[n]];
            t.placements.data()[n] = Placement{anchor.pixel, shift[n] - anchor.turns, static_cast<std::int32_t>(anchor.size)};
        });
        return std::int64_t{0};
    });
}

// The tile's scores as the whole frame's stages give them, from its pixels and ring.
void scoreTileRows(const TileInputs &in, const TileShape &box, const Geometry &g, const SeedSource &seeds,
                   const float *quality, double largestQuality, float *reliability) {
    const TileView view{box};
    auto edgeOf = [](std::int64_t i, std::int64_t extent) { return i == 0 || i == extent - 1; };
    for (std::int64_t lr = 0; lr < box.rows; ++lr) {
        const std::int64_t r = box.row0 + lr;
        SeedSource local = seeds;
        local.skip(static_cast<std::uint64_t>(r * g.width + box.column0));
        float *row = reliability + lr * box.columns;
        local.drawSeedScores(row, box.columns);
        const bool rowEdge = edgeOf(r, g.height);
        const bool rowCovered = (r >= 1 && r + 1 < g.height) || (g.wrapY && rowEdge);
        for (std::int64_t lc = 0; lc < box.columns && rowCovered; ++lc) {
            const std::int64_t c = box.column0 + lc;
            const bool columnEdge = edgeOf(c, g.width);
            if (!((c >= 1 && c + 1 < g.width) || (g.wrapX && columnEdge)) || (rowEdge && columnEdge)) continue;
            bool clear = true;
            for (int dr = -1; dr <= 1; ++dr) {
                for (int dc = -1; dc <= 1; ++dc) clear = clear && in.mask[view.at(lr + dr, lc + dc)] == 0;
            }
            if (!clear) continue;
            auto phase = [&](int dr, int dc) { return in.phases[view.at(lr + dr, lc + dc)]; };
            auto second = [](float before, float centre, float after) {
                return wrapPhase(before - centre) - wrapPhase(centre - after);
            };
            const float centre = phase(0, 0);
            const double h = second(phase(0, -1), centre, phase(0, 1));
            const double v = second(phase(-1, 0), centre, phase(1, 0));
            const double d1 = second(phase(-1, -1), centre, phase(1, 1));
            const double d2 = second(phase(-1, 1), centre, phase(1, -1));
            row[lc] = static_cast<float>(((h * h + v * v) + d1 * d1) + d2 * d2);
        }
    }
    if (!quality || !(largestQuality > 0.0)) return;
    for (std::int64_t lr = 0; lr < box.rows; ++lr) {
        for (std::int64_t lc = 0; lc < box.columns; ++lc) {
            if (in.mask[view.at(lr, lc)] != 0) continue;
            const std::size_t p = static_cast<std::size_t>(lr * box.columns + lc);
            const double relative = std::max(quality[p] / largestQuality, QUALITY_FLOOR);
            reliability[p] = static_cast<float>(reliability[p] / (relative * relative));
        }
    }
}

// Plain byte records: the summary and the global step's answer travel between tasks.
template <class Items>
void appendAll(std::vector<unsigned char> &blob, const Items &items) {
    using T = typename Items::value_type;
    const std::uint64_t count = items.size();
    const std::size_t at = blob.size();
    blob.resize(at + sizeof count + items.size() * sizeof(T));
    std::memcpy(blob.data() + at, &count, sizeof count);
    if (!items.empty()) std::memcpy(blob.data() + at + sizeof count, items.data(), items.size() * sizeof(T));
}

template <class Items>
void readAll(const std::vector<unsigned char> &blob, std::size_t &at, Items &items) {
    using T = typename Items::value_type;
    std::uint64_t count = 0;
    if (blob.size() < at + sizeof count) throw std::invalid_argument("a tile record is cut short");
    std::memcpy(&count, blob.data() + at, sizeof count);
    at += sizeof count;
    if (count > (blob.size() - at) / sizeof(T)) throw std::invalid_argument("a tile record is cut short");
    items.resize(static_cast<std::size_t>(count));
    if (count != 0) std::memcpy(items.data(), blob.data() + at, items.size() * sizeof(T));
    at += items.size() * sizeof(T);
}


std::vector<unsigned char> summaryOf(const Tile &tile) {
    std::vector<unsigned char> blob;
    appendAll(blob, tile.kept);
    appendAll(blob, tile.edges);
    appendAll(blob, tile.cross);
    return blob;
}

double secondsSince(std::chrono::steady_clock::time_point &start) {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - start).count();
    start = now;
    return seconds;
}

// A tile's pixels and ring copied out of whole-frame tables.
template <class T>
void paddedCopy(const T *frame, const TileShape &s, const Geometry &g, Table<T> &copy) {
    copy.resize(static_cast<std::size_t>(s.paddedRows * s.paddedColumns));
    // The ring's columns and rows lie across the frame's edge only where it wraps.
    const std::int64_t left = (s.column0 - 1 + g.width) % g.width;
    const std::int64_t right = (s.column0 + s.columns) % g.width;
    for (std::int64_t pr = 0; pr < s.paddedRows; ++pr) {
        const std::int64_t r = (s.row0 - s.padTop + pr + g.height) % g.height;
        const T *line = frame + r * g.width;
        T *to = copy.data() + pr * s.paddedColumns;
        if (s.padLeft) *to++ = line[left];
        std::copy(line + s.column0, line + s.column0 + s.columns, to);
        if (s.paddedColumns - s.padLeft - s.columns) to[s.columns] = line[right];
    }
}

void beginStage(FrameControl *control, std::int32_t stage, std::int64_t total) {
    if (control) control->beginStage(stage, total);
}

}  // namespace



void scoreTile(const TileInputs &in, const TileShape &shape, const Geometry &g, const SeedSource &seeds,
               const float *quality, double largestQuality, float *reliability) {
    scoreTileRows(in, shape, g, seeds, quality, largestQuality, reliability);
}

std::vector<unsigned char> summariseTile(const TileInputs &in, const TileShape &shape, const Geometry &g) {
    Tile tile;
    tile.shape = shape;
    TileScratch scratch;
    buildTileForest(in, g, tile, scratch);
    return summaryOf(tile);
}

std::vector<std::vector<unsigned char>> joinTileSummaries(const std::vector<std::vector<unsigned char>> &summaries,
                                                          const std::vector<std::int64_t> &rowStarts,
                                                          const std::vector<std::int64_t> &columnStarts,
                                                          const Geometry &g) {
    const TileGrid grid(g, rowStarts, columnStarts);
    if (static_cast<std::size_t>(grid.count()) != summaries.size()) {
        throw std::invalid_argument("one summary a tile");
    }
    Table<Tile> tiles(summaries.size());
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        tiles[t].shape = grid.shape(static_cast<std::int64_t>(t));
        std::size_t at = 0;
        readAll(summaries[t], at, tiles[t].kept);
        readAll(summaries[t], at, tiles[t].edges);
        readAll(summaries[t], at, tiles[t].cross);
    }
    joinTiles(tiles, grid, g, 1);
    std::vector<std::vector<unsigned char>> answers(tiles.size());
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        appendAll(answers[t], tiles[t].lost);
        appendAll(answers[t], tiles[t].keptRoot);
        appendAll(answers[t], tiles[t].keptTurns);
    }
    return answers;
}

void integrateTile(const TileInputs &in, const TileShape &shape, const Geometry &g,
                   const std::vector<unsigned char> &answer, std::uint64_t *roots, std::int32_t *turns,
                   std::vector<TilePiece> &pieces) {
    Tile tile;
    tile.shape = shape;
    {
        TileScratch scratch;
        buildTileForest(in, g, tile, scratch);
    }
    std::size_t at = 0;
    readAll(answer, at, tile.lost);
    readAll(answer, at, tile.keptRoot);
    readAll(answer, at, tile.keptTurns);
    if (tile.keptRoot.size() != tile.kept.size() || tile.keptTurns.size() != tile.kept.size()) {
        throw std::invalid_argument("the answer is not this tile's");
    }
    for (std::uint32_t e : tile.lost) {
        if (e >= tile.forest.size()) throw std::invalid_argument("the answer is not this tile's");
    }
    std::vector<TilePiece> own;
    const std::size_t count = static_cast<std::size_t>(shape.rows * shape.columns);
    Table<MergeNode> placed(count);
    const TileView view{shape};
    TileScratch scratch;
    integratePieces(tile, in.mask + view.at(0, 0), shape.paddedColumns, g, scratch, placed.data(), shape.columns,
                    own);
    for (std::size_t p = 0; p < count; ++p) {
        roots[p] = placed[p].parent == NO_PIECE ? framePixel(shape, g, p) : own[placed[p].parent].root;
        turns[p] = placed[p].value;
    }
    pieces.insert(pieces.end(), own.begin(), own.end());
}

TiledTables *takeTiledTables(const FrameArrays &frame, int workers) {
    const Geometry &g = frame.geometry;
    const TileGrid grid(g, TileGrid::evenStarts(g.height, frame.tileHeight),
                        TileGrid::evenStarts(g.width, frame.tileWidth));
    void *memory = allocateBytes(sizeof(TiledTables));
    if (!memory) return nullptr;
    TiledTables *t = new (memory) TiledTables(grid);
    try {
        const std::int64_t tileCount = grid.count();
        t->threads = tileThreads(tileCount, g.pixelCount(), workers);
        t->tiles.resize(static_cast<std::size_t>(tileCount));
        std::size_t pixels = 0, borders = 0, largest = 0, largestLinks = 0, largestRing = 0;
        for (std::int64_t k = 0; k < tileCount; ++k) {
            const TileShape box = grid.shape(k);
            t->tiles[static_cast<std::size_t>(k)].shape = box;
            const std::size_t count = static_cast<std::size_t>(box.rows * box.columns);
            pixels += count;
            borders += borderBound(box);
            largest = std::max(largest, count);
            largestLinks = std::max(largestLinks, static_cast<std::size_t>(linkCapacity(localGeometry(box, g))));
            largestRing = std::max(largestRing, static_cast<std::size_t>(box.paddedRows * box.paddedColumns));
        }
        // A unit of the global step in blocks merges two runs a tile of its own at the
        // first level, and above it a run a part and one a tile (and one bound more).
        const bool blocked = inBlocks(grid);
        t->runRoom = static_cast<std::size_t>(tileCount + 2 * BLOCK_TILES * BLOCK_TILES + 1);
        t->scratch.resize(static_cast<std::size_t>(t->threads));
        for (TileScratch &s : t->scratch) {
            reserveScratch(s, largest, largestLinks);
            reserveRing(s, largestRing);
        }
        const bool taken = t->forests.allocate(pixels) && t->kept.allocate(borders) && t->cross.allocate(2 * borders) &&
                           t->joins.allocate(borders) && t->lost.allocate(borders) && t->accepted.allocate(2 * borders) &&
                           t->pieces.allocate(borders) && t->edges.allocate(3 * borders) && t->spareEdges.allocate(blocked ? 0 : 3 * borders) &&
                           t->borderNodes.allocate(borders) && t->regions.allocate(borders) && t->anchors.allocate(borders) &&
                           t->shift.allocate(borders) && t->placements.allocate(borders) &&
                           t->representatives.allocate(borders) && t->fates.allocate(blocked ? 3 * borders : 0) &&
                           t->outer.allocate(blocked ? borders : 0) && t->blockEdges.allocate(blocked ? 3 * borders : 0) &&
                           t->topEdges.allocate(blocked ? 3 * borders : 0) &&
                           t->runs.allocate(blocked ? static_cast<std::size_t>(t->threads) * t->runRoom : 0) &&
                           t->runBounds.allocate(blocked ? static_cast<std::size_t>(t->threads) * t->runRoom : 0) &&
                           t->runHeads.allocate(blocked ? static_cast<std::size_t>(t->threads) * t->runRoom : 0) &&
                           t->mergeSpare.allocate(blocked ? 3 * borders : 0);
        if (!taken) {
            releaseTiledTables(t);
            return nullptr;
        }
        t->nodeBase.assign(static_cast<std::size_t>(tileCount) + 1, 0);
        t->pieceBase.assign(static_cast<std::size_t>(tileCount) + 1, 0);
        t->edgeBase.assign(static_cast<std::size_t>(tileCount) + 1, 0);
        const std::int64_t blocks = (grid.tileRows() + BLOCK_TILES - 1) / BLOCK_TILES *
                                    ((grid.tileColumns() + BLOCK_TILES - 1) / BLOCK_TILES);
        t->blockBase.assign(static_cast<std::size_t>(blocks) + 1, 0);
        t->blockFill.assign(static_cast<std::size_t>(blocks) + 1, 0);
        t->blockGoingOn.assign(static_cast<std::size_t>(blocks) + 1, 0);
        t->blockAcross.assign(static_cast<std::size_t>(blocks) + 1, 0);
        std::size_t atPixels = 0, atBorders = 0;
        for (FrameTile &tile : t->tiles) {
            const std::size_t count = static_cast<std::size_t>(tile.shape.rows * tile.shape.columns);
            const std::size_t bound = borderBound(tile.shape);
            tile.forest = t->forests.data() + atPixels;
            tile.kept = Run<PixelIndex>{t->kept.data() + atBorders, 0, bound};
            tile.joins = Run<BorderJoin>{t->joins.data() + atBorders, 0, bound};
            tile.lost = Run<std::uint32_t>{t->lost.data() + atBorders, 0, bound};
            tile.pieces = Run<BorderPiece>{t->pieces.data() + atBorders, 0, bound};
            tile.cross = Run<CrossLink>{t->cross.data() + 2 * atBorders, 0, 2 * bound};
            tile.accepted = Run<std::uint32_t>{t->accepted.data() + 2 * atBorders, 0, 2 * bound};
            atPixels += count;
            atBorders += bound;
        }
        if (atBorders > static_cast<std::size_t>(MAX_PIXELS)) {
            releaseTiledTables(t);
            return nullptr;
        }
    } catch (const std::bad_alloc &) {
        releaseTiledTables(t);
        return nullptr;
    }
    return t;
}

void releaseTiledTables(TiledTables *tables) {
    if (!tables) return;
    tables->~TiledTables();
    releaseBytes(tables);
}

void mergeInTiles(const FrameArrays &frame, const float *phases, const float *reliability, MergeNode *nodes,
                  int workers, TiledTables &t, StageTimes *times) {
    const Geometry &g = frame.geometry;
    const std::int64_t count = g.pixelCount();
    FrameControl *const control = currentFrame();
    auto clock = std::chrono::steady_clock::now();
    StageTimes ignored;
    StageTimes &laps = times ? *times : ignored;
    Table<FrameTile> &tiles = t.tiles;
    const auto tileCount = static_cast<std::int64_t>(tiles.size());

    // Every tile's forest, border pixels and border joins.
    beginStage(control, PHASEMERGE_STAGE_LINKS, count);
    forEachTile(tileCount, t.threads, [&](std::int64_t k, int thread) {
        FrameTile &tile = tiles[static_cast<std::size_t>(k)];
        TileScratch &s = t.scratch[static_cast<std::size_t>(thread)];
        paddedCopy(phases, tile.shape, g, s.ringPhases);
        paddedCopy(frame.mask, tile.shape, g, s.ringMask);
        paddedCopy(reliability, tile.shape, g, s.ringScores);
        buildTileJoins(TileInputs{s.ringPhases.data(), s.ringMask.data(), s.ringScores.data()}, g, tile, s);
        return tile.shape.rows * tile.shape.columns;
    });
    laps.links += secondsSince(clock);

    // Which forest links and links between tiles the frame's forest takes.
    std::int64_t globalEdges = 0;
    for (const FrameTile &tile : tiles) globalEdges += static_cast<std::int64_t>(tile.joins.size() + tile.cross.size());
    beginStage(control, PHASEMERGE_STAGE_SORT, 3 * globalEdges);
    joinBorders(t, g, workers);
    laps.sort += secondsSince(clock);

    // The scores are dead from here on: the node table that held them takes every
    // pixel's node, final but for the pixels of border pieces, which are placed last.
    beginStage(control, PHASEMERGE_STAGE_MERGE, 2 * count);
    const bool blocked = inBlocks(t.grid);
    forEachTile(tileCount, t.threads, [&](std::int64_t k, int thread) {
        FrameTile &tile = tiles[static_cast<std::size_t>(k)];
        if (blocked) settleTile(t, static_cast<std::size_t>(k));
        const std::int64_t corner = tile.shape.row0 * g.width + tile.shape.column0;
        integrateFrameTile(tile, frame.mask + corner, g, t.scratch[static_cast<std::size_t>(thread)], nodes + corner);
        return tile.shape.rows * tile.shape.columns;
    });
    placeBorderPieces(t, g, nodes);
    throwIfStopped();
    forEachTile(tileCount, t.threads, [&](std::int64_t k, int) {
        const TileShape &box = tiles[static_cast<std::size_t>(k)].shape;
        const Placement *own = t.placements.data() + t.pieceBase[static_cast<std::size_t>(k)];
        for (std::int64_t lr = 0; lr < box.rows; ++lr) {
            const auto rowPixel = static_cast<PixelIndex>((box.row0 + lr) * g.width + box.column0);
            MergeNode *row = nodes + rowPixel;
            for (std::int64_t lc = 0; lc < box.columns; ++lc) {
                MergeNode &node = row[lc];
                if (!(node.parent & BORDER_PIECE)) continue;
                const PixelIndex pixel = rowPixel + static_cast<PixelIndex>(lc);
                const Placement &placed = own[node.parent & ~BORDER_PIECE];
                node = placed.anchor == pixel ? MergeNode{pixel, placed.size}
                                              : MergeNode{placed.anchor, node.value + placed.offset};
            }
        }
        return box.rows * box.columns;
    });
    laps.merge += secondsSince(clock);
}

}  // namespace phasemerge
