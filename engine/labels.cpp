// Region labels of a merged frame: regions numbered by decreasing size, ties by first pixel.
#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "engine.h"
#include "labels.h"
#include "parallel.h"

namespace phasemerge {
// Region labels in four parallel passes over the pixels: each pixel's root (kept in its
// label slot for now) and the first pixel of every region, by an atomic minimum kept in
// a slot per root; the regions listed in root order; their ranks by size, ties by first
// pixel; each pixel's label through its root's rank. Whatever the chunking, each region
// gets the least of its pixels and the same rank.
bool labelRegions(const MergeNode *nodes, const unsigned char *mask, std::int64_t pixelCount,
                  std::int32_t *labels, int workers) {
    return labelRegionsInChunks(nodes, mask, pixelCount, labels, stageThreads(workers, pixelCount));
}

bool labelRegionsInChunks(const MergeNode *nodes, const unsigned char *mask,
                          std::int64_t pixelCount, std::int32_t *labels, int chunks) {
    struct Region {
        std::int32_t size;
        PixelIndex firstPixel;
        PixelIndex root;
    };
    auto isRegionRoot = [&](std::int64_t i) {
        return mask[i] == 0 && nodes[i].parent == static_cast<PixelIndex>(i);
    };
    std::vector<std::int64_t> chunkRegions(static_cast<std::size_t>(chunks) + 1, 0);
    parallelChunks(chunks, 0, pixelCount, [&](std::int64_t begin, std::int64_t end, int chunk) {
        std::int64_t count = 0;
        for (std::int64_t i = begin; i < end; ++i) count += isRegionRoot(i) ? 1 : 0;
        chunkRegions[static_cast<std::size_t>(chunk) + 1] = count;
    });
    for (int c = 0; c < chunks; ++c) chunkRegions[c + 1] += chunkRegions[c];
    // Scratch is taken before the caller's array is touched, so a refusal writes nothing.
    std::vector<Region> ranked;
    std::unique_ptr<std::atomic<PixelIndex>[]> slot(
        new (std::nothrow) std::atomic<PixelIndex>[static_cast<std::size_t>(pixelCount)]);
    if (!slot) return false;
    try {
        ranked.resize(static_cast<std::size_t>(chunkRegions.back()));
    } catch (const std::bad_alloc &) {
        return false;
    }
    const PixelIndex none = ~PixelIndex{0};
    parallelChunks(chunks, 0, pixelCount, [&](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t i = begin; i < end; ++i) slot[i].store(none, std::memory_order_relaxed);
    });
    parallelChunks(chunks, 0, pixelCount, [&](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t i = begin; i < end; ++i) {
            if (mask[i] != 0) continue;
            std::int32_t turns = 0;
            const PixelIndex root = findRoot(nodes, static_cast<PixelIndex>(i), turns);
            labels[i] = static_cast<std::int32_t>(root);
            // Pixels come in increasing order, so a chunk writes a root's slot at most
            // once, and not at all when an earlier chunk got there first.
            const auto pixel = static_cast<PixelIndex>(i);
            PixelIndex seen = slot[root].load(std::memory_order_relaxed);
            while (pixel < seen && !slot[root].compare_exchange_weak(seen, pixel, std::memory_order_relaxed)) {
            }
        }
    });
    parallelChunks(chunks, 0, pixelCount, [&](std::int64_t begin, std::int64_t end, int chunk) {
        std::size_t next = static_cast<std::size_t>(chunkRegions[static_cast<std::size_t>(chunk)]);
        for (std::int64_t i = begin; i < end; ++i) {
            if (!isRegionRoot(i)) continue;
            ranked[next++] = {nodes[i].value, slot[i].load(std::memory_order_relaxed),
                              static_cast<PixelIndex>(i)};
        }
    });
    std::sort(ranked.begin(), ranked.end(), [](const Region &a, const Region &b) {
        return a.size != b.size ? a.size > b.size : a.firstPixel < b.firstPixel;
    });
    parallelChunks(chunks, 0, static_cast<std::int64_t>(ranked.size()),
                   [&](std::int64_t begin, std::int64_t end, int) {
                       for (std::int64_t k = begin; k < end; ++k) {
                           slot[ranked[static_cast<std::size_t>(k)].root].store(
                               static_cast<PixelIndex>(k + 1), std::memory_order_relaxed);
                       }
                   });
    parallelChunks(chunks, 0, pixelCount, [&](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t i = begin; i < end; ++i) {
            labels[i] = mask[i] != 0 ? 0
                                     : static_cast<std::int32_t>(
                                           slot[static_cast<std::size_t>(labels[i])].load(std::memory_order_relaxed));
        }
    });
    return true;
}

}  // namespace phasemerge
