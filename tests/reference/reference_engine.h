// Frozen reference: the engine exactly as it was before the parallel rewrite. Tests and
// benchmarks compare the shipped engine with it bit for bit; it is never shipped.
// phasemerge engine: reliability-ordered region merging of a wrapped 2D phase map.
//
// One call runs ten stages in a fixed order (dilateMask, seedPixels, scoreReliability,
// linkRows, linkColumns, sortLinks, mergeGroups, applyWrapCounts, fillMaskedPixels,
// copyPhases) on three working tables that the entry allocates and frees.
// Everything in this header is plain C++ with no Python dependency.
#ifndef PHASEMERGE_REFERENCE_ENGINE_H
#define PHASEMERGE_REFERENCE_ENGINE_H

#include <stdint.h>

#if defined(__GNUC__)
#define REFERENCE_EXPORT __attribute__((visibility("default")))
#else
#define REFERENCE_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Status codes of the status-returning entries.
enum {
    REFERENCE_OK = 0,
    REFERENCE_NO_MEMORY = 1,  // a working table could not be allocated
    REFERENCE_TOO_LARGE = 2,  // width x height beyond what the tables can index
};

// The plain entry: three arrays of width x height elements and four 32-bit integers.
// Reports nothing; on a size it cannot handle or a refused allocation it leaves the
// output untouched.
REFERENCE_EXPORT void reference_unwrap2D(float *wrapped, float *out, unsigned char *mask, int width,
                                int height, int wrapX, int wrapY);

// The same computation with a result: REFERENCE_OK, or a failure code with the output
// untouched. A width or height below 1 is an empty image: nothing is read or written.
REFERENCE_EXPORT int reference_unwrap2DStatus(const float *wrapped, float *out, const unsigned char *mask,
                                     int width, int height, int wrapX, int wrapY);

// The extended entry used by the Python API.
//   useSeed 0: seed scores come from the C library's rand(), continuing its sequence.
//   useSeed 1: they come from a generator local to this call, identical to glibc's
//              rand() right after srand(seed); nothing global is touched.
//   wrapCounts (may be null): receives every pixel's whole number of turns.
//   labels (may be null): receives 0 for masked pixels and 1..n for the connected
//              regions merged together, the largest region first (ties: the region
//              whose first pixel in index order comes first).
// Returns a status code; on failure nothing is written to out, wrapCounts or labels.
REFERENCE_EXPORT int reference_unwrap2DExtended(const float *wrapped, float *out,
                                       const unsigned char *mask, int width, int height,
                                       int wrapX, int wrapY, int useSeed, unsigned int seed,
                                       int32_t *wrapCounts, int32_t *labels);

// The largest width x height that the engine accepts: the link table holds
// 2 x width x height links, counted in a signed 32-bit integer.
REFERENCE_EXPORT long long reference_unwrap2DMaxPixels(void);

#ifdef __cplusplus
}  // extern "C"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace phasemerge_reference {

// pi rounded to single precision (bits 0x40490FDB), slightly above pi.
constexpr float PHASE_PI = 3.14159274f;
// Exactly twice PHASE_PI (bits 0x40C90FDB).
constexpr float PHASE_TWO_PI = 6.28318548f;
// Seed scores lie at or above this, far above any computed score (at most 16 pi^2).
constexpr double RELIABILITY_SEED_BASE = 9999999.0;
// Start of the search for the minimum clear phase (bits 0x4CBEBC20).
constexpr float MINIMUM_SEARCH_START = 100000000.0f;

constexpr long long MAX_PIXELS = 1073741823LL;  // 2 x MAX_PIXELS fits in int32_t

// Pixels refer to one another by index into the pixel table of the same call; the
// 32-bit index keeps a record at 32 bytes.
using PixelRef = std::uint32_t;
constexpr PixelRef NO_PIXEL = 0xFFFFFFFFu;

struct PixelNode {
    std::int32_t wrapCount;    // turns of 2 pi to add to phase
    std::int32_t groupSize;    // members of the group; meaningful on a head only
    float phase;               // wrapped input, then the unwrapped phase
    float reliability;         // score: lower is more reliable
    std::uint8_t maskFlag;     // caller's mask byte: 0 clear
    std::uint8_t dilatedFlag;  // 0 when the 3 x 3 neighbourhood is clear (scored)
    PixelRef groupHead;        // head of this pixel's group
    PixelRef groupTail;        // last member of the chain; meaningful on a head only
    PixelRef nextInGroup;      // next member, or NO_PIXEL
};

struct PixelLink {
    float reliability;  // sum of the two pixels' reliabilities: the sort key
    PixelRef first;
    PixelRef second;
    std::int32_t wrapStep;  // -1, 0 or +1: wrapStepBetween(first phase, second phase)
};

struct UnwrapRun {
    std::int32_t wrapAroundX;  // on only when exactly 1
    std::int32_t wrapAroundY;  // on only when exactly 1
    std::int32_t linkCount;    // links built so far
};

// Source of the seed scores: the C library's rand(), or a call-local copy of glibc's
// additive-feedback generator (TYPE_3: degree 31, separation 3) seeded like srand().
class SeedSource {
public:
    static SeedSource libcRand();
    static SeedSource seeded(unsigned int seed);
    int next() {
        if (useLibc_) return std::rand();
        return nextLocal();
    }

private:
    int nextLocal();
    bool useLibc_ = true;
    std::int32_t state_[31] = {};
    int front_ = 3;
    int rear_ = 0;
};

// The wrap rules, shared by scoring and link construction.
inline float wrapPhase(float x) {
    if (x > PHASE_PI) return x - PHASE_TWO_PI;
    if (x < -PHASE_PI) return x + PHASE_TWO_PI;
    return x;
}

inline std::int32_t wrapStepBetween(float a, float b) {
    const float d = a - b;
    if (d > PHASE_PI) return -1;
    if (d < -PHASE_PI) return 1;
    return 0;
}

// --- reliability ---
void dilateMask(const unsigned char *mask, unsigned char *dilatedMask, int width, int height,
                const UnwrapRun &run);
void scoreReliability(const float *wrapped, PixelNode *pixelTable, int width, int height,
                      const UnwrapRun &run);

// --- pipeline ---
void seedPixels(const float *wrapped, const unsigned char *mask,
                const unsigned char *dilatedMask, PixelNode *pixelTable, int width, int height,
                SeedSource &seeds);
void applyWrapCounts(PixelNode *pixelTable, int width, int height);
void fillMaskedPixels(PixelNode *pixelTable, const unsigned char *mask, int width, int height);
void copyPhases(const PixelNode *pixelTable, float *out, int width, int height);

// Working tables of one call, zero-filled at their final sizes.
struct WorkTables {
    unsigned char *dilatedMask = nullptr;
    PixelNode *pixelTable = nullptr;
    PixelLink *linkTable = nullptr;
};

// Allocates the three tables; on failure frees what it got and returns false.
bool allocateTables(WorkTables &tables, std::size_t pixelCount);
void freeTables(WorkTables &tables);

// Runs stages 1 to 8 (up to applyWrapCounts) on allocated tables.
void runStages(const float *wrapped, const unsigned char *mask, int width, int height,
               UnwrapRun &run, WorkTables &tables, SeedSource &seeds);

// --- links ---
void linkRows(const PixelNode *pixelTable, PixelLink *linkTable, int width, int height,
              UnwrapRun &run);
void linkColumns(const PixelNode *pixelTable, PixelLink *linkTable, int width, int height,
                 UnwrapRun &run);

// --- ordering ---
// Ranges are inclusive index ranges [left, right] of the link table; right = left - 1 is
// the empty range.
enum PivotResult { PIVOT_FOUND = 0, PIVOT_NOT_FOUND = 1 };
int choosePivot(const PixelLink *links, std::int32_t left, std::int32_t right, float &pivot);
std::int32_t partitionLinks(PixelLink *links, std::int32_t left, std::int32_t right,
                            float pivot);
// Moves every link whose reliability is NaN to the end of [left, right] and returns the
// index of the first of them (right + 1 when there is none).
std::int32_t moveUnorderedLinksLast(PixelLink *links, std::int32_t left, std::int32_t right);
// Orders [left, right] by ascending reliability; NaN links go last, in the order that
// moveUnorderedLinksLast leaves them.
void sortLinks(PixelLink *links, std::int32_t left, std::int32_t right);

// --- merging ---
void mergeGroups(PixelNode *pixelTable, const PixelLink *linkTable, const UnwrapRun &run);

// Region labels after mergeGroups: 0 for masked pixels, 1..n by decreasing region size.
// Returns false when its scratch table cannot be allocated.
bool labelRegions(const PixelNode *pixelTable, std::size_t pixelCount, std::int32_t *labels);

}  // namespace phasemerge_reference

#endif  // __cplusplus

#endif  // PHASEMERGE_REFERENCE_ENGINE_H
