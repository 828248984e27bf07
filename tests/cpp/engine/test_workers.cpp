// Workers: "every core" is the process's affinity, each stage takes only the threads its
// work repays, and no number of workers changes a bit of the result.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>
#if defined(__linux__)
#include <sched.h>
#endif

#include "parallel.h"
#include "phasemerge.h"

namespace {

struct Result {
    int status = -1;
    std::vector<float> out;
    std::vector<std::int32_t> turns, labels;
    PhasemergeResidueCounts counts{-1, -1, -1};
};

// A noisy wrapped ramp of `frames` frames with a few masked pixels and quality weights
// that vary, unwrapped with every option that takes per-thread scratch.
Result unwrapWith(std::int64_t width, std::int64_t height, std::int64_t frames, int workers,
                  int smooth) {
    const std::size_t count = static_cast<std::size_t>(width * height * frames);
    std::vector<float> phase(count), quality(count);
    std::vector<unsigned char> mask(count, 0);
    std::uint32_t state = 99;
    for (std::size_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 2.0;
        const double value = 0.4 * static_cast<double>(i % width) +
                             0.3 * static_cast<double>(i / width % height) + noise;
        phase[i] = static_cast<float>(std::remainder(value, 2.0 * M_PI));
        quality[i] = static_cast<float>(state % 1000) / 1000.0f;
        if (i % 13 == 5) mask[i] = 1;
    }
    Result result;
    result.out.assign(count, 0.0f);
    result.turns.assign(count, 0);
    result.labels.assign(count, 0);
    PhasemergeRequest request;
    phasemergeDefaultRequest(&request);
    request.wrapped = phase.data();
    request.mask = mask.data();
    request.out = result.out.data();
    request.wrapCounts = result.turns.data();
    request.labels = result.labels.data();
    request.quality = quality.data();
    request.width = width;
    request.height = height;
    request.frames = frames;
    request.wrapX = 1;
    request.workers = workers;
    request.smoothWindow = smooth;
    request.residueCounts = &result.counts;
    result.status = phasemergeUnwrap(&request);
    return result;
}

void expectSameBits(const Result &a, const Result &b, const char *what) {
    ASSERT_EQ(a.status, PHASEMERGE_OK) << what;
    ASSERT_EQ(b.status, PHASEMERGE_OK) << what;
    ASSERT_EQ(a.out.size(), b.out.size());
    EXPECT_EQ(std::memcmp(a.out.data(), b.out.data(), a.out.size() * sizeof(float)), 0) << what;
    EXPECT_EQ(a.turns, b.turns) << what;
    EXPECT_EQ(a.labels, b.labels) << what;
    EXPECT_EQ(a.counts.loops, b.counts.loops) << what;
    EXPECT_EQ(a.counts.positive, b.counts.positive) << what;
}

// Threads of this process, from /proc (-1 where there is none).
int threadCount() {
    std::FILE *file = std::fopen("/proc/self/status", "r");
    if (!file) return -1;
    char line[256];
    int threads = -1;
    while (std::fgets(line, sizeof line, file)) {
        if (std::sscanf(line, "Threads: %d", &threads) == 1) break;
    }
    std::fclose(file);
    return threads;
}

TEST(Workers, AnyNumberOnATinyImageGivesTheSameBits) {
    for (int smooth : {0, 3}) {
        const Result one = unwrapWith(16, 16, 1, 1, smooth);
        expectSameBits(one, unwrapWith(16, 16, 1, INT_MAX, smooth), "INT_MAX workers");
        expectSameBits(one, unwrapWith(16, 16, 1, 0, smooth), "every core");
        expectSameBits(one, unwrapWith(16, 16, 1, -7, smooth), "negative");
        const Result stack = unwrapWith(16, 16, 5, 1, smooth);
        expectSameBits(stack, unwrapWith(16, 16, 5, INT_MAX, smooth), "a stack, INT_MAX workers");
    }
}

TEST(Workers, ATinyImageStartsNoThreadWhateverTheWorkers) {
    if (threadCount() < 1) GTEST_SKIP() << "no /proc/self/status";
    std::atomic<bool> running{false}, armed{false}, done{false};
    std::atomic<int> peak{0};
    std::thread watcher([&] {
        running = true;
        while (!done.load()) {
            if (!armed.load()) continue;
            const int now = threadCount();
            if (now > peak.load()) peak = now;
        }
    });
    // Counted once the watcher runs: it, and any helper thread that a sanitizer's runtime
    // starts with the first thread, are there before the calls begin.
    while (!running.load()) std::this_thread::yield();
    const int before = threadCount();
    armed = true;
    for (int k = 0; k < 200; ++k) {
        ASSERT_EQ(unwrapWith(16, 16, 3, INT_MAX, k % 2 ? 3 : 0).status, PHASEMERGE_OK);
    }
    done = true;
    watcher.join();
    EXPECT_GE(peak.load(), 1);  // the watcher did look
    EXPECT_LE(peak.load(), before);
}

TEST(Workers, StageThreadsFollowTheWork) {
    using phasemerge::MIN_WORK_PER_THREAD;
    using phasemerge::stageThreads;
    struct Case {
        int workers;
        std::int64_t items;
        int threads;
    };
    const Case cases[] = {
        {INT_MAX, 256, 1},
        {INT_MAX, 0, 1},
        {1, 100 * MIN_WORK_PER_THREAD, 1},
        {8, 3 * MIN_WORK_PER_THREAD + 1, 3},
        {8, 100 * MIN_WORK_PER_THREAD, 8},
        {64, 100 * MIN_WORK_PER_THREAD, 64},
        {INT_MAX, std::int64_t{1} << 40, phasemerge::MAX_STAGE_THREADS},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(stageThreads(c.workers, c.items), c.threads) << c.workers << " " << c.items;
    }
}

TEST(Workers, EveryCoreIsTheProcesssAffinity) {
    const int cores = phasemergeAvailableCores();
    EXPECT_GE(cores, 1);
    EXPECT_EQ(phasemerge::resolveWorkers(0), cores);
    EXPECT_EQ(phasemerge::resolveWorkers(-3), cores);
    EXPECT_EQ(phasemerge::resolveWorkers(5), 5);
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(cores, CPU_COUNT(&set));
    // A narrower mask is seen at once: the rule reads it on every call.
    if (CPU_COUNT(&set) > 1) {
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        // Only this thread's mask changes; the engine asks for the calling thread's.
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        const int narrowed = phasemergeAvailableCores();
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
        EXPECT_EQ(narrowed, 1);
    }
#endif
}

}  // namespace
