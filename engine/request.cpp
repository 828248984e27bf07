#include "request.h"

#include "fringe_guide.h"

namespace phasemerge {

namespace {

// Whether the order, offset and tile fields of a request are ones the engine knows and
// can combine: tiles cut 2D frames and blocks cut volumes (a block depth for every
// volume; an image, one slice, has no use for it), and give the strict order's result
// only.
bool strictOptionsAreValid(const PhasemergeRequest &request) {
    if (request.order != PHASEMERGE_ORDER_DEFAULT && request.order != PHASEMERGE_ORDER_STRICT) {
        return false;
    }
    if (request.offsets != PHASEMERGE_OFFSETS_DEFAULT &&
        request.offsets != PHASEMERGE_OFFSETS_REGION_FIRST_PIXEL) {
        return false;
    }
    if (request.tileHeight == 0 && request.tileWidth == 0 && request.tileDepth == 0) return true;
    if (request.tileDepth < 0 || (request.depth > 1 && request.tileDepth == 0)) return false;
    return request.tileHeight > 0 && request.tileWidth > 0 &&
           request.order == PHASEMERGE_ORDER_STRICT &&
           request.offsets == PHASEMERGE_OFFSETS_REGION_FIRST_PIXEL;
}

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
    if (unwrap && !strictOptionsAreValid(request)) return PHASEMERGE_BAD_REQUEST;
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
