// The guide that follows the fringes, the per-pixel phase noise, and the trust
// components: internal records and stages (the entries are in phasemerge.h).
//
// A box average of unit phasors cancels a dense fringe pattern: where the phase turns
// by a radian or more per pixel, the phasors of a K x K box point every way. The fringe
// guide first estimates the local fringe rate along each axis, the angle of the sum of
// z(q + 1) conj(z(q)) over a slightly wider box (fringeRateWindow), then turns every phasor of the box back by that plane relative
// to the centre before summing, so the box averages along the fringes.
//
// Every sum is an exact integer sum (phasors and demodulation factors in units of
// 2^-15, products in 64 bits), so the result is the same bit for bit for any summation
// order: the box sums of the neighbour products come from summed-area tables, the
// demodulated sums from row sums, and the per-pixel reference (a plain double loop over
// the box) gives the same integers.
#ifndef PHASEMERGE_FRINGE_GUIDE_H
#define PHASEMERGE_FRINGE_GUIDE_H

#include <cstdint>

#include "engine.h"

namespace phasemerge {

// The widest fringe-guide window: with phasors and factors of at most 2^15, a
// demodulated term stays below 2^46 and a box of 63 x 63 below 2^58.
constexpr std::int32_t MAX_FRINGE_WINDOW = 63;
constexpr std::int32_t MAX_FRINGE_HALF = MAX_FRINGE_WINDOW / 2;
// Scale of the fringe guide's phasors and demodulation factors.
constexpr double FRINGE_SCALE = 32767.0;
// The smallest window that "auto" considers.
constexpr std::int32_t AUTO_SMALLEST_WINDOW = 3;
// Where the neighbour products of the far rate box (fringeRateWindow(9, true), 19 x 19)
// are coherent along both axes (rateIsClear: the area's noise is moderate), "auto"
// considers windows up to AUTO_COHERENT_WINDOW only. Its variance of the mean is already small there, and a wider
// window adds mostly the surface's departure from the plane: a bias at the centre that
// the box's coherence hardly shows, since the estimated variance divides that departure
// by the box's pixel count. Where the products are noisy, the wider boxes are worth it.
constexpr std::int32_t AUTO_COHERENT_WINDOW = 5;
// Where even the best of "auto"'s windows leaves the guide's phase variance above
// AUTO_WIDEN_VARIANCE (rad^2; the mean's phase spread above 0.5 rad), as in a
// decorrelated gap wider than the box, the pixel is doubtful. A second pass treats the
// doubtful pixels as masked: at each doubtful clear pixel the box widens through
// AUTO_WIDER_WINDOWS (then AUTO_FARTHEST_WINDOW, below) and takes the one of least
// variance where that is below the limit
// (ties: the smaller; the widest mostly wins, and should: a narrower box that meets the
// gap's far side in a thin strip of clear pixels looks coherent while it extrapolates
// that strip's rate across the gap).
// A box that reaches enough clear pixels beyond the gap carries the surface across it
// instead of the gap's noise. The gap's own phasors would swamp the few clear ones of
// such a box, in its sum and in its rate, hence the mask; and each wider box is
// demodulated with the rate of the neighbour products inside it, the mean of the
// gradients on the gap's two sides, which for a smooth surface is the slope from one
// side to the other (a rate over a wider box is the mean gradient of an area that may
// bend away, and a slope a tenth of a radian per pixel off puts the banks of a 50-pixel
// gap a turn apart). Where no wider box comes below the limit, the ordinary choice stays.
constexpr double AUTO_WIDEN_VARIANCE = 0.25;
// A wider box counts only where its clear pixels fit its plane with a squared coherence
// of AUTO_WIDE_COHERENCE2 or more (phase noise below about 1.1 rad): the variance of the
// mean of thousands of pixels is small even where the plane does not fit them at all
// (rough terrain), and a smooth guide that is wrong there misleads the unwrapping where
// the noisy one left it to the pixels around.
constexpr double AUTO_WIDE_COHERENCE2 = 0.3;
constexpr std::int32_t AUTO_WIDER_WINDOWS[] = {17, 33, MAX_FRINGE_WINDOW};
// Where none of AUTO_WIDER_WINDOWS qualifies and fewer than a quarter of the widest of
// them (AUTO_FARTHEST_CLEAR_SHARE of its pixel count) are clear, the gap is wider than
// that box: the box of AUTO_FARTHEST_WINDOW is tried, on the same terms. Only there: in
// phase that is noisy throughout (most of the box clear, none of its planes fitting)
// the wider box would fit no better and cost four times the widest's sums.
constexpr std::int32_t AUTO_FARTHEST_WINDOW = 2 * MAX_FRINGE_WINDOW + 1;
constexpr double AUTO_FARTHEST_CLEAR_SHARE = 0.25;
constexpr std::int32_t AUTO_WIDEST_WINDOW = AUTO_FARTHEST_WINDOW;
// The widest box any fringe pass sums: a term below 2^46 (phasors and factors of at
// most 2^15), a row of it below 2^53 (exact in double precision) and the box below 2^60.
constexpr std::int32_t MAX_FRINGE_BOX = AUTO_WIDEST_WINDOW;
constexpr std::int32_t MAX_FRINGE_BOX_HALF = MAX_FRINGE_BOX / 2;

// The fringe rate of a K x K box is estimated over the (K + 4) x (K + 4) box around the
// same centre where that box's neighbour products are coherent (rateIsClear), else over
// the (2K + 1) x (2K + 1) box: noise in the rate makes the guide rough, and over a
// symmetric box the mean gradient of a quadratic phase is its gradient at the centre,
// but wide boxes blur the rate where the gradient varies more than that (terrain).
inline std::int32_t fringeRateWindow(std::int32_t window, bool far) {
    return far ? 2 * window + 1 : window + 4;
}
constexpr double RATE_COHERENCE = 0.5;
// Whether a box sum of neighbour products over `clear` pixels has a mean of magnitude
// RATE_COHERENCE or more (in units of FRINGE_SCALE^2).
bool rateIsClear(std::int64_t re, std::int64_t im, std::int64_t clear);

struct FringePhasor {
    std::int32_t re;
    std::int32_t im;
};
// 0 at masked and non-finite pixels.
FringePhasor fringePhasorOf(float phase, unsigned char maskByte);
// fringePhasorOf for `count` pixels, bit for bit, the libm calls mostly replaced by
// bounded approximations (exact_rounding.h).
void fringePhasorsOf(const float *phase, const unsigned char *mask, FringePhasor *out, std::int64_t count);

// x rounded to the nearest integer, halves away from zero (|x| < 2^31).
inline std::int32_t roundToInt(double x) {
    return static_cast<std::int32_t>(x < 0.0 ? x - 0.5 : x + 0.5);
}

// cos(g d) and sin(g d) for d = 0 .. half in units of FRINGE_SCALE, where g, the fringe
// rate in radians per pixel, is the angle of the box sum of neighbour products (re, im)
// (0 for a zero sum): its unit phasor once, then successive rotations in double
// precision, each rounded once.
void demodulationFactors(std::int64_t re, std::int64_t im, std::int32_t half,
                         std::int32_t *cosines, std::int32_t *sines);

// The squared coherence of a demodulated box sum (re, im, in units of FRINGE_SCALE^3)
// over `clear` pixels, corrected for the bias of a mean of `clear` unit phasors:
// (|mean|^2 - 1/n) / (1 - 1/n); NaN for fewer than two clear pixels.
double demodulatedCoherence2(double re, double im, std::int64_t clear);

// The variance that "auto" minimises: (1 - c) / (2 n c), the phase variance of the mean
// of n phasors of squared coherence c, taken at a cautious c: the estimate c2 less its
// standard error, sqrt(2 c2 (1 - c2) / n) + 1 / n, so that the large scatter of small
// boxes (whose own fitted plane also inflates their coherence) does not win by chance;
// +infinity where that c is not positive.
double autoCriterion(double coherence2, std::int64_t clear);

// Circular standard deviation implied by a squared coherence: sqrt(-ln c2), at most
// that of a uniform phase (pi / sqrt(3)).
float phaseNoiseOf(double coherence2);
// phaseNoiseOf for `count` values (at most ROUNDED_BATCH, exact_rounding.h), bit for bit.
void phaseNoisesOf(const double *coherence2, float *noise, int count);

// How a fringe pass sums its boxes; every path gives the same bits. `lanes`: adjacent
// pixels at once (fringe_guide_lanes.h), in vector registers where the processor runs
// them, eight with AVX-512, else four; `fourLanes`: four in vector registers even where
// the processor runs eight; `plainLanes`: four in plain C++; `perPixel`: one pixel at a
// time, each row of a box in one loop.
enum class FringeRowPath { lanes, fourLanes, plainLanes, perPixel };

// Options of one fringe pass over a 2D image.
struct FringeRequest {
    std::int32_t window = 5;  // K, or the largest K of the choice with chooseWindow (then
                              // doubtful pixels may take AUTO_WIDER_WINDOWS beyond it)
    bool chooseWindow = false;
    float *guide = nullptr;     // optional: the guide (the input at masked pixels)
    float *noise = nullptr;     // optional: phaseNoiseOf the demodulated K box (NaN masked)
    std::int8_t *windows = nullptr;  // optional: the window chosen at every pixel (0 masked)
    // Optional: the fringe rates along x and y (radians per pixel) that demodulated the
    // box, from the rounded factors of one pixel's step (0 masked).
    float *rateX = nullptr;
    float *rateY = nullptr;
    FringeRowPath rowPath = FringeRowPath::lanes;
};

// The fringe pass over one image (depth 1). False when its scratch cannot be allocated.
bool fringeGuide(const float *wrapped, const unsigned char *mask, const Geometry &g,
                 const FringeRequest &request, int workers);

// The demodulated box sums of a volume. A phasor's parts and the factors are at most
// 2^15 in magnitude and a box at most MAX_FRINGE_WINDOW (< 2^6) voxels along each axis:
// a row's sum along x stays below 2^(15 + 15 + 1 + 6) and a slice's, the rows turned by
// the y factors, below 2^(37 + 15 + 1 + 6) = 2^59, both in 64 bits; the slices turned by
// the z factors reach 2^(59 + 15 + 1 + 6) = 2^81, hence 128 bits.
__extension__ typedef __int128 VolumeDemodulatedSum;
constexpr int FRINGE_PART_BITS = 15;
constexpr int FRINGE_WINDOW_BITS = 6;
constexpr int VOLUME_SLICE_SUM_BITS = 2 * (FRINGE_PART_BITS + 1 + FRINGE_WINDOW_BITS) + FRINGE_PART_BITS;
constexpr int VOLUME_BOX_SUM_BITS = VOLUME_SLICE_SUM_BITS + FRINGE_PART_BITS + 1 + FRINGE_WINDOW_BITS;
static_assert(FRINGE_SCALE < double(1 << FRINGE_PART_BITS), "phasor parts and factors fit their bits");
static_assert(MAX_FRINGE_WINDOW < (1 << FRINGE_WINDOW_BITS), "a box's side fits its bits");
static_assert(VOLUME_SLICE_SUM_BITS <= 63, "a volume box's slice sums fit 64 bits");
static_assert(VOLUME_BOX_SUM_BITS <= 127, "a volume box's sums fit 128 bits");

// The fringe guide of a volume (depth > 1) into `guide` (the input at masked voxels):
// the rates along x, y and z as in an image, the K x K x K box demodulated by them. False
// when its scratch cannot be allocated.
bool volumeFringeGuide(const float *wrapped, const unsigned char *mask, const Geometry &g, std::int32_t window,
                       float *guide, int workers);

// Whether a guide of this mode and window is defined for frames of this depth.
bool guideSettingsAreValid(std::int32_t mode, std::int32_t window, std::int64_t depth);

// The guide of `mode` (PHASEMERGE_SMOOTH_*) and `window` into `guide`.
bool makeGuide(const float *wrapped, const unsigned char *mask, const Geometry &g,
               std::int32_t window, std::int32_t mode, float *guide, int workers);

}  // namespace phasemerge

#endif  // PHASEMERGE_FRINGE_GUIDE_H
