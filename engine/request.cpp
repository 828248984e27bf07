#include "request.h"

#include "fringe_guide.h"

namespace phasemerge {

namespace {

bool guideFieldsAreValid(const PhasemergeRequest &request, RequestUse use) {
    switch (use) {
    case RequestUse::COMPONENTS:
        return true;
    case RequestUse::PHASE_NOISE:
        return request.smoothWindow != 0 &&
               guideSettingsAreValid(PHASEMERGE_SMOOTH_FRINGE, request.smoothWindow, request.depth);
    default:
        return guideSettingsAreValid(request.smoothMode, request.smoothWindow, request.depth);
    }
}

}  // namespace

int checkRequest(const PhasemergeRequest &request, RequestUse use, int workers) {
    const bool unwrap = use == RequestUse::UNWRAP;
    if (request.frames < 1 || request.depth < 1) return PHASEMERGE_BAD_REQUEST;
    // Residues, components and the noise map are made of 2D frames only; unwrapping
    // counts residues only when asked to.
    const bool flatOnly = !unwrap || request.residueCounts;
    if (flatOnly && request.depth != 1) return PHASEMERGE_BAD_REQUEST;
    if (unwrap && request.maskedPixels != PHASEMERGE_MASKED_FILL_MINIMUM &&
        request.maskedPixels != PHASEMERGE_MASKED_KEEP_INPUT) {
        return PHASEMERGE_BAD_REQUEST;
    }
    if (!guideFieldsAreValid(request, use)) return PHASEMERGE_BAD_REQUEST;
    if (requestIsEmpty(request)) return PHASEMERGE_OK;
    const int size = frameSizeStatus(request.width, request.height, request.depth);
    if (size != PHASEMERGE_OK) return size;
    if (!request.wrapped || !request.mask || (unwrap && !request.out)) {
        return PHASEMERGE_BAD_REQUEST;
    }
    if (unwrap && request.quality) {
        const std::int64_t pixels = request.frames * frameGeometry(request).pixelCount();
        if (!qualityIsValid(request.quality, request.mask, pixels, workers)) {
            return PHASEMERGE_BAD_REQUEST;
        }
    }
    return PHASEMERGE_OK;
}

Geometry frameGeometry(const PhasemergeRequest &request) {
    Geometry g;
    g.width = request.width;
    g.height = request.height;
    g.depth = request.depth;
    g.wrapX = request.wrapX == 1;
    g.wrapY = request.wrapY == 1;
    g.wrapZ = request.wrapZ == 1;
    return g;
}

}  // namespace phasemerge
