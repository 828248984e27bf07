// The compiler layer: intrinsics, prefetches, branch hints, target clones and the SSE2
// switch, each behind a macro with a plain fallback, so the engine's sources use no
// compiler extension directly.
#ifndef PHASEMERGE_COMPILER_H
#define PHASEMERGE_COMPILER_H

#include <cstdint>

// Compiler-specific intrinsics live behind these macros only.
#if defined(__GNUC__)
#define PHASEMERGE_PREFETCH_WRITE(address) __builtin_prefetch((address), 1)
#define PHASEMERGE_PREFETCH_READ(address) __builtin_prefetch((address), 0)
#define PHASEMERGE_LIKELY(x) __builtin_expect(!!(x), 1)
#define PHASEMERGE_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define PHASEMERGE_TRAILING_ZEROS(word) static_cast<unsigned>(__builtin_ctzll(word))
#define PHASEMERGE_HIGHEST_BIT(word) (63u - static_cast<unsigned>(__builtin_clzll(word)))
#if defined(__POPCNT__)
#define PHASEMERGE_POPCOUNT(word) static_cast<unsigned>(__builtin_popcountll(word))
#else
// Without the instruction the builtin is a library call; the arithmetic below is inline.
#define PHASEMERGE_POPCOUNT(word) phasemerge::popCount(word)
#endif
#else
#define PHASEMERGE_PREFETCH_WRITE(address) ((void)(address))
#define PHASEMERGE_PREFETCH_READ(address) ((void)(address))
#define PHASEMERGE_LIKELY(x) (x)
#define PHASEMERGE_UNLIKELY(x) (x)
#define PHASEMERGE_TRAILING_ZEROS(word) phasemerge::trailingZeros(word)
#define PHASEMERGE_HIGHEST_BIT(word) phasemerge::highestBit(word)
#define PHASEMERGE_POPCOUNT(word) phasemerge::popCount(word)
#endif
// A loop that vectorises is built twice, for the baseline and for AVX2, and the loader
// picks the one the processor runs (GCC on x86-64 ELF). Both do the same IEEE operations
// in the same order (no contraction), so their results are the same bits.
// Not under ThreadSanitizer: the loader calls the chooser before that runtime is up.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__ELF__) && \
    !defined(__SANITIZE_THREAD__)
#define PHASEMERGE_WIDE_VECTORS __attribute__((target_clones("avx2", "default")))
#else
#define PHASEMERGE_WIDE_VECTORS
#endif
// Four sort keys compared at once where the target has SSE2 (every x86-64).
#if defined(__SSE2__) || defined(_M_X64)
#define PHASEMERGE_SSE2 1
#include <emmintrin.h>
#endif

namespace phasemerge {

// The zero bits below the lowest set bit of a nonzero word, for compilers without the
// intrinsic.
inline unsigned trailingZeros(std::uint64_t word) {
    unsigned count = 0;
    for (; (word & 1u) == 0; word >>= 1) ++count;
    return count;
}
// The place of the highest set bit of a nonzero word, and the set bits of a word.
inline unsigned highestBit(std::uint64_t word) {
    unsigned place = 0;
    for (; word > 1; word >>= 1) ++place;
    return place;
}
inline unsigned popCount(std::uint64_t word) {
    word = word - ((word >> 1) & 0x5555555555555555ull);
    word = (word & 0x3333333333333333ull) + ((word >> 2) & 0x3333333333333333ull);
    word = (word + (word >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<unsigned>((word * 0x0101010101010101ull) >> 56);
}

}  // namespace phasemerge

#endif  // PHASEMERGE_COMPILER_H
