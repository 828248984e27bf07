// Noisy-data options: quality weights, the denoised guide and the residue count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "engine.h"
#include "phasemerge.h"
#include "test_support.h"

namespace {

using phasemerge::PHASE_TWO_PI;
using phasemerge_test::kInf;
using phasemerge_test::kNaN;
using phasemerge_test::wrapExact;
using Result = phasemerge_test::Outputs;

// Pixels are stored row by row, so pixel (r, c) is at r * width + c, and `phase` and `mask` must
// have equal length because count() looks at `phase` alone. A nonzero mask value marks a masked
// pixel. `truth` is filled only by noisySurface.
struct Image {
    int width = 0, height = 0;
    int wrapX = 0, wrapY = 0;
    std::vector<float> phase;
    std::vector<unsigned char> mask;
    std::vector<double> truth;
    std::size_t count() const { return phase.size(); }
};

// A smooth surface spanning several turns plus Gaussian noise of `sigma` radians.
Image noisySurface(int width, int height, double sigma, std::uint32_t seed) {
    Image image;
    image.width = width;
    image.height = height;
    // The fixed seed makes a fixture repeat from run to run. The standard fixes the numbers of
    // mt19937 but not how normal_distribution turns them into samples, so the noise can differ
    // between standard libraries. Tests on these images therefore compare two results or use
    // bounds, not stored pixel values.
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            const double x = static_cast<double>(c) / width, y = static_cast<double>(r) / height;
            // Coordinates are scaled to 0..1, so the surface covers the same range at any size,
            // from about 0.5 to 14 radians, and its steps between neighbours shrink as the image
            // grows. At a width of 96 the steepest horizontal step is near 0.26 radians, so large
            // jumps come from the noise.
            const double truth = 14.0 * std::sin(2.0 * x + 0.5) * std::cos(1.5 * y) + 9.0 * x * y;
            image.truth.push_back(truth);
            // Noise goes in before wrapping while `truth` keeps the clean value, so an unwrapped
            // pixel can be compared with the surface itself and not with its noisy copy.
            image.phase.push_back(wrapExact(truth + sigma * noise(rng)));
        }
    }
    image.mask.assign(image.count(), 0);
    return image;
}

// The defaults mean no weights, no denoised guide and one worker, so run(image, {}) is the plain
// baseline that other results are compared with. `quality` is borrowed: the vector must stay alive
// until run returns.
struct Options {
    const std::vector<float> *quality = nullptr;
    int smooth = 0;
    int workers = 1;
    int maskedPixels = PHASEMERGE_MASKED_FILL_MINIMUM;
};

// The request only points into `image`, `options` and `result`, and lives no longer than this
// call. The status is stored beside the output arrays so that a refused request can be checked for
// untouched buffers as well as for its code.
Result run(const Image &image, const Options &options) {
    Result result;
    PhasemergeRequest request =
        phasemerge_test::requestInto(result, image.phase.data(), image.mask.data(), image.count());
    request.quality = options.quality ? options.quality->data() : nullptr;
    request.width = image.width;
    request.height = image.height;
    request.wrapX = image.wrapX;
    request.wrapY = image.wrapY;
    request.workers = options.workers;
    request.smoothWindow = options.smooth;
    request.maskedPixels = options.maskedPixels;
    result.status = phasemergeUnwrap(&request);
    return result;
}

// Floats are compared by their bytes, so equal NaN patterns match and 0.0 differs from -0.0, which
// operator== would judge the other way round. The byte count comes from `a`, so both results must
// belong to images with the same number of pixels.
bool sameResult(const Result &a, const Result &b) {
    return a.status == b.status && a.turns == b.turns && a.labels == b.labels &&
           std::memcmp(a.out.data(), b.out.data(), a.out.size() * sizeof(float)) == 0;
}

// Clear pixels whose turns against the truth equal the most frequent such difference of
// their region, as a fraction of the clear pixels.
double rightFraction(const Image &image, const Result &result) {
    std::vector<std::vector<long>> perRegion;
    long clear = 0, right = 0;
    std::vector<std::vector<std::pair<long, long>>> counts;
    for (std::size_t i = 0; i < image.count(); ++i) {
        if (image.mask[i] != 0) continue;
        ++clear;
        // The label indexes `counts` directly, so a clear pixel must have a label of zero or more.
        // The table grows as higher labels turn up, and a label that is never seen leaves an empty
        // list that adds nothing below.
        const auto label = static_cast<std::size_t>(result.labels[i]);
        if (counts.size() <= label) counts.resize(label + 1);
        // Rounding absorbs noise of less than half a turn. An output of 14.6 over a truth of 2.0
        // gives 12.6 / 6.283 = 2.005, so 2 turns.
        const long turns = std::lround((result.out[i] - image.truth[i]) / (2.0 * M_PI));
        bool found = false;
        // A linear search is enough here because a region normally has only a handful of distinct
        // turn differences.
        for (auto &entry : counts[label]) {
            if (entry.first == turns) {
                ++entry.second;
                found = true;
            }
        }
        if (!found) counts[label].push_back({turns, 1});
    }
    // Unwrapping fixes a region only up to a constant number of turns, so no particular difference
    // is required. A region with 90 pixels at 2 turns and 10 at 3 turns adds 90 to `right`.
    for (const auto &region : counts) {
        long most = 0;
        for (const auto &entry : region) most = std::max(most, entry.second);
        right += most;
    }
    // An image with no clear pixel counts as fully right, which also avoids dividing by zero.
    return clear ? static_cast<double>(right) / clear : 1.0;
}

// ---------------------------------------------------------------------------------------
// Quality weights

TEST(Quality, EqualQualitiesChangeNothing) {
    Image image = noisySurface(40, 31, 0.9, 3);
    // Two different nonzero mask values, so the comparison also covers images with masked pixels.
    image.mask[200] = 1;
    image.mask[201] = 2;
    const Result plain = run(image, {});
    ASSERT_EQ(plain.status, PHASEMERGE_OK);
    // The extremes matter because only relative quality should count: at 0 there is no positive
    // maximum to divide by, and 1e30 squared is beyond the range of a float.
    for (float level : {1.0f, 0.37f, 0.0f, 1e30f}) {
        const std::vector<float> quality(image.count(), level);
        Options options;
        options.quality = &quality;
        EXPECT_TRUE(sameResult(run(image, options), plain)) << "quality " << level;
    }
}

TEST(Quality, ScalingByAPowerOfTwoChangesNothing) {
    const Image image = noisySurface(48, 40, 1.1, 5);
    std::vector<float> quality(image.count()), scaled(image.count());
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    for (std::size_t i = 0; i < quality.size(); ++i) {
        quality[i] = uniform(rng);
        // Multiplying by 64 changes only the exponent of a float, so each ratio to the largest
        // quality stays the same to the last bit. A factor such as 10 would round, and the bitwise
        // comparison below could then fail for no good reason.
        scaled[i] = quality[i] * 64.0f;
    }
    Options a, b;
    a.quality = &quality;
    b.quality = &scaled;
    const Result weighted = run(image, a);
    ASSERT_EQ(weighted.status, PHASEMERGE_OK);
    EXPECT_TRUE(sameResult(weighted, run(image, b)));
    // And the weights reach the order: on this noisy image they change the result.
    EXPECT_FALSE(sameResult(weighted, run(image, {})));
}

// The expected value is score / q², where q is the quality divided by the largest clear quality
// and is at least 1e-3. For quality 2 of 4, q is 0.5 and 3 becomes 3 / 0.25 = 12; for quality 0, q
// is 1e-3 and 3 becomes 3 / 1e-6 = 3e6.
TEST(Quality, DividesClearScoresBySquaredRelativeQuality) {
    struct Case {
        float score, quality;
        unsigned char mask;
        float expected;
    };
    // The largest clear quality is 4 (the masked 8 does not count).
    const std::vector<Case> cases = {
        {3.0f, 4.0f, 0, 3.0f},                        // the best pixel keeps its score
        {3.0f, 2.0f, 0, 12.0f},                       // half the quality: four times
        {3.0f, 1.0f, 0, 48.0f},
        {3.0f, 0.0f, 0, 3e6f},                        // floored at 1e-3: finite
        {0.0f, 0.0f, 0, 0.0f},                        // never 0 x inf
        {1e7f, 0.0f, 0, 1e13f},                       // seed scores stay finite too
        {3.0f, 8.0f, 1, 3.0f},                        // masked: untouched
        {kNaN, 2.0f, 0, kNaN},                        // NaN scores stay NaN
    };
    std::vector<float> scores, quality;
    std::vector<unsigned char> mask;
    for (const Case &c : cases) {
        scores.push_back(c.score);
        quality.push_back(c.quality);
        mask.push_back(c.mask);
    }
    // The scores are rewritten in place, so the loop below reads its results from the same vector
    // that supplied the input.
    phasemerge::weightByQuality(scores.data(), quality.data(), mask.data(),
                                static_cast<std::int64_t>(cases.size()), 3);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // NaN is unequal to everything, itself included, so it needs its own check.
        if (std::isnan(cases[i].expected)) {
            EXPECT_TRUE(std::isnan(scores[i])) << "case " << i;
        } else {
            EXPECT_FLOAT_EQ(scores[i], cases[i].expected) << "case " << i;
            EXPECT_TRUE(std::isfinite(scores[i])) << "case " << i;
        }
    }
}

// The image has 108 pixels, so pixel 107 tests the very end of the range and pixel 5 is the masked
// one. NaN needs its own case because a test such as q < 0 is false for it, while -0.0 must pass
// because it compares equal to zero.
TEST(Quality, InvalidValuesAtClearPixelsAreRefusedWithNothingWritten) {
    Image image = noisySurface(12, 9, 0.2, 1);
    image.mask[5] = 2;
    struct Case {
        std::size_t pixel;
        float value;
        int status;
    };
    const std::vector<Case> cases = {
        {7, kNaN, PHASEMERGE_BAD_REQUEST},  {7, kInf, PHASEMERGE_BAD_REQUEST},
        {7, -kInf, PHASEMERGE_BAD_REQUEST}, {7, -1e-30f, PHASEMERGE_BAD_REQUEST},
        {107, -2.0f, PHASEMERGE_BAD_REQUEST},
        {5, kNaN, PHASEMERGE_OK},  // masked pixels' quality is never read
        {5, -1.0f, PHASEMERGE_OK}, {7, -0.0f, PHASEMERGE_OK}, {7, 0.0f, PHASEMERGE_OK},
    };
    for (const Case &c : cases) {
        std::vector<float> quality(image.count(), 0.5f);
        quality[c.pixel] = c.value;
        Options options;
        options.quality = &quality;
        // Two workers, so that a bad value must be reported and must stop all writing even when
        // the work is shared out.
        options.workers = 2;
        const Result result = run(image, options);
        EXPECT_EQ(result.status, c.status) << "pixel " << c.pixel << " value " << c.value;
        // The output buffers hold -7 before the call, so finding -7 everywhere shows that the
        // refusal came before the first write.
        if (c.status != PHASEMERGE_OK) {
            EXPECT_EQ(result.out, std::vector<float>(image.count(), -7.0f));
            EXPECT_EQ(result.turns, std::vector<std::int32_t>(image.count(), -7));
        }
    }
}

TEST(Quality, LowQualityPixelsAreJoinedLast) {
    // A 2 x 2 vortex: its four links cannot all hold, and the last one in the order is
    // the one passed over. Whichever pixel has zero quality, both of its links must come
    // after the other two, so the broken link is one of its own.
    const std::vector<float> vortex = {0.0f, 2.0f, -1.0f, -2.2f};
    // Pairs of pixel indices in row order: the two horizontal links, then the two vertical ones.
    const std::size_t links[4][2] = {{0, 1}, {2, 3}, {0, 2}, {1, 3}};
    for (std::size_t poor = 0; poor < 4; ++poor) {
        Image image;
        image.width = image.height = 2;
        image.phase = vortex;
        image.mask.assign(4, 0);
        std::vector<float> quality(4, 0.8f);
        // Only the ratio to 0.8 matters. Zero falls to the floor of the relative quality, which
        // puts this pixel far behind the other three whatever its own phase differences are.
        quality[poor] = 0.0f;
        Options options;
        options.quality = &quality;
        const Result result = run(image, options);
        ASSERT_EQ(result.status, PHASEMERGE_OK);
        int broken = 0;
        for (const auto &link : links) {
            // A link that was honoured differs by its wrapped step, which is at most pi, while the
            // one passed over is a whole turn off. If 0-1 is broken, going round through 2 and 3
            // puts pixel 1 at -4.28 relative to pixel 0, though the wrapped step between them is
            // 2.
            if (std::fabs(result.out[link[0]] - result.out[link[1]]) > M_PI) {
                ++broken;
                EXPECT_TRUE(link[0] == poor || link[1] == poor) << "poor pixel " << poor;
            }
        }
        // Three links are enough to join four pixels, so exactly one is left over, and it cannot
        // hold because the wrapped steps round the square add up to a full turn.
        EXPECT_EQ(broken, 1) << "poor pixel " << poor;
    }
}

// ---------------------------------------------------------------------------------------
// The denoised guide

// The guide computed the plain way: for each pixel, sum the phasors of the clear pixels
// of its box in double precision.
std::vector<float> plainGuide(const Image &image, int window) {
    const int w = image.width, h = image.height;
    // On a wrapped axis the box may not be wider than the axis, or a pixel would be added twice.
    // With an extent of 6 and a window of 9, half drops from 4 to (6 - 1) / 2 = 2, which gives a
    // box of 5. On an open axis the loops below skip what falls outside.
    auto halfOf = [&](int extent, bool wraps) {
        int half = window / 2;
        if (wraps) half = std::min(half, (extent - 1) / 2);
        return half;
    };
    const int hx = halfOf(w, image.wrapX == 1), hy = halfOf(h, image.wrapY == 1);
    std::vector<float> guide(image.count());
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            const std::size_t i = static_cast<std::size_t>(r) * w + c;
            // Masked pixels pass their raw phase through and are also left out of their
            // neighbours' sums.
            if (image.mask[i] != 0) {
                guide[i] = image.phase[i];
                continue;
            }
            // Angles are summed as unit vectors because a plain mean breaks at the wrap: 3.1 and
            // -3.1 average to 0, while their vectors point to pi.
            double re = 0.0, im = 0.0;
            for (int dr = -hy; dr <= hy; ++dr) {
                int rr = r + dr;
                // The % operator keeps the sign of its left operand, so h is added before the
                // second %. For h = 13, row -1 gives -1, then 12, the last row.
                if (image.wrapY == 1) rr = (rr % h + h) % h;
                if (rr < 0 || rr >= h) continue;
                for (int dc = -hx; dc <= hx; ++dc) {
                    int cc = c + dc;
                    if (image.wrapX == 1) cc = (cc % w + w) % w;
                    if (cc < 0 || cc >= w) continue;
                    const std::size_t j = static_cast<std::size_t>(rr) * w + cc;
                    if (image.mask[j] != 0) continue;
                    re += std::cos(static_cast<double>(image.phase[j]));
                    im += std::sin(static_cast<double>(image.phase[j]));
                }
            }
            // The sum needs no division by the pixel count, since atan2 depends only on the ratio
            // and signs of its arguments. The centre pixel is clear at this point, so at least one
            // vector was added.
            guide[i] = static_cast<float>(std::atan2(im, re));
        }
    }
    return guide;
}

TEST(Guide, MatchesThePlainBoxSumOnEveryShapeAndEdge) {
    struct Case {
        int width, height, wrapX, wrapY, window;
        bool masked;
    };
    const std::vector<Case> cases = {
        {17, 13, 0, 0, 1, false}, {17, 13, 0, 0, 3, false}, {17, 13, 0, 0, 5, true},
        {17, 13, 1, 0, 5, true},  {17, 13, 0, 1, 7, true},  {17, 13, 1, 1, 9, true},
        {6, 4, 1, 1, 9, false},   // wider than the wrapped image: each pixel counted once
        {5, 8, 0, 0, 31, true},   // wider than the image: clipped to all of it
        {1, 9, 1, 0, 3, false},   {9, 1, 0, 1, 5, true},  {1, 1, 1, 1, 3, false},
    };
    for (const Case &c : cases) {
        Image image = noisySurface(c.width, c.height, 1.3, 11 + c.window);
        image.wrapX = c.wrapX;
        image.wrapY = c.wrapY;
        if (c.masked) {
            // Every third pixel is masked, with 7 at even indices and 1 at odd ones, so that any
            // nonzero value has to count as masked.
            for (std::size_t i = 0; i < image.count(); i += 3) image.mask[i] = (i % 2) ? 1 : 7;
        }
        phasemerge::Geometry g;
        g.width = c.width;
        g.height = c.height;
        g.wrapX = c.wrapX == 1;
        g.wrapY = c.wrapY == 1;
        const std::vector<float> expected = plainGuide(image, c.window);
        for (int workers : {1, 4}) {
            // The NaN fill exposes pixels that smoothPhases fails to write, because EXPECT_NEAR is
            // false for NaN.
            std::vector<float> guide(image.count(), kNaN);
            ASSERT_TRUE(phasemerge::smoothPhases(image.phase.data(), image.mask.data(), g,
                                                 c.window, guide.data(), workers));
            for (std::size_t i = 0; i < image.count(); ++i) {
                // The tolerance leaves room for a different order of summation: floats near pi are
                // about 2.4e-7 apart, so 2e-6 is roughly eight steps.
                EXPECT_NEAR(guide[i], expected[i], 2e-6)
                    << c.width << "x" << c.height << " flags " << c.wrapX << c.wrapY
                    << " window " << c.window << " workers " << workers << " pixel " << i;
            }
        }
    }
}

// The guide may only decide how many turns a pixel gets; its smoothed value must not leak into the
// output. Hence clear pixels are rebuilt from the raw phase and `turns`, and masked ones must
// return their input unchanged.
TEST(Guide, EveryOutputIsItsInputPlusWholeTurns) {
    Image image = noisySurface(64, 50, 1.0, 21);
    for (std::size_t i = 0; i < image.count(); i += 37) image.mask[i] = 2;
    Options options;
    options.smooth = 5;
    options.maskedPixels = PHASEMERGE_MASKED_KEEP_INPUT;
    const Result result = run(image, options);
    ASSERT_EQ(result.status, PHASEMERGE_OK);
    for (std::size_t i = 0; i < image.count(); ++i) {
        if (image.mask[i] != 0) {
            EXPECT_EQ(std::memcmp(&result.out[i], &image.phase[i], sizeof(float)), 0);
            EXPECT_EQ(result.turns[i], 0);
            continue;
        }
        // The sum is formed in double and rounded once to float, with PHASE_TWO_PI and not 2 *
        // M_PI, because the comparison is bit for bit and another constant or an extra rounding
        // could change the last bit.
        const float expected = static_cast<float>(static_cast<double>(image.phase[i]) +
                                                  static_cast<double>(PHASE_TWO_PI) * result.turns[i]);
        EXPECT_EQ(std::memcmp(&result.out[i], &expected, sizeof(float)), 0) << "pixel " << i;
    }
}

// With sigma 1.0 the difference of two neighbours has a deviation of about 1.41, so some 2.6% of
// the links exceed pi and wrap the wrong way. A 5 x 5 box averages up to 25 pixels, which leaves
// the guide far less noise.
TEST(Guide, PutsNoisyPixelsOnTheRightTurnWhereTheRawUnwrappingFails) {
    struct Case {
        double sigma;
        int window;
    };
    for (const Case &c : std::vector<Case>{{1.0, 5}, {1.0, 7}, {1.2, 7}}) {
        const Image image = noisySurface(96, 96, c.sigma, 4);
        Options options;
        options.smooth = c.window;
        const double plain = rightFraction(image, run(image, {}));
        const double guided = rightFraction(image, run(image, options));
        EXPECT_LT(plain, 0.99) << "sigma " << c.sigma;  // the fixture is hard enough
        // A pixel whose own noise exceeds pi can still count as right: with noise of 3.3 it is
        // placed at 3.3 - 6.28 = -2.98 from the surface, the turn nearest the guide, and that
        // rounds to 0 turns.
        EXPECT_GT(guided, 0.995) << "sigma " << c.sigma << " window " << c.window;
    }
}

TEST(Guide, ResultDoesNotDependOnWorkersAndCombinesWithQuality) {
    Image image = noisySurface(70, 45, 1.1, 8);
    image.wrapX = 1;
    for (std::size_t i = 100; i < 400; ++i) image.mask[i] = 1;
    std::vector<float> quality(image.count());
    // The 13 repeating levels include zero and give many pixels the same quality, so the floor for
    // poor pixels is exercised along with the worker count.
    for (std::size_t i = 0; i < quality.size(); ++i) quality[i] = static_cast<float>(i % 13);
    const std::vector<const std::vector<float> *> qualities = {nullptr, &quality};
    for (const std::vector<float> *q : qualities) {
        Options one, many;
        one.smooth = many.smooth = 7;
        one.quality = many.quality = q;
        many.workers = 5;
        const Result a = run(image, one);
        ASSERT_EQ(a.status, PHASEMERGE_OK);
        EXPECT_TRUE(sameResult(a, run(image, many)));
    }
}

TEST(Guide, RefusesWindowsOutOfRange) {
    const Image image = noisySurface(8, 8, 0.1, 1);
    // Negative values, even sizes, which have no centre pixel, and sizes above the limit. 65537 is
    // odd, so it can be refused only for its size.
    for (int window : {-1, -3, 2, 4, 65536, 65537, std::numeric_limits<int>::max()}) {
        Options options;
        options.smooth = window;
        const Result result = run(image, options);
        EXPECT_EQ(result.status, PHASEMERGE_BAD_REQUEST) << "window " << window;
        EXPECT_EQ(result.out, std::vector<float>(image.count(), -7.0f));
    }
    Options widest;
    // The largest allowed window is far wider than this 8 x 8 image and is still accepted: the
    // limit belongs to the option, not to the image.
    widest.smooth = phasemerge::MAX_SMOOTH_WINDOW;
    EXPECT_EQ(run(image, widest).status, PHASEMERGE_OK);
}

// The result is (guide - raw) / 2 pi rounded to the nearest integer: 3 - (-3) = 6 gives 0.95, so
// 1, while 3 - 0.2 = 2.8 gives 0.45, so 0. A NaN or infinite operand has to yield 0, since
// converting such a value to an integer is undefined.
TEST(Guide, TurnsTowardGuideChoosesTheNearestTurn) {
    struct Case {
        float guide, raw;
        std::int32_t turns;
    };
    const std::vector<Case> cases = {
        {0.0f, 0.0f, 0},   {3.0f, -3.0f, 1},  {-3.0f, 3.0f, -1}, {3.0f, 0.2f, 0},
        {20.0f, 1.0f, 3},  {-20.0f, 1.0f, -3}, {0.0f, kNaN, 0},  {kInf, 0.0f, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(phasemerge::turnsTowardGuide(c.guide, c.raw), c.turns)
            << c.guide << " " << c.raw;
    }
}

TEST(NoiseOptions, EachFrameOfAStackIsUnwrappedWithItsOwnQualityAndGuide) {
    const Image first = noisySurface(30, 20, 1.0, 41);
    Image second = noisySurface(30, 20, 0.9, 42);
    second.mask[77] = 1;
    std::vector<float> firstQuality(first.count()), secondQuality(second.count());
    for (std::size_t i = 0; i < first.count(); ++i) {
        firstQuality[i] = static_cast<float>(i % 7);
        // The scales differ so that a maximum taken over the whole stack would show. Against 1010,
        // qualities 0 and 1 of the first frame would both fall to the 1e-3 floor, whereas against
        // their own maximum of 6 they stay far apart.
        secondQuality[i] = static_cast<float>(1000 + (i * 31) % 11);  // another scale
    }
    // The stack keeps the width and height of one frame; only `phase` and `mask` grow to two
    // frames, and the second frame starts at 30 * 20 = 600.
    Image stack = first;
    stack.phase.insert(stack.phase.end(), second.phase.begin(), second.phase.end());
    stack.mask.insert(stack.mask.end(), second.mask.begin(), second.mask.end());
    std::vector<float> stackQuality = firstQuality;
    stackQuality.insert(stackQuality.end(), secondQuality.begin(), secondQuality.end());

    Options one, each;
    one.smooth = each.smooth = 5;
    each.quality = &firstQuality;
    const Result a = run(first, each);
    each.quality = &secondQuality;
    const Result b = run(second, each);

    Result stacked;
    PhasemergeRequest request = phasemerge_test::requestInto(stacked, stack.phase.data(), stack.mask.data(),
                                                             stack.count(), {0.0f, 0});
    request.quality = stackQuality.data();
    request.width = 30;
    request.height = 20;
    request.frames = 2;
    request.workers = 3;
    request.smoothWindow = one.smooth;
    ASSERT_EQ(phasemergeUnwrap(&request), PHASEMERGE_OK);
    // Copies `count` elements starting at `from` out of any of the output vectors. decay_t strips
    // the const reference from the parameter's type, without which value_type could not be named.
    auto part = [](const auto &all, std::size_t from, std::size_t count) {
        return std::vector<typename std::decay_t<decltype(all)>::value_type>(
            all.begin() + static_cast<std::ptrdiff_t>(from),
            all.begin() + static_cast<std::ptrdiff_t>(from + count));
    };
    EXPECT_EQ(part(stacked.out, 0, 600), a.out);
    EXPECT_EQ(part(stacked.turns, 0, 600), a.turns);
    EXPECT_EQ(part(stacked.out, 600, 600), b.out);
    EXPECT_EQ(part(stacked.turns, 600, 600), b.turns);
    // Equality with the separate run also shows that labels start afresh in each frame and do not
    // continue from the previous one.
    EXPECT_EQ(part(stacked.labels, 600, 600), b.labels);
}

// ---------------------------------------------------------------------------------------
// Residues

struct ResidueRun {
    int status = -1;
    std::vector<std::int8_t> map;
    PhasemergeResidueCounts counts{-1, -1, -1};
};

ResidueRun residuesOf(const Image &image, int smooth = 0, int workers = 1, int frames = 1) {
    ResidueRun result;
    // 99 is no possible residue, so any pixel the call leaves unwritten stands out in a comparison
    // of maps.
    result.map.assign(image.count(), 99);
    PhasemergeRequest request;
    phasemergeDefaultRequest(&request);
    request.wrapped = image.phase.data();
    request.mask = image.mask.data();
    request.width = image.width;
    // With more than one frame the image is cut into equal bands of rows, so its height must be a
    // multiple of `frames`.
    request.height = image.height / frames;
    request.frames = frames;
    request.wrapX = image.wrapX;
    request.wrapY = image.wrapY;
    request.smoothWindow = smooth;
    request.workers = workers;
    result.status = phasemergeResidues(&request, result.map.data(), &result.counts);
    return result;
}

// `phases` is given row by row and must hold width * height values. `truth` stays empty, so these
// images do not suit rightFraction.
Image tiny(int width, int height, std::vector<float> phases) {
    Image image;
    image.width = width;
    image.height = height;
    image.phase = std::move(phases);
    image.mask.assign(image.count(), 0);
    return image;
}

TEST(Residues, SmallLoops) {
    struct Case {
        std::string name;
        Image image;
        std::vector<std::int8_t> map;
        std::int64_t loops, positive, negative;
    };
    // 0 -> 2.0 -> -2.2 -> -1.0 -> 0 (clockwise on screen) wraps once upward.
    const std::vector<float> vortex = {0.0f, 2.0f, -1.0f, -2.2f};
    Image masked = tiny(2, 2, vortex);
    masked.mask[3] = 1;
    Image aroundX = tiny(2, 2, vortex);
    aroundX.wrapX = 1;
    Image aroundBoth = tiny(2, 2, vortex);
    aroundBoth.wrapX = aroundBoth.wrapY = 1;
    // Each residue is stored at the top-left pixel of its loop, and `loops` counts every loop with
    // four clear corners, even when its residue is 0. The ramp shows this: its steps 0.28, 2.5, -2
    // and -0.78 cancel although the phase crosses the wrap, so it has one loop and no residue.
    const std::vector<Case> cases = {
        {"vortex", tiny(2, 2, vortex), {1, 0, 0, 0}, 1, 1, 0},
        {"mirrored vortex", tiny(2, 2, {0.0f, -1.0f, 2.0f, -2.2f}), {-1, 0, 0, 0}, 1, 0, 1},
        {"ramp", tiny(2, 2, {3.0f, -3.0f, -2.5f, -0.5f}), {0, 0, 0, 0}, 1, 0, 0},
        {"masked corner", masked, {0, 0, 0, 0}, 0, 0, 0},
        // Across the wrapped edge the loop at column 1 is the vortex run backwards.
        {"wrapped x", aroundX, {1, -1, 0, 0}, 2, 1, 1},
        {"wrapped both", aroundBoth, {1, -1, -1, 1}, 4, 2, 2},
        {"one pixel", tiny(1, 1, {1.0f}), {0}, 0, 0, 0},
    };
    for (const Case &c : cases) {
        const ResidueRun result = residuesOf(c.image);
        ASSERT_EQ(result.status, PHASEMERGE_OK) << c.name;
        EXPECT_EQ(result.map, c.map) << c.name;
        EXPECT_EQ(result.counts.loops, c.loops) << c.name;
        EXPECT_EQ(result.counts.positive, c.positive) << c.name;
        EXPECT_EQ(result.counts.negative, c.negative) << c.name;
    }
}

// The residue of each loop from the wrapped differences summed in double precision.
std::vector<std::int8_t> plainResidues(const Image &image) {
    // Takes a difference to within half a turn of zero: -4.2 / 6.283 = -0.67 rounds to -1, which
    // gives -4.2 + 6.283 = 2.08.
    auto wrapped = [](double d) { return d - 2.0 * M_PI * std::round(d / (2.0 * M_PI)); };
    std::vector<std::int8_t> map(image.count(), 0);
    const int w = image.width, h = image.height;
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            // A pixel in the last row or column starts a loop only if that axis wraps round to the
            // first one; otherwise its map entry stays 0.
            if ((r + 1 == h && image.wrapY != 1) || (c + 1 == w && image.wrapX != 1)) continue;
            // The corners run clockwise from the top left. The order sets the sign of the residue,
            // so reversing it would negate the whole map.
            const std::size_t loop[4] = {
                static_cast<std::size_t>(r) * w + c, static_cast<std::size_t>(r) * w + (c + 1) % w,
                static_cast<std::size_t>((r + 1) % h) * w + (c + 1) % w,
                static_cast<std::size_t>((r + 1) % h) * w + c};
            bool clear = true;
            for (std::size_t p : loop) clear = clear && image.mask[p] == 0;
            if (!clear) continue;
            double sum = 0.0;
            // The % 4 adds the step from the last corner back to the first. Without it the loop
            // stays open and the sum need not be a whole number of turns.
            for (int k = 0; k < 4; ++k) {
                sum += wrapped(static_cast<double>(image.phase[loop[(k + 1) % 4]]) -
                               image.phase[loop[k]]);
            }
            // The raw differences cancel round the loop, leaving just the whole turns removed by
            // `wrapped`, so lround only clears rounding error.
            map[loop[0]] = static_cast<std::int8_t>(std::lround(sum / (2.0 * M_PI)));
        }
    }
    return map;
}

TEST(Residues, MatchThePlainSumOfWrappedDifferences) {
    for (int flags = 0; flags < 4; ++flags) {
        Image image = noisySurface(41, 29, 1.2, 30 + flags);
        // Bit 0 of `flags` wraps x and bit 1 wraps y, so 0 to 3 cover all four combinations.
        image.wrapX = flags & 1;
        image.wrapY = flags >> 1;
        for (std::size_t i = 0; i < image.count(); i += 11) image.mask[i] = 3;
        const std::vector<std::int8_t> expected = plainResidues(image);
        for (int workers : {1, 3}) {
            const ResidueRun result = residuesOf(image, 0, workers);
            ASSERT_EQ(result.status, PHASEMERGE_OK);
            EXPECT_EQ(result.map, expected) << "flags " << flags << " workers " << workers;
            std::int64_t positive = 0, negative = 0;
            for (std::int8_t v : expected) {
                positive += v > 0;
                negative += v < 0;
            }
            EXPECT_EQ(result.counts.positive, positive);
            EXPECT_EQ(result.counts.negative, negative);
            EXPECT_GT(positive, 0);  // the fixture has residues to find
        }
    }
}

TEST(Residues, OfTheGuideAreFewerAndFramesAddUp) {
    const Image image = noisySurface(64, 64, 1.0, 2);
    const ResidueRun raw = residuesOf(image);
    const ResidueRun guided = residuesOf(image, 5);
    ASSERT_EQ(raw.status, PHASEMERGE_OK);
    ASSERT_EQ(guided.status, PHASEMERGE_OK);
    // Nothing is masked or wrapped, so 64 x 64 pixels form 63 x 63 loops.
    EXPECT_EQ(raw.counts.loops, 63 * 63);
    EXPECT_GT(raw.counts.positive + raw.counts.negative, 100);
    // The guide may keep less than a twentieth of the residues, by integer division: 410 raw ones
    // would allow at most 19. The check above for more than 100 keeps this bound from shrinking to
    // nothing.
    EXPECT_LT(guided.counts.positive + guided.counts.negative,
              (raw.counts.positive + raw.counts.negative) / 20);
    // Two frames of 32 rows: each frame's last row has no loop below it.
    const ResidueRun split = residuesOf(image, 0, 2, 2);
    ASSERT_EQ(split.status, PHASEMERGE_OK);
    // This is 3906, or 63 fewer than the 3969 of the single frame: the row of loops that would
    // join the two frames is gone.
    EXPECT_EQ(split.counts.loops, 2 * 63 * 31);
}

// Each refused request is a copy of one valid request with a single change, so its status can be
// traced to that change. `map` and `counts` are shared by all the calls and checked once at the
// end, which covers every refusal together.
TEST(Residues, BadRequestsWriteNothing) {
    const Image image = noisySurface(8, 8, 0.1, 1);
    PhasemergeRequest request;
    phasemergeDefaultRequest(&request);
    request.wrapped = image.phase.data();
    request.mask = image.mask.data();
    request.width = request.height = 8;
    PhasemergeResidueCounts counts{-1, -1, -1};
    std::vector<std::int8_t> map(64, 99);
    EXPECT_EQ(phasemergeResidues(nullptr, map.data(), &counts), PHASEMERGE_BAD_REQUEST);
    EXPECT_EQ(phasemergeResidues(&request, map.data(), nullptr), PHASEMERGE_BAD_REQUEST);
    PhasemergeRequest even = request;
    even.smoothWindow = 4;
    EXPECT_EQ(phasemergeResidues(&even, map.data(), &counts), PHASEMERGE_BAD_REQUEST);
    PhasemergeRequest noMask = request;
    noMask.mask = nullptr;
    EXPECT_EQ(phasemergeResidues(&noMask, map.data(), &counts), PHASEMERGE_BAD_REQUEST);
    PhasemergeRequest huge = request;
    // This makes 2^40 pixels, more than a 32-bit product can hold. The buffers have only 64
    // entries, so the size must be refused before any pixel is read.
    huge.width = huge.height = 1 << 20;
    EXPECT_EQ(phasemergeResidues(&huge, map.data(), &counts), PHASEMERGE_TOO_LARGE);
    EXPECT_EQ(map, std::vector<std::int8_t>(64, 99));
    EXPECT_EQ(counts.loops, -1);
}

}  // namespace
