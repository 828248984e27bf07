// Phase residues. Around any closed loop the true phase returns to where it started, so
// the wrapped steps around a 2 x 2 loop sum to zero turns unless noise (or a real
// discontinuity) pushed one step past half a turn. A loop that sums to +-1 is a
// residue: no choice of whole turns makes all four of its steps agree with the data, so
// the unwrapped result is wrong somewhere along a path between residues of opposite
// signs. Their density says how likely the result is to be wrong in places. The steps
// are the engine's own (wrapStepBetween), so a residue is exactly a loop whose links
// the merge cannot all honour.
#include <algorithm>
#include <vector>

#include "engine.h"
#include "fringe_guide.h"
#include "parallel.h"

namespace phasemerge {
namespace {

// Turns of the wrapped step from `from` to `to`.
std::int32_t stepTurns(float from, float to) { return wrapStepBetween(to, from); }

ResidueTally residuesOfRows(const float *wrapped, const unsigned char *mask, const Geometry &g,
                            std::int64_t rowBegin, std::int64_t rowEnd, std::int8_t *residues) {
    ResidueTally tally;
    const std::int64_t width = g.width;
    const std::int64_t height = g.height;
    for (std::int64_t r = rowBegin; r < rowEnd; ++r) {
        const bool lastRow = r + 1 == height;
        for (std::int64_t c = 0; c < width; ++c) {
            const bool lastColumn = c + 1 == width;
            const std::int64_t i = r * width + c;
            std::int8_t residue = 0;
            if ((!lastRow || g.wrapY) && (!lastColumn || g.wrapX)) {
                const std::int64_t right = lastColumn ? i - c : i + 1;
                const std::int64_t below = lastRow ? c : i + width;
                const std::int64_t diagonal = lastColumn ? below - c : below + 1;
                if (mask[i] == 0 && mask[right] == 0 && mask[below] == 0 && mask[diagonal] == 0) {
                    const std::int32_t sum = stepTurns(wrapped[i], wrapped[right]) +
                                             stepTurns(wrapped[right], wrapped[diagonal]) +
                                             stepTurns(wrapped[diagonal], wrapped[below]) +
                                             stepTurns(wrapped[below], wrapped[i]);
                    residue = static_cast<std::int8_t>(sum);
                    ++tally.loops;
                    if (sum > 0) ++tally.positive;
                    if (sum < 0) ++tally.negative;
                }
            }
            if (residues) residues[i] = residue;
        }
    }
    return tally;
}

}  // namespace

ResidueTally countResidues(const float *wrapped, const unsigned char *mask, const Geometry &g,
                           std::int8_t *residues, int workers) {
    const int chunks = std::max(workers, 1);
    std::vector<ResidueTally> chunkTally(static_cast<std::size_t>(chunks));
    parallelChunks(chunks, 0, g.height, [&](std::int64_t begin, std::int64_t end, int chunk) {
        chunkTally[static_cast<std::size_t>(chunk)] =
            residuesOfRows(wrapped, mask, g, begin, end, residues);
    });
    ResidueTally total;
    for (const ResidueTally &part : chunkTally) {
        total.loops += part.loops;
        total.positive += part.positive;
        total.negative += part.negative;
    }
    return total;
}

}  // namespace phasemerge

namespace {

int residuesOfRequest(const PhasemergeRequest &request, std::int8_t *residues,
                      PhasemergeResidueCounts &counts) {
    if (!request.wrapped || !request.mask || request.frames < 1 || request.depth != 1) {
        return PHASEMERGE_BAD_REQUEST;
    }
    if (!phasemerge::guideSettingsAreValid(request.smoothMode, request.smoothWindow, 1)) {
        return PHASEMERGE_BAD_REQUEST;
    }
    const int size = phasemerge::frameSizeStatus(request.width, request.height, 1);
    if (size != PHASEMERGE_OK) return size;
    PhasemergeResidueCounts total{0, 0, 0};
    if (request.width < 1 || request.height < 1) {
        counts = total;
        return PHASEMERGE_OK;
    }
    phasemerge::Geometry g;
    g.width = request.width;
    g.height = request.height;
    g.wrapX = request.wrapX == 1;
    g.wrapY = request.wrapY == 1;
    const std::int64_t frameSize = g.pixelCount();
    const int workers = phasemerge::resolveWorkers(request.workers);
    std::vector<float> guide;
    if (request.smoothWindow != 0) guide.resize(static_cast<std::size_t>(frameSize));
    for (std::int64_t k = 0; k < request.frames; ++k) {
        const std::int64_t offset = k * frameSize;
        const float *phases = request.wrapped + offset;
        if (!guide.empty()) {
            if (!phasemerge::makeGuide(phases, request.mask + offset, g, request.smoothWindow,
                                       request.smoothMode, guide.data(), workers)) {
                return PHASEMERGE_NO_MEMORY;
            }
            phases = guide.data();
        }
        const phasemerge::ResidueTally tally = phasemerge::countResidues(
            phases, request.mask + offset, g, residues ? residues + offset : nullptr, workers);
        total.loops += tally.loops;
        total.positive += tally.positive;
        total.negative += tally.negative;
    }
    counts = total;
    return PHASEMERGE_OK;
}

}  // namespace

extern "C" int phasemergeResidues(const PhasemergeRequest *request, int8_t *residues,
                                  PhasemergeResidueCounts *counts) {
    if (!request || !counts) return PHASEMERGE_BAD_REQUEST;
    try {
        return residuesOfRequest(*request, residues, *counts);
    } catch (...) {
        return PHASEMERGE_NO_MEMORY;
    }
}
