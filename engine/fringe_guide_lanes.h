// The lanes of the fringe guide's row sums: GUIDE_LANES adjacent pixels of a row at once,
// lane k for pixel c + k, in a portable record of plain doubles or, where the compiler
// has vector types, in one vector register; and the choice between them at run time.
//
// Every value in the lanes is an integer below 2^53 in magnitude, so sums and products
// are exact and every path gives the same bits in any order of summation.
#ifndef PHASEMERGE_FRINGE_GUIDE_LANES_H
#define PHASEMERGE_FRINGE_GUIDE_LANES_H

#include <cstring>

#include "fringe_lanes.h"
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace phasemerge {

constexpr int GUIDE_LANES = 4;

// Plain C++: the same lanes as an array, for any compiler and processor.
struct PlainLanes {
    double v[GUIDE_LANES];
};
inline PlainLanes operator+(PlainLanes a, PlainLanes b) {
    for (int k = 0; k < GUIDE_LANES; ++k) a.v[k] += b.v[k];
    return a;
}
inline PlainLanes operator-(PlainLanes a, PlainLanes b) {
    for (int k = 0; k < GUIDE_LANES; ++k) a.v[k] -= b.v[k];
    return a;
}
inline PlainLanes operator*(PlainLanes a, PlainLanes b) {
    for (int k = 0; k < GUIDE_LANES; ++k) a.v[k] *= b.v[k];
    return a;
}

// GCC and clang: a vector of four doubles, whose operators the compiler maps to one
// AVX2 instruction each inside a function built for AVX2 (the kernels are inlined into
// such a function, see PHASEMERGE_GUIDE_WIDE_TARGET).
#if defined(__GNUC__) && defined(__x86_64__)
#define PHASEMERGE_GUIDE_WIDE_LANES 1
typedef double WideLanes __attribute__((vector_size(GUIDE_LANES * sizeof(double))));
#define PHASEMERGE_GUIDE_WIDE_TARGET __attribute__((target("avx2")))
#define PHASEMERGE_GUIDE_INLINE inline __attribute__((always_inline))
// Whether the processor runs the wide lanes (fringe_lanes.h decides for every fringe pass).
inline bool wideLanesRun() { return widestFringeLanes() != FringeLanes::portable; }
#else
#define PHASEMERGE_GUIDE_INLINE inline
inline bool wideLanesRun() { return false; }
#endif

// Unaligned loads and stores of GUIDE_LANES doubles (through references: a vector
// passed by value would take a calling convention that differs between targets).
template <class V>
PHASEMERGE_GUIDE_INLINE void loadLanes(V &v, const double *p) {
    std::memcpy(&v, p, sizeof v);
}
template <class V>
PHASEMERGE_GUIDE_INLINE void storeLanes(double *p, const V &v) {
    std::memcpy(p, &v, sizeof v);
}

}  // namespace phasemerge

#endif  // PHASEMERGE_FRINGE_GUIDE_LANES_H
