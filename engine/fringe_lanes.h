// Lanes of doubles for the fringe sums: several pixels of one row summed side by side,
// lane k holding pixel c + k, and which lane width the processor runs.
//
// A demodulated box sum is a sum of products of integers (phasors and factors of at
// most FRINGE_SCALE + 1/sqrt(2) in magnitude, fringe_guide.h), so every partial sum
// that stays below 2^53 is exact in double precision, in any order and with or without
// fused multiply-adds: the lanes give the integers of the scalar sums bit for bit.
#ifndef PHASEMERGE_FRINGE_LANES_H
#define PHASEMERGE_FRINGE_LANES_H

#include <cstdint>

#include "fringe_guide.h"

namespace phasemerge {

// The widest lanes any path uses: rows and factor tables carry MAX_FRINGE_LANES - 1
// zeros past their last box, so a group of lanes never reads past them.
constexpr int MAX_FRINGE_LANES = 8;

enum class FringeLanes { portable, avx2, avx512 };

// The widest lanes this processor runs (portable where it has no AVX2 and FMA).
inline FringeLanes widestFringeLanes() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    if (__builtin_cpu_supports("avx512f")) return FringeLanes::avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return FringeLanes::avx2;
#endif
    return FringeLanes::portable;
}

// The pixels a group of lanes holds (the portable path keeps four).
inline int laneCountOf(FringeLanes lanes) {
    return lanes == FringeLanes::avx512 ? 8 : 4;
}

// The terms of one box that a double may sum exactly: each demodulated term z F_x F_y
// is below (FRINGE_SCALE + 1)^3 < 2^45 in magnitude, and so is the sum of the absolute
// values of its real (or imaginary) parts (Cauchy-Schwarz), so any partial sum of
// 256 terms stays below 2^53. A box of more terms is summed in blocks of whole rows,
// each converted to 64-bit integers.
constexpr std::int64_t EXACT_DEMODULATED_TERMS = 256;
static_assert((FRINGE_SCALE + 1.0) * (FRINGE_SCALE + 1.0) * (FRINGE_SCALE + 1.0) *
                      static_cast<double>(EXACT_DEMODULATED_TERMS) <=
                  9007199254740992.0,
              "a block of demodulated terms must stay below 2^53");

}  // namespace phasemerge

#endif  // PHASEMERGE_FRINGE_LANES_H
