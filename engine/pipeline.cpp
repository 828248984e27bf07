// The engine entries: the working tables of one frame, the stages in order, and the
// output pass that adds the whole turns.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <vector>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "allocation.h"
#include "control.h"
#include "engine.h"
#include "fringe_guide.h"
#include "parallel.h"
#include "request.h"
#include "strict_order.h"

namespace phasemerge {

namespace {

// Tables this large are aligned to and rounded up to whole 2 MiB pages and offered to
// the kernel as transparent huge pages: their first touch then faults once per 2 MiB
// rather than once per 4 KiB, which on many threads at once is what bounds the first
// sweep that writes them.
constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{1} << 21;

void *allocateLarge(std::size_t bytes) {
    if (bytes < 2 * HUGE_PAGE_BYTES) return allocateBytes(bytes);
    void *table = allocateAligned(HUGE_PAGE_BYTES, bytes);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Advice only: refused or ignored, the table works the same on small pages.
    if (table) madvise(table, (bytes + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES, MADV_HUGEPAGE);
#endif
    return table;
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
    // The time since the last lap or restart goes to no stage (it was counted elsewhere).
    void restart() {
        if (times_) start_ = std::chrono::steady_clock::now();
    }

private:
    StageTimes *times_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace

// The wrapped image is read at each pixel before the output there is written, so the two
// may be one array. The minimum clear phase is gathered in the same sweep; the sweep that
// fills mask-1 pixels with it visits only the chunks that hold one. With a guide, each
// clear pixel also takes the turns that bring it nearest the guide. Nothing here
// allocates: the output pass cannot fail once it has begun.
void finishOutput(const FrameArrays &frame, const MergeNode *nodes, int workers,
                  const float *guide) {
    const std::int64_t count = frame.geometry.pixelCount();
    const int chunks = stageThreads(workers, count);
    std::array<float, MAX_STAGE_THREADS> chunkMinimum;
    std::array<char, MAX_STAGE_THREADS> chunkFills;
    chunkMinimum.fill(MINIMUM_SEARCH_START);
    chunkFills.fill(0);
    parallelChunks(chunks, 0, count, [&](std::int64_t begin, std::int64_t end, int chunk) {
        WorkMeter meter;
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
            if (((i - begin) & 4095) == 4095) meter.add(4096);
        }
        chunkMinimum[static_cast<std::size_t>(chunk)] = minimum;
        chunkFills[static_cast<std::size_t>(chunk)] = fills;
    });
    if (frame.keepMaskedInput) return;
    if (std::find(chunkFills.begin(), chunkFills.begin() + chunks, 1) == chunkFills.begin() + chunks) return;
    // Unwrapped phases are never -0.0, so the minimum does not depend on the chunking.
    float minimum = MINIMUM_SEARCH_START;
    for (int c = 0; c < chunks; ++c) {
        if (chunkMinimum[static_cast<std::size_t>(c)] < minimum) minimum = chunkMinimum[static_cast<std::size_t>(c)];
    }
    parallelChunks(chunks, 0, count, [&](std::int64_t begin, std::int64_t end, int chunk) {
        if (!chunkFills[static_cast<std::size_t>(chunk)]) return;
        for (std::int64_t i = begin; i < end; ++i) {
            if (frame.mask[i] == 1) frame.out[i] = minimum;
        }
    });
}

FrameWorkspace::~FrameWorkspace() {
    releaseBytes(nodes);
    releaseBytes(links);
    releaseBytes(steps);
    releaseBytes(guide);
    releaseBytes(guideChunks);
    releaseBytes(volumeLines);
    releaseTiledTables(tiles);
    releaseVolumeBlockTables(volumeBlocks);
}

// The scores live in the node table until the merge needs it (and the guide's phasors
// before them), and the labels' scratch in the link table after the merge: each stage's
// tables are dead by the time the next takes their memory.
// A tiled frame needs the node table, the labels' scratch, the guide's tables and those
// of its tiles (tiles.cpp), but no link table of the whole frame; a volume in blocks
// those of its blocks (volume_tiles.cpp).
bool FrameWorkspace::allocate(const FrameArrays &frame, int workers) {
    const Geometry &g = frame.geometry;
    const auto count = static_cast<std::size_t>(g.pixelCount());
    const bool tiled = frame.tileHeight > 0;
    static_assert(sizeof(MergeNode) >= sizeof(float), "the scores fit the node table");
    static_assert(sizeof(MergeNode) >= GUIDE_PHASOR_BYTES, "the phasors fit the node table");
    std::size_t linkBytes = tiled ? 0 : static_cast<std::size_t>(linkCapacity(g)) * sizeof(LinkKey);
    if (frame.labels) linkBytes = std::max(linkBytes, labelScratchBytes(g.pixelCount()));
    nodes = allocateLarge(count * sizeof(MergeNode));
    if (!nodes) return false;
    if (linkBytes > 0) {
        links = allocateLarge(linkBytes);
        if (!links) return false;
    }
    if (tiled && g.depth == 1) {
        tiles = takeTiledTables(frame, workers);
        if (!tiles) return false;
    } else if (tiled) {
        volumeBlocks = takeVolumeBlockTables(frame, workers);
        if (!volumeBlocks) return false;
    } else {
        steps = static_cast<StepByte *>(allocateLarge(count * sizeof(StepByte)));
        if (!steps) return false;
    }
    if (frame.smoothWindow > 0) {
        guide = static_cast<float *>(allocateLarge(count * sizeof(float)));
        guideChunks = allocateBytes(guideChunkBytes(g, workers));
        if (!guide || !guideChunks) return false;
    }
    if (g.depth > 1) {
        volumeLines = static_cast<unsigned char *>(allocateBytes(volumeScoreScratchBytes(g, workers)));
        if (!volumeLines) return false;
    }
    return true;
}

namespace {

void beginStage(FrameControl *control, std::int32_t stage, std::int64_t total,
                bool cancellable = true) {
    if (control) control->beginStage(stage, total, cancellable);
}

// Links, sort and merge of the whole frame at once, from the scores in the node table.
int mergeWholeFrame(const FrameArrays &frame, const float *phases, FrameWorkspace &workspace, int workers,
                    FrameControl *control, StageClock &clock) {
    const Geometry &g = frame.geometry;
    const std::int64_t count = g.pixelCount();
    auto *const reliability = static_cast<float *>(workspace.nodes);
    auto *const nodes = static_cast<MergeNode *>(workspace.nodes);
    auto *const links = static_cast<LinkKey *>(workspace.links);
    beginStage(control, PHASEMERGE_STAGE_LINKS, count);
    std::int64_t linkCount = 0;
    if (g.depth > 1) {
        linkCount = buildVolumeLinks(phases, frame.mask, reliability, g, links, workspace.steps, workers);
    } else {
        linkCount = buildLinks(phases, frame.mask, reliability, g, links, workspace.steps, workers);
    }
    clock.lap(&StageTimes::links);
    beginStage(control, PHASEMERGE_STAGE_SORT, linkCount);
    if (frame.order == PHASEMERGE_ORDER_STRICT) {
        if (!sortLinksStrict(links, linkCount, workers)) return PHASEMERGE_NO_MEMORY;
    } else {
        sortLinks(links, linkCount, workers);
    }
    // The sort winds down rather than throws when asked to stop.
    throwIfStopped();
    clock.lap(&StageTimes::sort);
    beginStage(control, PHASEMERGE_STAGE_MERGE, linkCount);
    initialiseNodes(nodes, count, workers);
    mergeLinks(nodes, links, linkCount, workspace.steps, g, workers);
    if (frame.offsets == PHASEMERGE_OFFSETS_REGION_FIRST_PIXEL &&
        !rerootAtFirstPixels(nodes, frame.mask, count, workers)) {
        return PHASEMERGE_NO_MEMORY;
    }
    return PHASEMERGE_OK;
}

}  // namespace

int runFrame(const FrameArrays &frame, FrameWorkspace &workspace, SeedSource seeds, int workers,
             StageTimes *times) {
    const Geometry &g = frame.geometry;
    const std::int64_t count = g.pixelCount();
    FrameControl *const control = currentFrame();
    auto *const reliability = static_cast<float *>(workspace.nodes);
    auto *const nodes = static_cast<MergeNode *>(workspace.nodes);
    StageClock clock(times);
    // The denoised guide, when asked for, is what gets scored and linked.
    const float *phases = frame.wrapped;
    if (frame.smoothWindow > 0) {
        beginStage(control, PHASEMERGE_STAGE_GUIDE, count);
        if (frame.smoothMode == PHASEMERGE_SMOOTH_BOX) {
            smoothPhasesInto(frame.wrapped, frame.mask, g, frame.smoothWindow, workspace.guide,
                             workers, workspace.nodes, workspace.guideChunks);
        } else if (!makeGuide(frame.wrapped, frame.mask, g, frame.smoothWindow, frame.smoothMode,
                              workspace.guide, workers)) {
            // The fringe guides take their scratch as they go, still before any output.
            return PHASEMERGE_NO_MEMORY;
        }
        phases = workspace.guide;
    }
    beginStage(control, PHASEMERGE_STAGE_SCORE, count);
    ResidueTally tally;
    if (frame.residues) tally = countResidues(phases, frame.mask, g, nullptr, workers);
    if (g.depth > 1) {
        scoreVolume(phases, frame.mask, g, seeds, reliability, workers, workspace.volumeLines);
    } else {
        scorePixels(phases, frame.mask, g, seeds, reliability, workers);
    }
    if (frame.quality) weightByQuality(reliability, frame.quality, frame.mask, count, workers);
    clock.lap(&StageTimes::score);
    int status = PHASEMERGE_OK;
    if (frame.tileHeight > 0 && g.depth > 1) {
        mergeVolumeBlocks(frame, phases, reliability, nodes, workers, *workspace.volumeBlocks, times);
        clock.restart();
    } else if (frame.tileHeight > 0) {
        mergeInTiles(frame, phases, reliability, nodes, workers, *workspace.tiles, times);
        clock.restart();
    } else {
        status = mergeWholeFrame(frame, phases, workspace, workers, control, clock);
    }
    if (status != PHASEMERGE_OK) return status;
    clock.lap(&StageTimes::merge);
    if (frame.labels) {
        beginStage(control, PHASEMERGE_STAGE_LABELS, count);
        rankRegions(nodes, frame.mask, count, workspace.links, workers);
    }
    clock.lap(&StageTimes::labels);
    // The commit: from here on the call runs to its end, unless the caller discards the
    // outputs of a cancelled call.
    beginStage(control, PHASEMERGE_STAGE_OUTPUT, count,
               control != nullptr && control->call().cancelsDuringOutput());
    if (frame.labels) writeLabels(frame.mask, count, workspace.links, frame.labels, workers);
    finishOutput(frame, nodes, workers, frame.smoothWindow > 0 ? workspace.guide : nullptr);
    if (frame.residues) *frame.residues = tally;
    clock.lap(&StageTimes::output);
    if (control) control->finish();
    return PHASEMERGE_OK;
}

int unwrapFrame(const FrameArrays &frame, SeedSource seeds, int workers, StageTimes *times) {
    FrameWorkspace workspace;
    if (!workspace.allocate(frame, workers)) return PHASEMERGE_NO_MEMORY;
    return runFrame(frame, workspace, seeds, workers, times);
}

namespace {

int runRequest(const PhasemergeRequest &request) {
    const int workers = resolveWorkers(request.workers);
    const int status = checkRequest(request, RequestUse::UNWRAP, workers);
    if (status != PHASEMERGE_OK) return status;
    if (request.cancel && flagIsSet(request.cancel)) return PHASEMERGE_CANCELLED;
    if (requestIsEmpty(request)) {
        if (request.residueCounts) *request.residueCounts = PhasemergeResidueCounts{0, 0, 0};
        return PHASEMERGE_OK;
    }
    const Geometry g = frameGeometry(request);
    const std::int64_t frameSize = g.pixelCount();
    const std::int64_t frames = request.frames;

    auto frameAt = [&](std::int64_t k, ResidueTally *residues) {
        const std::int64_t offset = k * frameSize;
        FrameArrays frame{request.wrapped + offset,
                           request.mask + offset,
                           request.out + offset,
                           request.wrapCounts ? request.wrapCounts + offset : nullptr,
                           request.labels ? request.labels + offset : nullptr,
                           g,
                           request.maskedPixels == PHASEMERGE_MASKED_KEEP_INPUT,
                           request.quality ? request.quality + offset : nullptr,
                           request.smoothWindow,
                           request.smoothMode,
                           residues};
        frame.order = request.order;
        frame.offsets = request.offsets;
        frame.tileHeight = request.tileHeight;
        frame.tileWidth = request.tileWidth;
        frame.tileDepth = request.tileDepth;
        return frame;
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
    auto stageWorkersOf = [&](int thread) {
        return workers / frameThreads + (thread < workers % frameThreads ? 1 : 0);
    };
    // Every table of every frame in progress is taken before the first frame starts, so
    // that no refusal can come after an output has been written.
    ScratchVector<FrameWorkspace> workspaces(static_cast<std::size_t>(frameThreads));
    for (int t = 0; t < frameThreads; ++t) {
        if (!workspaces[static_cast<std::size_t>(t)].allocate(frameAt(0, nullptr), stageWorkersOf(t))) {
            return PHASEMERGE_NO_MEMORY;
        }
    }
    CallControl call(request, frames);
    std::atomic<std::int64_t> nextFrame{0};
    std::atomic<int> failure{PHASEMERGE_OK};
    // Whole counts, so the order in which frames add theirs does not matter.
    std::atomic<std::int64_t> loops{0}, positive{0}, negative{0};
    parallelChunks(frameThreads, 0, frameThreads, [&](std::int64_t, std::int64_t, int thread) {
        const int stageWorkers = stageWorkersOf(thread);
        FrameWorkspace &workspace = workspaces[static_cast<std::size_t>(thread)];
        for (;;) {
            if (failure.load() != PHASEMERGE_OK) return;
            const std::int64_t k = nextFrame.fetch_add(1);
            if (k >= frames) return;
            int result = PHASEMERGE_NO_MEMORY;
            ResidueTally tally;
            FrameControl control(call, request.smoothWindow > 0, request.labels != nullptr);
            const ScopedFrame working(&control);
            try {
                result = runFrame(frameAt(k, request.residueCounts ? &tally : nullptr), workspace,
                                  seedsFor(), stageWorkers, nullptr);
            } catch (const Cancelled &) {
                result = PHASEMERGE_CANCELLED;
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
    if (result != PHASEMERGE_OK) return result;
    if (request.residueCounts) {
        *request.residueCounts = PhasemergeResidueCounts{loops.load(), positive.load(), negative.load()};
    }
    call.reportDone();
    return PHASEMERGE_OK;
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
    } catch (const phasemerge::Cancelled &) {
        return PHASEMERGE_CANCELLED;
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
