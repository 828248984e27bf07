// The records and tables that the cuts of a frame (tiles of an image, blocks of a volume)
// share: the strict rank of a link, runs of tables taken before the frame begins, the
// sort of the global step's edges, and the placing of the pieces that hold border
// pixels. Internal, like engine.h.
#ifndef PHASEMERGE_CUT_TABLES_H
#define PHASEMERGE_CUT_TABLES_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "allocation.h"
#include "engine.h"
#include "parallel.h"

namespace phasemerge {
namespace cut {

// A link's place in the strict order: its key, then its construction rank.
struct StrictRank {
    std::uint32_t key;
    std::uint64_t rank;
    bool operator<(const StrictRank &other) const {
        return key != other.key ? key < other.key : rank < other.rank;
    }
};

// A run of a table taken up front: at most `capacity` items, never reallocated. Each
// capacity is a bound that the run cannot pass; passing it would be a fault of the cut's
// code, reported rather than written past.
template <class T>
struct Run {
    T *items = nullptr;
    std::size_t count = 0, capacity = 0;
    void clear() { count = 0; }
    void push_back(const T &item) {
        if (count == capacity) throw std::length_error("a cut's table is fuller than its bound");
        items[count++] = item;
    }
    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    T &operator[](std::size_t i) { return items[i]; }
    const T &operator[](std::size_t i) const { return items[i]; }
    T *begin() { return items; }
    T *end() { return items + count; }
    const T *begin() const { return items; }
    const T *end() const { return items + count; }
};

// Sorts edges[0 .. count) by their strict ranks, all distinct, so every way of sorting
// gives the same order: runs sorted on the workers, then merged pairwise through `spare`
// (count edges). Returns where the sorted edges are: `edges` or `spare`.
template <class Edge>
Edge *sortEdgesWith(Edge *edges, Edge *spare, std::int64_t count, int workers) {
    auto below = [](const Edge &a, const Edge &b) { return a.rank < b.rank; };
    const int runs = stageThreads(workers, count);
    if (runs == 1) {
        std::sort(edges, edges + count, below);
        return edges;
    }
    std::int64_t bounds[MAX_STAGE_THREADS + 1];
    for (int k = 0; k <= runs; ++k) bounds[k] = count * k / runs;
    parallelChunks(runs, 0, count, [&](std::int64_t begin, std::int64_t end, int) {
        std::sort(edges + begin, edges + end, below);
    });
    for (int width = 1; width < runs; width *= 2) {
        const int pairs = (runs + 2 * width - 1) / (2 * width);
        parallelChunks(pairs, 0, pairs, [&](std::int64_t first, std::int64_t last, int) {
            for (std::int64_t pair = first; pair < last; ++pair) {
                const int a = static_cast<int>(pair) * 2 * width;
                const int middle = std::min(a + width, runs);
                const int b = std::min(a + 2 * width, runs);
                std::merge(edges + bounds[a], edges + bounds[middle], edges + bounds[middle], edges + bounds[b],
                           spare + bounds[a], below);
            }
        });
        std::swap(edges, spare);
    }
    return edges;
}

// Until the pieces are placed, a pixel of a piece that holds a border pixel has as its
// node's parent this bit and the piece's index in its cut; every other node is final.
constexpr PixelIndex BORDER_PIECE = PixelIndex{1} << 31;
static_assert(MAX_PIXELS < static_cast<long long>(BORDER_PIECE), "pixel indices leave the top bit free");
// Pieces of a cut's final forest have no masked pixel.
constexpr std::uint32_t NO_PIECE = ~std::uint32_t{0};

// A piece of a cut's final forest that holds a border pixel: its first pixel, that
// pixel's turns in the piece and its size.
struct BorderPiece {
    PixelIndex firstPixel;
    std::int32_t firstTurns;
    std::int32_t size;
};

// Per region of border pieces: its first pixel, that pixel's turns in the region, its size.
struct Anchor {
    PixelIndex pixel;
    std::int32_t turns;
    std::int64_t size;
};

// Per border piece: its region's first pixel and size, and the turns from a pixel's turns
// in the piece to its turns relative to that first pixel.
struct Placement {
    PixelIndex anchor;
    std::int32_t offset;
    std::int32_t size;
};

// The final node of a clear pixel of a cut, given its group's root in the cut's forest
// (`pieceOf` and `shift` are that root's entries, `rootValue` its size) and its turns
// relative to that root. Pixels come in frame order within a cut, so the first one seen
// of a piece is its first: a piece of its own is rooted there; a border piece's pixels
// wait for its placement and give it its first pixel; every other pixel points at its
// piece's first pixel with its turns relative to it.
template <class Pieces>
MergeNode finalNode(PixelIndex pixel, std::int32_t turns, std::int32_t rootValue, PixelIndex &pieceOf,
                    std::int32_t &shift, Pieces &pieces) {
    if (pieceOf == NO_PIECE) {
        pieceOf = pixel;
        shift = turns;
        return MergeNode{pixel, rootValue};
    }
    if (pieceOf & BORDER_PIECE) {
        BorderPiece &border = pieces[pieceOf & ~BORDER_PIECE];
        if (border.firstPixel == NO_PIECE) {
            border.firstPixel = pixel;
            border.firstTurns = turns;
        }
        return MergeNode{pieceOf, turns};
    }
    return MergeNode{pieceOf, turns - shift};
}

// What the global step decides of each of its edges.
enum EdgeFate : unsigned char { EDGE_OPEN = 0, EDGE_TAKEN = 1, EDGE_LEFT = 2 };

}  // namespace cut
}  // namespace phasemerge

#endif  // PHASEMERGE_CUT_TABLES_H
