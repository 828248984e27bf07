// Bridges between trust components: votes of facing pixels across the gaps between
// components, candidate bridges from their median, joined most confident first.
//
// Every sum follows numpy's order (pairwise blocks of eight, as numpy sums a contiguous
// array), so that the votes are those of the plain numpy estimator bit for bit.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "phasemerge.h"

namespace phasemerge {
namespace {

// numpy's sum of a contiguous float64 array of at most 128 elements: sequential below
// eight, else eight running sums combined pairwise, the remainder added after.
double numpySum(const double *a, std::int64_t n) {
    if (n < 8) {
        double sum = 0.0;
        for (std::int64_t i = 0; i < n; ++i) sum += a[i];
        return sum;
    }
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j];
    std::int64_t i = 8;
    for (; i < n - (n % 8); i += 8) {
        for (int j = 0; j < 8; ++j) r[j] += a[i + j];
    }
    double sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) sum += a[i];
    return sum;
}

struct SideLine {
    bool fitted;
    double value;  // at the side's pixel nearest the gap
    double slope;  // per pixel along the line
};

// The line fitted by least squares to the pixels of `label` from `start` going by
// `step` along a line of `count` pixels, after the settings' skip nearest the gap.
SideLine sideFit(const double *line, const std::int32_t *labels, std::int64_t count,
                 std::int64_t start, std::int64_t step, std::int32_t label,
                 const PhasemergeBridgeSettings &s) {
    std::vector<std::int64_t> positions;
    positions.reserve(static_cast<std::size_t>(s.skip + s.side));
    for (std::int64_t index = start; index >= 0 && index < count && labels[index] == label &&
                                     static_cast<std::int64_t>(positions.size()) < s.skip + s.side;
         index += step) {
        positions.push_back(index);
    }
    const std::int64_t n = static_cast<std::int64_t>(positions.size()) - s.skip;
    if (n < s.minimumSide) return SideLine{false, 0.0, 0.0};
    std::vector<double> x(static_cast<std::size_t>(n)), y(x.size()), work(x.size());
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t at = positions[static_cast<std::size_t>(s.skip + i)];
        x[static_cast<std::size_t>(i)] = static_cast<double>(at - start);
        y[static_cast<std::size_t>(i)] = line[at];
    }
    const double dn = static_cast<double>(n);
    const double xm = numpySum(x.data(), n) / dn;
    const double ym = numpySum(y.data(), n) / dn;
    for (std::size_t i = 0; i < x.size(); ++i) work[i] = (x[i] - xm) * (y[i] - ym);
    const double covariance = numpySum(work.data(), n);
    for (std::size_t i = 0; i < x.size(); ++i) work[i] = (x[i] - xm) * (x[i] - xm);
    const double slope = covariance / numpySum(work.data(), n);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double residual = (y[i] - ym) - slope * (x[i] - xm);
        work[i] = residual * residual;
    }
    if (std::sqrt(numpySum(work.data(), n) / dn) > s.maximumSideRms) return SideLine{false, 0.0, 0.0};
    return SideLine{true, ym - slope * xm, slope};
}

struct Vote {
    std::int32_t first, second;  // first < second
    double turns;
};

// The votes of the facing pairs across every gap of one line of `count` pixels.
void votesAlong(const double *line, const std::int32_t *labels, std::int64_t count,
                const PhasemergeBridgeSettings &s, std::vector<Vote> &votes) {
    const double turn = 2.0 * 3.141592653589793;
    std::int64_t before = -1;
    for (std::int64_t after = 0; after < count; ++after) {
        if (labels[after] <= 0) continue;
        if (before >= 0 && labels[before] != labels[after] && after - before - 1 <= s.maximumGap) {
            const std::int32_t la = labels[before], lb = labels[after];
            const SideLine left = sideFit(line, labels, count, before, -1, la, s);
            const SideLine right = left.fitted ? sideFit(line, labels, count, after, 1, lb, s)
                                               : SideLine{false, 0.0, 0.0};
            if (left.fitted && right.fitted) {
                // Both sides' lines continued across the gap, slopes averaged.
                const double slope = 0.5 * (left.slope + right.slope);
                const double mismatch =
                    (right.value - left.value) - slope * static_cast<double>(after - before);
                if (la < lb) {
                    votes.push_back(Vote{la, lb, mismatch / turn});
                } else {
                    votes.push_back(Vote{lb, la, -mismatch / turn});
                }
            }
        }
        before = after;
    }
}

struct Candidate {
    std::int32_t first, second;
    std::int64_t turns;
    double confidence;
    std::int64_t pairs;
};

// The candidate bridge of one pair's votes, if the votes agree on a whole turn count.
bool candidateOf(std::vector<double> &turns, const PhasemergeBridgeSettings &s, Candidate &c) {
    const std::int64_t n = static_cast<std::int64_t>(turns.size());
    if (n < s.minimumPairs) return false;
    std::sort(turns.begin(), turns.end());
    const std::size_t half = static_cast<std::size_t>(n / 2);
    const double middle = n % 2 == 1 ? turns[half] : (turns[half - 1] + turns[half]) / 2.0;
    if (!(std::fabs(middle) <= s.maximumTurns)) return false;
    const double whole = std::nearbyint(middle);
    std::int64_t agreeing = 0;
    for (const double t : turns) agreeing += std::nearbyint(t) == whole;
    const double confidence = static_cast<double>(agreeing) / static_cast<double>(n);
    if (!(std::fabs(middle - whole) <= s.maximumResidual && confidence >= s.minimumAgreement)) {
        return false;
    }
    c.turns = static_cast<std::int64_t>(whole);
    c.confidence = confidence;
    c.pairs = n;
    return true;
}

// Union-find over the labels of one frame with the turns of every label above its
// root; the smaller label of two roots stays the root.
class TurnTrees {
public:
    explicit TurnTrees(std::vector<std::int32_t> labels) : labels_(std::move(labels)) {
        parent_.resize(labels_.size());
        for (std::size_t i = 0; i < parent_.size(); ++i) parent_[i] = i;
        offset_.assign(labels_.size(), 0);
    }
    std::size_t indexOf(std::int32_t label) const {
        return static_cast<std::size_t>(std::lower_bound(labels_.begin(), labels_.end(), label) -
                                        labels_.begin());
    }
    // The root of `i` and the turns of `i` above it.
    std::size_t find(std::size_t i, std::int64_t &total) const {
        total = 0;
        while (parent_[i] != i) {
            total += offset_[i];
            i = parent_[i];
        }
        return i;
    }
    bool join(const Candidate &c) {
        std::int64_t ta, tb;
        const std::size_t ra = find(indexOf(c.first), ta), rb = find(indexOf(c.second), tb);
        if (ra == rb) return false;
        const std::int64_t shift = ta + c.turns - tb;
        // Indices follow the sorted labels: the smaller index is the smaller label.
        if (ra < rb) {
            parent_[rb] = ra, offset_[rb] = shift;
        } else {
            parent_[ra] = rb, offset_[ra] = -shift;
        }
        return true;
    }
    std::int64_t turnsOf(std::size_t i) const {
        std::int64_t total;
        find(i, total);
        return total;
    }
    const std::vector<std::int32_t> &labels() const { return labels_; }

private:
    std::vector<std::int32_t> labels_;
    std::vector<std::size_t> parent_;
    std::vector<std::int64_t> offset_;
};

// Labels spread into included pixels of label 0, one 4-neighbour step at a time (from
// above, below, left, right, the first labelled one), at most `reach` steps. Each step
// reads the labels of the step before. A pixel left open by one step has no labelled
// neighbour then, so the next step can join it only from a pixel just joined: after
// the first step, only the open neighbours of the pixels the step before joined are
// visited.
void attachZeroPixels(std::vector<std::int32_t> &labels, const unsigned char *included,
                      std::int64_t height, std::int64_t width, std::int64_t reach) {
    struct Pixel {
        std::int64_t i, r, c;
    };
    const auto isOpen = [&](std::int64_t j) { return labels[static_cast<std::size_t>(j)] == 0 && included[j]; };
    // The label a pixel takes from its neighbours, 0 for none.
    const auto labelFor = [&](const Pixel &o) {
        const auto at = [&](std::int64_t j) { return labels[static_cast<std::size_t>(j)]; };
        if (o.r > 0 && at(o.i - width) > 0) return at(o.i - width);
        if (o.r + 1 < height && at(o.i + width) > 0) return at(o.i + width);
        if (o.c > 0 && at(o.i - 1) > 0) return at(o.i - 1);
        if (o.c + 1 < width && at(o.i + 1) > 0) return at(o.i + 1);
        return std::int32_t{0};
    };
    std::vector<std::pair<Pixel, std::int32_t>> joined;
    if (reach > 0) {
        for (std::int64_t r = 0, i = 0; r < height; ++r) {
            for (std::int64_t c = 0; c < width; ++c, ++i) {
                if (!isOpen(i)) continue;
                const Pixel o{i, r, c};
                const std::int32_t next = labelFor(o);
                if (next != 0) joined.emplace_back(o, next);
            }
        }
    }
    // Marks the candidates of a step, so that each is visited once; cleared after it.
    std::vector<unsigned char> seen;
    std::vector<Pixel> candidates;
    for (std::int64_t step = 1; !joined.empty(); ++step) {
        for (const auto &[o, label] : joined) labels[static_cast<std::size_t>(o.i)] = label;
        if (step >= reach) break;
        if (seen.empty()) seen.assign(static_cast<std::size_t>(height * width), 0);
        candidates.clear();
        const auto offer = [&](std::int64_t i, std::int64_t r, std::int64_t c) {
            if (!isOpen(i) || seen[static_cast<std::size_t>(i)] != 0) return;
            seen[static_cast<std::size_t>(i)] = 1;
            candidates.push_back(Pixel{i, r, c});
        };
        for (const auto &joinedPixel : joined) {
            const Pixel &o = joinedPixel.first;
            if (o.r > 0) offer(o.i - width, o.r - 1, o.c);
            if (o.r + 1 < height) offer(o.i + width, o.r + 1, o.c);
            if (o.c > 0) offer(o.i - 1, o.r, o.c - 1);
            if (o.c + 1 < width) offer(o.i + 1, o.r, o.c + 1);
        }
        joined.clear();
        for (const Pixel &o : candidates) {
            seen[static_cast<std::size_t>(o.i)] = 0;
            const std::int32_t next = labelFor(o);
            if (next != 0) joined.emplace_back(o, next);
        }
    }
}

bool settingsAreValid(const PhasemergeBridgeSettings &s) {
    auto finiteAtLeastZero = [](double v) { return std::isfinite(v) && v >= 0.0; };
    return s.maximumGap >= 0 && s.reach >= 0 && s.skip >= 0 && s.side >= 1 &&
           s.minimumSide >= 1 && s.minimumPairs >= 1 && finiteAtLeastZero(s.minimumAgreement) &&
           finiteAtLeastZero(s.maximumResidual) && finiteAtLeastZero(s.maximumSideRms) &&
           finiteAtLeastZero(s.maximumTurns);
}

// The turns of the labels of one frame that move (labels ascending).
struct FrameMoves {
    std::vector<std::int32_t> labels;
    std::vector<std::int64_t> turns;
};

// The columns of a frame where two different labels face each other across at most
// maximumGap pixels, found row by row (the frame's own order) before any column is read.
std::vector<std::int64_t> crossingColumns(const std::int32_t *labels, std::int64_t height,
                                          std::int64_t width, std::int64_t maximumGap) {
    std::vector<std::int32_t> last(static_cast<std::size_t>(width), 0);
    std::vector<std::int64_t> lastRow(static_cast<std::size_t>(width), 0);
    std::vector<unsigned char> crossing(static_cast<std::size_t>(width), 0);
    for (std::int64_t r = 0; r < height; ++r) {
        const std::int32_t *row = labels + r * width;
        for (std::int64_t c = 0; c < width; ++c) {
            const std::int32_t label = row[c];
            if (label <= 0) continue;
            const std::size_t k = static_cast<std::size_t>(c);
            if (last[k] > 0 && last[k] != label && r - lastRow[k] - 1 <= maximumGap) crossing[k] = 1;
            last[k] = label;
            lastRow[k] = r;
        }
    }
    std::vector<std::int64_t> columns;
    for (std::int64_t c = 0; c < width; ++c) {
        if (crossing[static_cast<std::size_t>(c)]) columns.push_back(c);
    }
    return columns;
}

// One frame's bridges, appended to `taken`, and the turns of the labels they move.
FrameMoves bridgesOfFrame(const double *values, const std::int32_t *labels, std::int64_t frame,
                          std::int64_t height, std::int64_t width,
                          const PhasemergeBridgeSettings &s, std::vector<PhasemergeBridge> &taken) {
    FrameMoves moves;
    std::vector<Vote> votes;
    for (std::int64_t r = 0; r < height; ++r) votesAlong(values + r * width, labels + r * width, width, s, votes);
    std::vector<double> column(static_cast<std::size_t>(height));
    std::vector<std::int32_t> columnLabels(static_cast<std::size_t>(height));
    for (const std::int64_t c : crossingColumns(labels, height, width, s.maximumGap)) {
        for (std::int64_t r = 0; r < height; ++r) {
            column[static_cast<std::size_t>(r)] = values[r * width + c];
            columnLabels[static_cast<std::size_t>(r)] = labels[r * width + c];
        }
        votesAlong(column.data(), columnLabels.data(), height, s, votes);
    }
    if (votes.empty()) return moves;
    std::stable_sort(votes.begin(), votes.end(), [](const Vote &a, const Vote &b) {
        return a.first != b.first ? a.first < b.first : a.second < b.second;
    });
    std::vector<Candidate> candidates;
    std::vector<double> pairTurns;
    for (std::size_t i = 0; i < votes.size();) {
        std::size_t j = i;
        pairTurns.clear();
        while (j < votes.size() && votes[j].first == votes[i].first && votes[j].second == votes[i].second) {
            pairTurns.push_back(votes[j++].turns);
        }
        Candidate c{votes[i].first, votes[i].second, 0, 0.0, 0};
        if (candidateOf(pairTurns, s, c)) candidates.push_back(c);
        i = j;
    }
    if (candidates.empty()) return moves;
    // Most confident first; then by more pairs, then by the labels, so the order is fixed.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate &a, const Candidate &b) {
        if (a.confidence != b.confidence) return a.confidence > b.confidence;
        if (a.pairs != b.pairs) return a.pairs > b.pairs;
        return a.first != b.first ? a.first < b.first : a.second < b.second;
    });
    std::vector<std::int32_t> distinct;
    for (const Candidate &c : candidates) distinct.push_back(c.first), distinct.push_back(c.second);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    TurnTrees trees(std::move(distinct));
    for (const Candidate &c : candidates) {
        if (!trees.join(c)) continue;
        taken.push_back(PhasemergeBridge{frame, c.first, c.second, c.turns, c.confidence, c.pairs});
    }
    for (std::size_t i = 0; i < trees.labels().size(); ++i) {
        const std::int64_t turns = trees.turnsOf(i);
        if (turns == 0) continue;
        moves.labels.push_back(trees.labels()[i]);
        moves.turns.push_back(turns);
    }
    return moves;
}

// The turns of every pixel of one frame: those of its label's move, after the labels
// spread into component 0 within reach; 0 where nothing moves.
void writeFrameTurns(const FrameMoves &moves, const std::int32_t *labels,
                     const unsigned char *included, std::int64_t height, std::int64_t width,
                     std::int64_t reach, std::int64_t *turns) {
    const std::int64_t pixels = height * width;
    std::fill(turns, turns + pixels, std::int64_t{0});
    if (moves.labels.empty()) return;
    std::vector<std::int32_t> attached(labels, labels + pixels);
    attachZeroPixels(attached, included, height, width, reach);
    // Neighbours mostly share a label: the last one looked up is kept.
    std::int32_t lastLabel = 0;
    std::int64_t lastTurns = 0;
    for (std::int64_t i = 0; i < pixels; ++i) {
        const std::int32_t label = attached[static_cast<std::size_t>(i)];
        if (!included[i] || label <= 0) continue;
        if (label != lastLabel) {
            const auto at = std::lower_bound(moves.labels.begin(), moves.labels.end(), label);
            lastLabel = label;
            lastTurns = at != moves.labels.end() && *at == label
                            ? moves.turns[static_cast<std::size_t>(at - moves.labels.begin())]
                            : 0;
        }
        turns[i] = lastTurns;
    }
}

}  // namespace
}  // namespace phasemerge

extern "C" {

int phasemergeBridges(const double *values, const int32_t *labels, const unsigned char *included,
                      int64_t frames, int64_t height, int64_t width,
                      const PhasemergeBridgeSettings *settings, int64_t *turns,
                      PhasemergeBridge *taken, int64_t capacity, int64_t *takenCount) {
    if (!values || !labels || !included || !settings || !turns || !takenCount ||
        (capacity > 0 && !taken) || capacity < 0 || frames < 0 || height < 0 || width < 0 ||
        !phasemerge::settingsAreValid(*settings)) {
        return PHASEMERGE_BAD_REQUEST;
    }
    if (height > 0 && width > INT64_MAX / height) return PHASEMERGE_BAD_REQUEST;
    const int64_t pixels = height * width;
    if (frames > 0 && pixels > INT64_MAX / frames) return PHASEMERGE_BAD_REQUEST;
    try {
        // Every frame's bridges first, so that too little room writes nothing.
        std::vector<PhasemergeBridge> found;
        std::vector<phasemerge::FrameMoves> moves;
        for (int64_t k = 0; k < frames; ++k) {
            moves.push_back(phasemerge::bridgesOfFrame(values + k * pixels, labels + k * pixels, k,
                                                       height, width, *settings, found));
        }
        if (static_cast<int64_t>(found.size()) > capacity) return PHASEMERGE_BAD_REQUEST;
        for (int64_t k = 0; k < frames; ++k) {
            phasemerge::writeFrameTurns(moves[static_cast<std::size_t>(k)], labels + k * pixels,
                                        included + k * pixels, height, width, settings->reach,
                                        turns + k * pixels);
        }
        std::copy(found.begin(), found.end(), taken);
        *takenCount = static_cast<int64_t>(found.size());
        return PHASEMERGE_OK;
    } catch (...) {
        return PHASEMERGE_NO_MEMORY;
    }
}

}  // extern "C"
