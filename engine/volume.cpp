// Volumes (depth > 1): scores over the 3 x 3 x 3 neighbourhood of each voxel, and links
// along the three axes. docs/volumes.md defines both exactly; in short:
//   - a voxel is covered when, on every axis, it lies off the first and last line or the
//     axis wraps around; neighbour positions on a wrapped axis are taken modulo its
//     extent, so nothing outside the arrays is read;
//   - a covered voxel whose 27 positions are all clear in the mask is scored by the 13
//     wrapped second differences of DIRECTIONS, in that order; every other voxel keeps
//     its seed score, drawn for every voxel in index order before any scoring;
//   - links between clear neighbours are built in six runs: x, x across the wrapped
//     edge, y, y across, z, z across; each run in the index order of its first voxels.
// The sort and the merge are the images' own: they only see 8-byte links and the
// per-voxel step bytes, and linkSecond knows the z axis.
#include <array>
#include <utility>
#include <vector>

#include "allocation.h"
#include "engine.h"
#include "parallel.h"

namespace phasemerge {
namespace {

struct Direction {
    int dx, dy, dz;
};

// The 13 pairs of opposite neighbours: the voxel at -d comes before the centre, the one
// at +d after it. The order fixes the order of the double-precision sum.
constexpr Direction DIRECTIONS[13] = {
    {1, 0, 0},  {0, 1, 0},  {0, 0, 1},                                          // axes
    {1, 1, 0},  {1, -1, 0}, {1, 0, 1},  {1, 0, -1}, {0, 1, 1}, {0, 1, -1},      // faces
    {1, 1, 1},  {1, 1, -1}, {1, -1, 1}, {1, -1, -1},                            // body
};

// Coordinates of the previous, own and next line along one axis. A coordinate on the
// first or last line of an axis that does not wrap is not covered.
struct Around {
    std::int64_t at[3];
};

bool coveredAround(std::int64_t c, std::int64_t extent, bool wrap, Around &around) {
    if (!wrap && (c < 1 || c + 2 > extent)) return false;
    around.at[0] = (c - 1 + extent) % extent;
    around.at[1] = c;
    around.at[2] = (c + 1) % extent;
    return true;
}

float secondDifference(float before, float centre, float after) {
    return wrapPhase(before - centre) - wrapPhase(centre - after);
}

// Position of neighbour (dx, dy, dz) in a voxel's 27 phases, z slowest.
constexpr int around(int dx, int dy, int dz) { return (dz + 1) * 9 + (dy + 1) * 3 + (dx + 1); }

template <std::size_t K>
double squaredTerm(const float *phases) {
    constexpr Direction d = DIRECTIONS[K];
    const double term = secondDifference(phases[around(-d.dx, -d.dy, -d.dz)], phases[around(0, 0, 0)],
                                         phases[around(d.dx, d.dy, d.dz)]);
    return term * term;
}

// Terms in single precision; their squares summed in double precision from the first
// direction to the last (the fold is unrolled at compile time), rounded once.
template <std::size_t... K>
float scoreOf(const float *phases, std::index_sequence<K...>) {
    double sum = 0.0;
    std::size_t k = 0;
    ((sum = (k++ == 0 ? squaredTerm<K>(phases) : sum + squaredTerm<K>(phases))), ...);
    return static_cast<float>(sum);
}

// The nine lines (rows of width voxels) around one covered line: lines[(dz + 1) * 3 +
// (dy + 1)] is the offset of the line at row y + dy, slice z + dz.
using LineOffsets = std::array<std::int64_t, 9>;

// Scores the covered voxels of one covered line. `clear` is scratch of width bytes:
// column x is clear when all nine lines are clear at x, so a voxel's neighbourhood is
// clear when its own and both neighbouring columns are.
void scoreLine(const float *wrapped, const unsigned char *mask, const Geometry &g,
               const LineOffsets &lines, unsigned char *clear, float *reliability) {
    const std::int64_t width = g.width;
    for (std::int64_t x = 0; x < width; ++x) {
        unsigned char any = 0;
        for (std::int64_t line : lines) any |= mask[line + x];
        clear[x] = any == 0;
    }
    const float *rows[9];
    for (int j = 0; j < 9; ++j) rows[j] = wrapped + lines[static_cast<std::size_t>(j)];
    float *scores = reliability + lines[4];
    auto scoreAt = [&](std::int64_t before, std::int64_t x, std::int64_t after) {
        if (!clear[before] || !clear[x] || !clear[after]) return;
        float phases[27];
        for (int j = 0; j < 9; ++j) {
            phases[3 * j] = rows[j][before];
            phases[3 * j + 1] = rows[j][x];
            phases[3 * j + 2] = rows[j][after];
        }
        scores[x] = scoreOf(phases, std::make_index_sequence<13>());
    };
    // The interior without a modulo, the two edge columns only when x wraps around.
    for (std::int64_t x = 1; x + 1 < width; ++x) scoreAt(x - 1, x, x + 1);
    if (!g.wrapX) return;
    for (std::int64_t x : {std::int64_t{0}, width - 1}) {
        Around xs;
        coveredAround(x, width, true, xs);
        scoreAt(xs.at[0], x, xs.at[2]);
        if (width == 1) return;
    }
}

}  // namespace

namespace {

int volumeChunks(const Geometry &g, int workers) { return stageThreads(workers, g.pixelCount()); }

}  // namespace

std::size_t volumeScoreScratchBytes(const Geometry &g, int workers) {
    return static_cast<std::size_t>(volumeChunks(g, workers)) * static_cast<std::size_t>(g.width);
}

void scoreVolume(const float *wrapped, const unsigned char *mask, const Geometry &g,
                 SeedSource &seeds, float *reliability, int workers, unsigned char *lines) {
    const std::int64_t width = g.width;
    const std::int64_t count = g.pixelCount();
    const std::int64_t lineCount = g.height * g.depth;
    const int chunks = volumeChunks(g, workers);
    // Scratch is taken here, on the calling thread, so no worker thread allocates.
    ScratchVector<unsigned char> own;
    if (!lines) {
        own.resize(volumeScoreScratchBytes(g, workers));
        lines = own.data();
    }
    unsigned char *const scratch = lines;
    // Scores the lines [begin, end); with `local`, each line draws its seed scores just
    // before its own scores overwrite some of them (scoring reads no score).
    auto scoreLines = [&](std::int64_t begin, std::int64_t end, int chunk, SeedSource *local) {
        unsigned char *clear = scratch + static_cast<std::size_t>(chunk) * static_cast<std::size_t>(width);
        WorkMeter meter;
        for (std::int64_t line = begin; line < end; ++line) {
            meter.add(width);
            if (local) local->drawSeedScores(reliability + line * width, width);
            Around ys, zs;
            if (!coveredAround(line % g.height, g.height, g.wrapY, ys)) continue;
            if (!coveredAround(line / g.height, g.depth, g.wrapZ, zs)) continue;
            LineOffsets lines;
            for (int k = 0; k < 3; ++k) {
                for (int j = 0; j < 3; ++j) {
                    lines[static_cast<std::size_t>(3 * k + j)] = (zs.at[k] * g.height + ys.at[j]) * width;
                }
            }
            scoreLine(wrapped, mask, g, lines, clear, reliability);
        }
    };
    if (seeds.isLibc()) {
        // rand() is shared with the caller's process: its draws stay in index order on
        // this thread.
        drawSeedScoresPolled(seeds, reliability, count);
        parallelChunks(chunks, 0, lineCount, [&](std::int64_t begin, std::int64_t end, int chunk) {
            scoreLines(begin, end, chunk, nullptr);
        });
        return;
    }
    // Each block of lines jumps a copy of the generator to its first voxel.
    const SeedSource start = seeds;
    parallelChunks(chunks, 0, lineCount, [&](std::int64_t begin, std::int64_t end, int chunk) {
        SeedSource local = start;
        local.skip(static_cast<std::uint64_t>(begin * width));
        scoreLines(begin, end, chunk, &local);
    });
    seeds.skip(static_cast<std::uint64_t>(count));
}

namespace {

// The six runs of links, in construction order.
enum LinkRun { RUN_X, RUN_X_WRAP, RUN_Y, RUN_Y_WRAP, RUN_Z, RUN_Z_WRAP, RUN_COUNT };

// Calls offer(first, second, axis) for every neighbour pair of `run` whose first voxel
// lies on `line` (row y of slice z), in index order, before the mask is looked at.
// Within a run every line's pairs follow the previous line's, so a run over a range of
// lines is the concatenation of its lines.
template <class Offer>
void pairsOnLine(LinkRun run, std::int64_t line, const Geometry &g, Offer &&offer) {
    const std::int64_t width = g.width;
    const std::int64_t slice = g.sliceSize();
    const std::int64_t y = line % g.height;
    const std::int64_t z = line / g.height;
    const std::int64_t start = line * width;
    switch (run) {
    case RUN_X:
        for (std::int64_t x = 0; x + 1 < width; ++x) offer(start + x, start + x + 1, AXIS_X);
        return;
    case RUN_X_WRAP:
        // With width 1 the voxel is its own neighbour: the link is built and the merge
        // passes over it.
        if (g.wrapX) offer(start + width - 1, start, AXIS_X);
        return;
    case RUN_Y:
        if (y + 1 < g.height) {
            for (std::int64_t x = 0; x < width; ++x) offer(start + x, start + width + x, AXIS_Y);
        }
        return;
    case RUN_Y_WRAP:
        if (g.wrapY && y + 1 == g.height) {
            for (std::int64_t x = 0; x < width; ++x) offer(start + x, start - y * width + x, AXIS_Y);
        }
        return;
    case RUN_Z:
        if (z + 1 < g.depth) {
            for (std::int64_t x = 0; x < width; ++x) offer(start + x, start + slice + x, AXIS_Z);
        }
        return;
    case RUN_Z_WRAP:
        if (g.wrapZ && z + 1 == g.depth) {
            for (std::int64_t x = 0; x < width; ++x) offer(start + x, start - z * slice + x, AXIS_Z);
        }
        return;
    default:
        return;
    }
}

// Every voxel's steps towards its next neighbour on each axis, across the edge on the
// last line, whether or not that axis wraps (only built links read them).
void stepsOfLine(const float *wrapped, const Geometry &g, std::int64_t line, StepByte *steps) {
    const std::int64_t width = g.width;
    const std::int64_t y = line % g.height;
    const std::int64_t z = line / g.height;
    const std::int64_t start = line * width;
    const std::int64_t nextRow = y + 1 == g.height ? -y * width : width;
    const std::int64_t nextSlice = z + 1 == g.depth ? -z * g.sliceSize() : g.sliceSize();
    for (std::int64_t x = 0; x < width; ++x) {
        const std::int64_t i = start + x;
        const std::int64_t right = x + 1 == width ? start : i + 1;
        StepByte byte = 0;
        byte = withStep(byte, AXIS_X, wrapStepBetween(wrapped[i], wrapped[right]));
        byte = withStep(byte, AXIS_Y, wrapStepBetween(wrapped[i], wrapped[i + nextRow]));
        byte = withStep(byte, AXIS_Z, wrapStepBetween(wrapped[i], wrapped[i + nextSlice]));
        steps[i] = byte;
    }
}

}  // namespace

std::int64_t buildVolumeLinks(const float *wrapped, const unsigned char *mask,
                              const float *reliability, const Geometry &g, LinkKey *links,
                              StepByte *steps, int workers) {
    const std::int64_t lineCount = g.height * g.depth;
    const int chunks = stageThreads(workers, g.pixelCount());
    // Both passes below split the lines alike (parallelChunks is deterministic), so
    // chunk k of the second pass writes exactly what chunk k of the first counted.
    std::array<std::array<std::int64_t, RUN_COUNT>, MAX_STAGE_THREADS> counted;
    for (auto &c : counted) c.fill(0);
    parallelChunks(chunks, 0, lineCount, [&](std::int64_t begin, std::int64_t end, int chunk) {
        auto &mine = counted[static_cast<std::size_t>(chunk)];
        WorkMeter meter;
        for (std::int64_t line = begin; line < end; ++line) {
            meter.add(g.width);
            stepsOfLine(wrapped, g, line, steps);
            for (int run = 0; run < RUN_COUNT; ++run) {
                std::int64_t n = 0;
                pairsOnLine(static_cast<LinkRun>(run), line, g,
                            [&](std::int64_t a, std::int64_t b, Axis) { n += (mask[a] | mask[b]) == 0; });
                mine[static_cast<std::size_t>(run)] += n;
            }
        }
    });

    // Where each chunk starts writing each run: after all earlier runs, and within its
    // run after the earlier chunks.
    std::array<std::array<std::int64_t, RUN_COUNT>, MAX_STAGE_THREADS> start;
    std::int64_t total = 0;
    for (int run = 0; run < RUN_COUNT; ++run) {
        for (int chunk = 0; chunk < chunks; ++chunk) {
            start[static_cast<std::size_t>(chunk)][static_cast<std::size_t>(run)] = total;
            total += counted[static_cast<std::size_t>(chunk)][static_cast<std::size_t>(run)];
        }
    }

    parallelChunks(chunks, 0, lineCount, [&](std::int64_t begin, std::int64_t end, int chunk) {
        for (int run = 0; run < RUN_COUNT; ++run) {
            std::int64_t slot = start[static_cast<std::size_t>(chunk)][static_cast<std::size_t>(run)];
            for (std::int64_t line = begin; line < end; ++line) {
                pairsOnLine(static_cast<LinkRun>(run), line, g,
                            [&](std::int64_t a, std::int64_t b, Axis axis) {
                                if ((mask[a] | mask[b]) != 0) return;
                                links[slot].reliability = reliability[a] + reliability[b];
                                links[slot].code = linkCode(static_cast<std::uint64_t>(a), axis);
                                ++slot;
                            });
            }
        }
    });
    return total;
}

}  // namespace phasemerge
