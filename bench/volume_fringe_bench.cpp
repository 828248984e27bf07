// The fringe guide of a volume beside the box guide of the same window, side by side in
// one process:
//
//   volume_fringe_bench SIDE THREADS [REPEATS [WINDOW]]
//
// On a SIDE^3 volume of steep fringes (a quadratic phase whose gradient rises to 2 rad
// per voxel along each axis, 0.7 rad of noise) it times both guides (default K = 5), each
// the fastest of REPEATS runs (default 3), taking turns, on one thread and on THREADS
// threads, and checks that the fringe guide gives the same bits on both ("DIFFERENT
// RESULT" otherwise). One JSON object per line: seconds, nanoseconds per voxel, and the
// fringe guide's time over the box guide's.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "engine.h"
#include "fringe_guide.h"

namespace {

struct Volume {
    std::int64_t side;
    std::vector<float> phase;
    std::vector<unsigned char> mask;
    phasemerge::Geometry geometry() const {
        phasemerge::Geometry g;
        g.width = g.height = g.depth = side;
        return g;
    }
};

Volume steepVolume(std::int64_t side) {
    Volume v{side, {}, {}};
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0.0, 0.7);
    for (std::int64_t z = 0; z < side; ++z) {
        for (std::int64_t y = 0; y < side; ++y) {
            for (std::int64_t x = 0; x < side; ++x) {
                const double truth = static_cast<double>(x * x + y * y + z * z) / static_cast<double>(side);
                v.phase.push_back(static_cast<float>(std::remainder(truth + noise(rng), 2.0 * M_PI)));
                v.mask.push_back(0);
            }
        }
    }
    return v;
}

double timeOf(const Volume &v, std::int32_t window, bool fringe, int threads, std::vector<float> &guide) {
    guide.assign(v.phase.size(), 0.0f);
    const auto start = std::chrono::steady_clock::now();
    const bool taken = fringe ? phasemerge::volumeFringeGuide(v.phase.data(), v.mask.data(), v.geometry(), window,
                                                              guide.data(), threads)
                              : phasemerge::smoothPhases(v.phase.data(), v.mask.data(), v.geometry(), window,
                                                         guide.data(), threads);
    if (!taken) {
        std::fprintf(stderr, "the guide refused its scratch\n");
        std::exit(1);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: volume_fringe_bench SIDE THREADS [REPEATS [WINDOW]]\n");
        return 2;
    }
    const std::int64_t side = std::atoll(argv[1]);
    const int threads = std::atoi(argv[2]);
    const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const std::int32_t window = argc > 4 ? std::atoi(argv[4]) : 5;
    const Volume v = steepVolume(side);
    const double voxels = static_cast<double>(v.phase.size());
    std::vector<float> reference;
    for (const int t : {1, threads}) {
        double best[2] = {1e300, 1e300};
        std::vector<float> guide;
        for (int k = 0; k < repeats; ++k) {
            for (const bool fringe : {false, true}) {
                best[fringe] = std::min(best[fringe], timeOf(v, window, fringe, t, guide));
                if (!fringe) continue;
                if (reference.empty()) reference = guide;
                if (std::memcmp(reference.data(), guide.data(), guide.size() * sizeof(float)) != 0) {
                    std::printf("DIFFERENT RESULT threads %d\n", t);
                    return 1;
                }
            }
        }
        std::printf("{\"side\": %lld, \"window\": %d, \"threads\": %d, \"box_s\": %.4f, \"fringe_s\": %.4f, "
                    "\"box_ns_per_voxel\": %.1f, \"fringe_ns_per_voxel\": %.1f, \"ratio\": %.2f}\n",
                    static_cast<long long>(side), window, t, best[0], best[1], 1e9 * best[0] / voxels,
                    1e9 * best[1] / voxels, best[1] / best[0]);
    }
    return 0;
}
