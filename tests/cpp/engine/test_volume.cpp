// Volumes: which voxels are scored and how, the links and their order, and the whole
// engine against the plain reference (tests/reference/volume_reference.cpp) bit for
// bit, with the properties that every result must have.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine.h"
#include "phasemerge.h"
#include "reference_engine.h"
#include "test_support.h"
#include "volume_reference.h"

namespace {

using phasemerge::PHASE_PI;
using phasemerge::PHASE_TWO_PI;
using phasemerge_reference::VolumeShape;
using phasemerge_test::bitsOf;
using phasemerge_test::kNaN;
using phasemerge_test::plusTurns;
using phasemerge_test::wrapTo;
using Result = phasemerge_test::Outputs;

// Scores and link keys bit for bit, except that every NaN is one value: which NaN an
// operation on two NaNs returns depends on the order the compiler picks for its
// operands, and nothing downstream looks further than isnan.
bool sameScore(float a, float b) { return bitsOf(a) == bitsOf(b) || (std::isnan(a) && std::isnan(b)); }

// The two arrays run in parallel with x varying fastest, then y, then z, and at() gives the index.
// A non-empty truth marks a smooth volume and makes expectProperties check continuity as well. The
// frame stack test stores three frames in the arrays while shape still describes one, so code that
// needs the size of a frame must take it from the shape.
struct Volume {
    VolumeShape shape;
    std::vector<float> phase;
    std::vector<unsigned char> mask;
    std::vector<double> truth;  // the unwrapped field, for smooth volumes only
    std::string describe() const {
        return std::to_string(shape.width) + "x" + std::to_string(shape.height) + "x" +
               std::to_string(shape.depth) + " flags " + std::to_string(shape.wrapX) + "," +
               std::to_string(shape.wrapY) + "," + std::to_string(shape.wrapZ);
    }
};

// Gives a constant field with a clear mask and no truth. The wrap flags are stored as given, so
// values such as 2 and -1 reach the code under test instead of being normalised here.
Volume blank(int width, int height, int depth, int wrapX, int wrapY, int wrapZ, float value = 0.0f) {
    Volume v;
    v.shape = VolumeShape{width, height, depth, wrapX, wrapY, wrapZ};
    v.phase.assign(v.shape.voxelCount(), value);
    v.mask.assign(v.shape.voxelCount(), 0);
    return v;
}

// The cast comes first so that the products are formed in size_t rather than int. In a 3x2x2
// volume the voxel (1,0,1) is at (1*2+0)*3+1 = 7. Coordinates must already lie in range: a
// negative one would turn into a huge index, which is why components() folds a wrapped coordinate
// before it calls this.
std::size_t at(const VolumeShape &s, int x, int y, int z) {
    return (static_cast<std::size_t>(z) * s.height + y) * s.width + x;
}

// A flag counts as wrapped when it is exactly 1, so 2 and -1 both become false. runEngine does not
// go through here; it hands the raw flags to the entry, which has to read them the same way.
phasemerge::Geometry geometryOf(const VolumeShape &s) {
    phasemerge::Geometry g;
    g.width = s.width;
    g.height = s.height;
    g.depth = s.depth;
    g.wrapX = s.wrapX == 1;
    g.wrapY = s.wrapY == 1;
    g.wrapZ = s.wrapZ == 1;
    return g;
}

// --- the two implementations of scoring and links, side by side ------------------------

const unsigned kSeed = 5;

// A new seed source is made for each call, so repeated calls with one seed start from the same
// draw and can be compared voxel by voxel. The array starts at -1 so that a voxel the engine
// failed to write does not pass for a plausible 0.
std::vector<float> engineScores(const Volume &v, int workers, unsigned seed = kSeed) {
    std::vector<float> scores(v.shape.voxelCount(), -1.0f);
    phasemerge::SeedSource seeds = phasemerge::SeedSource::seeded(seed);
    phasemerge::scoreVolume(v.phase.data(), v.mask.data(), geometryOf(v.shape), seeds,
                            scores.data(), workers);
    return scores;
}

// The default seed is the one engineScores uses. Voxels that are not scored keep a seed value, so
// the two results can only match when both sides start from the same seed.
std::vector<float> referenceScores(const Volume &v, unsigned seed = kSeed) {
    phasemerge_reference::SeedSource seeds = phasemerge_reference::SeedSource::seeded(seed);
    return phasemerge_reference::referenceVolumeScores(v.phase.data(), v.mask.data(), v.shape, seeds);
}

// A link as both implementations can state it.
struct Link {
    // The sum of the scores of the two voxels, as the link test checks bit for bit.
    float reliability;
    // The link runs from first to the next voxel along its axis. Across a wrapped edge second is
    // the start of the line, so first can be the larger index, as in the link from 2 to 0 in a row
    // of three.
    std::uint32_t first, second;
    // The whole turns between the two ends: -1 when the phase drops by more than pi from first to
    // second (3.0 to -3.0), +1 when it rises by more than pi, otherwise 0.
    std::int32_t step;
};

// The scores are passed in rather than computed here, so a caller can give both implementations
// the same ones and a difference in the links cannot come from the scoring.
std::vector<Link> engineLinks(const Volume &v, const std::vector<float> &scores, int workers) {
    const phasemerge::Geometry g = geometryOf(v.shape);
    // The table has room for the largest number of links this geometry can have. Masked voxels
    // take part in no link, so the count returned by the builder can be smaller, and entries past
    // it must not be read.
    std::vector<phasemerge::LinkKey> table(static_cast<std::size_t>(phasemerge::linkCapacity(g)));
    std::vector<phasemerge::StepByte> steps(v.shape.voxelCount());
    const std::int64_t count = phasemerge::buildVolumeLinks(v.phase.data(), v.mask.data(), scores.data(),
                                                            g, table.data(), steps.data(), workers);
    std::vector<Link> links;
    for (std::int64_t k = 0; k < count; ++k) {
        // An engine key does not hold the whole link by itself: decoding it also needs the step
        // bytes, one per voxel, and the geometry.
        const phasemerge_reference::PixelLink l =
            phasemerge_test::referenceLinkOf(table[static_cast<std::size_t>(k)], steps.data(), g);
        links.push_back({l.reliability, l.first, l.second, l.wrapStep});
    }
    return links;
}

// The links stay in the order the reference produced them, without sorting, because the tests
// compare build order position by position.
std::vector<Link> referenceLinks(const Volume &v, const std::vector<float> &scores) {
    std::vector<Link> links;
    for (const auto &l : phasemerge_reference::referenceVolumeLinks(v.phase.data(), v.mask.data(),
                                                                   scores, v.shape)) {
        links.push_back({l.reliability, l.first, l.second, l.wrapStep});
    }
    return links;
}

// --- hand-made cases ----------------------------------------------------------------

// Slices top to bottom, rows within, '1' where the voxel keeps its seed score.
std::string seedPattern(const Volume &v, const std::vector<float> &scores) {
    // Masking the whole volume makes the reference return the bare seed of each voxel. These come
    // from kSeed, so the scores passed in must have been made with that default seed too, or
    // nearly every voxel would read as '0'.
    const std::vector<float> seeds = [&] {
        Volume masked = v;
        masked.mask.assign(masked.mask.size(), 1);  // nothing scored: every seed
        return referenceScores(masked);
    }();
    std::string text;
    for (int z = 0; z < v.shape.depth; ++z) {
        for (int y = 0; y < v.shape.height; ++y) {
            for (int x = 0; x < v.shape.width; ++x) {
                const std::size_t i = at(v.shape, x, y, z);
                // A computed score that happened to equal the seed would read as '1'. In the
                // constant volumes of the table the differences are 0, and so are the computed
                // scores, which keeps the two cases apart as long as no seed is 0.
                text += bitsOf(scores[i]) == bitsOf(seeds[i]) ? '1' : '0';
            }
            text += y + 1 < v.shape.height ? "/" : "";
        }
        text += z + 1 < v.shape.depth ? " | " : "";
    }
    return text;
}

// The volume is taken by value, so the caller's copy stays as it was and a temporary can be edited
// in place within the table below.
Volume maskedAt(Volume v, int x, int y, int z, unsigned char byte) {
    v.mask[at(v.shape, x, y, z)] = byte;
    return v;
}

TEST(VolumeScores, WhichVoxelsAreScored) {
    struct Row {
        const char *what;
        Volume volume;
        const char *expected;
    };
    // A voxel is scored when its 26 neighbours all exist, directly or across a wrapped edge, and
    // neither it nor one of them is masked; otherwise it keeps its seed. In the 5x3x3 row the
    // masked voxel at x = 0 is a neighbour of x = 1 but not of x = 2, so the middle line reads
    // 11001: 2 and 3 are scored, 1 is not.
    const Row rows[] = {
        {"3x3x3 flags 0: the centre only", blank(3, 3, 3, 0, 0, 0),
         "111/111/111 | 111/101/111 | 111/111/111"},
        {"flags 2 and -1 are off", blank(3, 3, 3, 2, -1, 2),
         "111/111/111 | 111/101/111 | 111/111/111"},
        {"4x3x3 wrapX: the whole middle line", blank(4, 3, 3, 1, 0, 0),
         "1111/1111/1111 | 1111/0000/1111 | 1111/1111/1111"},
        // Each axis counts on its own: edges and corners of wrapped axes are covered.
        {"3x3x3 wrapX and wrapY: the whole middle slice", blank(3, 3, 3, 1, 1, 0),
         "111/111/111 | 000/000/000 | 111/111/111"},
        {"2x2x2 all wrapped: extent 2 sees the other line on both sides", blank(2, 2, 2, 1, 1, 1),
         "00/00 | 00/00"},
        {"3x3x2 flags 0: no slice has slices on both sides", blank(3, 3, 2, 0, 0, 0),
         "111/111/111 | 111/111/111"},
        {"3x3x2 wrapZ", blank(3, 3, 2, 0, 0, 1), "111/101/111 | 111/101/111"},
        {"3x1x3 wrapY: height 1 is its own neighbour", blank(3, 1, 3, 0, 1, 0), "111 | 101 | 111"},
        // Every voxel of a wrapped 3x3x3 volume has all 27 voxels around it.
        {"3x3x3 all wrapped, one masked voxel", maskedAt(blank(3, 3, 3, 1, 1, 1), 0, 0, 0, 7),
         "111/111/111 | 111/111/111 | 111/111/111"},
        // (0,0,0) lies around a voxel when each coordinate is 3, 0 or 1.
        {"4x4x4 all wrapped, (0,0,0) masked", maskedAt(blank(4, 4, 4, 1, 1, 1), 0, 0, 0, 1),
         "1101/1101/0000/1101 | 1101/1101/0000/1101 | 0000/0000/0000/0000 | "
         "1101/1101/0000/1101"},
        {"5x3x3, byte 2 at (0,1,1) reaches one column", maskedAt(blank(5, 3, 3, 0, 0, 0), 0, 1, 1, 2),
         "11111/11111/11111 | 11111/11001/11111 | 11111/11111/11111"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string expected = row.expected;
        // The reference is held to the handwritten pattern as well, since the random comparisons
        // further down take its results as the expected ones.
        EXPECT_EQ(seedPattern(row.volume, referenceScores(row.volume)), expected) << "reference";
        for (int workers : {1, 2}) {
            EXPECT_EQ(seedPattern(row.volume, engineScores(row.volume, workers)), expected)
                << "engine, workers " << workers;
        }
    }
}

// The values along the axis are 0, 0.25 and 1, which floats hold exactly and which lie too close
// together to wrap. The second difference is (1 - 0.25) - (0.25 - 0) = 0.5, so a direction that
// moves along the axis adds 0.25, and nine of them give exactly 2.25.
Volume quadratic(int axis) {
    Volume v = blank(3, 3, 3, 0, 0, 0);
    for (int z = 0; z < 3; ++z) {
        for (int y = 0; y < 3; ++y) {
            for (int x = 0; x < 3; ++x) {
                const int c = axis == 0 ? x : axis == 1 ? y : z;
                v.phase[at(v.shape, x, y, z)] = 0.25f * static_cast<float>(c * c);
            }
        }
    }
    return v;
}

// The square of a float fits a double exactly, and so does the sum of 13 equal squares, so the one
// rounding is the final conversion to float. count must be at least 1, because the first square is
// added before the loop.
float squaresOf(float term, int count) {
    const double square = static_cast<double>(term) * term;
    double sum = square;
    for (int k = 1; k < count; ++k) sum += square;
    return static_cast<float>(sum);
}

// In a 3x3x3 volume without wrapping the centre is the one voxel with neighbours on all sides, so
// its score can be worked out by hand from the 13 lines that run through it.
TEST(VolumeScores, ExactScoreOfTheCentre) {
    struct Row {
        const char *what;
        Volume volume;
        float expected;  // bit for bit
    };
    Volume spike = blank(3, 3, 3, 0, 0, 0);
    spike.phase[at(spike.shape, 1, 1, 1)] = 1.0f;
    Volume opposed = blank(3, 3, 3, 0, 0, 0, -3.0f);
    opposed.phase[at(opposed.shape, 1, 1, 1)] = 3.0f;
    // From -3 at the centre's neighbour to 3 at the centre and back, the raw differences are 6 and
    // -6. Wrapped by one turn they become about -0.283 and 0.283, the term is about 0.566 and its
    // square about 0.321, so 13 of them come to about 4.17. The same operations are repeated here
    // because the result has to match in its last bit.
    const float sixOff = (-6.0f + PHASE_TWO_PI) - (6.0f - PHASE_TWO_PI);
    Volume nan = blank(3, 3, 3, 0, 0, 0);
    // The corner lies on just one of the 13 lines. A single NaN term is enough to make the sum
    // NaN, since the voxel is not masked and nothing takes it out of the score.
    nan.phase[at(nan.shape, 2, 2, 0)] = kNaN;
    const Row rows[] = {
        // 0, 0.25, 1 along one axis: a term of 0.5 on the 9 directions that move along
        // it, 0 on the other 4.
        {"0.25 x^2", quadratic(0), 2.25f},
        {"0.25 y^2", quadratic(1), 2.25f},
        {"0.25 z^2", quadratic(2), 2.25f},
        {"1.0 at the centre: 13 terms of -2", spike, 52.0f},
        // Each difference is wrapped by one turn: a small score, not 13 x 144.
        {"3.0 at the centre, -3.0 around", opposed, squaresOf(sixOff, 13)},
        {"NaN at a corner", nan, kNaN},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::size_t centre = at(row.volume.shape, 1, 1, 1);
        for (float score : {referenceScores(row.volume)[centre], engineScores(row.volume, 1)[centre]}) {
            if (std::isnan(row.expected)) {
                EXPECT_TRUE(std::isnan(score));
            } else {
                EXPECT_EQ(bitsOf(score), bitsOf(row.expected));
            }
        }
    }
    // One voxel of 1.0 in a field of zeros enters exactly the terms of the directions
    // that reach it: once, as -1 or +1, so the score counts the directions.
    const struct {
        int x, y, z;
        float expected;
    } single[] = {
        {0, 0, 0, 1.0f},  // body diagonal (1,1,1)
        {2, 0, 0, 1.0f},  // body diagonal (1,-1,-1)
        {1, 0, 2, 1.0f},  // face diagonal (0,1,-1)
        {1, 1, 0, 1.0f},  // axis z
    };
    // Each neighbour belongs to one direction, so its square of 1 must appear once. A direction
    // that read the wrong voxel would miss it or count it twice, and the score would be 0 or 2 at
    // some position.
    for (const auto &s : single) {
        Volume v = blank(3, 3, 3, 0, 0, 0);
        v.phase[at(v.shape, s.x, s.y, s.z)] = 1.0f;
        SCOPED_TRACE("1.0 at " + std::to_string(s.x) + "," + std::to_string(s.y) + "," + std::to_string(s.z));
        const std::size_t centre = at(v.shape, 1, 1, 1);
        EXPECT_EQ(bitsOf(referenceScores(v)[centre]), bitsOf(s.expected));
        EXPECT_EQ(bitsOf(engineScores(v, 1)[centre]), bitsOf(s.expected));
    }
}

// The expected list is written out in build order: links inside the volume along x, then those
// across the x edge, then y, then z and the z edge, each group by ascending first voxel. The order
// matters because links of equal reliability have nothing else to tell them apart.
TEST(VolumeLinks, BuildOrderScoresAndSteps) {
    // 3 x 2 x 2 with x and z wrapped, voxel 7 = (1,0,1) masked. Indices:
    //   slice 0: 0 1 2 / 3 4 5     slice 1: 6 7 8 / 9 10 11
    // Slice 0 holds 3.0 but -2.0 at voxel 1, slice 1 holds -3.0: a jump of more than pi
    // towards the next voxel is a step of -1, one back a step of +1.
    Volume v = blank(3, 2, 2, 1, 0, 1);
    v.mask[7] = 1;
    for (std::size_t i = 0; i < 6; ++i) v.phase[i] = 3.0f;
    for (std::size_t i = 6; i < 12; ++i) v.phase[i] = -3.0f;
    // This must follow the loop above, which sets the voxel to 3.0. From 0 to 1 the phase drops by
    // 5, a step of -1; from 1 to 2 it rises by 5, a step of +1; from 1 to 4 along y it rises
    // again.
    v.phase[1] = -2.0f;
    // The leading zeros are placeholders: reliability is compared with the sum of two scores in
    // the loop below. Voxel 7 is masked, so 6-7, 7-8, 1-7 and 7-10 are absent. With a wrapped
    // depth of 2 the same two voxels are linked twice, directly and across the edge, with opposite
    // steps: 0 to 6 has -1 and 6 to 0 has +1.
    const Link expected[] = {
        // x
        {0, 0, 1, -1}, {0, 1, 2, 1}, {0, 3, 4, 0}, {0, 4, 5, 0}, {0, 9, 10, 0}, {0, 10, 11, 0},
        // x across the edge
        {0, 2, 0, 0}, {0, 5, 3, 0}, {0, 8, 6, 0}, {0, 11, 9, 0},
        // y
        {0, 0, 3, 0}, {0, 1, 4, 1}, {0, 2, 5, 0}, {0, 6, 9, 0}, {0, 8, 11, 0},
        // z: 3.0 to -3.0
        {0, 0, 6, -1}, {0, 2, 8, -1}, {0, 3, 9, -1}, {0, 4, 10, -1}, {0, 5, 11, -1},
        // z across the edge: -3.0 to 3.0
        {0, 6, 0, 1}, {0, 8, 2, 1}, {0, 9, 3, 1}, {0, 10, 4, 1}, {0, 11, 5, 1},
    };
    // y does not wrap and has two rows, so no voxel has a row on both sides and each keeps its
    // seed. That gives distinct scores without any further setup.
    const std::vector<float> scores = referenceScores(v);
    // Index 0 is the reference, while 1 and 2 serve both as the engine runs and as their worker
    // counts.
    for (int implementation = 0; implementation < 3; ++implementation) {
        SCOPED_TRACE(implementation == 0 ? "reference" : "engine, workers " + std::to_string(implementation));
        const std::vector<Link> links =
            implementation == 0 ? referenceLinks(v, scores) : engineLinks(v, scores, implementation);
        // This has to be a fatal check, since the loop below indexes expected by the number of
        // links actually found.
        ASSERT_EQ(links.size(), std::size(expected));
        for (std::size_t k = 0; k < links.size(); ++k) {
            SCOPED_TRACE("link " + std::to_string(k));
            EXPECT_EQ(links[k].first, expected[k].first);
            EXPECT_EQ(links[k].second, expected[k].second);
            EXPECT_EQ(links[k].step, expected[k].step);
            // The scores are distinct seeds, so the sum shows which two voxels it adds.
            EXPECT_EQ(bitsOf(links[k].reliability), bitsOf(scores[expected[k].first] + scores[expected[k].second]));
        }
    }
}

// --- the engine entry ---------------------------------------------------------------

Result runEngine(const Volume &v, bool seeded, unsigned seed, int workers, bool keep,
                 std::int64_t frames = 1) {
    Result r;
    // The buffer length is that of the whole phase array, which for a stack covers all its frames,
    // while the shape set below is that of one frame. The pair in braces gives the sentinel values
    // for the outputs.
    PhasemergeRequest request =
        phasemerge_test::requestInto(r, v.phase.data(), v.mask.data(), v.phase.size(), {12345.0f, -7});
    request.width = v.shape.width;
    request.height = v.shape.height;
    request.depth = v.shape.depth;
    request.frames = frames;
    // The flags go in unchanged, without geometryOf, so the entry's own reading of 2 and -1 is
    // part of what is compared with the reference.
    request.wrapX = v.shape.wrapX;
    request.wrapY = v.shape.wrapY;
    request.wrapZ = v.shape.wrapZ;
    request.maskedPixels = keep ? PHASEMERGE_MASKED_KEEP_INPUT : PHASEMERGE_MASKED_FILL_MINIMUM;
    request.useSeed = seeded ? 1 : 0;
    request.seed = seed;
    request.workers = workers;
    phasemerge_test::runCountingDraws(request, r);
    return r;
}

Result runReference(const Volume &v, bool seeded, unsigned seed, bool keep) {
    using phasemerge_reference::SeedSource;
    // The libc generator needs a known start, because the unseeded case draws from it and nextDraw
    // is compared afterwards.
    std::srand(99);
    const auto result = phasemerge_reference::referenceUnwrapVolume(
        v.phase.data(), v.mask.data(), v.shape, seeded ? SeedSource::seeded(seed) : SeedSource::libcRand(),
        keep);
    Result r;
    // The first draw after the call shows how far the reference advanced the generator, so an
    // engine that takes a different number of draws is noticed even when its output agrees. No
    // other rand() call may come between the two.
    r.nextDraw = std::rand();
    r.status = PHASEMERGE_OK;
    r.out = result.out;
    r.turns = result.turns;
    r.labels = result.labels;
    return r;
}

// Connected regions of clear voxels along the three axes (across wrapped edges),
// found by a plain flood fill: the component number of every voxel, -1 if masked.
std::vector<int> components(const Volume &v) {
    const VolumeShape &s = v.shape;
    std::vector<int> component(v.phase.size(), -1);
    int next = 0;
    // Starting points are tried in index order, so components are numbered by their lowest voxel
    // and the first voxel met in a component is also its first in the volume. expectProperties
    // relies on that for breaking ties.
    for (std::size_t start = 0; start < component.size(); ++start) {
        if (v.mask[start] != 0 || component[start] >= 0) continue;
        std::vector<std::size_t> stack{start};
        // Voxels are marked when they are pushed, not when they are popped, so none enters the
        // stack twice.
        component[start] = next;
        while (!stack.empty()) {
            const std::size_t i = stack.back();
            stack.pop_back();
            // The inverse of at(). With width 3 and height 2, index 7 gives x = 7 % 3 = 1, y = 2 %
            // 2 = 0 and z = 2 / 2 = 1.
            const int x = static_cast<int>(i % s.width);
            const int y = static_cast<int>(i / s.width % s.height);
            const int z = static_cast<int>(i / s.width / s.height);
            const int coords[3] = {x, y, z};
            const int extents[3] = {s.width, s.height, s.depth};
            const int wraps[3] = {s.wrapX, s.wrapY, s.wrapZ};
            for (int axis = 0; axis < 3; ++axis) {
                for (int delta : {-1, 1}) {
                    int c[3] = {coords[0], coords[1], coords[2]};
                    c[axis] += delta;
                    if (c[axis] < 0 || c[axis] >= extents[axis]) {
                        if (wraps[axis] != 1) continue;
                        // The extent is added before the remainder because -1 % extent would stay
                        // negative. On a wrapped axis of extent 1 this leads back to the voxel
                        // itself, which is already marked and therefore skipped.
                        c[axis] = (c[axis] + extents[axis]) % extents[axis];
                    }
                    const std::size_t j = at(s, c[0], c[1], c[2]);
                    if (v.mask[j] != 0 || component[j] >= 0) continue;
                    component[j] = next;
                    stack.push_back(j);
                }
            }
        }
        ++next;
    }
    return component;
}

// What every result must satisfy, whatever the reference says.
void expectProperties(const Volume &v, const Result &r, bool keep) {
    const std::size_t count = v.phase.size();
    // Whole turns, exactly, on every clear voxel; masked voxels are left alone.
    float minimum = phasemerge::MINIMUM_SEARCH_START;
    for (std::size_t i = 0; i < count; ++i) {
        if (v.mask[i] != 0) {
            ASSERT_EQ(r.turns[i], 0) << "masked voxel " << i;
            continue;
        }
        ASSERT_EQ(bitsOf(r.out[i]), bitsOf(plusTurns(v.phase[i], r.turns[i]))) << "voxel " << i;
        // The comparison is false for NaN, so NaN outputs do not become the minimum. If no clear
        // voxel lies below the starting value, that value remains and is what filled voxels are
        // expected to hold.
        if (r.out[i] < minimum) minimum = r.out[i];
    }
    // The masked voxels need a second pass, because the minimum is known only after all clear
    // voxels have been seen.
    for (std::size_t i = 0; i < count; ++i) {
        if (v.mask[i] == 0) continue;
        if (keep) {
            ASSERT_EQ(bitsOf(r.out[i]), bitsOf(v.phase[i])) << "kept voxel " << i;
        } else if (v.mask[i] == 1) {
            // In fill mode byte 1 is the one that receives the minimum. Other nonzero bytes, such
            // as 2 and 7, still block links and scores but come out as their phase plus zero
            // turns.
            ASSERT_EQ(bitsOf(r.out[i]), bitsOf(minimum)) << "filled voxel " << i;
        } else {
            ASSERT_EQ(bitsOf(r.out[i]), bitsOf(plusTurns(v.phase[i], 0))) << "masked voxel " << i;
        }
    }
    // Labels are exactly the connected regions, largest first, ties by first voxel.
    const std::vector<int> component = components(v);
    // Labels are at most count, so arrays of count + 1 can be indexed by label directly. In
    // labelOfComponent 0 means not yet seen, which works because valid labels start at 1.
    std::vector<int> labelOfComponent, sizeOfLabel(count + 1, 0), firstOfLabel(count + 1, -1);
    for (std::size_t i = 0; i < count; ++i) {
        if (component[i] < 0) {
            ASSERT_EQ(r.labels[i], 0) << "masked voxel " << i;
            continue;
        }
        const int label = r.labels[i];
        // The range is checked before the label is used as an index below.
        ASSERT_GE(label, 1);
        ASSERT_LE(static_cast<std::size_t>(label), count);
        const auto c = static_cast<std::size_t>(component[i]);
        if (labelOfComponent.size() <= c) labelOfComponent.resize(c + 1, 0);
        // The first voxel of a component fixes its label, and no earlier component may have
        // claimed it. Together with the equality check after this block, that makes regions and
        // labels match one to one, so a region that was split and two that were merged both fail.
        if (labelOfComponent[c] == 0) {
            labelOfComponent[c] = label;
            ASSERT_EQ(firstOfLabel[static_cast<std::size_t>(label)], -1) << "two regions share label " << label;
            firstOfLabel[static_cast<std::size_t>(label)] = static_cast<int>(i);
        }
        ASSERT_EQ(label, labelOfComponent[c]) << "voxel " << i << " split from its region";
        ++sizeOfLabel[static_cast<std::size_t>(label)];
    }
    // With three regions, labels 2 and 3 must be in use and each must rank below the one before
    // it. An unused label 1 has size 0 and so fails the comparison with label 2.
    for (std::size_t label = 2; label <= labelOfComponent.size(); ++label) {
        ASSERT_NE(firstOfLabel[label], -1) << "labels not numbered 1..n";
        const bool ordered = sizeOfLabel[label - 1] > sizeOfLabel[label] ||
                             (sizeOfLabel[label - 1] == sizeOfLabel[label] &&
                              firstOfLabel[label - 1] < firstOfLabel[label]);
        ASSERT_TRUE(ordered) << "label " << label;
    }
    if (v.truth.empty()) return;
    // A smooth field (every neighbour step below pi, periodic across wrapped edges)
    // comes back as itself plus one whole-turn offset per region, so neighbours in one
    // region differ by less than pi.
    std::vector<long> offsetOfLabel(count + 1, std::numeric_limits<long>::min());
    for (std::size_t i = 0; i < count; ++i) {
        if (v.mask[i] != 0) continue;
        const double difference = r.out[i] - v.truth[i];
        // The difference is rounded to whole turns and then checked against that multiple: -6.2832
        // gives -1 turn. The tolerance covers the float output being compared with a field kept in
        // double.
        const long turns = std::lround(difference / (2.0 * M_PI));
        ASSERT_NEAR(difference, turns * 2.0 * M_PI, 1e-3) << "voxel " << i;
        long &offset = offsetOfLabel[static_cast<std::size_t>(r.labels[i])];
        if (offset == std::numeric_limits<long>::min()) offset = turns;
        ASSERT_EQ(turns, offset) << "voxel " << i << " off its region's offset";
    }
}

// Random volumes of the kinds that stress the scores and the order: smooth fields with
// noise, flat and ramp volumes (many equal scores), quantised phases, pure noise, NaN
// and infinities, and clean smooth fields for the continuity property.
Volume randomVolume(std::mt19937 &rng, int maxSide) {
    // The draws below run in a fixed sequence, so adding or moving one changes all later volumes
    // of a test that starts from the same seed.
    std::uniform_int_distribution<int> side(1, maxSide);
    const int flagValues[] = {0, 1, 2, -1};
    const int width = rng() % 5 == 0 ? 1 + static_cast<int>(rng() % 3) : side(rng);
    const int height = rng() % 5 == 0 ? 1 + static_cast<int>(rng() % 3) : side(rng);
    // The depth is at least 2, and a quarter of the volumes have just 2 or 3 slices, where
    // wrapping and missing neighbours matter most. Depth 1 has a test of its own, which relies on
    // this lower bound to cut out a first slice.
    const int depth = rng() % 4 == 0 ? 2 + static_cast<int>(rng() % 2) : std::max(2, side(rng));
    Volume v = blank(width, height, depth, flagValues[rng() % 4], flagValues[rng() % 4],
                     flagValues[rng() % 4]);
    const VolumeShape &s = v.shape;
    const int kind = static_cast<int>(rng() % 7);
    std::normal_distribution<double> noise(0.0, 0.2 + 0.2 * (rng() % 5));
    std::uniform_real_distribution<double> uniform(-3.2, 3.2);
    const double slope[3] = {(rng() % 7) * 0.4, (rng() % 5) * 0.5, (rng() % 6) * 0.45};
    // For the smooth kind: a ramp of up to 2 rad per step along axes that do not wrap,
    // and a wave of period = extent (at most 0.8 rad per step) along every axis.
    double ramp[3], wave[3], shift[3];
    const int wraps[3] = {s.wrapX, s.wrapY, s.wrapZ};
    for (int a = 0; a < 3; ++a) {
        // A ramp on a wrapped axis would leave a jump at the edge and break the periodicity that
        // the continuity check assumes. A ramp of at most 2 rad plus a wave of at most 0.8 gives
        // 2.8 per step, still below pi, so the true difference of two neighbours can be recovered
        // from their wrapped phases.
        ramp[a] = wraps[a] == 1 ? 0.0 : (rng() % 9) * 0.25;
        wave[a] = (rng() % 5) * 0.1;
        shift[a] = (rng() % 100) * 0.0628;
    }
    const double extents[3] = {double(width), double(height), double(depth)};
    // Kind 6 alone fills truth, and the size of this vector is what later tells expectProperties
    // to compare with it.
    if (kind == 6) v.truth.resize(s.voxelCount());
    for (int z = 0; z < depth; ++z) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const std::size_t i = at(s, x, y, z);
                const double c[3] = {double(x), double(y), double(z)};
                double value = 0.0;
                switch (kind) {
                case 0: value = slope[0] * x + slope[1] * y + slope[2] * z + noise(rng); break;
                case 1: value = 0.25; break;
                case 2: value = slope[0] * x + slope[2] * z; break;
                case 3: value = uniform(rng); break;
                // Four levels from -2.25 to 2.25 in steps of 1.5. Neighbours differ by 0, 1.5, 3
                // or 4.5, and only the last exceeds pi and wraps, so many scores come out equal
                // and the order of ties is put to the test.
                case 4: value = (rng() % 4) * 1.5 - 2.25; break;
                case 5: value = 12.0 * std::sin(0.3 * x) * std::cos(0.2 * y + 0.4 * z) + noise(rng); break;
                default:
                    value = 5.0;
                    for (int a = 0; a < 3; ++a) {
                        value += ramp[a] * c[a] + wave[a] * std::cos(2.0 * M_PI * c[a] / extents[a] + shift[a]);
                    }
                    // The field is kept before wrapping and in double, so it still holds the turns
                    // that wrapTo removes from the phase.
                    v.truth[i] = value;
                }
                v.phase[i] = wrapTo(value);
            }
        }
    }
    const unsigned char maskBytes[] = {1, 2, 7};
    const int maskDensity = static_cast<int>(rng() % 4);
    for (std::size_t i = 0; i < v.phase.size(); ++i) {
        // Density 0 leaves the mask clear, and testing it first also avoids a division by zero.
        // Densities 1, 2 and 3 mask about one voxel in 12, 6 and 4.
        if (maskDensity > 0 && rng() % (12 / maskDensity) == 0) v.mask[i] = maskBytes[rng() % 3];
        // The smooth kind gets no special values, because a NaN or infinity would have no
        // whole-turn relation to its truth.
        if (kind != 6 && rng() % 97 == 0) {
            v.phase[i] = phasemerge_test::kSpecialPhases[rng() % phasemerge_test::kSpecialPhaseCount];
        }
    }
    return v;
}

// The reference result is first tested against the general properties, then the engine is compared
// stage by stage: scores, links, whole call. A fault in an early stage is thus reported there and
// not as a puzzling difference in the output.
void compareMany(unsigned rngSeed, int volumes, int maxSide, std::initializer_list<int> workerCounts) {
    std::mt19937 rng(rngSeed);
    for (int n = 0; n < volumes; ++n) {
        const Volume v = randomVolume(rng, maxSide);
        const bool seeded = rng() % 3 != 0;
        const bool keep = rng() % 2 == 0;
        // The seed is drawn even for unseeded volumes, since the separate score and link
        // comparisons always use it.
        const unsigned seed = static_cast<unsigned>(rng());
        SCOPED_TRACE("volume " + std::to_string(n) + ": " + v.describe() + (seeded ? " seeded" : " rand()") +
                     (keep ? " keep" : " fill") + (v.truth.empty() ? "" : " smooth"));
        const std::vector<float> scores = referenceScores(v, seed);
        const std::vector<Link> links = referenceLinks(v, scores);
        const Result expected = runReference(v, seeded, seed, keep);
        expectProperties(v, expected, keep);
        if (::testing::Test::HasFatalFailure()) return;
        for (int workers : workerCounts) {
            SCOPED_TRACE("workers " + std::to_string(workers));
            const std::vector<float> fastScores = engineScores(v, workers, seed);
            for (std::size_t i = 0; i < scores.size(); ++i) {
                ASSERT_TRUE(sameScore(scores[i], fastScores[i]))
                    << "score at " << i << ": " << scores[i] << " and " << fastScores[i];
            }
            // The engine's links are built from the reference scores, so both builders have the
            // same input.
            const std::vector<Link> fastLinks = engineLinks(v, scores, workers);
            ASSERT_EQ(links.size(), fastLinks.size());
            for (std::size_t k = 0; k < links.size(); ++k) {
                ASSERT_TRUE(sameScore(links[k].reliability, fastLinks[k].reliability)) << "link " << k;
                ASSERT_EQ(links[k].first, fastLinks[k].first) << "link " << k;
                ASSERT_EQ(links[k].second, fastLinks[k].second) << "link " << k;
                ASSERT_EQ(links[k].step, fastLinks[k].step) << "link " << k;
            }
            const Result actual = runEngine(v, seeded, seed, workers, keep);
            phasemerge_test::expectSameOutputs(expected, actual);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

// Sides of at most 7 make extents of 1 to 3 frequent, where edges, wraps and missing neighbours
// decide the outcome. The worker count must not change a single bit.
TEST(VolumeDifferential, SmallVolumesMatchTheReferenceForEveryWorkerCount) {
    compareMany(11, 1500, 7, {1, 2, 3});
}

TEST(VolumeDifferential, MediumVolumesMatchTheReference) { compareMany(12, 60, 24, {1, 4}); }

TEST(VolumeDifferential, LargerVolumesMatchTheReference) { compareMany(13, 3, 48, {1, 5}); }

TEST(VolumeEntry, DepthOneIsTheImageWithTheZFlagIgnored) {
    std::mt19937 rng(21);
    for (int n = 0; n < 50; ++n) {
        Volume v = randomVolume(rng, 9);
        // The first slice takes up the first width x height entries, so copying that prefix is
        // enough. The z flag is set to 1 on purpose: with depth 1 it must have no effect, and the
        // image reference is not given it at all.
        v = [&] {
            Volume slice = blank(v.shape.width, v.shape.height, 1, v.shape.wrapX, v.shape.wrapY, 1);
            std::copy(v.phase.begin(), v.phase.begin() + static_cast<long>(slice.phase.size()), slice.phase.begin());
            std::copy(v.mask.begin(), v.mask.begin() + static_cast<long>(slice.mask.size()), slice.mask.begin());
            return slice;
        }();
        SCOPED_TRACE(v.describe());
        const std::size_t count = v.phase.size();
        std::vector<float> out(count);
        std::vector<std::int32_t> turns(count), labels(count);
        ASSERT_EQ(reference_unwrap2DExtended(v.phase.data(), out.data(), v.mask.data(), v.shape.width,
                                             v.shape.height, v.shape.wrapX, v.shape.wrapY, 1, 77,
                                             turns.data(), labels.data()),
                  0);
        Result expected;
        expected.status = PHASEMERGE_OK;
        expected.out = out;
        expected.turns = turns;
        expected.labels = labels;
        Result actual = runEngine(v, true, 77, 2, false);
        // The image reference was not run with its draws counted, so the field is levelled on both
        // sides before the comparison.
        actual.nextDraw = expected.nextDraw = 0;
        phasemerge_test::expectSameOutputs(expected, actual);
    }
}

TEST(VolumeEntry, EveryFrameOfAStackIsItsOwnVolume) {
    std::mt19937 rng(22);
    const Volume one = randomVolume(rng, 6);
    const Volume other = randomVolume(rng, 6);
    Volume a = one;
    Volume b = blank(a.shape.width, a.shape.height, a.shape.depth, a.shape.wrapX, a.shape.wrapY, a.shape.wrapZ);
    // Frames of one request share a shape, so the second volume's data is repeated or cut to fill
    // the first one's shape.
    for (std::size_t i = 0; i < b.phase.size(); ++i) {
        b.phase[i] = other.phase[i % other.phase.size()];
        b.mask[i] = other.mask[i % other.mask.size()];
    }
    // The shape stays that of one frame while the arrays grow to three. The third frame is
    // appended from a and not from stack, whose own iterators may not be passed to its insert.
    Volume stack = a;
    stack.phase.insert(stack.phase.end(), b.phase.begin(), b.phase.end());
    stack.mask.insert(stack.mask.end(), b.mask.begin(), b.mask.end());
    stack.phase.insert(stack.phase.end(), a.phase.begin(), a.phase.end());
    stack.mask.insert(stack.mask.end(), a.mask.begin(), a.mask.end());
    // Frames 0 and 2 are equal and must both match a single run with seed 9, so the draws have to
    // start again for each frame. The fill minimum must likewise come from the voxel's own frame
    // and not from the whole stack.
    const Result whole = runEngine(stack, true, 9, 3, false, 3);
    ASSERT_EQ(whole.status, PHASEMERGE_OK);
    const std::size_t n = a.phase.size();
    const Volume *frames[] = {&a, &b, &a};
    for (std::size_t f = 0; f < 3; ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        const Result alone = runEngine(*frames[f], true, 9, 1, false);
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(bitsOf(alone.out[i]), bitsOf(whole.out[f * n + i]));
            ASSERT_EQ(alone.turns[i], whole.turns[f * n + i]);
            ASSERT_EQ(alone.labels[i], whole.labels[f * n + i]);
        }
    }
}

// A field that climbs 2.5 rad per slice and only gently within a slice: the slices are
// joined through the z links into one region and come back as the field itself.
TEST(VolumeEntry, SlicesAreJoinedIntoOneBody) {
    Volume v = blank(20, 16, 12, 0, 0, 0);
    v.truth.resize(v.phase.size());
    for (int z = 0; z < 12; ++z) {
        for (int y = 0; y < 16; ++y) {
            for (int x = 0; x < 20; ++x) {
                const std::size_t i = at(v.shape, x, y, z);
                // The sine changes by at most 1.0 between neighbours, so the steps stay within 1.3
                // along x, 1.2 along y and 2.5 along z. All are below pi, as the continuity check
                // requires.
                v.truth[i] = 2.5 * z + 0.3 * x - 0.2 * y + 0.5 * std::sin(0.4 * x * y);
                v.phase[i] = wrapTo(v.truth[i]);
            }
        }
    }
    // A masked slab cuts the field off at x = 17: voxels beyond it are a second region.
    for (int z = 0; z < 12; ++z) {
        // The wall covers the full height and depth, and no axis wraps, so there is no way round
        // it. It leaves 17*16*12 = 3264 voxels on one side and 2*16*12 = 384 on the other, which
        // settles labels 1 and 2 by size.
        for (int y = 0; y < 16; ++y) v.mask[at(v.shape, 17, y, z)] = 2;
    }
    const Result r = runEngine(v, true, 3, 2, true);
    ASSERT_EQ(r.status, PHASEMERGE_OK);
    expectProperties(v, r, true);
    EXPECT_EQ(r.labels[at(v.shape, 0, 0, 0)], 1);
    EXPECT_EQ(r.labels[at(v.shape, 16, 15, 11)], 1);
    EXPECT_EQ(r.labels[at(v.shape, 19, 0, 0)], 2);
    EXPECT_EQ(r.labels[at(v.shape, 18, 15, 11)], 2);
    // Region 1 spans 11 slices of 2.5 rad: over 27 rad, so turns differ along z.
    EXPECT_NE(r.turns[at(v.shape, 0, 0, 0)], r.turns[at(v.shape, 0, 0, 11)]);
}

TEST(VolumeEntry, RefusesVolumesTooLargeToIndex) {
    // The buffers hold a single element, so both calls must be refused before any voxel is read or
    // written. The final check that out is still 42 covers the two of them.
    float phase = 0.0f, out = 42.0f;
    unsigned char mask = 0;
    PhasemergeRequest request;
    phasemergeDefaultRequest(&request);
    request.wrapped = &phase;
    request.mask = &mask;
    request.out = &out;
    request.width = 1024;
    request.height = 1024;
    request.depth = 1024;  // 2^30 voxels, one more than a link code can name
    EXPECT_EQ(phasemergeUnwrap(&request), PHASEMERGE_TOO_LARGE);
    request.depth = 0;
    EXPECT_EQ(phasemergeUnwrap(&request), PHASEMERGE_BAD_REQUEST);
    EXPECT_EQ(out, 42.0f);
}

}  // namespace
