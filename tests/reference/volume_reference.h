// Plain reference of the volume method (docs/volumes.md): scoring, links and a whole
// pipeline on the frozen reference's sort and merge, with 16-byte links. Written for
// obviousness, not speed: every voxel is visited with its coordinates and every
// neighbour position is computed from them. Tests compare the engine with it bit for
// bit; it is never shipped.
#ifndef PHASEMERGE_VOLUME_REFERENCE_H
#define PHASEMERGE_VOLUME_REFERENCE_H

#include <cstdint>
#include <vector>

#include "reference_engine.h"

namespace phasemerge_reference {

struct VolumeShape {
    int width = 0, height = 0, depth = 0;
    int wrapX = 0, wrapY = 0, wrapZ = 0;  // on only when exactly 1
    std::size_t voxelCount() const {
        return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
               static_cast<std::size_t>(depth);
    }
};

// Seed scores for every voxel in index order, then the scores of the voxels whose 27
// positions are covered and clear.
std::vector<float> referenceVolumeScores(const float *wrapped, const unsigned char *mask,
                                         const VolumeShape &shape, SeedSource &seeds);

// The links in construction order, each with its score and wrap step.
std::vector<PixelLink> referenceVolumeLinks(const float *wrapped, const unsigned char *mask,
                                            const std::vector<float> &scores,
                                            const VolumeShape &shape);

struct VolumeResult {
    std::vector<float> out;
    std::vector<std::int32_t> turns;
    std::vector<std::int32_t> labels;
};

// The whole unwrapping of one volume. keepMaskedInput: masked voxels get their input
// bits; otherwise mask-1 voxels get the minimum clear output and the other masked
// voxels their input plus zero turns.
VolumeResult referenceUnwrapVolume(const float *wrapped, const unsigned char *mask,
                                   const VolumeShape &shape, SeedSource seeds,
                                   bool keepMaskedInput);

}  // namespace phasemerge_reference

#endif  // PHASEMERGE_VOLUME_REFERENCE_H
