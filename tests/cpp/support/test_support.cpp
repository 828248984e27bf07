/*
 * Implements the helpers declared in the header, in three groups. The numeric ones compare floats
 * by bit pattern, wrap phases and locate box positions along an axis. The request ones work as a
 * chain: requestInto sizes the output arrays and points a request at them, runCountingDraws
 * executes it, and expectSameOutputs compares two such results. The last two build reference nodes
 * and links from engine data.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace phasemerge_test {

std::uint32_t bitsOf(float x) {
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

std::uint64_t bitsOf(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

float fromBits(std::uint32_t bits) {
    float x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

bool sameBits(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

float plusTurns(float phase, int turns) {
    return static_cast<float>(static_cast<double>(phase) +
                              static_cast<double>(phasemerge::PHASE_TWO_PI) * turns);
}

// Rounding to float can land just above pi, since the float nearest to pi exceeds it.
float wrapTo(double phi) { return static_cast<float>(std::atan2(std::sin(phi), std::cos(phi))); }

std::int64_t position(std::int64_t centre, std::int64_t offset, std::int64_t extent, bool wraps) {
    const std::int64_t p = centre + offset;
    // The remainder of a negative number is negative in C++, hence the second step: -1 with extent
    // 5 gives -1, then 4, then 4.
    if (wraps) return ((p % extent) + extent) % extent;
    return p >= 0 && p < extent ? p : -1;
}

std::int64_t halfOf(std::int32_t window, std::int64_t extent, bool wraps) {
    std::int64_t half = window / 2;
    // With extent 4 and window 9, half drops from 4 to 1, so the box covers three distinct pixels.
    if (wraps) half = std::min<std::int64_t>(half, (extent - 1) / 2);
    return half;
}

float wrapExact(double phi) {
    // For phi = 4 the floor is 1, giving about -2.283.
    return static_cast<float>(phi - 2.0 * M_PI * std::floor((phi + M_PI) / (2.0 * M_PI)));
}

PhasemergeRequest requestInto(Outputs &outputs, const float *wrapped, const unsigned char *mask,
                              std::size_t count, Sentinels sentinels, bool labels) {
    outputs.out.assign(count, sentinels.out);
    outputs.turns.assign(count, sentinels.counts);
    // Without labels the array keeps its former size, yet expectSameOutputs indexes it for every
    // output. The request holds raw pointers, so the arrays must not be resized before the run.
    if (labels) outputs.labels.assign(count, sentinels.counts);
    PhasemergeRequest request;
    phasemergeDefaultRequest(&request);
    request.wrapped = wrapped;
    request.mask = mask;
    request.out = outputs.out.data();
    request.wrapCounts = outputs.turns.data();
    request.labels = labels ? outputs.labels.data() : nullptr;
    return request;
}

void runCountingDraws(PhasemergeRequest &request, Outputs &outputs) {
    std::srand(99);
    outputs.status = phasemergeUnwrap(&request);
    outputs.nextDraw = std::rand();
}

void expectSameOutputs(const Outputs &expected, const Outputs &actual) {
    // A failed ASSERT leaves only this function; the caller continues.
    ASSERT_EQ(expected.status, actual.status);
    ASSERT_EQ(expected.nextDraw, actual.nextDraw) << "a different number of rand() draws";
    for (std::size_t i = 0; i < expected.out.size(); ++i) {
        ASSERT_EQ(bitsOf(expected.out[i]), bitsOf(actual.out[i])) << "output at " << i;
        ASSERT_EQ(expected.turns[i], actual.turns[i]) << "turns at " << i;
        ASSERT_EQ(expected.labels[i], actual.labels[i]) << "label at " << i;
    }
}

phasemerge_reference::PixelNode lonePixel(phasemerge_reference::PixelRef index) {
    phasemerge_reference::PixelNode p{};
    p.groupSize = 1;
    p.groupHead = p.groupTail = index;
    p.nextInGroup = phasemerge_reference::NO_PIXEL;
    return p;
}

phasemerge_reference::PixelLink referenceLinkOf(const phasemerge::LinkKey &key,
                                                const phasemerge::StepByte *steps,
                                                const phasemerge::Geometry &g) {
    // The step byte is looked up at the link's first pixel, and the axis selects the step within
    // it.
    const std::uint32_t first = phasemerge::linkFirst(key.code);
    return {key.reliability, first, phasemerge::linkSecond(key.code, g),
            phasemerge::stepAlong(steps[first], phasemerge::linkAxis(key.code))};
}

}  // namespace phasemerge_test
