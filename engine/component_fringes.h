// The fringe sums the trust components read: the guide, noise and fringe rates of one
// box and the noise of a wider one, from one set of phasors and neighbour products.
//
// The values are those of fringeGuide (fringe_guide.h) for each window, bit for bit:
// the same integer sums, taken in another order. Both boxes of a pixel are summed by
// the same worker in one visit, so the phasors and product tables are built once.
#ifndef PHASEMERGE_COMPONENT_FRINGES_H
#define PHASEMERGE_COMPONENT_FRINGES_H

#include <cstdint>

#include "engine.h"

namespace phasemerge {

struct ComponentFringeRequest {
    std::int32_t window = 9;       // the box of guide, noise and rates
    std::int32_t wideWindow = 15;  // the box of wideNoise
    float *guide = nullptr;        // fringeGuide's guide of `window`
    float *noise = nullptr;        // fringeGuide's noise of `window`
    float *rateX = nullptr;        // fringeGuide's rates of `window`
    float *rateY = nullptr;
    float *wideNoise = nullptr;    // fringeGuide's noise of `wideWindow`
    // The box sums in plain C++ even where the processor has wider lanes, or at most
    // four lanes (AVX2) where it has eight (the same values: the tests run every path).
    bool portableRows = false;
    bool fourLanes = false;
};

// Every output must be given; both windows odd, 1 .. MAX_FRINGE_WINDOW. False when the
// scratch cannot be allocated.
bool componentFringes(const float *wrapped, const unsigned char *mask, const Geometry &g,
                      const ComponentFringeRequest &request, int workers);

}  // namespace phasemerge

#endif  // PHASEMERGE_COMPONENT_FRINGES_H
