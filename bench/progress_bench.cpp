// What the cancel flag and the progress callback cost: one noisy image unwrapped through
// phasemergeUnwrap with neither, and with both (a callback that counts its calls), the
// two runs alternating so that they share the machine's state. Prints the median time of
// each and their ratio, for one thread and for every core.
//
//     progress_bench [side] [repeats]      (defaults: 4096, 5)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "phasemerge.h"

namespace {

void countCall(void *context, std::int32_t, double) { ++*static_cast<long *>(context); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    const std::int64_t side = argc > 1 ? std::atoll(argv[1]) : 4096;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::int64_t count = side * side;
    std::vector<float> phase(static_cast<std::size_t>(count)), out(phase.size());
    std::vector<unsigned char> mask(phase.size(), 0);
    std::uint32_t state = 1;
    for (std::int64_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        const double x = static_cast<double>(i % side), y = static_cast<double>(i / side);
        const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 1.5;
        phase[static_cast<std::size_t>(i)] = static_cast<float>(std::remainder(1e-5 * x * y + noise, 2.0 * M_PI));
    }
    for (int workers : {1, phasemergeAvailableCores()}) {
        std::vector<double> plain, watched;
        long calls = 0;
        std::int32_t flag = 0;
        for (int r = 0; r < repeats; ++r) {
            for (bool watch : {false, true}) {
                PhasemergeRequest request;
                phasemergeDefaultRequest(&request);
                request.wrapped = phase.data();
                request.mask = mask.data();
                request.out = out.data();
                request.width = side;
                request.height = side;
                request.workers = workers;
                if (watch) {
                    request.cancel = &flag;
                    request.progress = countCall;
                    request.progressContext = &calls;
                }
                const auto start = std::chrono::steady_clock::now();
                if (phasemergeUnwrap(&request) != PHASEMERGE_OK) return 1;
                const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                (watch ? watched : plain).push_back(seconds);
            }
        }
        std::printf("%lld x %lld, %d thread(s): without %.3f s, with cancel flag and progress %.3f s "
                    "(ratio %.3f, %.0f progress calls a run)\n",
                    static_cast<long long>(side), static_cast<long long>(side), workers, median(plain),
                    median(watched), median(watched) / median(plain),
                    static_cast<double>(calls) / repeats);
    }
    return 0;
}
