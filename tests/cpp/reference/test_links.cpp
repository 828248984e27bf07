// Link construction: which pairs become links, in which order, and what each carries.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "reference_engine.h"
#include "test_support.h"

namespace {

using phasemerge_reference::PixelLink;
using phasemerge_reference::PixelNode;
using phasemerge_reference::PixelRef;

struct Cell {
    int r, c;
};
struct Pair {
    Cell first, second;
};

// A pixel table as seeding leaves it, with distinct scores so that a link's score shows
// which two pixels it adds.
std::vector<PixelNode> makePixels(int width, int height, const std::vector<unsigned char> &mask,
                                  const std::vector<float> &phases = {}) {
    std::vector<PixelNode> pixels(static_cast<std::size_t>(width) * height);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        PixelNode &p = pixels[i];
        p = phasemerge_test::lonePixel(static_cast<PixelRef>(i));
        p.phase = phases.empty() ? 0.0f : phases[i];
        p.reliability = static_cast<float>(1 << i % 20);
        p.maskFlag = mask.empty() ? 0 : mask[i];
        p.dilatedFlag = 1;
    }
    return pixels;
}

struct LinkResult {
    std::vector<PixelLink> table;  // the whole table, 2 x width x height slots
    std::int32_t count;
};

const float kUntouched = -12345.0f;

LinkResult buildLinks(const std::vector<PixelNode> &pixels, int width, int height, int wrapX,
                      int wrapY) {
    LinkResult result;
    PixelLink sentinel{kUntouched, 0xDEADu, 0xBEEFu, 99};
    result.table.assign(2 * pixels.size(), sentinel);
    phasemerge_reference::UnwrapRun run{wrapX, wrapY, 0};
    phasemerge_reference::linkRows(pixels.data(), result.table.data(), width, height, run);
    phasemerge_reference::linkColumns(pixels.data(), result.table.data(), width, height, run);
    result.count = run.linkCount;
    return result;
}

std::string describe(const std::vector<Pair> &pairs) {
    std::string text;
    for (const Pair &p : pairs) {
        text += "(" + std::to_string(p.first.r) + "," + std::to_string(p.first.c) + ")->(" +
                std::to_string(p.second.r) + "," + std::to_string(p.second.c) + ") ";
    }
    return text;
}

std::vector<Pair> pairsOf(const LinkResult &result, int width) {
    std::vector<Pair> pairs;
    for (std::int32_t k = 0; k < result.count; ++k) {
        const PixelLink &link = result.table[k];
        const int first = static_cast<int>(link.first), second = static_cast<int>(link.second);
        pairs.push_back({{first / width, first % width}, {second / width, second % width}});
    }
    return pairs;
}

TEST(LinkConstruction, OrderOfTheTable) {
    struct Row {
        const char *what;
        int width, height, wrapX, wrapY;
        std::vector<unsigned char> mask;  // empty: clear
        std::vector<Pair> expected;
    };
    const std::vector<Pair> clear3x2 = {
        {{0, 0}, {0, 1}}, {{0, 1}, {0, 2}}, {{1, 0}, {1, 1}}, {{1, 1}, {1, 2}},
        {{0, 0}, {1, 0}}, {{0, 1}, {1, 1}}, {{0, 2}, {1, 2}},
    };
    const Row rows[] = {
        {"3x2 clear, flags 0", 3, 2, 0, 0, {}, clear3x2},
        // Both flags on: the table is exactly full.
        {"3x2 clear, flags 1",
         3,
         2,
         1,
         1,
         {},
         {{{0, 0}, {0, 1}}, {{0, 1}, {0, 2}}, {{1, 0}, {1, 1}}, {{1, 1}, {1, 2}},
          {{0, 2}, {0, 0}}, {{1, 2}, {1, 0}},
          {{0, 0}, {1, 0}}, {{0, 1}, {1, 1}}, {{0, 2}, {1, 2}},
          {{1, 0}, {0, 0}}, {{1, 1}, {0, 1}}, {{1, 2}, {0, 2}}}},
        // Any non-zero byte drops every pair of the pixel; the rest are packed.
        {"3x2, byte 7 at (0,1)",
         3,
         2,
         0,
         0,
         {0, 7, 0, 0, 0, 0},
         {{{1, 0}, {1, 1}}, {{1, 1}, {1, 2}}, {{0, 0}, {1, 0}}, {{0, 2}, {1, 2}}}},
        // A flag of 2 is off.
        {"3x2 clear, flags 2", 3, 2, 2, 2, {}, clear3x2},
        {"3x2 clear, flags -1", 3, 2, -1, -1, {}, clear3x2},
        {"all masked", 3, 2, 1, 1, {1, 2, 3, 4, 5, 255}, {}},
        // Width 1: the wrap-around pass links each row's pixel to itself.
        {"width 1, wrapX",
         1,
         3,
         1,
         0,
         {},
         {{{0, 0}, {0, 0}}, {{1, 0}, {1, 0}}, {{2, 0}, {2, 0}}, {{0, 0}, {1, 0}},
          {{1, 0}, {2, 0}}}},
        // Width 2: two links per row between the same pixels, in both directions.
        {"width 2, wrapX",
         2,
         2,
         1,
         0,
         {},
         {{{0, 0}, {0, 1}}, {{1, 0}, {1, 1}}, {{0, 1}, {0, 0}}, {{1, 1}, {1, 0}},
          {{0, 0}, {1, 0}}, {{0, 1}, {1, 1}}}},
        // Width 2 with the second row's right pixel masked: its wrap-around link goes too.
        {"width 2, wrapX, (1,1) masked",
         2,
         2,
         1,
         0,
         {0, 0, 0, 1},
         {{{0, 0}, {0, 1}}, {{0, 1}, {0, 0}}, {{0, 0}, {1, 0}}}},
        {"height 1, wrapY",
         3,
         1,
         0,
         1,
         {},
         {{{0, 0}, {0, 1}}, {{0, 1}, {0, 2}}, {{0, 0}, {0, 0}}, {{0, 1}, {0, 1}},
          {{0, 2}, {0, 2}}}},
        {"height 2, wrapY",
         2,
         2,
         0,
         1,
         {},
         {{{0, 0}, {0, 1}}, {{1, 0}, {1, 1}}, {{0, 0}, {1, 0}}, {{0, 1}, {1, 1}},
          {{1, 0}, {0, 0}}, {{1, 1}, {0, 1}}}},
        // A single pixel with both flags: one self-link per direction.
        {"1x1, both flags", 1, 1, 1, 1, {}, {{{0, 0}, {0, 0}}, {{0, 0}, {0, 0}}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::vector<PixelNode> pixels = makePixels(row.width, row.height, row.mask);
        const LinkResult result = buildLinks(pixels, row.width, row.height, row.wrapX, row.wrapY);
        ASSERT_EQ(result.count, static_cast<std::int32_t>(row.expected.size()));
        EXPECT_EQ(describe(pairsOf(result, row.width)), describe(row.expected));
        for (std::int32_t k = 0; k < result.count; ++k) {
            const PixelLink &link = result.table[k];
            const float sum = pixels[link.first].reliability + pixels[link.second].reliability;
            EXPECT_EQ(link.reliability, sum) << "link " << k;
            EXPECT_EQ(link.wrapStep, 0) << "link " << k;  // all phases 0
        }
        // Nothing past the last link is written.
        for (std::size_t k = static_cast<std::size_t>(result.count); k < result.table.size(); ++k) {
            EXPECT_EQ(result.table[k].reliability, kUntouched) << "slot " << k;
            EXPECT_EQ(result.table[k].wrapStep, 99) << "slot " << k;
        }
    }
}

TEST(LinkConstruction, ColumnsAppendAfterAnExistingCount) {
    // linkColumns starts at the slot given by the running count, whatever put it there.
    const std::vector<PixelNode> pixels = makePixels(2, 2, {});
    std::vector<PixelLink> table(8, PixelLink{kUntouched, 0, 0, 99});
    phasemerge_reference::UnwrapRun run{0, 0, 3};
    phasemerge_reference::linkColumns(pixels.data(), table.data(), 2, 2, run);
    EXPECT_EQ(run.linkCount, 5);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(table[k].reliability, kUntouched) << k;
    EXPECT_EQ(table[3].first, 0u);
    EXPECT_EQ(table[3].second, 2u);
    EXPECT_EQ(table[4].first, 1u);
    EXPECT_EQ(table[4].second, 3u);
}

TEST(LinkConstruction, WrapStepIsFirstPhaseMinusSecond) {
    struct Row {
        const char *what;
        int width, height, wrapX;
        std::vector<float> phases;
        std::vector<int> expectedSteps;  // in table order
    };
    const Row rows[] = {
        {"3.0 then -3.0: difference 6", 2, 1, 0, {3.0f, -3.0f}, {-1}},
        {"-3.0 then 3.0: difference -6", 2, 1, 0, {-3.0f, 3.0f}, {1}},
        // The wrap-around link starts on the last column.
        {"wrap-around link from the last column", 3, 1, 1, {-3.0f, 0.0f, 3.0f}, {0, 0, -1}},
        // Width 2 wrapped: the same pair both ways, with opposite steps.
        {"width 2 wrapped: opposite steps", 2, 1, 1, {3.0f, -3.0f}, {-1, 1}},
        // A self-link never wraps.
        {"self-link", 1, 1, 1, {3.0f}, {0}},
        // Vertical links: the upper pixel is first.
        {"vertical", 1, 2, 0, {-3.0f, 3.0f}, {1}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::vector<PixelNode> pixels = makePixels(row.width, row.height, {}, row.phases);
        const LinkResult result = buildLinks(pixels, row.width, row.height, row.wrapX, 0);
        std::vector<int> steps;
        for (std::int32_t k = 0; k < result.count; ++k) steps.push_back(result.table[k].wrapStep);
        EXPECT_EQ(steps, row.expectedSteps);
    }
}

TEST(LinkConstruction, ScoreIsTheSinglePrecisionSum) {
    // Two seed-sized scores whose exact sum is not representable: the stored score is the
    // rounded single-precision sum, and a self-link carries twice its pixel's score.
    std::vector<PixelNode> pixels = makePixels(2, 1, {});
    pixels[0].reliability = 9999999.0f + 1.0f;
    pixels[1].reliability = 12345679.0f;
    LinkResult result = buildLinks(pixels, 2, 1, 0, 0);
    ASSERT_EQ(result.count, 1);
    EXPECT_EQ(result.table[0].reliability, pixels[0].reliability + pixels[1].reliability);
    EXPECT_NE(static_cast<double>(result.table[0].reliability),
              static_cast<double>(pixels[0].reliability) + pixels[1].reliability);

    std::vector<PixelNode> single = makePixels(1, 1, {});
    single[0].reliability = 0.75f;
    result = buildLinks(single, 1, 1, 1, 0);
    ASSERT_EQ(result.count, 1);
    EXPECT_EQ(result.table[0].reliability, 1.5f);
}

}  // namespace
