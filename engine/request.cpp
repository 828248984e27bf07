#include "request.h"

namespace phasemerge {

namespace {

// Whether the order, offset and tile fields of a request are ones the engine knows and
// can combine: tiles cut 2D frames, and give the strict order's result only.
bool strictOptionsAreValid(const PhasemergeRequest &request) {
    if (request.order != PHASEMERGE_ORDER_DEFAULT && request.order != PHASEMERGE_ORDER_STRICT) {
        return false;
    }
    if (request.offsets != PHASEMERGE_OFFSETS_DEFAULT &&
        request.offsets != PHASEMERGE_OFFSETS_REGION_FIRST_PIXEL) {
        return false;
    }
    if (request.tileHeight == 0 && request.tileWidth == 0) return true;
    return request.tileHeight > 0 && request.tileWidth > 0 && request.depth == 1 &&
           request.order == PHASEMERGE_ORDER_STRICT &&
           request.offsets == PHASEMERGE_OFFSETS_REGION_FIRST_PIXEL;
}

}  // namespace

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
