#include "allocation.h"

#include <atomic>
#include <cstdlib>

namespace phasemerge {
namespace {

std::atomic<bool> armed{false};
std::atomic<long> refuseAt{0};
std::atomic<long> made{0};
std::atomic<std::size_t> largest{0};

// Whether this allocation is the one to refuse. Counting only while armed keeps the
// unarmed path to a single load.
bool refused(std::size_t bytes) {
    if (!armed.load(std::memory_order_relaxed)) return false;
    std::size_t seen = largest.load();
    while (bytes > seen && !largest.compare_exchange_weak(seen, bytes)) {
    }
    const long n = made.fetch_add(1) + 1;
    return n == refuseAt.load();
}

}  // namespace

void *allocateBytes(std::size_t bytes) {
    if (refused(bytes)) return nullptr;
    return std::malloc(bytes == 0 ? 1 : bytes);
}

void *allocateAligned(std::size_t alignment, std::size_t bytes) {
    if (refused(bytes)) return nullptr;
    const std::size_t rounded = (bytes + alignment - 1) / alignment * alignment;
    return std::aligned_alloc(alignment, rounded == 0 ? alignment : rounded);
}

void releaseBytes(void *memory) { std::free(memory); }

namespace testing {

void failAllocationAt(long n) {
    made.store(0);
    largest.store(0);
    refuseAt.store(n);
    armed.store(n > 0);
}

long allocationsMade() { return made.load(); }
std::size_t largestAllocation() { return largest.load(); }

}  // namespace testing
}  // namespace phasemerge
