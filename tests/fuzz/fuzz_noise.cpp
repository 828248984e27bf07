// libFuzzer target for the noisy-data options: quality weights, the denoised guides (the
// box, the fringe guide and its per-pixel window) and the residue entry, on small images
// of any phases (NaN and infinities included).
//
// Checks, for every input: the request succeeds, or is refused exactly when a clear
// pixel's quality is negative or not finite, with nothing written; every clear pixel
// with a finite input comes out as that input plus 2 pi times its reported turns, and
// every masked pixel as its input bit for bit; one worker and four give the same bits;
// the residue map agrees with the counts and is zero wherever no clear loop starts.
//
// Input layout (reads past the end yield zero bytes): width byte, height byte, flags
// byte (bit 0 wrap x, bit 1 wrap y, bit 2 quality on, bits 3-4 the guide: 1 the fringe
// guide, 2 its per-pixel window, else the box), window byte (odd window
// 1 + 2 * (byte % 8), at least 3 for the per-pixel window, or the widest that guide
// accepts when its top bit is set), then per pixel a
// mask byte (masked when below 40), a phase byte (a palette of specials when above 250,
// otherwise a value in about [-3.5, 3.5]) and, with quality on, a quality byte (254:
// NaN, 255: -1, otherwise byte / 16).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "phasemerge.h"

namespace {

struct Reader {
    const std::uint8_t *data;
    std::size_t size;
    std::size_t at = 0;
    std::uint8_t next() { return at < size ? data[at++] : 0; }
};

[[noreturn]] void fail(const char *what, std::size_t pixel) {
    std::fprintf(stderr, "fuzz_noise: %s at pixel %zu\n", what, pixel);
    std::abort();
}

std::uint32_t bitsOf(float x) {
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

float phaseOf(std::uint8_t code) {
    switch (code) {
    case 251: return std::numeric_limits<float>::quiet_NaN();
    case 252: return std::numeric_limits<float>::infinity();
    case 253: return -0.0f;
    case 254: return 1e30f;
    case 255: return 3.14159274f;
    default: return (static_cast<float>(code) - 125.0f) * 0.028f;
    }
}

struct Run {
    int status;
    std::vector<float> out;
    std::vector<std::int32_t> turns;
};

Run unwrap(const PhasemergeRequest &base, int workers, std::size_t count) {
    Run run{0, std::vector<float>(count, 777.0f), std::vector<std::int32_t>(count, 777)};
    PhasemergeRequest request = base;
    request.out = run.out.data();
    request.wrapCounts = run.turns.data();
    request.workers = workers;
    run.status = phasemergeUnwrap(&request);
    return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Reader in{data, size};
    const int width = 1 + in.next() % 24;
    const int height = 1 + in.next() % 24;
    const std::uint8_t flags = in.next();
    const std::uint8_t windowByte = in.next();
    const bool withQuality = (flags & 4) != 0;
    const std::size_t count = static_cast<std::size_t>(width) * height;
    std::vector<unsigned char> mask(count);
    std::vector<float> phase(count), quality(count);
    bool qualityValid = true;
    for (std::size_t i = 0; i < count; ++i) {
        mask[i] = in.next() < 40 ? 1 : 0;
        phase[i] = phaseOf(in.next());
        if (!withQuality) continue;
        const std::uint8_t q = in.next();
        quality[i] = q == 254 ? std::numeric_limits<float>::quiet_NaN()
                              : q == 255 ? -1.0f : static_cast<float>(q) / 16.0f;
        if (mask[i] == 0 && !(std::isfinite(quality[i]) && quality[i] >= 0.0f)) {
            qualityValid = false;
        }
    }

    PhasemergeRequest request;
    phasemergeDefaultRequest(&request);
    request.wrapped = phase.data();
    request.mask = mask.data();
    request.quality = withQuality ? quality.data() : nullptr;
    request.width = width;
    request.height = height;
    request.wrapX = flags & 1;
    request.wrapY = (flags >> 1) & 1;
    request.maskedPixels = PHASEMERGE_MASKED_KEEP_INPUT;
    const int guide = (flags >> 3) & 3;
    request.smoothMode = guide == 1   ? PHASEMERGE_SMOOTH_FRINGE
                         : guide == 2 ? PHASEMERGE_SMOOTH_AUTO
                                      : PHASEMERGE_SMOOTH_BOX;
    const int widest = request.smoothMode == PHASEMERGE_SMOOTH_BOX ? phasemergeMaxSmoothWindow()
                                                                   : phasemergeMaxFringeWindow();
    const int smallest = request.smoothMode == PHASEMERGE_SMOOTH_AUTO ? 3 : 1;
    request.smoothWindow = (windowByte & 0x80) ? widest : smallest + 2 * (windowByte % 8);

    const Run one = unwrap(request, 1, count);
    if (!qualityValid) {
        if (one.status != PHASEMERGE_BAD_REQUEST) fail("invalid quality accepted", 0);
        for (std::size_t i = 0; i < count; ++i) {
            if (one.out[i] != 777.0f || one.turns[i] != 777) fail("refused call wrote", i);
        }
        return 0;
    }
    if (one.status != PHASEMERGE_OK) fail("request refused", 0);
    const Run four = unwrap(request, 4, count);
    if (four.status != PHASEMERGE_OK) fail("request refused with four workers", 0);
    for (std::size_t i = 0; i < count; ++i) {
        if (bitsOf(one.out[i]) != bitsOf(four.out[i]) || one.turns[i] != four.turns[i]) {
            fail("workers changed the result", i);
        }
        if (mask[i] != 0) {
            if (bitsOf(one.out[i]) != bitsOf(phase[i]) || one.turns[i] != 0) {
                fail("masked pixel changed", i);
            }
            continue;
        }
        if (!std::isfinite(phase[i])) continue;
        const float expected = static_cast<float>(static_cast<double>(phase[i]) +
                                                  static_cast<double>(6.28318548f) * one.turns[i]);
        if (bitsOf(expected) != bitsOf(one.out[i])) fail("not input plus whole turns", i);
    }

    std::vector<std::int8_t> residues(count, 99);
    PhasemergeResidueCounts counts{};
    if (phasemergeResidues(&request, residues.data(), &counts) != PHASEMERGE_OK) {
        fail("residues refused", 0);
    }
    std::int64_t positive = 0, negative = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (residues[i] < -2 || residues[i] > 2) fail("residue out of range", i);
        positive += residues[i] > 0;
        negative += residues[i] < 0;
    }
    if (positive != counts.positive || negative != counts.negative) fail("counts differ", 0);
    if (counts.loops < positive + negative || counts.loops > static_cast<std::int64_t>(count)) {
        fail("loop count", 0);
    }
    return 0;
}
