// Entries refused memory part way through a call: whichever allocation fails, a call
// either succeeds with the result it gives unrefused, or reports PHASEMERGE_NO_MEMORY
// with every output byte as it was. The engine's allocation hook refuses the n-th of its
// allocations, for every n up to the number a call makes.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "allocation.h"
#include "phasemerge.h"

namespace {

using phasemerge::testing::allocationsMade;
using phasemerge::testing::failAllocationAt;
using phasemerge::testing::largestAllocation;

constexpr std::int64_t WIDTH = 40, HEIGHT = 36, FRAMES = 3;

// Noisy ramps with a sprinkling of masked pixels, enough frames for any case.
struct Data {
    std::vector<float> phase;
    std::vector<unsigned char> mask;
    std::vector<float> quality;
};

Data noisyData(std::int64_t count) {
    Data data{std::vector<float>(static_cast<std::size_t>(count)),
              std::vector<unsigned char>(static_cast<std::size_t>(count), 0),
              std::vector<float>(static_cast<std::size_t>(count))};
    std::uint32_t state = 777;
    for (std::int64_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 5.0;
        const double value = 0.3 * static_cast<double>(i % WIDTH) + 0.2 * static_cast<double>(i / WIDTH % HEIGHT);
        data.phase[static_cast<std::size_t>(i)] = static_cast<float>(std::remainder(value + noise, 2.0 * M_PI));
        data.quality[static_cast<std::size_t>(i)] = static_cast<float>((state >> 20) % 100) / 10.0f;
        if (i % 9 == 4) data.mask[static_cast<std::size_t>(i)] = static_cast<unsigned char>(1 + i % 2);
    }
    return data;
}

struct Case {
    const char *name;
    std::int64_t frames;
    std::int64_t depth;
    int workers;
    bool labels;
    bool wrapCounts;
    bool quality;
    int smoothWindow;
    bool residuesEntry;
    bool residueCounts;
    std::int64_t tile = 0;  // tiles of tile x (tile + 1) under the strict order; 0: untiled
    std::int64_t blockDepth = 0;  // with tile, the slices of a volume's blocks
};

// Every output a case can write, filled with a pattern before each call.
struct Outputs {
    std::vector<float> out;
    std::vector<std::int32_t> wrapCounts, labels;
    std::vector<std::int8_t> residues;
    PhasemergeResidueCounts counts;

    explicit Outputs(std::int64_t count)
        : out(static_cast<std::size_t>(count)), wrapCounts(static_cast<std::size_t>(count)),
          labels(static_cast<std::size_t>(count)), residues(static_cast<std::size_t>(count)) {
        std::memset(out.data(), 0xA5, out.size() * sizeof(float));
        std::memset(wrapCounts.data(), 0x5A, wrapCounts.size() * sizeof(std::int32_t));
        std::memset(labels.data(), 0x3C, labels.size() * sizeof(std::int32_t));
        std::memset(residues.data(), 0x77, residues.size());
        counts = PhasemergeResidueCounts{-7, -7, -7};
    }
    bool operator==(const Outputs &o) const {
        return std::memcmp(out.data(), o.out.data(), out.size() * sizeof(float)) == 0 &&
               wrapCounts == o.wrapCounts && labels == o.labels && residues == o.residues &&
               counts.loops == o.counts.loops && counts.positive == o.counts.positive &&
               counts.negative == o.counts.negative;
    }
};

int run(const Case &c, const Data &data, Outputs &o) {
    PhasemergeRequest request;
    phasemergeDefaultRequest(&request);
    request.wrapped = data.phase.data();
    request.mask = data.mask.data();
    request.width = WIDTH;
    request.height = HEIGHT;
    request.depth = c.depth;
    request.frames = c.frames;
    request.workers = c.workers;
    request.smoothWindow = c.smoothWindow;
    if (c.residuesEntry) return phasemergeResidues(&request, o.residues.data(), &o.counts);
    request.out = o.out.data();
    if (c.labels) request.labels = o.labels.data();
    if (c.wrapCounts) request.wrapCounts = o.wrapCounts.data();
    if (c.quality) request.quality = data.quality.data();
    if (c.residueCounts) request.residueCounts = &o.counts;
    if (c.tile > 0) {
        request.order = PHASEMERGE_ORDER_STRICT;
        request.offsets = PHASEMERGE_OFFSETS_REGION_FIRST_PIXEL;
        request.tileHeight = c.tile;
        request.tileWidth = c.tile + 1;
        request.tileDepth = c.blockDepth;
    }
    return phasemergeUnwrap(&request);
}

class RefusedAllocation : public ::testing::TestWithParam<Case> {};

TEST_P(RefusedAllocation, LeavesEveryOutputAsItWasOrSucceedsWhole) {
    const Case &c = GetParam();
    const std::int64_t count = WIDTH * HEIGHT * c.depth * c.frames;
    const Data data = noisyData(count);
    Outputs expected(count);
    failAllocationAt(LONG_MAX);  // counts without refusing
    ASSERT_EQ(run(c, data, expected), PHASEMERGE_OK);
    const long allocations = allocationsMade();
    failAllocationAt(0);
    ASSERT_GT(allocations, 0);
    const Outputs untouched(count);
    int refusals = 0;
    for (long n = 1; n <= allocations + 1; ++n) {
        Outputs outputs(count);
        failAllocationAt(n);
        const int status = run(c, data, outputs);
        failAllocationAt(0);
        if (status == PHASEMERGE_OK) {
            // A refused scratch table with a plain fallback, or n past the last one.
            EXPECT_TRUE(outputs == expected) << "allocation " << n;
            continue;
        }
        ++refusals;
        ASSERT_EQ(status, PHASEMERGE_NO_MEMORY) << "allocation " << n;
        EXPECT_TRUE(outputs == untouched) << "allocation " << n << " of " << allocations;
    }
    EXPECT_GE(refusals, 1);
    // Past the last allocation nothing is refused.
    Outputs last(count);
    failAllocationAt(allocations + 1);
    EXPECT_EQ(run(c, data, last), PHASEMERGE_OK);
    failAllocationAt(0);
    EXPECT_TRUE(last == expected);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, RefusedAllocation,
    ::testing::Values(
        //   name            frames depth workers labels counts quality smooth residues rcounts
        Case{"image", 1, 1, 1, false, false, false, 0, false, false},
        Case{"imageAllOutputs", 1, 1, 2, true, true, false, 0, false, true},
        Case{"stackOneWorker", FRAMES, 1, 1, true, true, false, 0, false, true},
        Case{"stackThreeWorkers", FRAMES, 1, 3, true, true, false, 0, false, true},
        Case{"stackQuality", FRAMES, 1, 3, false, false, true, 0, false, false},
        Case{"stackSmoothed", FRAMES, 1, 3, true, false, false, 3, false, true},
        Case{"volume", 1, 4, 2, true, true, false, 0, false, false},
        Case{"volumeSmoothed", 2, 3, 2, false, true, false, 3, false, false},
        Case{"residuesImageSmoothed", 1, 1, 1, false, false, false, 5, true, false},
        Case{"residuesStackSmoothed", FRAMES, 1, 2, false, false, false, 3, true, false},
        Case{"imageTiled", 1, 1, 1, true, true, false, 0, false, true, 7},
        Case{"imageTiledThreeWorkers", 1, 1, 3, true, true, true, 0, false, false, 5},
        Case{"stackTiledSmoothed", FRAMES, 1, 2, true, false, false, 3, false, true, 9},
        Case{"imageOneTile", 1, 1, 2, true, true, false, 0, false, false, 64},
        // 2 x 3 tiles: a grid of 18 x 14 tiles, whose global step goes through blocks.
        Case{"stackTiledInBlocks", FRAMES, 1, 2, true, true, false, 0, false, true, 2},
        Case{"volumeInBlocks", 1, 4, 2, true, true, false, 0, false, false, 5, 2},
        // A refusal in any volume of a stack leaves the earlier volumes unwritten too.
        Case{"stackOfVolumesInBlocks", FRAMES, 3, 3, true, true, true, 0, false, false, 7, 1},
        Case{"stackOfVolumesInBlocksSmoothed", 2, 3, 2, false, true, false, 3, false, false, 9, 2},
        // 1 x 2 x 3 blocks: a grid of 4 x 18 x 14 blocks, whose global step goes through
        // clusters of blocks.
        Case{"volumeInClustersOfBlocks", 1, 4, 2, true, true, false, 0, false, false, 2, 1}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// Scratch follows the work, not `workers`: the most workers on a tiny stack take no
// more memory than one.
TEST(AllocationFaults, ScratchDoesNotFollowAHugeWorkerCount) {
    const std::int64_t count = WIDTH * HEIGHT * FRAMES;
    const Data data = noisyData(count);
    for (int smooth : {0, 3}) {
        for (bool residuesEntry : {false, true}) {
            const Case c{"huge", FRAMES, 1, 0x7fffffff, true, false, true, smooth, residuesEntry, !residuesEntry};
            Outputs outputs(count);
            failAllocationAt(LONG_MAX);
            ASSERT_EQ(run(c, data, outputs), PHASEMERGE_OK);
            const std::size_t largest = largestAllocation();
            failAllocationAt(0);
            // The largest table of a 40 x 36 stack is a few bytes a pixel of the stack.
            EXPECT_LT(largest, std::size_t{64} * static_cast<std::size_t>(count)) << smooth << residuesEntry;
            EXPECT_GT(largest, 0u);
        }
    }
}

}  // namespace
