// The lanes of the fringe guide's row sums: GUIDE_LANES (or, with AVX-512, WIDE8_LANES)
// adjacent pixels of a row at once, lane k for pixel c + k, in a portable record of plain
// doubles or, where the compiler has vector types, in one vector register; and the choice
// between them at run time.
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
constexpr int WIDE8_LANES = 8;
static_assert(WIDE8_LANES <= MAX_FRINGE_LANES, "the rows' pads hold the widest lanes");

// Plain C++: the same lanes as an array, for any compiler and processor.
template <int N>
struct PlainLanesOf {
    double v[N];
};
template <int N>
inline PlainLanesOf<N> operator+(PlainLanesOf<N> a, PlainLanesOf<N> b) {
    for (int k = 0; k < N; ++k) a.v[k] += b.v[k];
    return a;
}
template <int N>
inline PlainLanesOf<N> operator-(PlainLanesOf<N> a, PlainLanesOf<N> b) {
    for (int k = 0; k < N; ++k) a.v[k] -= b.v[k];
    return a;
}
template <int N>
inline PlainLanesOf<N> operator*(PlainLanesOf<N> a, PlainLanesOf<N> b) {
    for (int k = 0; k < N; ++k) a.v[k] *= b.v[k];
    return a;
}
using PlainLanes = PlainLanesOf<GUIDE_LANES>;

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
// Eight doubles in one AVX-512 register, for the processors that have them: the same
// operators inside a function built for AVX-512.
typedef double WideLanes8 __attribute__((vector_size(WIDE8_LANES * sizeof(double))));
#define PHASEMERGE_GUIDE_WIDE8_TARGET __attribute__((target("avx512f")))
inline bool wide8LanesRun() { return widestFringeLanes() == FringeLanes::avx512; }
#else
#define PHASEMERGE_GUIDE_WIDE_TARGET
#define PHASEMERGE_GUIDE_WIDE8_TARGET
#define PHASEMERGE_GUIDE_INLINE inline
inline bool wideLanesRun() { return false; }
inline bool wide8LanesRun() { return false; }
#endif

// The lanes a vector type holds.
template <class V>
constexpr int lanesOf() {
    return static_cast<int>(sizeof(V) / sizeof(double));
}

// Unaligned loads and stores of a vector's doubles (through references: a vector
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
