// Region labels of a merged frame (labels.cpp).
#ifndef PHASEMERGE_LABELS_H
#define PHASEMERGE_LABELS_H

#include <cstddef>
#include <cstdint>

namespace phasemerge {

struct MergeNode;

// Region labels: 0 for masked pixels, 1..n by decreasing size, ties by first pixel.
// Returns false when its scratch cannot be allocated.
bool labelRegions(const MergeNode *nodes, const unsigned char *mask, std::int64_t pixelCount,
                  std::int32_t *labels, int workers);
// labelRegions in `chunks` chunks of pixels whatever the frame's size: the same labels.
bool labelRegionsInChunks(const MergeNode *nodes, const unsigned char *mask,
                          std::int64_t pixelCount, std::int32_t *labels, int chunks);

// The same in two steps on scratch of labelScratchBytes(pixelCount) bytes taken by the
// caller: rankRegions ranks the regions in the scratch alone, writeLabels writes the
// labels from it. Neither allocates.
std::size_t labelScratchBytes(std::int64_t pixelCount);
void rankRegions(const MergeNode *nodes, const unsigned char *mask, std::int64_t pixelCount,
                 void *scratch, int workers);
void writeLabels(const unsigned char *mask, std::int64_t pixelCount, const void *scratch,
                 std::int32_t *labels, int workers);

}  // namespace phasemerge

#endif  // PHASEMERGE_LABELS_H
