// The strict order (ascending score, equal scores in construction order) and the rule
// that each region's first clear pixel keeps zero turns. Under the strict order every
// link has its own rank, so the merge takes the unique minimum spanning forest of the
// links, and with the first-pixel rule the turns are the integration of the wrapped
// steps along that forest from a pixel that any cut of the frame agrees on: what makes
// tiles exact (tiles.cpp).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "parallel.h"
#include "strict_order.h"

namespace phasemerge {
namespace {

// Three passes of 11, 11 and 10 bits cover the 32-bit key.
constexpr int DIGIT_BITS = 11;
constexpr std::size_t BUCKETS = std::size_t{1} << DIGIT_BITS;
constexpr int PASSES = 3;

inline std::size_t digitOf(const LinkKey &link, int pass) {
    return (orderedKey(link.reliability) >> (pass * DIGIT_BITS)) & (BUCKETS - 1);
}

}  // namespace

bool sortLinksStrict(LinkKey *links, std::int64_t count, int workers) {
    if (count < 2) return true;
    std::unique_ptr<LinkKey[]> buffer(new (std::nothrow) LinkKey[static_cast<std::size_t>(count)]);
    if (!buffer) return false;
    sortLinksStrictInto(links, count, workers, buffer.get());
    return true;
}

void sortLinksStrictInto(LinkKey *links, std::int64_t count, int workers, LinkKey *buffer) {
    if (count < 2) return;
    const int chunks = stageThreads(workers, count);
    // One chunk counts on the stack, so a tile's sort takes no table of its own.
    std::size_t ownCounts[PASSES * BUCKETS];
    std::vector<std::size_t> shared;
    if (chunks > 1) shared.resize(static_cast<std::size_t>(chunks) * BUCKETS);
    std::size_t *const histogram = chunks > 1 ? shared.data() : ownCounts;
    LinkKey *from = links;
    LinkKey *to = buffer;
    // One chunk's counts of every digit do not depend on the order the passes leave, so
    // with one chunk they are all counted in one sweep.
    if (chunks == 1) {
        std::fill(ownCounts, ownCounts + PASSES * BUCKETS, std::size_t{0});
        for (std::int64_t i = 0; i < count; ++i) {
            const std::uint32_t key = orderedKey(links[i].reliability);
            for (int pass = 0; pass < PASSES; ++pass) {
                ++ownCounts[pass * BUCKETS + ((key >> (pass * DIGIT_BITS)) & (BUCKETS - 1))];
            }
        }
    }
    for (int pass = 0; pass < PASSES; ++pass) {
        std::size_t *const counts = chunks == 1 ? ownCounts + pass * BUCKETS : histogram;
        if (chunks > 1) {
            std::fill(shared.begin(), shared.end(), 0);
            parallelChunks(chunks, 0, count, [&](std::int64_t begin, std::int64_t end, int chunk) {
                std::size_t *own = &histogram[static_cast<std::size_t>(chunk) * BUCKETS];
                for (std::int64_t i = begin; i < end; ++i) ++own[digitOf(from[i], pass)];
            });
        }
        // A pass whose digit is the same for every link moves nothing.
        std::size_t occupied = 0;
        for (std::size_t d = 0; d < BUCKETS && occupied < 2; ++d) {
            std::size_t total = 0;
            for (int c = 0; c < chunks; ++c) total += counts[c * BUCKETS + d];
            occupied += total != 0 ? 1 : 0;
        }
        if (occupied < 2) continue;
        // Each chunk's first slot for each digit: digits in order, and within a digit the
        // chunks in order, which keeps equal keys in their places.
        std::size_t next = 0;
        for (std::size_t d = 0; d < BUCKETS; ++d) {
            for (int c = 0; c < chunks; ++c) {
                std::size_t &slot = counts[c * BUCKETS + d];
                const std::size_t size = slot;
                slot = next;
                next += size;
            }
        }
        // The chunks are those of the counting sweep: parallelChunks cuts alike each time.
        parallelChunks(chunks, 0, count, [&](std::int64_t begin, std::int64_t end, int chunk) {
            std::size_t *own = &counts[static_cast<std::size_t>(chunk) * BUCKETS];
            const LinkKey *source = from;
            LinkKey *target = to;
            for (std::int64_t i = begin; i < end; ++i) {
                const LinkKey link = source[i];
                target[own[digitOf(link, pass)]++] = link;
            }
        });
        std::swap(from, to);
    }
    if (from != links) std::copy(from, from + count, links);
}

void sortTileLinksStrict(LinkKey *links, std::int64_t count, LinkKey *buffer) {
    // Four passes of 8 bits: each pass writes to 256 places at once, few enough for their
    // cache lines to stay in the first-level cache, where 2048 would not.
    constexpr int bits = 8;
    constexpr std::size_t buckets = std::size_t{1} << bits;
    constexpr int passes = 32 / bits;
    if (count < 2) return;
    std::uint32_t counts[passes][buckets] = {};
    for (std::int64_t i = 0; i < count; ++i) {
        const std::uint32_t key = orderedKey(links[i].reliability);
        for (int pass = 0; pass < passes; ++pass) ++counts[pass][(key >> (pass * bits)) & (buckets - 1)];
    }
    LinkKey *from = links;
    LinkKey *to = buffer;
    for (int pass = 0; pass < passes; ++pass) {
        std::uint32_t *const slots = counts[pass];
        // A pass whose digit is the same for every link moves nothing.
        if (std::count(slots, slots + buckets, 0u) >= static_cast<std::ptrdiff_t>(buckets - 1)) continue;
        std::uint32_t next = 0;
        for (std::size_t d = 0; d < buckets; ++d) {
            const std::uint32_t size = slots[d];
            slots[d] = next;
            next += size;
        }
        const int shift = pass * bits;
        for (std::int64_t i = 0; i < count; ++i) {
            const LinkKey link = from[i];
            to[slots[(orderedKey(link.reliability) >> shift) & (buckets - 1)]++] = link;
        }
        std::swap(from, to);
    }
    if (from != links) std::copy(from, from + count, links);
}

void sortLinksStrictReference(LinkKey *links, std::int64_t count) {
    std::stable_sort(links, links + count, [](const LinkKey &a, const LinkKey &b) {
        const bool aNaN = a.reliability != a.reliability;
        const bool bNaN = b.reliability != b.reliability;
        if (aNaN || bNaN) return !aNaN && bNaN;
        return a.reliability < b.reliability;
    });
}

bool rerootAtFirstPixels(MergeNode *nodes, const unsigned char *mask, std::int64_t pixelCount,
                         int workers) {
    if (pixelCount < 1) return true;
    const std::size_t count = static_cast<std::size_t>(pixelCount);
    std::unique_ptr<std::atomic<PixelIndex>[]> first(new (std::nothrow) std::atomic<PixelIndex>[count]);
    if (!first) return false;
    MergeNode *rerooted = static_cast<MergeNode *>(std::malloc(count * sizeof(MergeNode)));
    if (!rerooted) return false;
    const int chunks = stageThreads(workers, pixelCount);
    const PixelIndex none = ~PixelIndex{0};
    parallelChunks(chunks, 0, pixelCount, [&](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t i = begin; i < end; ++i) first[i].store(none, std::memory_order_relaxed);
    });
    // The least clear pixel of every root, by an atomic minimum: the same for any chunking.
    parallelChunks(chunks, 0, pixelCount, [&](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t i = begin; i < end; ++i) {
            if (mask[i] != 0) continue;
            std::int32_t turns = 0;
            const PixelIndex root = findRoot(nodes, static_cast<PixelIndex>(i), turns);
            const auto pixel = static_cast<PixelIndex>(i);
            PixelIndex seen = first[root].load(std::memory_order_relaxed);
            while (pixel < seen && !first[root].compare_exchange_weak(seen, pixel, std::memory_order_relaxed)) {
            }
        }
    });
    // Only the old table is read and only the new one written.
    parallelChunks(chunks, 0, pixelCount, [&](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t i = begin; i < end; ++i) {
            const auto pixel = static_cast<PixelIndex>(i);
            if (mask[i] != 0) {
                rerooted[i] = nodes[i];
                continue;
            }
            std::int32_t turns = 0;
            const PixelIndex root = findRoot(nodes, pixel, turns);
            const PixelIndex anchor = first[root].load(std::memory_order_relaxed);
            if (anchor == pixel) {
                rerooted[i] = MergeNode{pixel, nodes[root].value};
                continue;
            }
            std::int32_t anchorTurns = 0;
            findRoot(nodes, anchor, anchorTurns);
            rerooted[i] = MergeNode{anchor, turns - anchorTurns};
        }
    });
    // The caller owns the node table; the rerooted nodes go back into it.
    parallelChunks(chunks, 0, pixelCount, [&](std::int64_t begin, std::int64_t end, int) {
        std::memcpy(nodes + begin, rerooted + begin,
                    static_cast<std::size_t>(end - begin) * sizeof(MergeNode));
    });
    std::free(rerooted);
    return true;
}

}  // namespace phasemerge
