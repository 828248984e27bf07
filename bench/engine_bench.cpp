// Engine benchmark: one image, the reference engine and the engine side by side in one
// process, printed as one JSON object per line for bench/bench_engine.py.
//
//   engine_bench compare SIDE KIND THREADS [--no-reference]
//       SIDE x SIDE image of KIND (noisy | random): the reference once, the engine on one
//       thread and on THREADS threads, each with its time per stage, its whole-call time
//       and its peak memory growth; every engine output is compared with the reference's
//       bit for bit.
//   engine_bench scale WIDTH HEIGHT THREADS
//       the engine alone on a noisy image, for sizes the reference cannot hold.
//   engine_bench tiles SIDE THREADS TILE
//       a noisy image by the default order (1 and THREADS threads), the strict order
//       (THREADS threads) and in TILE x TILE tiles (1 and THREADS threads); the tiled
//       outputs are compared with the strict one bit for bit. The tiled runs report the
//       tiles' own forests as "links" and the global step as "sort".
//   engine_bench volume SIDE THREADS BLOCK [--no-whole]
//       a noisy SIDE^3 volume (the noisy image of SIDE x SIDE^2 as SIDE slices) under the
//       strict order, whole (unless --no-whole) and in BLOCK^3 blocks, on THREADS threads;
//       the blocked output is compared with the whole one bit for bit. The blocked run
//       reports the blocks' forests as "links" and the global step as "sort".
//   engine_bench tiles-best SIDE THREADS TILE REPEATS
//       the default order and the tiles on THREADS threads only, taking turns REPEATS
//       times; the fastest run of each, with its stages (the tiled run as above).
//
// Images: "noisy" is a smooth surface spanning about 60 rad plus gaussian noise of
// 0.6 rad, "random" uniformly random phase; both wrapped to [-pi, pi].
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "phasemerge.h"
#include "reference_engine.h"

namespace {

constexpr unsigned kSeed = 12345;

struct Image {
    std::int64_t width = 0, height = 0;
    std::vector<float> phase;
    std::vector<unsigned char> mask;
};

std::uint64_t splitmix(std::uint64_t &state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double uniform01(std::uint64_t &state) { return (splitmix(state) >> 11) * (1.0 / 9007199254740992.0); }

double gaussian(std::uint64_t &state) {
    const double u = uniform01(state) + 1e-300;
    const double v = uniform01(state);
    return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * M_PI * v);
}

// Rows are generated on all cores, each from its own stream, so the image does not
// depend on the thread count.
Image makeImage(const std::string &kind, std::int64_t width, std::int64_t height) {
    Image image;
    image.width = width;
    image.height = height;
    const std::size_t count = static_cast<std::size_t>(width * height);
    image.phase.resize(count);
    image.mask.assign(count, 0);
    const bool noisy = kind == "noisy";
    const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (std::int64_t r = t; r < height; r += threads) {
                std::uint64_t state = 0x1234567ull + static_cast<std::uint64_t>(r) * 0x9E37ull;
                const double y = static_cast<double>(r) / height;
                for (std::int64_t c = 0; c < width; ++c) {
                    const double x = static_cast<double>(c) / width;
                    double truth;
                    if (noisy) {
                        truth = 40 * (x - 0.5) * (x - 0.5) + 30 * std::sin(3 * y) + 10 * x * y +
                                0.6 * gaussian(state);
                    } else {
                        truth = (2 * uniform01(state) - 1) * M_PI;
                    }
                    image.phase[static_cast<std::size_t>(r * width + c)] =
                        static_cast<float>(std::atan2(std::sin(truth), std::cos(truth)));
                }
            }
        });
    }
    for (std::thread &thread : pool) thread.join();
    return image;
}

// Peak resident memory since the last reset, from the kernel's high-water mark.
long long residentKiB(const char *field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field));
    }
    return -1;
}

// Resets the high-water mark to the present resident size and returns that size.
long long resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return residentKiB("VmRSS:");
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Run {
    double seconds = 0;
    double bytesPerPixel = 0;
    phasemerge::StageTimes stages;
    int status = -1;
};

Run runEngine(const Image &image, std::vector<float> &out, int threads, bool strict = false,
              std::int64_t tile = 0) {
    phasemerge::FrameArrays frame{image.phase.data(), image.mask.data(), out.data(), nullptr,
                                  nullptr, phasemerge::Geometry{}, false};
    if (strict) {
        frame.order = PHASEMERGE_ORDER_STRICT;
        frame.offsets = PHASEMERGE_OFFSETS_REGION_FIRST_PIXEL;
        frame.tileHeight = frame.tileWidth = tile;
    }
    frame.geometry.width = image.width;
    frame.geometry.height = image.height;
    Run run;
    const long long base = resetPeak();
    const double start = now();
    run.status = phasemerge::unwrapFrame(frame, phasemerge::SeedSource::seeded(kSeed), threads,
                                         &run.stages);
    run.seconds = now() - start;
    run.bytesPerPixel = (residentKiB("VmHWM:") - base) * 1024.0 / (image.width * image.height);
    return run;
}

// A volume of image.height / depth slices under the strict order; blocks of block^3
// voxels, or the whole volume for 0.
Run runVolume(const Image &image, std::vector<float> &out, std::int64_t depth, int threads, std::int64_t block) {
    phasemerge::FrameArrays frame{image.phase.data(), image.mask.data(), out.data(), nullptr,
                                  nullptr, phasemerge::Geometry{}, false};
    frame.order = PHASEMERGE_ORDER_STRICT;
    frame.offsets = PHASEMERGE_OFFSETS_REGION_FIRST_PIXEL;
    frame.tileDepth = frame.tileHeight = frame.tileWidth = block;
    frame.geometry.width = image.width;
    frame.geometry.height = image.height / depth;
    frame.geometry.depth = depth;
    Run run;
    const long long base = resetPeak();
    const double start = now();
    run.status = phasemerge::unwrapFrame(frame, phasemerge::SeedSource::seeded(kSeed), threads, &run.stages);
    run.seconds = now() - start;
    run.bytesPerPixel = (residentKiB("VmHWM:") - base) * 1024.0 / (image.width * image.height);
    return run;
}

Run runReference(const Image &image, std::vector<float> &out) {
    Run run;
    const long long base = resetPeak();
    const double start = now();
    run.status = reference_unwrap2DExtended(image.phase.data(), out.data(), image.mask.data(),
                                            static_cast<int>(image.width), static_cast<int>(image.height),
                                            0, 0, 1, kSeed, nullptr, nullptr);
    run.seconds = now() - start;
    run.bytesPerPixel = (residentKiB("VmHWM:") - base) * 1024.0 / (image.width * image.height);
    return run;
}

std::string stagesJson(const phasemerge::StageTimes &s) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "{\"score\": %.4f, \"links\": %.4f, \"sort\": %.4f, \"merge\": %.4f, "
                  "\"labels\": %.4f, \"output\": %.4f}",
                  s.score, s.links, s.sort, s.merge, s.labels, s.output);
    return text;
}

std::string runJson(const Run &run) {
    char text[128];
    std::snprintf(text, sizeof text, "{\"seconds\": %.4f, \"bytes_per_pixel\": %.2f, \"status\": %d, ",
                  run.seconds, run.bytesPerPixel, run.status);
    return std::string(text) + "\"stages\": " + stagesJson(run.stages) + "}";
}

bool sameBits(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

int compare(std::int64_t side, const std::string &kind, int threads, bool withReference) {
    const Image image = makeImage(kind, side, side);
    const std::size_t count = image.phase.size();
    std::vector<float> expected(count, 0.0f), one(count, 0.0f), many(count, 0.0f);
    Run reference;
    if (withReference) reference = runReference(image, expected);
    const Run single = runEngine(image, one, 1);
    const Run parallel = runEngine(image, many, threads);
    const bool identical = sameBits(one, many) && (!withReference || sameBits(expected, one));
    std::printf("{\"side\": %lld, \"kind\": \"%s\", \"threads\": %d, \"identical\": %s, "
                "\"reference\": %s, \"engine_1\": %s, \"engine_n\": %s}\n",
                static_cast<long long>(side), kind.c_str(), threads, identical ? "true" : "false",
                withReference ? runJson(reference).c_str() : "null", runJson(single).c_str(),
                runJson(parallel).c_str());
    return identical && single.status == 0 && parallel.status == 0 ? 0 : 1;
}

int scale(std::int64_t width, std::int64_t height, int threads) {
    const double start = now();
    const Image image = makeImage("noisy", width, height);
    std::vector<float> out(image.phase.size(), 0.0f);
    const double made = now() - start;
    const long long before = residentKiB("VmRSS:");
    const Run run = runEngine(image, out, threads);
    std::printf("{\"width\": %lld, \"height\": %lld, \"threads\": %d, \"make_seconds\": %.1f, "
                "\"resident_before_gib\": %.2f, \"peak_gib\": %.2f, \"engine\": %s}\n",
                static_cast<long long>(width), static_cast<long long>(height), threads, made,
                before / 1048576.0, residentKiB("VmHWM:") / 1048576.0, runJson(run).c_str());
    return run.status == 0 ? 0 : 1;
}

int tiles(std::int64_t side, int threads, std::int64_t tile) {
    const Image image = makeImage("noisy", side, side);
    const std::size_t count = image.phase.size();
    std::vector<float> plain(count), strict(count), tiledOne(count), tiledMany(count);
    const Run plainOne = runEngine(image, plain, 1);
    const Run plainMany = runEngine(image, plain, threads);
    const Run strictMany = runEngine(image, strict, threads, true);
    const Run one = runEngine(image, tiledOne, 1, true, tile);
    const Run many = runEngine(image, tiledMany, threads, true, tile);
    const bool identical = sameBits(strict, tiledOne) && sameBits(strict, tiledMany);
    std::printf("{\"side\": %lld, \"threads\": %d, \"tile\": %lld, \"identical\": %s, "
                "\"default_1\": %s, \"default_n\": %s, \"strict_n\": %s, \"tiled_1\": %s, "
                "\"tiled_n\": %s}\n",
                static_cast<long long>(side), threads, static_cast<long long>(tile),
                identical ? "true" : "false", runJson(plainOne).c_str(), runJson(plainMany).c_str(),
                runJson(strictMany).c_str(), runJson(one).c_str(), runJson(many).c_str());
    return identical ? 0 : 1;
}

int volume(std::int64_t side, int threads, std::int64_t block, bool whole) {
    const Image image = makeImage("noisy", side, side * side);
    const std::size_t count = image.phase.size();
    std::vector<float> strict(count), blocked(count);
    const Run strictMany = whole ? runVolume(image, strict, side, threads, 0) : Run{};
    const Run many = runVolume(image, blocked, side, threads, block);
    const bool identical = !whole || sameBits(strict, blocked);
    // The blocked result's bits, for runs of other builds to compare.
    std::uint64_t digest = 1469598103934665603ull;
    for (float v : blocked) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        digest = (digest ^ bits) * 1099511628211ull;
    }
    std::printf("{\"side\": %lld, \"threads\": %d, \"block\": %lld, \"identical\": %s, "
                "\"digest\": \"%016llx\", \"strict_n\": %s, \"blocked_n\": %s}\n",
                static_cast<long long>(side), threads, static_cast<long long>(block),
                identical ? "true" : "false", static_cast<unsigned long long>(digest),
                whole ? runJson(strictMany).c_str() : "null", runJson(many).c_str());
    return identical && many.status == 0 ? 0 : 1;
}

// The best of `repeats` runs of the default call and of the tiled call, alternating, so
// that a change in the machine's load falls on both.
int tilesBest(std::int64_t side, int threads, std::int64_t tile, int repeats) {
    const Image image = makeImage("noisy", side, side);
    const std::size_t count = image.phase.size();
    std::vector<float> plain(count), tiled(count);
    Run bestPlain, bestTiled;
    bestPlain.seconds = bestTiled.seconds = 1e300;
    for (int k = 0; k < repeats; ++k) {
        const Run p = runEngine(image, plain, threads);
        const Run t = runEngine(image, tiled, threads, true, tile);
        std::fprintf(stderr, "run %d: default %.3f s, tiled %.3f s\n", k, p.seconds, t.seconds);
        if (p.seconds < bestPlain.seconds) bestPlain = p;
        if (t.seconds < bestTiled.seconds) bestTiled = t;
    }
    std::printf("{\"side\": %lld, \"threads\": %d, \"tile\": %lld, \"repeats\": %d, "
                "\"ratio\": %.3f, \"default_n\": %s, \"tiled_n\": %s}\n",
                static_cast<long long>(side), threads, static_cast<long long>(tile), repeats,
                bestPlain.seconds / bestTiled.seconds, runJson(bestPlain).c_str(),
                runJson(bestTiled).c_str());
    return bestPlain.status == 0 && bestTiled.status == 0 ? 0 : 1;
}

int usage() {
    std::fprintf(stderr,
                 "usage: engine_bench compare SIDE noisy|random THREADS [--no-reference]\n"
                 "       engine_bench scale WIDTH HEIGHT THREADS\n"
                 "       engine_bench tiles SIDE THREADS TILE\n"
                 "       engine_bench volume SIDE THREADS BLOCK [--no-whole]\n"
                 "       engine_bench tiles-best SIDE THREADS TILE REPEATS\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    const std::string mode = argv[1];
    if (mode == "compare" && (argc == 5 || argc == 6)) {
        const bool withReference = !(argc == 6 && std::string(argv[5]) == "--no-reference");
        return compare(std::atoll(argv[2]), argv[3], std::atoi(argv[4]), withReference);
    }
    if (mode == "scale" && argc == 5) {
        return scale(std::atoll(argv[2]), std::atoll(argv[3]), std::atoi(argv[4]));
    }
    if (mode == "tiles" && argc == 5) {
        return tiles(std::atoll(argv[2]), std::atoi(argv[3]), std::atoll(argv[4]));
    }
    if (mode == "volume" && (argc == 5 || argc == 6)) {
        const bool whole = !(argc == 6 && std::string(argv[5]) == "--no-whole");
        return volume(std::atoll(argv[2]), std::atoi(argv[3]), std::atoll(argv[4]), whole);
    }
    if (mode == "tiles-best" && argc == 6) {
        return tilesBest(std::atoll(argv[2]), std::atoi(argv[3]), std::atoll(argv[4]), std::atoi(argv[5]));
    }
    return usage();
}
