// Group merging as a weighted union-find with per-node turn offsets. It makes exactly the
// joins of walking group chains link by link, because every decision of that walk reads
// only whether the two pixels share a group, whether a pixel is alone (its group has one
// member) and the two groups' sizes, and a union-find root is exactly a chain's head:
//   - a link within one group is passed over;
//   - a second pixel that is alone joins the first pixel's group, then a first pixel that
//     is alone joins the second's;
//   - otherwise the smaller group joins the larger, on equal sizes the first pixel's
//     group joins the second's;
// and the joining pixel or group is shifted by the turns that make the link's step hold.
//
// The walk is memory-bound: sorted links touch nodes all over the table. Three things
// help: nodes of links a few places ahead are requested early, so their misses overlap;
// a link's second pixel comes without a division (NextPixels), which otherwise costs
// as much as a node's miss; and with several threads the frame is cut into strips of
// whole rows that are merged at once, exactly, as follows.
//
// Parallel merge. Thread s owns the nodes of strip s and walks every link in table order
// (the strip test is made for a block of links at once, and the block's candidates are
// then taken in table order), looking at those that touch its strip:
//   - a link with both pixels in one group: passed over (it is in any order);
//   - a link with both pixels in the strip, both groups untainted: joined by the rule;
//   - a link leaving the strip: the group on this side is tainted, and the owner of the
//     first pixel records the link as deferred (so it is recorded once);
//   - a link between a tainted and an untainted group whose outcome is known (see
//     mergeStrip): the untainted group joins the frozen one at once, and only its size,
//     a "size event", waits for the replay;
//   - any other link touching a tainted group: deferred, and both its groups are tainted.
// Afterwards the deferred links are replayed in table order by the full rule, with the
// size events added in table order among them. The replay requests table entries and
// roots ahead of their use; a request changes no value, so the replay's reads and writes
// are those of the plain replay, in the same order.
// Why this is the sequential result. In the sequential walk the state of a group (its
// members, root, turns and size) at link k depends only on the links before k that touch
// its members. A group never tainted has only seen links inside the strip, all passed to
// the rule in table order by one thread, so it is exactly the sequential group at every
// step. A group is tainted at the first link that touches it and is not made here; up to
// then it was untainted, so its state then is the sequential one, and from then on every
// link touching it is deferred or a size event, so it stays frozen in that state. No
// link made here touches a frozen group, so the links made here and the deferred ones act
// on disjoint groups and the deferred ones may run after them: replaying them in order
// from the frozen states repeats the sequential walk from each group's taint onward. A
// size event is a join whose direction the sequential walk takes whatever the frozen
// group has become; attaching the joining root under the frozen root with offsets
// relative to it gives every member the same turns as the sequential join through the
// group's later root, and the size reaches that root at the event's place in the order.
// Threads write only nodes of their own strip (groups never leave a strip before the
// replay), so strips share no node. The deferred set is a bitmap of one bit per link,
// or-ed in atomically a word at a time: link count / 8 bytes whatever the image. Size
// events take 12 bytes each, at most one per two pixels of a strip; past that the joins
// are deferred instead.
#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "allocation.h"
#include "control.h"
#include "engine.h"
#include "parallel.h"

namespace phasemerge {
namespace {

// Links between a node's prefetch and its use; the parent is requested halfway.
constexpr unsigned PREFETCH_DISTANCE = 16;
// The same for the replay, whose links each come with a few size events to add, so that
// a link's misses need more links of lead (32 measured faster than 16, 48 and 64).
constexpr unsigned REPLAY_PREFETCH_DISTANCE = 32;
// Strips are capped so that every thread's full pass over the link table stays cheap
// next to its share of the merge.
constexpr int MAX_STRIPS = 32;
// Room for joins into frozen groups: one event (12 bytes) per this many pixels of a strip.
constexpr std::size_t EVENTS_PER_PIXEL_DIVISOR = 2;
// Deferred links whose table entries the replay requests before it picks them.
constexpr unsigned LINK_SCOUT = 32;
// Events of one strip between the request of an event's root and its use.
constexpr std::size_t EVENT_PREFETCH = 4;
// Links whose strip test is made at once, before their candidates are taken.
constexpr unsigned CANDIDATE_BLOCK = 256;

// A root's `value` is its group's size, negated while the group is tainted.
inline void taint(MergeNode &root) {
    if (root.value > 0) root.value = -root.value;
}

// The root of `pixel` and the pixel's turns relative to it, halving the path on the way:
// every node passed is pointed at its grandparent with the two offsets summed.
inline PixelIndex findAndHalve(MergeNode *nodes, PixelIndex pixel, std::int32_t &turns) {
    std::int32_t sum = 0;
    for (;;) {
        MergeNode &node = nodes[pixel];
        if (node.parent == pixel) break;
        const PixelIndex parent = node.parent;
        const MergeNode &up = nodes[parent];
        if (up.parent == parent) {
            sum += node.value;
            pixel = parent;
            break;
        }
        node.value += up.value;
        node.parent = up.parent;
        sum += node.value;
        pixel = node.parent;
    }
    turns = sum;
    return pixel;
}

// The rule for two distinct untainted roots g1, g2 of pixels p1, p2 with turns t1, t2.
inline void joinGroups(MergeNode *nodes, PixelIndex p1, PixelIndex p2, PixelIndex g1,
                       PixelIndex g2, std::int32_t t1, std::int32_t t2, std::int32_t step) {
    if (g2 == p2 && nodes[p2].value == 1) {
        nodes[p2].parent = g1;
        nodes[p2].value = t1 - step;
        nodes[g1].value += 1;
    } else if (g1 == p1 && nodes[p1].value == 1) {
        nodes[p1].parent = g2;
        nodes[p1].value = t2 + step;
        nodes[g2].value += 1;
    } else if (nodes[g1].value > nodes[g2].value) {
        nodes[g1].value += nodes[g2].value;
        nodes[g2].parent = g1;
        nodes[g2].value = t1 - step - t2;
    } else {
        nodes[g2].value += nodes[g1].value;
        nodes[g1].parent = g2;
        nodes[g1].value = t2 + step - t1;
    }
}

// A link picked by a walk, with which of its pixels the walker owns.
struct Pending {
    std::int64_t index;
    PixelIndex first;
    PixelIndex second;
    bool ownsFirst;
    bool ownsSecond;
};

// Walks links [0, count) in order, handing visit() those that pick() accepts: pick(k,
// slot) moves k on to the next link it takes and fills its slot, or returns false at the
// end. Nodes of the picked links `Distance` picks ahead are requested (as are their wrap
// steps, by pick()), and their parents at half the distance, so the misses of several
// links are in flight at once. Only owned nodes are touched, even by a prefetch.
template <unsigned Distance = PREFETCH_DISTANCE, class Pick, class Visit>
void walkLinks(const MergeNode *nodes, std::int64_t count, Pick pick, Visit visit) {
    Pending ring[Distance];
    unsigned head = 0;
    unsigned filled = 0;
    std::int64_t ahead = 0;
    auto refill = [&] {
        while (filled < Distance && ahead < count) {
            Pending &slot = ring[(head + filled) % Distance];
            if (!pick(ahead, slot)) break;
            if (slot.ownsFirst) PHASEMERGE_PREFETCH_WRITE(&nodes[slot.first]);
            if (slot.ownsSecond) PHASEMERGE_PREFETCH_WRITE(&nodes[slot.second]);
            ++filled;
            ++ahead;
        }
    };
    refill();
    while (filled > 0) {
        if (filled > Distance / 2) {
            const Pending &mid = ring[(head + Distance / 2) % Distance];
            if (mid.ownsFirst) PHASEMERGE_PREFETCH_WRITE(&nodes[nodes[mid.first].parent]);
            if (mid.ownsSecond) PHASEMERGE_PREFETCH_WRITE(&nodes[nodes[mid.second].parent]);
        }
        const Pending current = ring[head];
        head = (head + 1) % Distance;
        --filled;
        visit(current);
        refill();
    }
}

// Pixel ranges [begin, end) of whole rows.
struct Strip {
    PixelIndex begin;
    PixelIndex end;
    bool holds(PixelIndex p) const { return p - begin < end - begin; }  // unsigned wrap
};

std::int32_t stepOf(const StepByte *steps, std::uint32_t code) {
    return stepAlong(steps[linkFirst(code)], linkAxis(code));
}

// Points every node of [begin, end) straight at its root with its turns, and clears the
// taint of the roots there. Reads and writes only that range when no group leaves it.
void flattenRange(MergeNode *nodes, PixelIndex begin, PixelIndex end) {
    for (PixelIndex i = begin; i < end; ++i) {
        if (nodes[i].parent == i) {
            if (nodes[i].value < 0) nodes[i].value = -nodes[i].value;
            continue;
        }
        std::int32_t turns = 0;
        const PixelIndex root = findAndHalve(nodes, i, turns);
        nodes[i].parent = root;
        nodes[i].value = turns;
    }
}

// A link taken whole by the walk: both its nodes belong to the walking thread.
inline void fillPending(Pending &slot, std::int64_t k, const LinkKey *links, const StepByte *steps,
                        const NextPixels &next) {
    slot.index = k;
    slot.first = linkFirst(links[k].code);
    slot.second = next.second(links[k].code);
    slot.ownsFirst = slot.ownsSecond = true;
    PHASEMERGE_PREFETCH_READ(&steps[slot.first]);
}

// The full rule for one link: passed over within a group, a join otherwise.
inline void joinByRule(MergeNode *nodes, const Pending &link, const LinkKey *links,
                const StepByte *steps) {
    std::int32_t t1 = 0;
    std::int32_t t2 = 0;
    const PixelIndex g1 = findAndHalve(nodes, link.first, t1);
    const PixelIndex g2 = findAndHalve(nodes, link.second, t2);
    if (g1 == g2) return;
    joinGroups(nodes, link.first, link.second, g1, g2, t1, t2, stepOf(steps, links[link.index].code));
}

void mergeSequential(MergeNode *nodes, const LinkKey *links, std::int64_t linkCount,
                     const StepByte *steps, const Geometry &g) {
    const NextPixels next(g);
    WorkMeter meter;
    walkLinks(
        nodes, linkCount,
        [&](std::int64_t &k, Pending &slot) {
            fillPending(slot, k, links, steps, next);
            meter.add(1);
            return true;
        },
        [&](const Pending &link) {
            joinByRule(nodes, link, links, steps);
        });
}

// A join made during a strip's pass into a tainted group whose outcome is known: the
// group on this side joins the tainted one whatever has happened to that since it was
// frozen. Its size reaches the tainted group's root only in the replay, in order.
struct SizeEvent {
    std::uint32_t link;  // table index (2D tables hold fewer than 2^32 links)
    PixelIndex root;     // root of the tainted group when the join was made
    std::int32_t size;   // size of the group that joined
};
using EventList = ScratchVector<SizeEvent>;

// One strip's pass: the joins it can make alone, the rest marked in `deferred`.
void mergeStrip(MergeNode *nodes, const LinkKey *links, std::int64_t linkCount,
                const StepByte *steps, const Geometry &g, const Strip &strip,
                std::atomic<std::uint64_t> *deferred, EventList &events,
                std::size_t eventCapacity) {
    const PixelIndex lastRowStart = static_cast<PixelIndex>((g.height - 1) * g.width);
    const PixelIndex width = static_cast<PixelIndex>(g.width);
    const NextPixels next(g);
    const PixelIndex candidatesFrom = strip.begin - width;  // wraps for the first strip
    const PixelIndex candidateSpan = strip.end - strip.begin + width;
    const PixelIndex wrapFrom = strip.begin == 0 ? lastRowStart : ~PixelIndex{0};
    // Neighbouring links belong to different strips, so the bits of one word are
    // gathered here and or-ed in once: picks come in table order, so a word is left for
    // good when the next bit falls in another.
    std::uint64_t word = 0;
    std::uint64_t bits = 0;
    auto flush = [&] {
        if (bits != 0) deferred[word].fetch_or(bits, std::memory_order_relaxed);
        bits = 0;
    };
    // Most links lie elsewhere. A link can touch the strip only if its first pixel is in
    // the strip or the row above it or, for the first strip, in the last row (across the
    // edge): one compare on the first pixel, whose outcome follows no pattern, so the
    // candidates of a block of links are gathered without a branch.
    std::uint32_t candidate_[CANDIDATE_BLOCK];
    unsigned candidate = 0;
    unsigned candidates = 0;
    std::int64_t scanned = 0;
    // Every strip scans the whole table; the first one's scan stands for the stage's.
    WorkMeter meter(strip.begin == 0);
    auto gatherCandidates = [&] {
        const std::int64_t end = std::min<std::int64_t>(scanned + CANDIDATE_BLOCK, linkCount);
        meter.add(end - scanned);
        candidate = candidates = 0;
        for (std::int64_t k = scanned; k < end; ++k) {
            const PixelIndex first = linkFirst(links[k].code);
            candidate_[candidates] = static_cast<std::uint32_t>(k);
            candidates += static_cast<unsigned>(first - candidatesFrom < candidateSpan) |
                          static_cast<unsigned>(first >= wrapFrom);
        }
        scanned = end;
    };
    walkLinks(
        nodes, linkCount,
        [&](std::int64_t &k, Pending &slot) {
            for (;;) {
                if (candidate == candidates) {
                    if (scanned >= linkCount) return false;
                    gatherCandidates();
                    continue;
                }
                k = static_cast<std::int64_t>(candidate_[candidate++]);
                const std::uint32_t code = links[k].code;
                const PixelIndex first = linkFirst(code);
                const PixelIndex second = next.second(code);
                slot.ownsFirst = strip.holds(first);
                slot.ownsSecond = strip.holds(second);
                if (!slot.ownsFirst && !slot.ownsSecond) continue;
                slot.index = k;
                slot.first = first;
                slot.second = second;
                PHASEMERGE_PREFETCH_READ(&steps[first]);
                return true;
            }
        },
        [&](const Pending &link) {
            auto defer = [&] {
                const auto k = static_cast<std::uint64_t>(link.index);
                if ((k >> 6) != word) {
                    flush();
                    word = k >> 6;
                }
                bits |= std::uint64_t{1} << (k & 63u);
            };
            std::int32_t t1 = 0;
            std::int32_t t2 = 0;
            if (!link.ownsSecond) {
                taint(nodes[findAndHalve(nodes, link.first, t1)]);
                defer();
                return;
            }
            if (!link.ownsFirst) {
                taint(nodes[findAndHalve(nodes, link.second, t2)]);
                return;
            }
            const PixelIndex g1 = findAndHalve(nodes, link.first, t1);
            const PixelIndex g2 = findAndHalve(nodes, link.second, t2);
            if (g1 == g2) return;
            const bool tainted1 = nodes[g1].value < 0;
            const bool tainted2 = nodes[g2].value < 0;
            if (!tainted1 && !tainted2) {
                joinGroups(nodes, link.first, link.second, g1, g2, t1, t2,
                           stepOf(steps, links[link.index].code));
                return;
            }
            // One side tainted, frozen at size f, the other untainted, of exactly size h
            // now. The link that tainted a group joined it, in the sequential walk, to a
            // group it had not met (a group met before would have been joined through
            // links that taint), so from then on the sequential group has at least f + 1
            // members. The untainted side joins when the rule says so for every size from
            // f + 1 on: a second pixel alone always joins; otherwise a frozen side of f + 1
            // > h is strictly larger and not alone, so the first pixel alone joins it too.
            if (tainted1 != tainted2 && events.size() < eventCapacity) {
                const PixelIndex frozen = tainted1 ? g1 : g2;
                const PixelIndex open = tainted1 ? g2 : g1;
                const std::int32_t h = nodes[open].value;
                const bool secondAlone = open == link.second && h == 1;
                if (secondAlone || -nodes[frozen].value + 1 > h) {
                    const std::int32_t step = stepOf(steps, links[link.index].code);
                    nodes[open].parent = frozen;
                    nodes[open].value = tainted1 ? t1 - step - t2 : t2 + step - t1;
                    events.push_back({static_cast<std::uint32_t>(link.index), frozen, h});
                    return;
                }
            }
            taint(nodes[g1]);
            taint(nodes[g2]);
            defer();
        });
    flush();
    flattenRange(nodes, strip.begin, strip.end);
}

// The next event of one strip's list not yet added, and the list's end.
struct EventCursor {
    const SizeEvent *at;
    const SizeEvent *end;
};

// The first deferred link at or after k, a word at a time (no bit past the table is
// set), or `count` when there is none.
inline std::int64_t nextDeferred(const std::atomic<std::uint64_t> *deferred, std::int64_t k,
                                 std::int64_t count) {
    while (k < count) {
        const auto bit = static_cast<std::uint64_t>(k);
        const std::uint64_t w = deferred[bit >> 6].load(std::memory_order_relaxed) >> (bit & 63u);
        if (w != 0) return k + PHASEMERGE_TRAILING_ZEROS(w);
        k = static_cast<std::int64_t>((bit | 63u) + 1);
    }
    return count;
}

// The deferred links in table order by the full rule, with the size events added in
// table order among them. Deferred links are sparse in the table and the events' roots
// lie anywhere, so both are requested ahead: a scout runs LINK_SCOUT deferred links
// before the walk's own picks and requests their table entries, and each strip's list
// requests the root of the event EVENT_PREFETCH places on.
void replayDeferred(MergeNode *nodes, const LinkKey *links, std::int64_t linkCount,
                    const StepByte *steps, const Geometry &g,
                    const std::atomic<std::uint64_t> *deferred,
                    const ScratchVector<EventList> &events,
                    ScratchVector<EventCursor> &cursors) {
    const NextPixels next(g);
    for (const EventList &list : events) {
        for (std::size_t e = 0; e < list.size() && e < EVENT_PREFETCH; ++e) {
            PHASEMERGE_PREFETCH_WRITE(&nodes[list[e].root]);
        }
    }
    for (std::size_t s = 0; s < events.size(); ++s) {
        cursors[s] = {events[s].data(), events[s].data() + events[s].size()};
    }
    // Every event before link `before` reaches its group's current root. The lists are
    // read through plain pointers kept side by side: this loop runs for every deferred
    // link, and through the vectors it cost a tenth of the 15-thread merge.
    auto applyEventsBefore = [&](std::uint64_t before) {
        for (EventCursor &c : cursors) {
            for (; c.at != c.end && c.at->link < before; ++c.at) {
                if (c.end - c.at > static_cast<std::ptrdiff_t>(EVENT_PREFETCH)) {
                    PHASEMERGE_PREFETCH_WRITE(&nodes[c.at[EVENT_PREFETCH].root]);
                }
                std::int32_t turns = 0;
                nodes[findAndHalve(nodes, c.at->root, turns)].value += c.at->size;
            }
        }
    };
    WorkMeter meter(false);
    std::int64_t scout = 0;
    auto advanceScout = [&] {
        scout = nextDeferred(deferred, scout, linkCount);
        if (scout < linkCount) PHASEMERGE_PREFETCH_READ(&links[scout++]);
    };
    for (unsigned i = 0; i < LINK_SCOUT; ++i) advanceScout();
    walkLinks<REPLAY_PREFETCH_DISTANCE>(
        nodes, linkCount,
        [&](std::int64_t &k, Pending &slot) {
            k = nextDeferred(deferred, k, linkCount);
            if (k >= linkCount) return false;
            meter.add(1);
            advanceScout();
            fillPending(slot, k, links, steps, next);
            return true;
        },
        [&](const Pending &link) {
            applyEventsBefore(static_cast<std::uint64_t>(link.index));
            joinByRule(nodes, link, links, steps);
        });
    applyEventsBefore(static_cast<std::uint64_t>(linkCount));
}

// How many strips the frame is cut into: one unless every strip gets enough pixels.
int stripCount(const Geometry &g, int workers) {
    if (g.depth > 1) return 1;  // the strip test knows rows of one slice only
    return static_cast<int>(std::min<std::int64_t>(
        {stageThreads(workers, g.pixelCount()), g.height, MAX_STRIPS}));
}

}  // namespace

// Every pixel alone. The table is fresh memory: its first touch, page by page, is spread
// over the threads too.
void initialiseNodes(MergeNode *nodes, std::int64_t pixelCount, int workers) {
    parallelChunks(stageThreads(workers, pixelCount), 0, pixelCount,
                   [&](std::int64_t begin, std::int64_t end, int) {
                       for (std::int64_t i = begin; i < end; ++i) {
                           nodes[i].parent = static_cast<PixelIndex>(i);
                           nodes[i].value = 1;
                       }
                   });
}

void mergeLinks(MergeNode *nodes, const LinkKey *links, std::int64_t linkCount,
                const StepByte *steps, const Geometry &g, int workers) {
    mergeLinksInStrips(nodes, links, linkCount, steps, g, stripCount(g, workers), true);
}

void mergeLinksInStrips(MergeNode *nodes, const LinkKey *links, std::int64_t linkCount,
                        const StepByte *steps, const Geometry &g, int strips, bool sizeEvents) {
    if (g.depth > 1 || strips < 1) strips = 1;
    if (strips > g.height) strips = static_cast<int>(g.height);
    struct Release {
        void operator()(void *memory) const { releaseBytes(memory); }
    };
    std::unique_ptr<std::atomic<std::uint64_t>, Release> deferred;
    const std::size_t words = static_cast<std::size_t>((linkCount + 63) / 64);
    ScratchVector<EventList> events;
    ScratchVector<EventCursor> cursors;  // per strip, for the replay
    if (strips > 1) {
        std::atomic<std::uint64_t> *table = nullptr;
        allocateTable(table, static_cast<std::int64_t>(words));
        deferred.reset(table);
        try {
            events.resize(static_cast<std::size_t>(strips));
            cursors.resize(static_cast<std::size_t>(strips));
        } catch (const std::bad_alloc &) {
            deferred.reset();
        }
    }
    if (!deferred) {
        // One strip, or no room for the deferred set: the plain walk, same result.
        mergeSequential(nodes, links, linkCount, steps, g);
        flattenRange(nodes, 0, static_cast<PixelIndex>(g.pixelCount()));
        return;
    }
    for (std::size_t w = 0; w < words; ++w) new (deferred.get() + w) std::atomic<std::uint64_t>(0);
    parallelChunks(strips, 0, g.height, [&](std::int64_t rowBegin, std::int64_t rowEnd, int s) {
        const Strip strip{static_cast<PixelIndex>(rowBegin * g.width),
                          static_cast<PixelIndex>(rowEnd * g.width)};
        EventList &own = events[static_cast<std::size_t>(s)];
        std::size_t capacity = 0;
        try {
            if (sizeEvents) capacity = (strip.end - strip.begin) / EVENTS_PER_PIXEL_DIVISOR;
            own.reserve(capacity);
        } catch (const std::bad_alloc &) {
            capacity = 0;  // no room: such joins are deferred instead, same result
        }
        mergeStrip(nodes, links, linkCount, steps, g, strip, deferred.get(), own, capacity);
    });

    replayDeferred(nodes, links, linkCount, steps, g, deferred.get(), events, cursors);
}

}  // namespace phasemerge
