// The seed scores: every pixel's score before the second differences overwrite those
// with a clear neighbourhood, drawn from the C library's rand() or from a generator of
// the call's own.
#ifndef PHASEMERGE_SEEDS_H
#define PHASEMERGE_SEEDS_H

#include <cstdint>
#include <cstdlib>

namespace phasemerge {

// Seed scores lie at or above this, far above any computed score.
constexpr double RELIABILITY_SEED_BASE = 9999999.0;

// Source of the seed scores: the C library's rand(), or a call-local copy of glibc's
// additive-feedback generator (TYPE_3: degree 31, separation 3) seeded like srand().
class SeedSource {
public:
    static SeedSource libcRand();
    static SeedSource seeded(unsigned int seed);
    bool isLibc() const { return useLibc_; }
    int next() {
        if (useLibc_) return std::rand();
        return nextLocal();
    }
    // Advances the generator by `count` draws without producing them: a jump in a
    // number of steps logarithmic in `count` for a local generator, `count` draws of
    // rand() for the C library's.
    void skip(std::uint64_t count);
    // Stores the seed scores of the next `count` draws, in order.
    void drawSeedScores(float *reliability, std::int64_t count);

private:
    int nextLocal();
    bool useLibc_ = true;
    std::int32_t state_[31] = {};
    int front_ = 3;
    int rear_ = 0;
};

inline float seedScore(int draw) {
    return static_cast<float>(RELIABILITY_SEED_BASE + static_cast<double>(draw));
}

}  // namespace phasemerge

#endif  // PHASEMERGE_SEEDS_H
