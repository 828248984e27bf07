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
#include <memory>
#include <new>
#include <vector>

#include "parallel.h"
#include "strict_order.h"

namespace phasemerge {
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

struct TileBox {
    std::int64_t row0, column0, rows, columns;
};

// A link of a tile's own forest: its code in the tile's pixels, its score and wrap step.
struct ForestLink {
    std::uint32_t code;
    float reliability;
    std::int32_t step;
};

// A path of a tile's forest between two kept pixels, as one edge: turns(v) = turns(u) +
// delta; `largest` is the forest link of the path maximum.
struct CompressedEdge {
    std::uint32_t u, v;  // indices into the tile's kept pixels
    std::int32_t delta;
    std::uint32_t largest;
};

// A link between two tiles, held by the tile of its first pixel.
struct CrossLink {
    std::uint64_t first, second;  // frame pixels
    StrictRank rank;
    std::int32_t step;
};

struct Tile {
    TileBox box;
    Geometry local;
    std::vector<ForestLink> forest;
    std::vector<PixelIndex> kept;  // tile pixels in the global step, ascending
    std::vector<CompressedEdge> edges;
    std::vector<CrossLink> cross;
    std::vector<char> lost;  // per forest link, set by the global step
};

// Weighted union-find with turns, over one table.
PixelIndex findWithTurns(MergeNode *nodes, PixelIndex p, std::int32_t &turns) {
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
bool joinWithTurns(MergeNode *nodes, PixelIndex a, PixelIndex b, std::int32_t delta) {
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

// The frame's arrays that the tiles read.
struct FrameView {
    const float *phases;  // the scored phases: the input, or the guide
    const unsigned char *mask;
    const float *reliability;
    Geometry g;
};

std::uint64_t framePixel(const TileBox &box, const Geometry &g, std::uint64_t local) {
    const std::uint64_t columns = static_cast<std::uint64_t>(box.columns);
    return (static_cast<std::uint64_t>(box.row0) + local / columns) * static_cast<std::uint64_t>(g.width) +
           static_cast<std::uint64_t>(box.column0) + local % columns;
}

bool holds(const TileBox &box, std::int64_t r, std::int64_t c) {
    return r >= box.row0 && r < box.row0 + box.rows && c >= box.column0 && c < box.column0 + box.columns;
}

// The neighbour of (r, c) one step forward along an axis, or false when no link goes
// there (the last line of an axis that does not wrap).
bool forward(const Geometry &g, Axis axis, std::int64_t r, std::int64_t c, std::int64_t &nr,
             std::int64_t &nc) {
    nr = r;
    nc = c;
    if (axis == AXIS_X) {
        if (c + 1 < g.width) nc = c + 1;
        else if (g.wrapX) nc = 0;
        else return false;
    } else {
        if (r + 1 < g.height) nr = r + 1;
        else if (g.wrapY) nr = 0;
        else return false;
    }
    return true;
}

// The same one step back: the pixel whose forward neighbour (r, c) is.
bool backward(const Geometry &g, Axis axis, std::int64_t r, std::int64_t c, std::int64_t &nr,
              std::int64_t &nc) {
    nr = r;
    nc = c;
    if (axis == AXIS_X) {
        if (c > 0) nc = c - 1;
        else if (g.wrapX) nc = g.width - 1;
        else return false;
    } else {
        if (r > 0) nr = r - 1;
        else if (g.wrapY) nr = g.height - 1;
        else return false;
    }
    return true;
}

// The tile's forest of its own links, its links to other tiles, and the tree its forest
// spans between its border pixels, compressed.
void buildTileForest(const FrameView &frame, Tile &tile) {
    const Geometry &g = frame.g;
    const TileBox &box = tile.box;
    const std::size_t count = static_cast<std::size_t>(box.rows * box.columns);
    std::vector<float> phases(count), reliability(count);
    std::vector<unsigned char> mask(count);
    for (std::int64_t r = 0; r < box.rows; ++r) {
        const std::size_t from = static_cast<std::size_t>((box.row0 + r) * g.width + box.column0);
        const std::size_t to = static_cast<std::size_t>(r * box.columns);
        const std::size_t n = static_cast<std::size_t>(box.columns);
        std::copy(frame.phases + from, frame.phases + from + n, phases.begin() + to);
        std::copy(frame.reliability + from, frame.reliability + from + n, reliability.begin() + to);
        std::copy(frame.mask + from, frame.mask + from + n, mask.begin() + to);
    }
    const Geometry &local = tile.local;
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
        if (joinWithTurns(nodes.data(), a, next.second(link.code), -step)) {
            tile.forest.push_back(ForestLink{link.code, link.reliability, step});
        }
    }
    links = std::vector<LinkKey>();

    // Border pixels, and the links to other tiles that start here.
    std::vector<char> border(count, 0);
    for (std::int64_t lr = 0; lr < box.rows; ++lr) {
        for (std::int64_t lc = 0; lc < box.columns; ++lc) {
            const std::size_t p = static_cast<std::size_t>(lr * box.columns + lc);
            if (mask[p] != 0) continue;
            const std::int64_t r = box.row0 + lr, c = box.column0 + lc;
            const std::uint64_t here = static_cast<std::uint64_t>(r * g.width + c);
            for (Axis axis : {AXIS_X, AXIS_Y}) {
                std::int64_t nr, nc;
                if (forward(g, axis, r, c, nr, nc) && !holds(box, nr, nc)) {
                    const std::uint64_t there = static_cast<std::uint64_t>(nr * g.width + nc);
                    if (frame.mask[there] == 0) {
                        border[p] = 1;
                        const float score = frame.reliability[here] + frame.reliability[there];
                        tile.cross.push_back(CrossLink{
                            here, there, StrictRank{orderedKey(score), constructionRank(here, axis, g)},
                            wrapStepBetween(frame.phases[here], frame.phases[there])});
                    }
                }
                if (backward(g, axis, r, c, nr, nc) && !holds(box, nr, nc) &&
                    frame.mask[static_cast<std::size_t>(nr * g.width + nc)] == 0) {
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
    std::vector<std::uint32_t> keptIndex(count, ~std::uint32_t{0});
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
            while (keptIndex[at] == ~std::uint32_t{0}) {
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
                findWithTurns(nodes.data(), u, tu);
                findWithTurns(nodes.data(), at, tv);
                tile.edges.push_back(CompressedEdge{keptIndex[u], keptIndex[at], tv - tu, largest});
            }
        }
    }
    tile.lost.assign(forestSize, 0);
}

// An edge of the global step: turns(v) = turns(u) + delta.
struct GlobalEdge {
    StrictRank rank;
    std::uint64_t u, v;  // global step nodes
    std::int32_t delta;
    std::int32_t tile;      // the tile of a compressed edge, -1 for a link between tiles
    std::uint32_t largest;  // the compressed edge's path maximum in that tile's forest
};

class TileGrid {
public:
    TileGrid(const Geometry &g, std::int64_t tileHeight, std::int64_t tileWidth)
        : g_(g), tileHeight_(std::min(tileHeight, g.height)), tileWidth_(std::min(tileWidth, g.width)) {
        tileRows_ = (g.height + tileHeight_ - 1) / tileHeight_;
        tileColumns_ = (g.width + tileWidth_ - 1) / tileWidth_;
    }
    std::int64_t count() const { return tileRows_ * tileColumns_; }
    std::int64_t tileOf(std::int64_t r, std::int64_t c) const {
        return (r / tileHeight_) * tileColumns_ + c / tileWidth_;
    }
    TileBox box(std::int64_t t) const {
        TileBox b;
        b.row0 = (t / tileColumns_) * tileHeight_;
        b.column0 = (t % tileColumns_) * tileWidth_;
        b.rows = std::min(tileHeight_, g_.height - b.row0);
        b.columns = std::min(tileWidth_, g_.width - b.column0);
        return b;
    }
    Geometry local(const TileBox &b) const {
        Geometry l;
        l.width = b.columns;
        l.height = b.rows;
        l.wrapX = g_.wrapX && b.columns == g_.width;
        l.wrapY = g_.wrapY && b.rows == g_.height;
        return l;
    }

private:
    Geometry g_;
    std::int64_t tileHeight_, tileWidth_, tileRows_ = 0, tileColumns_ = 0;
};

// Runs body(tile) for every tile, `workers` threads taking the next tile in turn.
template <class Body>
void forEachTile(std::int64_t tiles, int workers, Body body) {
    std::atomic<std::int64_t> nextTile{0};
    const int threads = static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(workers, tiles)));
    parallelChunks(threads, 0, threads, [&](std::int64_t, std::int64_t, int) {
        for (;;) {
            const std::int64_t t = nextTile.fetch_add(1);
            if (t >= tiles) return;
            body(t);
        }
    });
}

// The global step: Kruskal's rule over the compressed edges and the links between tiles.
// Marks the forest links that are lost, and leaves every node's root and turns.
// The nodes come out flat (each straight at its root with its turns), so the tiles may
// read them at once.
void joinTiles(std::vector<Tile> &tiles, const TileGrid &grid, const Geometry &g,
               const std::vector<std::uint64_t> &nodeBase, std::vector<MergeNode> &globalNodes) {
    auto nodeOf = [&](std::uint64_t pixel) {
        const std::int64_t r = static_cast<std::int64_t>(pixel / static_cast<std::uint64_t>(g.width));
        const std::int64_t c = static_cast<std::int64_t>(pixel % static_cast<std::uint64_t>(g.width));
        const std::int64_t t = grid.tileOf(r, c);
        const Tile &tile = tiles[static_cast<std::size_t>(t)];
        const PixelIndex local = static_cast<PixelIndex>((r - tile.box.row0) * tile.box.columns + c - tile.box.column0);
        const auto at = std::lower_bound(tile.kept.begin(), tile.kept.end(), local);
        return nodeBase[static_cast<std::size_t>(t)] + static_cast<std::uint64_t>(at - tile.kept.begin());
    };
    std::vector<GlobalEdge> edges;
    std::size_t total = 0;
    for (const Tile &tile : tiles) total += tile.edges.size() + tile.cross.size();
    edges.reserve(total);
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        const Tile &tile = tiles[t];
        for (const CompressedEdge &e : tile.edges) {
            const ForestLink &largest = tile.forest[e.largest];
            const std::uint64_t first = framePixel(tile.box, g, linkFirst(largest.code));
            const StrictRank rank{orderedKey(largest.reliability),
                                  constructionRank(first, linkAxis(largest.code), g)};
            edges.push_back(GlobalEdge{rank,
                                       nodeBase[t] + e.u, nodeBase[t] + e.v, e.delta,
                                       static_cast<std::int32_t>(t), e.largest});
        }
        for (const CrossLink &link : tile.cross) {
            edges.push_back(GlobalEdge{link.rank, nodeOf(link.first), nodeOf(link.second), -link.step, -1, 0});
        }
    }
    std::sort(edges.begin(), edges.end(),
              [](const GlobalEdge &a, const GlobalEdge &b) { return a.rank < b.rank; });
    makeSingletons(globalNodes, static_cast<std::size_t>(nodeBase.back()));
    for (const GlobalEdge &e : edges) {
        const bool taken = joinWithTurns(globalNodes.data(), static_cast<PixelIndex>(e.u),
                                         static_cast<PixelIndex>(e.v), e.delta);
        if (!taken && e.tile >= 0) tiles[static_cast<std::size_t>(e.tile)].lost[e.largest] = 1;
    }
    for (std::size_t n = 0; n < globalNodes.size(); ++n) {
        std::int32_t turns = 0;
        const PixelIndex root = findWithTurns(globalNodes.data(), static_cast<PixelIndex>(n), turns);
        if (root != n) globalNodes[n] = MergeNode{root, turns};
    }
}

// A region that reaches beyond one tile: its root in the global step and how many of its
// pixels one tile holds.
struct RegionShare {
    PixelIndex root;
    std::int64_t pixels;
};

// Writes the node of every pixel of a tile: its forest less the lost links, each piece
// that holds a kept pixel placed by the global step, under the pixel of its global root;
// a piece of its own is a region whose root is its local root.
void integrateTile(const Tile &tile, const FrameView &frame, const std::vector<MergeNode> &globalNodes,
                   const std::vector<PixelIndex> &nodePixel, std::uint64_t nodeBase, MergeNode *out,
                   std::vector<RegionShare> &shares) {
    const Geometry &g = frame.g;
    const TileBox &box = tile.box;
    const std::size_t count = static_cast<std::size_t>(box.rows * box.columns);
    std::vector<MergeNode> nodes;
    makeSingletons(nodes, count);
    const NextPixels next(tile.local);
    for (std::size_t e = 0; e < tile.forest.size(); ++e) {
        if (tile.lost[e]) continue;
        const std::uint32_t code = tile.forest[e].code;
        joinWithTurns(nodes.data(), linkFirst(code), next.second(code), -tile.forest[e].step);
    }
    // Per local root of a piece placed by the global step: the frame pixel of its region's
    // root and the turns that carry the piece's own turns into the region's.
    const PixelIndex none = ~PixelIndex{0};
    std::vector<PixelIndex> regionRoot(count, none);
    std::vector<std::int32_t> shift(count, 0);
    for (std::size_t k = 0; k < tile.kept.size(); ++k) {
        std::int32_t turns = 0;
        const PixelIndex piece = findWithTurns(nodes.data(), tile.kept[k], turns);
        if (regionRoot[piece] != none) continue;
        const MergeNode &global = globalNodes[static_cast<std::size_t>(nodeBase + k)];
        const bool isRoot = global.parent == nodeBase + k;
        const PixelIndex root = isRoot ? static_cast<PixelIndex>(nodeBase + k) : global.parent;
        regionRoot[piece] = nodePixel[root];
        shift[piece] = (isRoot ? 0 : global.value) - turns;
        shares.push_back(RegionShare{root, nodes[piece].value});
    }
    for (std::size_t p = 0; p < count; ++p) {
        const PixelIndex pixel = static_cast<PixelIndex>(framePixel(box, g, p));
        if (frame.mask[pixel] != 0) {
            out[pixel] = MergeNode{pixel, 1};
            continue;
        }
        std::int32_t turns = 0;
        const PixelIndex piece = findWithTurns(nodes.data(), static_cast<PixelIndex>(p), turns);
        if (regionRoot[piece] != none) {
            out[pixel] = MergeNode{regionRoot[piece], turns + shift[piece]};
        } else if (piece == p) {
            out[pixel] = MergeNode{pixel, nodes[p].value};
        } else {
            out[pixel] = MergeNode{static_cast<PixelIndex>(framePixel(box, g, piece)), turns};
        }
    }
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

}  // namespace

int unwrapFrameTiled(const FrameArrays &frame, SeedSource seeds, int workers, StageTimes *times) {
    const Geometry &g = frame.geometry;
    const std::int64_t count = g.pixelCount();
    auto clock = std::chrono::steady_clock::now();
    StageTimes ignored;
    StageTimes &laps = times ? *times : ignored;
    // The per-pixel stages of the whole-frame call, for the whole frame.
    std::vector<float> guide;
    const float *phases = frame.wrapped;
    if (frame.smoothWindow > 0) {
        guide.resize(static_cast<std::size_t>(count));
        if (!smoothPhases(frame.wrapped, frame.mask, g, frame.smoothWindow, guide.data(), workers)) {
            return PHASEMERGE_NO_MEMORY;
        }
        phases = guide.data();
    }
    std::vector<float> reliability(static_cast<std::size_t>(count));
    scorePixels(phases, frame.mask, g, seeds, reliability.data(), workers);
    if (frame.quality) weightByQuality(reliability.data(), frame.quality, frame.mask, count, workers);
    laps.score += secondsSince(clock);

    const TileGrid grid(g, frame.tileHeight, frame.tileWidth);
    std::vector<Tile> tiles(static_cast<std::size_t>(grid.count()));
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        tiles[t].box = grid.box(static_cast<std::int64_t>(t));
        tiles[t].local = grid.local(tiles[t].box);
    }
    const FrameView view{phases, frame.mask, reliability.data(), g};
    forEachTile(grid.count(), workers, [&](std::int64_t t) { buildTileForest(view, tiles[static_cast<std::size_t>(t)]); });
    laps.links += secondsSince(clock);

    std::vector<std::uint64_t> nodeBase(tiles.size() + 1, 0);
    for (std::size_t t = 0; t < tiles.size(); ++t) nodeBase[t + 1] = nodeBase[t] + tiles[t].kept.size();
    std::vector<PixelIndex> nodePixel(static_cast<std::size_t>(nodeBase.back()));
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        for (std::size_t k = 0; k < tiles[t].kept.size(); ++k) {
            nodePixel[static_cast<std::size_t>(nodeBase[t] + k)] =
                static_cast<PixelIndex>(framePixel(tiles[t].box, g, tiles[t].kept[k]));
        }
    }
    std::vector<MergeNode> globalNodes;
    joinTiles(tiles, grid, g, nodeBase, globalNodes);
    laps.sort += secondsSince(clock);

    std::unique_ptr<MergeNode, FreeNodes> owned(
        static_cast<MergeNode *>(std::malloc(static_cast<std::size_t>(count) * sizeof(MergeNode))));
    if (!owned) return PHASEMERGE_NO_MEMORY;
    std::vector<std::vector<RegionShare>> shares(tiles.size());
    forEachTile(grid.count(), workers, [&](std::int64_t t) {
        const std::size_t k = static_cast<std::size_t>(t);
        integrateTile(tiles[k], view, globalNodes, nodePixel, nodeBase[k], owned.get(), shares[k]);
    });
    // The sizes of the regions that cross tiles reach their roots.
    std::vector<std::int64_t> regionSize(globalNodes.size(), 0);
    for (const std::vector<RegionShare> &list : shares) {
        for (const RegionShare &share : list) regionSize[share.root] += share.pixels;
    }
    for (std::size_t n = 0; n < regionSize.size(); ++n) {
        if (regionSize[n] > 0) owned.get()[nodePixel[n]].value = static_cast<std::int32_t>(regionSize[n]);
    }
    MergeNode *nodes = owned.release();
    const bool rerooted = rerootAtFirstPixels(nodes, frame.mask, count, workers);
    owned.reset(nodes);
    if (!rerooted) return PHASEMERGE_NO_MEMORY;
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
