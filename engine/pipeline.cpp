// The engine entries: request checks, the working tables of one frame, the seed source,
// the stages in order, and the output pass that adds the whole turns.
#include <atomic>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "engine.h"
#include "parallel.h"

namespace phasemerge {

SeedSource SeedSource::libcRand() { return SeedSource(); }

// glibc's srand(): the state is filled by the Park-Miller step 16807 x mod (2^31 - 1),
// computed with Schrage's split, then 310 outputs are discarded.
SeedSource SeedSource::seeded(unsigned int seed) {
    SeedSource source;
    source.useLibc_ = false;
    if (seed == 0) seed = 1;
    std::int32_t word = static_cast<std::int32_t>(seed);
    source.state_[0] = word;
    for (int i = 1; i < 31; ++i) {
        const long long hi = word / 127773;
        const long long lo = word % 127773;
        word = static_cast<std::int32_t>(16807 * lo - 2836 * hi);
        if (word < 0) word += 2147483647;
        source.state_[i] = word;
    }
    source.front_ = 3;
    source.rear_ = 0;
    for (int i = 0; i < 310; ++i) source.nextLocal();
    return source;
}

int SeedSource::nextLocal() {
    const std::uint32_t sum = static_cast<std::uint32_t>(state_[front_]) +
                              static_cast<std::uint32_t>(state_[rear_]);
    state_[front_] = static_cast<std::int32_t>(sum);
    front_ = front_ + 1 == 31 ? 0 : front_ + 1;
    rear_ = rear_ + 1 == 31 ? 0 : rear_ + 1;
    return static_cast<int>(sum >> 1);
}

void SeedSource::skip(std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) next();
}

int resolveWorkers(int workers) {
    if (workers >= 1) return workers;
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<int>(cores);
}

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

template <class T>
bool allocate(T *&table, std::int64_t count) {
    table = static_cast<T *>(std::malloc(static_cast<std::size_t>(count) * sizeof(T)));
    return table != nullptr;
}

struct FrameRequest {
    const float *wrapped;
    const unsigned char *mask;
    float *out;
    std::int32_t *wrapCounts;
    std::int32_t *labels;
    Geometry geometry;
    bool keepMaskedInput;
};

float unwrappedPhase(float wrapped, std::int32_t turns) {
    // Double-precision product and sum, rounded once; also turns -0.0 into +0.0.
    return static_cast<float>(static_cast<double>(wrapped) +
                              static_cast<double>(PHASE_TWO_PI) * turns);
}

// Adds the whole turns, fills or keeps the masked pixels and writes every output. The
// wrapped image is read at each pixel before the output there is written, so the two
// may be one array.
void finishOutput(const FrameRequest &frame, const MergeNode *nodes, int workers) {
    const std::int64_t count = frame.geometry.pixelCount();
    const int chunks = workers;
    std::vector<float> chunkMinimum(static_cast<std::size_t>(chunks), MINIMUM_SEARCH_START);
    parallelChunks(chunks, 0, count, [&](std::int64_t begin, std::int64_t end, int chunk) {
        float minimum = MINIMUM_SEARCH_START;
        for (std::int64_t i = begin; i < end; ++i) {
            std::int32_t turns = 0;
            findRoot(nodes, static_cast<PixelIndex>(i), turns);
            if (frame.wrapCounts) frame.wrapCounts[i] = turns;
            const bool masked = frame.mask[i] != 0;
            if (masked && frame.keepMaskedInput) {
                std::memcpy(&frame.out[i], &frame.wrapped[i], sizeof(float));
                continue;
            }
            const float phase = unwrappedPhase(frame.wrapped[i], turns);
            if (!masked && phase < minimum) minimum = phase;
            frame.out[i] = phase;
        }
        chunkMinimum[static_cast<std::size_t>(chunk)] = minimum;
    });
    if (frame.keepMaskedInput) return;
    // Unwrapped phases are never -0.0, so the minimum does not depend on the chunking.
    float minimum = MINIMUM_SEARCH_START;
    for (float value : chunkMinimum) {
        if (value < minimum) minimum = value;
    }
    parallelChunks(chunks, 0, count, [&](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t i = begin; i < end; ++i) {
            if (frame.mask[i] == 1) frame.out[i] = minimum;
        }
    });
}

int unwrapFrame(const FrameRequest &frame, SeedSource seeds, int workers) {
    const Geometry &g = frame.geometry;
    const std::int64_t count = g.pixelCount();
    FrameTables tables;
    if (!allocate(tables.reliability, count) || !allocate(tables.links, linkCapacity(g)) ||
        !allocate(tables.steps, count)) {
        return PHASEMERGE_NO_MEMORY;
    }
    std::int64_t linkCount = 0;
    if (g.depth > 1) {
        scoreVolume(frame.wrapped, frame.mask, g, seeds, tables.reliability, workers);
        linkCount = buildVolumeLinks(frame.wrapped, frame.mask, tables.reliability, g,
                                     tables.links, tables.steps, workers);
    } else {
        scorePixels(frame.wrapped, frame.mask, g, seeds, tables.reliability, workers);
        linkCount = buildLinks(frame.wrapped, frame.mask, tables.reliability, g, tables.links,
                               tables.steps, workers);
    }
    std::free(tables.reliability);
    tables.reliability = nullptr;
    sortLinks(tables.links, linkCount, workers);
    if (!allocate(tables.nodes, count)) return PHASEMERGE_NO_MEMORY;
    initialiseNodes(tables.nodes, count);
    mergeLinks(tables.nodes, tables.links, linkCount, tables.steps, g, workers);
    std::free(tables.links);
    tables.links = nullptr;
    // Labels are the only step after the merge that takes memory, so they come before
    // anything reaches the caller: a refusal leaves every output untouched.
    if (frame.labels && !labelRegions(tables.nodes, frame.mask, count, frame.labels, workers)) {
        return PHASEMERGE_NO_MEMORY;
    }
    finishOutput(frame, tables.nodes, workers);
    return PHASEMERGE_OK;
}

int checkRequest(const PhasemergeRequest &request) {
    if (request.frames < 1 || request.depth < 1) return PHASEMERGE_BAD_REQUEST;
    if (request.maskedPixels != PHASEMERGE_MASKED_FILL_MINIMUM &&
        request.maskedPixels != PHASEMERGE_MASKED_KEEP_INPUT) {
        return PHASEMERGE_BAD_REQUEST;
    }
    if (request.quality != nullptr || request.smoothWindow != 0) return PHASEMERGE_BAD_REQUEST;
    if (request.width < 1 || request.height < 1) return PHASEMERGE_OK;
    // Each factor is checked before the product is formed, so nothing overflows.
    if (request.width > MAX_PIXELS || request.height > MAX_PIXELS || request.depth > MAX_PIXELS) {
        return PHASEMERGE_TOO_LARGE;
    }
    if (request.width * request.height > MAX_PIXELS ||
        request.width * request.height * request.depth > MAX_PIXELS) {
        return PHASEMERGE_TOO_LARGE;
    }
    if (!request.wrapped || !request.mask || !request.out) return PHASEMERGE_BAD_REQUEST;
    return PHASEMERGE_OK;
}

int runRequest(const PhasemergeRequest &request) {
    const int status = checkRequest(request);
    if (status != PHASEMERGE_OK || request.width < 1 || request.height < 1) return status;

    Geometry g;
    g.width = request.width;
    g.height = request.height;
    g.depth = request.depth;
    g.wrapX = request.wrapX == 1;
    g.wrapY = request.wrapY == 1;
    g.wrapZ = request.wrapZ == 1;
    const std::int64_t frameSize = g.pixelCount();
    const int workers = resolveWorkers(request.workers);
    const std::int64_t frames = request.frames;

    auto frameAt = [&](std::int64_t k) {
        const std::int64_t offset = k * frameSize;
        return FrameRequest{request.wrapped + offset,
                            request.mask + offset,
                            request.out + offset,
                            request.wrapCounts ? request.wrapCounts + offset : nullptr,
                            request.labels ? request.labels + offset : nullptr,
                            g,
                            request.maskedPixels == PHASEMERGE_MASKED_KEEP_INPUT};
    };
    auto seedsFor = [&]() {
        return request.useSeed ? SeedSource::seeded(request.seed) : SeedSource::libcRand();
    };

    // Frames share the workers: as many frames at once as there are workers, each with
    // its share of the threads; the total never exceeds `workers`.
    const int frameThreads = static_cast<int>(std::min<std::int64_t>(workers, frames));
    const int perFrame = workers / frameThreads;
    std::atomic<std::int64_t> nextFrame{0};
    std::atomic<int> failure{PHASEMERGE_OK};
    parallelChunks(frameThreads, 0, frameThreads, [&](std::int64_t, std::int64_t, int) {
        for (;;) {
            if (failure.load() != PHASEMERGE_OK) return;
            const std::int64_t k = nextFrame.fetch_add(1);
            if (k >= frames) return;
            int result = PHASEMERGE_NO_MEMORY;
            try {
                result = unwrapFrame(frameAt(k), seedsFor(), perFrame);
            } catch (...) {
                result = PHASEMERGE_NO_MEMORY;
            }
            if (result != PHASEMERGE_OK) {
                int expected = PHASEMERGE_OK;
                failure.compare_exchange_strong(expected, result);
                return;
            }
        }
    });
    return failure.load();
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
