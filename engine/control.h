// A call's cancellation flag and progress callback, as the stages see them. The entry
// sets up one CallControl; each frame in progress has a FrameControl, reachable from
// every thread working on that frame (parallelChunks hands it on), so the stages poll
// without taking it as an argument. With no FrameControl (stages called on their own)
// every poll is a no-op.
#ifndef PHASEMERGE_CONTROL_H
#define PHASEMERGE_CONTROL_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "phasemerge.h"

namespace phasemerge {

// The caller's flag, read as an atomic load where the compiler offers one, so that a
// flag set from another thread is a synchronised write for the caller to make (C11
// atomic_store, or __atomic_store_n) and not a data race.
inline bool flagIsSet(const volatile std::int32_t *flag) {
#if defined(__GNUC__)
    return __atomic_load_n(flag, __ATOMIC_RELAXED) != 0;
#else
    return *flag != 0;
#endif
}

// Thrown at a poll once the caller's flag is set; the entry returns PHASEMERGE_CANCELLED.
struct Cancelled {};

// Work done by a frame, in millionths of the frame.
constexpr std::int64_t FRAME_UNITS = 1000000;

class CallControl {
public:
    CallControl(const PhasemergeRequest &request, std::int64_t frames);
    bool cancelRequested() const { return cancel_ != nullptr && flagIsSet(cancel_); }
    // Whether the output pass may be stopped too.
    bool cancelsDuringOutput() const { return cancelDuringOutput_; }
    // Adds a frame's units; reports when the last report is old enough. Any thread.
    void addUnits(std::int64_t units, std::int32_t stage);
    // The last report of a call that succeeded: 1.0, whatever the interval.
    void reportDone();

private:
    void report(std::int32_t stage, bool force);
    const volatile std::int32_t *cancel_;
    bool cancelDuringOutput_;
    void (*progress_)(void *, std::int32_t, double);
    void *context_;
    std::int64_t totalUnits_;
    std::atomic<std::int64_t> units_{0};
    std::mutex reportLock_;
    std::chrono::steady_clock::time_point lastReport_;
    double lastFraction_ = 0.0;
};

// The stages a frame goes through, as far as progress is concerned: each weighs by its
// usual share of a frame's time.
class FrameControl {
public:
    FrameControl(CallControl &call, bool guide, bool labels);
    CallControl &call() const { return call_; }
    // Starts a stage of `total` units of work (pixels or links). Polls the flag first,
    // and while the stage runs when `cancellable`.
    void beginStage(std::int32_t stage, std::int64_t total, bool cancellable = true);
    // Work done in the current stage, from any thread of the frame.
    void addWork(std::int64_t work);
    bool stopRequested() const { return cancellable_.load(std::memory_order_relaxed) && call_.cancelRequested(); }
    // The frame finished: the rest of its units.
    void finish();

private:
    void advanceTo(std::int64_t units);
    CallControl &call_;
    double weights_[PHASEMERGE_STAGE_COUNT] = {};
    double totalWeight_ = 0.0;
    std::atomic<std::int32_t> stage_{0};
    std::atomic<bool> cancellable_{true};
    std::atomic<std::int64_t> stageBase_{0};    // frame units at the stage's start
    std::atomic<std::int64_t> stageUnits_{0};   // frame units the stage is worth
    std::atomic<std::int64_t> stageTotal_{1};
    std::atomic<std::int64_t> stageDone_{0};
    std::atomic<std::int64_t> frameUnits_{0};   // reported so far
};

// The frame the calling thread works on, or null.
FrameControl *currentFrame();

// Makes `frame` the calling thread's frame for its lifetime.
class ScopedFrame {
public:
    explicit ScopedFrame(FrameControl *frame);
    ~ScopedFrame();
    ScopedFrame(const ScopedFrame &) = delete;
    ScopedFrame &operator=(const ScopedFrame &) = delete;

private:
    FrameControl *previous_;
};

// Polls without throwing: for loops that must wind down in step with other threads.
inline bool stopRequested() {
    const FrameControl *frame = currentFrame();
    return frame != nullptr && frame->stopRequested();
}
// Throws Cancelled when the caller asked the current stage to stop.
inline void throwIfStopped() {
    if (stopRequested()) throw Cancelled{};
}

// Counts the work of one loop and passes it on in batches: the loop adds as it goes, and
// every METER_BATCH units the frame learns of them and the flag is polled (a throw of
// Cancelled). Between batches, adding is an add and a compare.
class WorkMeter {
public:
    static constexpr std::int64_t METER_BATCH = 1 << 16;
    // A meter that does not `count` only polls: for work that others already count.
    explicit WorkMeter(bool count = true) : frame_(currentFrame()), counts_(count) {}
    ~WorkMeter() {
        if (frame_ && counts_ && pending_ > 0) frame_->addWork(pending_);
    }
    WorkMeter(const WorkMeter &) = delete;
    WorkMeter &operator=(const WorkMeter &) = delete;
    void add(std::int64_t work) {
        pending_ += work;
        if (pending_ >= METER_BATCH) flush();
    }

private:
    void flush() {
        if (frame_) {
            if (counts_) frame_->addWork(pending_);
            if (frame_->stopRequested()) throw Cancelled{};
        }
        pending_ = 0;
    }
    FrameControl *frame_;
    bool counts_;
    std::int64_t pending_ = 0;
};

}  // namespace phasemerge

#endif  // PHASEMERGE_CONTROL_H
