// The per-pixel stages on several threads: the generator's jump, the scores and the link
// table must come out exactly as the plain sequential stages of the reference engine
// give them, for any number of workers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "parallel.h"
#include "reference_engine.h"
#include "test_support.h"

namespace {

using phasemerge_test::bitsOf;

namespace ref = phasemerge_reference;

// A chunk that throws on a thread of its own reaches the caller once every chunk has
// run and every thread is joined; it must not end the process.
TEST(ParallelChunks, AThrowingChunkReachesTheCallerAfterEveryChunkRan) {
    // Three chunks share the range 0 to 30, and each of them takes a turn as the one that throws,
    // so the first, a middle and the last chunk are all covered.
    for (int thrower : {0, 1, 2}) {
        SCOPED_TRACE("chunk " + std::to_string(thrower) + " throws");
        std::atomic<int> ran{0};
        EXPECT_THROW(phasemerge::parallelChunks(3, 0, 30,
                                                [&](std::int64_t, std::int64_t, int chunk) {
                                                    // The count goes up before the throw, so the
                                                    // throwing chunk is counted as well and the total is
                                                    // 3 whichever chunk throws. The counter is atomic
                                                    // because chunks may run at the same time.
                                                    ran.fetch_add(1);
                                                    if (chunk == thrower) throw std::bad_alloc();
                                                }),
                     std::bad_alloc);
        EXPECT_EQ(ran.load(), 3);
    }
}

// The C library offers no jump, so the expected state is reached by calling rand() once for each
// skipped draw, while the engine's source gets there with a single skip.
TEST(SeedJump, LandsWhereTheCLibraryGeneratorIsAfterAsManyDraws) {
    struct Row {
        unsigned seed;
        std::uint64_t drawsBefore;  // the jump starts from a state that is not fresh
        std::uint64_t jump;
    };
    const Row rows[] = {
        {1, 0, 0},          {1, 0, 1},           {7, 5, 2047},        {7, 5, 2048},
        {0, 0, 2049},       {42, 31, 31 * 997},  {42, 1000, 100003},  {0xffffffffu, 3, 1u << 20},
        {12345, 0, 3000017},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("seed " + std::to_string(row.seed) + " before " +
                     std::to_string(row.drawsBefore) + " jump " + std::to_string(row.jump));
        // Both generators start from one seed and then move in lockstep. srand() sets state shared
        // by the whole process, so nothing else may call rand() until the row is finished.
        phasemerge::SeedSource local = phasemerge::SeedSource::seeded(row.seed);
        std::srand(row.seed);
        // The comparison also advances both sides. For {7, 5, 2048} five draws are matched here,
        // 2048 are skipped, and the hundred checked last are draws 2054 to 2153 of the sequence.
        for (std::uint64_t k = 0; k < row.drawsBefore; ++k) ASSERT_EQ(local.next(), std::rand());
        local.skip(row.jump);
        for (std::uint64_t k = 0; k < row.jump; ++k) std::rand();
        // A state of several words can be partly wrong and still produce one right number, so a
        // long run of draws is compared after the jump, not just the first.
        for (int k = 0; k < 100; ++k) ASSERT_EQ(local.next(), std::rand()) << "draw " << k;
    }
}

TEST(SeedJump, JumpsComposeAndBulkDrawsMatchSingleDraws) {
    phasemerge::SeedSource jumped = phasemerge::SeedSource::seeded(99);
    phasemerge::SeedSource stepped = phasemerge::SeedSource::seeded(99);
    // The two jumps add up to 5000 + 70001 = 75001 draws, which the other source takes one at a
    // time.
    jumped.skip(5000);
    jumped.skip(70001);
    for (int k = 0; k < 75001; ++k) stepped.next();
    std::vector<float> bulk(3001);
    jumped.drawSeedScores(bulk.data(), static_cast<std::int64_t>(bulk.size()));
    for (std::size_t k = 0; k < bulk.size(); ++k) {
        // Comparing bits is stricter than comparing floats: it tells 0 from -0 and lets equal NaNs
        // match.
        ASSERT_EQ(bitsOf(bulk[k]), bitsOf(phasemerge::seedScore(stepped.next()))) << k;
    }
    // The sources agree here only if the bulk call used up exactly one draw for each of its 3001
    // scores.
    ASSERT_EQ(jumped.next(), stepped.next());
}

struct Image {
    // The wrap flags stay ints because the reference engine takes them in that form; geometry()
    // turns them into bools, and only the value 1 switches wrapping on.
    int width, height, wrapX, wrapY;
    std::vector<float> phase;
    std::vector<unsigned char> mask;
    std::string describe() const {
        return std::to_string(width) + "x" + std::to_string(height) + " flags " +
               std::to_string(wrapX) + "," + std::to_string(wrapY);
    }
    phasemerge::Geometry geometry() const {
        phasemerge::Geometry g;
        g.width = width;
        g.height = height;
        g.wrapX = wrapX == 1;
        g.wrapY = wrapY == 1;
        return g;
    }
};

// Noisy phases with a sparse mask of several byte values: the scored pixels, the seeded
// ones and the links left out all occur on every row block.
Image makeImage(int width, int height, int wrapX, int wrapY, unsigned rngSeed) {
    std::mt19937 rng(rngSeed);
    std::uniform_real_distribution<float> phase(-3.3f, 3.3f);
    Image image{width, height, wrapX, wrapY, {}, {}};
    // The cast comes before the multiplication, so the product is formed in size_t and not in int.
    const std::size_t count = static_cast<std::size_t>(width) * height;
    image.phase.resize(count);
    image.mask.assign(count, 0);
    for (std::size_t i = 0; i < count; ++i) {
        // The range of 3.3 reaches a little past pi, so some phases lie outside the wrapped
        // interval. The same rngSeed reproduces the same image as long as the order of the draws
        // in this loop is kept.
        image.phase[i] = phase(rng);
        // About one pixel in 23 is masked, with a value from 1 to 7, so code that took only the
        // value 1 for masked would show up.
        if (rng() % 23 == 0) image.mask[i] = static_cast<unsigned char>(1 + rng() % 7);
    }
    return image;
}

// The reference's seeded and scored pixel table, its generator started from srand(seed).
std::vector<ref::PixelNode> referencePixels(const Image &image, unsigned seed) {
    const std::size_t count = image.phase.size();
    std::vector<unsigned char> dilated(count);
    std::vector<ref::PixelNode> pixels(count);
    const ref::UnwrapRun run{image.wrapX, image.wrapY, 0};
    // The order of these stages matters: seeding reads the dilated mask made here, and scoring
    // works on the table that seeding has filled.
    ref::dilateMask(image.mask.data(), dilated.data(), image.width, image.height, run);
    // The seed has to be set before any score is drawn, because this source takes its numbers from
    // the process-wide rand().
    std::srand(seed);
    ref::SeedSource seeds = ref::SeedSource::libcRand();
    ref::seedPixels(image.phase.data(), image.mask.data(), dilated.data(), pixels.data(),
                    image.width, image.height, seeds);
    ref::scoreReliability(image.phase.data(), pixels.data(), image.width, image.height, run);
    return pixels;
}

// 12 is more workers than some images have rows.
const int kWorkerCounts[] = {1, 2, 3, 5, 12};

struct Shape {
    int width, height;
};
// Wide rows (jumps far longer than the shortest), tall thin images, single lines and a
// height below the number of workers.
const Shape kShapes[] = {{300, 40}, {3, 200}, {1, 100}, {100, 1}, {2, 9}, {64, 64}, {517, 13}};
// All four combinations of wrapping in x and in y.
const int kFlagPairs[][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};

TEST(ParallelScores, MatchTheSequentialReferenceForEveryWorkerCount) {
    unsigned rngSeed = 1;
    for (const Shape &shape : kShapes) {
        for (const auto &flags : kFlagPairs) {
            // The seed is raised before use, so the 28 images (7 shapes by 4 flag pairs) take
            // seeds 2 to 29 and no two share one.
            const Image image = makeImage(shape.width, shape.height, flags[0], flags[1], ++rngSeed);
            const unsigned seed = rngSeed * 7919u;
            // One expected table serves every worker count and both generators, since neither may
            // change a single bit of the scores.
            const std::vector<ref::PixelNode> expected = referencePixels(image, seed);
            for (int workers : kWorkerCounts) {
                for (bool local : {true, false}) {
                    SCOPED_TRACE(image.describe() + " workers " + std::to_string(workers) +
                                 (local ? " local generator" : " rand()"));
                    // The fill of -1 makes a pixel that no worker wrote stand out in the
                    // comparison.
                    std::vector<float> reliability(image.phase.size(), -1.0f);
                    // referencePixels and the rounds before this one have moved rand() on, so it
                    // goes back to the seed each time. The local generator carries its own state
                    // and takes the seed directly.
                    std::srand(seed);
                    phasemerge::SeedSource seeds = local ? phasemerge::SeedSource::seeded(seed)
                                                         : phasemerge::SeedSource::libcRand();
                    phasemerge::scorePixels(image.phase.data(), image.mask.data(), image.geometry(),
                                            seeds, reliability.data(), workers);
                    for (std::size_t i = 0; i < reliability.size(); ++i) {
                        ASSERT_EQ(bitsOf(reliability[i]), bitsOf(expected[i].reliability)) << i;
                    }
                    // Both sources end as many draws on as there are pixels.
                    const int nextDraw = seeds.next();
                    // nextDraw has to be taken before this call: with the rand() source it comes
                    // from the very state that is reset here.
                    std::srand(seed);
                    // For the 300x40 image 12000 draws are thrown away and the next one must equal
                    // nextDraw. Workers that jump ahead must therefore still leave the caller's
                    // source where a sequential pass would.
                    for (std::size_t k = 0; k < reliability.size(); ++k) std::rand();
                    ASSERT_EQ(nextDraw, std::rand());
                }
            }
        }
    }
}

TEST(ParallelLinks, MatchTheSequentialReferenceForEveryWorkerCount) {
    unsigned rngSeed = 100;
    for (const Shape &shape : kShapes) {
        for (const auto &flags : kFlagPairs) {
            const Image image = makeImage(shape.width, shape.height, flags[0], flags[1], ++rngSeed);
            const std::vector<ref::PixelNode> pixels = referencePixels(image, rngSeed);
            const std::size_t count = pixels.size();
            // Two slots per pixel are enough: at most one link along its row and one along its
            // column.
            std::vector<ref::PixelLink> expected(2 * count);
            ref::UnwrapRun run{image.wrapX, image.wrapY, 0};
            // Both calls add to run.linkCount, so the row links come first in the table and the
            // column links follow. Swapping the calls would change the expected order.
            ref::linkRows(pixels.data(), expected.data(), image.width, image.height, run);
            ref::linkColumns(pixels.data(), expected.data(), image.width, image.height, run);
            std::vector<float> reliability(count);
            // The scores come from the reference and not from scorePixels, so a failure in this
            // test points at the building of links alone.
            for (std::size_t i = 0; i < count; ++i) reliability[i] = pixels[i].reliability;
            const phasemerge::Geometry g = image.geometry();
            for (int workers : kWorkerCounts) {
                SCOPED_TRACE(image.describe() + " workers " + std::to_string(workers));
                std::vector<phasemerge::LinkKey> links(static_cast<std::size_t>(phasemerge::linkCapacity(g)),
                                                       phasemerge::LinkKey{-5.0f, 0xFFFFFFFFu});
                // The step bytes start as 0xFF, so the comparison below cannot pass merely because
                // memory happened to be zeroed.
                std::vector<phasemerge::StepByte> steps(count, 0xFF);
                const std::int64_t built =
                    phasemerge::buildLinks(image.phase.data(), image.mask.data(), reliability.data(), g,
                                           links.data(), steps.data(), workers);
                // This must hold before the loop, which uses built as the bound for reading both
                // tables.
                ASSERT_EQ(built, run.linkCount);
                for (std::int64_t k = 0; k < built; ++k) {
                    const ref::PixelLink &want = expected[static_cast<std::size_t>(k)];
                    const phasemerge::LinkKey &got = links[static_cast<std::size_t>(k)];
                    // A link's code holds its first pixel and its axis. The second pixel is worked
                    // out from these with the geometry, which knows the row length and the
                    // wrapping.
                    const std::uint32_t first = phasemerge::linkFirst(got.code);
                    ASSERT_EQ(bitsOf(got.reliability), bitsOf(want.reliability)) << "link " << k;
                    ASSERT_EQ(first, want.first) << "link " << k;
                    ASSERT_EQ(phasemerge::linkSecond(got.code, g), want.second) << "link " << k;
                    // Steps are stored per pixel, not per link: the byte of the link's first pixel
                    // serves both axes, and stepAlong picks the one this link runs along.
                    ASSERT_EQ(phasemerge::stepAlong(steps[first], phasemerge::linkAxis(got.code)),
                              want.wrapStep)
                        << "link " << k;
                }
                // Slots past the count are not written.
                for (std::size_t k = static_cast<std::size_t>(built); k < links.size(); ++k) {
                    ASSERT_EQ(links[k].code, 0xFFFFFFFFu) << "slot " << k;
                }
            }
        }
    }
}

}  // namespace

namespace {

// Copying the bytes keeps the pattern as it is; a numeric conversion would change it, and reading
// through a cast pointer would break the aliasing rules.
float floatFromBits(std::uint32_t bits) {
    float x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

TEST(WrapPhaseBranchless, GivesTheBitsOfWrapPhaseForEveryKindOfInput) {
    // The stride of 997 yields about 4.3 million patterns. Its counter has 64 bits because a
    // 32-bit one could never exceed the limit and the loop would not end.
    std::vector<std::uint32_t> inputs;
    // A stride through every bit pattern, and the neighbours of each boundary: zero,
    // +-pi, +-2pi, +-infinity and the NaNs next to them, of both signs.
    for (std::uint64_t bits = 0; bits <= 0xffffffffull; bits += 997) inputs.push_back(static_cast<std::uint32_t>(bits));
    const float edges[] = {0.0f, phasemerge::PHASE_PI, phasemerge::PHASE_TWO_PI,
                           std::numeric_limits<float>::infinity()};
    for (float edge : edges) {
        for (std::uint32_t sign : {0u, 0x80000000u}) {
            // Setting the top bit negates the value, so zero becomes -0 and infinity becomes
            // -infinity.
            const std::uint32_t centre = bitsOf(edge) | sign;
            for (std::uint32_t d = 0; d < 4; ++d) {
                inputs.push_back(centre + d);
                // Around zero the unsigned subtraction wraps round: 0 - 1 is 0xFFFFFFFF, a NaN.
                // Around infinity, 0x7F800000, one step up is a NaN and one step down the largest
                // finite float.
                inputs.push_back(centre - d);
            }
        }
    }
    for (std::uint32_t bits : inputs) {
        const float x = floatFromBits(bits);
        ASSERT_EQ(bitsOf(phasemerge::wrapPhaseBranchless(x)), bitsOf(phasemerge::wrapPhase(x)))
            << std::hex << "input bits 0x" << bits;
    }
}

TEST(WrapStepBranchless, GivesTheStepOfWrapStepBetweenForEveryKindOfPair) {
    std::vector<float> values;
    const float edges[] = {0.0f, 1.0f, phasemerge::PHASE_PI, phasemerge::PHASE_TWO_PI, 3.0f,
                           std::numeric_limits<float>::infinity()};
    for (float edge : edges) {
        for (std::uint32_t sign : {0u, 0x80000000u}) {
            for (std::uint32_t d = 0; d < 3; ++d) {
                values.push_back(floatFromBits((bitsOf(edge) | sign) + d));
                values.push_back(floatFromBits((bitsOf(edge) | sign) - d));
            }
        }
    }
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> phase(-4.0f, 4.0f);
    for (int k = 0; k < 200; ++k) values.push_back(phase(rng));
    // Each value is paired with each, itself included: 72 from the edges and 200 random ones make
    // 272, hence 73984 ordered pairs.
    for (float a : values) {
        for (float b : values) {
            // The branchless form returns the step plus one, so steps -1, 0 and 1 arrive as 0, 1
            // and 2. The cast to a signed type comes before the subtraction so that 0 turns into
            // -1.
            ASSERT_EQ(static_cast<std::int32_t>(phasemerge::wrapStepPlusOneBranchless(a, b)) - 1,
                      phasemerge::wrapStepBetween(a, b))
                << std::hex << "bits 0x" << bitsOf(a) << " and 0x" << bitsOf(b);
        }
    }
}

}  // namespace

namespace {

// Threads of this process now, from the kernel's count.
int threadCount() {
    std::FILE *file = std::fopen("/proc/self/stat", "r");
    // A failure is reported as -1 and not 0, because threadsDuring takes 0 to mean that no count
    // has been made yet.
    if (!file) return -1;
    char text[1024] = {};
    const std::size_t length = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[length] = '\0';
    // Field 20 is num_threads; the fields after the command name's closing parenthesis
    // start at field 3.
    const char *p = std::strrchr(text, ')');
    // The search was for the last parenthesis because a command name may itself contain
    // parentheses and spaces, which would upset a count of fields from the start.
    if (!p) return -1;
    // The pointer stands at the end of field 2. Each space opens the next field, so after 18 of
    // them it is just past the space, at the first digit of field 20.
    int field = 2;
    while (*p && field < 20) {
        if (*p == ' ') ++field;
        ++p;
    }
    return std::atoi(p);
}

struct ThreadPeak {
    int before = 0;  // the process's threads, the watcher included, before the calls
    int peak = 0;    // the most seen while they ran
};

// Samples the thread count on a watcher thread while `calls` runs on this one.
template <class Calls>
ThreadPeak threadsDuring(Calls calls) {
    std::atomic<bool> done{false};
    std::atomic<int> before{0}, peak{0};
    std::thread watcher([&] {
        // Counting from inside the watcher includes the watcher itself, and the calls wait until
        // this value is no longer 0, so their threads cannot slip into it.
        before = threadCount();
        while (!done.load()) {
            const int now = threadCount();
            // Only the watcher writes peak, so a separate load and store lose no update. This is
            // sampling: a thread that lives between two samples goes unseen.
            if (now > peak.load()) peak = now;
        }
    });
    while (before.load() == 0) std::this_thread::yield();
    calls(peak);
    // The flag must be set before the join, or the watcher would loop on and the join would never
    // return.
    done = true;
    watcher.join();
    return ThreadPeak{before.load(), peak.load()};
}

TEST(PlainEntry, StartsNoThreadWhereTheRequestEntryWouldStartSome) {
    const Image image = makeImage(256, 256, 1, 1, 21);
    std::vector<float> out(image.phase.size());
    std::vector<float> phase = image.phase;
    std::vector<unsigned char> mask = image.mask;
    // The watcher sees the threads of a request with several workers: without this, a
    // watcher that never saw any would pass the check below.
    const ThreadPeak withWorkers = threadsDuring([&](const std::atomic<int> &peak) {
        // Since a short-lived thread can be missed, the request is repeated up to 500 times. The
        // loop ends early, after three calls at the least, once the peak exceeds the present
        // count.
        for (int k = 0; k < 500; ++k) {
            PhasemergeRequest request;
            phasemergeDefaultRequest(&request);
            request.wrapped = phase.data();
            request.mask = mask.data();
            request.out = out.data();
            request.width = image.width;
            request.height = image.height;
            request.workers = 3;
            // A failed assertion returns from this lambda only, so threadsDuring still stops and
            // joins its watcher.
            ASSERT_EQ(phasemergeUnwrap(&request), PHASEMERGE_OK);
            if (peak.load() > threadCount() && k >= 2) break;
        }
    });
    ASSERT_GT(withWorkers.peak, withWorkers.before);
    const ThreadPeak plain = threadsDuring([&](const std::atomic<int> &) {
        for (int k = 0; k < 20; ++k) {
            unwrap2D(phase.data(), out.data(), mask.data(), image.width, image.height, 1, 1);
        }
    });
    // A single sample that catches an extra thread lifts the peak above the earlier count and
    // fails the test.
    EXPECT_EQ(plain.peak, plain.before);
}

}  // namespace
