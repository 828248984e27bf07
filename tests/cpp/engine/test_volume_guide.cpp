// The denoised guide on volumes: the running sums against direct box sums, and whole
// calls with a guide.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine.h"
#include "phasemerge.h"
#include "test_support.h"

namespace {

using Call = phasemerge_test::Outputs;

// Voxels lie with x running fastest, then y, then z, and phase and mask run in parallel. count()
// reads phase alone, so a mask sized from it has to be filled after the phases.
struct Volume {
    int width = 0, height = 0, depth = 0;
    bool wrapX = false, wrapY = false, wrapZ = false;
    std::vector<float> phase;
    std::vector<unsigned char> mask;
    std::size_t count() const { return phase.size(); }
};

// Smooth field plus noise, with some NaN/inf and masked voxels (mask bytes 1 and 2).
Volume randomVolume(std::mt19937 &rng) {
    // Width and height may be 1, which leaves an axis with no neighbours to sum. Depth has its own
    // range from 2, so the result stays a volume rather than a single slice.
    std::uniform_int_distribution<int> side(1, 9), flag(0, 1), maskEvery(0, 4);
    std::normal_distribution<double> noise(0.0, 0.8);
    Volume v;
    v.width = side(rng);
    v.height = side(rng);
    v.depth = std::uniform_int_distribution<int>(2, 9)(rng);
    v.wrapX = flag(rng) == 1;
    v.wrapY = flag(rng) == 1;
    v.wrapZ = flag(rng) == 1;
    // With 0 nothing is masked; otherwise about one voxel in every + 1 is, so 1 masks half of them
    // and 4 a fifth.
    const int every = maskEvery(rng);
    for (int z = 0; z < v.depth; ++z) {
        for (int y = 0; y < v.height; ++y) {
            for (int x = 0; x < v.width; ++x) {
                const double field = 0.9 * x - 0.6 * y + 1.3 * z + noise(rng);
                // std::remainder brings the field into one turn around zero: 4.0 becomes 4.0 -
                // 6.283 = -2.283.
                v.phase.push_back(static_cast<float>(std::remainder(field, 2.0 * M_PI)));
                unsigned char m = 0;
                if (every > 0 && rng() % (every + 1) == 0) m = static_cast<unsigned char>(1 + rng() % 2);
                v.mask.push_back(m);
            }
        }
    }
    // A non-finite clear voxel counts as nothing in the sums.
    if (v.count() > 3) v.phase[rng() % v.count()] = std::numeric_limits<float>::quiet_NaN();
    return v;
}

phasemerge::Geometry geometryOf(const Volume &v) {
    phasemerge::Geometry g;
    g.width = v.width;
    g.height = v.height;
    g.depth = v.depth;
    g.wrapX = v.wrapX;
    g.wrapY = v.wrapY;
    g.wrapZ = v.wrapZ;
    return g;
}

// Positions within `half` of `centre` along one axis: clipped where the axis ends; on a
// wrapped axis modulo the extent, the box kept symmetric and no wider than the extent
// (the largest odd count that fits), so no position comes twice.
std::vector<int> axisPositions(int centre, int half, int extent, bool wraps) {
    // On an extent of 4 a half of 2 drops to 1. Left at 2, centre 0 would reach position 2 through
    // both offset -2 and offset 2 and count that voxel twice.
    if (wraps) half = std::min(half, (extent - 1) / 2);
    std::vector<int> positions;
    for (int offset = -half; offset <= half; ++offset) {
        int p = centre + offset;
        if (wraps) {
            // The % of a negative number is negative or zero in C++, hence the second step: centre
            // 0, offset -1, extent 5 gives -1, then 4.
            p = ((p % extent) + extent) % extent;
        } else if (p < 0 || p >= extent) {
            continue;
        }
        positions.push_back(p);
    }
    return positions;
}

// The guide by direct sums over each voxel's box, phasors rounded to units of 2^-30.
std::vector<float> plainGuide(const Volume &v, int window) {
    // Phasors become integers so that their sums are exact and don't depend on the order of
    // adding. That is what lets running sums be held to these direct sums bit for bit.
    const double scale = 1073741824.0;
    const int half = window / 2;
    std::vector<float> guide(v.count());
    for (int z = 0; z < v.depth; ++z) {
        for (int y = 0; y < v.height; ++y) {
            for (int x = 0; x < v.width; ++x) {
                const std::size_t i = (static_cast<std::size_t>(z) * v.height + y) * v.width + x;
                // An excluded voxel passes its phase through unchanged, even a NaN. A clear voxel
                // with a NaN phase goes on to the sums and gets its guide from its neighbours.
                if (v.mask[i] != 0) {
                    guide[i] = v.phase[i];
                    continue;
                }
                std::int64_t re = 0, im = 0;
                for (int zz : axisPositions(z, half, v.depth, v.wrapZ)) {
                    for (int yy : axisPositions(y, half, v.height, v.wrapY)) {
                        for (int xx : axisPositions(x, half, v.width, v.wrapX)) {
                            const std::size_t j =
                                (static_cast<std::size_t>(zz) * v.height + yy) * v.width + xx;
                            const double phase = v.phase[j];
                            if (v.mask[j] != 0 || !std::isfinite(phase)) continue;
                            // Each term is at most 2^30 in size. The largest volume drawn here has
                            // 729 voxels, so a sum stays below 7.9e11, which fits the integer and
                            // converts to double exactly.
                            re += std::lround(std::cos(phase) * scale);
                            im += std::lround(std::sin(phase) * scale);
                        }
                    }
                }
                // A box with nothing to count leaves both sums at 0, and atan2(0, 0) is 0. This
                // happens for a clear NaN voxel with window 1, whose box is itself alone.
                guide[i] = static_cast<float>(
                    std::atan2(static_cast<double>(im), static_cast<double>(re)));
            }
        }
    }
    return guide;
}

std::string describe(const Volume &v, int window, int workers) {
    return std::to_string(v.width) + "x" + std::to_string(v.height) + "x" +
           std::to_string(v.depth) + " wraps " + std::to_string(v.wrapX) +
           std::to_string(v.wrapY) + std::to_string(v.wrapZ) + " window " +
           std::to_string(window) + " workers " + std::to_string(workers);
}

TEST(VolumeGuide, RunningSumsEqualDirectBoxSumsBitForBit) {
    std::mt19937 rng(20261220);
    // Half widths run from 0 to 5, so the largest window can reach past both ends of a short axis,
    // or meet the limit on a wrapped one.
    const int windows[] = {1, 3, 5, 7, 11};
    for (int trial = 0; trial < 300; ++trial) {
        const Volume v = randomVolume(rng);
        const int window = windows[trial % 5];
        const std::vector<float> expected = plainGuide(v, window);
        for (int workers = 1; workers <= 4; ++workers) {
            // The filler -7 lies outside the range of a wrapped phase, so a voxel that was never
            // written shows up as a difference.
            std::vector<float> guide(v.count(), -7.0f);
            ASSERT_TRUE(phasemerge::smoothPhases(v.phase.data(), v.mask.data(), geometryOf(v),
                                                 window, guide.data(), workers));
            // Bytes are compared because a masked voxel may hold NaN, which is unequal to itself
            // under ==.
            ASSERT_EQ(std::memcmp(guide.data(), expected.data(), v.count() * sizeof(float)), 0)
                << describe(v, window, workers);
        }
    }
}

// Runs one volume through the public call. The fields set below replace what the helper put in the
// request, and a window of 0 asks for no guide.
Call unwrapVolume(const Volume &v, int window, int workers, int maskedPixels) {
    Call call;
    PhasemergeRequest request =
        phasemerge_test::requestInto(call, v.phase.data(), v.mask.data(), v.count(), {}, false);
    request.width = v.width;
    request.height = v.height;
    request.depth = v.depth;
    request.wrapX = v.wrapX;
    request.wrapY = v.wrapY;
    request.wrapZ = v.wrapZ;
    request.workers = workers;
    request.smoothWindow = window;
    request.maskedPixels = maskedPixels;
    call.status = phasemergeUnwrap(&request);
    return call;
}

TEST(VolumeGuide, OutputIsInputPlusWholeTurnsAndExcludedVoxelsStayAsTheyWere) {
    std::mt19937 rng(77);
    for (int trial = 0; trial < 40; ++trial) {
        Volume v = randomVolume(rng);
        // Only finite phases: the call's callers mask non-finite ones.
        for (std::size_t i = 0; i < v.count(); ++i) {
            // The phase stays NaN and only the mask changes, so the checks below expect those same
            // NaN bits back.
            if (!std::isfinite(v.phase[i])) v.mask[i] = 2;
        }
        // Trials cycle through windows 3, 5 and 7.
        const int window = 2 * (trial % 3) + 3;
        const Call one = unwrapVolume(v, window, 1, PHASEMERGE_MASKED_KEEP_INPUT);
        ASSERT_EQ(one.status, PHASEMERGE_OK) << describe(v, window, 1);
        for (std::size_t i = 0; i < v.count(); ++i) {
            if (v.mask[i] != 0) {
                EXPECT_EQ(std::memcmp(&one.out[i], &v.phase[i], sizeof(float)), 0);
                continue;
            }
            // The sum is formed in double and rounded to float once, with the engine's own
            // constant in place of 2 * M_PI. Either change could move the last bit: phase 0.5 with
            // one turn should give about 6.7832, rounded just once.
            const float expected = static_cast<float>(
                static_cast<double>(v.phase[i]) +
                static_cast<double>(phasemerge::PHASE_TWO_PI) * one.turns[i]);
            EXPECT_EQ(std::memcmp(&one.out[i], &expected, sizeof(float)), 0)
                << describe(v, window, 1) << " voxel " << i;
        }
        // The thread count must change neither turns nor output. The output is again compared as
        // bytes, since excluded voxels may hold NaN.
        const Call three = unwrapVolume(v, window, 3, PHASEMERGE_MASKED_KEEP_INPUT);
        EXPECT_EQ(three.turns, one.turns) << describe(v, window, 3);
        EXPECT_EQ(std::memcmp(three.out.data(), one.out.data(), v.count() * sizeof(float)), 0);
    }
}

// Noise that makes the plain 3D unwrapping pick wrong turns in places; the guide puts
// (nearly) every voxel on the turn of the truth.
TEST(VolumeGuide, RecoversANoisyFieldWhereThePlainUnwrappingFails) {
    const int side = 32;
    Volume v;
    v.width = v.height = v.depth = side;
    std::vector<double> truth;
    std::mt19937 rng(5);
    // The difference of two neighbours' noise has a deviation of about 1.7, so some steps exceed
    // pi and point to the wrong turn.
    std::normal_distribution<double> noise(0.0, 1.2);
    for (int z = 0; z < side; ++z) {
        for (int y = 0; y < side; ++y) {
            for (int x = 0; x < side; ++x) {
                // Without noise, neighbours differ by at most about 0.65, far below pi, so wrong
                // turns come from the noise and not from the slope.
                const double t = 0.35 * x + 0.2 * y - 0.25 * z + 3.0 * std::sin(0.1 * (x + z));
                truth.push_back(t);
                v.phase.push_back(static_cast<float>(std::remainder(t + noise(rng), 2.0 * M_PI)));
            }
        }
    }
    v.mask.assign(v.count(), 0);
    // Output and truth differ by the noise plus whole turns, and rounding drops noise under half a
    // turn: 1.5 / 6.283 is 0.24, so 0. The result leans on voxel 0: if that one took a wrong turn,
    // correctly placed voxels would count as wrong.
    auto wrongFraction = [&](const Call &call) {
        // Turns against the truth, relative to voxel 0's.
        const long base = std::lround((call.out[0] - truth[0]) / (2.0 * M_PI));
        long wrong = 0;
        for (std::size_t i = 0; i < v.count(); ++i) {
            wrong += std::lround((call.out[i] - truth[i]) / (2.0 * M_PI)) != base;
        }
        return static_cast<double>(wrong) / static_cast<double>(v.count());
    };
    // No voxel is masked here, so the fill rule has nothing to act on, and the two calls differ in
    // the window alone.
    const Call plain = unwrapVolume(v, 0, 2, PHASEMERGE_MASKED_FILL_MINIMUM);
    const Call guided = unwrapVolume(v, 5, 2, PHASEMERGE_MASKED_FILL_MINIMUM);
    ASSERT_EQ(plain.status, PHASEMERGE_OK);
    ASSERT_EQ(guided.status, PHASEMERGE_OK);
    // Of 32768 voxels, at least 328 must be wrong without the guide and at most 327 with it.
    EXPECT_GT(wrongFraction(plain), 0.01);  // the fixture is hard enough
    EXPECT_LT(wrongFraction(guided), 0.01);
}

}  // namespace
