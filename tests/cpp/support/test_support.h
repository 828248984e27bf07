// What the C++ tests share: bit-level comparisons of floats, phases wrapped the way a
// measurement delivers them, requests to phasemergeUnwrap whose outputs land in arrays
// pre-filled with sentinels (so that a slot the engine never writes shows), and the
// engine's tables restated as the reference's.
#ifndef PHASEMERGE_TEST_SUPPORT_H
#define PHASEMERGE_TEST_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "engine.h"
#include "phasemerge.h"
#include "reference_engine.h"

namespace phasemerge_test {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Phases at the edges of the engine's rules, for random images to carry here and there:
// NaN, both infinities, negative zero and pi in single precision (just above pi).
const float kSpecialPhases[] = {kNaN, kInf, -kInf, -0.0f, 3.14159274f};
const unsigned kSpecialPhaseCount = sizeof kSpecialPhases / sizeof kSpecialPhases[0];

std::uint32_t bitsOf(float x);
std::uint64_t bitsOf(double x);
float fromBits(std::uint32_t bits);

// The same length and the same bits in every element (NaN payloads and signed zeros
// included).
bool sameBits(const std::vector<float> &a, const std::vector<float> &b);

// A phase plus whole turns, formed the way the unwrapped output is defined: double
// product and sum, one rounding to single precision.
float plusTurns(float phase, int turns);

// Wraps an exact phase into [-pi, pi] through its phasor.
float wrapTo(double phi);

// Wraps an exact phase into [-pi, pi) by whole turns of 2 pi in double precision.
float wrapExact(double phi);

// The plain references' boxes along one axis of `extent`: where the box around `centre`
// reaches at `offset` (across the edge where the axis wraps, else -1 past it), and a
// window's half-width, cut where the axis wraps so that no pixel counts twice.
std::int64_t position(std::int64_t centre, std::int64_t offset, std::int64_t extent, bool wraps);
std::int64_t halfOf(std::int32_t window, std::int64_t extent, bool wraps);

// Everything phasemergeUnwrap writes, and what rand() gives right after the call.
struct Outputs {
    int status = -1;
    std::vector<float> out;
    std::vector<std::int32_t> turns, labels;
    int nextDraw = 0;  // equal draw counts give equal values
};

// Values the output arrays hold before a call.
struct Sentinels {
    float out = -7.0f;
    std::int32_t counts = -7;  // turns and labels
};

// A request with the engine's defaults that reads `wrapped` and `mask` (`count`
// elements) and writes into `outputs`, whose arrays are sized and filled with the
// sentinels first; without `labels` the request asks for none.
PhasemergeRequest requestInto(Outputs &outputs, const float *wrapped, const unsigned char *mask,
                              std::size_t count, Sentinels sentinels = {}, bool labels = true);

// Runs the request after srand(99) and records the status and the next rand() value.
void runCountingDraws(PhasemergeRequest &request, Outputs &outputs);

// Status, draw count, output bits, turns and labels equal, element for element (a fatal
// failure at the first difference).
void expectSameOutputs(const Outputs &expected, const Outputs &actual);

// A pixel as the reference's seeding leaves it before its phase, score and flags: a group
// of one, without turns.
phasemerge_reference::PixelNode lonePixel(phasemerge_reference::PixelRef index);

// An engine link as the reference states it: its score, both pixels and the wrap step.
phasemerge_reference::PixelLink referenceLinkOf(const phasemerge::LinkKey &key,
                                                const phasemerge::StepByte *steps,
                                                const phasemerge::Geometry &g);

}  // namespace phasemerge_test

#endif
