// The engine entries: the working tables of one frame, the stages in order, and the
// output pass that adds the whole turns.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <vector>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "engine.h"
#include "parallel.h"
#include "request.h"

namespace phasemerge {

namespace {

// One frame's working tables. The scores are freed once the links are built, before the
// merge nodes are taken, so the two never coexist.
struct FrameTables {
    float *reliability = nullptr;
    LinkKey *links = nullptr;
    StepByte *steps = nullptr;
    MergeNode *nodes = nullptr;
    ~FrameTables() {
        std::free(reliability);
        std::free(links);
        std::free(steps);
        std::free(nodes);
    }
};

// Tables this large are aligned to and rounded up to whole 2 MiB pages and offered to
// the kernel as transparent huge pages: their first touch then faults once per 2 MiB
// rather than once per 4 KiB, which on many threads at once is what bounds the first
// sweep that writes them.
constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{1} << 21;

template <class T>
bool allocate(T *&table, std::int64_t count) {
    const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(T);
    if (bytes < 2 * HUGE_PAGE_BYTES) {
        table = static_cast<T *>(std::malloc(bytes));
        return table != nullptr;
    }
    const std::size_t rounded = (bytes + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
    table = static_cast<T *>(std::aligned_alloc(HUGE_PAGE_BYTES, rounded));
    if (table == nullptr) return false;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Advice only: refused or ignored, the table works the same on small pages.
    madvise(table, rounded, MADV_HUGEPAGE);
#endif
    return true;
}

float unwrappedPhase(float wrapped, std::int32_t turns) {
    // Double-precision product and sum, rounded once; also turns -0.0 into +0.0.
    return static_cast<float>(static_cast<double>(wrapped) +
                              static_cast<double>(PHASE_TWO_PI) * turns);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Adds each stage's time to `times` when there is one.
class StageClock {
public:
    explicit StageClock(StageTimes *times) : times_(times) { restart(); }
    void lap(double StageTimes::*stage) {
        if (!times_) return;
        times_->*stage += secondsSince(start_);
        restart();
    }

private:
    void restart() {
        if (times_) start_ = std::chrono::steady_clock::now();
    }
    StageTimes *times_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace

// The wrapped image is read at each pixel before the output there is written, so the two
// may be one array. The minimum clear phase is gathered in the same sweep; the sweep that
// fills mask-1 pixels with it visits only the chunks that hold one. With a guide, each
// clear pixel also takes the turns that bring it nearest the guide.
void finishOutput(const FrameArrays &frame, const MergeNode *nodes, int workers,
                  const float *guide) {
    const std::int64_t count = frame.geometry.pixelCount();
    const int chunks = stageThreads(workers, count);
    std::vector<float> chunkMinimum(static_cast<std::size_t>(chunks), MINIMUM_SEARCH_START);
    std::vector<char> chunkFills(static_cast<std::size_t>(chunks), 0);
    parallelChunks(chunks, 0, count, [&](std::int64_t begin, std::int64_t end, int chunk) {
        float minimum = MINIMUM_SEARCH_START;
        bool fills = false;
        for (std::int64_t i = begin; i < end; ++i) {
            std::int32_t turns = 0;
            findRoot(nodes, static_cast<PixelIndex>(i), turns);
            const unsigned char maskByte = frame.mask[i];
            if (guide && maskByte == 0) turns += turnsTowardGuide(guide[i], frame.wrapped[i]);
            if (frame.wrapCounts) frame.wrapCounts[i] = turns;
            if (maskByte != 0 && frame.keepMaskedInput) {
                std::memcpy(&frame.out[i], &frame.wrapped[i], sizeof(float));
                continue;
            }
            const float phase = unwrappedPhase(frame.wrapped[i], turns);
            if (maskByte == 0 && phase < minimum) minimum = phase;
            fills |= maskByte == 1;
            frame.out[i] = phase;
        }
        chunkMinimum[static_cast<std::size_t>(chunk)] = minimum;
        chunkFills[static_cast<std::size_t>(chunk)] = fills;
    });
    if (frame.keepMaskedInput) return;
    if (std::find(chunkFills.begin(), chunkFills.end(), 1) == chunkFills.end()) return;
    // Unwrapped phases are never -0.0, so the minimum does not depend on the chunking.
    float minimum = MINIMUM_SEARCH_START;
    for (float value : chunkMinimum) {
        if (value < minimum) minimum = value;
    }
    parallelChunks(chunks, 0, count, [&](std::int64_t begin, std::int64_t end, int chunk) {
        if (!chunkFills[static_cast<std::size_t>(chunk)]) return;
        for (std::int64_t i = begin; i < end; ++i) {
            if (frame.mask[i] == 1) frame.out[i] = minimum;
        }
    });
}

int unwrapFrame(const FrameArrays &frame, SeedSource seeds, int workers, StageTimes *times) {
    const Geometry &g = frame.geometry;
    const std::int64_t count = g.pixelCount();
    FrameTables tables;
    // The denoised guide, when asked for, is what gets scored and linked.
    std::vector<float> guide;
    const float *phases = frame.wrapped;
    if (frame.smoothWindow > 0) {
        guide.resize(static_cast<std::size_t>(count));
        if (!smoothPhases(frame.wrapped, frame.mask, g, frame.smoothWindow, guide.data(), workers)) {
            return PHASEMERGE_NO_MEMORY;
        }
        phases = guide.data();
    }
    if (frame.residues) *frame.residues = countResidues(phases, frame.mask, g, nullptr, workers);
    if (!allocate(tables.reliability, count) || !allocate(tables.links, linkCapacity(g)) ||
        !allocate(tables.steps, count)) {
        return PHASEMERGE_NO_MEMORY;
    }
    StageClock clock(times);
    std::int64_t linkCount = 0;
    if (g.depth > 1) {
        scoreVolume(phases, frame.mask, g, seeds, tables.reliability, workers);
    } else {
        scorePixels(phases, frame.mask, g, seeds, tables.reliability, workers);
    }
    if (frame.quality) weightByQuality(tables.reliability, frame.quality, frame.mask, count, workers);
    clock.lap(&StageTimes::score);
    if (g.depth > 1) {
        linkCount = buildVolumeLinks(phases, frame.mask, tables.reliability, g, tables.links,
                                     tables.steps, workers);
    } else {
        linkCount = buildLinks(phases, frame.mask, tables.reliability, g, tables.links,
                               tables.steps, workers);
    }
    std::free(tables.reliability);
    tables.reliability = nullptr;
    clock.lap(&StageTimes::links);
    sortLinks(tables.links, linkCount, workers);
    clock.lap(&StageTimes::sort);
    if (!allocate(tables.nodes, count)) return PHASEMERGE_NO_MEMORY;
    initialiseNodes(tables.nodes, count, workers);
    mergeLinks(tables.nodes, tables.links, linkCount, tables.steps, g, workers);
    std::free(tables.links);
    tables.links = nullptr;
    clock.lap(&StageTimes::merge);
    // Labels are the only step after the merge that takes memory, so they come before
    // anything reaches the caller: a refusal leaves every output untouched.
    if (frame.labels && !labelRegions(tables.nodes, frame.mask, count, frame.labels, workers)) {
        return PHASEMERGE_NO_MEMORY;
    }
    clock.lap(&StageTimes::labels);
    finishOutput(frame, tables.nodes, workers, guide.empty() ? nullptr : guide.data());
    clock.lap(&StageTimes::output);
    return PHASEMERGE_OK;
}

namespace {

int runRequest(const PhasemergeRequest &request) {
    const int workers = resolveWorkers(request.workers);
    const int status = checkRequest(request, RequestUse::UNWRAP, workers);
    if (status != PHASEMERGE_OK) return status;
    if (requestIsEmpty(request)) {
        if (request.residueCounts) *request.residueCounts = PhasemergeResidueCounts{0, 0, 0};
        return PHASEMERGE_OK;
    }
    const Geometry g = frameGeometry(request);
    const std::int64_t frameSize = g.pixelCount();
    const std::int64_t frames = request.frames;

    auto frameAt = [&](std::int64_t k, ResidueTally *residues) {
        const std::int64_t offset = k * frameSize;
        return FrameArrays{request.wrapped + offset,
                           request.mask + offset,
                           request.out + offset,
                           request.wrapCounts ? request.wrapCounts + offset : nullptr,
                           request.labels ? request.labels + offset : nullptr,
                           g,
                           request.maskedPixels == PHASEMERGE_MASKED_KEEP_INPUT,
                           request.quality ? request.quality + offset : nullptr,
                           request.smoothWindow,
                           residues};
    };
    auto seedsFor = [&]() {
        return request.useSeed ? SeedSource::seeded(request.seed) : SeedSource::libcRand();
    };

    // Frames share the workers: up to `workers` frames at once, each taking the next
    // frame when it is done; the threads left over when the frames are fewer go to each
    // frame's stages, so the total never exceeds `workers`. Frames that draw from rand()
    // run one after another: their draws then come in frame order, as in one call each.
    const int frameThreads =
        request.useSeed
            ? static_cast<int>(std::min<std::int64_t>(stageThreads(workers, frames * frameSize), frames))
            : 1;
    std::atomic<std::int64_t> nextFrame{0};
    std::atomic<int> failure{PHASEMERGE_OK};
    // Whole counts, so the order in which frames add theirs does not matter.
    std::atomic<std::int64_t> loops{0}, positive{0}, negative{0};
    parallelChunks(frameThreads, 0, frameThreads, [&](std::int64_t, std::int64_t, int thread) {
        const int stageWorkers = workers / frameThreads + (thread < workers % frameThreads ? 1 : 0);
        for (;;) {
            if (failure.load() != PHASEMERGE_OK) return;
            const std::int64_t k = nextFrame.fetch_add(1);
            if (k >= frames) return;
            int result = PHASEMERGE_NO_MEMORY;
            ResidueTally tally;
            try {
                result = unwrapFrame(frameAt(k, request.residueCounts ? &tally : nullptr),
                                     seedsFor(), stageWorkers, nullptr);
            } catch (...) {
                result = PHASEMERGE_NO_MEMORY;
            }
            loops += tally.loops;
            positive += tally.positive;
            negative += tally.negative;
            if (result != PHASEMERGE_OK) {
                int expected = PHASEMERGE_OK;
                failure.compare_exchange_strong(expected, result);
                return;
            }
        }
    });
    const int result = failure.load();
    if (result == PHASEMERGE_OK && request.residueCounts) {
        *request.residueCounts = PhasemergeResidueCounts{loops.load(), positive.load(), negative.load()};
    }
    return result;
}

}  // namespace
}  // namespace phasemerge

extern "C" {

void phasemergeDefaultRequest(PhasemergeRequest *request) {
    if (!request) return;
    std::memset(request, 0, sizeof(*request));
    request->depth = 1;
    request->frames = 1;
    request->maskedPixels = PHASEMERGE_MASKED_FILL_MINIMUM;
    request->useSeed = 1;
    request->seed = 1;
    request->workers = 1;
}

int phasemergeUnwrap(const PhasemergeRequest *request) {
    if (!request) return PHASEMERGE_BAD_REQUEST;
    try {
        return phasemerge::runRequest(*request);
    } catch (...) {
        return PHASEMERGE_NO_MEMORY;
    }
}

long long phasemergeMaxPixels(void) { return phasemerge::MAX_PIXELS; }

int unwrap2DStatus(const float *wrapped, float *out, const unsigned char *mask, int width,
                   int height, int wrapX, int wrapY) {
    return unwrap2DExtended(wrapped, out, mask, width, height, wrapX, wrapY, 0, 0, nullptr,
                            nullptr);
}

void unwrap2D(float *wrapped, float *out, unsigned char *mask, int width, int height, int wrapX,
              int wrapY) {
    unwrap2DStatus(wrapped, out, mask, width, height, wrapX, wrapY);
}

int unwrap2DExtended(const float *wrapped, float *out, const unsigned char *mask, int width,
                     int height, int wrapX, int wrapY, int useSeed, unsigned int seed,
                     int32_t *wrapCounts, int32_t *labels) {
    if (width < 1 || height < 1) return PHASEMERGE_OK;
    PhasemergeRequest request;
    phasemergeDefaultRequest(&request);
    request.wrapped = wrapped;
    request.mask = mask;
    request.out = out;
    request.wrapCounts = wrapCounts;
    request.labels = labels;
    request.width = width;
    request.height = height;
    request.wrapX = wrapX;
    request.wrapY = wrapY;
    request.useSeed = useSeed ? 1 : 0;
    request.seed = seed;
    request.workers = 1;
    return phasemergeUnwrap(&request);
}

long long unwrap2DMaxPixels(void) { return phasemerge::MAX_PIXELS; }

}  // extern "C"
