// The fringe pass alone, by each row path, side by side in one process:
//
//   fringe_bench SIDE THREADS [REPEATS [PATH]]
//
// On SIDE x SIDE images of steep fringes (a quadratic phase whose gradient along x rises
// to 2.5 rad per pixel, 0.1 rad per pixel along y, 0.3 rad of noise) and of a noisy
// smooth surface (0.4 rad) cut by a decorrelated band a tenth of the width wide, it
// times "auto" (windows 3 .. 9, the band's second pass included) and the fringe guide of
// K = 5 and K = 9, by the lanes (eight with AVX-512), four lanes in vector registers, the
// plain lanes and pixel by pixel, on one thread and
// on THREADS threads; the fastest of REPEATS - 1 runs (default 4) of the guide alone, as
// the unwrapping asks for it, taking turns, then one run with the noise and the windows.
// Every output is compared with the pixel-by-pixel path's bit for bit ("DIFFERENT
// RESULT" otherwise). One JSON object per line; "ratio" is the pixel-by-pixel time over the
// path's. With PATH (0 per pixel, 1 plain lanes, 2 four lanes, 3 lanes) that path alone, "auto" on the
// steep fringes on one thread (for a profiler).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fringe_guide.h"

namespace {

struct Image {
    const char *name;
    std::int64_t side;
    std::vector<float> phase;
    std::vector<unsigned char> mask;
};

float wrapped(double phase) { return static_cast<float>(std::remainder(phase, 2.0 * M_PI)); }

Image steepFringes(std::int64_t side) {
    Image image{"steep fringes", side, {}, {}};
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 0.3);
    for (std::int64_t r = 0; r < side; ++r) {
        for (std::int64_t c = 0; c < side; ++c) {
            const double x = static_cast<double>(c);
            image.phase.push_back(wrapped(2.5 * x * x / (2.0 * side) + 0.1 * r + noise(rng)));
            image.mask.push_back(0);
        }
    }
    return image;
}

Image band(std::int64_t side) {
    Image image{"band", side, {}, {}};
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0.0, 0.4);
    std::uniform_real_distribution<double> uniform(-M_PI, M_PI);
    const std::int64_t first = side * 9 / 20, last = first + side / 10;
    for (std::int64_t r = 0; r < side; ++r) {
        for (std::int64_t c = 0; c < side; ++c) {
            const double x = static_cast<double>(c) / side, y = static_cast<double>(r) / side;
            const double surface = 40.0 * (x * x + 0.5 * y + 0.3 * std::sin(3.0 * x + 2.0 * y));
            image.phase.push_back(c >= first && c < last ? static_cast<float>(uniform(rng))
                                                         : wrapped(surface + noise(rng)));
            image.mask.push_back(0);
        }
    }
    return image;
}

struct Outputs {
    std::vector<float> guide, noise;
    std::vector<std::int8_t> windows;
};

// The guide alone, as the unwrapping asks for it; with `withNoise` the noise and the
// windows too.
double timeOf(const Image &image, std::int32_t window, bool chooseWindow, phasemerge::FringeRowPath path,
              int threads, Outputs &out, bool withNoise) {
    const std::size_t n = image.phase.size();
    out.guide.assign(n, 0.0f);
    out.noise.assign(n, 0.0f);
    out.windows.assign(n, 0);
    phasemerge::FringeRequest request;
    request.window = window;
    request.chooseWindow = chooseWindow;
    request.guide = out.guide.data();
    if (withNoise) {
        request.noise = out.noise.data();
        request.windows = out.windows.data();
    }
    request.rowPath = path;
    phasemerge::Geometry g;
    g.width = image.side;
    g.height = image.side;
    const auto start = std::chrono::steady_clock::now();
    if (!phasemerge::fringeGuide(image.phase.data(), image.mask.data(), g, request, threads)) {
        std::fprintf(stderr, "fringe pass refused its scratch\n");
        std::exit(1);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool same(const Outputs &a, const Outputs &b) {
    return a.windows == b.windows &&
           std::memcmp(a.guide.data(), b.guide.data(), a.guide.size() * sizeof(float)) == 0 &&
           std::memcmp(a.noise.data(), b.noise.data(), a.noise.size() * sizeof(float)) == 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: fringe_bench SIDE THREADS [REPEATS]\n");
        return 2;
    }
    const std::int64_t side = std::atoll(argv[1]);
    const int threads = std::atoi(argv[2]);
    const int repeats = argc > 3 ? std::atoi(argv[3]) : 4;
    if (argc > 4) {
        const int p = std::atoi(argv[4]);
        Outputs out;
        const phasemerge::FringeRowPath path = p == 0   ? phasemerge::FringeRowPath::perPixel
                                               : p == 1 ? phasemerge::FringeRowPath::plainLanes
                                               : p == 2 ? phasemerge::FringeRowPath::fourLanes
                                                        : phasemerge::FringeRowPath::lanes;
        const Image image = steepFringes(side);
        for (int k = 0; k < repeats; ++k) std::printf("%.4f\n", timeOf(image, 9, true, path, 1, out, false));
        return 0;
    }
    const Image images[] = {steepFringes(side), band(side)};
    struct Mode {
        const char *name;
        std::int32_t window;
        bool chooseWindow;
    } const modes[] = {{"auto", 9, true}, {"fringe 5", 5, false}, {"fringe 9", 9, false}};
    const phasemerge::FringeRowPath paths[] = {phasemerge::FringeRowPath::perPixel,
                                               phasemerge::FringeRowPath::plainLanes,
                                               phasemerge::FringeRowPath::fourLanes,
                                               phasemerge::FringeRowPath::lanes};
    constexpr int PATHS = sizeof paths / sizeof paths[0];
    const char *pathNames[] = {"per pixel", "plain lanes", "four lanes", "lanes"};
    int failures = 0;
    for (const Image &image : images) {
        for (const Mode &mode : modes) {
            for (const int t : {1, threads}) {
                double best[PATHS];
                std::fill(best, best + PATHS, 1e300);
                // Every round but the last times the guide alone (the last, with the noise
                // and the windows, only compares).
                Outputs expected, out;
                for (int k = 0; k < repeats; ++k) {
                    for (int p = 0; p < PATHS; ++p) {
                        const bool timed = k < repeats - 1 || repeats == 1;
                        // The outputs the guide does not need, in the last round.
                        const double seconds = timeOf(image, mode.window, mode.chooseWindow, paths[p], t,
                                                      p == 0 ? expected : out, k == repeats - 1 && repeats > 1);
                        if (timed) best[p] = std::min(best[p], seconds);
                        if (p > 0 && !same(out, expected)) {
                            std::printf("DIFFERENT RESULT: %s %s %s\n", image.name, mode.name, pathNames[p]);
                            ++failures;
                        }
                    }
                }
                for (int p = 0; p < PATHS; ++p) {
                    std::printf("{\"image\": \"%s\", \"side\": %lld, \"mode\": \"%s\", \"threads\": %d, "
                                "\"path\": \"%s\", \"seconds\": %.4f, \"ratio\": %.2f}\n",
                                image.name, static_cast<long long>(side), mode.name, t, pathNames[p], best[p],
                                best[0] / best[p]);
                }
                std::fflush(stdout);
            }
        }
    }
    return failures == 0 ? 0 : 1;
}
