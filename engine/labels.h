// Region labels of a merged frame (labels.cpp).
#ifndef PHASEMERGE_LABELS_H
#define PHASEMERGE_LABELS_H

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

}  // namespace phasemerge

#endif  // PHASEMERGE_LABELS_H
