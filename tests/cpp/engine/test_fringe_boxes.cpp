// The summed-area table of neighbour products against sums taken pixel by pixel: every
// entry, for strips of rows of every count (more strips than rows too), across edges
// that wrap and edges that do not, on images one pixel wide or high.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "fringe_boxes.h"
#include "fringe_guide.h"

namespace {

using phasemerge::BoxAxis;
using phasemerge::FringePhasor;
using phasemerge::ProductSum;

struct TableCase {
    int width, height;
    bool wrapX, wrapY;
};

bool sameSums(const ProductSum &a, const ProductSum &b) {
    return a.xr == b.xr && a.xi == b.xi && a.yr == b.yr && a.yi == b.yi && a.clear == b.clear;
}

class ProductTableAgainstPixels : public ::testing::TestWithParam<TableCase> {};

TEST_P(ProductTableAgainstPixels, EveryEntryForEveryStripCount) {
    const TableCase k = GetParam();
    const BoxAxis x{k.width, k.wrapX}, y{k.height, k.wrapY};
    std::mt19937 rng(static_cast<std::uint32_t>(k.width * 31 + k.height + 2 * k.wrapX + k.wrapY));
    std::uniform_real_distribution<float> phase(-3.14159f, 3.14159f);
    std::vector<FringePhasor> phasors;
    for (int i = 0; i < k.width * k.height; ++i) {
        // A masked pixel is a zero phasor: no products and not clear.
        phasors.push_back(phasemerge::fringePhasorOf(phase(rng), rng() % 5 == 0));
    }
    // The entries by their definition: the sums over the rows and columns before them.
    std::vector<ProductSum> plain(static_cast<std::size_t>((k.width + 1) * (k.height + 1)));
    for (int r = 0; r <= k.height; ++r) {
        for (int c = 0; c <= k.width; ++c) {
            ProductSum sum{};
            for (int rr = 0; rr < r; ++rr) {
                for (int cc = 0; cc < c; ++cc) sum.add(phasemerge::neighbourProductsAt(phasors.data(), x, y, rr, cc));
            }
            plain[static_cast<std::size_t>(r * (k.width + 1) + c)] = sum;
        }
    }
    for (const int workers : {1, 2, 3, 5, 40}) {
        phasemerge::ProductTable table(x, y);
        ASSERT_TRUE(table.allocate());
        ASSERT_TRUE(table.build(phasors.data(), workers));
        int wrong = 0;
        for (int r = 0; r <= k.height; ++r) {
            for (int c = 0; c <= k.width; ++c) {
                wrong += !sameSums(table.entry(r, c), plain[static_cast<std::size_t>(r * (k.width + 1) + c)]);
            }
        }
        EXPECT_EQ(wrong, 0) << "workers " << workers;
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ProductTableAgainstPixels,
                         ::testing::Values(TableCase{17, 13, false, false}, TableCase{17, 13, true, true},
                                           TableCase{23, 9, true, false}, TableCase{9, 23, false, true},
                                           TableCase{1, 11, true, true}, TableCase{12, 1, true, true},
                                           TableCase{1, 1, true, true}, TableCase{2, 2, true, false}));

}  // namespace
