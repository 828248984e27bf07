// Reliability scores. A pixel is scored when a pass covers it (the interior, and with the
// wrap-around flags the outer columns and rows, corners excepted) and the mask is clear
// at the pixel and its eight neighbours: the dilated mask, tested where it is needed.
// Every other pixel keeps its seed score.
#include <algorithm>

#include "engine.h"
#include "parallel.h"

namespace phasemerge {
namespace {

// Neighbour rows and columns of one covered pixel; each of the eight neighbours is a
// combination of one of {up, row, down} with one of {left, column, right}.
struct Neighbourhood {
    std::int64_t up, row, down;
    std::int64_t left, column, right;
};

inline float secondDifference(float before, float centre, float after) {
    return wrapPhaseBranchless(before - centre) - wrapPhaseBranchless(centre - after);
}

inline float scoreOf(float h, float v, float d1, float d2) {
    const double hd = h, vd = v, d1d = d1, d2d = d2;
    return static_cast<float>(((hd * hd + vd * vd) + d1d * d1d) + d2d * d2d);
}

// Scores one covered pixel if its neighbourhood is clear: the general case, for the
// pixels whose neighbours lie across an edge.
void scoreCovered(const float *wrapped, const unsigned char *mask, std::int64_t width,
                  const Neighbourhood &n, float *reliability) {
    const std::int64_t rows[3] = {n.up * width, n.row * width, n.down * width};
    const std::int64_t columns[3] = {n.left, n.column, n.right};
    for (std::int64_t row : rows) {
        for (std::int64_t column : columns) {
            if (mask[row + column] != 0) return;
        }
    }
    auto phase = [&](int r, int c) { return wrapped[rows[r] + columns[c]]; };
    const float centre = phase(1, 1);
    reliability[rows[1] + columns[1]] =
        scoreOf(secondDifference(phase(1, 0), centre, phase(1, 2)),
                secondDifference(phase(0, 1), centre, phase(2, 1)),
                secondDifference(phase(0, 0), centre, phase(2, 2)),
                secondDifference(phase(0, 2), centre, phase(2, 0)));
}

// Columns 1 .. width - 2 of one row whose neighbour rows are `up` and `down`: no index
// crosses an edge, so the loop reads plain offsets and stores by select, not branch.
PHASEMERGE_WIDE_VECTORS void scoreInteriorColumns(const float *wrapped, const unsigned char *mask,
                                                  std::int64_t width, std::int64_t up,
                                                  std::int64_t row, std::int64_t down,
                                                  float *reliability) {
    const float *pu = wrapped + up * width;
    const float *pm = wrapped + row * width;
    const float *pd = wrapped + down * width;
    const unsigned char *mu = mask + up * width;
    const unsigned char *mm = mask + row * width;
    const unsigned char *md = mask + down * width;
    float *out = reliability + row * width;
    for (std::int64_t c = 1; c + 1 < width; ++c) {
        const unsigned blocked = static_cast<unsigned>(mu[c - 1] | mu[c] | mu[c + 1]) |
                                 static_cast<unsigned>(mm[c - 1] | mm[c] | mm[c + 1]) |
                                 static_cast<unsigned>(md[c - 1] | md[c] | md[c + 1]);
        const float centre = pm[c];
        const float score = scoreOf(secondDifference(pm[c - 1], centre, pm[c + 1]),
                                    secondDifference(pu[c], centre, pd[c]),
                                    secondDifference(pu[c - 1], centre, pd[c + 1]),
                                    secondDifference(pu[c + 1], centre, pd[c - 1]));
        // Chosen by a bit mask, not a branch or a floating-point select.
        std::uint32_t scoreBits, seedBits;
        std::memcpy(&scoreBits, &score, sizeof scoreBits);
        std::memcpy(&seedBits, &out[c], sizeof seedBits);
        const std::uint32_t keep = 0u - static_cast<std::uint32_t>(blocked != 0);
        const std::uint32_t chosen = (seedBits & keep) | (scoreBits & ~keep);
        std::memcpy(&out[c], &chosen, sizeof chosen);
    }
}

// Scores the covered pixels of row r. On a wrapped direction of extent 1 the neighbour
// positions are taken modulo the extent: such a pixel is its own left and right (or up
// and down) neighbour. With height 1 and wrapY the row is the top and the bottom row at
// once: both passes score it, alike.
void scoreRow(const float *wrapped, const unsigned char *mask, const Geometry &g, std::int64_t r,
              float *reliability) {
    const std::int64_t width = g.width;
    const std::int64_t height = g.height;
    const std::int64_t lastRow = height - 1;
    if (r >= 1 && r + 1 < height) {
        scoreInteriorColumns(wrapped, mask, width, r - 1, r, r + 1, reliability);
        if (g.wrapX) {
            const std::int64_t last = width - 1;
            const std::int64_t afterFirst = 1 % width;
            const std::int64_t beforeLast = (last - 1 + width) % width;
            scoreCovered(wrapped, mask, width, Neighbourhood{r - 1, r, r + 1, last, 0, afterFirst},
                         reliability);
            scoreCovered(wrapped, mask, width,
                         Neighbourhood{r - 1, r, r + 1, beforeLast, last, 0}, reliability);
        }
    }
    if (!g.wrapY) return;
    if (r == 0) {
        scoreInteriorColumns(wrapped, mask, width, lastRow, 0, 1 % height, reliability);
    }
    if (r == lastRow) {
        scoreInteriorColumns(wrapped, mask, width, (lastRow - 1 + height) % height, lastRow, 0,
                             reliability);
    }
}

}  // namespace

void drawSeedScoresPolled(SeedSource &seeds, float *reliability, std::int64_t count) {
    constexpr std::int64_t BATCH = std::int64_t{1} << 20;
    for (std::int64_t done = 0; done < count; done += BATCH) {
        throwIfStopped();
        seeds.drawSeedScores(reliability + done, std::min(BATCH, count - done));
    }
}

void scorePixels(const float *wrapped, const unsigned char *mask, const Geometry &g,
                 SeedSource &seeds, float *reliability, int workers) {
    const std::int64_t width = g.width;
    const std::int64_t count = g.pixelCount();
    const int threads = stageThreads(workers, count);
    if (seeds.isLibc()) {
        // rand() is shared with the caller's process: its draws stay in index order on
        // this thread.
        drawSeedScoresPolled(seeds, reliability, count);
        parallelChunks(threads, 0, g.height, [&](std::int64_t begin, std::int64_t end, int) {
            WorkMeter meter;
            for (std::int64_t r = begin; r < end; ++r) {
                scoreRow(wrapped, mask, g, r, reliability);
                meter.add(width);
            }
        });
        return;
    }
    // Each row block jumps a copy of the generator to its first pixel, then draws and
    // scores row by row while the row is in cache.
    const SeedSource start = seeds;
    parallelChunks(threads, 0, g.height, [&](std::int64_t begin, std::int64_t end, int) {
        SeedSource local = start;
        local.skip(static_cast<std::uint64_t>(begin * width));
        WorkMeter meter;
        for (std::int64_t r = begin; r < end; ++r) {
            local.drawSeedScores(reliability + r * width, width);
            scoreRow(wrapped, mask, g, r, reliability);
            meter.add(width);
        }
    });
    seeds.skip(static_cast<std::uint64_t>(count));
}

}  // namespace phasemerge
