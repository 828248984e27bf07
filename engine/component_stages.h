// The stages of the trust components that follow the fringe sums (components.cpp): the
// box sums of the unwrapped phase along a row, and the labels of the components from
// the pixels' states. Each comes twice: the fast form the components use, and a plain
// one, kept as its definition; the tests hold the two equal, bit for bit.
#ifndef PHASEMERGE_COMPONENT_STAGES_H
#define PHASEMERGE_COMPONENT_STAGES_H

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine.h"

namespace phasemerge {

// Sums over a box of clear pixels: their unwrapped phases, their count, and the sums of
// their columns and rows.
struct BoxTotals {
    double phase, clear, column, row;
};

// prefix[c] = the totals of the columns 0 .. c - 1 of the boxes' rows around row r
// (rows r - half .. r + half), clipped at every edge (unwrapped phases do not continue
// across a wrapped one); `unwrapped` is 0 at masked pixels. prefix holds width + 1.
void boxRowPrefixPlain(const double *unwrapped, const unsigned char *mask, const Geometry &g,
                       std::int64_t half, std::int64_t r, BoxTotals *prefix);

// boxRowPrefixPlain, bit for bit, for rows taken in any order (fastest one after the
// other): the phases of a column are summed afresh from the top row of the box down,
// as the plain form sums them, while its counts of clear pixels and of their rows,
// whole numbers, follow from the row before.
class BoxRowSums {
public:
    BoxRowSums(const double *unwrapped, const unsigned char *mask, const Geometry &g,
               std::int64_t half);
    void prefixOf(std::int64_t r, BoxTotals *prefix);

private:
    void addRow(std::int64_t rr, std::int64_t sign);

    const double *unwrapped_;
    const unsigned char *mask_;
    Geometry g_;
    std::int64_t half_;
    std::int64_t lo_ = 0, hi_ = -1;  // the rows the counts hold
    std::vector<std::int64_t> clear_, rows_;
};

// The labels of the components (phasemerge.h) from `state` (0 masked, 1 doubtful, 2
// trusted): connected over the consistent links between trusted 4-neighbours, those
// smaller than the larger of minimumSize (at least 1) and ceil(minimumFraction * clear
// pixels) set to 0 and regrown breadth first from the kept pixels in index order, then
// numbered by decreasing final size, ties by their first pixel. The same for any
// `threads` (strips of rows).
void labelComponents(const float *wrapped, const std::int32_t *turns,
                     const unsigned char *state, const Geometry &g, std::int64_t minimumSize,
                     double minimumFraction, int threads, std::int32_t *components);

// labelComponents on one thread, each step over every pixel.
void labelComponentsPlain(const float *wrapped, const std::int32_t *turns,
                          const unsigned char *state, const Geometry &g,
                          std::int64_t minimumSize, double minimumFraction,
                          std::int32_t *components);

// A turn in radians, as a double.
constexpr double TURN_RADIANS = 2.0 * 3.14159265358979323846;

// The turn split in two, so that n times either part is exact for n below 2^21 (26 and
// at most 27 significant bits): n TURN_RADIANS = n TURN_HIGH + n TURN_LOW exactly.
constexpr double TURN_HIGH = 0x1.921fb5p+2;
constexpr double TURN_LOW = TURN_RADIANS - TURN_HIGH;
static_assert(TURN_RADIANS == 0x1.921fb54442d18p+2, "the split is of this double");
constexpr double HALF_TURN = 0.5 * TURN_RADIANS;
constexpr double INVERSE_TURN = 1.0 / TURN_RADIANS;
constexpr double LARGEST_QUICK_REMAINDER = 0x1p20 * TURN_RADIANS;

// a - n TURN_RADIANS, exact for a > HALF_TURN and n within one of a / TURN_RADIANS:
// n TURN_HIGH lies within a factor 2 of a, so a less it is exact (Sterbenz), and what
// remains, a multiple of a's or the turn's last place below 4, is a double.
inline double lessTurns(double a, double n) {
    return (a - n * TURN_HIGH) - n * TURN_LOW;
}

inline bool isOddWhole(double n) { return (static_cast<std::int64_t>(n) & 1) != 0; }

// std::remainder(x, TURN_RADIANS), bit for bit, without the library call where |x| is
// below a million turns (the library's beyond, and for NaN and infinities).
inline double remainderOfTurn(double x) {
    const double a = std::fabs(x);
    if (!(a < LARGEST_QUICK_REMAINDER)) return std::remainder(x, TURN_RADIANS);
    if (a <= HALF_TURN) return x;
    // The quotient to the nearest integer (ties to even, as the processor adds below
    // 2^52), then one step where it fell on the wrong side of a half: the product with
    // the rounded inverse lies a few units in the last place from the quotient, so the
    // step is needed only next to a half, and one suffices.
    const double quotient = a * INVERSE_TURN;
    double n = (quotient + 0x1p52) - 0x1p52;
    double r = lessTurns(a, n);
    if (r > HALF_TURN || (r == HALF_TURN && isOddWhole(n))) {
        n += 1.0;
        r = lessTurns(a, n);
    } else if (r < -HALF_TURN || (r == -HALF_TURN && isOddWhole(n))) {
        n -= 1.0;
        r = lessTurns(a, n);
    }
    return x < 0.0 ? -r : r;
}

// The pixel (r + dr, c + dc) of a frame, across wrapped edges, or -1 outside.
struct Neighbours {
    std::int64_t width, height;
    bool wrapX, wrapY;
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

}  // namespace phasemerge

#endif  // PHASEMERGE_COMPONENT_STAGES_H
