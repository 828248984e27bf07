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
// Everything is sequential or per pixel, so the result does not depend on the workers.
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>
#include <vector>

#include "component_fringes.h"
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

struct Neighbours {
    std::int64_t width, height;
    bool wrapX, wrapY;
    // The pixel (r + dr, c + dc), across wrapped edges, or -1 outside.
    std::int64_t at(std::int64_t r, std::int64_t c, std::int64_t dr, std::int64_t dc) const {
        std::int64_t rr = r + dr, cc = c + dc;
        if (rr < 0 || rr >= height) {
            if (!wrapY || height < 3) return -1;
            rr = (rr + height) % height;
        }
        if (cc < 0 || cc >= width) {
            if (!wrapX || width < 3) return -1;
            cc = (cc + width) % width;
        }
        return rr * width + cc;
    }
};

double unwrappedAt(const float *wrapped, const std::int32_t *turns, std::int64_t i) {
    return static_cast<double>(wrapped[i]) + static_cast<double>(PHASE_TWO_PI) * turns[i];
}

// Whether the link from a to b (both clear) is consistent.
bool consistent(const float *wrapped, const std::int32_t *turns, std::int64_t a, std::int64_t b) {
    return turns[b] - turns[a] == wrapStepBetween(wrapped[b], wrapped[a]);
}

std::int64_t findRootHalving(std::vector<std::int32_t> &parent, std::int64_t p) {
    while (parent[static_cast<std::size_t>(p)] != p) {
        const std::int32_t up = parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(p)])];
        parent[static_cast<std::size_t>(p)] = up;
        p = up;
    }
    return p;
}

// Sums over a box of clear pixels: their unwrapped phases, their count, and the sums of
// their columns and rows.
struct BoxTotals {
    double phase, clear, column, row;
};

constexpr std::int64_t COMPONENT_BOX_HALF = COMPONENT_NOISE_WINDOW / 2;

// prefix[c] = the totals of the columns 0 .. c - 1 of the 9 x 9 boxes' rows around row r,
// clipped at every edge (unwrapped phases do not continue across a wrapped one).
void boxRowPrefix(const double *unwrapped, const unsigned char *mask, const Geometry &g,
                  std::int64_t r, BoxTotals *prefix) {
    const std::int64_t lo = std::max<std::int64_t>(0, r - COMPONENT_BOX_HALF);
    const std::int64_t hi = std::min(g.height - 1, r + COMPONENT_BOX_HALF);
    BoxTotals running{0.0, 0.0, 0.0, 0.0};
    prefix[0] = running;
    for (std::int64_t c = 0; c < g.width; ++c) {
        BoxTotals column{0.0, 0.0, 0.0, 0.0};
        for (std::int64_t rr = lo; rr <= hi; ++rr) {
            const std::int64_t q = rr * g.width + c;
            if (mask[q] != 0) continue;
            column.phase += unwrapped[q];
            column.clear += 1.0;
            column.row += static_cast<double>(rr);
        }
        column.column = column.clear * static_cast<double>(c);
        running.phase += column.phase;
        running.clear += column.clear;
        running.column += column.column;
        running.row += column.row;
        prefix[c + 1] = running;
    }
}

BoxTotals boxOf(const BoxTotals *prefix, std::int64_t width, std::int64_t c) {
    const BoxTotals &a = prefix[std::max<std::int64_t>(0, c - COMPONENT_BOX_HALF)];
    const BoxTotals &b = prefix[std::min(width - 1, c + COMPONENT_BOX_HALF) + 1];
    return BoxTotals{b.phase - a.phase, b.clear - a.clear, b.column - a.column, b.row - a.row};
}

constexpr double TWO_PI = 2.0 * 3.14159265358979323846;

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

std::vector<unsigned char> residueClusters(const float *wrapped, const unsigned char *mask,
                                           const Geometry &g, std::int64_t least, double density,
                                           int workers) {
    const std::int64_t count = g.pixelCount();
    std::vector<unsigned char> cluster(static_cast<std::size_t>(count), 0);
    if (least <= 0) return cluster;
    std::vector<std::int8_t> residues(static_cast<std::size_t>(count));
    countResidues(wrapped, mask, g, residues.data(), workers);
    // Summed-area table of the residue loops (integer sums: exact in any order).
    const std::int64_t stride = g.width + 1;
    std::vector<std::int32_t> table(static_cast<std::size_t>((g.height + 1) * stride), 0);
    for (std::int64_t r = 0; r < g.height; ++r) {
        std::int32_t running = 0;
        for (std::int64_t c = 0; c < g.width; ++c) {
            running += residues[static_cast<std::size_t>(r * g.width + c)] != 0;
            table[static_cast<std::size_t>((r + 1) * stride + c + 1)] =
                table[static_cast<std::size_t>(r * stride + c + 1)] + running;
        }
    }
    auto boxCount = [&](std::int64_t r, std::int64_t c, std::int64_t half, std::int64_t &area) {
        const std::int64_t r0 = std::max<std::int64_t>(0, r - half), r1 = std::min(g.height - 1, r + half);
        const std::int64_t c0 = std::max<std::int64_t>(0, c - half), c1 = std::min(g.width - 1, c + half);
        area = (r1 - r0 + 1) * (c1 - c0 + 1);
        auto at = [&](std::int64_t rr, std::int64_t cc) { return static_cast<std::int64_t>(table[static_cast<std::size_t>(rr * stride + cc)]); };
        return at(r1 + 1, c1 + 1) - at(r0, c1 + 1) - at(r1 + 1, c0) + at(r0, c0);
    };
    parallelChunks(stageThreads(workers, count), 0, g.height, [&](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t r = begin; r < end; ++r) {
            for (std::int64_t c = 0; c < g.width; ++c) {
                std::int64_t area = 0;
                if (boxCount(r, c, CLUSTER_NEAR_HALF, area) < least) continue;
                const std::int64_t far = boxCount(r, c, CLUSTER_FAR_HALF, area);
                cluster[static_cast<std::size_t>(r * g.width + c)] =
                    static_cast<double>(far) < density * static_cast<double>(area);
            }
        }
    });
    return cluster;
}

// The components of one frame, as the file comment and phasemerge.h define them.
bool componentsOfFrame(const float *wrapped, const unsigned char *mask, const std::int32_t *turns,
                       const Geometry &g, const PhasemergeComponentSettings &settings,
                       std::int32_t *components, int workers) {
    const std::int64_t count = g.pixelCount();
    std::vector<float> noise(static_cast<std::size_t>(count)), guide(noise.size());
    std::vector<float> rateX(noise.size()), rateY(noise.size()), wideNoise(noise.size());
    ComponentFringeRequest fringe;
    fringe.window = COMPONENT_NOISE_WINDOW;
    fringe.wideWindow = COMPONENT_WIDE_NOISE_WINDOW;
    fringe.guide = guide.data();
    fringe.noise = noise.data();
    fringe.rateX = rateX.data();
    fringe.rateY = rateY.data();
    fringe.wideNoise = wideNoise.data();
    if (!componentFringes(wrapped, mask, g, fringe, workers)) return false;
    const int threads = stageThreads(workers, count);
    // The unwrapped phase of every clear pixel (0 at the others), read by every box.
    std::vector<double> unwrapped(static_cast<std::size_t>(count));
    parallelChunks(threads, 0, g.height, [&](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t i = begin * g.width; i < end * g.width; ++i) {
            unwrapped[static_cast<std::size_t>(i)] = mask[i] != 0 ? 0.0 : unwrappedAt(wrapped, turns, i);
        }
    });
    const std::vector<unsigned char> cluster = residueClusters(
        wrapped, mask, g, settings.clusterResidues, settings.clusterDensity, workers);
    const Neighbours n{g.width, g.height, g.wrapX, g.wrapY};
    // 0 masked, 1 doubtful, 2 trusted.
    std::vector<unsigned char> state(static_cast<std::size_t>(count));
    parallelChunks(threads, 0, g.height, [&](std::int64_t begin, std::int64_t end, int) {
        static const int pairs[4][2] = {{0, 1}, {1, 0}, {1, 1}, {1, -1}};
        // Per row, the sums over the clipped 9 x 9 box of the unwrapped phase, the clear
        // pixels and their columns and rows: column sums over the box's rows, then a
        // prefix along the row. Each row is summed afresh, so the chunks change nothing.
        std::vector<BoxTotals> prefix(static_cast<std::size_t>(g.width + 1));
        for (std::int64_t r = begin; r < end; ++r) {
            boxRowPrefix(unwrapped.data(), mask, g, r, prefix.data());
            for (std::int64_t c = 0; c < g.width; ++c) {
                const std::int64_t i = r * g.width + c;
                if (mask[i] != 0) {
                    state[static_cast<std::size_t>(i)] = 0;
                    continue;
                }
                double sum = 0.0;
                int used = 0;
                for (const auto &e : pairs) {
                    const std::int64_t a = n.at(r, c, -e[0], -e[1]);
                    const std::int64_t b = n.at(r, c, e[0], e[1]);
                    if (a < 0 || b < 0 || mask[a] != 0 || mask[b] != 0) continue;
                    sum += 0.5 * (unwrapped[static_cast<std::size_t>(a)] + unwrapped[static_cast<std::size_t>(b)]);
                    ++used;
                }
                const double deviation =
                    used == 0 ? 0.0 : unwrapped[static_cast<std::size_t>(i)] - sum / used;
                const BoxTotals box = boxOf(prefix.data(), g.width, c);
                const double mean = planeFreeMeanOf(box, rateX[static_cast<std::size_t>(i)],
                                                    rateY[static_cast<std::size_t>(i)], r, c);
                const double offset = std::remainder(mean - guide[static_cast<std::size_t>(i)],
                                                     TWO_PI);
                // The guide on the box's own turn: its mean less the fraction of a turn.
                const double pixelOffset = unwrapped[static_cast<std::size_t>(i)] - (mean - offset);
                const bool doubtful = std::fabs(deviation) > settings.maximumDeviation ||
                                      wideNoise[static_cast<std::size_t>(i)] > settings.maximumNoise ||
                                      std::fabs(offset) > settings.maximumMeanOffset ||
                                      std::fabs(pixelOffset) > settings.maximumPixelOffset ||
                                      (cluster[static_cast<std::size_t>(i)] != 0 &&
                                       noise[static_cast<std::size_t>(i)] > settings.clusterNoise);
                state[static_cast<std::size_t>(i)] = doubtful ? 1 : 2;
            }
        }
    });

    std::vector<std::int32_t> parent(static_cast<std::size_t>(count));
    std::iota(parent.begin(), parent.end(), 0);
    auto trusted = [&](std::int64_t i) { return i >= 0 && state[static_cast<std::size_t>(i)] == 2; };
    auto join = [&](std::int64_t r, std::int64_t c, std::int64_t j) {
        const std::int64_t i = r * g.width + c;
        if (!trusted(j) || j == i || !consistent(wrapped, turns, i, j)) return;
        const std::int64_t a = findRootHalving(parent, i);
        const std::int64_t b = findRootHalving(parent, j);
        // The smaller index stays the root: the root of a set is its first pixel, whatever
        // the order of the unions, so strips of rows join their own links side by side
        // and the links between strips follow.
        if (a != b) parent[static_cast<std::size_t>(std::max(a, b))] = static_cast<std::int32_t>(std::min(a, b));
    };
    std::int64_t stripEnds[MAX_STAGE_THREADS], stripClear[MAX_STAGE_THREADS];
    const int strips = std::min<int>(threads, static_cast<int>(std::max<std::int64_t>(g.height, 1)));
    for (int k = 0; k < strips; ++k) stripEnds[k] = 0, stripClear[k] = 0;
    parallelChunks(strips, 0, g.height, [&](std::int64_t begin, std::int64_t end, int strip) {
        std::int64_t clearHere = 0;
        for (std::int64_t r = begin; r < end; ++r) {
            for (std::int64_t c = 0; c < g.width; ++c) {
                const std::int64_t i = r * g.width + c;
                clearHere += mask[i] == 0;
                if (!trusted(i)) continue;
                join(r, c, n.at(r, c, 0, 1));
                if (r + 1 < end) join(r, c, n.at(r, c, 1, 0));
            }
        }
        stripEnds[strip] = end;
        stripClear[strip] = clearHere;
    });
    std::int64_t clear = 0;
    for (int k = 0; k < strips; ++k) {
        clear += stripClear[k];
        const std::int64_t r = stripEnds[k] - 1;
        if (r < 0) continue;
        for (std::int64_t c = 0; c < g.width; ++c) {
            if (trusted(r * g.width + c)) join(r, c, n.at(r, c, 1, 0));
        }
    }
    std::vector<std::int32_t> size(static_cast<std::size_t>(count), 0);
    for (std::int64_t i = 0; i < count; ++i) {
        if (trusted(i)) ++size[static_cast<std::size_t>(findRootHalving(parent, i))];
    }
    const double fractionSize = std::ceil(settings.minimumFraction * static_cast<double>(clear));
    const std::int64_t smallest = std::max<std::int64_t>(
        std::max<std::int64_t>(settings.minimumSize, 1), static_cast<std::int64_t>(fractionSize));

    // Root of every kept pixel's component, -1 for the rest; then the regrowth: from
    // every kept pixel in index order, breadth first, into filtered pixels that a
    // consistent link reaches.
    std::vector<std::int32_t> root(static_cast<std::size_t>(count), -1);
    for (std::int64_t i = 0; i < count; ++i) {
        if (!trusted(i)) continue;
        const std::int64_t top = findRootHalving(parent, i);
        if (size[static_cast<std::size_t>(top)] >= smallest) root[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(top);
    }
    // A filtered pixel that a consistent link reaches from pixel i, or -1.
    auto reachable = [&](std::int64_t i, std::int64_t j) {
        return trusted(j) && root[static_cast<std::size_t>(j)] < 0 && consistent(wrapped, turns, i, j);
    };
    // Only kept pixels next to a reachable filtered one can grow, now or later (a pixel
    // once taken stays taken), so the queue starts with those alone, in index order.
    std::vector<std::int64_t> queue;
    for (std::int64_t i = 0; i < count; ++i) {
        if (root[static_cast<std::size_t>(i)] < 0) continue;
        const std::int64_t r = i / g.width, c = i % g.width;
        for (const std::int64_t j : {n.at(r, c, 0, 1), n.at(r, c, 1, 0), n.at(r, c, 0, -1), n.at(r, c, -1, 0)}) {
            if (reachable(i, j)) {
                queue.push_back(i);
                break;
            }
        }
    }
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::int64_t i = queue[head];
        const std::int64_t r = i / g.width, c = i % g.width;
        for (const std::int64_t j : {n.at(r, c, 0, 1), n.at(r, c, 1, 0), n.at(r, c, 0, -1), n.at(r, c, -1, 0)}) {
            if (!reachable(i, j)) continue;
            root[static_cast<std::size_t>(j)] = root[static_cast<std::size_t>(i)];
            queue.push_back(j);
        }
    }
    // Labels by decreasing final size, ties by the root (the first pixel before regrowth).
    std::vector<std::int32_t> grown(static_cast<std::size_t>(count), 0);
    for (std::int64_t i = 0; i < count; ++i) {
        if (root[static_cast<std::size_t>(i)] >= 0) ++grown[static_cast<std::size_t>(root[static_cast<std::size_t>(i)])];
    }
    std::vector<std::int32_t> roots;
    for (std::int64_t i = 0; i < count; ++i) {
        if (grown[static_cast<std::size_t>(i)] > 0) roots.push_back(static_cast<std::int32_t>(i));
    }
    std::stable_sort(roots.begin(), roots.end(), [&](std::int32_t a, std::int32_t b) {
        return grown[static_cast<std::size_t>(a)] > grown[static_cast<std::size_t>(b)];
    });
    std::vector<std::int32_t> label(static_cast<std::size_t>(count), 0);
    for (std::size_t k = 0; k < roots.size(); ++k) label[static_cast<std::size_t>(roots[k])] = static_cast<std::int32_t>(k + 1);
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int32_t top = root[static_cast<std::size_t>(i)];
        components[i] = top >= 0 ? label[static_cast<std::size_t>(top)] : 0;
    }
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
