/*
 * Turns the work counted by a frame's threads into one progress fraction for the caller's
 * callback, and checks the cancel flag as a cancellable stage begins. FrameControl scales a
 * stage's work to its slice of FRAME_UNITS and passes on just the increase; CallControl sums the
 * increases over the frames and reports them. beginStage has to precede a stage's addWork calls,
 * which scale by the base, worth and total it stores.
 */
#include "control.h"

#include <algorithm>

namespace phasemerge {
namespace {

thread_local FrameControl *threadFrame = nullptr;

// Reports come at most this often, so the callback costs nothing measurable.
constexpr std::chrono::milliseconds REPORT_INTERVAL{5};

// Each stage's usual share of a frame's time (noise-free images of a few megapixels).
constexpr double STAGE_WEIGHTS[PHASEMERGE_STAGE_COUNT] = {
    /* guide */ 0.15, /* score */ 0.10, /* links */ 0.10, /* sort */ 0.35,
    /* merge */ 0.20, /* labels */ 0.05, /* output */ 0.10};

}  // namespace

// Counting at least one frame keeps the divisor in report above zero.
CallControl::CallControl(const PhasemergeRequest &request, std::int64_t frames)
    : cancel_(request.cancel), cancelDuringOutput_(request.cancelDuringOutput == 1),
      progress_(request.progress), context_(request.progressContext),
      totalUnits_(std::max<std::int64_t>(frames, 1) * FRAME_UNITS),
      lastReport_(std::chrono::steady_clock::now()) {}

void CallControl::addUnits(std::int64_t units, std::int32_t stage) {
    units_.fetch_add(units, std::memory_order_relaxed);
    if (progress_) report(stage, false);
}

void CallControl::reportDone() {
    if (progress_) report(PHASEMERGE_STAGE_OUTPUT, true);
}

void CallControl::report(std::int32_t stage, bool force) {
    // A thread that finds another reporting goes on with its work.
    std::unique_lock<std::mutex> hold(reportLock_, std::defer_lock);
    // A forced report waits for the lock, since skipping it would lose the final 1.0.
    if (force) {
        hold.lock();
    } else if (!hold.try_lock()) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - lastReport_ < REPORT_INTERVAL) return;
    const double fraction =
        force ? 1.0
              : std::min(1.0, static_cast<double>(units_.load(std::memory_order_relaxed)) /
                                  static_cast<double>(totalUnits_));
    // Threads add their units in any order: what is reported never goes back.
    lastFraction_ = std::max(lastFraction_, fraction);
    lastReport_ = now;
    // The lock is still held here, so callbacks never overlap and their fractions arrive in order.
    progress_(context_, stage, lastFraction_);
}

// A skipped stage weighs nothing and the others stretch to fill the frame: without guide and
// labels the total is 0.80, so sort runs from about 250000 units to 687500.
FrameControl::FrameControl(CallControl &call, bool guide, bool labels) : call_(call) {
    for (int s = 0; s < PHASEMERGE_STAGE_COUNT; ++s) weights_[s] = STAGE_WEIGHTS[s];
    if (!guide) weights_[PHASEMERGE_STAGE_GUIDE] = 0.0;
    if (!labels) weights_[PHASEMERGE_STAGE_LABELS] = 0.0;
    for (double w : weights_) totalWeight_ += w;
}

void FrameControl::beginStage(std::int32_t stage, std::int64_t total, bool cancellable) {
    // Whatever the previous stage left unreported is done now.
    advanceTo(stageBase_.load() + stageUnits_.load());
    double before = 0.0;
    for (int s = 0; s < stage; ++s) before += weights_[s];
    const auto base = static_cast<std::int64_t>(static_cast<double>(FRAME_UNITS) * before / totalWeight_);
    const auto units = static_cast<std::int64_t>(static_cast<double>(FRAME_UNITS) * weights_[stage] / totalWeight_);
    // These are separate stores, so the previous stage's workers must be done: an addWork in
    // between would mix the values of two stages.
    stageDone_.store(0);
    stageTotal_.store(std::max<std::int64_t>(total, 1));
    stageBase_.store(base);
    stageUnits_.store(units);
    stage_.store(stage);
    cancellable_.store(cancellable);
    if (cancellable && call_.cancelRequested()) throw Cancelled{};
}

void FrameControl::addWork(std::int64_t work) {
    const std::int64_t done = stageDone_.fetch_add(work, std::memory_order_relaxed) + work;
    const std::int64_t total = stageTotal_.load(std::memory_order_relaxed);
    const std::int64_t units = stageUnits_.load(std::memory_order_relaxed);
    // The cap keeps work counted beyond the total from running into the next stage's slice.
    const double share = std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
    advanceTo(stageBase_.load(std::memory_order_relaxed) +
              static_cast<std::int64_t>(share * static_cast<double>(units)));
}

// Tops up what rounding down or uncounted work left short of the whole frame.
void FrameControl::finish() { advanceTo(FRAME_UNITS); }

void FrameControl::advanceTo(std::int64_t units) {
    std::int64_t seen = frameUnits_.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so each unit is passed on once: if 300 gets in before 250,
    // the thread with 250 adds nothing; the other way round, 300 adds the last 50.
    while (units > seen) {
        if (frameUnits_.compare_exchange_weak(seen, units, std::memory_order_relaxed)) {
            call_.addUnits(units - seen, stage_.load(std::memory_order_relaxed));
            return;
        }
    }
}

FrameControl *currentFrame() { return threadFrame; }

ScopedFrame::ScopedFrame(FrameControl *frame) : previous_(threadFrame) { threadFrame = frame; }
// Scopes on a thread must end in reverse order, or a stale frame is restored.
ScopedFrame::~ScopedFrame() { threadFrame = previous_; }

}  // namespace phasemerge

extern "C" const char *phasemergeStageName(int32_t stage) {
    static const char *const names[PHASEMERGE_STAGE_COUNT] = {"guide", "score",  "links", "sort",
                                                              "merge", "labels", "output"};
    // An index outside the table gives an empty string, not null.
    if (stage < 0 || stage >= PHASEMERGE_STAGE_COUNT) return "";
    return names[stage];
}
