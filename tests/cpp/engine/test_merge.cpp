// The union-find merge, sequential and cut into strips, against the frozen chain merge:
// every pixel's turns and group head, and the region labels, on hand-shaped link tables
// that stress the strip boundaries and on the sorted links of real images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine.h"
#include "reference_engine.h"
#include "test_support.h"

namespace {

using phasemerge::Axis;
using phasemerge::Geometry;
using phasemerge::LinkKey;
using phasemerge::MergeNode;
using phasemerge::PixelIndex;
using phasemerge::StepByte;

struct Table {
    Geometry g;
    std::vector<LinkKey> links;  // in merge order
    std::vector<StepByte> steps;
    std::vector<unsigned char> mask;
    std::string what;
};

// The chain merge's result: turns and head of every pixel, and its labels.
struct Expected {
    std::vector<std::int32_t> turns;
    std::vector<PixelIndex> heads;
    std::vector<std::int32_t> sizes;  // on heads
    std::vector<std::int32_t> labels;
};

Expected chainMerge(const Table &t) {
    using namespace phasemerge_reference;
    const std::size_t n = static_cast<std::size_t>(t.g.pixelCount());
    std::vector<PixelNode> pixels(n);
    for (std::size_t i = 0; i < n; ++i) {
        pixels[i] = phasemerge_test::lonePixel(static_cast<PixelRef>(i));
        pixels[i].maskFlag = t.mask[i];
    }
    std::vector<PixelLink> links;
    for (const LinkKey &key : t.links) {
        links.push_back(phasemerge_test::referenceLinkOf(key, t.steps.data(), t.g));
    }
    const UnwrapRun run{0, 0, static_cast<std::int32_t>(links.size())};
    mergeGroups(pixels.data(), links.data(), run);
    Expected e;
    e.labels.assign(n, -1);
    EXPECT_TRUE(labelRegions(pixels.data(), n, e.labels.data()));
    for (const PixelNode &p : pixels) {
        e.turns.push_back(p.wrapCount);
        e.heads.push_back(p.groupHead);
        e.sizes.push_back(p.groupSize);
    }
    return e;
}

void expectSameNodes(const Expected &e, const std::vector<MergeNode> &nodes) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        std::int32_t turns = 0;
        const PixelIndex root = phasemerge::findRoot(nodes.data(), static_cast<PixelIndex>(i), turns);
        ASSERT_EQ(root, e.heads[i]) << "root of pixel " << i;
        ASSERT_EQ(turns, e.turns[i]) << "turns of pixel " << i;
        // Sizes decide later joins and the label ranks, so they must be exact too.
        if (root == i) {
            ASSERT_EQ(nodes[i].value, e.sizes[i]) << "size of the group of " << i;
        }
    }
}

std::vector<MergeNode> freshNodes(const Table &t) {
    std::vector<MergeNode> nodes(static_cast<std::size_t>(t.g.pixelCount()));
    phasemerge::initialiseNodes(nodes.data(), t.g.pixelCount(), 1);
    return nodes;
}

// Strip counts from 1 to 4 and 7 (more strips than most of these frames have rows, so
// strips of one row), with and without joins into frozen groups, and every label
// chunking from 1 to 4, against the chain merge.
void expectMatchesChains(const Table &t) {
    SCOPED_TRACE(t.what + " " + std::to_string(t.g.width) + "x" + std::to_string(t.g.height));
    const Expected e = chainMerge(t);
    for (int strips : {1, 2, 3, 4, 7}) {
        for (bool sizeEvents : {false, true}) {
            SCOPED_TRACE("strips " + std::to_string(strips) + (sizeEvents ? " with" : " without") +
                         " size events");
            std::vector<MergeNode> nodes = freshNodes(t);
            phasemerge::mergeLinksInStrips(nodes.data(), t.links.data(),
                                           static_cast<std::int64_t>(t.links.size()), t.steps.data(),
                                           t.g, strips, sizeEvents);
            expectSameNodes(e, nodes);
            if (::testing::Test::HasFatalFailure()) return;
            for (int chunks = 1; chunks <= 4; ++chunks) {
                std::vector<std::int32_t> labels(nodes.size(), -1);
                ASSERT_TRUE(phasemerge::labelRegionsInChunks(nodes.data(), t.mask.data(),
                                                             t.g.pixelCount(), labels.data(), chunks));
                ASSERT_EQ(labels, e.labels) << "labels in " << chunks << " chunks";
            }
        }
    }
}

Geometry shape(std::int64_t width, std::int64_t height, bool wrapX, bool wrapY) {
    Geometry g;
    g.width = width;
    g.height = height;
    g.wrapX = wrapX;
    g.wrapY = wrapY;
    return g;
}

// Every link a frame of this shape can have, in construction order.
std::vector<LinkKey> allLinks(const Geometry &g) {
    std::vector<LinkKey> links;
    for (std::int64_t r = 0; r < g.height; ++r) {
        for (std::int64_t c = 0; c < g.width; ++c) {
            const std::uint64_t i = static_cast<std::uint64_t>(r * g.width + c);
            if (c + 1 < g.width || g.wrapX) links.push_back({0.0f, phasemerge::linkCode(i, phasemerge::AXIS_X)});
            if (r + 1 < g.height || g.wrapY) links.push_back({0.0f, phasemerge::linkCode(i, phasemerge::AXIS_Y)});
        }
    }
    return links;
}

std::vector<StepByte> randomSteps(const Geometry &g, std::mt19937 &rng) {
    std::vector<StepByte> steps(static_cast<std::size_t>(g.pixelCount()));
    for (StepByte &s : steps) {
        s = phasemerge::withStep(0, phasemerge::AXIS_X, static_cast<std::int32_t>(rng() % 3) - 1);
        s = phasemerge::withStep(s, phasemerge::AXIS_Y, static_cast<std::int32_t>(rng() % 3) - 1);
        s = phasemerge::withStep(s, phasemerge::AXIS_Z, 0);
    }
    return steps;
}

Table randomTable(const Geometry &g, std::mt19937 &rng, const std::string &what) {
    Table t;
    t.g = g;
    t.what = what;
    t.steps = randomSteps(g, rng);
    t.mask.assign(static_cast<std::size_t>(g.pixelCount()), 0);
    t.links = allLinks(g);
    std::shuffle(t.links.begin(), t.links.end(), rng);
    t.links.resize(t.links.size() * (1 + rng() % 4) / 4);  // a quarter to all of them
    return t;
}

TEST(MergeFast, RandomLinkSetsMatchTheChainMerge) {
    std::mt19937 rng(5);
    for (int trial = 0; trial < 150; ++trial) {
        const Geometry g = shape(1 + rng() % 13, 1 + rng() % 13, rng() % 2 == 0, rng() % 2 == 0);
        expectMatchesChains(randomTable(g, rng, "random set " + std::to_string(trial)));
        if (HasFatalFailure()) return;
    }
}

// Links of chosen kinds, in a random order: the shapes where strips meet most often or
// where groups are extreme.
TEST(MergeFast, ShapedLinkTablesMatchTheChainMerge) {
    struct Row {
        const char *what;
        std::int64_t width, height;
        bool wrapX, wrapY;
        bool keep(std::uint32_t code, const Geometry &g) const {
            const PixelIndex first = phasemerge::linkFirst(code);
            const auto column = static_cast<std::int64_t>(first) % g.width;
            switch (kind) {
            case 0: return phasemerge::linkAxis(code) == phasemerge::AXIS_Y;
            case 1: return true;
            case 2: return phasemerge::linkAxis(code) == phasemerge::AXIS_X && column % 2 == 0;
            default: return true;
            }
        }
        int kind;  // 0 columns only, 1 everything, 2 disjoint pairs
    };
    const Row rows[] = {
        // One row per strip and only vertical links: every link crosses between strips.
        {"all links cross strips", 9, 4, false, true, 0},
        {"all links cross strips, no wrap", 5, 4, false, false, 0},
        {"one huge group", 11, 10, true, true, 1},
        {"many tiny groups", 12, 9, false, false, 2},
        // Width 1 with wrap: every horizontal link joins a pixel to itself.
        {"self-links", 1, 12, true, true, 1},
        // Width 2 with wrap: each pair of a row is linked twice, with opposite steps.
        {"duplicate pairs", 2, 11, true, false, 1},
        {"duplicate pairs both ways", 2, 2, true, true, 1},
        {"single row", 17, 1, true, true, 1},
    };
    std::mt19937 rng(8);
    for (const Row &row : rows) {
        for (int order = 0; order < 20; ++order) {
            Table t;
            t.g = shape(row.width, row.height, row.wrapX, row.wrapY);
            t.what = std::string(row.what) + " order " + std::to_string(order);
            t.steps = randomSteps(t.g, rng);
            t.mask.assign(static_cast<std::size_t>(t.g.pixelCount()), 0);
            for (const LinkKey &key : allLinks(t.g)) {
                if (row.keep(key.code, t.g)) t.links.push_back(key);
            }
            std::shuffle(t.links.begin(), t.links.end(), rng);
            expectMatchesChains(t);
            if (HasFatalFailure()) return;
        }
    }
}

// A wrapped image through the engine's own scoring, link building and sort.
Table imageTable(std::int64_t width, std::int64_t height, int kind, std::mt19937 &rng) {
    Table t;
    t.g = shape(width, height, rng() % 2 == 0, rng() % 2 == 0);
    const std::size_t n = static_cast<std::size_t>(t.g.pixelCount());
    std::vector<float> wrapped(n);
    std::normal_distribution<double> noise(0.0, 0.6);
    std::uniform_real_distribution<double> uniform(-3.2, 3.2);
    t.mask.assign(n, 0);
    for (std::int64_t r = 0; r < height; ++r) {
        for (std::int64_t c = 0; c < width; ++c) {
            const double smooth = 6.0 * std::sin(0.05 * static_cast<double>(c)) * std::cos(0.07 * static_cast<double>(r));
            const double v = kind == 0 ? smooth + noise(rng) : kind == 1 ? uniform(rng) : 0.3 * static_cast<double>(c);
            wrapped[static_cast<std::size_t>(r * width + c)] = static_cast<float>(std::atan2(std::sin(v), std::cos(v)));
        }
    }
    if (kind == 2) {
        for (std::size_t i = 0; i < n; ++i) t.mask[i] = rng() % 5 == 0 ? 1 : 0;  // masked ramp
    }
    std::vector<float> reliability(n);
    phasemerge::SeedSource seeds = phasemerge::SeedSource::seeded(static_cast<unsigned>(rng()));
    phasemerge::scorePixels(wrapped.data(), t.mask.data(), t.g, seeds, reliability.data(), 1);
    t.links.resize(static_cast<std::size_t>(phasemerge::linkCapacity(t.g)));
    t.steps.resize(n);
    const std::int64_t count = phasemerge::buildLinks(wrapped.data(), t.mask.data(), reliability.data(),
                                                      t.g, t.links.data(), t.steps.data(), 1);
    t.links.resize(static_cast<std::size_t>(count));
    phasemerge::sortLinks(t.links.data(), count, 1);
    const char *kinds[] = {"noisy surface", "random phase", "masked ramp"};
    t.what = kinds[kind];
    return t;
}

TEST(MergeFast, SortedLinksOfImagesMatchTheChainMerge) {
    std::mt19937 rng(11);
    for (int kind = 0; kind < 3; ++kind) {
        for (int trial = 0; trial < 4; ++trial) {
            expectMatchesChains(imageTable(20 + rng() % 60, 4 + rng() % 60, kind, rng));
            if (HasFatalFailure()) return;
        }
    }
}

// Frames large enough that mergeLinks and labelRegions cut them into as many strips and
// chunks as there are workers: the entries the pipeline calls, for workers 1 to 4.
TEST(MergeFast, EntriesMatchTheChainMergeForEveryWorkerCount) {
    std::mt19937 rng(13);
    for (int kind = 0; kind < 2; ++kind) {
        const Table t = imageTable(640, 420, kind, rng);
        SCOPED_TRACE(t.what);
        const Expected e = chainMerge(t);
        for (int workers = 1; workers <= 4; ++workers) {
            SCOPED_TRACE("workers " + std::to_string(workers));
            std::vector<MergeNode> nodes = freshNodes(t);
            phasemerge::mergeLinks(nodes.data(), t.links.data(), static_cast<std::int64_t>(t.links.size()),
                                   t.steps.data(), t.g, workers);
            for (std::size_t i = 0; i < nodes.size(); ++i) {
                std::int32_t turns = 0;
                ASSERT_EQ(phasemerge::findRoot(nodes.data(), static_cast<PixelIndex>(i), turns), e.heads[i]) << i;
                ASSERT_EQ(turns, e.turns[i]) << i;
            }
            std::vector<std::int32_t> labels(nodes.size(), -1);
            ASSERT_TRUE(phasemerge::labelRegions(nodes.data(), t.mask.data(), t.g.pixelCount(),
                                                 labels.data(), workers));
            ASSERT_EQ(labels, e.labels);
        }
    }
}

}  // namespace

// The merge finds a link's second pixel by a multiply and shift instead of divisions;
// it must give linkSecond's pixel for every link, and the row must be the quotient, on
// shapes where a wrong multiplier or shift shows: widths at and around powers of two,
// one-pixel lines, odd primes, and frames near the largest pixel count, whose indices
// are the largest. Large frames are checked at the ends of rows spread over the frame.
TEST(MergeFast, NextPixelsAgreeWithLinkSecond) {
    const struct {
        std::int64_t width, height, depth;
    } shapes[] = {
        {1, 1, 1},       {1, 9, 1},        {9, 1, 1},        {2, 2, 1},       {3, 5, 1},
        {7, 7, 1},       {63, 4, 1},       {64, 4, 1},       {65, 4, 1},      {1023, 3, 1},
        {1024, 3, 1},    {1025, 3, 1},     {4096, 4096, 1},  {4093, 4099, 1}, {32767, 32767, 1},
        {32768, 32767, 1}, {65537, 16383, 1}, {1073741823, 1, 1}, {1, 1073741823, 1},
        {536870912, 2, 1}, {3, 4, 5},      {5, 1, 3},
    };
    for (const auto &shape : shapes) {
        Geometry g;
        g.width = shape.width;
        g.height = shape.height;
        g.depth = shape.depth;
        SCOPED_TRACE(std::to_string(g.width) + "x" + std::to_string(g.height) + "x" + std::to_string(g.depth));
        const phasemerge::NextPixels next(g);
        const std::uint64_t pixels = static_cast<std::uint64_t>(g.pixelCount());
        std::vector<std::uint64_t> firsts;
        if (pixels <= 4096) {
            for (std::uint64_t i = 0; i < pixels; ++i) firsts.push_back(i);
        } else {
            // Both ends of rows near the start, the middle and the end of the frame.
            const std::uint64_t width = static_cast<std::uint64_t>(g.width);
            const std::uint64_t rows = pixels / width;
            for (std::uint64_t r : {std::uint64_t{0}, std::uint64_t{1}, rows / 3, rows / 2, rows - 2, rows - 1}) {
                if (r >= rows) continue;
                for (std::uint64_t c : {std::uint64_t{0}, std::uint64_t{1}, width / 2, width - 2, width - 1}) {
                    if (c < width) firsts.push_back(r * width + c);
                }
            }
        }
        for (const std::uint64_t first : firsts) {
            if (g.depth == 1) {
                ASSERT_EQ(next.row(static_cast<PixelIndex>(first)), first / static_cast<std::uint64_t>(g.width))
                    << "row of " << first;
            }
            for (Axis axis : {phasemerge::AXIS_X, phasemerge::AXIS_Y, phasemerge::AXIS_Z}) {
                if (axis == phasemerge::AXIS_Z && g.depth == 1) continue;
                const std::uint32_t code = phasemerge::linkCode(first, axis);
                ASSERT_EQ(next.second(code), phasemerge::linkSecond(code, g)) << "pixel " << first << " axis " << axis;
            }
        }
    }
}

// The replay finds the next deferred link by the lowest set bit of a bitmap word; the
// portable count and the intrinsic must agree on it, including the top bit.
TEST(MergeFast, TrailingZeroCountsOfBitmapWords) {
    const struct {
        std::uint64_t word;
        unsigned zeros;
    } cases[] = {
        {1u, 0}, {2u, 1}, {0x8000000000000000ull, 63}, {0xF0u, 4}, {0xFFFFFFFFFFFFFFFFull, 0},
        {0x0000000100000000ull, 32}, {0x8000000000000001ull, 0}, {0x4000000000000000ull, 62},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(phasemerge::trailingZeros(c.word), c.zeros) << std::hex << c.word;
        EXPECT_EQ(PHASEMERGE_TRAILING_ZEROS(c.word), c.zeros) << std::hex << c.word;
    }
}
