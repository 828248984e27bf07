// Every table the engine takes comes through here, so that a test can refuse any one of
// them: the n-th allocation after failAllocationAt(n) fails as a refused malloc would.
// Unarmed (the default), the hook costs one relaxed load per allocation.
#ifndef PHASEMERGE_ALLOCATION_H
#define PHASEMERGE_ALLOCATION_H

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace phasemerge {

// malloc and free, counted; null when refused.
void *allocateBytes(std::size_t bytes);
// As allocateBytes, aligned to `alignment` (a power of two) with `bytes` rounded up to it.
void *allocateAligned(std::size_t alignment, std::size_t bytes);
void releaseBytes(void *memory);

// A counted table of `count` T, released with releaseBytes; false when refused.
template <class T>
bool allocateTable(T *&table, std::int64_t count) {
    table = static_cast<T *>(allocateBytes(static_cast<std::size_t>(count > 0 ? count : 1) * sizeof(T)));
    return table != nullptr;
}

// A counted table of plain records, left uninitialised.
template <class T>
class CountedTable {
public:
    CountedTable() = default;
    CountedTable(const CountedTable &) = delete;
    CountedTable &operator=(const CountedTable &) = delete;
    ~CountedTable() { releaseBytes(data_); }
    bool allocate(std::int64_t count) { return allocateTable(data_, count); }
    T &operator[](std::int64_t i) { return data_[i]; }
    const T &operator[](std::int64_t i) const { return data_[i]; }
    T *data() { return data_; }
    const T *data() const { return data_; }

private:
    T *data_ = nullptr;
};

// The allocator of the engine's containers: a refusal throws std::bad_alloc, which the
// entries report as PHASEMERGE_NO_MEMORY.
template <class T>
struct CountedAllocator {
    using value_type = T;
    CountedAllocator() = default;
    template <class U>
    CountedAllocator(const CountedAllocator<U> &) noexcept {}
    T *allocate(std::size_t n) {
        void *memory = allocateBytes(n * sizeof(T));
        if (!memory) throw std::bad_alloc();
        return static_cast<T *>(memory);
    }
    void deallocate(T *memory, std::size_t) noexcept { releaseBytes(memory); }
    template <class U>
    bool operator==(const CountedAllocator<U> &) const noexcept { return true; }
    template <class U>
    bool operator!=(const CountedAllocator<U> &) const noexcept { return false; }
};

template <class T>
using ScratchVector = std::vector<T, CountedAllocator<T>>;

namespace testing {
// Refuses the n-th counted allocation from now on (n >= 1), on any thread; 0 disarms.
void failAllocationAt(long n);
// Counted allocations since the last failAllocationAt call, and the largest of them in
// bytes (both counted while armed only).
long allocationsMade();
std::size_t largestAllocation();
}  // namespace testing

}  // namespace phasemerge

#endif  // PHASEMERGE_ALLOCATION_H
