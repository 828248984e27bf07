// The engine's link order against the frozen scanning sort, link for link: the blocked
// and shared partitions against the scanning partition, the shared NaN pass against the
// scanning one, and the whole sort for 1 to 4 workers on tables that stress the order
// among equal scores.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine.h"
#include "reference_engine.h"
#include "test_support.h"

namespace {

using phasemerge::LinkKey;
using phasemerge_reference::PixelLink;
using phasemerge_test::bitsOf;
using phasemerge_test::kInf;
using phasemerge_test::kNaN;

// Kinds of score tables. Most of them are dense in ties, which is where a different
// procedure would show: the order among equal scores and the ranges left unexamined.
enum class Kind {
    Continuous,   // distinct floats in [0, 160)
    EngineLike,   // sums of two pixel scores, ~1% touching an unscored pixel
    FewDistinct,  // 2 to 7 values
    Quantised,    // multiples of 1/4 in [0, 40)
    Ascending,    // sorted, with ties
    Descending,   // reverse sorted, with ties
    AllEqual,
    SignedZeros,  // 0, -0 and a few others: equal zeros of different bits
    Infinities,   // +-inf among few values
    SomeNaN,      // 10% NaN among few values
    MostlyNaN,    // 90% NaN
    Runs,         // runs of equal scores, runs of rising scores
};

const Kind kAllKinds[] = {Kind::Continuous, Kind::EngineLike, Kind::FewDistinct, Kind::Quantised,
                          Kind::Ascending,  Kind::Descending, Kind::AllEqual,    Kind::SignedZeros,
                          Kind::Infinities, Kind::SomeNaN,    Kind::MostlyNaN,   Kind::Runs};

const char *nameOf(Kind kind) {
    static const char *const names[] = {"continuous", "engine-like", "few distinct", "quantised",
                                        "ascending",  "descending",  "all equal",    "signed zeros",
                                        "infinities", "some NaN",    "mostly NaN",   "runs"};
    return names[static_cast<int>(kind)];
}

std::vector<float> scoresOf(Kind kind, std::size_t count, std::mt19937 &random) {
    std::vector<float> keys(count);
    std::uniform_real_distribution<float> wide(0.0f, 160.0f);
    const unsigned distinct = 2 + random() % 6;
    switch (kind) {
    case Kind::Continuous:
        for (float &k : keys) k = wide(random);
        break;
    case Kind::EngineLike: {
        // Pixel scores quantised like the sums of squared second differences of a noisy
        // frame, and about one pixel in two hundred unscored (its seed score).
        std::vector<float> pixels(count / 2 + 2);
        std::uniform_real_distribution<float> noisy(0.0f, 80.0f);
        for (float &p : pixels) {
            p = random() % 200 == 0
                    ? static_cast<float>(9999999.0 + static_cast<double>(random() >> 1))
                    : noisy(random);
        }
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t first = k / 2;
            const std::size_t second = k % 2 == 0 ? first + 1 : (first + 7) % pixels.size();
            keys[k] = pixels[first] + pixels[second];
        }
        break;
    }
    case Kind::FewDistinct:
        for (float &k : keys) k = static_cast<float>(random() % distinct);
        break;
    case Kind::Quantised:
        for (float &k : keys) k = static_cast<float>(random() % 160) * 0.25f;
        break;
    case Kind::Ascending:
    case Kind::Descending:
        for (float &k : keys) k = static_cast<float>(random() % (count / 3 + 1));
        std::sort(keys.begin(), keys.end());
        if (kind == Kind::Descending) std::reverse(keys.begin(), keys.end());
        break;
    case Kind::AllEqual:
        std::fill(keys.begin(), keys.end(), 19999998.0f);
        break;
    case Kind::SignedZeros: {
        const float values[] = {0.0f, -0.0f, 1.0f, -0.0f, 0.0f};
        for (float &k : keys) k = values[random() % 5];
        break;
    }
    case Kind::Infinities: {
        const float values[] = {kInf, -kInf, 3.0f, 5.0f, kInf};
        for (float &k : keys) k = values[random() % 5];
        break;
    }
    case Kind::SomeNaN:
        for (float &k : keys)
            k = random() % 10 == 0 ? kNaN : static_cast<float>(random() % distinct);
        break;
    case Kind::MostlyNaN:
        for (float &k : keys) k = random() % 10 != 0 ? kNaN : wide(random);
        break;
    case Kind::Runs: {
        std::size_t k = 0;
        while (k < count) {
            const std::size_t run = 1 + random() % 300;
            const bool rising = random() % 2 == 0;
            const float base = static_cast<float>(random() % 50);
            for (std::size_t r = 0; r < run && k < count; ++r, ++k) {
                keys[k] = rising ? base + static_cast<float>(r) : base;
            }
        }
        break;
    }
    }
    return keys;
}

// The same scores as engine links (code = place before the sort) and as reference links
// (first = place before the sort; the other fields follow from it).
std::vector<LinkKey> engineLinksOf(const std::vector<float> &keys) {
    std::vector<LinkKey> links(keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k)
        links[k] = {keys[k], static_cast<std::uint32_t>(k)};
    return links;
}

std::vector<PixelLink> referenceLinksOf(const std::vector<float> &keys) {
    std::vector<PixelLink> links(keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const auto id = static_cast<std::uint32_t>(k);
        links[k] = {keys[k], id, id * 7 + 3, 0};
    }
    return links;
}

// The first place where the two tables differ in link or score bits, or -1.
std::int64_t firstDifference(const std::vector<LinkKey> &actual,
                             const std::vector<PixelLink> &expected) {
    if (actual.size() != expected.size()) return 0;
    for (std::size_t k = 0; k < actual.size(); ++k) {
        if (actual[k].code != expected[k].first ||
            bitsOf(actual[k].reliability) != bitsOf(expected[k].reliability)) {
            return static_cast<std::int64_t>(k);
        }
    }
    return -1;
}

std::int64_t firstDifference(const std::vector<LinkKey> &actual,
                             const std::vector<LinkKey> &expected) {
    for (std::size_t k = 0; k < actual.size(); ++k) {
        if (actual[k].code != expected[k].code ||
            bitsOf(actual[k].reliability) != bitsOf(expected[k].reliability)) {
            return static_cast<std::int64_t>(k);
        }
    }
    return -1;
}

void expectSortMatchesReference(const std::vector<float> &keys, const std::string &what) {
    std::vector<PixelLink> expected = referenceLinksOf(keys);
    if (!keys.empty()) {
        phasemerge_reference::sortLinks(expected.data(), 0,
                                        static_cast<std::int32_t>(keys.size()) - 1);
    }
    for (int workers = 1; workers <= 4; ++workers) {
        std::vector<LinkKey> actual = engineLinksOf(keys);
        phasemerge::sortLinks(actual.data(), static_cast<std::int64_t>(actual.size()), workers);
        ASSERT_EQ(firstDifference(actual, expected), -1) << what << ", " << workers << " workers";
    }
}

TEST(SortLinksFast, MatchesTheReferenceOnSmallAndMediumTables) {
    // Sizes around the block lengths and the thresholds where work is shared.
    const std::size_t fixedSizes[] = {0,    1,    2,    3,     4,     5,     6,      7,     15,
                                      16,   17,   255,  256,   257,   511,   512,    513,   1000,
                                      4095, 4097, 8192, 32768, 65535, 65536, 100000, 131072};
    std::mt19937 random(5);
    for (Kind kind : kAllKinds) {
        std::vector<std::size_t> sizes(std::begin(fixedSizes), std::end(fixedSizes));
        for (int extra = 0; extra < 6; ++extra) sizes.push_back(random() % 20000);
        sizes.push_back(65536 + random() % 40000);
        for (std::size_t size : sizes) {
            const std::vector<float> keys = scoresOf(kind, size, random);
            expectSortMatchesReference(
                keys, std::string(nameOf(kind)) + ", " + std::to_string(size) + " links");
            if (HasFatalFailure()) return;
        }
    }
}

// The order of a short range depends only on which of its scores lie below which, so
// trying every table of n scores drawn from n values tries every case there is.
TEST(SortLinksFast, MatchesTheReferenceOnEveryPatternOfUpToSevenLinks) {
    for (int count = 1; count <= 7; ++count) {
        int patterns = 1;
        for (int k = 0; k < count; ++k) patterns *= count;
        std::vector<float> keys(static_cast<std::size_t>(count));
        std::vector<LinkKey> actual(keys.size());
        std::vector<PixelLink> expected(keys.size());
        for (int pattern = 0; pattern < patterns; ++pattern) {
            int digits = pattern;
            for (int k = 0; k < count; ++k) {
                keys[static_cast<std::size_t>(k)] = static_cast<float>(digits % count);
                digits /= count;
            }
            for (std::size_t k = 0; k < keys.size(); ++k) {
                actual[k] = {keys[k], static_cast<std::uint32_t>(k)};
                expected[k] = {keys[k], static_cast<std::uint32_t>(k), 0, 0};
            }
            phasemerge_reference::sortLinks(expected.data(), 0, count - 1);
            phasemerge::sortLinks(actual.data(), count, 1);
            for (std::size_t k = 0; k < keys.size(); ++k) {
                ASSERT_EQ(actual[k].code, expected[k].first)
                    << count << " links, pattern " << pattern;
            }
        }
    }
}

TEST(SortLinksFast, MatchesTheReferenceOnMillionsOfLinks) {
    // Long enough for the ranges partitioned by all threads together, the shared NaN pass
    // included (the engine-like table carries a few NaN scores).
    struct Row {
        const char *what;
        Kind kind;
        std::size_t count;
        int nanEvery;  // 0: none
    };
    const Row rows[] = {
        {"engine-like with NaN", Kind::EngineLike, 2500000, 997},
        {"few distinct", Kind::FewDistinct, 2100000, 0},
    };
    std::mt19937 random(17);
    for (const Row &row : rows) {
        std::vector<float> keys = scoresOf(row.kind, row.count, random);
        if (row.nanEvery) {
            for (std::size_t k = random() % row.nanEvery; k < keys.size(); k += row.nanEvery)
                keys[k] = kNaN;
        }
        expectSortMatchesReference(keys, row.what);
    }
}

// A range inside guard links: a partition that read or wrote outside it would move them.
struct Framed {
    std::vector<float> keys;  // guards included
    std::int64_t left, right;
};

Framed framed(const std::vector<float> &inner, std::mt19937 &random) {
    Framed f;
    const std::size_t before = random() % 3, after = random() % 3;
    f.keys.assign(before, -kInf);
    f.keys.insert(f.keys.end(), inner.begin(), inner.end());
    f.keys.insert(f.keys.end(), after, kInf);
    f.left = static_cast<std::int64_t>(before);
    f.right = f.left + static_cast<std::int64_t>(inner.size()) - 1;
    return f;
}

// Pivots to partition around: the one the sort would take, and others, including ones
// with no score below them or none at or above them.
std::vector<float> pivotsFor(const std::vector<LinkKey> &links, const Framed &f,
                             std::mt19937 &random) {
    std::vector<float> pivots;
    float chosen = 0.0f;
    if (f.right > f.left &&
        phasemerge::choosePivot(links.data(), f.left, f.right, chosen) == phasemerge::PIVOT_FOUND) {
        pivots.push_back(chosen);
    }
    if (f.right >= f.left) {
        const std::int64_t span = f.right - f.left + 1;
        pivots.push_back(
            links[static_cast<std::size_t>(f.left + static_cast<std::int64_t>(random() % span))]
                .reliability);
    }
    pivots.push_back(-kInf);
    pivots.push_back(kInf);
    pivots.push_back(1.5f);
    return pivots;
}

TEST(PartitionLinksFast, BlockedAndSharedMatchTheScanningPartition) {
    std::mt19937 random(23);
    // Short ranges (one word of bits), sizes around one and two tested blocks, and around
    // the shared partition's counts.
    const std::size_t fixedSizes[] = {0,   1,   2,   3,   5,   6,    15,   16,   17,
                                      63,  64,  65,  127, 128, 129,  255,  256,  257,
                                      511, 512, 513, 4096, 4097, 8191, 12289, 30000};
    int compared = 0;
    for (Kind kind : kAllKinds) {
        if (kind == Kind::SomeNaN || kind == Kind::MostlyNaN) continue;  // partitions see no NaN
        std::vector<std::size_t> sizes(std::begin(fixedSizes), std::end(fixedSizes));
        for (int extra = 0; extra < 6; ++extra) sizes.push_back(random() % 30000);
        for (std::size_t size : sizes) {
            const Framed f = framed(scoresOf(kind, size, random), random);
            const std::vector<LinkKey> before = engineLinksOf(f.keys);
            for (float pivot : pivotsFor(before, f, random)) {
                SCOPED_TRACE(std::string(nameOf(kind)) + ", " + std::to_string(size) +
                             " links, pivot " + std::to_string(pivot));
                std::vector<PixelLink> expected = referenceLinksOf(f.keys);
                const std::int64_t expectedSplit = phasemerge_reference::partitionLinks(
                    expected.data(), static_cast<std::int32_t>(f.left),
                    static_cast<std::int32_t>(f.right), pivot);

                std::vector<LinkKey> blocked = before;
                EXPECT_EQ(
                    phasemerge::partitionLinksInBlocks(blocked.data(), f.left, f.right, pivot),
                    expectedSplit);
                EXPECT_EQ(firstDifference(blocked, expected), -1) << "in blocks";
                // 2, 3 and 4 threads in turn: each case starts threads only once.
                const int workers = 2 + compared % 3;
                std::vector<LinkKey> shared = before;
                EXPECT_EQ(phasemerge::partitionLinksShared(shared.data(), f.left, f.right, pivot,
                                                           workers),
                          expectedSplit);
                EXPECT_EQ(firstDifference(shared, expected), -1) << workers << " workers";
                ++compared;
                if (HasFailure()) return;
            }
        }
    }
    EXPECT_GT(compared, 500);
}

TEST(PartitionLinksFast, SharedNaNPassMatchesTheScanningPass) {
    std::mt19937 random(29);
    const double nanShares[] = {0.0, 0.001, 0.1, 0.5, 0.9, 1.0};
    for (double share : nanShares) {
        for (int trial = 0; trial < 8; ++trial) {
            const std::size_t size = trial == 0 ? 4096 : random() % 30000;
            std::vector<float> inner(size);
            std::bernoulli_distribution isNaN(share);
            for (float &k : inner) k = isNaN(random) ? kNaN : static_cast<float>(random() % 5);
            const Framed f = framed(inner, random);
            SCOPED_TRACE(std::to_string(share) + " NaN, " + std::to_string(size) + " links");
            std::vector<PixelLink> expected = referenceLinksOf(f.keys);
            const std::int64_t expectedFirst = phasemerge_reference::moveUnorderedLinksLast(
                expected.data(), static_cast<std::int32_t>(f.left),
                static_cast<std::int32_t>(f.right));
            for (int workers = 1; workers <= 4; ++workers) {
                std::vector<LinkKey> actual = engineLinksOf(f.keys);
                EXPECT_EQ(phasemerge::moveUnorderedLinksLastShared(actual.data(), f.left, f.right,
                                                                   workers),
                          expectedFirst);
                EXPECT_EQ(firstDifference(actual, expected), -1) << workers << " workers";
            }
            if (HasFailure()) return;
        }
    }
}

// The reference itself does not keep equal scores in order, so an ordinary stable or
// ascending sort would differ; this pins a case where the fast sort must reproduce that.
TEST(SortLinksFast, EqualScoresComeOutInTheScanningOrder) {
    std::mt19937 random(31);
    const std::vector<float> keys = scoresOf(Kind::FewDistinct, 70000, random);
    std::vector<LinkKey> stable = engineLinksOf(keys);
    std::stable_sort(stable.begin(), stable.end(), [](const LinkKey &a, const LinkKey &b) {
        return a.reliability < b.reliability;
    });
    std::vector<LinkKey> fast = engineLinksOf(keys);
    phasemerge::sortLinks(fast.data(), static_cast<std::int64_t>(fast.size()), 3);
    EXPECT_NE(firstDifference(fast, stable), -1);
    expectSortMatchesReference(keys, "few distinct");
}

}  // namespace
