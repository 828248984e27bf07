// Times the group merge against the frozen chain merge on 4096 x 4096 frames (a smooth
// surface with 0.6 rad noise, and uniformly random phase), in one run so that the ratios
// are comparable, and checks that every result agrees with the chain merge.
// Built with the C++ tests (make cpp-test, which also runs it once on 64 x 64) and with
// make bench; run it as
//   build/cpp/bench/bench_merge [side] [threads]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "engine.h"
#include "reference_engine.h"

namespace {

using Clock = std::chrono::steady_clock;

// The engine's tables are offered to the kernel as transparent huge pages before their
// first touch (engine/pipeline.cpp); the tables here are too, or random node access pays
// a TLB miss the engine does not.
template <class T>
struct HugePages {
    using value_type = T;
    // Declared explicitly because the converting constructor below would otherwise suppress the
    // implicit default constructor, which a vector needs to build its allocator.
    HugePages() = default;
    template <class U>
    HugePages(const HugePages<U> &) {}
    // Rounds the request up to whole 2 MiB pages and aligns it to one, so that huge pages can back
    // the table from its first byte and the size is a multiple of the alignment, as aligned_alloc
    // expects. For example, 5,000,000 bytes become three pages, 6,291,456 bytes.
    T *allocate(std::size_t n) {
        constexpr std::size_t page = std::size_t{1} << 21;
        const std::size_t bytes = (n * sizeof(T) + page - 1) / page * page;
        void *p = std::aligned_alloc(page, bytes);
        if (p == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
        // Must come before the vector constructs its elements, since that is the first touch. The
        // result is ignored because the call is only a hint: if the kernel declines, the table
        // still works on ordinary pages.
        madvise(p, bytes, MADV_HUGEPAGE);
#endif
        return static_cast<T *>(p);
    }
    // The memory comes from aligned_alloc, so free releases it; the rounded size need not be known
    // here.
    void deallocate(T *p, std::size_t) { std::free(p); }
    // The allocator holds no state, so memory obtained through one instance may be released
    // through another, and a moved Table can hand over its buffer instead of copying elements.
    template <class U>
    bool operator==(const HugePages<U> &) const { return true; }
    template <class U>
    bool operator!=(const HugePages<U> &) const { return false; }
};
template <class T>
using Table = std::vector<T, HugePages<T>>;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The input shared by the timed merges, which take it as const: the sorted links, shrunk to their
// real count, and one step byte per pixel, looked up by a link's first pixel.
struct Frame {
    phasemerge::Geometry g;
    Table<phasemerge::LinkKey> links;
    Table<phasemerge::StepByte> steps;
};

// Runs the engine's own scoring, link building and sorting, all untimed, so that both merges start
// from identical links. The fixed seeds make a frame repeatable for a given side.
Frame buildFrame(int side, bool noisy, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 0.6);
    std::uniform_real_distribution<double> uniform(-M_PI, M_PI);
    std::vector<float> wrapped(static_cast<std::size_t>(side) * side);
    for (int r = 0; r < side; ++r) {
        for (int c = 0; c < side; ++c) {
            // The smooth surface keeps neighbouring pixels related apart from the noise, while the
            // uniform draw makes them independent.
            double v = noisy ? 40.0 * std::sin(c * 0.003) * std::cos(r * 0.002) + 0.01 * c + noise(rng)
                             : uniform(rng);
            // Wraps the value to [-pi, pi]: v = 4 gives about -2.283, which is 4 - 2 pi.
            wrapped[static_cast<std::size_t>(r) * side + c] =
                static_cast<float>(std::atan2(std::sin(v), std::cos(v)));
        }
    }
    std::vector<unsigned char> mask(wrapped.size(), 0);
    Frame f;
    f.g.width = side;
    f.g.height = side;
    std::vector<float> reliability(wrapped.size());
    phasemerge::SeedSource seeds = phasemerge::SeedSource::seeded(1);
    phasemerge::scorePixels(wrapped.data(), mask.data(), f.g, seeds, reliability.data(), 8);
    // buildLinks writes through a raw pointer and cannot grow the table, so it is sized for the
    // largest possible count first and cut to the returned count afterwards.
    f.links.resize(static_cast<std::size_t>(phasemerge::linkCapacity(f.g)));
    f.steps.resize(wrapped.size());
    const std::int64_t count = phasemerge::buildLinks(wrapped.data(), mask.data(), reliability.data(),
                                                      f.g, f.links.data(), f.steps.data(), 8);
    f.links.resize(static_cast<std::size_t>(count));
    phasemerge::sortLinks(f.links.data(), count, 8);
    return f;
}

// The chain merge on the same links; returns its seconds and fills turns and heads.
double runChains(const Frame &f, std::vector<std::int32_t> &turns, std::vector<std::uint32_t> &heads) {
    using namespace phasemerge_reference;
    const std::size_t n = static_cast<std::size_t>(f.g.pixelCount());
    Table<PixelNode> pixels(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Each pixel starts as a group of one: it is its own head and tail and has no successor.
        pixels[i] = PixelNode{};
        pixels[i].groupSize = 1;
        pixels[i].groupHead = pixels[i].groupTail = static_cast<PixelRef>(i);
        pixels[i].nextInGroup = NO_PIXEL;
    }
    Table<PixelLink> links(f.links.size());
    for (std::size_t k = 0; k < links.size(); ++k) {
        // The engine packs a link into one code, while the reference wants both pixels and the
        // step spelled out. The second pixel follows from the code and the frame's geometry; the
        // step is read from the first pixel's step byte along the link's axis.
        const std::uint32_t code = f.links[k].code;
        links[k] = {f.links[k].reliability, phasemerge::linkFirst(code), phasemerge::linkSecond(code, f.g),
                    phasemerge::stepAlong(f.steps[phasemerge::linkFirst(code)], phasemerge::linkAxis(code))};
    }
    // The link count is narrowed to 32 bits here, so it has to stay below 2^31.
    const UnwrapRun run{0, 0, static_cast<std::int32_t>(links.size())};
    // The clock starts after the nodes and links are converted, so the chain merge is not charged
    // for the change of format.
    const auto start = Clock::now();
    mergeGroups(pixels.data(), links.data(), run);
    const double seconds = secondsSince(start);
    turns.resize(n);
    heads.resize(n);
    // These copies are the expected answer that runUnionFind checks against, so this function has
    // to run first.
    for (std::size_t i = 0; i < n; ++i) {
        turns[i] = pixels[i].wrapCount;
        heads[i] = pixels[i].groupHead;
    }
    return seconds;
}

// Merges the frame's links on freshly initialised nodes, timing mergeLinks alone, then checks each
// pixel against the chain merge.
double runUnionFind(const Frame &f, int workers, const std::vector<std::int32_t> &turns,
                    const std::vector<std::uint32_t> &heads, bool &same) {
    const std::size_t n = static_cast<std::size_t>(f.g.pixelCount());
    Table<phasemerge::MergeNode> nodes(n);
    phasemerge::initialiseNodes(nodes.data(), static_cast<std::int64_t>(n), workers);
    const auto start = Clock::now();
    phasemerge::mergeLinks(nodes.data(), f.links.data(), static_cast<std::int64_t>(f.links.size()),
                           f.steps.data(), f.g, workers);
    const double seconds = secondsSince(start);
    same = true;
    // Both the root and the turns must match, so an equal partition with a different
    // representative pixel counts as a difference. The loop condition includes same, which ends
    // the search at the first mismatch.
    for (std::size_t i = 0; i < n && same; ++i) {
        std::int32_t t = 0;
        const auto root = phasemerge::findRoot(nodes.data(), static_cast<phasemerge::PixelIndex>(i), t);
        same = root == heads[i] && t == turns[i];
    }
    return seconds;
}

// Repeats the merge untimed on its own nodes, because labelling needs finished groups. The elapsed
// time is taken before the local tables are destroyed, so releasing them is not counted.
double runLabels(const Frame &f, int workers) {
    const std::size_t n = static_cast<std::size_t>(f.g.pixelCount());
    Table<phasemerge::MergeNode> nodes(n);
    phasemerge::initialiseNodes(nodes.data(), static_cast<std::int64_t>(n), workers);
    phasemerge::mergeLinks(nodes.data(), f.links.data(), static_cast<std::int64_t>(f.links.size()),
                           f.steps.data(), f.g, workers);
    std::vector<unsigned char> mask(n, 0);
    std::vector<std::int32_t> labels(n);
    const auto start = Clock::now();
    phasemerge::labelRegions(nodes.data(), mask.data(), static_cast<std::int64_t>(n), labels.data(), workers);
    return secondsSince(start);
}

}  // namespace

int main(int argc, char **argv) {
    const int side = argc > 1 ? std::atoi(argv[1]) : 4096;
    const int many = argc > 2 ? std::atoi(argv[2]) : 15;
    // The noisy surface comes first, then the random phase, each with its own chain merge as the
    // baseline.
    for (int noisy = 1; noisy >= 0; --noisy) {
        const Frame f = buildFrame(side, noisy != 0, 7);
        std::vector<std::int32_t> turns;
        std::vector<std::uint32_t> heads;
        const double chains = runChains(f, turns, heads);
        std::printf("%s %dx%d, %zu links\n", noisy ? "noisy surface" : "random phase", side, side,
                    f.links.size());
        std::printf("  chain merge (reference)   %7.3f s\n", chains);
        for (int workers : {1, many}) {
            bool same = false;
            const double t = runUnionFind(f, workers, turns, heads, same);
            // The factor is chain time over merge time: 6 s against 2 s prints x3.00, and values
            // below 1 mean the engine was slower.
            std::printf("  merge, %2d thread(s)       %7.3f s  x%.2f  %s\n", workers, t, chains / t,
                        same ? "same result" : "DIFFERENT RESULT");
        }
        for (int workers : {1, many}) {
            std::printf("  labels, %2d thread(s)      %7.3f s\n", workers, runLabels(f, workers));
        }
    }
    return 0;
}
