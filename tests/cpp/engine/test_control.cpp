// The caller's cancel flag and progress callback: a flag set before or during a call
// stops it with every output untouched; progress runs forward to 1.0.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "phasemerge.h"

namespace {

constexpr std::int64_t WIDTH = 1200, HEIGHT = 1000;

struct Image {
    std::vector<float> phase;
    std::vector<unsigned char> mask;
};

Image noisyImage(std::int64_t frames) {
    const std::int64_t count = WIDTH * HEIGHT * frames;
    Image image{std::vector<float>(static_cast<std::size_t>(count)),
                std::vector<unsigned char>(static_cast<std::size_t>(count), 0)};
    std::uint32_t state = 12345;
    for (std::int64_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 2.0;
        const double x = static_cast<double>(i % WIDTH), y = static_cast<double>(i / WIDTH % HEIGHT);
        image.phase[static_cast<std::size_t>(i)] =
            static_cast<float>(std::remainder(0.02 * x * y / 40.0 + noise, 2.0 * M_PI));
        if (i % 97 == 3) image.mask[static_cast<std::size_t>(i)] = 1;
    }
    return image;
}

// What a progress callback saw, and the stage at which a helper thread should cancel.
struct Watch {
    std::atomic<int> lastStage{-1};
    std::atomic<int> calls{0};
    std::atomic<bool> ordered{true};
    std::atomic<unsigned> stagesSeen{0};  // bit `stage` for every stage that reported
    double lastFraction = -1.0;  // written by one callback at a time (the engine's rule)
    std::int32_t flag = 0;
};

void watchProgress(void *context, std::int32_t stage, double fraction) {
    auto *watch = static_cast<Watch *>(context);
    if (fraction < watch->lastFraction || fraction < 0.0 || fraction > 1.0) watch->ordered = false;
    watch->lastFraction = fraction;
    watch->lastStage.store(stage);
    watch->stagesSeen.fetch_or(1u << stage);
    ++watch->calls;
}

struct Outputs {
    std::vector<float> out;
    std::vector<std::int32_t> labels;
    explicit Outputs(std::int64_t count)
        : out(static_cast<std::size_t>(count), -3.5f), labels(static_cast<std::size_t>(count), -9) {}
    bool untouched() const {
        for (float v : out) {
            if (v != -3.5f) return false;
        }
        for (std::int32_t v : labels) {
            if (v != -9) return false;
        }
        return true;
    }
};

PhasemergeRequest requestOf(const Image &image, Outputs &outputs, Watch &watch, std::int64_t frames,
                            int workers) {
    PhasemergeRequest request;
    phasemergeDefaultRequest(&request);
    request.wrapped = image.phase.data();
    request.mask = image.mask.data();
    request.out = outputs.out.data();
    request.labels = outputs.labels.data();
    request.width = WIDTH;
    request.height = HEIGHT;
    request.frames = frames;
    request.workers = workers;
    request.cancel = &watch.flag;
    request.progress = watchProgress;
    request.progressContext = &watch;
    return request;
}

TEST(Cancel, AFlagSetBeforeTheCallStopsEveryEntryAtOnce) {
    const Image image = noisyImage(1);
    Outputs outputs(WIDTH * HEIGHT);
    Watch watch;
    watch.flag = 1;
    const PhasemergeRequest request = requestOf(image, outputs, watch, 1, 2);
    EXPECT_EQ(phasemergeUnwrap(&request), PHASEMERGE_CANCELLED);
    std::vector<std::int8_t> residues(static_cast<std::size_t>(WIDTH * HEIGHT), 5);
    PhasemergeResidueCounts counts{-1, -1, -1};
    EXPECT_EQ(phasemergeResidues(&request, residues.data(), &counts), PHASEMERGE_CANCELLED);
    EXPECT_TRUE(outputs.untouched());
    EXPECT_EQ(counts.loops, -1);
    EXPECT_EQ(residues, std::vector<std::int8_t>(residues.size(), 5));
    EXPECT_EQ(watch.calls.load(), 0);
}

// A helper thread sets the flag once the given stage has reported progress; the call
// stops with every output untouched.
class CancelDuring : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(CancelDuring, AStageLeavesEveryOutputUntouched) {
    const int stage = std::get<0>(GetParam());
    const int workers = std::get<1>(GetParam());
    const Image image = noisyImage(1);
    Outputs outputs(WIDTH * HEIGHT);
    Watch watch;
    const PhasemergeRequest request = requestOf(image, outputs, watch, 1, workers);
    std::atomic<bool> done{false};
    std::thread canceller([&] {
        while (!done.load() && watch.lastStage.load() < stage) std::this_thread::yield();
        __atomic_store_n(&watch.flag, 1, __ATOMIC_RELAXED);
    });
    const int status = phasemergeUnwrap(&request);
    done = true;
    canceller.join();
    ASSERT_EQ(status, PHASEMERGE_CANCELLED) << phasemergeStageName(stage);
    EXPECT_TRUE(outputs.untouched());
}

INSTANTIATE_TEST_SUITE_P(Stages, CancelDuring,
                         ::testing::Combine(::testing::Values(PHASEMERGE_STAGE_SCORE, PHASEMERGE_STAGE_SORT,
                                                              PHASEMERGE_STAGE_MERGE),
                                            ::testing::Values(1, 3)));

// A tiled frame polls between and within its own phases: the tiles' forests (links),
// the global step over their borders (sort) and the tiles' integration (merge); so does
// a volume in blocks (the image's pixels as 100 slices of 100 x 120). The callback sets
// the flag at the first report of the stage, or of a later one when the stage ended
// between two reports; tiles of 8 x 8 and blocks of 8 x 8 x 8 make the global step long
// enough to report.
struct TiledWatch {
    std::int32_t stage = 0;
    std::int32_t flag = 0;
    std::int32_t setAt = -1;
};

void cancelFromStage(void *context, std::int32_t stage, double) {
    auto *watch = static_cast<TiledWatch *>(context);
    if (watch->setAt < 0 && stage >= watch->stage) {
        watch->setAt = stage;
        __atomic_store_n(&watch->flag, 1, __ATOMIC_RELAXED);
    }
}

constexpr std::int64_t VOLUME_DEPTH = 100;

class CancelTiled : public ::testing::TestWithParam<std::tuple<int, int, bool>> {};

TEST_P(CancelTiled, APhaseLeavesEveryOutputUntouched) {
    const int stage = std::get<0>(GetParam());
    const int workers = std::get<1>(GetParam());
    const bool volume = std::get<2>(GetParam());
    const Image image = noisyImage(1);
    Outputs outputs(WIDTH * HEIGHT);
    Watch unused;
    TiledWatch watch;
    watch.stage = stage;
    PhasemergeRequest request = requestOf(image, outputs, unused, 1, workers);
    request.order = PHASEMERGE_ORDER_STRICT;
    request.offsets = PHASEMERGE_OFFSETS_REGION_FIRST_PIXEL;
    request.tileHeight = request.tileWidth = 8;
    if (volume) {
        request.width = WIDTH / 10;
        request.height = HEIGHT * 10 / VOLUME_DEPTH;
        request.depth = VOLUME_DEPTH;
        request.tileDepth = 8;
    }
    request.cancel = &watch.flag;
    request.progress = cancelFromStage;
    request.progressContext = &watch;
    ASSERT_EQ(phasemergeUnwrap(&request), PHASEMERGE_CANCELLED) << phasemergeStageName(stage);
    EXPECT_GE(watch.setAt, stage);
    EXPECT_LT(watch.setAt, PHASEMERGE_STAGE_OUTPUT);
    EXPECT_TRUE(outputs.untouched());
}

INSTANTIATE_TEST_SUITE_P(Phases, CancelTiled,
                         ::testing::Combine(::testing::Values(PHASEMERGE_STAGE_LINKS, PHASEMERGE_STAGE_SORT,
                                                              PHASEMERGE_STAGE_MERGE),
                                            ::testing::Values(1, 3), ::testing::Bool()));

// In a stack the frames finished before the stop keep their results; the others are
// untouched.
TEST(Cancel, AStackKeepsWholeFramesOnly) {
    constexpr std::int64_t FRAMES = 3;
    const Image image = noisyImage(FRAMES);
    Outputs expected(WIDTH * HEIGHT * FRAMES);
    Watch quiet;
    PhasemergeRequest request = requestOf(image, expected, quiet, FRAMES, 2);
    ASSERT_EQ(phasemergeUnwrap(&request), PHASEMERGE_OK);
    Outputs outputs(WIDTH * HEIGHT * FRAMES);
    Watch watch;
    request = requestOf(image, outputs, watch, FRAMES, 2);
    std::thread canceller([&] {
        while (watch.calls.load() < 3) std::this_thread::yield();
        __atomic_store_n(&watch.flag, 1, __ATOMIC_RELAXED);
    });
    const int status = phasemergeUnwrap(&request);
    canceller.join();
    ASSERT_EQ(status, PHASEMERGE_CANCELLED);
    const std::size_t frame = static_cast<std::size_t>(WIDTH * HEIGHT);
    for (std::size_t k = 0; k < FRAMES; ++k) {
        const bool untouched = std::all_of(outputs.out.begin() + k * frame, outputs.out.begin() + (k + 1) * frame,
                                           [](float v) { return v == -3.5f; });
        const bool done = std::equal(outputs.out.begin() + k * frame, outputs.out.begin() + (k + 1) * frame,
                                     expected.out.begin() + k * frame);
        EXPECT_TRUE(untouched || done) << "frame " << k;
    }
}

// The output pass runs to its end once begun, unless the caller lets it stop there.
void cancelAtOutput(void *context, std::int32_t stage, double fraction) {
    auto *watch = static_cast<Watch *>(context);
    if (stage == PHASEMERGE_STAGE_OUTPUT && watch->lastFraction < 0.0) {
        watch->lastFraction = fraction;  // where the flag was set
        __atomic_store_n(&watch->flag, 1, __ATOMIC_RELAXED);
    }
}

TEST(Cancel, TheOutputPassStopsOnlyWhenTheCallerAllowsIt) {
    const Image image = noisyImage(1);
    Outputs expected(WIDTH * HEIGHT);
    Watch quiet;
    PhasemergeRequest request = requestOf(image, expected, quiet, 1, 1);
    ASSERT_EQ(phasemergeUnwrap(&request), PHASEMERGE_OK);
    for (int allowed : {0, 1}) {
        Outputs outputs(WIDTH * HEIGHT);
        Watch watch;
        request = requestOf(image, outputs, watch, 1, 1);
        request.progress = cancelAtOutput;
        request.cancelDuringOutput = allowed;
        const int status = phasemergeUnwrap(&request);
        ASSERT_GE(watch.lastFraction, 0.0) << "the output pass reported no progress";
        if (watch.lastFraction == 1.0 || !allowed) {
            // Set at the very end, or not allowed to stop the pass: the whole result.
            ASSERT_EQ(status, PHASEMERGE_OK) << allowed;
            EXPECT_EQ(outputs.out, expected.out);
            EXPECT_EQ(outputs.labels, expected.labels);
        } else {
            EXPECT_EQ(status, PHASEMERGE_CANCELLED);
        }
    }
}

TEST(Progress, RunsForwardThroughTheStagesToOne) {
    for (int workers : {1, 3}) {
        const Image image = noisyImage(1);
        Outputs outputs(WIDTH * HEIGHT);
        Watch watch;
        PhasemergeRequest request = requestOf(image, outputs, watch, 1, workers);
        request.cancel = nullptr;
        ASSERT_EQ(phasemergeUnwrap(&request), PHASEMERGE_OK);
        EXPECT_TRUE(watch.ordered.load()) << workers;
        EXPECT_EQ(watch.lastFraction, 1.0);
        EXPECT_EQ(watch.lastStage.load(), PHASEMERGE_STAGE_OUTPUT);
        EXPECT_GE(watch.calls.load(), 3) << workers;
        // The same result as without a callback.
        Outputs plain(WIDTH * HEIGHT);
        request.out = plain.out.data();
        request.labels = plain.labels.data();
        request.progress = nullptr;
        ASSERT_EQ(phasemergeUnwrap(&request), PHASEMERGE_OK);
        EXPECT_EQ(std::memcmp(plain.out.data(), outputs.out.data(), plain.out.size() * sizeof(float)), 0);
        EXPECT_EQ(plain.labels, outputs.labels);
    }
}

// A volume in blocks reports each of its phases, forward to 1.0.
TEST(Progress, AVolumeInBlocksReportsEachPhase) {
    for (int workers : {1, 3}) {
        const Image image = noisyImage(1);
        Outputs outputs(WIDTH * HEIGHT);
        Watch watch;
        PhasemergeRequest request = requestOf(image, outputs, watch, 1, workers);
        request.cancel = nullptr;
        request.width = WIDTH / 10;
        request.height = HEIGHT * 10 / VOLUME_DEPTH;
        request.depth = VOLUME_DEPTH;
        request.order = PHASEMERGE_ORDER_STRICT;
        request.offsets = PHASEMERGE_OFFSETS_REGION_FIRST_PIXEL;
        request.tileDepth = request.tileHeight = request.tileWidth = 8;
        ASSERT_EQ(phasemergeUnwrap(&request), PHASEMERGE_OK);
        EXPECT_TRUE(watch.ordered.load()) << workers;
        EXPECT_EQ(watch.lastFraction, 1.0);
        for (int stage : {PHASEMERGE_STAGE_SCORE, PHASEMERGE_STAGE_LINKS, PHASEMERGE_STAGE_SORT,
                          PHASEMERGE_STAGE_MERGE, PHASEMERGE_STAGE_OUTPUT}) {
            EXPECT_NE(watch.stagesSeen.load() & (1u << stage), 0u) << phasemergeStageName(stage) << " " << workers;
        }
    }
}

TEST(Progress, StageNames) {
    EXPECT_STREQ(phasemergeStageName(PHASEMERGE_STAGE_SORT), "sort");
    EXPECT_STREQ(phasemergeStageName(PHASEMERGE_STAGE_OUTPUT), "output");
    EXPECT_STREQ(phasemergeStageName(PHASEMERGE_STAGE_COUNT), "");
    EXPECT_STREQ(phasemergeStageName(-1), "");
}

}  // namespace
