// Quality weights. A pixel's score estimates how much its neighbourhood departs from a
// smooth surface, in squared radians, so a link's score (the sum of its two pixels') is
// an estimate of the variance of the phase step across it. Phase noise of standard
// deviation sigma gives a score near 24 sigma^2; a trustworthiness q (coherence,
// magnitude, SNR) typically goes as 1 / sigma. Dividing the score by the square of the
// relative quality therefore keeps it a variance estimate, with the caller's knowledge
// folded in: a pixel of a tenth of the best quality weighs as if its noise were ten times
// larger, and is joined after everything smoother. Being a ratio to the frame's largest
// quality, the weights do not depend on the unit of q.
#include <algorithm>
#include <cmath>
#include <array>

#include "engine.h"
#include "parallel.h"

namespace phasemerge {

bool qualityIsValid(const float *quality, const unsigned char *mask, std::int64_t pixelCount,
                    int workers) {
    const int chunks = stageThreads(workers, pixelCount);
    std::array<char, MAX_STAGE_THREADS> chunkValid;
    chunkValid.fill(1);
    parallelChunks(chunks, 0, pixelCount, [&](std::int64_t begin, std::int64_t end, int chunk) {
        for (std::int64_t i = begin; i < end; ++i) {
            // Written so that NaN fails too.
            if (mask[i] == 0 && !(std::isfinite(quality[i]) && quality[i] >= 0.0f)) {
                chunkValid[static_cast<std::size_t>(chunk)] = 0;
                return;
            }
        }
    });
    return std::all_of(chunkValid.begin(), chunkValid.begin() + chunks, [](char ok) { return ok != 0; });
}

namespace {

float largestClearQuality(const float *quality, const unsigned char *mask,
                          std::int64_t pixelCount, int chunks) {
    std::array<float, MAX_STAGE_THREADS> chunkLargest;
    chunkLargest.fill(0.0f);
    parallelChunks(chunks, 0, pixelCount, [&](std::int64_t begin, std::int64_t end, int chunk) {
        float largest = 0.0f;
        for (std::int64_t i = begin; i < end; ++i) {
            if (mask[i] == 0 && quality[i] > largest) largest = quality[i];
        }
        chunkLargest[static_cast<std::size_t>(chunk)] = largest;
    });
    return *std::max_element(chunkLargest.begin(), chunkLargest.begin() + chunks);
}

}  // namespace

void weightByQuality(float *reliability, const float *quality, const unsigned char *mask,
                     std::int64_t pixelCount, int workers) {
    const int chunks = stageThreads(workers, pixelCount);
    const double largest = largestClearQuality(quality, mask, pixelCount, chunks);
    // No clear pixel has any quality: nothing to prefer, the scores stand.
    if (!(largest > 0.0)) return;
    parallelChunks(chunks, 0, pixelCount, [&](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t i = begin; i < end; ++i) {
            if (mask[i] != 0) continue;
            const double relative = std::max(quality[i] / largest, QUALITY_FLOOR);
            // At relative 1 the quotient is the score itself, exactly.
            reliability[i] = static_cast<float>(reliability[i] / (relative * relative));
        }
    });
}

}  // namespace phasemerge
