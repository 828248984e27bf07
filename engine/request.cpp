#include "request.h"

namespace phasemerge {

int checkRequest(const PhasemergeRequest &request, RequestUse use, int workers) {
    const bool unwrap = use == RequestUse::UNWRAP;
    if (request.frames < 1 || request.depth < 1) return PHASEMERGE_BAD_REQUEST;
    // Residues are counted on 2D frames only, by either entry.
    const bool countsResidues = !unwrap || request.residueCounts;
    if (countsResidues && request.depth != 1) return PHASEMERGE_BAD_REQUEST;
    if (unwrap && request.maskedPixels != PHASEMERGE_MASKED_FILL_MINIMUM &&
        request.maskedPixels != PHASEMERGE_MASKED_KEEP_INPUT) {
        return PHASEMERGE_BAD_REQUEST;
    }
    if (request.smoothWindow != 0 && !smoothWindowIsValid(request.smoothWindow)) {
        return PHASEMERGE_BAD_REQUEST;
    }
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
