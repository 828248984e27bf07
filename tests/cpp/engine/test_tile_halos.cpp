// The guide and the residue tally of tiles computed one by one: every tile's guide,
// from the tile and its halo, against the whole frame's guide bit for bit (every guide,
// wrapping or not, with masked and non-finite pixels, tiles smaller and larger than the
// halo), a halo one pixel short that must show, and the tiles' residue tallies against
// the frame's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine.h"
#include "fringe_guide.h"
#include "phasemerge.h"
#include "strict_order.h"
#include "test_support.h"
#include "tile_halos.h"

namespace {

using phasemerge::Geometry;
using phasemerge::TileShape;

struct Frame {
    Geometry g;
    std::vector<float> phases;
    std::vector<unsigned char> mask;
};

// A tilted surface with noise, some pixels masked and some not finite, and `band`
// columns of uniform phase in the middle (where "auto" widens its box, on a surface
// that bends little enough for its plane).
Frame noisyFrame(std::mt19937 &rng, std::int64_t height, std::int64_t width, bool wrapX, bool wrapY,
                 std::int64_t band = 0) {
    const double bend = band > 0 ? 0.001 : 0.01;
    Frame f;
    f.g.width = width;
    f.g.height = height;
    f.g.wrapX = wrapX;
    f.g.wrapY = wrapY;
    std::normal_distribution<double> noise(0.0, 0.7);
    for (std::int64_t r = 0; r < height; ++r) {
        for (std::int64_t c = 0; c < width; ++c) {
            f.phases.push_back(phasemerge_test::wrapTo(0.9 * c + 0.4 * r + bend * r * c + noise(rng)));
            f.mask.push_back(rng() % 13 == 0 ? 1 : 0);
        }
    }
    std::uniform_real_distribution<double> uniform(-M_PI, M_PI);
    for (std::int64_t r = 0; r < height; ++r) {
        for (std::int64_t c = (width - band) / 2; c < (width + band) / 2; ++c) {
            f.phases[static_cast<std::size_t>(r * width + c)] = static_cast<float>(uniform(rng));
        }
    }
    for (int k = 0; k < 5; ++k) f.phases[rng() % f.phases.size()] = phasemerge_test::kNaN;
    for (std::size_t i = 0; i < f.phases.size(); ++i) {
        if (!std::isfinite(f.phases[i])) f.mask[i] = 1;
    }
    return f;
}

// The tile's pixels and padding copied out of the frame: across the frame's edge only
// where it wraps, as dask's periodic overlap gives them.
template <class T>
std::vector<T> paddedTile(const std::vector<T> &frame, const TileShape &s, const Geometry &g) {
    std::vector<T> tile;
    for (std::int64_t pr = 0; pr < s.paddedRows; ++pr) {
        const std::int64_t r = ((s.row0 - s.padTop + pr) % g.height + g.height) % g.height;
        for (std::int64_t pc = 0; pc < s.paddedColumns; ++pc) {
            const std::int64_t c = ((s.column0 - s.padLeft + pc) % g.width + g.width) % g.width;
            tile.push_back(frame[static_cast<std::size_t>(r * g.width + c)]);
        }
    }
    return tile;
}

struct Cut {
    std::int64_t row0, column0, rows, columns;
};

std::vector<Cut> tilesOf(const Geometry &g, std::int64_t rows, std::int64_t columns) {
    std::vector<Cut> cuts;
    for (std::int64_t r = 0; r < g.height; r += rows) {
        for (std::int64_t c = 0; c < g.width; c += columns) {
            cuts.push_back(Cut{r, c, std::min(rows, g.height - r), std::min(columns, g.width - c)});
        }
    }
    return cuts;
}

// The guide of every tile with a halo of `reach`, placed into one frame.
std::vector<float> tiledGuide(const Frame &f, std::int64_t rows, std::int64_t columns, std::int32_t window,
                              std::int32_t mode, std::int64_t reach) {
    std::vector<float> guide(f.phases.size());
    for (const Cut &cut : tilesOf(f.g, rows, columns)) {
        const TileShape halo = phasemerge::haloShape(f.g, cut.row0, cut.column0, cut.rows, cut.columns, reach);
        const std::vector<float> phases = paddedTile(f.phases, halo, f.g);
        const std::vector<unsigned char> mask = paddedTile(f.mask, halo, f.g);
        std::vector<float> tile(static_cast<std::size_t>(cut.rows * cut.columns));
        EXPECT_TRUE(phasemerge::guideTile(phases.data(), mask.data(), halo, window, mode, tile.data()));
        for (std::int64_t r = 0; r < cut.rows; ++r) {
            std::copy(tile.begin() + r * cut.columns, tile.begin() + (r + 1) * cut.columns,
                      guide.begin() + (cut.row0 + r) * f.g.width + cut.column0);
        }
    }
    return guide;
}

struct GuideCase {
    std::int32_t mode, window;
};

const GuideCase kGuides[] = {
    {PHASEMERGE_SMOOTH_BOX, 3},    {PHASEMERGE_SMOOTH_BOX, 7},    {PHASEMERGE_SMOOTH_FRINGE, 3},
    {PHASEMERGE_SMOOTH_FRINGE, 5}, {PHASEMERGE_SMOOTH_AUTO, 9},
};

TEST(TileHalos, EveryTileGivesTheFramesGuideBitForBit) {
    std::mt19937 rng(23);
    const std::int64_t cuts[][2] = {{7, 9}, {16, 5}, {40, 50}, {1, 31}};
    for (const GuideCase &guide : kGuides) {
        // A wrapping axis must be as long as the farthest box of "auto": few cuts there.
        const bool widens = guide.mode == PHASEMERGE_SMOOTH_AUTO;
        for (int wraps = 0; wraps < 4; ++wraps) {
            // Wrapping axes as long as the guide needs; "auto" across a band wider than its box.
            const std::int64_t shortest = phasemerge::smallestWrappedExtent(guide.mode, guide.window);
            const Frame f = noisyFrame(rng, (wraps & 2) ? std::max<std::int64_t>(41, shortest) : 41,
                                       (wraps & 1) ? std::max<std::int64_t>(47, shortest + 6) : 47, wraps & 1,
                                       wraps & 2, widens ? 11 : 0);
            std::vector<float> whole(f.phases.size());
            ASSERT_TRUE(phasemerge::makeGuide(f.phases.data(), f.mask.data(), f.g, guide.window, guide.mode,
                                              whole.data(), 2));
            const std::int64_t reach = phasemerge::guideReach(guide.mode, guide.window);
            for (const auto &cut : cuts) {
                if (widens && wraps != 0 && cut[0] * cut[1] < 100) continue;
                const std::vector<float> tiled = tiledGuide(f, cut[0], cut[1], guide.window, guide.mode, reach);
                EXPECT_TRUE(phasemerge_test::sameBits(tiled, whole))
                    << "mode " << guide.mode << " window " << guide.window << " wraps " << wraps << " tiles "
                    << cut[0] << " x " << cut[1];
            }
            // One pixel short of the reach, some pixel reads past its halo. (The fringe
            // guides read the last pixel only below and right of a tile, so only cuts with
            // tiles inside the frame show it. Of the reach of "auto", the share of its
            // first pass shows only where a pixel's doubt turns on the halo's last pixel,
            // which a frame this small seldom has; the share of the widest of the wider
            // boxes shows. The farthest box's share takes a gap wider than that box: the
            // next test.)
            const std::int64_t shortReach = widens ? phasemerge::MAX_FRINGE_WINDOW / 2 : reach - 1;
            const std::vector<float> shortHalo =
                tiledGuide(f, cuts[0][0], cuts[0][1], guide.window, guide.mode, shortReach);
            EXPECT_FALSE(phasemerge_test::sameBits(shortHalo, whole))
                << "mode " << guide.mode << " window " << guide.window << " wraps " << wraps;
        }
    }
}

// Along a wrapping axis shorter than the guide's boxes (guideTakesWhole) every tile spans
// the axis and wraps along it itself; along the other axis it has its halo.
// "auto" across a decorrelated band wider than the widest of its wider boxes takes the
// farthest box there: tiles whose edges cut through the band give the frame's guide
// with the whole reach, and not with the farthest box's share one pixel short.
TEST(TileHalos, AutoReachesAcrossAGapWiderThanItsWidestBox) {
    std::mt19937 rng(29);
    const std::int32_t window = 9;
    for (const bool wrapX : {false, true}) {
        const Frame f = noisyFrame(rng, 24, 160, wrapX, false, phasemerge::MAX_FRINGE_WINDOW + 17);
        std::vector<float> whole(f.phases.size());
        ASSERT_TRUE(phasemerge::makeGuide(f.phases.data(), f.mask.data(), f.g, window, PHASEMERGE_SMOOTH_AUTO,
                                          whole.data(), 2));
        const std::int64_t reach = phasemerge::guideReach(PHASEMERGE_SMOOTH_AUTO, window);
        for (const std::int64_t columns : {5, 40}) {
            EXPECT_TRUE(phasemerge_test::sameBits(tiledGuide(f, 16, columns, window, PHASEMERGE_SMOOTH_AUTO, reach), whole))
                << "wrapX " << wrapX << " columns " << columns;
        }
        const std::int64_t shortReach = reach - phasemerge::guideReach(PHASEMERGE_SMOOTH_FRINGE, window) - 1;
        EXPECT_FALSE(phasemerge_test::sameBits(tiledGuide(f, 16, 5, window, PHASEMERGE_SMOOTH_AUTO, shortReach), whole))
            << "wrapX " << wrapX;
    }
}

TEST(TileHalos, ShortWrappingAxesAreTakenWholeAndGiveTheFramesGuide) {
    std::mt19937 rng(31);
    const std::int64_t shapes[][2] = {{30, 1}, {30, 2}, {30, 3}, {2, 25}, {3, 3}};
    int takenWhole = 0;
    for (const GuideCase &guide : kGuides) {
        for (const auto &shape : shapes) {
            const Frame f = noisyFrame(rng, shape[0], shape[1], true, true);
            std::vector<float> whole(f.phases.size());
            ASSERT_TRUE(phasemerge::makeGuide(f.phases.data(), f.mask.data(), f.g, guide.window, guide.mode,
                                              whole.data(), 1));
            const bool wholeRows = phasemerge::guideTakesWhole(f.g.height, true, guide.mode, guide.window);
            const bool wholeColumns = phasemerge::guideTakesWhole(f.g.width, true, guide.mode, guide.window);
            takenWhole += wholeRows + wholeColumns;
            const std::int64_t rows = wholeRows ? f.g.height : 7, columns = wholeColumns ? f.g.width : 4;
            std::vector<float> tiled(f.phases.size());
            for (const Cut &cut : tilesOf(f.g, rows, columns)) {
                const phasemerge::GuideHalo halo =
                    phasemerge::guideHalo(f.g, cut.row0, cut.column0, cut.rows, cut.columns, guide.mode, guide.window);
                EXPECT_EQ(halo.wrapRows, wholeRows);
                EXPECT_EQ(halo.wrapColumns, wholeColumns);
                const std::vector<float> phases = paddedTile(f.phases, halo.shape, f.g);
                const std::vector<unsigned char> mask = paddedTile(f.mask, halo.shape, f.g);
                std::vector<float> tile(static_cast<std::size_t>(cut.rows * cut.columns));
                ASSERT_TRUE(phasemerge::guideTile(phases.data(), mask.data(), halo, guide.window, guide.mode,
                                                  tile.data()));
                for (std::int64_t r = 0; r < cut.rows; ++r) {
                    std::copy(tile.begin() + r * cut.columns, tile.begin() + (r + 1) * cut.columns,
                              tiled.begin() + (cut.row0 + r) * f.g.width + cut.column0);
                }
            }
            EXPECT_TRUE(phasemerge_test::sameBits(tiled, whole))
                << "mode " << guide.mode << " window " << guide.window << " frame " << shape[0] << " x " << shape[1];
        }
    }
    EXPECT_GT(takenWhole, 0);
}

TEST(TileHalos, TheTilesResidueTalliesAddUpToTheFrames) {
    std::mt19937 rng(29);
    const std::int64_t shapes[][2] = {{1, 1}, {1, 9}, {12, 1}, {19, 23}};
    const std::int64_t cuts[][2] = {{1, 1}, {4, 6}, {30, 30}};
    std::int64_t residuesSeen = 0;
    for (const auto &shape : shapes) {
        for (int wraps = 0; wraps < 4; ++wraps) {
            const Frame f = noisyFrame(rng, shape[0], shape[1], wraps & 1, wraps & 2);
            const phasemerge::ResidueTally whole =
                phasemerge::countResidues(f.phases.data(), f.mask.data(), f.g, nullptr, 1);
            residuesSeen += whole.positive + whole.negative;
            for (const auto &cut : cuts) {
                phasemerge::ResidueTally sum;
                for (const Cut &tile : tilesOf(f.g, cut[0], cut[1])) {
                    const TileShape ring = phasemerge::tileShape(f.g, tile.row0, tile.column0, tile.rows, tile.columns);
                    const std::vector<float> phases = paddedTile(f.phases, ring, f.g);
                    const std::vector<unsigned char> mask = paddedTile(f.mask, ring, f.g);
                    const phasemerge::ResidueTally part = phasemerge::tileResidues(phases.data(), mask.data(), ring, f.g);
                    sum.loops += part.loops;
                    sum.positive += part.positive;
                    sum.negative += part.negative;
                }
                const std::string where = std::to_string(shape[0]) + " x " + std::to_string(shape[1]) + " wraps " +
                                          std::to_string(wraps) + " tiles " + std::to_string(cut[0]);
                EXPECT_EQ(sum.loops, whole.loops) << where;
                EXPECT_EQ(sum.positive, whole.positive) << where;
                EXPECT_EQ(sum.negative, whole.negative) << where;
            }
        }
    }
    EXPECT_GT(residuesSeen, 0);
}

}  // namespace
