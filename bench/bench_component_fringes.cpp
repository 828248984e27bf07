// Times the trust components' fringe sums (engine/component_fringes.h) on steep noisy
// fringes with the widest lanes the processor runs, with four lanes and with the
// portable lanes, in one run so that the ratios are comparable, and checks that every
// path gives the same bits.
// Built with the C++ tests (make cpp-test, which also runs it once on 64 x 64) and with
// make bench; run it as
//   build/cpp/bench/bench_component_fringes [side] [threads]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "component_fringes.h"
#include "engine.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Outputs {
    std::vector<float> guide, noise, rateX, rateY, wideNoise;
    explicit Outputs(std::size_t n) : guide(n), noise(n), rateX(n), rateY(n), wideNoise(n) {}
    bool sameBits(const Outputs &o) const {
        const std::vector<float> *a[] = {&guide, &noise, &rateX, &rateY, &wideNoise};
        const std::vector<float> *b[] = {&o.guide, &o.noise, &o.rateX, &o.rateY, &o.wideNoise};
        for (int k = 0; k < 5; ++k) {
            if (std::memcmp(a[k]->data(), b[k]->data(), a[k]->size() * sizeof(float)) != 0) return false;
        }
        return true;
    }
};

// The best of `repeats` calls, in seconds.
double timeFringes(const std::vector<float> &wrapped, const std::vector<unsigned char> &mask,
                   const phasemerge::Geometry &g, bool portable, bool four, int threads,
                   int repeats, Outputs &out) {
    phasemerge::ComponentFringeRequest request;
    request.guide = out.guide.data();
    request.noise = out.noise.data();
    request.rateX = out.rateX.data();
    request.rateY = out.rateY.data();
    request.wideNoise = out.wideNoise.data();
    request.portableRows = portable;
    request.fourLanes = four;
    double best = 1e300;
    for (int k = 0; k < repeats; ++k) {
        const Clock::time_point start = Clock::now();
        if (!phasemerge::componentFringes(wrapped.data(), mask.data(), g, request, threads)) {
            std::printf("allocation refused\n");
            std::exit(1);
        }
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main(int argc, char **argv) {
    const int side = argc > 1 ? std::atoi(argv[1]) : 1024;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 1;
    const int repeats = side >= 512 ? 3 : 1;
    // Fringes steepening to about 2 rad per pixel along x, with 0.6 rad of noise.
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 0.6);
    std::vector<float> wrapped(static_cast<std::size_t>(side) * side);
    for (int r = 0; r < side; ++r) {
        for (int c = 0; c < side; ++c) {
            const double v = 1.0 / side * c * c + 0.4 * r + noise(rng);
            wrapped[static_cast<std::size_t>(r) * side + c] = static_cast<float>(std::atan2(std::sin(v), std::cos(v)));
        }
    }
    std::vector<unsigned char> mask(wrapped.size(), 0);
    phasemerge::Geometry g;
    g.width = side;
    g.height = side;
    Outputs widest(wrapped.size()), four(wrapped.size()), portable(wrapped.size());
    const double tWidest = timeFringes(wrapped, mask, g, false, false, threads, repeats, widest);
    const double tFour = timeFringes(wrapped, mask, g, false, true, threads, repeats, four);
    const double tPortable = timeFringes(wrapped, mask, g, true, false, threads, repeats, portable);
    std::printf("component fringes %d x %d, %d threads: widest lanes %.4f s, four lanes %.4f s, "
                "portable %.4f s; portable / widest %.2f\n",
                side, side, threads, tWidest, tFour, tPortable, tPortable / tWidest);
    if (!widest.sameBits(portable) || !four.sameBits(portable)) {
        std::printf("DIFFERENT RESULT\n");
        return 1;
    }
    return 0;
}
