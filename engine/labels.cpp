// Region labels of a merged frame: regions numbered by decreasing size, ties by first pixel.
#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "allocation.h"
#include "engine.h"
#include "labels.h"
#include "parallel.h"

namespace phasemerge {
namespace {

struct Region {
    std::int32_t size;
    PixelIndex firstPixel;
};

// The scratch: each clear pixel's root, a slot per pixel (the first pixel of the region
// rooted there, then its rank), and the regions in rank order. Regions are at most the
// pixels, so 16 bytes a pixel hold it all, as much as the link table of an image.
struct LabelScratch {
    PixelIndex *roots;
    std::atomic<PixelIndex> *slot;
    Region *ranked;
    explicit LabelScratch(void *memory, std::int64_t pixelCount)
        : roots(static_cast<PixelIndex *>(memory)),
          slot(reinterpret_cast<std::atomic<PixelIndex> *>(roots + pixelCount)),
          ranked(reinterpret_cast<Region *>(slot + pixelCount)) {}
};
static_assert(sizeof(std::atomic<PixelIndex>) == sizeof(PixelIndex), "slots are 4 bytes");
static_assert(sizeof(Region) == 8, "regions are 8 bytes");

int labelChunks(std::int64_t pixelCount, int workers) { return stageThreads(workers, pixelCount); }

// Region labels in passes over the pixels: each pixel's root, and the first pixel of
// every region by an atomic minimum kept in a slot per root; the regions listed in root
// order; their ranks by size, ties by first pixel; each pixel's label through its root's
// rank. Whatever the chunking, each region gets the least of its pixels and the same rank.
void rankRegionsInChunks(const MergeNode *nodes, const unsigned char *mask,
                         std::int64_t pixelCount, void *memory, int chunks) {
    const LabelScratch scratch(memory, pixelCount);
    auto isRegionRoot = [&](std::int64_t i) {
        return mask[i] == 0 && nodes[i].parent == static_cast<PixelIndex>(i);
    };
    std::array<std::int64_t, MAX_STAGE_THREADS + 1> chunkRegions;
    chunkRegions.fill(0);
    const PixelIndex none = ~PixelIndex{0};
    parallelChunks(chunks, 0, pixelCount, [&](std::int64_t begin, std::int64_t end, int chunk) {
        std::int64_t count = 0;
        for (std::int64_t i = begin; i < end; ++i) {
            new (&scratch.slot[i]) std::atomic<PixelIndex>(none);
            count += isRegionRoot(i) ? 1 : 0;
        }
        chunkRegions[static_cast<std::size_t>(chunk) + 1] = count;
    });
    for (int c = 0; c < chunks; ++c) chunkRegions[c + 1] += chunkRegions[c];
    parallelChunks(chunks, 0, pixelCount, [&](std::int64_t begin, std::int64_t end, int) {
        WorkMeter meter;
        for (std::int64_t i = begin; i < end; ++i) {
            if ((i & 4095) == 0) meter.add(4096);
            if (mask[i] != 0) continue;
            std::int32_t turns = 0;
            const PixelIndex root = findRoot(nodes, static_cast<PixelIndex>(i), turns);
            scratch.roots[i] = root;
            // Pixels come in increasing order, so a chunk writes a root's slot at most
            // once, and not at all when an earlier chunk got there first.
            const auto pixel = static_cast<PixelIndex>(i);
            PixelIndex seen = scratch.slot[root].load(std::memory_order_relaxed);
            while (pixel < seen && !scratch.slot[root].compare_exchange_weak(seen, pixel, std::memory_order_relaxed)) {
            }
        }
    });
    parallelChunks(chunks, 0, pixelCount, [&](std::int64_t begin, std::int64_t end, int chunk) {
        std::int64_t next = chunkRegions[static_cast<std::size_t>(chunk)];
        for (std::int64_t i = begin; i < end; ++i) {
            if (!isRegionRoot(i)) continue;
            scratch.ranked[next++] = {nodes[i].value, scratch.slot[i].load(std::memory_order_relaxed)};
        }
    });
    const std::int64_t regions = chunkRegions[static_cast<std::size_t>(chunks)];
    std::sort(scratch.ranked, scratch.ranked + regions, [](const Region &a, const Region &b) {
        return a.size != b.size ? a.size > b.size : a.firstPixel < b.firstPixel;
    });
    parallelChunks(chunks, 0, regions, [&](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t k = begin; k < end; ++k) {
            std::int32_t turns = 0;
            const PixelIndex root = findRoot(nodes, scratch.ranked[k].firstPixel, turns);
            scratch.slot[root].store(static_cast<PixelIndex>(k + 1), std::memory_order_relaxed);
        }
    });
}

void writeLabelsInChunks(const unsigned char *mask, std::int64_t pixelCount, const void *memory,
                         std::int32_t *labels, int chunks) {
    const LabelScratch scratch(const_cast<void *>(memory), pixelCount);
    parallelChunks(chunks, 0, pixelCount, [&](std::int64_t begin, std::int64_t end, int) {
        WorkMeter meter(false);
        for (std::int64_t i = begin; i < end; ++i) {
            if ((i & 4095) == 0) meter.add(4096);
            labels[i] = mask[i] != 0 ? 0
                                     : static_cast<std::int32_t>(
                                           scratch.slot[scratch.roots[i]].load(std::memory_order_relaxed));
        }
    });
}

bool labelWithOwnScratch(const MergeNode *nodes, const unsigned char *mask,
                         std::int64_t pixelCount, std::int32_t *labels, int chunks) {
    void *scratch = allocateBytes(labelScratchBytes(pixelCount));
    if (!scratch) return false;
    rankRegionsInChunks(nodes, mask, pixelCount, scratch, chunks);
    writeLabelsInChunks(mask, pixelCount, scratch, labels, chunks);
    releaseBytes(scratch);
    return true;
}

}  // namespace

std::size_t labelScratchBytes(std::int64_t pixelCount) {
    return static_cast<std::size_t>(pixelCount) * (2 * sizeof(PixelIndex) + sizeof(Region));
}

void rankRegions(const MergeNode *nodes, const unsigned char *mask, std::int64_t pixelCount,
                 void *scratch, int workers) {
    rankRegionsInChunks(nodes, mask, pixelCount, scratch, labelChunks(pixelCount, workers));
}

void writeLabels(const unsigned char *mask, std::int64_t pixelCount, const void *scratch,
                 std::int32_t *labels, int workers) {
    writeLabelsInChunks(mask, pixelCount, scratch, labels, labelChunks(pixelCount, workers));
}

bool labelRegions(const MergeNode *nodes, const unsigned char *mask, std::int64_t pixelCount,
                  std::int32_t *labels, int workers) {
    return labelWithOwnScratch(nodes, mask, pixelCount, labels, labelChunks(pixelCount, workers));
}

bool labelRegionsInChunks(const MergeNode *nodes, const unsigned char *mask,
                          std::int64_t pixelCount, std::int32_t *labels, int chunks) {
    return labelWithOwnScratch(nodes, mask, pixelCount, labels, std::clamp(chunks, 1, MAX_STAGE_THREADS));
}

}  // namespace phasemerge
