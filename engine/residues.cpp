// Phase residues. Around any closed loop the true phase returns to where it started, so
// the wrapped steps around a 2 x 2 loop sum to zero turns unless noise (or a real
// discontinuity) pushed one step past half a turn. A loop that sums to +-1 is a
// residue: no choice of whole turns makes all four of its steps agree with the data, so
// the unwrapped result is wrong somewhere along a path between residues of opposite
// signs. Their density says how likely the result is to be wrong in places. The steps
// are the engine's own (wrapStepBetween), so a residue is exactly a loop whose links
// the merge cannot all honour.
#include <atomic>
#include <cstring>
#include <vector>

#include "allocation.h"
#include "control.h"
#include "engine.h"
#include "fringe_guide.h"
#include "parallel.h"
#include "request.h"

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
                    const std::int32_t sum = loopResidue(wrapped[i], wrapped[right], wrapped[diagonal], wrapped[below]);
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

std::int32_t loopResidue(float here, float right, float diagonal, float below) {
    return stepTurns(here, right) + stepTurns(right, diagonal) + stepTurns(diagonal, below) +
           stepTurns(below, here);
}

// The chunks add their tallies to shared counts rather than to a table of their own, so
// counting allocates nothing and cannot fail after a map has been written.
ResidueTally countResidues(const float *wrapped, const unsigned char *mask, const Geometry &g,
                           std::int8_t *residues, int workers) {
    std::atomic<std::int64_t> loops{0}, positive{0}, negative{0};
    parallelChunks(stageThreads(workers, g.pixelCount()), 0, g.height, [&](std::int64_t begin, std::int64_t end, int) {
        const ResidueTally part = residuesOfRows(wrapped, mask, g, begin, end, residues);
        loops += part.loops;
        positive += part.positive;
        negative += part.negative;
    });
    ResidueTally total;
    total.loops = loops.load();
    total.positive = positive.load();
    total.negative = negative.load();
    return total;
}

}  // namespace phasemerge

namespace {

int residuesOfRequest(const PhasemergeRequest &request, std::int8_t *residues,
                      PhasemergeResidueCounts &counts) {
    const int workers = phasemerge::resolveWorkers(request.workers);
    const int status = phasemerge::checkRequest(request, phasemerge::RequestUse::RESIDUES, workers);
    if (status != PHASEMERGE_OK) return status;
    auto cancelled = [&] { return request.cancel && phasemerge::flagIsSet(request.cancel); };
    if (cancelled()) return PHASEMERGE_CANCELLED;
    PhasemergeResidueCounts total{0, 0, 0};
    if (phasemerge::requestIsEmpty(request)) {
        counts = total;
        return PHASEMERGE_OK;
    }
    const phasemerge::Geometry g = phasemerge::frameGeometry(request);
    const std::int64_t frameSize = g.pixelCount();
    // Every table is taken before the first count. The map of a stack is gathered apart
    // and reaches the caller once every frame is counted, so that a stop between frames
    // leaves it untouched.
    phasemerge::ScratchVector<float> guide;
    phasemerge::ScratchVector<std::uint64_t> phasors, chunks;
    phasemerge::ScratchVector<std::int8_t> gathered;
    if (request.smoothWindow != 0) {
        guide.resize(static_cast<std::size_t>(frameSize));
        phasors.resize(static_cast<std::size_t>(frameSize) * phasemerge::GUIDE_PHASOR_BYTES / 8);
        chunks.resize((phasemerge::guideChunkBytes(g, workers) + 7) / 8);
    }
    if (residues && request.frames > 1) gathered.resize(static_cast<std::size_t>(request.frames * frameSize));
    std::int8_t *map = gathered.empty() ? residues : gathered.data();
    for (std::int64_t k = 0; k < request.frames; ++k) {
        if (cancelled()) return PHASEMERGE_CANCELLED;
        const std::int64_t offset = k * frameSize;
        const float *phases = request.wrapped + offset;
        if (!guide.empty()) {
            if (request.smoothMode == PHASEMERGE_SMOOTH_BOX) {
                phasemerge::smoothPhasesInto(phases, request.mask + offset, g, request.smoothWindow,
                                             guide.data(), workers, phasors.data(), chunks.data());
            } else if (!phasemerge::makeGuide(phases, request.mask + offset, g, request.smoothWindow,
                                              request.smoothMode, guide.data(), workers)) {
                return PHASEMERGE_NO_MEMORY;
            }
            phases = guide.data();
        }
        const phasemerge::ResidueTally tally = phasemerge::countResidues(
            phases, request.mask + offset, g, map ? map + offset : nullptr, workers);
        total.loops += tally.loops;
        total.positive += tally.positive;
        total.negative += tally.negative;
    }
    if (!gathered.empty()) std::memcpy(residues, gathered.data(), gathered.size());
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
