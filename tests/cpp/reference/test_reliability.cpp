// Dilated mask and reliability scoring: which pixels are scored, and the exact scores.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "reference_engine.h"
#include "test_support.h"

namespace {

using phasemerge_reference::PHASE_PI;
using phasemerge_reference::PHASE_TWO_PI;
using phasemerge_reference::PixelNode;
using phasemerge_test::bitsOf;
using phasemerge_test::kNaN;

struct Image {
    int width, height, wrapX, wrapY;
    std::vector<float> phases;         // empty: all 0
    std::vector<unsigned char> mask;   // empty: clear
};

struct Scored {
    std::vector<unsigned char> dilated;
    std::vector<float> reliability;
    std::vector<float> seed;  // the seed score each pixel was given
};

const unsigned int kSeed = 5;

// Runs the three stages as the engine does. The table's phase fields are spoiled before
// scoring: the scores must come from the caller's image.
Scored score(const Image &image) {
    const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
    const std::vector<float> phases = image.phases.empty() ? std::vector<float>(count, 0.0f)
                                                           : image.phases;
    const std::vector<unsigned char> mask =
        image.mask.empty() ? std::vector<unsigned char>(count, 0) : image.mask;
    const phasemerge_reference::UnwrapRun run{image.wrapX, image.wrapY, 0};
    Scored result;
    result.dilated.assign(count, 0xAA);
    phasemerge_reference::dilateMask(mask.data(), result.dilated.data(), image.width, image.height, run);

    std::vector<PixelNode> table(count);
    phasemerge_reference::SeedSource seeds = phasemerge_reference::SeedSource::seeded(kSeed);
    phasemerge_reference::seedPixels(phases.data(), mask.data(), result.dilated.data(), table.data(),
                           image.width, image.height, seeds);
    for (PixelNode &p : table) p.phase = 1000.0f;
    std::vector<PixelNode> before = table;
    phasemerge_reference::scoreReliability(phases.data(), table.data(), image.width, image.height, run);

    phasemerge_reference::SeedSource reference = phasemerge_reference::SeedSource::seeded(kSeed);
    for (std::size_t i = 0; i < count; ++i) {
        result.reliability.push_back(table[i].reliability);
        result.seed.push_back(static_cast<float>(9999999.0 + reference.next()));
        // Only the score may change.
        before[i].reliability = table[i].reliability;
        EXPECT_EQ(std::memcmp(&before[i], &table[i], sizeof(PixelNode)), 0) << "pixel " << i;
    }
    return result;
}

// Rows of '0' and '1', top row first.
std::vector<unsigned char> pattern(const std::vector<std::string> &rows) {
    std::vector<unsigned char> bytes;
    for (const std::string &row : rows) {
        for (char ch : row) bytes.push_back(ch == '1' ? 1 : 0);
    }
    return bytes;
}

std::string render(const std::vector<unsigned char> &bytes, int width) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        text += static_cast<char>('0' + bytes[i]);
        if ((i + 1) % static_cast<std::size_t>(width) == 0) text += '\n';
    }
    return text;
}

std::vector<unsigned char> maskWith(int width, int height, int r, int c, unsigned char byte) {
    std::vector<unsigned char> mask(static_cast<std::size_t>(width) * height, 0);
    mask[static_cast<std::size_t>(r) * width + c] = byte;
    return mask;
}

TEST(DilateMask, Patterns) {
    struct Row {
        const char *what;
        Image image;
        std::vector<std::string> expected;
    };
    const Row rows[] = {
        {"3x3, flags 0: the centre only", {3, 3, 0, 0, {}, {}}, {"111", "101", "111"}},
        // Byte 7 masks like any non-zero byte; it grows by one pixel all round.
        {"7x7, byte 7 at the centre",
         {7, 7, 0, 0, {}, maskWith(7, 7, 3, 3, 7)},
         {"1111111", "1000001", "1011101", "1011101", "1011101", "1000001", "1111111"}},
        // The masked pixel reaches across the wrapped left/right edge.
        {"6x5 wrapX, byte 1 at (2,0)",
         {6, 5, 1, 0, {}, maskWith(6, 5, 2, 0, 1)},
         {"111111", "110001", "110001", "110001", "111111"}},
        {"6x5 both flags: corners only",
         {6, 5, 1, 1, {}, {}},
         {"100001", "000000", "000000", "000000", "100001"}},
        // Flags other than 1 add no pass.
        {"6x5 flags 2", {6, 5, 2, 2, {}, {}}, {"111111", "100001", "100001", "100001", "111111"}},
        {"6x5 wrapY only", {6, 5, 0, 1, {}, {}},
         {"100001", "100001", "100001", "100001", "100001"}},
        // A masked pixel on row 0 reaches across the wrapped top/bottom edge.
        {"6x5 wrapY, byte 3 at (0,3)",
         {6, 5, 0, 1, {}, maskWith(6, 5, 0, 3, 3)},
         {"101111", "101111", "100001", "100001", "101111"}},
        {"4x3 wrapX", {4, 3, 1, 0, {}, {}}, {"1111", "0000", "1111"}},
        // Width 2 wrapped: the left and right neighbour are the same pixel.
        {"width 2 wrapX, height 4", {2, 4, 1, 0, {}, {}}, {"11", "00", "00", "11"}},
        // Below 3 in either direction with flags 0 nothing is covered.
        {"2x5 flags 0", {2, 5, 0, 0, {}, {}}, {"11", "11", "11", "11", "11"}},
        {"5x2 flags 0", {5, 2, 0, 0, {}, {}}, {"11111", "11111"}},
        {"2x2 both flags", {2, 2, 1, 1, {}, {}}, {"11", "11"}},
        {"1x1 flags 0", {1, 1, 0, 0, {}, {}}, {"1"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const Scored result = score(row.image);
        EXPECT_EQ(render(result.dilated, row.image.width),
                  render(pattern(row.expected), row.image.width));
    }
}

// The reliability of every pixel, given as a score or as "keeps its seed".
constexpr float kSeedKept = -1.0f;

float sixOffTerm() {
    // A difference of -6 and one of +6, each wrapped by one turn, then their difference.
    const float up = -6.0f + PHASE_TWO_PI;
    const float down = 6.0f - PHASE_TWO_PI;
    return up - down;
}

float fourEqualSquares(float term) {
    const double square = static_cast<double>(term) * term;
    return static_cast<float>(((square + square) + square) + square);
}

TEST(ScoreReliability, Scores) {
    struct Row {
        const char *what;
        Image image;
        std::vector<float> expected;  // kSeedKept where the seed must stay
    };
    const float S = kSeedKept;
    const float wrapped45 = 4.5f - PHASE_TWO_PI, wrapped60 = 6.0f - PHASE_TWO_PI,
                wrapped75 = 7.5f - PHASE_TWO_PI;
    std::vector<float> halfRamp;  // 0.5 x column, 6 x 5
    for (int r = 0; r < 5; ++r) {
        for (int c = 0; c < 6; ++c) halfRamp.push_back(0.5f * static_cast<float>(c));
    }
    std::vector<float> wrappedRamp;  // 1.5 x column, wrapped, 6 x 3
    for (int r = 0; r < 3; ++r) {
        for (float p : {0.0f, 1.5f, 3.0f, wrapped45, wrapped60, wrapped75}) wrappedRamp.push_back(p);
    }
    const Row rows[] = {
        // Each of the four second differences is -2.
        {"3x3, 1.0 at the centre", {3, 3, 0, 0, {0, 0, 0, 0, 1.0f, 0, 0, 0, 0}, {}},
         {S, S, S, S, 16.0f, S, S, S, S}},
        // Each difference is wrapped by one turn: a small score, not 144.
        {"3x3, 3.0 at the centre, -3.0 around",
         {3, 3, 0, 0, {-3, -3, -3, -3, 3.0f, -3, -3, -3, -3}, {}},
         {S, S, S, S, fourEqualSquares(sixOffTerm()), S, S, S, S}},
        {"equal phases, both flags", {4, 4, 1, 1, std::vector<float>(16, 2.5f), {}},
         {S, 0, 0, S, 0, 0, 0, 0, 0, 0, 0, 0, S, 0, 0, S}},
        {"ramp 0.5 per column", {6, 5, 0, 0, halfRamp, {}},
         {S, S, S, S, S, S, S, 0, 0, 0, 0, S, S, 0, 0, 0, 0, S, S, 0, 0, 0, 0, S,
          S, S, S, S, S, S}},
        // The wrap removes the jumps of a steeper ramp that leaves the range.
        {"wrapped ramp 1.5 per column", {6, 3, 0, 0, wrappedRamp, {}},
         {S, S, S, S, S, S, S, 0, 0, 0, 0, S, S, S, S, S, S, S}},
        // (0,0) is the up, up-left and up-right neighbour of (1,0), (1,1) and (1,3).
        {"4x3 wrapX, 1.0 at (0,0)",
         {4, 3, 1, 0, {1.0f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}},
         {S, S, S, S, 1.0f, 1.0f, 0.0f, 1.0f, S, S, S, S}},
        // Width 2 wrapped: left and right are one pixel, so h is 0; v and the diagonals
        // read (0,1)'s 1.0 from (1,0) and (1,1).
        {"width 2 wrapX, 1.0 at (0,1)",
         {2, 4, 1, 0, {0, 1.0f, 0, 0, 0, 0, 0, 0}, {}},
         {S, S, 2.0f, 1.0f, 0.0f, 0.0f, S, S}},
        {"5x2, flags 0: nothing scored", {5, 2, 0, 0, {}, {}},
         {S, S, S, S, S, S, S, S, S, S}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const Scored result = score(row.image);
        ASSERT_EQ(result.reliability.size(), row.expected.size());
        for (std::size_t i = 0; i < row.expected.size(); ++i) {
            const float expected = row.expected[i] == kSeedKept ? result.seed[i] : row.expected[i];
            EXPECT_EQ(bitsOf(result.reliability[i]), bitsOf(expected))
                << "pixel " << i << ": " << result.reliability[i] << " vs " << expected;
        }
    }
    EXPECT_NEAR(fourEqualSquares(sixOffTerm()), 1.283f, 1e-3f);
}

TEST(ScoreReliability, NaNAmongTheNinePhasesGivesNaN) {
    // 4 x 3, flags 0: (1,1) reads (0,0), (1,2) does not.
    std::vector<float> phases(12, 0.25f);
    phases[0] = kNaN;
    const Scored result = score({4, 3, 0, 0, phases, {}});
    EXPECT_TRUE(std::isnan(result.reliability[5]));
    EXPECT_EQ(result.reliability[6], 0.0f);
}

// An independent scorer: covered pixels by their position, neighbours taken modulo the
// image size (which is what the wrapped edges mean for sizes of 2 and more).
struct Reference {
    const Image &image;
    const std::vector<float> &phases;
    const std::vector<unsigned char> &mask;

    bool inner(int x, int extent) const { return x >= 1 && x <= extent - 2; }
    bool edge(int x, int extent) const { return x == 0 || x == extent - 1; }
    bool covered(int r, int c) const {
        const int w = image.width, h = image.height;
        if (inner(r, h) && inner(c, w)) return true;
        if (image.wrapX == 1 && inner(r, h) && edge(c, w)) return true;
        return image.wrapY == 1 && inner(c, w) && edge(r, h);
    }
    std::size_t at(int r, int c) const {
        const int w = image.width, h = image.height;
        return static_cast<std::size_t>((r + h) % h) * w + static_cast<std::size_t>((c + w) % w);
    }
    bool clearAround(int r, int c) const {
        for (int dr = -1; dr <= 1; ++dr) {
            for (int dc = -1; dc <= 1; ++dc) {
                if (mask[at(r + dr, c + dc)] != 0) return false;
            }
        }
        return true;
    }
    static float wrap(float x) {
        if (x > PHASE_PI) return x - PHASE_TWO_PI;
        if (x < -PHASE_PI) return x + PHASE_TWO_PI;
        return x;
    }
    double squaredTerm(int r, int c, int dr, int dc) const {
        const float centre = phases[at(r, c)];
        const float a = phases[at(r - dr, c - dc)], b = phases[at(r + dr, c + dc)];
        const double term = static_cast<double>(wrap(a - centre) - wrap(centre - b));
        return term * term;
    }
    float score(int r, int c) const {
        // Row, column, then the two diagonals, summed in that order.
        return static_cast<float>(((squaredTerm(r, c, 0, 1) + squaredTerm(r, c, 1, 0)) +
                                   squaredTerm(r, c, 1, 1)) +
                                  squaredTerm(r, c, 1, -1));
    }
};

std::vector<float> noise(std::size_t count, std::uint32_t state, float span) {
    std::vector<float> values(count);
    for (float &v : values) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<float>(((state >> 8) * (1.0 / 16777216.0) * 2.0 - 1.0) * span);
    }
    return values;
}

TEST(ScoreReliability, MatchesAPlainScorerOnRandomImages) {
    struct Row {
        const char *what;
        int width, height;
    };
    const Row sizes[] = {
        {"3x3", 3, 3}, {"6x5", 6, 5}, {"7x4", 7, 4}, {"width 2", 2, 5},
        {"height 2", 5, 2}, {"2x2", 2, 2}, {"9x9", 9, 9},
    };
    const int flagPairs[][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 1}, {1, 2}};
    std::uint32_t state = 99;
    for (const Row &size : sizes) {
        for (const auto &flags : flagPairs) {
            for (int trial = 0; trial < 4; ++trial) {
                SCOPED_TRACE(std::string(size.what) + " flags " + std::to_string(flags[0]) +
                             "," + std::to_string(flags[1]) + " trial " + std::to_string(trial));
                const std::size_t count = static_cast<std::size_t>(size.width) * size.height;
                // Phases a little beyond the range on some trials, where one turn of
                // wrapping is not always enough.
                const std::vector<float> phases = noise(count, ++state, trial == 3 ? 5.0f : 3.14f);
                std::vector<unsigned char> mask(count, 0);
                const std::vector<float> draw = noise(count, ++state, 1.0f);
                for (std::size_t i = 0; i < count; ++i) {
                    if (trial > 0 && draw[i] > 0.85f) mask[i] = static_cast<unsigned char>(1 + i % 200);
                }
                const Image image{size.width, size.height, flags[0], flags[1], phases, mask};
                const Scored result = score(image);
                const Reference reference{image, phases, mask};
                for (int r = 0; r < size.height; ++r) {
                    for (int c = 0; c < size.width; ++c) {
                        const std::size_t i = static_cast<std::size_t>(r) * size.width + c;
                        const bool scored = reference.covered(r, c) && reference.clearAround(r, c);
                        ASSERT_EQ(result.dilated[i], scored ? 0 : 1) << r << "," << c;
                        const float expected = scored ? reference.score(r, c) : result.seed[i];
                        ASSERT_EQ(bitsOf(result.reliability[i]), bitsOf(expected)) << r << "," << c;
                    }
                }
            }
        }
    }
}

}  // namespace
