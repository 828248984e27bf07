// The shipped engine against the frozen reference, bit for bit: output, turns, labels and
// the number of rand() draws, on many random images and for several worker counts.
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
#include "reference_engine.h"
#include "test_support.h"

namespace {

using phasemerge_test::bitsOf;
using phasemerge_test::Outputs;
using phasemerge_test::wrapTo;

// One test image. The phase and mask are row-major with width * height entries, so pixel (r, c)
// sits at r * width + c. The text from describe() goes into the failure traces and holds only the
// size and the two flags.
struct Image {
    int width = 0, height = 0, wrapX = 0, wrapY = 0;
    std::vector<float> phase;
    std::vector<unsigned char> mask;
    std::string describe() const {
        return std::to_string(width) + "x" + std::to_string(height) + " flags " +
               std::to_string(wrapX) + "," + std::to_string(wrapY);
    }
};

// Random images of the kinds that stress the order: smooth surfaces with noise, flat and
// ramp images (many equal scores), quantised phases, pure noise, NaN and infinities.
Image randomImage(std::mt19937 &rng, int maxSide) {
    std::uniform_int_distribution<int> side(1, maxSide);
    std::uniform_int_distribution<int> kindOf(0, 5);
    const int flagValues[] = {0, 1, 2, -1};
    Image image;
    image.width = side(rng);
    image.height = side(rng);
    // One image in five gets a width of 1 to 3, and the height is drawn separately, so single
    // rows, single columns and even 1x1 images occur.
    if (rng() % 5 == 0) image.width = 1 + static_cast<int>(rng() % 3);   // thin
    if (rng() % 5 == 0) image.height = 1 + static_cast<int>(rng() % 3);  // thin
    image.wrapX = flagValues[rng() % 4];
    image.wrapY = flagValues[rng() % 4];
    // The cast comes first so that the product is formed in size_t and not in int.
    const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
    image.phase.resize(count);
    image.mask.assign(count, 0);
    const int kind = kindOf(rng);
    // The noise deviation is one of 0.2, 0.4, 0.6, 0.8 or 1.0.
    std::normal_distribution<double> noise(0.0, 0.2 + 0.2 * (rng() % 5));
    std::uniform_real_distribution<double> uniform(-3.2, 3.2);
    const double slopeX = (rng() % 7) * 0.4, slopeY = (rng() % 5) * 0.5;
    for (int r = 0; r < image.height; ++r) {
        for (int c = 0; c < image.width; ++c) {
            const std::size_t i = static_cast<std::size_t>(r) * image.width + c;
            double value = 0.0;
            switch (kind) {
            case 0: value = slopeX * c + slopeY * r + noise(rng); break;
            case 1: value = 0.25; break;                                  // flat
            case 2: value = 0.5 * c; break;                               // ramp
            case 3: value = uniform(rng); break;                          // pure noise
            // Gives one of four levels: -2.25, -0.75, 0.75 or 2.25, so many pixels tie exactly.
            case 4: value = (rng() % 4) * 1.5 - 2.25; break;              // quantised
            // The amplitude of 12 is well over pi, so this surface wraps several times on larger
            // images.
            default: value = 3.0 * std::sin(0.3 * c) * std::cos(0.2 * r) * 4 + noise(rng);
            }
            image.phase[i] = wrapTo(value);
        }
    }
    // Masked pixels carry different non-zero bytes, so the two engines must also agree on mask
    // values other than 1.
    const unsigned char maskBytes[] = {1, 2, 7};
    const int maskDensity = static_cast<int>(rng() % 4);  // none, sparse, some, many
    for (std::size_t i = 0; i < count; ++i) {
        // Densities 1, 2 and 3 mask about one pixel in 12, 6 and 4. The test for zero has to come
        // first, since 12 / maskDensity would otherwise divide by zero.
        if (maskDensity > 0 && rng() % (12 / maskDensity) == 0) image.mask[i] = maskBytes[rng() % 3];
        // Special values are stored after the wrapping loop, so they reach the engines as they
        // stand and not through wrapTo. They can land on masked pixels too.
        if (rng() % 97 == 0) {
            image.phase[i] = phasemerge_test::kSpecialPhases[rng() % phasemerge_test::kSpecialPhaseCount];
        }
    }
    return image;
}

// These are the values runReference fills its buffers with. Keep the two in step: a pixel that
// neither engine writes should look the same on both sides.
const phasemerge_test::Sentinels kSentinels{12345.0f, -7};

Outputs runReference(const Image &image, bool seeded, unsigned seed) {
    Outputs result;
    const std::size_t count = image.phase.size();
    result.out.assign(count, 12345.0f);
    result.turns.assign(count, -7);
    result.labels.assign(count, -7);
    // The fixed seed makes nextDraw below show how many draws the call made: after three draws it
    // is the fourth value of the sequence. Nothing else may call rand() in between.
    std::srand(99);
    result.status = reference_unwrap2DExtended(image.phase.data(), result.out.data(), image.mask.data(),
                                               image.width, image.height, image.wrapX, image.wrapY,
                                               seeded ? 1 : 0, seed, result.turns.data(),
                                               result.labels.data());
    result.nextDraw = std::rand();
    return result;
}

Outputs runEngine(const Image &image, bool seeded, unsigned seed, int workers) {
    Outputs result;
    PhasemergeRequest request = phasemerge_test::requestInto(result, image.phase.data(), image.mask.data(),
                                                             image.phase.size(), kSentinels);
    request.width = image.width;
    request.height = image.height;
    request.wrapX = image.wrapX;
    request.wrapY = image.wrapY;
    request.useSeed = seeded ? 1 : 0;
    request.seed = seed;
    request.workers = workers;
    phasemerge_test::runCountingDraws(request, result);
    return result;
}

// One generator supplies the images, the seeded flag and the seeds, so image n is the same on each
// run with the same arguments. Adding or removing a draw in randomImage changes the images that
// follow.
void compareMany(unsigned rngSeed, int images, int maxSide, std::initializer_list<int> workerCounts) {
    std::mt19937 rng(rngSeed);
    for (int n = 0; n < images; ++n) {
        const Image image = randomImage(rng, maxSide);
        // About two images in three use the seed and the rest draw from rand(). The seed is drawn
        // either way.
        const bool seeded = rng() % 3 != 0;
        const unsigned seed = static_cast<unsigned>(rng());
        SCOPED_TRACE("image " + std::to_string(n) + ": " + image.describe() +
                     (seeded ? " seeded" : " rand()"));
        // The reference runs once per image, and each worker count is compared with that one
        // result.
        const Outputs expected = runReference(image, seeded, seed);
        for (int workers : workerCounts) {
            SCOPED_TRACE("workers " + std::to_string(workers));
            phasemerge_test::expectSameOutputs(expected, runEngine(image, seeded, seed, workers));
            // A fatal assertion inside a helper leaves only that helper, so the loop has to ask
            // for it and stop here; otherwise one fault would be reported for image after image.
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

TEST(Differential, SmallImagesMatchTheReferenceForEveryWorkerCount) {
    compareMany(1, 1500, 12, {1, 2, 3});
}

TEST(Differential, MediumImagesMatchTheReference) { compareMany(2, 150, 120, {1, 3}); }

TEST(Differential, LargerImagesMatchTheReference) { compareMany(3, 6, 400, {1, 4}); }

// The plain entry has no seed, turns or labels to compare, so this checks the output bits and the
// position in the rand() sequence, starting both engines from the same srand.
TEST(Differential, PlainEntryMatchesTheReferenceDrawForDraw) {
    std::mt19937 rng(4);
    for (int n = 0; n < 200; ++n) {
        const Image image = randomImage(rng, 40);
        SCOPED_TRACE(image.describe());
        const std::size_t count = image.phase.size();
        // The fills differ on purpose: a pixel that both engines leave unwritten reads 1 against 2
        // and fails.
        std::vector<float> expected(count, 1.0f), actual(count, 2.0f);
        std::vector<float> phase = image.phase;
        std::vector<unsigned char> mask = image.mask;
        std::srand(7);
        reference_unwrap2D(phase.data(), expected.data(), mask.data(), image.width, image.height,
                           image.wrapX, image.wrapY);
        const int expectedNext = std::rand();
        std::srand(7);
        unwrap2D(phase.data(), actual.data(), mask.data(), image.width, image.height, image.wrapX,
                 image.wrapY);
        ASSERT_EQ(expectedNext, std::rand());
        // Comparing bits lets equal NaNs match and tells -0 from 0, which == would do the other
        // way round.
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(bitsOf(expected[i]), bitsOf(actual[i]));
    }
}

}  // namespace

namespace {

// Large images, outside the quick suite (disabled here; `make large-differential` runs
// them): a smooth surface spanning tens of radians with noise, and uniform random phase,
// with and without a sparse mask, on one and several workers.
Image largeImage(int side, bool noisy, bool masked, unsigned rngSeed) {
    std::mt19937 rng(rngSeed);
    std::normal_distribution<double> noise(0.0, 0.6);
    std::uniform_real_distribution<double> uniform(-3.14159, 3.14159);
    Image image;
    image.width = side;
    image.height = side + 3;  // not square, so rows and columns are not confused
    const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
    image.phase.resize(count);
    image.mask.assign(count, 0);
    for (int r = 0; r < image.height; ++r) {
        for (int c = 0; c < image.width; ++c) {
            const double x = static_cast<double>(c) / side, y = static_cast<double>(r) / side;
            // With noisy set this is the smooth surface plus noise; without it the phase is purely
            // random and has no underlying surface.
            const double truth = noisy ? 40 * (x - 0.5) * (x - 0.5) + 30 * std::sin(3 * y) + 10 * x * y + noise(rng)
                                       : uniform(rng);
            const std::size_t i = static_cast<std::size_t>(r) * image.width + c;
            image.phase[i] = wrapTo(truth);
            // About one pixel in 50 is masked. The generator is drawn from only when masked is
            // set, so the same seed gives different phases with and without a mask.
            if (masked && rng() % 50 == 0) image.mask[i] = static_cast<unsigned char>(1 + rng() % 2);
        }
    }
    return image;
}

// GoogleTest skips tests whose name starts with DISABLED_ unless it is told to run them as well.
TEST(LargeDifferential, DISABLED_MegapixelImagesMatchTheReference) {
    struct Row {
        int side;
        bool noisy, masked;
        int wrapX, wrapY;
    };
    const Row rows[] = {{1024, true, false, 0, 0}, {1024, false, true, 1, 1}, {2048, true, true, 1, 0},
                        {2048, false, false, 0, 0}};
    unsigned rngSeed = 40;
    for (const Row &row : rows) {
        // The rows use seeds 41 to 44, and the same number then serves as the engines' seed.
        Image image = largeImage(row.side, row.noisy, row.masked, ++rngSeed);
        image.wrapX = row.wrapX;
        image.wrapY = row.wrapY;
        SCOPED_TRACE(image.describe() + (row.noisy ? " noisy" : " random") + (row.masked ? " masked" : ""));
        const Outputs expected = runReference(image, true, rngSeed);
        for (int workers : {1, 4, 15}) {
            SCOPED_TRACE("workers " + std::to_string(workers));
            phasemerge_test::expectSameOutputs(expected, runEngine(image, true, rngSeed, workers));
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

}  // namespace
