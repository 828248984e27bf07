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
#include "fringe_lanes.h"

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

// Every special input (zeros, infinities, NaN, angles beyond SCALED_PHASOR_REACH, c2
// outside the open interval NOISE_ROOT_DOMAIN) is left to libm.
constexpr double SCALED_PHASOR_REACH = 8.0;
constexpr double NOISE_ROOT_DOMAIN[2] = {0.03125, 1.0};

// atan2 alone: true with the result where the approximation settles it, false (out
// untouched) where only libm can; and with libm there, the plain form's bits.
bool atan2AsFloatFast(double y, double x, float &out);
inline float atan2AsFloat(double y, double x) {
    float out;
    return atan2AsFloatFast(y, x, out) ? out : atan2AsFloatPlain(y, x);
}

// The plain forms' bits for `count` values at once (at most ROUNDED_BATCH), the
// approximations side by side in vector registers where the processor has them: out[j]
// is atan2AsFloatPlain(y[j], x[j]), scaledPhasorPlain(angles[j]),
// noiseRootPlain(coherence2[j]). Each returns how many values it left to libm (all of
// the noise roots where the processor has no AVX2: libm is faster there).
constexpr int ROUNDED_BATCH = 32;
int atan2AsFloatBatch(const double *y, const double *x, float *out, int count);
int scaledPhasorBatch(const double *angles, FringePhasor *out, int count);
int noiseRootBatch(const double *coherence2, float *out, int count);
// The same in the given lanes (which the processor must run), for tests and benchmarks.
int atan2AsFloatBatch(FringeLanes lanes, const double *y, const double *x, float *out, int count);
int scaledPhasorBatch(FringeLanes lanes, const double *angles, FringePhasor *out, int count);
int noiseRootBatch(FringeLanes lanes, const double *coherence2, float *out, int count);

}  // namespace phasemerge

#endif  // PHASEMERGE_EXACT_ROUNDING_H
