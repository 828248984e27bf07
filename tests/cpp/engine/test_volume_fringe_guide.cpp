// The fringe guide of volumes against a plain per-voxel reference, bit for bit; its
// request checks and whole calls.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "exact_rounding.h"
#include "fringe_guide.h"
#include "phasemerge.h"
#include "test_support.h"

namespace {

using phasemerge::FringePhasor;
using phasemerge_test::sameBits;
using phasemerge_test::wrapExact;

struct Case {
    const char *name;
    int width, height, depth;
    bool wrapX, wrapY, wrapZ;
    std::int32_t window;
    double sigma;    // phase noise, radians
    bool steep;      // a quadratic phase of up to about two radians per voxel, else gentle
    bool masked;     // a masked ball, scattered masked voxels and a NaN
};

// Voxels are stored with x fastest, then y, then z. The two vectors have equal length, and count()
// is the number of voxels.
struct Scene {
    int width = 0, height = 0, depth = 0;
    bool wrapX = false, wrapY = false, wrapZ = false;
    std::vector<float> phase;
    std::vector<unsigned char> mask;
    std::size_t count() const { return phase.size(); }
    phasemerge::Geometry geometry() const {
        phasemerge::Geometry g;
        g.width = width, g.height = height, g.depth = depth;
        g.wrapX = wrapX, g.wrapY = wrapY, g.wrapZ = wrapZ;
        return g;
    }
};

double truthAt(bool steep, int x, int y, int z) {
    if (steep) return 0.05 * x * x + 0.9 * y - 1.3 * z + 0.02 * y * z + 0.04 * z * z;
    return 0.3 * x - 0.2 * y + 0.25 * z;
}

// Case and seed determine the scene completely, so the reference and the runs with different
// worker counts see the same data.
Scene sceneOf(const Case &c, std::uint32_t seed) {
    Scene s;
    s.width = c.width, s.height = c.height, s.depth = c.depth;
    s.wrapX = c.wrapX, s.wrapY = c.wrapY, s.wrapZ = c.wrapZ;
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, c.sigma);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (int z = 0; z < c.depth; ++z) {
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                s.phase.push_back(wrapExact(truthAt(c.steep, x, y, z) + noise(rng)));
                const double dx = x - c.width / 2.0, dy = y - c.height / 3.0, dz = z - c.depth / 2.0;
                // The ball has a radius of 2 voxels, and outside it about 8 percent are masked at
                // random. The uniform draw is skipped for unmasked cases and inside the ball, so
                // the noise that follows depends on the masking as well.
                const bool out = c.masked && (dx * dx + dy * dy + dz * dz < 4.0 || uniform(rng) < 0.08);
                s.mask.push_back(out ? 1 : 0);
            }
        }
    }
    // The mask of this voxel is left as it is, so a NaN can sit on a clear voxel and the guide has
    // to cope with it. Small scenes without an eighth voxel are skipped.
    if (c.masked && s.count() > 7) s.phase[7] = std::numeric_limits<float>::quiet_NaN();
    return s;
}

// --- the plain reference: every sum a direct loop over the voxel's box -----------------

__extension__ typedef __int128 Wide;

using phasemerge_test::halfOf;
using phasemerge_test::position;

// A deliberately broken piece, to show that the comparison catches it.
enum class Fault { none, zSineSign, zRateAlwaysFar };

// re and im hold the summed neighbour products for each axis, whose angle is the mean phase step
// along it. clear counts the voxels in the box with a nonzero phasor.
struct Rates {
    std::int64_t re[3] = {}, im[3] = {}, clear = 0;
};

// Each voxel's sums are formed from scratch, at a cost that grows with the box volume, so nothing
// carries over from one voxel to the next. With a fault set, one step is made wrong on purpose.
std::vector<float> referenceGuide(const Scene &s, std::int32_t window, Fault fault = Fault::none) {
    const std::int64_t extent[3] = {s.width, s.height, s.depth};
    const bool wraps[3] = {s.wrapX, s.wrapY, s.wrapZ};
    std::vector<FringePhasor> z(s.count());
    // The phasors are integers, so sums over them are exact and do not depend on the order of
    // adding. This is what makes a bit for bit comparison with a differently organised engine
    // possible.
    for (std::size_t i = 0; i < s.count(); ++i) z[i] = phasemerge::fringePhasorOf(s.phase[i], s.mask[i]);
    auto index = [&](const std::int64_t *p) { return (p[2] * s.height + p[1]) * s.width + p[0]; };
    // visit(d, q) for every offset d of the box of half-widths h around p whose voxel q
    // lies in the volume (across a wrapping edge, else not past it).
    auto forEachInBox = [&](const std::int64_t *p, const std::int64_t *h, auto &&visit) {
        for (std::int64_t dz = -h[2]; dz <= h[2]; ++dz) {
            for (std::int64_t dy = -h[1]; dy <= h[1]; ++dy) {
                for (std::int64_t dx = -h[0]; dx <= h[0]; ++dx) {
                    const std::int64_t d[3] = {dx, dy, dz};
                    std::int64_t q[3];
                    bool inside = true;
                    for (int a = 0; a < 3; ++a) {
                        q[a] = position(p[a], d[a], extent[a], wraps[a]);
                        inside = inside && q[a] >= 0;
                    }
                    if (inside) visit(d, q);
                }
            }
        }
    };
    // The neighbour products along each axis over the rate window's box around p.
    auto rates = [&](const std::int64_t *p, std::int32_t rateWindow) {
        Rates r;
        std::int64_t h[3];
        // The half-width is worked out for each axis, because it also depends on the extent and on
        // whether the axis wraps.
        for (int a = 0; a < 3; ++a) h[a] = halfOf(rateWindow, extent[a], wraps[a]);
        forEachInBox(p, h, [&](const std::int64_t *, const std::int64_t *q) {
            const FringePhasor here = z[index(q)];
            r.clear += (here.re | here.im) != 0;
            for (int a = 0; a < 3; ++a) {
                // A wrapped axis of extent 1 would otherwise pair a voxel with itself and add a
                // false step of zero.
                if (extent[a] < 2) continue;
                std::int64_t n[3] = {q[0], q[1], q[2]};
                // The neighbour belongs to the product of q and may lie just outside the box; only
                // the edge of an unwrapped axis leaves it out.
                n[a] = position(q[a], 1, extent[a], wraps[a]);
                if (n[a] < 0) continue;
                const FringePhasor next = z[index(n)];
                // The next phasor times the conjugate of this one, whose angle is the phase step
                // between them: for angles 0.5 and 0.8 it is 0.3. The factors are widened first so
                // that the products are formed in 64 bits.
                r.re[a] += std::int64_t{next.re} * here.re + std::int64_t{next.im} * here.im;
                r.im[a] += std::int64_t{next.im} * here.re - std::int64_t{next.re} * here.im;
            }
        });
        return r;
    };
    std::vector<float> guide(s.count());
    for (std::int64_t pz = 0; pz < s.depth; ++pz) {
        for (std::int64_t py = 0; py < s.height; ++py) {
            for (std::int64_t px = 0; px < s.width; ++px) {
                const std::int64_t p[3] = {px, py, pz};
                const std::int64_t i = index(p);
                // A masked voxel keeps its input phase and needs no sums.
                if (s.mask[i] != 0) {
                    guide[i] = s.phase[i];
                    continue;
                }
                const Rates nearRates = rates(p, phasemerge::fringeRateWindow(window, false));
                const Rates farRates = rates(p, phasemerge::fringeRateWindow(window, true));
                // Entries 0 to h[a] are filled and read, so the half-width must stay below 64.
                std::int32_t cosines[3][64], sines[3][64];
                std::int64_t h[3];
                for (int a = 0; a < 3; ++a) {
                    // Each axis decides for itself: if the near window's products do not give a
                    // clear rate, the far window's are used, so one voxel can mix both.
                    bool near = phasemerge::rateIsClear(nearRates.re[a], nearRates.im[a], nearRates.clear);
                    if (fault == Fault::zRateAlwaysFar && a == 2) near = false;
                    const Rates &r = near ? nearRates : farRates;
                    h[a] = halfOf(window, extent[a], wraps[a]);
                    phasemerge::demodulationFactors(r.re[a], r.im[a], static_cast<std::int32_t>(h[a]), cosines[a],
                                                    sines[a]);
                }
                // Each term z e^{-i (gx dx + gy dy + gz dz)} on its own, in 128 bits.
                Wide sumRe = 0, sumIm = 0;
                forEachInBox(p, h, [&](const std::int64_t *d, const std::int64_t *q) {
                    const FringePhasor v = z[index(q)];
                    Wide re = v.re, im = v.im;
                    for (int a = 0; a < 3; ++a) {
                        // The tables cover distances from 0 upwards. Cosine is even and sine is
                        // odd, so for a negative offset the same entry serves with the sine's sign
                        // turned.
                        const std::int64_t k = d[a] < 0 ? -d[a] : d[a];
                        const Wide C = cosines[a][k];
                        Wide S = d[a] < 0 ? -sines[a][k] : sines[a][k];
                        if (fault == Fault::zSineSign && a == 2) S = -S;
                        // Multiplying by C - iS turns the phasor back by the axis's share of the
                        // phase. The new real part waits in a temporary, because the imaginary
                        // part still needs the old one.
                        const Wide turnedRe = re * C + im * S;
                        im = im * C - re * S;
                        re = turnedRe;
                    }
                    sumRe += re;
                    sumIm += im;
                });
                // The 128-bit sums are exact up to this point, and each is rounded once on its way
                // to double.
                guide[i] = phasemerge::atan2AsFloatPlain(static_cast<double>(sumIm), static_cast<double>(sumRe));
            }
        }
    }
    return guide;
}

// The array starts at -7, outside the range of an angle, so a voxel the engine leaves unwritten
// shows up as a difference. EXPECT is used because ASSERT cannot appear in a function that returns
// a value.
std::vector<float> fastGuide(const Scene &s, std::int32_t window, int workers) {
    std::vector<float> guide(s.count(), -7.0f);
    EXPECT_TRUE(phasemerge::volumeFringeGuide(s.phase.data(), s.mask.data(), s.geometry(), window, guide.data(),
                                              workers));
    return guide;
}

class VolumeFringeAgainstReference : public ::testing::TestWithParam<Case> {};

TEST_P(VolumeFringeAgainstReference, SameBitsForOneAndThreeWorkers) {
    const Case &c = GetParam();
    const Scene s = sceneOf(c, 20261221);
    const std::vector<float> expected = referenceGuide(s, c.window);
    for (const int workers : {1, 3}) {
        EXPECT_TRUE(sameBits(fastGuide(s, c.window, workers), expected)) << c.name << " workers " << workers;
    }
}

// Wraps with windows wider than the axis cut the box; a window wider than the volume
// clips it on every side; an axis of extent 1 has no products along it.
INSTANTIATE_TEST_SUITE_P(
    Cases, VolumeFringeAgainstReference,
    ::testing::Values(Case{"odd_steep_noisy", 5, 7, 9, false, false, false, 3, 0.4, true, false},
                      Case{"odd_masked_k5", 5, 7, 9, false, false, false, 5, 0.3, true, true},
                      Case{"k1", 6, 5, 4, false, false, false, 1, 0.5, true, true},
                      Case{"wider_than_volume", 5, 7, 9, false, false, false, 15, 0.3, true, true},
                      Case{"width_one", 1, 6, 6, false, false, false, 3, 0.3, true, false},
                      Case{"height_one_wraps", 6, 1, 6, true, true, true, 5, 0.3, true, true},
                      Case{"wraps_cut_halves", 6, 5, 7, true, false, true, 9, 0.2, false, true},
                      Case{"split_among_workers", 16, 12, 10, false, true, false, 7, 0.6, true, true}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

TEST(VolumeFringeGuide, ABrokenPieceOfTheReferenceDiffers) {
    // The steep field falls by about 1.3 rad per slice. With a rate near zero the sines would
    // vanish, and turning their sign would go unnoticed.
    const Case c{"steep", 9, 8, 10, false, false, false, 5, 0.3, true, false};
    const Scene s = sceneOf(c, 5);
    const std::vector<float> fast = fastGuide(s, c.window, 1);
    // The sound reference has to agree first; without that, the differences below would say
    // nothing about the faults.
    ASSERT_TRUE(sameBits(fast, referenceGuide(s, c.window)));
    for (const Fault fault : {Fault::zSineSign, Fault::zRateAlwaysFar}) {
        EXPECT_FALSE(sameBits(fast, referenceGuide(s, c.window, fault))) << static_cast<int>(fault);
    }
}

// --- requests and whole calls -----------------------------------------------------------

struct Settings {
    std::int32_t mode, window;
    std::int64_t depth;
    bool valid;
};

// widest + 2 has the parity of widest, so it fails for its size, while 4 fails for being even. The
// automatic mode is accepted for depth 1 and refused for 4 with the same window.
TEST(VolumeFringeGuide, SettingsForVolumes) {
    const std::int32_t widest = phasemerge::MAX_FRINGE_WINDOW;
    const Settings table[] = {
        {PHASEMERGE_SMOOTH_FRINGE, 1, 4, true},       {PHASEMERGE_SMOOTH_FRINGE, widest, 4, true},
        {PHASEMERGE_SMOOTH_FRINGE, widest + 2, 4, false}, {PHASEMERGE_SMOOTH_FRINGE, 4, 4, false},
        {PHASEMERGE_SMOOTH_FRINGE, -3, 4, false},     {PHASEMERGE_SMOOTH_AUTO, 5, 4, false},
        {PHASEMERGE_SMOOTH_AUTO, 5, 1, true},         {PHASEMERGE_SMOOTH_FRINGE, 5, 1, true},
    };
    for (const Settings &t : table) {
        EXPECT_EQ(phasemerge::guideSettingsAreValid(t.mode, t.window, t.depth), t.valid)
            << t.mode << " " << t.window << " " << t.depth;
    }
}

// blockDepth 0 unwraps the volume in one piece. A positive value splits it into blocks and also
// sets strict order and offsets by first pixel, so such a result has to be compared with a strict
// run and not with the default one.
phasemerge_test::Outputs unwrapScene(const Scene &s, std::int32_t mode, std::int32_t window, int workers,
                                     std::int64_t blockDepth = 0) {
    phasemerge_test::Outputs call;
    PhasemergeRequest request =
        phasemerge_test::requestInto(call, s.phase.data(), s.mask.data(), s.count(), {}, false);
    request.width = s.width, request.height = s.height, request.depth = s.depth;
    request.wrapX = s.wrapX, request.wrapY = s.wrapY, request.wrapZ = s.wrapZ;
    request.workers = workers;
    request.smoothWindow = window;
    request.smoothMode = mode;
    request.maskedPixels = PHASEMERGE_MASKED_KEEP_INPUT;
    if (blockDepth > 0) {
        request.order = PHASEMERGE_ORDER_STRICT;
        request.offsets = PHASEMERGE_OFFSETS_REGION_FIRST_PIXEL;
        request.tileDepth = blockDepth;
        request.tileHeight = 4;
        request.tileWidth = 5;
    }
    call.status = phasemergeUnwrap(&request);
    return call;
}

TEST(VolumeFringeGuide, WholeCallsGiveTheInputPlusWholeTurnsForAnyWorkersAndBlocks) {
    Case c{"call", 11, 9, 8, false, false, true, 5, 0.3, true, true};
    Scene s = sceneOf(c, 9);
    // The call's callers mask non-finite phases.
    for (std::size_t i = 0; i < s.count(); ++i) {
        // sceneOf puts its NaN at index 7 and may leave it unmasked, so the mask is completed here
        // before the calls.
        if (!std::isfinite(s.phase[i])) s.mask[i] = 1;
    }
    const phasemerge_test::Outputs one = unwrapScene(s, PHASEMERGE_SMOOTH_FRINGE, 5, 1);
    ASSERT_EQ(one.status, PHASEMERGE_OK);
    for (std::size_t i = 0; i < s.count(); ++i) {
        const float expected = s.mask[i] != 0 ? s.phase[i] : phasemerge_test::plusTurns(s.phase[i], one.turns[i]);
        // Bytes are compared because the masked NaN is unequal to itself, though it must come back
        // unchanged.
        ASSERT_EQ(std::memcmp(&one.out[i], &expected, sizeof(float)), 0) << i;
    }
    const phasemerge_test::Outputs three = unwrapScene(s, PHASEMERGE_SMOOTH_FRINGE, 5, 3);
    EXPECT_EQ(three.turns, one.turns);
    EXPECT_TRUE(sameBits(three.out, one.out));
    // The blocks take the whole volume's guide: their strict result is the whole
    // volume's strict result.
    phasemerge_test::Outputs strict;
    {
        // The request is built by hand because unwrapScene sets strict order only together with
        // blocks. Its settings must follow the case above: z is the one wrapped axis.
        PhasemergeRequest request =
            phasemerge_test::requestInto(strict, s.phase.data(), s.mask.data(), s.count(), {}, false);
        request.width = s.width, request.height = s.height, request.depth = s.depth;
        request.wrapZ = 1;
        request.smoothWindow = 5;
        request.smoothMode = PHASEMERGE_SMOOTH_FRINGE;
        request.maskedPixels = PHASEMERGE_MASKED_KEEP_INPUT;
        request.order = PHASEMERGE_ORDER_STRICT;
        request.offsets = PHASEMERGE_OFFSETS_REGION_FIRST_PIXEL;
        strict.status = phasemergeUnwrap(&request);
    }
    ASSERT_EQ(strict.status, PHASEMERGE_OK);
    for (const int workers : {1, 2}) {
        // Blocks of 5 x 4 x 3 in a volume of 11 x 9 x 8 divide none of its sides evenly, so
        // smaller rests remain at the far edges.
        const phasemerge_test::Outputs blocks = unwrapScene(s, PHASEMERGE_SMOOTH_FRINGE, 5, workers, 3);
        ASSERT_EQ(blocks.status, PHASEMERGE_OK);
        EXPECT_TRUE(sameBits(blocks.out, strict.out)) << workers;
    }
    EXPECT_EQ(unwrapScene(s, PHASEMERGE_SMOOTH_AUTO, 5, 1).status, PHASEMERGE_BAD_REQUEST);
}

// The fields are atomic because the callback writes them during the call while the cancelling
// thread reads them. Stage -1 means that nothing has been reported yet.
struct GuideWatch {
    std::atomic<int> stage{-1};
    std::atomic<int> guideReports{0};  // callbacks from within the guide stage
};

void watchGuide(void *context, std::int32_t stage, double) {
    auto *watch = static_cast<GuideWatch *>(context);
    watch->stage.store(stage);
    if (stage == PHASEMERGE_STAGE_GUIDE) ++watch->guideReports;
}

// The guide of a volume takes seconds at wide windows: it reports its progress, and a
// flag set while it runs stops the call there with every output untouched.
TEST(VolumeFringeGuide, ReportsProgressAndAFlagSetDuringTheGuideStopsTheCall) {
    const Case c{"cancel", 48, 48, 48, false, false, false, 7, 0.3, true, false};
    const Scene s = sceneOf(c, 11);
    phasemerge_test::Outputs call;
    PhasemergeRequest request = phasemerge_test::requestInto(call, s.phase.data(), s.mask.data(), s.count());
    request.width = s.width, request.height = s.height, request.depth = s.depth;
    request.smoothWindow = c.window;
    request.smoothMode = PHASEMERGE_SMOOTH_FRINGE;
    GuideWatch watch;
    std::int32_t flag = 0;
    request.cancel = &flag;
    request.progress = watchGuide;
    request.progressContext = &watch;
    // Lets the cancelling thread finish if the call returns before the guide has reported twice;
    // otherwise join() could wait for ever.
    std::atomic<bool> done{false};
    std::thread canceller([&] {
        // Waiting for the second report makes sure the guide is under way when the flag is set.
        // The loop also ends once a later stage is reported, which relies on stage numbers rising
        // in the order of the run.
        while (!done.load() && watch.stage.load() <= PHASEMERGE_STAGE_GUIDE && watch.guideReports.load() < 2) {
            std::this_thread::yield();
        }
        // The request takes a pointer to a plain integer, so the store goes through the atomic
        // builtin while the call may be reading it.
        __atomic_store_n(&flag, 1, __ATOMIC_RELAXED);
    });
    const int status = phasemergeUnwrap(&request);
    done = true;
    canceller.join();
    EXPECT_EQ(status, PHASEMERGE_CANCELLED);
    // The last stage reported must still be the guide, which shows that the call stopped there and
    // not at a later check.
    EXPECT_EQ(watch.stage.load(), PHASEMERGE_STAGE_GUIDE);
    EXPECT_EQ(call.out, std::vector<float>(s.count(), phasemerge_test::Sentinels{}.out));
}

}  // namespace
