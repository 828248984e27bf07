// The engine entries, the table lifecycle, the seed source and the per-pixel stages
// that bracket the unwrapping: seedPixels, applyWrapCounts, fillMaskedPixels, copyPhases.

#include "reference_engine.h"

namespace phasemerge_reference {

// The default member values leave useLibc_ true, so next() on this source draws from std::rand()
// and advances the sequence shared by the whole process; state_ is not used.
SeedSource SeedSource::libcRand() { return SeedSource(); }

// glibc's srand(): the state is filled by the Park-Miller step 16807 x mod (2^31 - 1),
// computed with Schrage's split, then 310 outputs are discarded.
SeedSource SeedSource::seeded(unsigned int seed) {
    SeedSource source;
    source.useLibc_ = false;
    // An all-zero state would stay zero for good, since the step below maps 0 to 0 and nextLocal
    // only adds state words. Seed 0 therefore gives the same sequence as seed 1.
    if (seed == 0) seed = 1;
    std::int32_t word = static_cast<std::int32_t>(seed);
    source.state_[0] = word;
    for (int i = 1; i < 31; ++i) {
        const long long hi = word / 127773;
        const long long lo = word % 127773;
        // The split keeps the product small: 16807 x word mod (2^31 - 1) equals this difference,
        // or the difference plus the modulus when it is negative. Word 282475249 gives hi 2210 and
        // lo 96919, so 1628917633 - 6267560 = 1622650073.
        word = static_cast<std::int32_t>(16807 * lo - 2836 * hi);
        if (word < 0) word += 2147483647;
        source.state_[i] = word;
    }
    // The two positions start three words apart. The 310 discarded draws are ten full rounds of
    // the 31 words, so they end at 3 and 0 again, with the state thoroughly mixed.
    source.front_ = 3;
    source.rear_ = 0;
    for (int i = 0; i < 310; ++i) source.nextLocal();
    return source;
}

int SeedSource::nextLocal() {
    // The sum must wrap modulo 2^32, which only unsigned arithmetic defines; adding the signed
    // words directly could overflow.
    const std::uint32_t sum = static_cast<std::uint32_t>(state_[front_]) +
                              static_cast<std::uint32_t>(state_[rear_]);
    state_[front_] = static_cast<std::int32_t>(sum);
    front_ = front_ + 1 == 31 ? 0 : front_ + 1;
    rear_ = rear_ + 1 == 31 ? 0 : rear_ + 1;
    // Dropping the lowest bit leaves 31 bits, so the result lies in 0..2^31 - 1 and is never
    // negative. The full 32-bit sum stays in the state.
    return static_cast<int>(sum >> 1);
}

// Makes each pixel a group of one: its own head and tail, with no successor. One seed is drawn per
// pixel in index order, masked pixels included, so a pixel's seed score does not depend on the
// mask.
void seedPixels(const float *wrapped, const unsigned char *mask,
                const unsigned char *dilatedMask, PixelNode *pixelTable, int width, int height,
                SeedSource &seeds) {
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    for (std::size_t i = 0; i < count; ++i) {
        PixelNode &pixel = pixelTable[i];
        pixel.wrapCount = 0;
        pixel.groupSize = 1;
        pixel.phase = wrapped[i];
        const double seed = RELIABILITY_SEED_BASE + static_cast<double>(seeds.next());
        pixel.reliability = static_cast<float>(seed);
        pixel.maskFlag = mask[i];
        pixel.dilatedFlag = dilatedMask[i];
        pixel.groupHead = static_cast<PixelRef>(i);
        pixel.groupTail = static_cast<PixelRef>(i);
        pixel.nextInGroup = NO_PIXEL;
    }
}

// Must run once, after mergeGroups: a second call would add the turns again. Phase 3.0 with
// wrapCount -1 becomes about -3.2832.
void applyWrapCounts(PixelNode *pixelTable, int width, int height) {
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    for (std::size_t i = 0; i < count; ++i) {
        PixelNode &pixel = pixelTable[i];
        // Double-precision product and sum, rounded once; also turns -0.0 into +0.0.
        const double turns = static_cast<double>(PHASE_TWO_PI) * pixel.wrapCount;
        pixel.phase = static_cast<float>(static_cast<double>(pixel.phase) + turns);
    }
}

// Gives masked pixels the smallest clear phase, so it has to follow applyWrapCounts. Only bytes
// equal to 0 are searched and only bytes equal to 1 are filled; a pixel with another value keeps
// its phase.
void fillMaskedPixels(PixelNode *pixelTable, const unsigned char *mask, int width, int height) {
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // A NaN phase fails the comparison and never becomes the minimum. With no clear pixel below
    // this start value, masked pixels receive the start value itself.
    float minimum = MINIMUM_SEARCH_START;
    for (std::size_t i = 0; i < count; ++i) {
        if (pixelTable[i].phase < minimum && mask[i] == 0) minimum = pixelTable[i].phase;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (mask[i] == 1) pixelTable[i].phase = minimum;
    }
}

void copyPhases(const PixelNode *pixelTable, float *out, int width, int height) {
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    for (std::size_t i = 0; i < count; ++i) out[i] = pixelTable[i].phase;
}

bool allocateTables(WorkTables &tables, std::size_t pixelCount) {
    tables.dilatedMask = static_cast<unsigned char *>(std::calloc(pixelCount, 1));
    tables.pixelTable = static_cast<PixelNode *>(std::calloc(pixelCount, sizeof(PixelNode)));
    // Two links per pixel is the exact upper bound, reached when both directions wrap. A 4 x 3
    // image then has 9 + 3 row links and 8 + 4 column links, 24 = 2 x 12.
    tables.linkTable = static_cast<PixelLink *>(std::calloc(2 * pixelCount, sizeof(PixelLink)));
    if (tables.dilatedMask && tables.pixelTable && tables.linkTable) return true;
    // std::free accepts null, so this also works when only some of the tables were obtained.
    freeTables(tables);
    return false;
}

void freeTables(WorkTables &tables) {
    std::free(tables.linkTable);
    std::free(tables.pixelTable);
    std::free(tables.dilatedMask);
    tables = WorkTables();
}

// Each stage reads what earlier ones left: seedPixels copies the dilated mask, scoreReliability
// replaces the seed scores of pixels whose neighbourhood is clear, and the link stages add up
// those scores.
void runStages(const float *wrapped, const unsigned char *mask, int width, int height,
               UnwrapRun &run, WorkTables &tables, SeedSource &seeds) {
    dilateMask(mask, tables.dilatedMask, width, height, run);
    seedPixels(wrapped, mask, tables.dilatedMask, tables.pixelTable, width, height, seeds);
    scoreReliability(wrapped, tables.pixelTable, width, height, run);
    linkRows(tables.pixelTable, tables.linkTable, width, height, run);
    linkColumns(tables.pixelTable, tables.linkTable, width, height, run);
    // When no link was built the range is [0, -1], the empty range that sortLinks allows.
    sortLinks(tables.linkTable, 0, run.linkCount - 1);
    mergeGroups(tables.pixelTable, tables.linkTable, run);
    applyWrapCounts(tables.pixelTable, width, height);
}

namespace {

// Pixel count of a non-empty image that the tables can index, or 0 (empty) / -1 (too large).
long long checkedPixelCount(int width, int height) {
    if (width < 1 || height < 1) return 0;
    // Widening before the product avoids int overflow: 65536 x 65536 gives 4294967296 and is
    // refused, not wrapped to 0.
    const long long count = static_cast<long long>(width) * static_cast<long long>(height);
    return count > MAX_PIXELS ? -1 : count;
}

int runEngine(const float *wrapped, float *out, const unsigned char *mask, int width,
              int height, int wrapX, int wrapY, SeedSource seeds, std::int32_t *wrapCounts,
              std::int32_t *labels) {
    const long long count = checkedPixelCount(width, height);
    if (count == 0) return REFERENCE_OK;
    if (count < 0) return REFERENCE_TOO_LARGE;
    const std::size_t pixelCount = static_cast<std::size_t>(count);

    WorkTables tables;
    if (!allocateTables(tables, pixelCount)) return REFERENCE_NO_MEMORY;
    // linkCount must start at 0, because link construction uses it as the next free slot of the
    // link table.
    UnwrapRun run{wrapX, wrapY, 0};
    runStages(wrapped, mask, width, height, run, tables, seeds);
    // Labels need the groups and are the only step that takes extra memory, so they are
    // made before anything reaches the caller: a refusal leaves every output untouched.
    if (labels && !labelRegions(tables.pixelTable, pixelCount, labels)) {
        freeTables(tables);
        return REFERENCE_NO_MEMORY;
    }
    if (wrapCounts) {
        // Masked pixels have no links, so their count is still the 0 set by seedPixels.
        for (std::size_t i = 0; i < pixelCount; ++i) wrapCounts[i] = tables.pixelTable[i].wrapCount;
    }
    fillMaskedPixels(tables.pixelTable, mask, width, height);
    copyPhases(tables.pixelTable, out, width, height);
    freeTables(tables);
    return REFERENCE_OK;
}

}  // namespace
}  // namespace phasemerge_reference

extern "C" {

void reference_unwrap2D(float *wrapped, float *out, unsigned char *mask, int width, int height, int wrapX,
              int wrapY) {
    reference_unwrap2DStatus(wrapped, out, mask, width, height, wrapX, wrapY);
}

int reference_unwrap2DStatus(const float *wrapped, float *out, const unsigned char *mask, int width,
                   int height, int wrapX, int wrapY) {
    using namespace phasemerge_reference;
    return runEngine(wrapped, out, mask, width, height, wrapX, wrapY, SeedSource::libcRand(),
                     nullptr, nullptr);
}

int reference_unwrap2DExtended(const float *wrapped, float *out, const unsigned char *mask, int width,
                     int height, int wrapX, int wrapY, int useSeed, unsigned int seed,
                     int32_t *wrapCounts, int32_t *labels) {
    using namespace phasemerge_reference;
    // Any nonzero useSeed selects the local generator; with 0 the seed argument is ignored.
    const SeedSource seeds = useSeed ? SeedSource::seeded(seed) : SeedSource::libcRand();
    return runEngine(wrapped, out, mask, width, height, wrapX, wrapY, seeds, wrapCounts, labels);
}

long long reference_unwrap2DMaxPixels(void) { return phasemerge_reference::MAX_PIXELS; }

}  // extern "C"
