// Group merging on hand-built pixel and link tables: who joins whom, the wrap counts that
// result, and the chains threaded through the pixel table.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "reference_engine.h"
#include "test_support.h"

namespace {

using phasemerge_reference::NO_PIXEL;
using phasemerge_reference::PixelLink;
using phasemerge_reference::PixelNode;
using phasemerge_reference::PixelRef;

// Pixel names used by the cases below.
enum : PixelRef { J = 0, K = 1, L = 2, M = 3, N = 4 };

// Every pixel a group of one, as seeding leaves it.
std::vector<PixelNode> lonePixels(std::size_t count) {
    std::vector<PixelNode> pixels(count);
    for (std::size_t i = 0; i < count; ++i) pixels[i] = phasemerge_test::lonePixel(static_cast<PixelRef>(i));
    return pixels;
}

struct Step {
    PixelRef first, second;
    std::int32_t wrapStep;
};

void merge(std::vector<PixelNode> &pixels, const std::vector<Step> &steps) {
    std::vector<PixelLink> links;
    for (const Step &s : steps) links.push_back({0.0f, s.first, s.second, s.wrapStep});
    const phasemerge_reference::UnwrapRun run{0, 0, static_cast<std::int32_t>(links.size())};
    phasemerge_reference::mergeGroups(pixels.data(), links.data(), run);
}

// Walks a group's chain from its head, checking the head's bookkeeping on the way.
std::vector<PixelRef> chainFrom(const std::vector<PixelNode> &pixels, PixelRef head) {
    std::vector<PixelRef> chain;
    for (PixelRef p = head; p != NO_PIXEL && chain.size() <= pixels.size();
         p = pixels[p].nextInGroup) {
        chain.push_back(p);
    }
    return chain;
}

void expectGroups(const std::vector<PixelNode> &pixels,
                  const std::vector<std::vector<PixelRef>> &chains) {
    std::vector<bool> listed(pixels.size(), false);
    for (const std::vector<PixelRef> &chain : chains) {
        const PixelRef head = chain.front();
        EXPECT_EQ(chainFrom(pixels, head), chain) << "chain from " << head;
        EXPECT_EQ(pixels[head].groupSize, static_cast<std::int32_t>(chain.size())) << head;
        EXPECT_EQ(pixels[head].groupTail, chain.back()) << head;
        EXPECT_EQ(pixels[head].wrapCount, 0) << "a head never moves: " << head;
        for (PixelRef member : chain) {
            EXPECT_EQ(pixels[member].groupHead, head) << member;
            listed[member] = true;
        }
    }
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        if (listed[i]) continue;
        EXPECT_EQ(pixels[i].groupHead, i) << "alone: " << i;
        EXPECT_EQ(pixels[i].nextInGroup, NO_PIXEL) << "alone: " << i;
        EXPECT_EQ(pixels[i].wrapCount, 0) << "alone: " << i;
    }
}

TEST(MergeGroups, Cases) {
    struct Row {
        const char *what;
        std::size_t pixelCount;
        std::vector<Step> setup;  // links that build the starting groups
        std::vector<Step> links;  // the links under test, walked after the setup
        std::vector<std::int32_t> wrapCounts;
        std::vector<std::vector<PixelRef>> chains;  // every group of two or more, head first
    };
    const Row rows[] = {
        {"no links", 3, {}, {}, {0, 0, 0}, {}},
        {"self-link", 2, {}, {{J, J, 1}}, {0, 0}, {}},
        // Both alone: the second pixel joins the first.
        {"J to K, s -1", 2, {}, {{J, K, -1}}, {0, 1}, {{J, K}}},
        {"K to J, s +1", 2, {}, {{K, J, 1}}, {-1, 0}, {{K, J}}},
        // A lone first pixel joins the second's group at its end.
        {"lone N to head J of J,K", 5, {{J, K, 0}}, {{N, J, 1}}, {0, 0, 0, 0, 1}, {{J, K, N}}},
        // A lone second pixel joins the first pixel's group through a member, not the head.
        {"K of J,K to lone N, s -1", 5, {{J, K, 1}}, {{K, N, -1}}, {0, -1, 0, 0, 0},
         {{J, K, N}}},
        // Equal sizes: the first pixel's group joins the second's.
        {"equal sizes", 4, {{J, K, -1}, {L, M, 0}}, {{K, L, 0}}, {-1, 0, 0, 0},
         {{L, M, J, K}}},
        // The second group's last member has no successor but is not alone.
        {"larger first group takes in the second", 5, {{J, K, 0}, {J, N, 0}, {L, M, 0}},
         {{K, M, 1}}, {0, 0, -1, -1, 0}, {{J, K, N, L, M}}},
        // The offset is taken before the walk changes the second pixel (here L, the head
        // of the joining group, visited first).
        {"offset fixed before the walk", 5, {{J, K, -1}, {J, N, 0}, {L, M, 1}}, {{K, L, 0}},
         {0, 1, 1, 0, 0}, {{J, K, N, L, M}}},
        // Smaller first group joins the larger second group.
        {"smaller first group joins", 5, {{J, K, 1}, {L, M, 0}, {L, N, -1}}, {{K, N, 1}},
         {3, 2, 0, 0, 1}, {{L, M, N, J, K}}},
        // Square J-K-L-M whose steps do not close: the last link is passed over.
        {"inconsistent square", 4, {}, {{J, K, 1}, {K, L, 0}, {L, M, 0}, {M, J, 0}},
         {0, -1, -1, -1}, {{J, K, L, M}}},
        // Width 2 wrapped: the same pair twice with opposite steps, the second ignored.
        {"same pair twice", 2, {}, {{J, K, -1}, {K, J, 1}}, {0, 1}, {{J, K}}},
        // Two separate groups stay apart.
        {"two components", 4, {}, {{J, K, 1}, {M, L, -1}}, {0, -1, 1, 0}, {{J, K}, {M, L}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<PixelNode> pixels = lonePixels(row.pixelCount);
        merge(pixels, row.setup);
        merge(pixels, row.links);
        std::vector<std::int32_t> counts;
        for (const PixelNode &p : pixels) counts.push_back(p.wrapCount);
        EXPECT_EQ(counts, row.wrapCounts);
        expectGroups(pixels, row.chains);
    }
}

TEST(MergeGroups, FormerHeadKeepsItsStaleBookkeeping) {
    // J,K,N takes in L,M: L stops being a head and keeps what it had then.
    std::vector<PixelNode> pixels = lonePixels(5);
    merge(pixels, {{J, K, 0}, {J, N, 0}, {L, M, 0}, {K, M, 1}});
    EXPECT_EQ(pixels[L].groupSize, 2);
    EXPECT_EQ(pixels[L].groupTail, M);
    EXPECT_EQ(pixels[J].groupSize, 5);
}

TEST(MergeGroups, MergingLeavesPhasesAndScoresAlone) {
    std::vector<PixelNode> pixels = lonePixels(3);
    for (std::size_t i = 0; i < 3; ++i) {
        pixels[i].phase = 0.5f * static_cast<float>(i);
        pixels[i].reliability = 7.0f + static_cast<float>(i);
    }
    merge(pixels, {{J, K, 1}, {K, L, -1}});
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(pixels[i].phase, 0.5f * static_cast<float>(i));
        EXPECT_EQ(pixels[i].reliability, 7.0f + static_cast<float>(i));
    }
}

// Random link sets: the groups come out as the connected parts, and every link that
// joined two parts when its turn came satisfies second = first - step. Which links join
// parts is worked out here with a plain union-find, independent of who joins whom.
TEST(MergeGroups, TakenLinksHoldOnRandomGraphs) {
    std::srand(17);
    for (int trial = 0; trial < 200; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const std::size_t count = 2 + static_cast<std::size_t>(std::rand() % 40);
        const int linkCount = std::rand() % 80;
        std::vector<Step> steps;
        for (int k = 0; k < linkCount; ++k) {
            steps.push_back({static_cast<PixelRef>(std::rand() % count),
                             static_cast<PixelRef>(std::rand() % count),
                             std::rand() % 3 - 1});
        }
        std::vector<PixelNode> pixels = lonePixels(count);
        merge(pixels, steps);

        std::vector<std::size_t> parent(count);
        std::iota(parent.begin(), parent.end(), std::size_t{0});
        auto find = [&](std::size_t x) {
            while (parent[x] != x) x = parent[x];
            return x;
        };
        for (const Step &s : steps) {
            const std::size_t a = find(s.first), b = find(s.second);
            if (a == b) continue;
            parent[a] = b;
            ASSERT_EQ(pixels[s.second].wrapCount, pixels[s.first].wrapCount - s.wrapStep)
                << s.first << "->" << s.second;
        }
        for (std::size_t x = 0; x < count; ++x) {
            for (std::size_t y = 0; y < count; ++y) {
                ASSERT_EQ(find(x) == find(y), pixels[x].groupHead == pixels[y].groupHead)
                    << x << ", " << y;
            }
            const PixelNode &head = pixels[pixels[x].groupHead];
            ASSERT_EQ(head.groupHead, pixels[x].groupHead);
            ASSERT_LT(std::abs(pixels[x].wrapCount), head.groupSize);
        }
        // Each head's chain holds exactly its group.
        for (std::size_t x = 0; x < count; ++x) {
            if (pixels[x].groupHead != x) continue;
            const std::vector<PixelRef> chain = chainFrom(pixels, static_cast<PixelRef>(x));
            ASSERT_EQ(static_cast<std::int32_t>(chain.size()), pixels[x].groupSize);
            ASSERT_EQ(pixels[x].groupTail, chain.back());
            for (PixelRef member : chain) ASSERT_EQ(pixels[member].groupHead, x);
        }
    }
}

}  // namespace
