// Entries that are refused memory part way through a request: whatever allocation fails,
// a call either succeeds whole or reports PHASEMERGE_NO_MEMORY with its outputs
// untouched. This program replaces the global operator new so that a chosen allocation
// can be refused; it runs apart from the other tests for that reason.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

#include "phasemerge.h"

// Memory from this operator new is malloc's, so free() is its matching release.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

// The `refuseAt`-th allocation of at least `refuseFrom` bytes throws; none when
// refuseFrom is the largest size.
std::atomic<std::size_t> refuseFrom{std::numeric_limits<std::size_t>::max()};
std::atomic<long> refuseAt{0};

class RefusedAllocation {
public:
    RefusedAllocation(std::size_t bytes, long which) {
        refuseAt.store(which);
        refuseFrom.store(bytes);
    }
    ~RefusedAllocation() { refuseFrom.store(std::numeric_limits<std::size_t>::max()); }
    // Whether the chosen allocation was reached (and refused).
    static bool reached() { return refuseAt.load() <= 0; }
};

}  // namespace

// The largest allocation made since it was last reset.
std::atomic<std::size_t> largestAllocation{0};

void *operator new(std::size_t size) {
    if (size >= refuseFrom.load() && refuseAt.fetch_sub(1) == 1) throw std::bad_alloc();
    std::size_t largest = largestAllocation.load();
    while (size > largest && !largestAllocation.compare_exchange_weak(largest, size)) {
    }
    void *memory = std::malloc(size == 0 ? 1 : size);
    if (!memory) throw std::bad_alloc();
    return memory;
}
void operator delete(void *memory) noexcept { std::free(memory); }
void operator delete(void *memory, std::size_t) noexcept { std::free(memory); }

namespace {

constexpr std::int64_t WIDTH = 40, HEIGHT = 40, FRAMES = 3;
constexpr std::int64_t COUNT = WIDTH * HEIGHT * FRAMES;

struct Stack {
    std::vector<float> phase;
    std::vector<unsigned char> mask;
};

Stack noisyStack() {
    Stack stack{std::vector<float>(COUNT), std::vector<unsigned char>(COUNT, 0)};
    std::uint32_t state = 777;
    for (std::int64_t i = 0; i < COUNT; ++i) {
        state = state * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 5.0;
        const double value = 0.3 * static_cast<double>(i % WIDTH) + 0.2 * static_cast<double>(i / WIDTH % HEIGHT);
        stack.phase[static_cast<std::size_t>(i)] = static_cast<float>(std::remainder(value + noise, 2.0 * M_PI));
        if (i % 9 == 4) stack.mask[static_cast<std::size_t>(i)] = 1;
    }
    return stack;
}

PhasemergeRequest requestOf(const Stack &stack, int workers) {
    PhasemergeRequest request;
    phasemergeDefaultRequest(&request);
    request.wrapped = stack.phase.data();
    request.mask = stack.mask.data();
    request.width = WIDTH;
    request.height = HEIGHT;
    request.frames = FRAMES;
    request.smoothWindow = 3;
    request.workers = workers;
    return request;
}

TEST(AllocationFaults, ResiduesOfAStackWriteAllOrNothing) {
    const Stack stack = noisyStack();
    for (int workers : {1, 2}) {
        const PhasemergeRequest request = requestOf(stack, workers);
        std::vector<std::int8_t> expected(COUNT, 99);
        PhasemergeResidueCounts expectedCounts{-1, -1, -1};
        ASSERT_EQ(phasemergeResidues(&request, expected.data(), &expectedCounts), PHASEMERGE_OK);
        int refusals = 0;
        // Every allocation of a frame's size or more, in turn, up to past the last one.
        for (long which = 1; which <= 16; ++which) {
            std::vector<std::int8_t> map(COUNT, 99);
            PhasemergeResidueCounts counts{-1, -1, -1};
            int status;
            {
                RefusedAllocation refusal(static_cast<std::size_t>(WIDTH * HEIGHT), which);
                status = phasemergeResidues(&request, map.data(), &counts);
                EXPECT_EQ(status == PHASEMERGE_NO_MEMORY, RefusedAllocation::reached()) << which;
            }
            if (status == PHASEMERGE_OK) {
                EXPECT_EQ(map, expected) << which;
                EXPECT_EQ(counts.loops, expectedCounts.loops) << which;
                continue;
            }
            ++refusals;
            ASSERT_EQ(status, PHASEMERGE_NO_MEMORY) << which;
            EXPECT_EQ(map, std::vector<std::int8_t>(COUNT, 99)) << "refusal " << which;
            EXPECT_EQ(counts.loops, -1) << which;
        }
        // The refusals reached the guides of the later frames, not the first alone.
        EXPECT_GE(refusals, 1 + FRAMES) << workers;
        EXPECT_LT(refusals, 16) << workers;
    }
}

// A stack's frames are unwrapped and written one by one: a refusal leaves the frame it
// strikes untouched, and the frames that finished before it keep their results.
TEST(AllocationFaults, UnwrapOfAStackWritesWholeFramesOnly) {
    const Stack stack = noisyStack();
    for (int workers : {1, 2}) {
        PhasemergeRequest request = requestOf(stack, workers);
        std::vector<float> expected(COUNT, 5.0f);
        request.out = expected.data();
        ASSERT_EQ(phasemergeUnwrap(&request), PHASEMERGE_OK);
        int refusals = 0;
        for (long which = 1; which <= 40; ++which) {
            std::vector<float> out(COUNT, 5.0f);
            PhasemergeResidueCounts counts{-1, -1, -1};
            request.out = out.data();
            request.residueCounts = &counts;
            int status;
            {
                RefusedAllocation refusal(static_cast<std::size_t>(WIDTH * HEIGHT), which);
                status = phasemergeUnwrap(&request);
            }
            if (status == PHASEMERGE_OK) {
                EXPECT_EQ(out, expected) << which;
                continue;
            }
            ++refusals;
            ASSERT_EQ(status, PHASEMERGE_NO_MEMORY) << which;
            EXPECT_EQ(counts.loops, -1) << which;
            const std::vector<float> untouched(WIDTH * HEIGHT, 5.0f);
            for (std::int64_t k = 0; k < FRAMES; ++k) {
                const std::vector<float> frame(out.begin() + k * WIDTH * HEIGHT,
                                               out.begin() + (k + 1) * WIDTH * HEIGHT);
                const std::vector<float> done(expected.begin() + k * WIDTH * HEIGHT,
                                              expected.begin() + (k + 1) * WIDTH * HEIGHT);
                EXPECT_TRUE(frame == untouched || frame == done) << which << " frame " << k;
            }
        }
        EXPECT_GE(refusals, FRAMES) << workers;
        EXPECT_LT(refusals, 40) << workers;
    }
}

// Scratch follows the work, not `workers`: the most workers on a tiny image take no
// more memory than one.
TEST(AllocationFaults, ScratchDoesNotFollowAHugeWorkerCount) {
    const Stack stack = noisyStack();
    std::vector<float> quality(COUNT);
    for (std::int64_t i = 0; i < COUNT; ++i) quality[static_cast<std::size_t>(i)] = static_cast<float>(i % 17);
    std::vector<float> out(COUNT);
    std::vector<std::int32_t> labels(COUNT);
    PhasemergeResidueCounts counts;
    for (int smooth : {0, 3}) {
        PhasemergeRequest request = requestOf(stack, 0x7fffffff);
        request.smoothWindow = smooth;
        request.quality = quality.data();
        request.out = out.data();
        request.labels = labels.data();
        request.residueCounts = &counts;
        largestAllocation.store(0);
        ASSERT_EQ(phasemergeUnwrap(&request), PHASEMERGE_OK);
        std::vector<std::int8_t> map(COUNT);
        ASSERT_EQ(phasemergeResidues(&request, map.data(), &counts), PHASEMERGE_OK);
        // The largest table of a 40 x 40 stack is a few pixels' bytes each.
        EXPECT_LT(largestAllocation.load(), std::size_t{64} * COUNT) << smooth;
    }
}

}  // namespace
