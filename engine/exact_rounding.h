// The libm calls of the fringe passes whose results are rounded at once: atan2 to a
// float, cos and sin scaled to integers, sqrt(-log c2) to a float.
//
// Each fast form computes a cheap approximation y with a proven bound e on its distance
// from libm's own result (the approximation's error, its evaluation in double precision
// and libm's error of at most one unit in the last place, all together), and keeps y's
// rounding only where every value of [y - e, y + e] rounds alike: the rounding is
// monotone, so both ends agreeing settles it, and libm's result, inside that interval,
// rounds the same way. Elsewhere (a few inputs in a hundred thousand, and every special
// input) it calls libm, so every form gives the bits of its plain form below, always.
#ifndef PHASEMERGE_EXACT_ROUNDING_H
#define PHASEMERGE_EXACT_ROUNDING_H

#include <cmath>
#include <cstdint>

#include "fringe_guide.h"

namespace phasemerge {

// The plain forms: the reference that every fast form reproduces bit for bit.
inline float atan2AsFloatPlain(double y, double x) { return static_cast<float>(std::atan2(y, x)); }
inline FringePhasor scaledPhasorPlain(double angle) {
    return FringePhasor{roundToInt(std::cos(angle) * FRINGE_SCALE),
                        roundToInt(std::sin(angle) * FRINGE_SCALE)};
}
inline float noiseRootPlain(double coherence2) {
    return static_cast<float>(std::sqrt(-std::log(coherence2)));
}

// The fast forms alone: true with the result where the approximation settles it, false
// (out untouched) where only libm can. Every special input (zeros, infinities, NaN,
// angles beyond SCALED_PHASOR_REACH, c2 outside NOISE_ROOT_DOMAIN) is left to libm.
bool atan2AsFloatFast(double y, double x, float &out);
constexpr double SCALED_PHASOR_REACH = 8.0;
bool scaledPhasorFast(double angle, FringePhasor &out);
constexpr double NOISE_ROOT_DOMAIN[2] = {0.03125, 1.0};  // open interval
bool noiseRootFast(double coherence2, float &out);

// The fast forms with libm where they cannot settle: the plain forms' bits.
inline float atan2AsFloat(double y, double x) {
    float out;
    return atan2AsFloatFast(y, x, out) ? out : atan2AsFloatPlain(y, x);
}
inline FringePhasor scaledPhasor(double angle) {
    FringePhasor out;
    return scaledPhasorFast(angle, out) ? out : scaledPhasorPlain(angle);
}
inline float noiseRoot(double coherence2) {
    float out;
    return noiseRootFast(coherence2, out) ? out : noiseRootPlain(coherence2);
}

// atan2AsFloat(y[j], x[j]) into out[j] for j < count (at most ATAN2_BATCH), the
// approximations side by side in vector registers where the processor has them.
constexpr int ATAN2_BATCH = 32;
void atan2AsFloatBatch(const double *y, const double *x, float *out, int count);

}  // namespace phasemerge

#endif  // PHASEMERGE_EXACT_ROUNDING_H
