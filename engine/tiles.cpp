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
// The scores, seeds, quality weights and the denoised guide are per-pixel stages that do
// not depend on the cut; here they are computed once for the frame by the same stages as
// the whole-frame call, so they are the same bits.
#include <algorithm>
#include <atomic>
#include <chrono>
//
// The tiles' own inputs are their pixels with a ring of one pixel around them wherever
// the frame goes on (across an edge only where it wraps), so the same stages serve the
// tiles of one call and tiles computed one by one elsewhere (scoreTile, summariseTile,
// joinTileSummaries, integrateTile; the dask path of the Python API).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "parallel.h"
#include "strict_order.h"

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

// A link's place in the strict order: its key, then its construction rank.
struct StrictRank {
    std::uint32_t key;
    std::uint64_t rank;
    bool operator<(const StrictRank &other) const {
        return key != other.key ? key < other.key : rank < other.rank;
    }
};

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

// What a tile knows: its forest (only where it is integrated, not in a summary), its
// kept pixels, compressed edges and links to other tiles, and, after the global step,
// its lost forest links and each kept pixel's region root and turns in that region.
struct Tile {
    TileShape shape;
    std::vector<ForestLink> forest;
    std::vector<PixelIndex> kept;  // tile pixels in the global step, ascending
    std::vector<CompressedEdge> edges;
    std::vector<CrossLink> cross;
    std::vector<std::uint32_t> lost;
    std::vector<std::uint64_t> keptRoot;
    std::vector<std::int32_t> keptTurns;
};

// Weighted union-find with turns, over one table.
template <class Index>
Index findWithTurns(std::vector<MergeNode> &nodes, Index p, std::int32_t &turns) {
    std::int32_t sum = 0;
    for (;;) {
        MergeNode &node = nodes[p];
        if (node.parent == p) break;
        const PixelIndex parent = node.parent;
        const MergeNode &up = nodes[parent];
        if (up.parent == parent) {
            sum += node.value;
            p = parent;
            break;
        }
        node.value += up.value;
        node.parent = up.parent;
        sum += node.value;
        p = node.parent;
    }
    turns = sum;
    return p;
}

// Joins the groups of a and b so that turns(b) = turns(a) + delta; false when they are one.
bool joinWithTurns(std::vector<MergeNode> &nodes, PixelIndex a, PixelIndex b, std::int32_t delta) {
    std::int32_t ta = 0, tb = 0;
    const PixelIndex ra = findWithTurns(nodes, a, ta);
    const PixelIndex rb = findWithTurns(nodes, b, tb);
    if (ra == rb) return false;
    if (nodes[ra].value >= nodes[rb].value) {
        nodes[ra].value += nodes[rb].value;
        nodes[rb].parent = ra;
        nodes[rb].value = ta + delta - tb;
    } else {
        nodes[rb].value += nodes[ra].value;
        nodes[ra].parent = rb;
        nodes[ra].value = tb - delta - ta;
    }
    return true;
}

void makeSingletons(std::vector<MergeNode> &nodes, std::size_t count) {
    nodes.resize(count);
    for (std::size_t i = 0; i < count; ++i) nodes[i] = MergeNode{static_cast<PixelIndex>(i), 1};
}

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

// The tile's forest of its own links, its links to other tiles, and the tree its forest
// spans between its border pixels, compressed.
void buildTileForest(const TileInputs &in, const Geometry &g, Tile &tile) {
    const TileShape &box = tile.shape;
    const TileView view{box};
    const std::size_t count = static_cast<std::size_t>(box.rows * box.columns);
    std::vector<float> phases(count), reliability(count);
    std::vector<unsigned char> mask(count);
    for (std::int64_t r = 0; r < box.rows; ++r) {
        const std::size_t from = static_cast<std::size_t>(view.at(r, 0));
        const std::size_t to = static_cast<std::size_t>(r * box.columns);
        const std::size_t n = static_cast<std::size_t>(box.columns);
        std::copy(in.phases + from, in.phases + from + n, phases.begin() + to);
        std::copy(in.reliability + from, in.reliability + from + n, reliability.begin() + to);
        std::copy(in.mask + from, in.mask + from + n, mask.begin() + to);
    }
    const Geometry local = localGeometry(box, g);
    std::vector<LinkKey> links(static_cast<std::size_t>(linkCapacity(local)));
    std::vector<StepByte> steps(count);
    const std::int64_t linkCount =
        buildLinks(phases.data(), mask.data(), reliability.data(), local, links.data(), steps.data(), 1);
    if (!sortLinksStrict(links.data(), linkCount, 1)) throw std::bad_alloc();

    std::vector<MergeNode> nodes;
    makeSingletons(nodes, count);
    const NextPixels next(local);
    for (std::int64_t k = 0; k < linkCount; ++k) {
        const LinkKey link = links[static_cast<std::size_t>(k)];
        const PixelIndex a = linkFirst(link.code);
        const std::int32_t step = stepAlong(steps[a], linkAxis(link.code));
        if (joinWithTurns(nodes, a, next.second(link.code), -step)) {
            tile.forest.push_back(ForestLink{link.code, link.reliability, step});
        }
    }
    links = std::vector<LinkKey>();

    // Border pixels, and the links to other tiles that start here: only a pixel on the
    // tile's edge has a neighbour outside it.
    std::vector<char> border(count, 0);
    for (std::int64_t lr = 0; lr < box.rows; ++lr) {
        const bool edgeRow = lr == 0 || lr + 1 == box.rows;
        const std::int64_t step = edgeRow || box.columns < 2 ? 1 : box.columns - 1;
        for (std::int64_t lc = 0; lc < box.columns; lc += step) {
            const std::size_t p = static_cast<std::size_t>(lr * box.columns + lc);
            if (mask[p] != 0) continue;
            const std::int64_t r = box.row0 + lr, c = box.column0 + lc;
            const std::uint64_t here = static_cast<std::uint64_t>(r * g.width + c);
            const std::int64_t self = view.at(lr, lc);
            for (Axis axis : {AXIS_X, AXIS_Y}) {
                const std::int64_t forwardAt = axis == AXIS_X ? view.at(lr, lc + 1) : view.at(lr + 1, lc);
                const std::int64_t backAt = axis == AXIS_X ? view.at(lr, lc - 1) : view.at(lr - 1, lc);
                std::int64_t nr, nc;
                if (neighbour(g, axis, 1, r, c, nr, nc) && !holds(box, nr, nc) && in.mask[forwardAt] == 0) {
                    border[p] = 1;
                    const float score = in.reliability[self] + in.reliability[forwardAt];
                    tile.cross.push_back(CrossLink{
                        here, static_cast<std::uint64_t>(nr * g.width + nc),
                        StrictRank{orderedKey(score), constructionRank(here, axis, g)},
                        wrapStepBetween(in.phases[self], in.phases[forwardAt])});
                }
                if (neighbour(g, axis, -1, r, c, nr, nc) && !holds(box, nr, nc) && in.mask[backAt] == 0) {
                    border[p] = 1;
                }
            }
        }
    }

    // The forest as adjacency lists.
    const std::size_t forestSize = tile.forest.size();
    std::vector<std::uint32_t> start(count + 1, 0), incident(2 * forestSize);
    std::vector<PixelIndex> endA(forestSize), endB(forestSize);
    for (std::size_t e = 0; e < forestSize; ++e) {
        endA[e] = linkFirst(tile.forest[e].code);
        endB[e] = next.second(tile.forest[e].code);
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

    // Leaves that are not border pixels are pruned until none is left.
    std::vector<std::uint32_t> degree(count);
    std::vector<char> edgeAlive(forestSize, 1), pixelAlive(count, 1);
    std::vector<PixelIndex> leaves;
    for (std::size_t p = 0; p < count; ++p) {
        degree[p] = start[p + 1] - start[p];
        if (!border[p] && degree[p] <= 1) leaves.push_back(static_cast<PixelIndex>(p));
    }
    while (!leaves.empty()) {
        const PixelIndex p = leaves.back();
        leaves.pop_back();
        pixelAlive[p] = 0;
        for (std::uint32_t k = start[p]; k < start[p + 1]; ++k) {
            const std::uint32_t e = incident[k];
            if (!edgeAlive[e]) continue;
            edgeAlive[e] = 0;
            const PixelIndex q = other(e, p);
            if (--degree[q] == 1 && !border[q]) leaves.push_back(q);
        }
    }
    // Kept: border pixels and branch pixels; pixels of two links are spliced.
    const std::uint32_t none = ~std::uint32_t{0};
    std::vector<std::uint32_t> keptIndex(count, none);
    for (std::size_t p = 0; p < count; ++p) {
        if (mask[p] != 0 || !pixelAlive[p]) continue;
        if (border[p] || degree[p] != 2) {
            keptIndex[p] = static_cast<std::uint32_t>(tile.kept.size());
            tile.kept.push_back(static_cast<PixelIndex>(p));
        }
    }
    for (const PixelIndex u : tile.kept) {
        for (std::uint32_t k = start[u]; k < start[u + 1]; ++k) {
            std::uint32_t e = incident[k];
            if (!edgeAlive[e]) continue;
            std::uint32_t largest = e;
            PixelIndex at = other(e, u);
            while (keptIndex[at] == none) {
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
                tile.edges.push_back(CompressedEdge{keptIndex[u], keptIndex[at], tv - tu, largest, rank});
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

// Runs body(tile) for every tile of a frame of `pixels` pixels, the stage's threads
// (at most one per tile) taking the next tile in turn.
template <class Body>
void forEachTile(std::int64_t tiles, std::int64_t pixels, int workers, Body body) {
    std::atomic<std::int64_t> nextTile{0};
    const int threads = static_cast<int>(std::min<std::int64_t>(stageThreads(workers, pixels), tiles));
    parallelChunks(threads, 0, threads, [&](std::int64_t, std::int64_t, int) {
        for (;;) {
            const std::int64_t t = nextTile.fetch_add(1);
            if (t >= tiles) return;
            body(t);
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

// The global step: Kruskal's rule over the compressed edges and the links between tiles.
// Fills every tile's lost links and its kept pixels' region roots (frame pixels) and
// turns relative to them.
void joinTiles(std::vector<Tile> &tiles, const TileGrid &grid, const Geometry &g, int workers) {
    std::vector<std::uint64_t> nodeBase(tiles.size() + 1, 0);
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
    std::vector<std::size_t> edgeBase(tiles.size() + 1, 0);
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        edgeBase[t + 1] = edgeBase[t] + tiles[t].edges.size() + tiles[t].cross.size();
    }
    std::vector<GlobalEdge> edges(edgeBase.back());
    forEachTile(static_cast<std::int64_t>(tiles.size()), g.pixelCount(), workers, [&](std::int64_t tile) {
        const std::size_t t = static_cast<std::size_t>(tile);
        const auto base = static_cast<std::uint32_t>(nodeBase[t]);
        std::size_t at = edgeBase[t];
        for (const CompressedEdge &e : tiles[t].edges) {
            edges[at++] = GlobalEdge{e.rank, base + e.u, base + e.v, e.delta, static_cast<std::int32_t>(t), e.largest};
        }
        for (const CrossLink &link : tiles[t].cross) {
            edges[at++] = GlobalEdge{link.rank, nodeOf(link.first), nodeOf(link.second), -link.step, -1, 0};
        }
    });
    sortEdges(edges, workers);
    std::vector<MergeNode> nodes;
    makeSingletons(nodes, static_cast<std::size_t>(nodeBase.back()));
    for (Tile &tile : tiles) tile.lost.clear();
    for (const GlobalEdge &e : edges) {
        const bool taken = joinWithTurns(nodes, e.u, e.v, e.delta);
        if (!taken && e.tile >= 0) tiles[static_cast<std::size_t>(e.tile)].lost.push_back(e.largest);
    }
    // Flat (every node straight at its root), the nodes are only read from here on.
    for (std::size_t n = 0; n < nodes.size(); ++n) {
        std::int32_t turns = 0;
        const PixelIndex root = findWithTurns(nodes, static_cast<PixelIndex>(n), turns);
        if (root != n) nodes[n] = MergeNode{root, turns};
    }
    std::vector<std::uint64_t> nodePixel(nodes.size());
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        for (std::size_t k = 0; k < tiles[t].kept.size(); ++k) {
            nodePixel[static_cast<std::size_t>(nodeBase[t] + k)] = framePixel(tiles[t].shape, g, tiles[t].kept[k]);
        }
    }
    forEachTile(static_cast<std::int64_t>(tiles.size()), g.pixelCount(), workers, [&](std::int64_t tileIndex) {
        const std::size_t t = static_cast<std::size_t>(tileIndex);
        Tile &tile = tiles[t];
        tile.keptRoot.resize(tile.kept.size());
        tile.keptTurns.resize(tile.kept.size());
        for (std::size_t k = 0; k < tile.kept.size(); ++k) {
            std::int32_t turns = 0;
            const PixelIndex root = findWithTurns(nodes, static_cast<PixelIndex>(nodeBase[t] + k), turns);
            tile.keptRoot[k] = nodePixel[root];
            tile.keptTurns[k] = turns;
        }
    });
}

// Pieces of a tile's final forest have no masked pixel.
constexpr std::uint32_t NO_PIECE = ~std::uint32_t{0};

// Every clear pixel of a tile: its piece (an index into `pieces`, NO_PIECE for masked
// pixels) and its turns relative to its region's root, from its forest less the lost
// links, each piece that holds a kept pixel placed by the global step; a piece of its
// own is a region rooted at its local root. `pieces` (empty on entry) receives every
// piece: its region's root, its first pixel, that pixel's turns and its size.
void integratePieces(const Tile &tile, const unsigned char *mask, const Geometry &g, std::uint32_t *pieceOut,
                     std::int32_t *turnsOut, std::vector<TilePiece> &pieces) {
    const TileShape &box = tile.shape;
    const TileView view{box};
    const std::size_t count = static_cast<std::size_t>(box.rows * box.columns);
    std::vector<MergeNode> nodes;
    makeSingletons(nodes, count);
    const NextPixels next(localGeometry(box, g));
    std::vector<char> lost(tile.forest.size(), 0);
    for (std::uint32_t e : tile.lost) lost[e] = 1;
    for (std::size_t e = 0; e < tile.forest.size(); ++e) {
        if (lost[e]) continue;
        const std::uint32_t code = tile.forest[e].code;
        joinWithTurns(nodes, linkFirst(code), next.second(code), -tile.forest[e].step);
    }
    // Per local root of a piece: where it is in `pieces`, and the turns that carry the
    // piece's own turns into its region's.
    const std::uint32_t none = ~std::uint32_t{0};
    std::vector<std::uint32_t> pieceOf(count, none);
    std::vector<std::int32_t> shift;
    for (std::size_t k = 0; k < tile.kept.size(); ++k) {
        std::int32_t turns = 0;
        const PixelIndex piece = findWithTurns(nodes, tile.kept[k], turns);
        if (pieceOf[piece] != none) continue;
        pieceOf[piece] = static_cast<std::uint32_t>(pieces.size());
        pieces.push_back(TilePiece{tile.keptRoot[k], 0, 0, nodes[piece].value});
        shift.push_back(tile.keptTurns[k] - turns);
    }
    std::vector<char> seen(pieces.size(), 0);
    for (std::size_t p = 0; p < count; ++p) {
        const std::uint64_t pixel = framePixel(box, g, p);
        const std::int64_t lr = static_cast<std::int64_t>(p) / box.columns;
        if (mask[view.at(lr, static_cast<std::int64_t>(p) - lr * box.columns)] != 0) {
            pieceOut[p] = NO_PIECE;
            turnsOut[p] = 0;
            continue;
        }
        std::int32_t turns = 0;
        const PixelIndex piece = findWithTurns(nodes, static_cast<PixelIndex>(p), turns);
        if (pieceOf[piece] == none) {
            pieceOf[piece] = static_cast<std::uint32_t>(pieces.size());
            pieces.push_back(TilePiece{framePixel(box, g, piece), 0, 0, nodes[piece].value});
            shift.push_back(0);
            seen.push_back(0);
        }
        const std::uint32_t k = pieceOf[piece];
        pieceOut[p] = k;
        turnsOut[p] = turns + shift[k];
        // Pixels come in frame order within a tile: the first one seen is the piece's first.
        if (!seen[k]) {
            seen[k] = 1;
            pieces[k].firstPixel = pixel;
            pieces[k].firstTurns = turnsOut[p];
        }
    }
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
template <class T>
void appendAll(std::vector<unsigned char> &blob, const std::vector<T> &items) {
    const std::uint64_t count = items.size();
    const std::size_t at = blob.size();
    blob.resize(at + sizeof count + items.size() * sizeof(T));
    std::memcpy(blob.data() + at, &count, sizeof count);
    if (!items.empty()) std::memcpy(blob.data() + at + sizeof count, items.data(), items.size() * sizeof(T));
}

template <class T>
void readAll(const std::vector<unsigned char> &blob, std::size_t &at, std::vector<T> &items) {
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

struct FreeNodes {
    void operator()(MergeNode *nodes) const { std::free(nodes); }
};

// A tile's pixels and ring copied out of whole-frame tables.
template <class T>
std::vector<T> paddedCopy(const T *frame, const TileShape &s, const Geometry &g) {
    std::vector<T> copy(static_cast<std::size_t>(s.paddedRows * s.paddedColumns));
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
    return copy;
}

}  // namespace


void scoreTile(const TileInputs &in, const TileShape &shape, const Geometry &g, const SeedSource &seeds,
               const float *quality, double largestQuality, float *reliability) {
    scoreTileRows(in, shape, g, seeds, quality, largestQuality, reliability);
}

std::vector<unsigned char> summariseTile(const TileInputs &in, const TileShape &shape, const Geometry &g) {
    Tile tile;
    tile.shape = shape;
    buildTileForest(in, g, tile);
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
    std::vector<Tile> tiles(summaries.size());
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
    buildTileForest(in, g, tile);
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
    const std::size_t first = pieces.size();
    std::vector<TilePiece> own;
    std::vector<std::uint32_t> pieceOf(static_cast<std::size_t>(shape.rows * shape.columns));
    integratePieces(tile, in.mask, g, pieceOf.data(), turns, own);
    for (std::size_t p = 0; p < pieceOf.size(); ++p) {
        roots[p] = pieceOf[p] == NO_PIECE ? framePixel(shape, g, p) : own[pieceOf[p]].root;
    }
    pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(first), own.begin(), own.end());
}

int unwrapFrameTiled(const FrameArrays &frame, SeedSource seeds, int workers, StageTimes *times) {
    const Geometry &g = frame.geometry;
    const std::int64_t count = g.pixelCount();
    auto clock = std::chrono::steady_clock::now();
    StageTimes ignored;
    StageTimes &laps = times ? *times : ignored;
    // The per-pixel stages of the whole-frame call, for the whole frame.
    std::vector<float> guide;
    const float *phases = phasesToUnwrap(frame, guide, workers);
    if (!phases) return PHASEMERGE_NO_MEMORY;
    std::vector<float> reliability(static_cast<std::size_t>(count));
    scorePixels(phases, frame.mask, g, seeds, reliability.data(), workers);
    if (frame.quality) weightByQuality(reliability.data(), frame.quality, frame.mask, count, workers);
    laps.score += secondsSince(clock);

    const TileGrid grid(g, TileGrid::evenStarts(g.height, frame.tileHeight),
                        TileGrid::evenStarts(g.width, frame.tileWidth));
    std::vector<Tile> tiles(static_cast<std::size_t>(grid.count()));
    forEachTile(grid.count(), count, workers, [&](std::int64_t t) {
        Tile &tile = tiles[static_cast<std::size_t>(t)];
        tile.shape = grid.shape(t);
        const std::vector<float> tilePhases = paddedCopy(phases, tile.shape, g);
        const std::vector<unsigned char> tileMask = paddedCopy(frame.mask, tile.shape, g);
        const std::vector<float> tileScores = paddedCopy(reliability.data(), tile.shape, g);
        buildTileForest(TileInputs{tilePhases.data(), tileMask.data(), tileScores.data()}, g, tile);
    });
    laps.links += secondsSince(clock);
    joinTiles(tiles, grid, g, workers);
    laps.sort += secondsSince(clock);

    std::unique_ptr<MergeNode, FreeNodes> owned(
        static_cast<MergeNode *>(std::malloc(static_cast<std::size_t>(count) * sizeof(MergeNode))));
    if (!owned) return PHASEMERGE_NO_MEMORY;
    // Each pixel's node holds its piece and turns until every region's first pixel is
    // known; then it is rewritten in place to point at that pixel.
    std::vector<std::vector<TilePiece>> pieces(tiles.size());
    forEachTile(grid.count(), count, workers, [&](std::int64_t t) {
        const std::size_t k = static_cast<std::size_t>(t);
        const TileShape box = tiles[k].shape;
        const std::size_t pixels = static_cast<std::size_t>(box.rows * box.columns);
        std::vector<std::uint32_t> pieceOf(pixels);
        std::vector<std::int32_t> turns(pixels);
        // Only the tile's own mask bytes are read: the frame's, seen as a tile without ring.
        Tile &tile = tiles[k];
        tile.shape.padTop = tile.shape.padLeft = 0;
        tile.shape.paddedColumns = g.width;
        integratePieces(tile, frame.mask + box.row0 * g.width + box.column0, g, pieceOf.data(), turns.data(),
                        pieces[k]);
        tile.shape = box;
        tile.forest = std::vector<ForestLink>();
        for (std::size_t p = 0; p < pixels; ++p) {
            owned.get()[framePixel(box, g, p)] = MergeNode{pieceOf[p], turns[p]};
        }
    });
    // Every region: its first pixel, that pixel's turns and its size, given to its pieces.
    struct PieceRef {
        std::uint64_t root, firstPixel;
        std::uint32_t tile, piece;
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
        PixelIndex pixel;
        std::int32_t turns;
        std::int32_t size;
    };
    std::vector<std::vector<Anchor>> anchors(pieces.size());
    for (std::size_t t = 0; t < pieces.size(); ++t) anchors[t].resize(pieces[t].size());
    for (std::size_t k = 0; k < all.size();) {
        std::size_t end = k;
        std::int64_t size = 0;
        for (; end < all.size() && all[end].root == all[k].root; ++end) size += pieces[all[end].tile][all[end].piece].size;
        const TilePiece &first = pieces[all[k].tile][all[k].piece];
        const Anchor anchor{static_cast<PixelIndex>(first.firstPixel), first.firstTurns, static_cast<std::int32_t>(size)};
        for (; k < end; ++k) anchors[all[k].tile][all[k].piece] = anchor;
    }
    all = std::vector<PieceRef>();
    forEachTile(grid.count(), count, workers, [&](std::int64_t t) {
        const std::size_t k = static_cast<std::size_t>(t);
        const TileShape &box = tiles[k].shape;
        const std::vector<Anchor> &own = anchors[k];
        for (std::size_t p = 0; p < static_cast<std::size_t>(box.rows * box.columns); ++p) {
            const auto pixel = static_cast<PixelIndex>(framePixel(box, g, p));
            MergeNode &node = owned.get()[pixel];
            if (node.parent == NO_PIECE) {
                node = MergeNode{pixel, 1};
                continue;
            }
            const Anchor &anchor = own[node.parent];
            node = anchor.pixel == pixel ? MergeNode{pixel, anchor.size}
                                         : MergeNode{anchor.pixel, node.value - anchor.turns};
        }
    });
    MergeNode *nodes = owned.get();
    laps.merge += secondsSince(clock);
    if (frame.labels && !labelRegions(nodes, frame.mask, count, frame.labels, workers)) {
        return PHASEMERGE_NO_MEMORY;
    }
    laps.labels += secondsSince(clock);
    finishOutput(frame, nodes, workers, guide.empty() ? nullptr : guide.data());
    laps.output += secondsSince(clock);
    return PHASEMERGE_OK;
}

}  // namespace phasemerge
