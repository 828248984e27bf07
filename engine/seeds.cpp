// The seed generator: glibc's additive-feedback rand() (TYPE_3) reproduced, with a jump
// ahead so that blocks of pixels draw their seed scores in parallel.
#include <array>
#include <cstdint>
#include <cstdlib>

#include "seeds.h"

namespace phasemerge {

SeedSource SeedSource::libcRand() { return SeedSource(); }

// glibc's srand(): the state is filled by the Park-Miller step 16807 x mod (2^31 - 1),
// computed with Schrage's split, then 310 outputs are discarded.
SeedSource SeedSource::seeded(unsigned int seed) {
    SeedSource source;
    source.useLibc_ = false;
    if (seed == 0) seed = 1;
    std::int32_t word = static_cast<std::int32_t>(seed);
    source.state_[0] = word;
    for (int i = 1; i < 31; ++i) {
        const long long hi = word / 127773;
        const long long lo = word % 127773;
        word = static_cast<std::int32_t>(16807 * lo - 2836 * hi);
        if (word < 0) word += 2147483647;
        source.state_[i] = word;
    }
    source.front_ = 3;
    source.rear_ = 0;
    for (int i = 0; i < 310; ++i) source.nextLocal();
    return source;
}

int SeedSource::nextLocal() {
    const std::uint32_t sum = static_cast<std::uint32_t>(state_[front_]) +
                              static_cast<std::uint32_t>(state_[rear_]);
    state_[front_] = static_cast<std::int32_t>(sum);
    front_ = front_ + 1 == 31 ? 0 : front_ + 1;
    rear_ = rear_ + 1 == 31 ? 0 : rear_ + 1;
    return static_cast<int>(sum >> 1);
}

namespace {

// The generator's words obey w[n] = w[n - 31] + w[n - 3] mod 2^32, a linear recurrence
// whose characteristic polynomial x^31 - x^28 - 1 is monic, so polynomials reduce modulo
// it over Z/2^32 as over a field. If x^k = sum c[j] x^j modulo it, then the word k
// places after any window of 31 consecutive words is sum c[j] w[j] over that window.
constexpr int GENERATOR_DEGREE = 31;
constexpr int GENERATOR_SEPARATION = 3;
using JumpPolynomial = std::array<std::uint32_t, GENERATOR_DEGREE>;

JumpPolynomial multiplyModulo(const JumpPolynomial &a, const JumpPolynomial &b) {
    std::uint32_t product[2 * GENERATOR_DEGREE - 1] = {};
    for (int i = 0; i < GENERATOR_DEGREE; ++i) {
        if (a[i] == 0) continue;
        for (int j = 0; j < GENERATOR_DEGREE; ++j) product[i + j] += a[i] * b[j];
    }
    // x^d = x^(d - 3) + x^(d - 31) for d >= 31; from the top down, so every term that
    // lands at 31 or above is reduced in turn.
    for (int d = 2 * GENERATOR_DEGREE - 2; d >= GENERATOR_DEGREE; --d) {
        product[d - GENERATOR_SEPARATION] += product[d];
        product[d - GENERATOR_DEGREE] += product[d];
    }
    JumpPolynomial result;
    for (int j = 0; j < GENERATOR_DEGREE; ++j) result[j] = product[j];
    return result;
}

// x^k modulo the characteristic polynomial, by square-and-multiply.
JumpPolynomial powerOfX(std::uint64_t k) {
    JumpPolynomial result{};
    result[0] = 1;
    JumpPolynomial square{};
    square[1] = 1;
    while (k != 0) {
        if (k & 1u) result = multiplyModulo(result, square);
        k >>= 1;
        if (k != 0) square = multiplyModulo(square, square);
    }
    return result;
}

// Below this many draws stepping is cheaper than a jump.
constexpr std::uint64_t SHORTEST_JUMP = 2048;

}  // namespace

void SeedSource::skip(std::uint64_t count) {
    if (useLibc_ || count < SHORTEST_JUMP) {
        for (std::uint64_t i = 0; i < count; ++i) next();
        return;
    }
    // The window oldest first, extended by 30 words so that each of the 31 words of the
    // new window is one dot product with the jump coefficients.
    std::uint32_t words[2 * GENERATOR_DEGREE - 1];
    for (int j = 0; j < GENERATOR_DEGREE; ++j) {
        words[j] = static_cast<std::uint32_t>(state_[(front_ + j) % GENERATOR_DEGREE]);
    }
    for (int j = GENERATOR_DEGREE; j < 2 * GENERATOR_DEGREE - 1; ++j) {
        words[j] = words[j - GENERATOR_DEGREE] + words[j - GENERATOR_SEPARATION];
    }
    const JumpPolynomial c = powerOfX(count);
    for (int i = 0; i < GENERATOR_DEGREE; ++i) {
        std::uint32_t sum = 0;
        for (int j = 0; j < GENERATOR_DEGREE; ++j) sum += c[j] * words[i + j];
        state_[i] = static_cast<std::int32_t>(sum);
    }
    // Oldest word at slot 0: the next draw overwrites it and reads the word 3 before it.
    front_ = 0;
    rear_ = GENERATOR_DEGREE - GENERATOR_SEPARATION;
}

void SeedSource::drawSeedScores(float *reliability, std::int64_t count) {
    if (useLibc_) {
        for (std::int64_t i = 0; i < count; ++i) reliability[i] = seedScore(std::rand());
        return;
    }
    std::uint32_t state[GENERATOR_DEGREE];
    for (int j = 0; j < GENERATOR_DEGREE; ++j) state[j] = static_cast<std::uint32_t>(state_[j]);
    int front = front_;
    int rear = rear_;
    for (std::int64_t i = 0; i < count; ++i) {
        const std::uint32_t sum = state[front] + state[rear];
        state[front] = sum;
        front = front + 1 == GENERATOR_DEGREE ? 0 : front + 1;
        rear = rear + 1 == GENERATOR_DEGREE ? 0 : rear + 1;
        reliability[i] = seedScore(static_cast<int>(sum >> 1));
    }
    for (int j = 0; j < GENERATOR_DEGREE; ++j) state_[j] = static_cast<std::int32_t>(state[j]);
    front_ = front;
    rear_ = rear;
}

}  // namespace phasemerge
