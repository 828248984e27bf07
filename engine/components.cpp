// Trust components of an unwrapped result, and the phase-noise map.
//
// The unwrapping gives every pixel whole turns; whether two pixels' turns agree can be
// read back from the result alone. A link between clear neighbours is consistent when
// its difference of turns equals the wrapped step of the input, that is when the
// unwrapped phases differ by less than half a turn: around a patch put a turn off on a
// smooth surface every boundary link is inconsistent, so cutting the inconsistent links
// sets such patches apart. A pixel that noise pushed past half a turn from its
// neighbours keeps some consistent links, so it is tested on its own: it is doubtful
// when its unwrapped phase lies farther than the deviation limit from the mean over its
// opposite pairs of neighbours (along the rows, columns and both diagonals) of their
// mean, which on a locally plane surface is the pixel's own phase. Components are
// connected over the consistent links between pixels that are not doubtful; small
// ones are set to 0 and may regrow into the large ones through consistent links. Where
// the phase is decorrelated, consistent links occur by chance and would chain a path
// across it, so pixels whose local phase noise (the fringe-demodulated coherence of
// their 15 x 15 box) is above the noise limit are doubtful as well. And where noise is
// high, a patch a turn off may still meet its surroundings through links consistent by
// chance; at the scale of a box it cannot hide: the mean unwrapped phase of the 9 x 9
// box, with the local fringe plane removed, equals the fringe guide plus whole turns
// where the box is on one turn, and lies a fraction of a turn from it where the box
// straddles a patch edge, so pixels near such edges are doubtful too. Where the box is
// on one turn, the guide on that turn is a far quieter estimate of each pixel's phase
// than its neighbours: a pixel farther from it than the pixel-offset limit is doubtful,
// whether noise left it near half a turn from the surface (its turns are a guess) or a
// small patch around it is a turn off (too small to move the box's mean).
// Every stage is per pixel, or sums whole numbers, or keeps an order of its own
// (component_stages.h), so the result does not depend on the workers.
#include <algorithm>
#include <cmath>
#include <vector>

#include "allocation.h"
#include "component_fringes.h"
#include "component_stages.h"
#include "engine.h"
#include "fringe_guide.h"
#include "parallel.h"
#include "request.h"

namespace phasemerge {
namespace {

constexpr std::int32_t COMPONENT_NOISE_WINDOW = 9;
// The noise limit reads the phase noise of a wider box: over 9 x 9 the estimate of a
// noisy but coherent area (a multi-look ramp of coherence 0.3) scatters into that of
// decorrelated phase, over 15 x 15 the two stay apart.
constexpr std::int32_t COMPONENT_WIDE_NOISE_WINDOW = 15;

double unwrappedAt(const float *wrapped, const std::int32_t *turns, std::int64_t i) {
    return static_cast<double>(wrapped[i]) + static_cast<double>(PHASE_TWO_PI) * turns[i];
}

constexpr std::int64_t COMPONENT_BOX_HALF = COMPONENT_NOISE_WINDOW / 2;

BoxTotals boxOf(const BoxTotals *prefix, std::int64_t width, std::int64_t c) {
    const BoxTotals &a = prefix[std::max<std::int64_t>(0, c - COMPONENT_BOX_HALF)];
    const BoxTotals &b = prefix[std::min(width - 1, c + COMPONENT_BOX_HALF) + 1];
    return BoxTotals{b.phase - a.phase, b.clear - a.clear, b.column - a.column, b.row - a.row};
}

// The box's mean unwrapped phase with the fringe plane (gx, gy) about (r, c) removed:
// the phase at (r, c) that the box implies.
double planeFreeMeanOf(const BoxTotals &box, double gx, double gy, std::int64_t r,
                       std::int64_t c) {
    const double n = box.clear;
    const double plane = gx * (box.column - static_cast<double>(c) * n) +
                         gy * (box.row - static_cast<double>(r) * n);
    return (box.phase - plane) / n;
}

// Residue clusters: pixels whose CLUSTER_NEAR box holds at least `least` residues of
// the input (the loops whose top-left pixel lies in it) while the CLUSTER_FAR box holds
// fewer than `density` per pixel of its clipped area. An isolated cluster where the
// phase is noisy marks where it aliases or a path was cut wrong (terrain); where residues
// are everywhere the noise limits decide instead, and where the phase is quiet the
// residues of steep fringes do not bend the result.
constexpr std::int64_t CLUSTER_NEAR_HALF = 4;
constexpr std::int64_t CLUSTER_FAR_HALF = 12;

// Into `cluster` (one byte per pixel, every one written); false when the scratch cannot
// be allocated.
bool residueClusters(const float *wrapped, const unsigned char *mask, const Geometry &g,
                     std::int64_t least, double density, int workers, unsigned char *cluster) {
    const std::int64_t count = g.pixelCount();
    const int threads = stageThreads(workers, count);
    if (least <= 0) {
        parallelChunks(threads, 0, g.height, [&](std::int64_t begin, std::int64_t end, int) {
            std::fill(cluster + begin * g.width, cluster + end * g.width, static_cast<unsigned char>(0));
        });
        return true;
    }
    CountedTable<std::int8_t> residues;
    // Summed-area table of the residue loops (integer sums: exact in any order): the
    // rows' running counts in strips of rows, then the columns' in strips of columns.
    const std::int64_t stride = g.width + 1;
    CountedTable<std::int32_t> table;
    if (!residues.allocate(count) || !table.allocate((g.height + 1) * stride)) return false;
    countResidues(wrapped, mask, g, residues.data(), workers);
    std::fill(table.data(), table.data() + stride, 0);
    parallelChunks(threads, 0, g.height, [&](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t r = begin; r < end; ++r) {
            std::int32_t running = 0;
            const std::int8_t *row = residues.data() + r * g.width;
            std::int32_t *out = table.data() + (r + 1) * stride;
            out[0] = 0;
            for (std::int64_t c = 0; c < g.width; ++c) {
                running += row[c] != 0;
                out[c + 1] = running;
            }
        }
    });
    parallelChunks(threads, 1, stride, [&](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t r = 1; r < g.height; ++r) {
            const std::int32_t *above = table.data() + r * stride;
            std::int32_t *out = table.data() + (r + 1) * stride;
            for (std::int64_t c = begin; c < end; ++c) out[c] += above[c];
        }
    });
    auto boxCount = [&](std::int64_t r, std::int64_t c, std::int64_t half, std::int64_t &area) {
        const std::int64_t r0 = std::max<std::int64_t>(0, r - half), r1 = std::min(g.height - 1, r + half);
        const std::int64_t c0 = std::max<std::int64_t>(0, c - half), c1 = std::min(g.width - 1, c + half);
        area = (r1 - r0 + 1) * (c1 - c0 + 1);
        auto at = [&](std::int64_t rr, std::int64_t cc) { return static_cast<std::int64_t>(table[rr * stride + cc]); };
        return at(r1 + 1, c1 + 1) - at(r0, c1 + 1) - at(r1 + 1, c0) + at(r0, c0);
    };
    parallelChunks(threads, 0, g.height, [&](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t r = begin; r < end; ++r) {
            for (std::int64_t c = 0; c < g.width; ++c) {
                std::int64_t area = 0;
                unsigned char isCluster = 0;
                if (boxCount(r, c, CLUSTER_NEAR_HALF, area) >= least) {
                    const std::int64_t far = boxCount(r, c, CLUSTER_FAR_HALF, area);
                    isCluster = static_cast<double>(far) < density * static_cast<double>(area);
                }
                cluster[r * g.width + c] = isCluster;
            }
        }
    });
    return true;
}

// The components of one frame, as the file comment and phasemerge.h define them.
bool componentsOfFrame(const float *wrapped, const unsigned char *mask, const std::int32_t *turns,
                       const Geometry &g, const PhasemergeComponentSettings &settings,
                       std::int32_t *components, int workers) {
    const std::int64_t count = g.pixelCount();
    // Every table is written whole by the workers before it is read.
    CountedTable<float> noise, guide, rateX, rateY, wideNoise;
    if (!noise.allocate(count) || !guide.allocate(count) || !rateX.allocate(count) ||
        !rateY.allocate(count) || !wideNoise.allocate(count)) {
        return false;
    }
    ComponentFringeRequest fringe;
    fringe.window = COMPONENT_NOISE_WINDOW;
    fringe.wideWindow = COMPONENT_WIDE_NOISE_WINDOW;
    fringe.guide = guide.data();
    fringe.noise = noise.data();
    fringe.rateX = rateX.data();
    fringe.rateY = rateY.data();
    fringe.wideNoise = wideNoise.data();
    if (!componentFringes(wrapped, mask, g, fringe, workers)) return false;
    // Taken once the fringe sums have returned their scratch, which these may reuse.
    CountedTable<double> unwrapped;
    // state: 0 masked, 1 doubtful, 2 trusted.
    CountedTable<unsigned char> cluster, state;
    if (!unwrapped.allocate(count) || !cluster.allocate(count) || !state.allocate(count)) return false;
    const int threads = stageThreads(workers, count);
    // The unwrapped phase of every clear pixel (0 at the others), read by every box.
    parallelChunks(threads, 0, g.height, [&](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t i = begin * g.width; i < end * g.width; ++i) {
            unwrapped[i] = mask[i] != 0 ? 0.0 : unwrappedAt(wrapped, turns, i);
        }
    });
    if (!residueClusters(wrapped, mask, g, settings.clusterResidues, settings.clusterDensity, workers,
                         cluster.data())) {
        return false;
    }
    const Neighbours n{g.width, g.height, g.wrapX, g.wrapY};
    parallelChunks(threads, 0, g.height, [&](std::int64_t begin, std::int64_t end, int) {
        static const int pairs[4][2] = {{0, 1}, {1, 0}, {1, 1}, {1, -1}};
        // Per row, the sums over the clipped 9 x 9 box of the unwrapped phase, the clear
        // pixels and their columns and rows: column sums over the box's rows, then a
        // prefix along the row. The phases are summed afresh for each row and the counts
        // are whole numbers, so the chunks change nothing.
        std::vector<BoxTotals> prefix(static_cast<std::size_t>(g.width + 1));
        BoxRowSums sums(unwrapped.data(), mask, g, COMPONENT_BOX_HALF);
        for (std::int64_t r = begin; r < end; ++r) {
            sums.prefixOf(r, prefix.data());
            for (std::int64_t c = 0; c < g.width; ++c) {
                const std::int64_t i = r * g.width + c;
                if (mask[i] != 0) {
                    state[i] = 0;
                    continue;
                }
                double sum = 0.0;
                int used = 0;
                // Inside the frame the neighbours are fixed steps away; where all eight
                // are clear (most pixels), every pair counts, in the same order.
                const bool inside = r > 0 && r + 1 < g.height && c > 0 && c + 1 < g.width;
                const std::int64_t w = g.width;
                if (inside && (mask[i - w - 1] | mask[i - w] | mask[i - w + 1] | mask[i - 1] | mask[i + 1] |
                               mask[i + w - 1] | mask[i + w] | mask[i + w + 1]) == 0) {
                    const double *u = unwrapped.data();
                    sum += 0.5 * (u[i - 1] + u[i + 1]);
                    sum += 0.5 * (u[i - w] + u[i + w]);
                    sum += 0.5 * (u[i - w - 1] + u[i + w + 1]);
                    sum += 0.5 * (u[i - w + 1] + u[i + w - 1]);
                    used = 4;
                } else {
                    for (const auto &e : pairs) {
                        const std::int64_t step = e[0] * w + e[1];
                        const std::int64_t a = inside ? i - step : n.at(r, c, -e[0], -e[1]);
                        const std::int64_t b = inside ? i + step : n.at(r, c, e[0], e[1]);
                        if (a < 0 || b < 0 || mask[a] != 0 || mask[b] != 0) continue;
                        sum += 0.5 * (unwrapped[a] + unwrapped[b]);
                        ++used;
                    }
                }
                const double deviation = used == 0 ? 0.0 : unwrapped[i] - sum / used;
                const BoxTotals box = boxOf(prefix.data(), g.width, c);
                const double mean = planeFreeMeanOf(box, rateX[i], rateY[i], r, c);
                const double offset = remainderOfTurn(mean - guide[i]);
                // The guide on the box's own turn: its mean less the fraction of a turn.
                const double pixelOffset = unwrapped[i] - (mean - offset);
                const bool doubtful = std::fabs(deviation) > settings.maximumDeviation ||
                                      wideNoise[i] > settings.maximumNoise ||
                                      std::fabs(offset) > settings.maximumMeanOffset ||
                                      std::fabs(pixelOffset) > settings.maximumPixelOffset ||
                                      (cluster[i] != 0 && noise[i] > settings.clusterNoise);
                state[i] = doubtful ? 1 : 2;
            }
        }
    });

    labelComponents(wrapped, turns, state.data(), g, settings.minimumSize, settings.minimumFraction,
                    threads, components);
    return true;
}

bool settingsAreValid(const PhasemergeComponentSettings &s) {
    return s.minimumSize >= 0 && s.minimumFraction >= 0.0 && s.minimumFraction <= 1.0 &&
           s.maximumDeviation > 0.0 && s.maximumNoise > 0.0 && s.maximumMeanOffset > 0.0 &&
           s.clusterResidues >= 0 && s.clusterDensity > 0.0 && s.clusterDensity <= 1.0 &&
           s.clusterNoise >= 0.0 && s.maximumPixelOffset > 0.0;
}

int componentsOfRequest(const PhasemergeRequest &request, const std::int32_t *turns,
                        const PhasemergeComponentSettings &settings, std::int32_t *components) {
    const int workers = resolveWorkers(request.workers);
    const int status = checkRequest(request, RequestUse::COMPONENTS, workers);
    if (status != PHASEMERGE_OK) return status;
    if (!settingsAreValid(settings)) return PHASEMERGE_BAD_REQUEST;
    if (requestIsEmpty(request)) return PHASEMERGE_OK;
    if (!turns || !components) return PHASEMERGE_BAD_REQUEST;
    const Geometry g = frameGeometry(request);
    const std::int64_t frameSize = g.pixelCount();
    for (std::int64_t k = 0; k < request.frames; ++k) {
        const std::int64_t offset = k * frameSize;
        if (!componentsOfFrame(request.wrapped + offset, request.mask + offset, turns + offset, g,
                               settings, components + offset, workers)) {
            return PHASEMERGE_NO_MEMORY;
        }
    }
    return PHASEMERGE_OK;
}

int phaseNoiseOfRequest(const PhasemergeRequest &request, float *noise) {
    const int workers = resolveWorkers(request.workers);
    const int status = checkRequest(request, RequestUse::PHASE_NOISE, workers);
    if (status != PHASEMERGE_OK) return status;
    if (requestIsEmpty(request)) return PHASEMERGE_OK;
    if (!noise) return PHASEMERGE_BAD_REQUEST;
    const Geometry g = frameGeometry(request);
    const std::int64_t frameSize = g.pixelCount();
    FringeRequest fringe;
    fringe.window = request.smoothWindow;
    for (std::int64_t k = 0; k < request.frames; ++k) {
        const std::int64_t offset = k * frameSize;
        fringe.noise = noise + offset;
        if (!fringeGuide(request.wrapped + offset, request.mask + offset, g, fringe, workers)) {
            return PHASEMERGE_NO_MEMORY;
        }
    }
    return PHASEMERGE_OK;
}

}  // namespace
}  // namespace phasemerge

extern "C" {

void phasemergeDefaultComponentSettings(PhasemergeComponentSettings *settings) {
    if (!settings) return;
    settings->minimumSize = 300;
    settings->minimumFraction = 0.01;
    settings->maximumDeviation = 2.5;
    settings->maximumNoise = 1.75;
    settings->maximumMeanOffset = 1.0;
    settings->clusterResidues = 3;
    settings->clusterDensity = 0.05;
    settings->clusterNoise = 0.8;
    settings->maximumPixelOffset = 2.5;
}

int phasemergeComponents(const PhasemergeRequest *request, const int32_t *wrapCounts,
                         const PhasemergeComponentSettings *settings, int32_t *components) {
    if (!request || !settings) return PHASEMERGE_BAD_REQUEST;
    try {
        return phasemerge::componentsOfRequest(*request, wrapCounts, *settings, components);
    } catch (...) {
        return PHASEMERGE_NO_MEMORY;
    }
}

int phasemergePhaseNoise(const PhasemergeRequest *request, float *noise) {
    if (!request) return PHASEMERGE_BAD_REQUEST;
    try {
        return phasemerge::phaseNoiseOfRequest(*request, noise);
    } catch (...) {
        return PHASEMERGE_NO_MEMORY;
    }
}

}  // extern "C"
