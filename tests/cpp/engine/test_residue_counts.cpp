// The residue counts that phasemergeUnwrap returns of what it unwrapped: the counts of
// phasemergeResidues on the same request, for any number of workers and frames.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "phasemerge.h"

namespace {

// A wrapped tilted plane with noise from a fixed linear congruential sequence, and every
// seventh pixel masked: residues to count, some loops broken by the mask.
struct Stack {
    // Pixels lie row by row and frames one after another, so pixel i of the arrays is in column i
    // % width and in row i / width % height of its frame.
    std::int64_t width, height, frames;
    std::vector<float> phase;
    std::vector<unsigned char> mask;
};

Stack noisyStack(std::int64_t width, std::int64_t height, std::int64_t frames, double noise) {
    Stack stack{width, height, frames, {}, {}};
    const std::int64_t count = width * height * frames;
    stack.phase.resize(static_cast<std::size_t>(count));
    stack.mask.assign(static_cast<std::size_t>(count), 0);
    // The fixed start makes the noise, and with it the residues, the same on every run.
    std::uint32_t state = 12345;
    for (std::int64_t i = 0; i < count; ++i) {
        // Unsigned overflow is well defined and serves as the reduction modulo 2^32.
        state = state * 1664525u + 1013904223u;
        // The upper 24 bits divided by 2^24 lie in [0, 1), so the jitter lies in [-noise, noise);
        // for 2.9 that is nearly the whole circle either way.
        const double jitter = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 2.0 * noise;
        // The operators run from left to right. With 37x23 frames pixel 900 is in column 12 and in
        // row 24 of the whole stack, which is row 1 of the second frame.
        const double x = static_cast<double>(i % width), y = static_cast<double>(i / width % height);
        const double value = 0.21 * x + 0.13 * y + jitter;
        // std::remainder takes the nearest multiple, so results fall between -pi and pi: 4.0
        // becomes about -2.28, where fmod would leave 4.0.
        stack.phase[static_cast<std::size_t>(i)] =
            static_cast<float>(std::remainder(value, 2.0 * M_PI));
        // With a width that is no multiple of 7 the masked columns shift from row to row: at width
        // 37 they start at column 3 in the first row and at column 1 in the second.
        if (i % 7 == 3) stack.mask[static_cast<std::size_t>(i)] = 1;
    }
    return stack;
}

PhasemergeRequest requestOf(const Stack &stack, std::vector<float> &out) {
    // The request keeps bare pointers into stack and out, so both must outlive it and out must not
    // be resized while it is in use.
    out.assign(stack.phase.size(), 0.0f);
    PhasemergeRequest request;
    // The defaults go in first, since they would overwrite fields set earlier. Fields not set
    // below, such as depth and workers, keep their default values.
    phasemergeDefaultRequest(&request);
    request.wrapped = stack.phase.data();
    request.mask = stack.mask.data();
    request.out = out.data();
    request.width = stack.width;
    request.height = stack.height;
    request.frames = stack.frames;
    return request;
}

TEST(UnwrapResidueCounts, AreTheResiduesOfTheSameRequest) {
    const Stack stack = noisyStack(37, 23, 3, 2.9);
    // Every guide: the residues counted are those of the guide the call unwrapped.
    const struct {
        std::int32_t mode, window;
    } guides[] = {{PHASEMERGE_SMOOTH_BOX, 0}, {PHASEMERGE_SMOOTH_BOX, 3},
                  {PHASEMERGE_SMOOTH_FRINGE, 5}, {PHASEMERGE_SMOOTH_AUTO, 7}};
    for (const auto &guide : guides) {
        const int smooth = guide.window;
        for (int wrap : {0, 1}) {
            std::vector<float> out;
            PhasemergeRequest request = requestOf(stack, out);
            request.smoothWindow = smooth;
            request.smoothMode = guide.mode;
            request.wrapX = request.wrapY = wrap;
            // The value -1 cannot be a count, so it shows whether a call wrote its result.
            PhasemergeResidueCounts expected{-1, -1, -1};
            ASSERT_EQ(phasemergeResidues(&request, nullptr, &expected), PHASEMERGE_OK);
            // Without any residues the comparisons below would only match zeros with zeros.
            EXPECT_GT(expected.positive + expected.negative, 0) << "the fixture has residues";
            std::vector<float> alone;
            // This request differs from the other in asking for no counts and leaving workers at
            // the default; its output is the baseline for every run below.
            PhasemergeRequest plain = requestOf(stack, alone);
            plain.smoothWindow = smooth;
            plain.smoothMode = guide.mode;
            plain.wrapX = plain.wrapY = wrap;
            ASSERT_EQ(phasemergeUnwrap(&plain), PHASEMERGE_OK);
            // The stack has 3 frames, so these are fewer workers than frames as well as more.
            for (int workers : {1, 2, 5, 16}) {
                // A fresh struct in each round keeps the counts of one worker number from passing
                // as those of the next.
                PhasemergeResidueCounts counts{-1, -1, -1};
                request.residueCounts = &counts;
                request.workers = workers;
                ASSERT_EQ(phasemergeUnwrap(&request), PHASEMERGE_OK);
                EXPECT_EQ(counts.loops, expected.loops) << guide.mode << " " << smooth << " " << workers;
                EXPECT_EQ(counts.positive, expected.positive) << guide.mode << " " << smooth << " " << workers;
                EXPECT_EQ(counts.negative, expected.negative) << guide.mode << " " << smooth << " " << workers;
                // Asking for the counts changes nothing else.
                EXPECT_EQ(out, alone) << guide.mode << " " << smooth << " " << workers;
            }
        }
    }
}

TEST(UnwrapResidueCounts, RefusedOrEmptyRequests) {
    const Stack stack = noisyStack(9, 8, 2, 0.5);
    std::vector<float> out;
    // A volume: its residues are not counted, and nothing is written.
    PhasemergeRequest volume = requestOf(stack, out);
    volume.depth = 2;
    // The two frames are declared as two layers of one volume instead, so the request still
    // describes the same 144 pixels.
    volume.frames = 1;
    PhasemergeResidueCounts counts{-1, -1, -1};
    volume.residueCounts = &counts;
    const std::vector<float> untouched = out;
    EXPECT_EQ(phasemergeUnwrap(&volume), PHASEMERGE_BAD_REQUEST);
    EXPECT_EQ(counts.loops, -1);
    EXPECT_EQ(out, untouched);
    // A request refused for another reason leaves the counts alone too.
    std::vector<float> quality(stack.phase.size(), NAN);
    // requestOf fills out with zeros again and returns a request without the depth set above; the
    // quality array of NaNs is what gets this one refused.
    PhasemergeRequest badQuality = requestOf(stack, out);
    badQuality.quality = quality.data();
    badQuality.residueCounts = &counts;
    EXPECT_EQ(phasemergeUnwrap(&badQuality), PHASEMERGE_BAD_REQUEST);
    EXPECT_EQ(counts.loops, -1);
    // An empty image has no loops.
    PhasemergeRequest empty = requestOf(stack, out);
    // The counts still hold -1 from the refused calls, so the zeros below prove that an empty
    // request writes them.
    empty.width = 0;
    empty.residueCounts = &counts;
    EXPECT_EQ(phasemergeUnwrap(&empty), PHASEMERGE_OK);
    EXPECT_EQ(counts.loops, 0);
    EXPECT_EQ(counts.positive, 0);
    EXPECT_EQ(counts.negative, 0);
}

// The two entries check a request by one rule: a malformed request gets one answer.
TEST(RequestChecks, BothEntriesGiveOneAnswer) {
    const Stack stack = noisyStack(6, 5, 1, 0.5);
    struct Case {
        const char *name;
        // A plain function pointer is enough because none of the lambdas captures anything.
        void (*spoil)(PhasemergeRequest &);
        int status;
    };
    // Each entry spoils a valid request in one respect. The windows that are too wide add 2 to the
    // limit, which keeps its parity, so an odd limit is not turned into an even window.
    const Case cases[] = {
        {"as it is", [](PhasemergeRequest &) {}, PHASEMERGE_OK},
        {"no frames", [](PhasemergeRequest &r) { r.frames = 0; }, PHASEMERGE_BAD_REQUEST},
        {"no depth", [](PhasemergeRequest &r) { r.depth = 0; }, PHASEMERGE_BAD_REQUEST},
        {"even window", [](PhasemergeRequest &r) { r.smoothWindow = 4; }, PHASEMERGE_BAD_REQUEST},
        {"window too wide", [](PhasemergeRequest &r) { r.smoothWindow = phasemergeMaxSmoothWindow() + 2; },
         PHASEMERGE_BAD_REQUEST},
        {"unknown guide", [](PhasemergeRequest &r) { r.smoothMode = 3; }, PHASEMERGE_BAD_REQUEST},
        {"fringe window too wide",
         [](PhasemergeRequest &r) {
             r.smoothMode = PHASEMERGE_SMOOTH_FRINGE;
             r.smoothWindow = phasemergeMaxFringeWindow() + 2;
         },
         PHASEMERGE_BAD_REQUEST},
        {"auto window too small",
         [](PhasemergeRequest &r) {
             r.smoothMode = PHASEMERGE_SMOOTH_AUTO;
             // The window of 1 is odd, so it is its size in this mode and not its parity that is
             // refused.
             r.smoothWindow = 1;
         },
         PHASEMERGE_BAD_REQUEST},
        {"no mask", [](PhasemergeRequest &r) { r.mask = nullptr; }, PHASEMERGE_BAD_REQUEST},
        {"no phases", [](PhasemergeRequest &r) { r.wrapped = nullptr; }, PHASEMERGE_BAD_REQUEST},
        {"too large", [](PhasemergeRequest &r) { r.width = r.height = 1 << 20; }, PHASEMERGE_TOO_LARGE},
        {"empty without arrays",
         [](PhasemergeRequest &r) {
             // Null arrays are accepted only together with an empty image; the cases above refuse
             // them when there are pixels to read.
             r.width = 0;
             r.wrapped = nullptr;
             r.mask = nullptr;
         },
         PHASEMERGE_OK},
    };
    for (const Case &c : cases) {
        std::vector<float> out;
        // The request is built anew for each case, so no change made by one carries over to the
        // next.
        PhasemergeRequest request = requestOf(stack, out);
        c.spoil(request);
        PhasemergeResidueCounts counts{-1, -1, -1};
        EXPECT_EQ(phasemergeResidues(&request, nullptr, &counts), c.status) << c.name;
        EXPECT_EQ(phasemergeUnwrap(&request), c.status) << c.name;
        if (c.status != PHASEMERGE_OK) {
            // A refused request must leave the caller's counts as they were.
            EXPECT_EQ(counts.loops, -1) << c.name;
        }
    }
}

}  // namespace
