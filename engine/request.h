// A request as the C entries receive it: the checks both entries make, and the frame
// shape it describes.
#ifndef PHASEMERGE_REQUEST_H
#define PHASEMERGE_REQUEST_H

#include <cstdint>

#include "engine.h"
#include "phasemerge.h"

namespace phasemerge {

// What the request is for: each entry checks the fields it uses. PHASE_NOISE reads
// smoothWindow as its noise window; COMPONENTS reads no guide setting.
enum class RequestUse { UNWRAP, RESIDUES, COMPONENTS, PHASE_NOISE };

// PHASEMERGE_OK for a request the entry can run, otherwise its failure code. Nothing is
// written. An empty image (width or height below 1) needs no arrays. For UNWRAP the
// quality weights are checked at every clear pixel, with `workers` threads.
int checkRequest(const PhasemergeRequest &request, RequestUse use, int workers);

// Whether the request's frames hold no pixel: nothing to read or write.
inline bool requestIsEmpty(const PhasemergeRequest &request) {
    return request.width < 1 || request.height < 1;
}

// The shape of each of the request's frames, with its wrap-around flags.
Geometry frameGeometry(const PhasemergeRequest &request);

}  // namespace phasemerge

#endif  // PHASEMERGE_REQUEST_H
