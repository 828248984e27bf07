// The engine's internal records and stages. Callers use phasemerge.h only.
//
// One frame runs through these stages:
//   scorePixels    seed score (9999999 + one generator draw) for every pixel in index
//                  order, overwritten by the second-difference score where the 3 x 3
//                  neighbourhood is clear (the dilated mask is tested on the fly);
//   buildLinks     one 8-byte link per pair of clear neighbours, in construction order,
//                  and every pixel's wrap step towards its next neighbour on each axis;
//   sortLinks      the fixed median-of-three partition-exchange order;
//   mergeLinks     weighted union-find with turn offsets, equivalent to walking the
//                  group chains link by link;
//   labelRegions   the regions numbered, when asked for (labels.h);
//   finishOutput   whole turns added, masked pixels filled or kept, output written.
// A volume (depth > 1) is scored and linked by scoreVolume and buildVolumeLinks instead
// (volume.cpp); the other stages are the same. Depth 1 is an image. The seed scores
// come from SeedSource (seeds.h); compiler extensions sit behind compiler.h.
#ifndef PHASEMERGE_ENGINE_INTERNAL_H
#define PHASEMERGE_ENGINE_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "compiler.h"
#include "labels.h"
#include "phasemerge.h"
#include "seeds.h"

namespace phasemerge {

// pi rounded to single precision (bits 0x40490FDB), slightly above pi.
constexpr float PHASE_PI = 3.14159274f;
// Exactly twice PHASE_PI (bits 0x40C90FDB).
constexpr float PHASE_TWO_PI = 6.28318548f;
// Start of the search for the minimum clear phase (bits 0x4CBEBC20).
constexpr float MINIMUM_SEARCH_START = 100000000.0f;

// A link names its first pixel and its axis in 32 bits (pixel * 4 + axis), so a frame
// holds at most 2^30 - 1 pixels.
constexpr long long MAX_PIXELS = 1073741823LL;

// PHASEMERGE_OK for a frame of this shape that the tables can index (empty shapes
// included), PHASEMERGE_TOO_LARGE otherwise. Each factor is checked before the product
// is formed, so nothing overflows.
inline int frameSizeStatus(std::int64_t width, std::int64_t height, std::int64_t depth) {
    if (width < 1 || height < 1) return PHASEMERGE_OK;
    if (width > MAX_PIXELS || height > MAX_PIXELS || depth > MAX_PIXELS) {
        return PHASEMERGE_TOO_LARGE;
    }
    if (width * height > MAX_PIXELS || width * height * depth > MAX_PIXELS) {
        return PHASEMERGE_TOO_LARGE;
    }
    return PHASEMERGE_OK;
}

using PixelIndex = std::uint32_t;

enum Axis : std::uint32_t { AXIS_X = 0, AXIS_Y = 1, AXIS_Z = 2 };

// The shape of one frame and its wrap-around flags, normalised once at the entry.
struct Geometry {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t depth = 1;
    bool wrapX = false;
    bool wrapY = false;
    bool wrapZ = false;
    std::int64_t pixelCount() const { return width * height * depth; }
    std::int64_t sliceSize() const { return width * height; }
};

// One link: its sort key and a code from which both pixels follow. The second pixel is
// the first pixel's next neighbour along the axis, across the edge when the first pixel
// lies on the last line of that axis (a wrap-around link).
struct LinkKey {
    float reliability;
    std::uint32_t code;  // first pixel * 4 + axis
};
static_assert(sizeof(LinkKey) == 8, "links are 8 bytes");

// The keys of four consecutive links tested at once: bit k is set when four[k]'s key is
// below the pivot (NaN never is), or, for keysOrdered4, when it is not NaN.
#ifdef PHASEMERGE_SSE2
inline __m128 keysOf4(const LinkKey *four) {
    const __m128 a = _mm_loadu_ps(&four[0].reliability);
    const __m128 b = _mm_loadu_ps(&four[2].reliability);
    return _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
}
inline unsigned keysBelow4(const LinkKey *four, float pivot) {
    return static_cast<unsigned>(_mm_movemask_ps(_mm_cmplt_ps(keysOf4(four), _mm_set1_ps(pivot))));
}
inline unsigned keysOrdered4(const LinkKey *four) {
    const __m128 keys = keysOf4(four);
    return static_cast<unsigned>(_mm_movemask_ps(_mm_cmpord_ps(keys, keys)));
}
#else
inline unsigned keysBelow4(const LinkKey *four, float pivot) {
    unsigned bits = 0;
    for (unsigned k = 0; k < 4; ++k) bits |= (four[k].reliability < pivot ? 1u : 0u) << k;
    return bits;
}
inline unsigned keysOrdered4(const LinkKey *four) {
    unsigned bits = 0;
    for (unsigned k = 0; k < 4; ++k) {
        const float key = four[k].reliability;
        bits |= (key == key ? 1u : 0u) << k;
    }
    return bits;
}
#endif

inline std::uint32_t linkCode(std::uint64_t first, Axis axis) {
    return static_cast<std::uint32_t>(first * 4u + axis);
}
inline PixelIndex linkFirst(std::uint32_t code) { return code >> 2; }
inline Axis linkAxis(std::uint32_t code) { return static_cast<Axis>(code & 3u); }

// The next neighbour of `first` along `axis`, wrapping at the last line.
inline PixelIndex linkSecond(std::uint32_t code, const Geometry &g) {
    const std::uint64_t first = linkFirst(code);
    const std::uint64_t width = static_cast<std::uint64_t>(g.width);
    const std::uint64_t height = static_cast<std::uint64_t>(g.height);
    switch (linkAxis(code)) {
    case AXIS_X: {
        const std::uint64_t column = first % width;
        return static_cast<PixelIndex>(column + 1 == width ? first - column : first + 1);
    }
    case AXIS_Y: {
        const std::uint64_t row = (first / width) % height;
        return static_cast<PixelIndex>(row + 1 == height ? first - row * width : first + width);
    }
    default: {
        const std::uint64_t slice = width * height;
        const std::uint64_t layer = first / slice;
        const std::uint64_t depth = static_cast<std::uint64_t>(g.depth);
        return static_cast<PixelIndex>(layer + 1 == depth ? first - layer * slice : first + slice);
    }
    }
}

// linkSecond for the links of one frame, without its divisions (a 64-bit division costs
// tens of cycles, as much as the rest of a merge step): the column of an image's pixel
// comes from its row, found by a multiply and shift that equal the division for every
// index below 2^31 (the multiplier is 2^(31 + l) / width rounded up, with 2^l the least
// power of two at or above the width, so its error stays below one step of the
// quotient); the last row is a comparison. Volumes take linkSecond itself.
class NextPixels {
public:
    explicit NextPixels(const Geometry &g)
        : geometry_(&g), image_(g.depth == 1), width_(static_cast<PixelIndex>(g.width)),
          lastRowStart_(static_cast<PixelIndex>((g.height - 1) * g.width)) {
        const std::uint64_t width = g.width > 1 ? static_cast<std::uint64_t>(g.width) : 1;
        unsigned l = 0;
        while ((std::uint64_t{1} << l) < width) ++l;
        shift_ = 31 + l;
        multiplier_ = ((std::uint64_t{1} << shift_) + width - 1) / width;
    }
    // first / width for first < 2^31 (every pixel index: MAX_PIXELS < 2^30).
    PixelIndex row(PixelIndex first) const {
        return static_cast<PixelIndex>((first * multiplier_) >> shift_);
    }
    PixelIndex second(std::uint32_t code) const {
        if (PHASEMERGE_UNLIKELY(!image_)) return linkSecond(code, *geometry_);
        const PixelIndex first = linkFirst(code);
        const PixelIndex rowStart = row(first) * width_;
        // Both candidates are formed and one is picked, as the axis of sorted links
        // follows no pattern a branch could learn.
        const PixelIndex alongX = first + 1 - rowStart == width_ ? rowStart : first + 1;
        const PixelIndex alongY = first >= lastRowStart_ ? first - lastRowStart_ : first + width_;
        return linkAxis(code) == AXIS_X ? alongX : alongY;
    }

private:
    const Geometry *geometry_;
    bool image_;
    PixelIndex width_;
    PixelIndex lastRowStart_;
    std::uint64_t multiplier_ = 0;
    unsigned shift_ = 31;
};

// Per-pixel wrap steps towards the next neighbour on each axis, two bits per axis
// (step + 1 at bits 2 * axis), so the merge reads one byte instead of two phases.
using StepByte = std::uint8_t;
inline std::int32_t stepAlong(StepByte steps, Axis axis) {
    return static_cast<std::int32_t>((steps >> (2u * axis)) & 3u) - 1;
}
inline StepByte withStep(StepByte steps, Axis axis, std::int32_t step) {
    return static_cast<StepByte>(steps | (static_cast<unsigned>(step + 1) << (2u * axis)));
}

// Union-find node of one pixel. A root's `parent` is itself and `value` is its group's
// size (negated, inside the merge only, while the group waits for the replay of a
// parallel merge); any other node's `value` is its turns relative to its parent. A root is exactly
// the head of the same group under the chain rules, whose turns are 0.
struct MergeNode {
    PixelIndex parent;
    std::int32_t value;
};
static_assert(sizeof(MergeNode) == 8, "merge nodes are 8 bytes");

// The wrap rules, shared by scoring and link construction.
inline float wrapPhase(float x) {
    if (x > PHASE_PI) return x - PHASE_TWO_PI;
    if (x < -PHASE_PI) return x + PHASE_TWO_PI;
    return x;
}

// wrapPhase without branches, for loops over noisy phases where the branches mispredict:
// the two comparisons are made on the bit patterns (positive floats order as their bits,
// negative ones as their bits read unsigned; NaN lies above either infinity), and the
// result is chosen by bit masks, so every input, NaN and -0.0 included, gives the bits
// wrapPhase gives.
inline float wrapPhaseBranchless(float x) {
    std::uint32_t bits, piBits, belowBits, aboveBits;
    const float below = x - PHASE_TWO_PI;
    const float above = x + PHASE_TWO_PI;
    const float pi = PHASE_PI;
    std::memcpy(&bits, &x, sizeof bits);
    std::memcpy(&piBits, &pi, sizeof piBits);
    std::memcpy(&belowBits, &below, sizeof belowBits);
    std::memcpy(&aboveBits, &above, sizeof aboveBits);
    constexpr std::uint32_t SIGN = 0x80000000u, INFINITY_BITS = 0x7f800000u;
    const std::uint32_t high =
        0u - (static_cast<std::uint32_t>(bits > piBits) & static_cast<std::uint32_t>(bits <= INFINITY_BITS));
    const std::uint32_t low = 0u - (static_cast<std::uint32_t>(bits > (piBits | SIGN)) &
                                    static_cast<std::uint32_t>(bits <= (INFINITY_BITS | SIGN)));
    const std::uint32_t result = (belowBits & high) | (aboveBits & low) | (bits & ~(high | low));
    float y;
    std::memcpy(&y, &result, sizeof y);
    return y;
}

// wrapStepBetween without branches, by the same comparisons on bit patterns: 1 + the
// step (0, 1 or 2), the form the step bytes store.
inline std::uint32_t wrapStepPlusOneBranchless(float a, float b) {
    const float d = a - b;
    const float pi = PHASE_PI;
    std::uint32_t bits, piBits;
    std::memcpy(&bits, &d, sizeof bits);
    std::memcpy(&piBits, &pi, sizeof piBits);
    constexpr std::uint32_t SIGN = 0x80000000u, INFINITY_BITS = 0x7f800000u;
    const std::uint32_t high =
        static_cast<std::uint32_t>(bits > piBits) & static_cast<std::uint32_t>(bits <= INFINITY_BITS);
    const std::uint32_t low = static_cast<std::uint32_t>(bits > (piBits | SIGN)) &
                              static_cast<std::uint32_t>(bits <= (INFINITY_BITS | SIGN));
    return 1u - high + low;
}

inline std::int32_t wrapStepBetween(float a, float b) {
    const float d = a - b;
    if (d > PHASE_PI) return -1;
    if (d < -PHASE_PI) return 1;
    return 0;
}

// --- scoring (reliability.cpp) ---
// Fills reliability[0 .. pixelCount): the seed score, drawn in index order from `seeds`,
// then the second-difference score wherever the pixel's neighbourhood is clear. A local
// generator is jumped ahead to each row block's first pixel, so the blocks draw in
// parallel; rand() is drawn on the calling thread in index order. `seeds` ends up
// `pixelCount` draws further on.
// seeds.drawSeedScores in batches, polling the flag between them: rand() draws of a
// whole frame take seconds on one thread.
void drawSeedScoresPolled(SeedSource &seeds, float *reliability, std::int64_t count);
void scorePixels(const float *wrapped, const unsigned char *mask, const Geometry &g,
                 SeedSource &seeds, float *reliability, int workers);

// --- links (links.cpp) ---
// Writes the links of every pair of clear neighbours in construction order and returns
// their number; fills steps[0 .. pixelCount). Row blocks count their links, take their
// offsets from the prefix sums and write in parallel, so the table is the same for any
// number of workers.
std::int64_t buildLinks(const float *wrapped, const unsigned char *mask, const float *reliability,
                        const Geometry &g, LinkKey *links, StepByte *steps, int workers);
// The most links that a frame of this shape can have.
std::int64_t linkCapacity(const Geometry &g);

// --- volumes (volume.cpp), for depth > 1; docs/volumes.md defines the method ---
// As scorePixels, over the 3 x 3 x 3 neighbourhood of every voxel.
// `lines` holds volumeScoreScratchBytes(g, workers) bytes; null takes them here.
void scoreVolume(const float *wrapped, const unsigned char *mask, const Geometry &g,
                 SeedSource &seeds, float *reliability, int workers,
                 unsigned char *lines = nullptr);
std::size_t volumeScoreScratchBytes(const Geometry &g, int workers);
// As buildLinks, along the three axes; at most linkCapacity(g) links.
std::int64_t buildVolumeLinks(const float *wrapped, const unsigned char *mask,
                              const float *reliability, const Geometry &g, LinkKey *links,
                              StepByte *steps, int workers);

// --- ordering (ordering.cpp) ---
// Ranges are inclusive [left, right]; right = left - 1 is the empty range.
enum PivotResult { PIVOT_FOUND = 0, PIVOT_NOT_FOUND = 1 };
int choosePivot(const LinkKey *links, std::int64_t left, std::int64_t right, float &pivot);
// The table and split of the plain scanning partition (links below the pivot first; the
// split is the first link of the upper part), tested in blocks without branches on the
// scores, and the same again with `workers` threads sharing the work.
std::int64_t partitionLinksInBlocks(LinkKey *links, std::int64_t left, std::int64_t right,
                                    float pivot);
std::int64_t partitionLinksShared(LinkKey *links, std::int64_t left, std::int64_t right,
                                  float pivot, int workers);
// Moves every link whose reliability is NaN to the end and returns the first of them,
// leaving the table of the plain scanning pass, on `workers` threads.
std::int64_t moveUnorderedLinksLastShared(LinkKey *links, std::int64_t left, std::int64_t right,
                                          int workers);
// The whole order: NaN links last, the rest by the fixed procedure. The table is the
// same for every number of workers; one worker starts no thread.
void sortLinks(LinkKey *links, std::int64_t count, int workers);

// --- merging (merging.cpp) ---
void initialiseNodes(MergeNode *nodes, std::int64_t pixelCount, int workers);
// Makes the joins of the sorted links; the same nodes come out for every `workers`.
void mergeLinks(MergeNode *nodes, const LinkKey *links, std::int64_t linkCount,
                const StepByte *steps, const Geometry &g, int workers);
// mergeLinks with the frame cut into `strips` strips of whole rows (one thread each)
// whatever its size, and joins into frozen groups made during the strip pass only when
// `sizeEvents`; mergeLinks picks both. Every choice gives the same nodes.
void mergeLinksInStrips(MergeNode *nodes, const LinkKey *links, std::int64_t linkCount,
                        const StepByte *steps, const Geometry &g, int strips, bool sizeEvents);
// The root of a pixel's group and the pixel's turns relative to it, read only (no
// path compression), so any number of threads may ask at once after the merge.
inline PixelIndex findRoot(const MergeNode *nodes, PixelIndex pixel, std::int32_t &turns) {
    std::int32_t sum = 0;
    while (nodes[pixel].parent != pixel) {
        sum += nodes[pixel].value;
        pixel = nodes[pixel].parent;
    }
    turns = sum;
    return pixel;
}
// --- noisy data (quality.cpp, guide.cpp, residues.cpp) ---
// Quality weights below this fraction of the frame's largest weigh as this fraction, so
// the factor on a score stays finite (at most 1e6) for zero quality.
constexpr double QUALITY_FLOOR = 1e-3;
// Whether every clear pixel of `pixelCount` has a finite, non-negative quality.
bool qualityIsValid(const float *quality, const unsigned char *mask, std::int64_t pixelCount,
                    int workers);
// Divides every clear pixel's score by the square of its quality relative to the frame's
// largest clear quality (floored at QUALITY_FLOOR). A frame whose qualities are all equal
// (or all zero) keeps its scores bit for bit.
void weightByQuality(float *reliability, const float *quality, const unsigned char *mask,
                     std::int64_t pixelCount, int workers);

// The largest window the guide accepts; any odd window up to it costs the same per pixel.
constexpr std::int32_t MAX_SMOOTH_WINDOW = 65535;
bool smoothWindowIsValid(std::int32_t window);
// The denoised guide: at every clear pixel the angle of the sum of exp(i phase) over the
// clear pixels of the window x window box around it (window x window x window in a
// volume; clipped at edges that do not wrap, continued across those that do, never
// counting a pixel twice); at masked pixels the input itself. Returns false when its scratch cannot be allocated.
bool smoothPhases(const float *wrapped, const unsigned char *mask, const Geometry &g,
                  std::int32_t window, float *guide, int workers);
// smoothPhases on tables taken by the caller: `phasors` of GUIDE_PHASOR_BYTES per pixel
// and `chunks` of guideChunkBytes(g, workers). Allocates nothing.
constexpr std::size_t GUIDE_PHASOR_BYTES = 8;
std::size_t guideChunkBytes(const Geometry &g, int workers);
void smoothPhasesInto(const float *wrapped, const unsigned char *mask, const Geometry &g,
                      std::int32_t window, float *guide, int workers, void *phasors,
                      void *chunks);
// Whole turns that bring `raw` nearest to `guide` (ties towards the larger value).
std::int32_t turnsTowardGuide(float guide, float raw);

// Residue of the 2 x 2 loop whose top-left pixel is `pixel` (row r, column c): the loop
// (r, c) -> (r, c + 1) -> (r + 1, c + 1) -> (r + 1, c) -> (r, c), with the wrapped
// differences summed in turns; 0 where the loop leaves the image or touches a masked pixel.
struct ResidueTally {
    std::int64_t loops = 0;     // clear loops
    std::int64_t positive = 0;  // loops of residue +1 or more
    std::int64_t negative = 0;  // loops of residue -1 or less
};
// The turns around the loop here -> right -> diagonal -> below -> here.
std::int32_t loopResidue(float here, float right, float diagonal, float below);
ResidueTally countResidues(const float *wrapped, const unsigned char *mask, const Geometry &g,
                           std::int8_t *residues, int workers);

// --- pipeline (pipeline.cpp) ---

// The caller's arrays of one frame.
struct FrameArrays {
    const float *wrapped;
    const unsigned char *mask;
    float *out;
    std::int32_t *wrapCounts;  // may be null
    std::int32_t *labels;      // may be null
    Geometry geometry;
    bool keepMaskedInput;
    // Noisy-data options: null and 0 when off.
    const float *quality = nullptr;
    std::int32_t smoothWindow = 0;
    std::int32_t smoothMode = PHASEMERGE_SMOOTH_BOX;
    // Receives the residue tally of what the frame unwraps (phases or guide); may be null.
    ResidueTally *residues = nullptr;
    // PHASEMERGE_ORDER_*, PHASEMERGE_OFFSETS_* and the tile shape (0: untiled).
    std::int32_t order = PHASEMERGE_ORDER_DEFAULT;
    std::int32_t offsets = PHASEMERGE_OFFSETS_DEFAULT;
    std::int64_t tileHeight = 0, tileWidth = 0;
    std::int64_t tileDepth = 0;  // slices of a volume's blocks
};

// Wall-clock seconds spent in each stage of one frame, for the benchmark.
struct StageTimes {
    double score = 0, links = 0, sort = 0, merge = 0, labels = 0, output = 0;
};

// Adds the whole turns, fills or keeps the masked pixels and writes every output.
void finishOutput(const FrameArrays &frame, const MergeNode *nodes, int workers,
                  const float *guide = nullptr);

// The tables of a tiled frame and of a volume in blocks (strict_order.h).
struct TiledTables;
struct VolumeBlockTables;

// Every table one frame needs, taken at once so that nothing is allocated once the
// frame (or any frame of a stack) has begun; reused frame after frame.
struct FrameWorkspace {
    void *nodes = nullptr;        // merge nodes; before the merge, the scores
    void *links = nullptr;        // links; after the merge, the labels' scratch
    StepByte *steps = nullptr;    // untiled frames
    float *guide = nullptr;       // with smoothWindow
    void *guideChunks = nullptr;  // with smoothWindow
    unsigned char *volumeLines = nullptr;  // volumes
    TiledTables *tiles = nullptr;  // tiled frames
    VolumeBlockTables *volumeBlocks = nullptr;  // volumes in blocks
    FrameWorkspace() = default;
    FrameWorkspace(const FrameWorkspace &) = delete;
    FrameWorkspace &operator=(const FrameWorkspace &) = delete;
    ~FrameWorkspace();
    // The tables of frames shaped and optioned like `frame`; false when one is refused.
    bool allocate(const FrameArrays &frame, int workers);
};

// One frame through every stage in a workspace taken for it. Allocates nothing; polls
// the calling thread's FrameControl, when there is one (a throw of Cancelled before the
// output pass). `times` may be null.
int runFrame(const FrameArrays &frame, FrameWorkspace &workspace, SeedSource seeds, int workers,
             StageTimes *times);

// One frame through every stage with its own working tables: PHASEMERGE_OK or
// PHASEMERGE_NO_MEMORY (outputs untouched). `times` may be null.
int unwrapFrame(const FrameArrays &frame, SeedSource seeds, int workers, StageTimes *times);

}  // namespace phasemerge

#endif  // PHASEMERGE_ENGINE_INTERNAL_H
