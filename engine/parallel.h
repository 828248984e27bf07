// Fork-join helpers for the engine's parallel stages. Every stage that uses them writes
// disjoint parts of its tables from each chunk, so results do not depend on the number
// of threads. One worker runs everything on the calling thread and starts no thread.
#ifndef PHASEMERGE_PARALLEL_H
#define PHASEMERGE_PARALLEL_H

#include <algorithm>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "control.h"

namespace phasemerge {

// Threads that `workers` stands for (threads.cpp): 0 or negative means every core the
// process may run on (phasemergeAvailableCores()).
int resolveWorkers(int workers);

// Below this many work items a thread (pixels, voxels or links) a thread costs more to
// start than it saves.
constexpr std::int64_t MIN_WORK_PER_THREAD = std::int64_t{1} << 15;

// Stages keep their values per thread in arrays of this many, taken with the stage
// rather than allocated, so that no such table can be refused part way through a call.
constexpr int MAX_STAGE_THREADS = 256;

// The one rule for how many threads a stage takes for `workItems` items: at most
// `workers`, at most one per MIN_WORK_PER_THREAD items, at most MAX_STAGE_THREADS, at
// least one. Stages size their per-thread scratch by it, so neither follows a `workers`
// beyond the work.
inline int stageThreads(int workers, std::int64_t workItems) {
    const std::int64_t byWork = workItems / MIN_WORK_PER_THREAD;
    return static_cast<int>(std::max<std::int64_t>(
        1, std::min<std::int64_t>({workers, byWork, MAX_STAGE_THREADS})));
}

// Splits [begin, end) into `chunks` contiguous chunks of near-equal size and runs
// body(chunkBegin, chunkEnd, chunkIndex) for each, chunk 0 on the calling thread and the
// others on threads of their own, which work for the calling thread's frame (control.h).
// Returns when every chunk is done.
template <class Body>
void parallelChunks(int chunks, std::int64_t begin, std::int64_t end, Body body) {
    const std::int64_t total = end > begin ? end - begin : 0;
    if (chunks < 1) chunks = 1;
    if (static_cast<std::int64_t>(chunks) > total) chunks = static_cast<int>(std::max<std::int64_t>(total, 1));
    auto bounds = [&](int k) { return begin + total * k / chunks; };
    if (chunks == 1) {
        body(begin, end, 0);
        return;
    }
    // A chunk that throws (a refused allocation) must not end the process from a thread
    // of its own, nor leave threads unjoined: the first exception is kept, every thread
    // is joined, and the exception is thrown again here for the entry to report.
    std::exception_ptr failure;
    std::mutex failureLock;
    FrameControl *const frame = currentFrame();
    auto guarded = [&](int k) {
        const ScopedFrame working(frame);
        try {
            body(bounds(k), bounds(k + 1), k);
        } catch (...) {
            const std::lock_guard<std::mutex> hold(failureLock);
            if (!failure) failure = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    try {
        threads.reserve(static_cast<std::size_t>(chunks - 1));
    } catch (...) {
        // No thread at all: every chunk runs here, with the same result.
    }
    for (int k = 1; k < chunks; ++k) {
        // A thread the system refuses runs its chunk here instead: same result.
        if (threads.size() < threads.capacity()) {
            try {
                threads.emplace_back(guarded, k);
                continue;
            } catch (...) {
            }
        }
        guarded(k);
    }
    guarded(0);
    for (std::thread &thread : threads) thread.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace phasemerge

#endif  // PHASEMERGE_PARALLEL_H
