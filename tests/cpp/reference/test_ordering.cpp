// Link ordering: the exact order the partition-exchange sort leaves, ties and its
// unexamined ranges included, and its behaviour on NaN scores.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "reference_engine.h"
#include "test_support.h"

namespace {

using phasemerge_reference::PixelLink;
using phasemerge_test::kNaN;

// Links named by their place before the sort: `first` holds the letter's index, and
// `second` and `wrapStep` are derived from it so that a link torn apart would show.
std::vector<PixelLink> linksOf(const std::vector<float> &reliabilities) {
    std::vector<PixelLink> links;
    for (std::size_t k = 0; k < reliabilities.size(); ++k) {
        const auto id = static_cast<std::uint32_t>(k);
        links.push_back({reliabilities[k], id, id * 7 + 3, static_cast<std::int32_t>(k % 3) - 1});
    }
    return links;
}

bool wholeLink(const PixelLink &link) {
    return link.second == link.first * 7 + 3 &&
           link.wrapStep == static_cast<std::int32_t>(link.first % 3) - 1;
}

std::string letters(const std::vector<PixelLink> &links, std::size_t from, std::size_t count) {
    std::string text;
    for (std::size_t k = from; k < from + count; ++k) {
        text += static_cast<char>('a' + static_cast<int>(links[k].first));
    }
    return text;
}

// Guards around the range: were the sort to reach them they would move, being the
// largest score placed first and the smallest placed last.
struct Guarded {
    std::vector<PixelLink> table;
    std::int32_t left, right;
};

const std::uint32_t kGuardId = 1000;

Guarded guarded(const std::vector<float> &reliabilities) {
    Guarded g;
    g.table.push_back({1e30f, kGuardId, kGuardId * 7 + 3, 0});
    g.table.push_back({1e30f, kGuardId + 1, 0, 0});
    for (const PixelLink &link : linksOf(reliabilities)) g.table.push_back(link);
    g.table.push_back({-1e30f, kGuardId + 2, 0, 0});
    g.left = 2;
    g.right = 2 + static_cast<std::int32_t>(reliabilities.size()) - 1;
    return g;
}

void expectGuardsKept(const Guarded &g) {
    EXPECT_EQ(g.table[0].first, kGuardId);
    EXPECT_EQ(g.table[1].first, kGuardId + 1);
    EXPECT_EQ(g.table.back().first, kGuardId + 2);
    EXPECT_EQ(g.table.back().reliability, -1e30f);
}

TEST(SortLinks, Orders) {
    struct Row {
        const char *what;
        std::vector<float> reliabilities;
        const char *expected;  // letters in final table order
    };
    const Row rows[] = {
        {"one link", {5}, "a"},
        {"two, descending", {2, 1}, "ba"},
        {"two, ascending", {1, 2}, "ab"},
        {"two, equal", {1, 1}, "ab"},
        {"six descending", {6, 5, 4, 3, 2, 1}, "fedcba"},
        {"six ascending", {1, 2, 3, 4, 5, 6}, "abcdef"},
        // The two 1s end reversed.
        {"ties reversed", {5, 1, 4, 1, 3}, "dbeca"},
        {"alternating ties", {4, 2, 4, 2, 4, 2}, "fbdcea"},
        // Samples equal, second link differs: its 3 is the pivot.
        {"second link decides", {0, 3, 0, 0, 0}, "aecdb"},
        // Samples and second link equal: finished unexamined, the 7 stays out of place.
        {"unexamined range", {0, 0, 0, 7, 0}, "abcde"},
        {"unexamined range with a low outlier", {7, 7, 1, 7, 7, 7, 7}, "abcdefg"},
        {"all equal", {3, 3, 3, 3, 3, 3, 3, 3}, "abcdefgh"},
        // Negative zero equals zero: no order between them.
        {"signed zeros", {0.0f, -0.0f, 0.0f}, "abc"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Guarded g = guarded(row.reliabilities);
        phasemerge_reference::sortLinks(g.table.data(), g.left, g.right);
        EXPECT_EQ(letters(g.table, 2, row.reliabilities.size()), row.expected);
        for (std::int32_t k = g.left; k <= g.right; ++k) EXPECT_TRUE(wholeLink(g.table[k])) << k;
        expectGuardsKept(g);
    }
}

TEST(SortLinks, EmptyRangeReadsNothing) {
    // An empty table may not even have a first entry.
    phasemerge_reference::sortLinks(nullptr, 0, -1);
    Guarded g = guarded({});
    phasemerge_reference::sortLinks(g.table.data(), g.left, g.right);
    expectGuardsKept(g);
}

TEST(ChoosePivot, Samples) {
    struct Row {
        const char *what;
        std::vector<float> reliabilities;
        bool found;
        float pivot;
    };
    const Row rows[] = {
        // n = 2: the middle sample is the first link.
        {"two links", {2, 1}, true, 2},
        {"median of distinct samples", {9, 0, 4, 0, 1}, true, 4},
        // n = 4: the middle sample is the second link, 9, not the third.
        {"four links", {1, 9, 5, 1}, true, 9},
        // First and middle equal and lowest: the largest sample.
        {"largest sample", {1, 1, 5}, true, 5},
        {"second link larger", {0, 3, 0, 0, 0}, true, 3},
        // The second link is smaller: the larger of the two, the first, is the pivot.
        {"second link smaller", {5, 2, 5, 9, 5}, true, 5},
        {"unexamined", {0, 0, 0, 7, 0}, false, 0},
        {"single link", {4}, false, 0},
        {"two equal", {1, 1}, false, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const Guarded g = guarded(row.reliabilities);
        float pivot = -42.0f;
        const int result = phasemerge_reference::choosePivot(g.table.data(), g.left, g.right, pivot);
        EXPECT_EQ(result, row.found ? phasemerge_reference::PIVOT_FOUND : phasemerge_reference::PIVOT_NOT_FOUND);
        EXPECT_EQ(pivot, row.found ? row.pivot : -42.0f);  // untouched when not found
        EXPECT_EQ(letters(g.table, 2, row.reliabilities.size()),
                  letters(guarded(row.reliabilities).table, 2, row.reliabilities.size()));
    }
}

TEST(PartitionLinks, SplitsAroundThePivotOfTheSameRange) {
    std::mt19937 random(7);
    int partitioned = 0;
    for (int trial = 0; trial < 2000; ++trial) {
        const std::size_t n = 2 + random() % 30;
        std::vector<float> values(n);
        const unsigned spread = 1 + random() % 6;  // few distinct values: many ties
        for (float &v : values) v = static_cast<float>(random() % spread);
        Guarded g = guarded(values);
        float pivot = 0.0f;
        if (phasemerge_reference::choosePivot(g.table.data(), g.left, g.right, pivot) !=
            phasemerge_reference::PIVOT_FOUND) {
            continue;
        }
        ++partitioned;
        const std::int32_t split = phasemerge_reference::partitionLinks(g.table.data(), g.left, g.right, pivot);
        ASSERT_GT(split, g.left);
        ASSERT_LE(split, g.right);
        for (std::int32_t k = g.left; k < split; ++k) ASSERT_LT(g.table[k].reliability, pivot);
        for (std::int32_t k = split; k <= g.right; ++k) ASSERT_GE(g.table[k].reliability, pivot);
        std::vector<std::uint32_t> ids;
        for (std::int32_t k = g.left; k <= g.right; ++k) {
            ASSERT_TRUE(wholeLink(g.table[k]));
            ids.push_back(g.table[k].first);
        }
        std::sort(ids.begin(), ids.end());
        for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(ids[k], k);
        expectGuardsKept(g);
    }
    EXPECT_GT(partitioned, 1000);
}

TEST(SortLinks, NaNScoresGoLastAndTheSortEnds) {
    struct Row {
        const char *what;
        std::size_t count;
        double nanShare;
        std::vector<std::size_t> nanAt;  // extra NaN positions
    };
    const Row rows[] = {
        {"scattered", 3000, 0.1, {}},
        {"mostly NaN", 500, 0.9, {}},
        {"every link NaN", 64, 1.0, {}},
        // NaN on the three sample places and the second link of the whole range.
        {"NaN on the samples", 101, 0.0, {0, 1, 50, 100}},
        {"NaN first only", 40, 0.0, {0}},
        {"NaN last only", 40, 0.0, {39}},
        {"two links, NaN first", 2, 0.0, {0}},
    };
    std::mt19937 random(11);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Distinct scores, so the non-NaN links have one ascending order.
        std::vector<float> values(row.count);
        for (std::size_t k = 0; k < row.count; ++k) values[k] = static_cast<float>(k);
        std::shuffle(values.begin(), values.end(), random);
        std::bernoulli_distribution isNaN(row.nanShare);
        for (float &v : values) {
            if (isNaN(random)) v = kNaN;
        }
        for (std::size_t k : row.nanAt) values[k] = kNaN;
        const auto nanCount = static_cast<std::size_t>(
            std::count_if(values.begin(), values.end(), [](float v) { return std::isnan(v); }));

        Guarded g = guarded(values);
        phasemerge_reference::sortLinks(g.table.data(), g.left, g.right);
        expectGuardsKept(g);
        std::vector<std::uint32_t> ids;
        const std::size_t ordered = row.count - nanCount;
        for (std::size_t k = 0; k < row.count; ++k) {
            const PixelLink &link = g.table[2 + k];
            ASSERT_TRUE(wholeLink(link));
            ids.push_back(link.first);
            ASSERT_EQ(std::isnan(link.reliability), k >= ordered) << k;
            if (k > 0 && k < ordered) {
                ASSERT_LT(g.table[1 + k].reliability, link.reliability) << k;
            }
        }
        std::sort(ids.begin(), ids.end());
        for (std::size_t k = 0; k < row.count; ++k) ASSERT_EQ(ids[k], k);
    }
}

TEST(SortLinks, LargeAllEqualTableKeepsItsOrder) {
    const std::vector<PixelLink> before = linksOf(std::vector<float>(200000, 19999998.0f));
    std::vector<PixelLink> links = before;
    phasemerge_reference::sortLinks(links.data(), 0, static_cast<std::int32_t>(links.size()) - 1);
    for (std::size_t k = 0; k < links.size(); ++k) ASSERT_EQ(links[k].first, k);
}

// The sort written out plainly: always recurse into the lower part, loop on the upper.
namespace plain {

bool findPivot(const std::vector<PixelLink> &t, int left, int right, float &pivot) {
    const int n = right - left + 1;
    float a = t[left].reliability, m = t[left + (n - 1) / 2].reliability, l = t[right].reliability;
    if (m < a) std::swap(a, m);
    if (l < a) std::swap(a, l);
    if (l < m) std::swap(m, l);
    if (a < m) {
        pivot = m;
        return true;
    }
    if (m < l) {
        pivot = l;
        return true;
    }
    if (left + 1 <= right && t[left + 1].reliability != t[left].reliability) {
        pivot = std::max(t[left].reliability, t[left + 1].reliability);
        return true;
    }
    return false;
}

int partition(std::vector<PixelLink> &t, int left, int right, float pivot) {
    int i = left, j = right;
    while (i <= j) {
        while (t[i].reliability < pivot) ++i;
        while (t[j].reliability >= pivot) --j;
        if (i < j) {
            std::swap(t[i], t[j]);
            ++i;
            --j;
        }
    }
    return i;
}

void sort(std::vector<PixelLink> &t, int left, int right) {
    for (;;) {
        if (right <= left) return;
        float pivot;
        if (!findPivot(t, left, right, pivot)) return;
        const int split = partition(t, left, right, pivot);
        sort(t, left, split - 1);
        left = split;
    }
}

}  // namespace plain

TEST(SortLinks, MatchesThePlainSortOnLargeTables) {
    struct Row {
        const char *what;
        std::size_t count;
        int distinct;  // 0: continuous scores
        bool descending;
    };
    const Row rows[] = {
        {"continuous scores", 50000, 0, false},
        // Many ties: the order among equals, and unexamined ranges, must agree.
        {"seven distinct scores", 50000, 7, false},
        {"two distinct scores", 20000, 2, false},
        {"hundreds of distinct scores", 50000, 300, false},
        {"descending with ties", 30000, 50, true},
    };
    std::mt19937 random(2024);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<float> values(row.count);
        std::uniform_real_distribution<float> continuous(0.0f, 150.0f);
        for (float &v : values) {
            v = row.distinct ? 9999999.0f + static_cast<float>(random() % row.distinct)
                             : continuous(random);
        }
        if (row.descending) std::sort(values.begin(), values.end(), std::greater<float>());
        std::vector<PixelLink> expected = linksOf(values);
        std::vector<PixelLink> actual = expected;
        plain::sort(expected, 0, static_cast<int>(expected.size()) - 1);
        phasemerge_reference::sortLinks(actual.data(), 0, static_cast<std::int32_t>(actual.size()) - 1);
        ASSERT_EQ(std::memcmp(actual.data(), expected.data(), actual.size() * sizeof(PixelLink)), 0);
        // Continuous scores leave no unexamined range: the order is fully ascending.
        if (row.distinct == 0) {
            EXPECT_TRUE(std::is_sorted(actual.begin(), actual.end(),
                                       [](const PixelLink &a, const PixelLink &b) {
                                           return a.reliability < b.reliability;
                                       }));
        }
    }
}

}  // namespace
