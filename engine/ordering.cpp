// Link ordering: an in-place partition-exchange sort with a median-of-three pivot. The
// procedure, not only the ascending result, is fixed: it decides the order among equal
// scores. The result is ascending except where choosePivot declares a range finished
// because its first, middle, last and second links share one score: such a range keeps
// the order it had, whatever its other links hold.
//
// What the scanning partition does, and why the faster ones below give the same table.
// Call a link "low" when it belongs before the split (score below the pivot; in the NaN
// pass, a score that is not NaN) and "high" otherwise. Let s be the number of low links
// in [left, right]. The forward cursor stops, in turn, on the 1st, 2nd, ... high link
// counted from the left; the backward cursor on the 1st, 2nd, ... low link counted from
// the right, until the k-th high from the left lies beyond the k-th low from the right;
// until then each cursor stops on a place that no swap has touched, so the stops are
// those of the table as it was. There are as many high links in [left, left + s) as low
// links in [left + s, right], say h, and for k <= h the k-th high from the left lies
// before left + s while the k-th low from the right lies at or after it; for k = h + 1 it
// is the other way round. So the scanning partition is exactly: swap the k-th high from
// the left with the k-th low from the right for k = 1..h, and return left + s. Those h
// swaps touch disjoint pairs of places, so any procedure that finds the same pairs and
// swaps them, in whatever order, leaves the same table. The NaN pass pairs its cursors
// the same way (its bounds differ, not its stops) and also returns left + s.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "allocation.h"
#include "control.h"
#include "engine.h"
#include "parallel.h"

namespace phasemerge {
namespace {

// Links tested per block: one bit each in a 64-bit word.
constexpr int WORD_BLOCK = 64;
// Links counted per entry of the shared partition's block table.
constexpr std::int64_t COUNT_BLOCK = 4096;
// Ranges longer than a third of the table and at least this long are partitioned by all
// threads together. Such a partition is bound by memory traffic and pays only where the
// threads would otherwise wait for the first splits; below that a worker's own
// partition, with the others busy elsewhere, costs less.
constexpr std::int64_t SHARED_PARTITION_MIN = 1 << 20;
constexpr std::int64_t SHARED_PARTITION_SHARE = 3;
// At most this many of them: a run of lopsided splits must not serialise the sort.
constexpr int SHARED_PARTITIONS_MAX = 16;
// A worker hands the larger part of a range this long to the others.
constexpr std::int64_t HAND_OFF_MIN = 1 << 15;

struct BelowPivot {
    float pivot;
    bool operator()(float key) const { return key < pivot; }
    unsigned four(const LinkKey *links) const { return keysBelow4(links, pivot); }
};

struct NotNaN {
    bool operator()(float key) const { return !std::isnan(key); }
    unsigned four(const LinkKey *links) const { return keysOrdered4(links); }
};

constexpr void orderPair(float &low, float &high) {
    if (high < low) {
        const float held = low;
        low = high;
        high = held;
    }
}

constexpr void swapLinks(LinkKey *a, LinkKey *b) {
    const LinkKey held = *a;
    *a = *b;
    *b = held;
}

// The procedure itself, written once: the median-of-three pivot, the scanning partition
// and the sort of a NaN-free range by them alone. The engine's faster paths are checked
// against these, and the table for small ranges is computed by them.
constexpr int pivotOf(const LinkKey *links, std::int64_t left, std::int64_t right, float &pivot) {
    const std::int64_t count = right - left + 1;
    float a = links[left].reliability;
    float m = links[left + (count - 1) / 2].reliability;
    float l = links[right].reliability;
    orderPair(a, m);
    orderPair(a, l);
    orderPair(m, l);
    if (a < m) {
        pivot = m;
        return PIVOT_FOUND;
    }
    if (m < l) {
        pivot = l;
        return PIVOT_FOUND;
    }
    // All three samples agree: only the second link is looked at.
    if (left + 1 <= right) {
        const float first = links[left].reliability;
        const float second = links[left + 1].reliability;
        if (first != second) {
            pivot = first < second ? second : first;
            return PIVOT_FOUND;
        }
    }
    return PIVOT_NOT_FOUND;
}

constexpr std::int64_t scanningPartition(LinkKey *links, std::int64_t left, std::int64_t right,
                                         float pivot) {
    std::int64_t i = left;
    std::int64_t j = right;
    while (i <= j) {
        while (i <= right && links[i].reliability < pivot) ++i;
        while (j >= left && !(links[j].reliability < pivot)) --j;
        if (i < j) {
            swapLinks(links + i, links + j);
            ++i;
            --j;
        }
    }
    return i;
}

constexpr void sortByScanning(LinkKey *links, std::int64_t left, std::int64_t right) {
    while (right > left) {
        float pivot = 0.0f;
        if (pivotOf(links, left, right, pivot) != PIVOT_FOUND) return;
        const std::int64_t split = scanningPartition(links, left, right, pivot);
        if (split - left <= right - split + 1) {
            sortByScanning(links, left, split - 1);
            left = split;
        } else {
            sortByScanning(links, split, right);
            right = split - 1;
        }
    }
}

// Small ranges by table. The procedure only ever compares keys of the range with one
// another (the pivot is one of them), so the table it leaves depends only on which keys
// lie below which; a range's rank vector (for each link, how many keys are below its own)
// fixes exactly that. The table holds, for every rank vector of 2 to SMALL_RANGE_MAX
// links, the order that the procedure leaves when run on the ranks themselves as keys:
// three bits per place naming the link that ends there.
constexpr int SMALL_RANGE_MAX = 5;
// Ranges this long poll the caller's flag and report their progress (control.h); a block
// partition polls every POLL_BLOCKS blocks of WORD_BLOCK links.
constexpr std::int64_t PROGRESS_RANGE = std::int64_t{1} << 16;
constexpr std::uint32_t POLL_BLOCKS = 1024;

// Links of ranges now in their final order, for the progress reports.
inline void noteSortedLinks(std::int64_t links) {
    if (links <= 0) return;
    if (FrameControl *frame = currentFrame()) frame->addWork(links);
}

constexpr int smallOrdersBefore(int count) {
    int entries = 0;
    for (int m = 2; m < count; ++m) {
        int power = 1;
        for (int k = 0; k < m; ++k) power *= m;
        entries += power;
    }
    return entries;
}

struct SmallOrders {
    std::uint16_t order[smallOrdersBefore(SMALL_RANGE_MAX + 1)];
};

constexpr SmallOrders buildSmallOrders() {
    SmallOrders table{};
    for (int count = 2; count <= SMALL_RANGE_MAX; ++count) {
        const int first = smallOrdersBefore(count);
        const int entries = smallOrdersBefore(count + 1) - first;
        for (int index = 0; index < entries; ++index) {
            LinkKey range[SMALL_RANGE_MAX] = {};
            int digits = index;
            for (int k = 0; k < count; ++k) {
                range[k] =
                    LinkKey{static_cast<float>(digits % count), static_cast<std::uint32_t>(k)};
                digits /= count;
            }
            sortByScanning(range, 0, count - 1);
            unsigned packed = 0;
            for (int place = 0; place < count; ++place) packed |= range[place].code << (3 * place);
            table.order[first + index] = static_cast<std::uint16_t>(packed);
        }
    }
    return table;
}

constexpr SmallOrders SMALL_ORDERS = buildSmallOrders();

template <int COUNT>
void orderSmallRange(LinkKey *links) {
    LinkKey held[COUNT];
    for (int k = 0; k < COUNT; ++k) held[k] = links[k];
    int index = 0;
    for (int k = COUNT - 1; k >= 0; --k) {
        int rank = 0;
        for (int other = 0; other < COUNT; ++other) {
            rank += held[other].reliability < held[k].reliability ? 1 : 0;
        }
        index = index * COUNT + rank;
    }
    const unsigned order = SMALL_ORDERS.order[smallOrdersBefore(COUNT) + index];
    for (int place = 0; place < COUNT; ++place) links[place] = held[(order >> (3 * place)) & 7u];
}

void orderSmallRange(LinkKey *links, std::int64_t count) {
    switch (count) {
    case 2:
        orderSmallRange<2>(links);
        break;
    case 3:
        orderSmallRange<3>(links);
        break;
    case 4:
        orderSmallRange<4>(links);
        break;
    case 5:
        orderSmallRange<5>(links);
        break;
    default:
        break;
    }
}

// Bit k set when from[k] is low, for k < length <= WORD_BLOCK; no branch depends on
// the scores.
template <class Low>
std::uint64_t lowBits(const LinkKey *from, int length, Low isLow) {
    std::uint64_t bits = 0;
    int k = 0;
    if (length == WORD_BLOCK) {
        for (; k < WORD_BLOCK; k += 4) bits |= std::uint64_t{isLow.four(from + k)} << k;
        return bits;
    }
    for (; k + 4 <= length; k += 4) bits |= std::uint64_t{isLow.four(from + k)} << k;
    for (; k < length; ++k) bits |= std::uint64_t{isLow(from[k].reliability) ? 1u : 0u} << k;
    return bits;
}

// The bits of places [0, count) of a word.
inline std::uint64_t bitsBelow(unsigned count) {
    return count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
}

// Swaps the lowest marked high with the highest marked low until one side runs out: the
// highs counted from the left meet the lows counted from the right.
inline void swapMarked(LinkKey *links, std::int64_t highBase, std::uint64_t &highs,
                       std::int64_t lowBase, std::uint64_t &lows) {
    while (highs != 0 && lows != 0) {
        const unsigned low = PHASEMERGE_HIGHEST_BIT(lows);
        swapLinks(links + highBase + PHASEMERGE_TRAILING_ZEROS(highs), links + lowBase + low);
        highs &= highs - 1;
        lows ^= std::uint64_t{1} << low;
    }
}

// The scanning partition of a range of at most WORD_BLOCK links, from one word of
// bits: with s lows, the highs before left + s trade places with the lows after it.
template <class Low>
std::int64_t partitionShort(LinkKey *links, std::int64_t left, std::int64_t right, Low isLow) {
    const int count = static_cast<int>(right - left + 1);
    const std::uint64_t lows = lowBits(links + left, count, isLow);
    const unsigned split = PHASEMERGE_POPCOUNT(lows);
    std::uint64_t highsBefore = ~lows & bitsBelow(split);
    std::uint64_t lowsAfter = lows & ~bitsBelow(split);
    swapMarked(links, left, highsBefore, left, lowsAfter);
    return left + split;
}

// The scanning partition's swaps found a block at a time. The unscanned gap [next, last]
// shrinks from both ends; a side tests a new block only once its previous marks are all
// used, and the k-th marked high pairs with the k-th marked low (lows counted from the
// top). Every marked high lies before `next` and every marked low after `last`, so each
// pair is one the scanning cursors make. When the gap is closed at `boundary` one side
// may hold unused marks; the remaining pairs then take their other member from the far
// side of the boundary, which no swap has touched yet in the places searched (the
// swapped places all lie beyond the unused marks), and end where the scanning cursors
// would cross.
template <class Low>
std::int64_t partitionInBlocks(LinkKey *links, std::int64_t left, std::int64_t right, Low isLow) {
    if (right - left + 1 <= WORD_BLOCK) return partitionShort(links, left, right, isLow);
    std::int64_t next = left;
    std::int64_t last = right;
    std::int64_t highBase = left;  // place of bit 0 of `highs`
    std::int64_t lowBase = right;  // place of bit 0 of `lows`
    std::uint64_t highs = 0;
    std::uint64_t lows = 0;
    std::int64_t highsFound = 0, lowsFound = 0;
    // A stop leaves the range a permutation of itself, which is all a stopped sort needs.
    std::uint32_t blocksSincePoll = 0;
    while (next <= last) {
        if (PHASEMERGE_UNLIKELY(++blocksSincePoll == POLL_BLOCKS)) {
            blocksSincePoll = 0;
            if (stopRequested()) return next;
        }
        const std::int64_t gap = last - next + 1;
        std::int64_t highLength = 0, lowLength = 0;
        if (highs == 0 && lows == 0) {
            highLength = gap >= 2 * WORD_BLOCK ? WORD_BLOCK : gap / 2;
            lowLength = gap >= 2 * WORD_BLOCK ? WORD_BLOCK : gap - highLength;
        } else if (highs == 0) {
            highLength = std::min<std::int64_t>(gap, WORD_BLOCK);
        } else {
            lowLength = std::min<std::int64_t>(gap, WORD_BLOCK);
        }
        if (highLength > 0) {
            const int length = static_cast<int>(highLength);
            highBase = next;
            highs = ~lowBits(links + next, length, isLow) & bitsBelow(static_cast<unsigned>(length));
            highsFound += PHASEMERGE_POPCOUNT(highs);
            next += highLength;
        }
        if (lowLength > 0) {
            lowBase = last - lowLength + 1;
            lows = lowBits(links + lowBase, static_cast<int>(lowLength), isLow);
            lowsFound += PHASEMERGE_POPCOUNT(lows);
            last -= lowLength;
        }
        swapMarked(links, highBase, highs, lowBase, lows);
    }
    const std::int64_t boundary = next;
    if (lows != 0) {
        // More lows than highs marked: the split lies beyond the boundary, and the highs
        // still to pair lie between the two.
        std::int64_t i = boundary;
        while (lows != 0) {
            const unsigned bit = PHASEMERGE_HIGHEST_BIT(lows);
            const std::int64_t low = lowBase + bit;
            while (i < low && isLow(links[i].reliability)) ++i;
            if (i >= low) break;
            swapLinks(links + i, links + low);
            ++i;
            lows ^= std::uint64_t{1} << bit;
        }
    } else if (highs != 0) {
        std::int64_t j = boundary - 1;
        while (highs != 0) {
            const std::int64_t high = highBase + PHASEMERGE_TRAILING_ZEROS(highs);
            while (j > high && !isLow(links[j].reliability)) --j;
            if (j <= high) break;
            swapLinks(links + high, links + j);
            --j;
            highs &= highs - 1;
        }
    }
    // Lows before the boundary (the scanned ones that were not high) plus lows after it.
    return boundary - highsFound + lowsFound;
}

// Swaps the k-th high of [high, highEnd) with the k-th low of (lowEnd, low] counted
// down, for every k; the two stretches hold equally many of each.
template <class Low>
void swapPairedStretches(LinkKey *links, std::int64_t high, std::int64_t highEnd, std::int64_t low,
                         std::int64_t lowEnd, Low isLow) {
    std::int64_t highBase = high;
    std::int64_t lowBase = low;
    std::uint64_t highs = 0;
    std::uint64_t lows = 0;
    for (;;) {
        if (highs == 0) {
            if (high >= highEnd) return;
            const int length =
                static_cast<int>(std::min<std::int64_t>(highEnd - high, WORD_BLOCK));
            highBase = high;
            highs = ~lowBits(links + high, length, isLow) & bitsBelow(static_cast<unsigned>(length));
            high += length;
        }
        if (lows == 0) {
            if (low <= lowEnd) return;
            const int length = static_cast<int>(std::min<std::int64_t>(low - lowEnd, WORD_BLOCK));
            lowBase = low - length + 1;
            lows = lowBits(links + lowBase, length, isLow);
            low -= length;
        }
        swapMarked(links, highBase, highs, lowBase, lows);
    }
}

// Runs body(t) for t in [0, threads), t = 0 on the calling thread. Should no thread have
// started (the helper could not take its memory), everything runs here: same result.
template <class Body>
void forEachThread(int threads, Body body) {
    std::atomic<bool> started{false};
    try {
        parallelChunks(threads, 0, threads, [&](std::int64_t begin, std::int64_t end, int) {
            started.store(true);
            for (std::int64_t t = begin; t < end; ++t) body(static_cast<int>(t));
        });
    } catch (...) {
        if (started.load()) throw;
        for (int t = 0; t < threads; ++t) body(t);
    }
}

// Scratch of the shared partition: one count per block of the longest range, and the
// first place of each thread's stretches (threads + 1 of each kind).
struct SharedScratch {
    std::uint32_t *blockLows = nullptr;
    std::int64_t *highStarts = nullptr;
    std::int64_t *lowStarts = nullptr;
    int threads = 0;

    bool allocate(std::int64_t count, int threadCount) {
        threads = threadCount;
        const std::int64_t blocks = (count + COUNT_BLOCK - 1) / COUNT_BLOCK;
        return allocateTable(blockLows, blocks) && allocateTable(highStarts, threads + 1) &&
               allocateTable(lowStarts, threads + 1);
    }
    ~SharedScratch() {
        releaseBytes(blockLows);
        releaseBytes(highStarts);
        releaseBytes(lowStarts);
    }
};

template <class Low>
std::int64_t countLows(const LinkKey *links, std::int64_t begin, std::int64_t end, Low isLow) {
    std::int64_t lows = 0;
    for (std::int64_t k = begin; k < end; k += WORD_BLOCK) {
        const int length = static_cast<int>(std::min<std::int64_t>(end - k, WORD_BLOCK));
        lows += PHASEMERGE_POPCOUNT(lowBits(links + k, length, isLow));
    }
    return lows;
}

// The scanning partition's pairs, found and swapped by all threads. With s lows the
// split is left + s; a table of lows per block gives each thread an equal share of the
// h pairs: the k-th high before the split and the k-th low after it, counted from the
// right end, for a run of consecutive k. A thread's stretches run from its first pair to
// the next thread's first pair, so no two threads touch one place.
template <class Low>
std::int64_t partitionShared(LinkKey *links, std::int64_t left, std::int64_t right, Low isLow,
                             SharedScratch &scratch) {
    const std::int64_t count = right - left + 1;
    const int threads = scratch.threads;
    const std::int64_t blocks = (count + COUNT_BLOCK - 1) / COUNT_BLOCK;
    auto blockBegin = [&](std::int64_t b) { return left + b * COUNT_BLOCK; };
    auto blockEnd = [&](std::int64_t b) {
        return std::min(left + (b + 1) * COUNT_BLOCK, right + 1);
    };

    forEachThread(threads, [&](int t) {
        const std::int64_t first = blocks * t / threads;
        const std::int64_t end = blocks * (t + 1) / threads;
        for (std::int64_t b = first; b < end; ++b) {
            scratch.blockLows[b] =
                static_cast<std::uint32_t>(countLows(links, blockBegin(b), blockEnd(b), isLow));
        }
    });
    std::int64_t lows = 0;
    for (std::int64_t b = 0; b < blocks; ++b) lows += scratch.blockLows[b];
    const std::int64_t split = left + lows;

    // The block holding the split is shared by both sides; its lows before the split
    // are counted apart. With s == count there is no such block and no pair.
    const std::int64_t splitBlock = lows / COUNT_BLOCK;
    const std::int64_t lowsBeforeSplit =
        splitBlock < blocks ? countLows(links, blockBegin(splitBlock), split, isLow) : 0;
    auto highsBefore = [&](std::int64_t b) {  // highs of block b before the split
        return b < splitBlock ? COUNT_BLOCK - scratch.blockLows[b]
                              : (split - blockBegin(b)) - lowsBeforeSplit;
    };
    auto lowsAfter = [&](std::int64_t b) {  // lows of block b at or after the split
        return b > splitBlock ? static_cast<std::int64_t>(scratch.blockLows[b])
                              : scratch.blockLows[b] - lowsBeforeSplit;
    };
    std::int64_t pairs = 0;
    for (std::int64_t b = 0; b < splitBlock; ++b) pairs += highsBefore(b);
    if (splitBlock < blocks) pairs += highsBefore(splitBlock);
    if (pairs == 0) return split;

    // Each thread's first high, found by walking the blocks with a running count.
    std::int64_t block = 0, counted = 0;
    for (int t = 0; t < threads; ++t) {
        const std::int64_t rank = pairs * t / threads;
        while (counted + highsBefore(block) <= rank) counted += highsBefore(block++);
        std::int64_t place = blockBegin(block);
        for (std::int64_t seen = counted;; ++place) {
            if (!isLow(links[place].reliability)) {
                if (seen == rank) break;
                ++seen;
            }
        }
        scratch.highStarts[t] = place;
    }
    scratch.highStarts[threads] = split;
    // And its first low, walking down from the last block.
    block = blocks - 1;
    counted = 0;
    for (int t = 0; t < threads; ++t) {
        const std::int64_t rank = pairs * t / threads;
        while (counted + lowsAfter(block) <= rank) counted += lowsAfter(block--);
        std::int64_t place = blockEnd(block) - 1;
        for (std::int64_t seen = counted;; --place) {
            if (isLow(links[place].reliability)) {
                if (seen == rank) break;
                ++seen;
            }
        }
        scratch.lowStarts[t] = place;
    }
    scratch.lowStarts[threads] = split - 1;

    forEachThread(threads, [&](int t) {
        swapPairedStretches(links, scratch.highStarts[t], scratch.highStarts[t + 1],
                            scratch.lowStarts[t], scratch.lowStarts[t + 1], isLow);
    });
    return split;
}

// Sorts a NaN-free range on this thread. Recurses into the smaller part and loops on the
// larger, so the depth stays logarithmic; the parts are independent, so the table comes
// out the same as with the lower part always recursed. A range of PROGRESS_RANGE links or
// more polls the caller's flag before it is split (and on a stop is left unsorted), and
// passes on the links of each part below that size once the part is sorted.
void sortOrderedRange(LinkKey *links, std::int64_t left, std::int64_t right) {
    std::int64_t unreported = 0;  // the looped part, once below PROGRESS_RANGE
    while (right - left + 1 > SMALL_RANGE_MAX) {
        const std::int64_t count = right - left + 1;
        const bool reports = count >= PROGRESS_RANGE;
        if (reports && stopRequested()) return;
        float pivot = 0.0f;
        if (pivotOf(links, left, right, pivot) != PIVOT_FOUND) {
            noteSortedLinks(reports ? count : unreported);
            return;
        }
        const std::int64_t split = partitionInBlocks(links, left, right, BelowPivot{pivot});
        std::int64_t recursed;
        if (split - left <= right - split + 1) {
            recursed = split - left;
            sortOrderedRange(links, left, split - 1);
            left = split;
        } else {
            recursed = right - split + 1;
            sortOrderedRange(links, split, right);
            right = split - 1;
        }
        if (reports) {
            if (recursed < PROGRESS_RANGE) noteSortedLinks(recursed);
            if (right - left + 1 < PROGRESS_RANGE) unreported = right - left + 1;
        }
    }
    orderSmallRange(links + left, right - left + 1);
    noteSortedLinks(unreported);
}

// sortOrderedRange for a range handed over whole, which notes its links itself when too
// short to note them part by part.
void sortNotingRange(LinkKey *links, std::int64_t left, std::int64_t right) {
    sortOrderedRange(links, left, right);
    if (right - left + 1 < PROGRESS_RANGE) noteSortedLinks(right - left + 1);
}

struct Range {
    std::int64_t left;
    std::int64_t right;
    std::int64_t count() const { return right - left + 1; }
};

// Ranges waiting for a worker. Every range on it or in a worker's hands is disjoint from
// the others, and those handed off are at least HAND_OFF_MIN / 2 long, which bounds the
// capacity taken up front.
struct WorkStack {
    Range *ranges = nullptr;
    std::int64_t size = 0;
    std::int64_t capacity = 0;
    int busy = 0;
    std::mutex lock;
    std::condition_variable wake;

    ~WorkStack() { releaseBytes(ranges); }
    bool allocate(std::int64_t slots) {
        capacity = slots;
        return allocateTable(ranges, slots);
    }
};

// Sorts a range, handing the larger part of each long range's split to the stack.
void sortRangeSharing(LinkKey *links, Range range, WorkStack &work) {
    while (range.count() >= HAND_OFF_MIN) {
        if (stopRequested()) return;
        float pivot = 0.0f;
        if (pivotOf(links, range.left, range.right, pivot) != PIVOT_FOUND) return;
        const std::int64_t split =
            partitionInBlocks(links, range.left, range.right, BelowPivot{pivot});
        Range smaller{range.left, split - 1};
        Range larger{split, range.right};
        if (smaller.count() > larger.count()) std::swap(smaller, larger);
        bool handed = false;
        {
            std::lock_guard<std::mutex> hold(work.lock);
            if (work.size < work.capacity) {
                work.ranges[work.size++] = larger;
                handed = true;
            }
        }
        if (handed) {
            work.wake.notify_one();
        } else {
            sortNotingRange(links, larger.left, larger.right);
        }
        range = smaller;
    }
    sortNotingRange(links, range.left, range.right);
}

void runSortWorker(LinkKey *links, WorkStack &work) {
    for (;;) {
        Range range{0, -1};
        {
            std::unique_lock<std::mutex> hold(work.lock);
            work.wake.wait(hold, [&] { return work.size > 0 || work.busy == 0; });
            if (work.size == 0) return;
            range = work.ranges[--work.size];
            ++work.busy;
        }
        sortRangeSharing(links, range, work);
        bool finished = false;
        {
            std::lock_guard<std::mutex> hold(work.lock);
            --work.busy;
            finished = work.busy == 0 && work.size == 0;
        }
        if (finished) work.wake.notify_all();
    }
}

// The whole order on `threads` threads. Returns false, having changed nothing, when its
// scratch cannot be had.
bool sortLinksShared(LinkKey *links, std::int64_t count, int threads) {
    SharedScratch scratch;
    WorkStack work;
    if (!scratch.allocate(count, threads) ||
        !work.allocate(SHARED_PARTITIONS_MAX + 1 + 2 * (count / HAND_OFF_MIN) + 1)) {
        return false;
    }
    const std::int64_t firstUnordered = partitionShared(links, 0, count - 1, NotNaN{}, scratch);

    // The longest ranges first, partitioned by all threads together.
    const std::int64_t sharedMin = std::max(SHARED_PARTITION_MIN, count / SHARED_PARTITION_SHARE);
    work.ranges[work.size++] = Range{0, firstUnordered - 1};
    for (int round = 0; round < SHARED_PARTITIONS_MAX && work.size > 0; ++round) {
        std::int64_t longest = 0;
        for (std::int64_t k = 1; k < work.size; ++k) {
            if (work.ranges[k].count() > work.ranges[longest].count()) longest = k;
        }
        const Range range = work.ranges[longest];
        if (range.count() < sharedMin) break;
        float pivot = 0.0f;
        if (pivotOf(links, range.left, range.right, pivot) != PIVOT_FOUND) {
            work.ranges[longest] = work.ranges[--work.size];
            continue;
        }
        const std::int64_t split =
            partitionShared(links, range.left, range.right, BelowPivot{pivot}, scratch);
        work.ranges[longest] = Range{range.left, split - 1};
        work.ranges[work.size++] = Range{split, range.right};
    }

    forEachThread(threads, [&](int) { runSortWorker(links, work); });
    return true;
}

}  // namespace

int choosePivot(const LinkKey *links, std::int64_t left, std::int64_t right, float &pivot) {
    return pivotOf(links, left, right, pivot);
}

std::int64_t partitionLinksInBlocks(LinkKey *links, std::int64_t left, std::int64_t right,
                                    float pivot) {
    return partitionInBlocks(links, left, right, BelowPivot{pivot});
}

std::int64_t partitionLinksShared(LinkKey *links, std::int64_t left, std::int64_t right,
                                  float pivot, int workers) {
    SharedScratch scratch;
    if (right < left || workers < 2 || !scratch.allocate(right - left + 1, workers)) {
        return partitionInBlocks(links, left, right, BelowPivot{pivot});
    }
    return partitionShared(links, left, right, BelowPivot{pivot}, scratch);
}

std::int64_t moveUnorderedLinksLastShared(LinkKey *links, std::int64_t left, std::int64_t right,
                                          int workers) {
    SharedScratch scratch;
    if (right < left || workers < 2 || !scratch.allocate(right - left + 1, workers)) {
        return partitionInBlocks(links, left, right, NotNaN{});
    }
    return partitionShared(links, left, right, NotNaN{}, scratch);
}

void sortLinks(LinkKey *links, std::int64_t count, int workers) {
    if (count < 2) return;
    const int threads = stageThreads(workers, count);
    if (threads >= 2 && sortLinksShared(links, count, threads)) return;
    const std::int64_t firstUnordered = partitionInBlocks(links, 0, count - 1, NotNaN{});
    sortNotingRange(links, 0, firstUnordered - 1);
}

}  // namespace phasemerge
