// Stacks of frames through phasemergeUnwrap, and the mode that keeps masked inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "phasemerge.h"
#include "test_support.h"

namespace {

using phasemerge_test::bitsOf;
using phasemerge_test::fromBits;
using phasemerge_test::Outputs;

// Checks that phasemergeUnwrap gives each frame of a stack the result that frame gets alone, and
// that PHASEMERGE_MASKED_KEEP_INPUT hands masked inputs back bit for bit. makeStack builds noisy
// wrapped ramps with scattered masked pixels, unwrap sends them through the library and gathers
// the outputs, and the tests compare one run with another. Frames lie one after another in every
// array, so frame f starts at f * width * height. The rand test also depends on the C library's
// global rand state, so the order of its calls matters.
struct Stack {
    int width, height, frames;
    std::vector<float> phase;
    std::vector<unsigned char> mask;
};

// Frames that differ from one another (slope, noise, mask), so a frame unwrapped with a
// neighbour's data or seed comes out different.
Stack makeStack(int width, int height, int frames, unsigned rngSeed) {
    std::mt19937 rng(rngSeed);
    std::normal_distribution<float> noise(0.0f, 0.5f);
    Stack stack{width, height, frames, {}, {}};
    // The cast comes first so that the whole product is computed in std::size_t rather than int.
    const std::size_t count = static_cast<std::size_t>(width) * height * frames;
    stack.phase.resize(count);
    stack.mask.assign(count, 0);
    for (int f = 0; f < frames; ++f) {
        for (int r = 0; r < height; ++r) {
            for (int c = 0; c < width; ++c) {
                // Row-major within a frame, frames in sequence: with 40 x 30 frames, f = 1, r = 2,
                // c = 3 gives (30 + 2) * 40 + 3 = 1283.
                const std::size_t i = (static_cast<std::size_t>(f) * height + r) * width + c;
                const double truth = 0.3 * (f + 1) * c + 0.2 * r + noise(rng);
                // Wraps the ramp into -pi to pi: a truth of 4.0 becomes about -2.283, one turn
                // less.
                stack.phase[i] = static_cast<float>(std::atan2(std::sin(truth), std::cos(truth)));
                // About one pixel in 17 is masked, with a value from 1 to 3, so a mask test that
                // accepts just 1 would show up.
                if (rng() % 17 == 0) stack.mask[i] = static_cast<unsigned char>(1 + rng() % 3);
            }
        }
    }
    return stack;
}

Outputs unwrap(const float *phase, const unsigned char *mask, int width, int height, int frames,
               int workers, int useSeed, int maskedPixels = PHASEMERGE_MASKED_FILL_MINIMUM) {
    const std::size_t count = static_cast<std::size_t>(width) * height * frames;
    Outputs result;
    PhasemergeRequest request = phasemerge_test::requestInto(result, phase, mask, count, {-99.0f, -99});
    request.width = width;
    request.height = height;
    request.frames = frames;
    request.useSeed = useSeed;
    // Set even when useSeed is 0. WorksInPlace repeats this number in its own request, because its
    // result is compared with one from here.
    request.seed = 77;
    request.workers = workers;
    request.maskedPixels = maskedPixels;
    result.status = phasemergeUnwrap(&request);
    return result;
}

// Compares bits, so -0.0 differs from +0.0 and a NaN equals itself. A failed ASSERT leaves just
// this helper: the first differing pixel is reported and the calling test goes on to its next
// frame.
void expectFrameEqual(const Outputs &stack, std::size_t offset, const Outputs &alone) {
    for (std::size_t i = 0; i < alone.out.size(); ++i) {
        ASSERT_EQ(bitsOf(stack.out[offset + i]), bitsOf(alone.out[i])) << "pixel " << i;
        ASSERT_EQ(stack.turns[offset + i], alone.turns[i]) << "pixel " << i;
        ASSERT_EQ(stack.labels[offset + i], alone.labels[i]) << "pixel " << i;
    }
}

TEST(Frames, EachFrameOfAStackEqualsThatImageAlone) {
    struct Row {
        int width, height, frames, workers;
    };
    // More workers than frames (threads left over for each frame's stages), fewer, and
    // a count that does not divide.
    const Row rows[] = {{40, 30, 3, 1}, {40, 30, 3, 2}, {40, 30, 3, 5}, {17, 61, 4, 3}, {64, 8, 2, 4}};
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.frames) + " frames of " + std::to_string(row.width) + "x" +
                     std::to_string(row.height) + ", workers " + std::to_string(row.workers));
        const Stack stack = makeStack(row.width, row.height, row.frames, 5u + row.workers);
        const Outputs all = unwrap(stack.phase.data(), stack.mask.data(), row.width, row.height,
                                   row.frames, row.workers, 1);
        ASSERT_EQ(all.status, PHASEMERGE_OK);
        const std::size_t frameSize = static_cast<std::size_t>(row.width) * row.height;
        for (int f = 0; f < row.frames; ++f) {
            SCOPED_TRACE("frame " + std::to_string(f));
            // The lone run uses one worker and the same seed as the stack, so equality requires
            // every frame to start from that seed, whatever the number of workers.
            const Outputs alone = unwrap(stack.phase.data() + f * frameSize, stack.mask.data() + f * frameSize,
                                         row.width, row.height, 1, 1, 1);
            expectFrameEqual(all, f * frameSize, alone);
        }
    }
}

TEST(Frames, FramesDrawingFromRandContinueItsSequenceInFrameOrder) {
    const int width = 23, height = 19, frames = 3;
    const Stack stack = makeStack(width, height, frames, 11);
    const std::size_t frameSize = static_cast<std::size_t>(width) * height;
    for (int workers : {1, 3}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        std::srand(5);
        const Outputs all = unwrap(stack.phase.data(), stack.mask.data(), width, height, frames, workers, 0);
        // Must be drawn before the srand below resets the sequence; it records where the stack
        // left it.
        const int nextAfterStack = std::rand();
        ASSERT_EQ(all.status, PHASEMERGE_OK);
        // Seeded once, outside the loop, so that each lone frame picks up the sequence where the
        // previous one stopped.
        std::srand(5);
        for (int f = 0; f < frames; ++f) {
            SCOPED_TRACE("frame " + std::to_string(f));
            const Outputs alone = unwrap(stack.phase.data() + f * frameSize, stack.mask.data() + f * frameSize,
                                         width, height, 1, 1, 0);
            expectFrameEqual(all, f * frameSize, alone);
        }
        // Equal next values show that the stack moved the sequence on as far as the separate runs
        // did together, neither drawing extra numbers nor skipping some.
        ASSERT_EQ(nextAfterStack, std::rand());
    }
}

TEST(MaskedKeepInput, MaskedPixelsKeepTheirInputBitsAndClearOnesAreAsByDefault) {
    // Inputs whose bits the default rule would change: -0.0 (comes back +0.0 there), NaN
    // payloads of both signs, a signalling NaN, a value beyond one turn, an infinity.
    const std::uint32_t specials[] = {0x80000000u, 0x7fc01234u, 0xffc00abcu, 0x7f800001u,
                                      bitsOf(10.0f), 0xff800000u};
    struct Row {
        int width, height, frames, workers;
    };
    const Row rows[] = {{9, 7, 1, 1}, {9, 7, 1, 3}, {31, 12, 3, 2}};
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.frames) + " frames of " + std::to_string(row.width) + "x" +
                     std::to_string(row.height) + ", workers " + std::to_string(row.workers));
        Stack stack = makeStack(row.width, row.height, row.frames, 3);
        std::size_t special = 0;
        for (std::size_t i = 0; i < stack.mask.size(); ++i) {
            // Every fifth pixel is masked on top of the random ones. Even the 9 x 7 image then has
            // at least 13 masked pixels, enough to use all six specials twice.
            if (stack.mask[i] != 0 || i % 5 == 0) {
                // Varies the nonzero mask value: i = 15 gets 1, i = 10 gets 2 and i = 5 gets 7.
                stack.mask[i] = static_cast<unsigned char>(i % 3 == 0 ? 1 : (i % 3 == 1 ? 2 : 7));
                stack.phase[i] = fromBits(specials[special++ % 6]);
            }
        }
        const Outputs kept = unwrap(stack.phase.data(), stack.mask.data(), row.width, row.height,
                                    row.frames, row.workers, 1, PHASEMERGE_MASKED_KEEP_INPUT);
        // Same input and seed with the default rule, as the reference for the clear pixels.
        const Outputs plain = unwrap(stack.phase.data(), stack.mask.data(), row.width, row.height,
                                     row.frames, row.workers, 1, PHASEMERGE_MASKED_FILL_MINIMUM);
        ASSERT_EQ(kept.status, PHASEMERGE_OK);
        ASSERT_EQ(plain.status, PHASEMERGE_OK);
        for (std::size_t i = 0; i < stack.mask.size(); ++i) {
            if (stack.mask[i] != 0) {
                ASSERT_EQ(bitsOf(kept.out[i]), bitsOf(stack.phase[i])) << "masked pixel " << i;
                ASSERT_EQ(kept.turns[i], 0) << "masked pixel " << i;
                ASSERT_EQ(kept.labels[i], 0) << "masked pixel " << i;
            } else {
                ASSERT_EQ(bitsOf(kept.out[i]), bitsOf(plain.out[i])) << "clear pixel " << i;
                ASSERT_EQ(kept.turns[i], plain.turns[i]) << "clear pixel " << i;
                ASSERT_EQ(kept.labels[i], plain.labels[i]) << "clear pixel " << i;
            }
        }
    }
}

TEST(MaskedKeepInput, WorksInPlace) {
    Stack stack = makeStack(12, 10, 2, 9);
    stack.phase[0] = -0.0f;
    stack.mask[0] = 1;
    // Copied after pixel 0 is changed, so both runs see the same input, while stack.phase stays
    // intact for the separate run.
    std::vector<float> inPlace = stack.phase;
    const Outputs separate = unwrap(stack.phase.data(), stack.mask.data(), 12, 10, 2, 2, 1,
                                    PHASEMERGE_MASKED_KEEP_INPUT);
    PhasemergeRequest request;
    phasemergeDefaultRequest(&request);
    request.wrapped = inPlace.data();
    // Input and output share one buffer, so a masked value overwritten during the work could not
    // be read again from wrapped.
    request.out = inPlace.data();
    request.mask = stack.mask.data();
    request.width = 12;
    request.height = 10;
    request.frames = 2;
    request.seed = 77;
    request.workers = 2;
    request.maskedPixels = PHASEMERGE_MASKED_KEEP_INPUT;
    ASSERT_EQ(phasemergeUnwrap(&request), PHASEMERGE_OK);
    for (std::size_t i = 0; i < inPlace.size(); ++i) ASSERT_EQ(bitsOf(inPlace[i]), bitsOf(separate.out[i])) << i;
    // Checked as bits because -0.0f == 0.0f holds, so comparing floats would miss a lost sign.
    EXPECT_EQ(bitsOf(inPlace[0]), 0x80000000u);
}

}  // namespace
