// libFuzzer target for the engine entries.
//
// Each input decodes to one image (width and height 1 to 64, two wrap-around flags, a
// mask and a phase map) and a seed. The image goes through the plain entries, with the
// C library's generator seeded from the input, and through unwrap2DExtended with the
// same seed, and every result is checked against what the engine promises about it; the
// strict order's call is checked too, whole and in tiles, and with the image's rows as
// the slices of a volume, whole and in blocks.
// A violated check prints what failed to stderr and aborts, so libFuzzer keeps the
// input as a crash. Set PHASEMERGE_FUZZ_DUMP=1 to print each decoded image as well,
// which is how a saved crash input is read back.
//
// Input layout (reads past the end yield zero bytes, so every input decodes):
//   width byte, height byte, flag x, flag y, seed (4 bytes, little endian), mask mode,
//   phase mode, mask data, phase data.
// A side byte below 192 gives 1 + byte % 16, one from 192 up 1 + byte % 64: most
// mutations stay on small images, which run far faster, and every side up to 64 stays
// reachable.
// A flag byte with its top bit set is followed by a raw 32-bit flag value; otherwise its
// two low bits pick one of 0, 1, 2, -1.
#include <algorithm>
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "phasemerge.h"

namespace {

constexpr int kMaxSide = 64;
constexpr std::uint32_t kPiBits = 0x40490FDBu;
constexpr std::uint32_t kTwoPiBits = 0x40C90FDBu;
constexpr std::uint32_t kSearchStartBits = 0x4CBEBC20u;
// NaN with a payload that no palette entry carries; raw-bit inputs are steered around it
// by chooseSentinel.
constexpr std::uint32_t kPreferredSentinel = 0x7fc0deadu;

std::uint32_t bitsOf(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

float floatOf(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

const float kPi = floatOf(kPiBits);
const float kTwoPi = floatOf(kTwoPiBits);
const float kSearchStart = floatOf(kSearchStartBits);

// Values that stress the arithmetic: NaNs (quiet and signalling, both signs, several
// payloads), infinities, signed zeros, subnormals, values around the search start of the
// masked-pixel minimum, huge values, and the edges of the wrap rules.
const std::uint32_t kSpecialBits[] = {
    0x7fc00000u, 0xffc00000u, 0x7fc00001u, 0x7f800001u,  // NaNs; the last is signalling
    0x7fa00000u,                                         // signalling NaN
    0x7f800000u, 0xff800000u,                            // +inf, -inf
    0x00000000u, 0x80000000u,                            // +0, -0
    0x00000001u, 0x80000001u, 0x007fffffu, 0x00800000u,  // subnormals, FLT_MIN
    0x7149f2cau, 0xf149f2cau,                            // 1e30, -1e30
    0x7f7fffffu, 0xff7fffffu,                            // FLT_MAX, -FLT_MAX
    kPiBits,     kPiBits | 0x80000000u,                  // +-PHASE_PI
    0x40490FDCu,                                         // just above PHASE_PI
    kSearchStartBits,                                    // 100000000.0
    0x4d0f0d18u,                                         // 150000000.0
    0x4b189680u, 0xcb189680u,                            // 1e7, -1e7
};
constexpr int kSpecialCount = sizeof(kSpecialBits) / sizeof(kSpecialBits[0]);
constexpr int kOrdinaryCount = 256 - kSpecialCount;

class ByteReader {
public:
    ByteReader(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint32_t word() {
        std::uint32_t value = 0;
        for (int k = 0; k < 4; ++k) value |= static_cast<std::uint32_t>(byte()) << (8 * k);
        return value;
    }
    std::uint16_t halfWord() {
        const std::uint16_t low = byte();
        return static_cast<std::uint16_t>(low | (byte() << 8));
    }

private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

struct Case {
    int width = 1;
    int height = 1;
    int wrapX = 0;
    int wrapY = 0;
    unsigned int seed = 0;
    int maskMode = 0;
    int phaseMode = 0;
    std::vector<float> phases;
    std::vector<unsigned char> mask;
    std::size_t count() const { return phases.size(); }
};

int decodeSide(ByteReader &in) {
    const std::uint8_t b = in.byte();
    return b < 192 ? 1 + b % 16 : 1 + b % kMaxSide;
}

int decodeFlag(ByteReader &in) {
    static const int kFlags[4] = {0, 1, 2, -1};
    const std::uint8_t selector = in.byte();
    if (selector & 0x80) return static_cast<int>(static_cast<std::int32_t>(in.word()));
    return kFlags[selector & 3];
}

// Palette byte to phase: the top entries are the special values, the rest an even grid
// from -PHASE_PI to a little beyond +PHASE_PI.
float paletteValue(std::uint8_t code) {
    if (code >= kOrdinaryCount) return floatOf(kSpecialBits[code - kOrdinaryCount]);
    const int centre = (kOrdinaryCount - 1) / 2;
    return static_cast<float>(code - centre) * (kPi / static_cast<float>(centre));
}

unsigned char maskPaletteValue(std::uint8_t code) {
    static const unsigned char kMaskBytes[4] = {0, 1, 2, 255};
    return kMaskBytes[code & 3];
}

// Overwrites a few pixels chosen by the input: a count, then (index, value byte) pairs.
template <class Apply>
void decodeSparse(ByteReader &in, std::size_t count, Apply apply) {
    const int entries = in.byte();
    for (int k = 0; k < entries; ++k) {
        const std::size_t index = in.halfWord() % count;
        apply(index, in.byte());
    }
}

void decodeMask(ByteReader &in, Case &c) {
    const std::size_t count = c.count();
    c.mask.assign(count, 0);
    switch (c.maskMode) {
    case 0:  // all clear
        break;
    case 1:
        for (std::size_t i = 0; i < count; ++i) c.mask[i] = maskPaletteValue(in.byte());
        break;
    case 2:  // any byte value
        for (std::size_t i = 0; i < count; ++i) c.mask[i] = in.byte();
        break;
    default:
        decodeSparse(in, count, [&](std::size_t i, std::uint8_t v) { c.mask[i] = maskPaletteValue(v); });
        break;
    }
}

// A tilted plane, wrapped into [-pi, pi]: the kind of map the engine is for, with many
// wrap steps between neighbours.
void fillWrappedPlane(ByteReader &in, Case &c) {
    const double slopeX = static_cast<std::int8_t>(in.byte()) / 16.0;
    const double slopeY = static_cast<std::int8_t>(in.byte()) / 16.0;
    const double offset = static_cast<std::int8_t>(in.byte()) / 8.0;
    const double twoPi = 2.0 * 3.14159265358979323846;
    for (int r = 0; r < c.height; ++r) {
        for (int col = 0; col < c.width; ++col) {
            const double phase = std::remainder(offset + slopeX * col + slopeY * r, twoPi);
            c.phases[static_cast<std::size_t>(r) * c.width + col] = static_cast<float>(phase);
        }
    }
}

void decodePhases(ByteReader &in, Case &c) {
    const std::size_t count = c.count();
    switch (c.phaseMode) {
    case 0:
        for (std::size_t i = 0; i < count; ++i) c.phases[i] = paletteValue(in.byte());
        break;
    case 1:  // plane with a few palette values dropped in
        fillWrappedPlane(in, c);
        decodeSparse(in, count, [&](std::size_t i, std::uint8_t v) { c.phases[i] = paletteValue(v); });
        break;
    case 2:  // raw bits
        for (std::size_t i = 0; i < count; ++i) c.phases[i] = floatOf(in.word());
        break;
    default:  // plane plus per-pixel noise
        fillWrappedPlane(in, c);
        for (std::size_t i = 0; i < count; ++i) {
            const float noise = static_cast<float>(static_cast<std::int8_t>(in.byte())) / 32.0f;
            c.phases[i] = c.phases[i] + noise;
        }
        break;
    }
}

Case decodeCase(const std::uint8_t *data, std::size_t size) {
    ByteReader in(data, size);
    Case c;
    c.width = decodeSide(in);
    c.height = decodeSide(in);
    c.wrapX = decodeFlag(in);
    c.wrapY = decodeFlag(in);
    c.seed = in.word();
    c.maskMode = in.byte() % 4;
    c.phaseMode = in.byte() % 4;
    c.phases.assign(static_cast<std::size_t>(c.width) * c.height, 0.0f);
    decodeMask(in, c);
    decodePhases(in, c);
    return c;
}

void dumpCase(const Case &c) {
    std::fprintf(stderr, "image %dx%d wrapX=%d wrapY=%d seed=%u maskMode=%d phaseMode=%d\n",
                 c.width, c.height, c.wrapX, c.wrapY, c.seed, c.maskMode, c.phaseMode);
    for (std::size_t i = 0; i < c.count(); ++i) {
        std::fprintf(stderr, "  [%zu] (%zu,%zu) mask=%u phase=0x%08" PRIx32 " (%.9g)\n", i,
                     i / c.width, i % c.width, static_cast<unsigned>(c.mask[i]),
                     bitsOf(c.phases[i]), static_cast<double>(c.phases[i]));
    }
}

[[noreturn]] void fail(const Case &c, const char *what, long pixel, const std::string &detail) {
    std::fprintf(stderr, "\nphasemerge fuzz check failed: %s\n", what);
    std::fprintf(stderr, "  image %dx%d wrapX=%d wrapY=%d seed=%u maskMode=%d phaseMode=%d\n",
                 c.width, c.height, c.wrapX, c.wrapY, c.seed, c.maskMode, c.phaseMode);
    if (pixel >= 0) {
        const std::size_t i = static_cast<std::size_t>(pixel);
        std::fprintf(stderr, "  pixel %ld (row %zu, column %zu) mask=%u in=0x%08" PRIx32 " (%.9g)\n",
                     pixel, i / c.width, i % c.width, static_cast<unsigned>(c.mask[i]),
                     bitsOf(c.phases[i]), static_cast<double>(c.phases[i]));
    }
    if (!detail.empty()) std::fprintf(stderr, "  %s\n", detail.c_str());
    std::fflush(stderr);
    std::abort();
}

std::string describe(const char *label, float value) {
    char text[96];
    std::snprintf(text, sizeof text, "%s=0x%08" PRIx32 " (%.9g)", label, bitsOf(value),
                  static_cast<double>(value));
    return text;
}

bool isNaNBits(std::uint32_t bits) { return (bits & 0x7fffffffu) > 0x7f800000u; }

// The bits a value has after one trip through double precision: signalling NaNs come
// back quiet, everything else unchanged.
std::uint32_t quietedBits(std::uint32_t bits) { return isNaNBits(bits) ? bits | 0x00400000u : bits; }

// A NaN pattern that no input can turn into: an input NaN passes through the engine, so
// a sentinel equal to one would hide an unwritten element.
std::uint32_t chooseSentinel(const Case &c) {
    std::uint32_t sentinel = kPreferredSentinel;
    for (bool clash = true; clash;) {
        clash = false;
        for (float phase : c.phases) {
            if (quietedBits(bitsOf(phase)) == sentinel) {
                ++sentinel;
                clash = true;
                break;
            }
        }
    }
    return sentinel;
}

std::vector<float> sentinelImage(const Case &c, std::uint32_t sentinel) {
    return std::vector<float>(c.count(), floatOf(sentinel));
}

// The engine's own step: the wrapped phase plus k turns, formed in double precision and
// rounded once.
float phasePlusTurns(float phase, long long turns) {
    return static_cast<float>(static_cast<double>(phase) + static_cast<double>(kTwoPi) * turns);
}

// What a pixel that takes no turn comes out as: its input, except that -0.0 becomes +0.0
// (every pixel goes through the addition) and a signalling NaN comes back quiet.
std::uint32_t passThroughBits(float phase) {
    const std::uint32_t bits = bitsOf(phase);
    if (bits == 0x80000000u) return 0;
    return quietedBits(bits);
}

std::int32_t wrapStepOf(float a, float b) {
    const float d = a - b;
    if (d > kPi) return -1;
    if (d < -kPi) return 1;
    return 0;
}

// Neighbour pairs that become links: horizontal and vertical neighbours, and the pairs
// across an edge whose flag is exactly 1.
template <class Visit>
void forEachNeighbourPair(const Case &c, Visit visit) {
    const std::size_t w = static_cast<std::size_t>(c.width);
    for (int r = 0; r < c.height; ++r) {
        for (int col = 0; col + 1 < c.width; ++col) visit(r * w + col, r * w + col + 1);
        if (c.wrapX == 1) visit(r * w + (w - 1), r * w);
    }
    for (int r = 0; r + 1 < c.height; ++r) {
        for (int col = 0; col < c.width; ++col) visit(r * w + col, (r + 1) * w + col);
    }
    if (c.wrapY == 1) {
        for (int col = 0; col < c.width; ++col) visit((c.height - 1) * w + col, static_cast<std::size_t>(col));
    }
}

class DisjointSets {
public:
    explicit DisjointSets(std::size_t n) : parent_(n) {
        for (std::size_t i = 0; i < n; ++i) parent_[i] = i;
    }
    std::size_t find(std::size_t x) {
        while (parent_[x] != x) x = parent_[x] = parent_[parent_[x]];
        return x;
    }
    void join(std::size_t a, std::size_t b) {
        a = find(a);
        b = find(b);
        if (a != b) parent_[b < a ? a : b] = b < a ? b : a;
    }

private:
    std::vector<std::size_t> parent_;
};

bool isClearPair(const Case &c, std::size_t a, std::size_t b) { return c.mask[a] == 0 && c.mask[b] == 0; }

// Connected regions of clear pixels, labelled 1..n by decreasing size, ties to the region
// whose first pixel in index order comes first; 0 for masked pixels.
std::vector<std::int32_t> expectedLabels(const Case &c) {
    const std::size_t n = c.count();
    DisjointSets sets(n);
    forEachNeighbourPair(c, [&](std::size_t a, std::size_t b) {
        if (isClearPair(c, a, b)) sets.join(a, b);
    });
    // Roots are the smallest index of each region, so walking roots in index order gives
    // regions in the order of their first pixel.
    std::vector<std::size_t> size(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (c.mask[i] == 0) ++size[sets.find(i)];
    }
    std::vector<std::size_t> roots;
    for (std::size_t i = 0; i < n; ++i) {
        if (size[i] > 0) roots.push_back(i);
    }
    std::stable_sort(roots.begin(), roots.end(),
                     [&](std::size_t a, std::size_t b) { return size[a] > size[b]; });
    std::vector<std::int32_t> labelOfRoot(n, 0);
    for (std::size_t rank = 0; rank < roots.size(); ++rank) {
        labelOfRoot[roots[rank]] = static_cast<std::int32_t>(rank + 1);
    }
    std::vector<std::int32_t> labels(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (c.mask[i] == 0) labels[i] = labelOfRoot[sets.find(i)];
    }
    return labels;
}

void checkEveryElementWritten(const Case &c, const std::vector<float> &out, std::uint32_t sentinel,
                              const char *entry) {
    for (std::size_t i = 0; i < c.count(); ++i) {
        if (bitsOf(out[i]) == sentinel) {
            fail(c, "output element never written", static_cast<long>(i), entry);
        }
    }
}

void checkUntouched(const Case &c, const std::vector<float> &out, std::uint32_t sentinel,
                    const char *what) {
    for (std::size_t i = 0; i < c.count(); ++i) {
        if (bitsOf(out[i]) != sentinel) fail(c, what, static_cast<long>(i), describe("out", out[i]));
    }
}

void checkSameBits(const Case &c, const std::vector<float> &a, const std::vector<float> &b,
                   const char *what) {
    for (std::size_t i = 0; i < c.count(); ++i) {
        if (bitsOf(a[i]) != bitsOf(b[i])) {
            fail(c, what, static_cast<long>(i), describe("first", a[i]) + " " + describe("second", b[i]));
        }
    }
}

void checkInputsIntact(const Case &c, const std::vector<float> &phases,
                       const std::vector<unsigned char> &mask, const char *entry) {
    if (std::memcmp(phases.data(), c.phases.data(), c.count() * sizeof(float)) != 0 ||
        std::memcmp(mask.data(), c.mask.data(), c.count()) != 0) {
        fail(c, "entry wrote into its wrapped image or mask", -1, entry);
    }
}

// The minimum that mask-1 pixels receive: a strictly-below search over the clear pixels'
// outputs in index order, from the search start; NaN never wins.
float expectedMinimum(const Case &c, const std::vector<float> &out) {
    float minimum = kSearchStart;
    for (std::size_t i = 0; i < c.count(); ++i) {
        if (c.mask[i] == 0 && out[i] < minimum) minimum = out[i];
    }
    return minimum;
}

void checkMaskedPixels(const Case &c, const std::vector<float> &out, const char *entry) {
    const float minimum = expectedMinimum(c, out);
    for (std::size_t i = 0; i < c.count(); ++i) {
        if (c.mask[i] == 1 && bitsOf(out[i]) != bitsOf(minimum)) {
            fail(c, "mask-1 pixel does not hold the minimum clear output", static_cast<long>(i),
                 std::string(entry) + " " + describe("out", out[i]) + " " + describe("minimum", minimum));
        }
        if (c.mask[i] > 1 && bitsOf(out[i]) != passThroughBits(c.phases[i])) {
            fail(c, "pixel with mask byte above 1 lost its input", static_cast<long>(i),
                 std::string(entry) + " " + describe("out", out[i]));
        }
    }
}

// Without wrap counts: a finite clear output must be its finite input plus some whole
// number of turns, with fewer turns than there are pixels. Near the rounded ratio a
// window as wide as an ulp in turns covers every k that could round to the output.
bool isWholeTurnsAway(float in, float out, long long maxTurns) {
    const double ratio = (static_cast<double>(out) - static_cast<double>(in)) / static_cast<double>(kTwoPi);
    // out is the float nearest to in + 2 pi k and in is a float |2 pi k| away from that
    // sum, so |out - in| is at most 2 |2 pi k|.
    if (!(std::fabs(ratio) <= 2.0 * static_cast<double>(maxTurns) + 2.0)) return false;
    const long long nearest = std::llround(ratio);
    const double ulp = std::fmax(std::fabs(std::nextafter(out, INFINITY) - out),
                                 std::fabs(std::nextafter(in, INFINITY) - in));
    const long long window = static_cast<long long>(std::fmin(ulp / kTwoPi, 2.0 * maxTurns)) + 2;
    // Outward from the nearest count, which is the answer in all but ulp-sized cases.
    for (long long step = 0; step <= window; ++step) {
        for (long long k : {nearest + step, nearest - step}) {
            if (k < -maxTurns || k > maxTurns) continue;
            if (bitsOf(phasePlusTurns(in, k)) == bitsOf(out)) return true;
        }
    }
    return false;
}

void checkWholeTurns(const Case &c, const std::vector<float> &out, const char *entry) {
    const long long maxTurns = static_cast<long long>(c.count());
    for (std::size_t i = 0; i < c.count(); ++i) {
        if (c.mask[i] != 0 || !std::isfinite(c.phases[i]) || !std::isfinite(out[i])) continue;
        if (!isWholeTurnsAway(c.phases[i], out[i], maxTurns)) {
            fail(c, "clear output is not its input plus whole turns", static_cast<long>(i),
                 std::string(entry) + " " + describe("out", out[i]));
        }
    }
}

// With wrap counts the relation is exact, for every clear pixel whatever its value.
void checkWrapCounts(const Case &c, const std::vector<float> &out, const std::vector<std::int32_t> &counts,
                     const std::vector<std::int32_t> &labels) {
    std::vector<std::int32_t> regionSize(c.count() + 1, 0);
    for (std::size_t i = 0; i < c.count(); ++i) ++regionSize[static_cast<std::size_t>(labels[i])];
    for (std::size_t i = 0; i < c.count(); ++i) {
        const long pixel = static_cast<long>(i);
        if (c.mask[i] != 0) {
            if (counts[i] != 0) fail(c, "masked pixel has a non-zero wrap count", pixel, "");
            continue;
        }
        const float expected = phasePlusTurns(c.phases[i], counts[i]);
        if (bitsOf(out[i]) != bitsOf(expected)) {
            fail(c, "clear output differs from input plus wrap count turns", pixel,
                 describe("out", out[i]) + " " + describe("expected", expected) + " count=" +
                     std::to_string(counts[i]));
        }
        const std::int32_t size = regionSize[static_cast<std::size_t>(labels[i])];
        if (counts[i] >= size || counts[i] <= -size) {
            fail(c, "wrap count not below its region's size", pixel,
                 "count=" + std::to_string(counts[i]) + " size=" + std::to_string(size));
        }
    }
}

// Every region keeps one pixel at 0 turns (its head), and the links across which the
// wrap counts agree with the wrap steps still connect the whole region: the links that
// merged it form a spanning tree and each of them holds.
void checkMergeTree(const Case &c, const std::vector<std::int32_t> &counts,
                    const std::vector<std::int32_t> &labels) {
    const std::size_t n = c.count();
    std::int32_t regions = 0;
    for (std::int32_t label : labels) regions = label > regions ? label : regions;
    std::vector<bool> hasZero(static_cast<std::size_t>(regions) + 1, false);
    for (std::size_t i = 0; i < n; ++i) {
        if (c.mask[i] == 0 && counts[i] == 0) hasZero[static_cast<std::size_t>(labels[i])] = true;
    }
    for (std::int32_t label = 1; label <= regions; ++label) {
        if (!hasZero[static_cast<std::size_t>(label)]) {
            fail(c, "region without a pixel at zero turns", -1, "label=" + std::to_string(label));
        }
    }
    DisjointSets agreeing(n);
    forEachNeighbourPair(c, [&](std::size_t a, std::size_t b) {
        if (!isClearPair(c, a, b)) return;
        if (counts[b] == counts[a] - wrapStepOf(c.phases[a], c.phases[b])) agreeing.join(a, b);
    });
    std::vector<std::size_t> rootOfLabel(static_cast<std::size_t>(regions) + 1, n);
    for (std::size_t i = 0; i < n; ++i) {
        if (c.mask[i] != 0) continue;
        std::size_t &root = rootOfLabel[static_cast<std::size_t>(labels[i])];
        const std::size_t mine = agreeing.find(i);
        if (root == n) root = mine;
        if (root != mine) {
            fail(c, "links that agree with the wrap counts do not span the region",
                 static_cast<long>(i), "label=" + std::to_string(labels[i]));
        }
    }
}

void checkLabels(const Case &c, const std::vector<std::int32_t> &labels) {
    const std::vector<std::int32_t> expected = expectedLabels(c);
    for (std::size_t i = 0; i < c.count(); ++i) {
        if (labels[i] != expected[i]) {
            fail(c, "region label differs from the connected regions by size", static_cast<long>(i),
                 "label=" + std::to_string(labels[i]) + " expected=" + std::to_string(expected[i]));
        }
    }
}

void checkStatus(const Case &c, int status, const char *entry) {
    if (status != PHASEMERGE_OK) {
        fail(c, "entry refused an image it must accept", -1,
             std::string(entry) + " status=" + std::to_string(status));
    }
}

// A width or height below 1 is an empty image: success, and nothing written.
void checkEmptyImages(const Case &c, std::uint32_t sentinel) {
    const int shapes[3][2] = {{0, c.height}, {c.width, 0}, {-c.width, c.height}};
    for (const auto &shape : shapes) {
        std::vector<float> out = sentinelImage(c, sentinel);
        const int status = unwrap2DStatus(c.phases.data(), out.data(), c.mask.data(), shape[0],
                                          shape[1], c.wrapX, c.wrapY);
        checkStatus(c, status, "unwrap2DStatus on an empty image");
        checkUntouched(c, out, sentinel, "empty image wrote output");
    }
}

struct ExtendedResult {
    std::vector<float> out;
    std::vector<std::int32_t> counts;
    std::vector<std::int32_t> labels;
};

ExtendedResult runExtended(const Case &c, std::uint32_t sentinel, bool withLabels) {
    ExtendedResult result{sentinelImage(c, sentinel), std::vector<std::int32_t>(c.count(), -7),
                          std::vector<std::int32_t>(c.count(), -7)};
    const int status =
        unwrap2DExtended(c.phases.data(), result.out.data(), c.mask.data(), c.width, c.height, c.wrapX,
                         c.wrapY, 1, c.seed, result.counts.data(), withLabels ? result.labels.data() : nullptr);
    checkStatus(c, status, "unwrap2DExtended");
    checkEveryElementWritten(c, result.out, sentinel, "unwrap2DExtended");
    return result;
}

struct StrictResult {
    std::vector<float> out;
    std::vector<std::int32_t> counts, labels;
};

// The shape a strict call gives the case's pixels: the image itself, or its rows as the
// slices of a volume; tile sides 0 for the whole frame.
struct StrictShape {
    std::int64_t width = 1, height = 1, depth = 1;
    int wrapX = 0, wrapY = 0, wrapZ = 0;
    std::int64_t tileDepth = 0, tileHeight = 0, tileWidth = 0;
    int workers = 1;
    std::string describe() const {
        return std::to_string(depth) + "x" + std::to_string(height) + "x" + std::to_string(width) + " wrap z " +
               std::to_string(wrapZ) + ", tiles " + std::to_string(tileDepth) + "x" + std::to_string(tileHeight) +
               "x" + std::to_string(tileWidth) + ", workers " + std::to_string(workers);
    }
};

StrictShape imageShape(const Case &c) {
    StrictShape shape;
    shape.width = c.width;
    shape.height = c.height;
    shape.wrapX = c.wrapX;
    shape.wrapY = c.wrapY;
    return shape;
}

// The request entry under the strict order and the first-pixel offsets.
StrictResult runStrict(const Case &c, std::uint32_t sentinel, const StrictShape &shape) {
    StrictResult result{sentinelImage(c, sentinel), std::vector<std::int32_t>(c.count(), -7),
                        std::vector<std::int32_t>(c.count(), -7)};
    PhasemergeRequest request;
    phasemergeDefaultRequest(&request);
    request.wrapped = c.phases.data();
    request.mask = c.mask.data();
    request.out = result.out.data();
    request.wrapCounts = result.counts.data();
    request.labels = result.labels.data();
    request.width = shape.width;
    request.height = shape.height;
    request.depth = shape.depth;
    request.wrapX = shape.wrapX;
    request.wrapY = shape.wrapY;
    request.wrapZ = shape.wrapZ;
    request.seed = c.seed;
    request.workers = shape.workers;
    request.order = PHASEMERGE_ORDER_STRICT;
    request.offsets = PHASEMERGE_OFFSETS_REGION_FIRST_PIXEL;
    request.tileDepth = shape.tileDepth;
    request.tileHeight = shape.tileHeight;
    request.tileWidth = shape.tileWidth;
    const std::string what = std::string(shape.tileHeight ? "tiled" : "strict") + " phasemergeUnwrap, " + shape.describe();
    checkStatus(c, phasemergeUnwrap(&request), what.c_str());
    checkEveryElementWritten(c, result.out, sentinel, what.c_str());
    return result;
}

// The strict call keeps every promise of the default one and puts each region's first
// clear pixel at zero turns; tiles (or blocks) of the given shape give it bit for bit.
void checkWholeAgainstTiles(const Case &c, std::uint32_t sentinel, const StrictShape &wholeShape,
                            const StrictShape &tiledShape) {
    const StrictResult whole = runStrict(c, sentinel, wholeShape);
    checkMaskedPixels(c, whole.out, "strict phasemergeUnwrap");
    // The expected labels follow the image's neighbours; a volume's are compared below.
    if (wholeShape.depth == 1) checkLabels(c, whole.labels);
    checkWrapCounts(c, whole.out, whole.counts, whole.labels);
    std::vector<char> seen(c.count() + 1, 0);
    for (std::size_t i = 0; i < c.count(); ++i) {
        if (c.mask[i] != 0 || seen[static_cast<std::size_t>(whole.labels[i])]) continue;
        seen[static_cast<std::size_t>(whole.labels[i])] = 1;
        if (whole.counts[i] != 0) fail(c, "a region's first clear pixel has turns", static_cast<long>(i), wholeShape.describe());
    }
    const StrictResult tiled = runStrict(c, sentinel, tiledShape);
    const std::string shape = tiledShape.describe();
    checkSameBits(c, whole.out, tiled.out, ("tiled output differs from the strict call, " + shape).c_str());
    if (whole.counts != tiled.counts) fail(c, "tiled wrap counts differ from the strict call", -1, shape);
    if (whole.labels != tiled.labels) fail(c, "tiled labels differ from the strict call", -1, shape);
}

// The image whole and in tiles; then its rows as the slices of a volume, whole and in
// blocks. Tile sides, slices and the wrap across slices come from the seed, so that the
// input layout stays that of the other checks.
void checkStrictAndTiled(const Case &c, std::uint32_t sentinel) {
    const StrictShape image = imageShape(c);
    StrictShape tiles = image;
    tiles.tileHeight = 1 + static_cast<std::int64_t>(c.seed % static_cast<unsigned>(c.height + 1));
    tiles.tileWidth = 1 + static_cast<std::int64_t>((c.seed >> 8) % static_cast<unsigned>(c.width + 1));
    tiles.workers = 1 + static_cast<int>((c.seed >> 16) % 3);
    checkWholeAgainstTiles(c, sentinel, image, tiles);

    // Slices: a divisor of the height from 2 up, picked by the seed; none for one row.
    std::vector<int> slices;
    for (int d = 2; d <= c.height; ++d) {
        if (c.height % d == 0) slices.push_back(d);
    }
    if (slices.empty()) return;
    StrictShape volume = image;
    volume.depth = slices[(c.seed >> 18) % slices.size()];
    volume.height = c.height / volume.depth;
    volume.wrapZ = static_cast<int>((c.seed >> 21) & 1u);
    StrictShape blocks = volume;
    blocks.tileDepth = 1 + static_cast<std::int64_t>((c.seed >> 22) % static_cast<unsigned>(volume.depth + 1));
    blocks.tileHeight = 1 + static_cast<std::int64_t>((c.seed >> 12) % static_cast<unsigned>(volume.height + 1));
    blocks.tileWidth = 1 + static_cast<std::int64_t>((c.seed >> 4) % static_cast<unsigned>(c.width + 1));
    blocks.workers = 1 + static_cast<int>((c.seed >> 28) % 3);
    checkWholeAgainstTiles(c, sentinel, volume, blocks);
}

void checkCase(const Case &c) {
    const std::uint32_t sentinel = chooseSentinel(c);
    const std::size_t n = c.count();

    // Plain entries on the C library's generator, seeded alike before each.
    std::vector<float> plain = sentinelImage(c, sentinel);
    const std::vector<float> phasesCopy = c.phases;
    const std::vector<unsigned char> maskCopy = c.mask;
    std::srand(c.seed);
    checkStatus(c, unwrap2DStatus(phasesCopy.data(), plain.data(), maskCopy.data(), c.width, c.height,
                                  c.wrapX, c.wrapY),
                "unwrap2DStatus");
    checkEveryElementWritten(c, plain, sentinel, "unwrap2DStatus");
    checkInputsIntact(c, phasesCopy, maskCopy, "unwrap2DStatus");
    checkMaskedPixels(c, plain, "unwrap2DStatus");
    checkWholeTurns(c, plain, "unwrap2DStatus");

    // The void entry, with the wrapped image doubling as the output image: the same
    // result as on separate arrays, and the mask left alone.
    std::vector<float> inPlace = c.phases;
    std::vector<unsigned char> mask = c.mask;
    std::srand(c.seed);
    unwrap2D(inPlace.data(), inPlace.data(), mask.data(), c.width, c.height, c.wrapX, c.wrapY);
    if (std::memcmp(mask.data(), c.mask.data(), n) != 0) fail(c, "unwrap2D wrote into the mask", -1, "");
    checkSameBits(c, plain, inPlace, "in-place unwrap2D differs from unwrap2DStatus on separate arrays");

    // The extended entry on its call-local generator.
    const ExtendedResult first = runExtended(c, sentinel, true);
    checkMaskedPixels(c, first.out, "unwrap2DExtended");
    checkLabels(c, first.labels);
    checkWrapCounts(c, first.out, first.counts, first.labels);
    checkMergeTree(c, first.counts, first.labels);

    const ExtendedResult second = runExtended(c, sentinel, false);
    checkSameBits(c, first.out, second.out, "unwrap2DExtended not deterministic for one seed");
    if (std::memcmp(first.counts.data(), second.counts.data(), n * sizeof(std::int32_t)) != 0) {
        fail(c, "unwrap2DExtended wrap counts not deterministic for one seed", -1, "");
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (second.labels[i] != -7) fail(c, "labels written though not requested", static_cast<long>(i), "");
    }

#if defined(__GLIBC__)
    // The call-local generator is glibc's rand() after srand(seed), so both runs see the
    // same seed scores.
    checkSameBits(c, plain, first.out, "seeded unwrap2DExtended differs from unwrap2DStatus after srand");
#endif

    checkStrictAndTiled(c, sentinel);
    checkEmptyImages(c, sentinel);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const Case c = decodeCase(data, size);
    if (std::getenv("PHASEMERGE_FUZZ_DUMP")) dumpCase(c);
    checkCase(c);
    return 0;
}
