// How many threads "every core" is: the cores this process may run on.
#include <cerrno>
#include <thread>
#if defined(__linux__)
#include <sched.h>
#endif

#include "parallel.h"
#include "phasemerge.h"

namespace phasemerge {

int resolveWorkers(int workers) { return workers >= 1 ? workers : phasemergeAvailableCores(); }

}  // namespace phasemerge

namespace {

#if defined(__linux__)
// The cores of the process's affinity mask, or 0 when it cannot be read. The mask is
// grown until it holds every core the kernel knows of.
int affinityCores() {
    for (int cores = 1024; cores <= (1 << 20); cores *= 2) {
        cpu_set_t *set = CPU_ALLOC(static_cast<std::size_t>(cores));
        if (!set) return 0;
        const std::size_t bytes = CPU_ALLOC_SIZE(static_cast<std::size_t>(cores));
        CPU_ZERO_S(bytes, set);
        const int status = sched_getaffinity(0, bytes, set);
        const int count = status == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (status == 0) return count;
        if (errno != EINVAL) return 0;
    }
    return 0;
}
#else
int affinityCores() { return 0; }
#endif

}  // namespace

extern "C" int phasemergeAvailableCores(void) {
    const int affinity = affinityCores();
    if (affinity >= 1) return affinity;
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<int>(cores);
}
