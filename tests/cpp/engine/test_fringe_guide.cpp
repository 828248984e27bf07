// The fringe guide against a plain per-pixel reference, bit for bit; its request
// checks; the components and the phase-noise entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "component_fringes.h"
#include "engine.h"
#include "fringe_guide.h"
#include "phasemerge.h"
#include "test_support.h"

namespace {

using phasemerge::FringePhasor;
using phasemerge_test::sameBits;
using phasemerge_test::wrapExact;

struct Scene {
    int width = 0, height = 0;
    bool wrapX = false, wrapY = false;
    std::vector<float> phase;
    std::vector<unsigned char> mask;
    phasemerge::Geometry geometry() const {
        phasemerge::Geometry g;
        g.width = width;
        g.height = height;
        g.wrapX = wrapX;
        g.wrapY = wrapY;
        return g;
    }
};

// Steep fringes (a quadratic phase, `bend` its curvature along x) with noise, a masked
// disc and scattered masked pixels.
Scene fringes(int width, int height, double sigma, std::uint32_t seed, bool masked, double bend = 0.02) {
    Scene s;
    s.width = width;
    s.height = height;
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            const double truth = bend * c * c + 0.7 * r + 0.01 * r * c;
            s.phase.push_back(wrapExact(truth + noise(rng)));
            const double dr = r - height / 2.0, dc = c - width / 3.0;
            const bool out = masked && (dr * dr + dc * dc < 16.0 || uniform(rng) < 0.05);
            s.mask.push_back(out ? 1 : 0);
        }
    }
    if (masked) s.phase[5] = std::numeric_limits<float>::quiet_NaN(), s.mask[5] = 1;
    return s;
}

// --- the plain reference: every sum a direct loop over the box -------------------------

struct Complex64 {
    std::int64_t re = 0, im = 0;
};

using phasemerge_test::halfOf;
using phasemerge_test::position;

struct ReferenceSum {
    std::int64_t re = 0, im = 0, clear = 0;
    bool coherentArea = false;  // the far rate box's products coherent along both axes
};

// The demodulated sum of the k x k box around (r, c) with the fringe rate of the
// window x window box (k = window but for "auto"), or with `ownRate` the rate of the
// neighbour products inside the k x k box itself.
ReferenceSum referenceSum(const Scene &s, const std::vector<FringePhasor> &z, int r, int c,
                          std::int32_t window, std::int32_t k, bool ownRate = false) {
    const std::int64_t rhx = halfOf(window, s.width, s.wrapX);
    const std::int64_t rhy = halfOf(window, s.height, s.wrapY);
    const std::int64_t hx = halfOf(k, s.width, s.wrapX);
    const std::int64_t hy = halfOf(k, s.height, s.wrapY);
    auto at = [&](std::int64_t row, std::int64_t column) { return z[row * s.width + column]; };
    auto products = [&](std::int32_t rateWindow, Complex64 &px, Complex64 &py, std::int64_t &clear) {
        const std::int64_t rx = halfOf(rateWindow, s.width, s.wrapX);
        const std::int64_t ry = halfOf(rateWindow, s.height, s.wrapY);
        for (std::int64_t dy = -ry; dy <= ry; ++dy) {
            for (std::int64_t dx = -rx; dx <= rx; ++dx) {
                const std::int64_t row = position(r, dy, s.height, s.wrapY);
                const std::int64_t column = position(c, dx, s.width, s.wrapX);
                if (row < 0 || column < 0) continue;
                const FringePhasor a = at(row, column);
                clear += (a.re | a.im) != 0;
                const std::int64_t nextColumn = position(column, 1, s.width, s.wrapX);
                const std::int64_t nextRow = position(row, 1, s.height, s.wrapY);
                if (nextColumn >= 0 && s.width > 1) {
                    const FringePhasor b = at(row, nextColumn);
                    px.re += std::int64_t{b.re} * a.re + std::int64_t{b.im} * a.im;
                    px.im += std::int64_t{b.im} * a.re - std::int64_t{b.re} * a.im;
                }
                if (nextRow >= 0 && s.height > 1) {
                    const FringePhasor b = at(nextRow, column);
                    py.re += std::int64_t{b.re} * a.re + std::int64_t{b.im} * a.im;
                    py.im += std::int64_t{b.im} * a.re - std::int64_t{b.re} * a.im;
                }
            }
        }
    };
    Complex64 nx, ny, px, py;
    std::int64_t nearClear = 0, farClear = 0;
    bool coherentArea = false;
    if (ownRate) {
        products(k, px, py, farClear);
    } else {
        products(phasemerge::fringeRateWindow(window, false), nx, ny, nearClear);
        products(phasemerge::fringeRateWindow(window, true), px, py, farClear);
        coherentArea = phasemerge::rateIsClear(px.re, px.im, farClear) && phasemerge::rateIsClear(py.re, py.im, farClear);
        if (phasemerge::rateIsClear(nx.re, nx.im, nearClear)) px = nx;
        if (phasemerge::rateIsClear(ny.re, ny.im, nearClear)) py = ny;
    }
    std::int32_t cx[64], sx[64], cy[64], sy[64];
    phasemerge::demodulationFactors(px.re, px.im, static_cast<std::int32_t>(rhx), cx, sx);
    phasemerge::demodulationFactors(py.re, py.im, static_cast<std::int32_t>(rhy), cy, sy);
    ReferenceSum sum;
    sum.coherentArea = coherentArea;
    for (std::int64_t dy = -hy; dy <= hy; ++dy) {
        for (std::int64_t dx = -hx; dx <= hx; ++dx) {
            const std::int64_t row = position(r, dy, s.height, s.wrapY);
            const std::int64_t column = position(c, dx, s.width, s.wrapX);
            if (row < 0 || column < 0) continue;
            // e^{-i gx dx} e^{-i gy dy} as one factor, then the phasor times it.
            const std::int64_t exr = cx[std::abs(dx)], exi = -(dx < 0 ? -sx[-dx] : sx[dx]);
            const std::int64_t eyr = cy[std::abs(dy)], eyi = -(dy < 0 ? -sy[-dy] : sy[dy]);
            const std::int64_t fr = exr * eyr - exi * eyi, fi = exr * eyi + exi * eyr;
            const FringePhasor p = at(row, column);
            sum.re += p.re * fr - p.im * fi;
            sum.im += p.re * fi + p.im * fr;
            sum.clear += (p.re | p.im) != 0;
        }
    }
    return sum;
}

double varianceOf(const ReferenceSum &sum) {
    return phasemerge::autoCriterion(
        phasemerge::demodulatedCoherence2(static_cast<double>(sum.re), static_cast<double>(sum.im), sum.clear),
        sum.clear);
}

struct ReferenceGuide {
    std::vector<float> guide;
    std::vector<std::int8_t> windows;
};

// "auto" in two plain passes: every pixel's choice among 3 .. window (3 .. 5 where the
// far rate box's products are coherent along both axes); then, with the doubtful pixels
// (no window up to `window` below the variance limit) masked, the wider boxes at the
// doubtful clear ones, and the farthest where none of them qualifies in a wide gap.
ReferenceGuide referenceGuide(const Scene &s, std::int32_t window, bool chooseWindow) {
    std::vector<FringePhasor> z;
    for (std::size_t i = 0; i < s.phase.size(); ++i) z.push_back(phasemerge::fringePhasorOf(s.phase[i], s.mask[i]));
    ReferenceGuide out{std::vector<float>(s.phase.size()), std::vector<std::int8_t>(s.phase.size(), 0)};
    std::vector<unsigned char> doubtful(s.mask);
    for (int r = 0; r < s.height; ++r) {
        for (int c = 0; c < s.width; ++c) {
            const std::size_t i = static_cast<std::size_t>(r) * s.width + c;
            if (s.mask[i] != 0) {
                out.guide[i] = s.phase[i];
                continue;
            }
            ReferenceSum best = referenceSum(s, z, r, c, window, window);
            std::int32_t chosen = window;
            if (chooseWindow) {
                double bestVariance = std::numeric_limits<double>::infinity(), leastVariance = bestVariance;
                const std::int32_t largest = best.coherentArea ? std::min(window, phasemerge::AUTO_COHERENT_WINDOW) : window;
                chosen = largest;
                best = referenceSum(s, z, r, c, window, largest);
                for (std::int32_t k = 3; k <= window; k += 2) {
                    const ReferenceSum sum = referenceSum(s, z, r, c, window, k);
                    const double v = varianceOf(sum);
                    if (k <= largest && v < bestVariance) bestVariance = v, best = sum, chosen = k;
                    leastVariance = std::min(leastVariance, v);
                }
                doubtful[i] = !(leastVariance <= phasemerge::AUTO_WIDEN_VARIANCE);
            }
            out.guide[i] = static_cast<float>(std::atan2(static_cast<double>(best.im), static_cast<double>(best.re)));
            out.windows[i] = static_cast<std::int8_t>(chosen);
        }
    }
    if (!chooseWindow) return out;
    std::vector<FringePhasor> kept;
    for (std::size_t i = 0; i < s.phase.size(); ++i) kept.push_back(phasemerge::fringePhasorOf(s.phase[i], doubtful[i]));
    for (int r = 0; r < s.height; ++r) {
        for (int c = 0; c < s.width; ++c) {
            const std::size_t i = static_cast<std::size_t>(r) * s.width + c;
            if (s.mask[i] != 0 || doubtful[i] == 0) continue;
            double bestVariance = phasemerge::AUTO_WIDEN_VARIANCE;
            std::int32_t chosen = 0;
            ReferenceSum best;
            auto tryBox = [&](std::int32_t k) {
                const ReferenceSum sum = referenceSum(s, kept, r, c, k, k, true);
                const double c2 = phasemerge::demodulatedCoherence2(static_cast<double>(sum.re),
                                                                    static_cast<double>(sum.im), sum.clear);
                if (!(c2 >= phasemerge::AUTO_WIDE_COHERENCE2)) return;
                const double v = varianceOf(sum);
                if (v < bestVariance || (chosen == 0 && v == bestVariance)) bestVariance = v, best = sum, chosen = k;
            };
            for (std::int32_t k : phasemerge::AUTO_WIDER_WINDOWS) {
                if (k > window) tryBox(k);
            }
            // The farthest box where none qualified and most of the widest is not clear.
            if (chosen == 0) {
                const std::int32_t widest = phasemerge::MAX_FRINGE_WINDOW;
                const std::int64_t hx = halfOf(widest, s.width, s.wrapX), hy = halfOf(widest, s.height, s.wrapY);
                std::int64_t clear = 0;
                for (std::int64_t dy = -hy; dy <= hy; ++dy) {
                    for (std::int64_t dx = -hx; dx <= hx; ++dx) {
                        const std::int64_t row = position(r, dy, s.height, s.wrapY);
                        const std::int64_t column = position(c, dx, s.width, s.wrapX);
                        if (row < 0 || column < 0) continue;
                        const FringePhasor p = kept[row * s.width + column];
                        clear += (p.re | p.im) != 0;
                    }
                }
                const double pixels = static_cast<double>((2 * hy + 1) * (2 * hx + 1));
                if (static_cast<double>(clear) < phasemerge::AUTO_FARTHEST_CLEAR_SHARE * pixels) {
                    tryBox(phasemerge::AUTO_FARTHEST_WINDOW);
                }
            }
            if (chosen == 0) continue;
            out.guide[i] = static_cast<float>(std::atan2(static_cast<double>(best.im), static_cast<double>(best.re)));
            out.windows[i] = static_cast<std::int8_t>(chosen);
        }
    }
    return out;
}

ReferenceGuide fastGuideAndWindows(const Scene &s, std::int32_t window, bool chooseWindow, int workers,
                                   phasemerge::FringeRowPath path = phasemerge::FringeRowPath::lanes) {
    ReferenceGuide out{std::vector<float>(s.phase.size(), -9.0f), std::vector<std::int8_t>(s.phase.size(), -1)};
    phasemerge::FringeRequest request;
    request.window = window;
    request.chooseWindow = chooseWindow;
    request.rowPath = path;
    request.guide = out.guide.data();
    request.windows = out.windows.data();
    EXPECT_TRUE(phasemerge::fringeGuide(s.phase.data(), s.mask.data(), s.geometry(), request, workers));
    return out;
}

std::vector<float> fastGuide(const Scene &s, std::int32_t window, bool chooseWindow, int workers) {
    return fastGuideAndWindows(s, window, chooseWindow, workers).guide;
}

// Columns [first, first + width) replaced by uniform phase: decorrelated, not masked.
void decorrelate(Scene &s, int first, int width, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uniform(-M_PI, M_PI);
    for (int r = 0; r < s.height; ++r) {
        for (int c = first; c < first + width && c < s.width; ++c) {
            s.phase[static_cast<std::size_t>(r) * s.width + c] = static_cast<float>(uniform(rng));
        }
    }
}

constexpr phasemerge::FringeRowPath ROW_PATHS[] = {phasemerge::FringeRowPath::lanes, phasemerge::FringeRowPath::fourLanes,
                                                    phasemerge::FringeRowPath::plainLanes,
                                                    phasemerge::FringeRowPath::perPixel};

std::string pathName(phasemerge::FringeRowPath path) {
    switch (path) {
    case phasemerge::FringeRowPath::lanes: return "lanes";
    case phasemerge::FringeRowPath::fourLanes: return "four lanes";
    case phasemerge::FringeRowPath::plainLanes: return "plain lanes";
    default: return "per pixel";
    }
}

struct GuideCase {
    int width, height;
    bool wrapX, wrapY, masked;
    std::int32_t window;
    bool chooseWindow;
    int band = 0;  // columns of uniform phase in the middle
    double bend = 0.02;
};

class FringeGuideAgainstReference : public ::testing::TestWithParam<GuideCase> {};

TEST_P(FringeGuideAgainstReference, SameBitsForEveryWorkerCount) {
    const GuideCase c = GetParam();
    Scene s = fringes(c.width, c.height, 0.4, 11u + static_cast<std::uint32_t>(c.window), c.masked, c.bend);
    s.wrapX = c.wrapX;
    s.wrapY = c.wrapY;
    if (c.band > 0) decorrelate(s, (c.width - c.band) / 2, c.band, 5u);
    const ReferenceGuide reference = referenceGuide(s, c.window, c.chooseWindow);
    if (c.band > 0) {
        // The band's pixels must take the wider boxes, or the case tests nothing new.
        const auto widened = std::count_if(reference.windows.begin(), reference.windows.end(),
                                           [&](std::int8_t k) { return k > c.window; });
        EXPECT_GT(widened, c.height * c.band / 4);
        // A band wider than the widest of the wider boxes must reach for the farthest.
        const auto farthest = std::count(reference.windows.begin(), reference.windows.end(),
                                         static_cast<std::int8_t>(phasemerge::AUTO_FARTHEST_WINDOW));
        if (c.band > phasemerge::MAX_FRINGE_WINDOW) {
            EXPECT_GT(farthest, c.height);
        }
    }
    for (const phasemerge::FringeRowPath path : ROW_PATHS) {
        for (int workers : {1, 3, 4}) {
            const ReferenceGuide fast = fastGuideAndWindows(s, c.window, c.chooseWindow, workers, path);
            const std::string where = pathName(path) + " workers " + std::to_string(workers);
            EXPECT_TRUE(sameBits(fast.guide, reference.guide)) << where;
            if (c.chooseWindow) {
                EXPECT_EQ(fast.windows, reference.windows) << where;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FringeGuideAgainstReference,
    ::testing::Values(GuideCase{37, 29, false, false, false, 5, false},
                      GuideCase{37, 29, false, false, true, 9, false},
                      GuideCase{31, 26, true, false, true, 7, false},
                      GuideCase{23, 30, true, true, true, 9, true},
                      GuideCase{9, 6, true, true, false, 11, false},  // windows wider than the image
                      GuideCase{40, 33, false, true, true, 9, true},
                      GuideCase{1, 17, false, false, false, 3, true},
                      GuideCase{20, 20, false, false, true, 1, false},
                      // Decorrelated bands wider than the box: the widened second pass,
                      // clipped, wrapped (the widest box cut to the extent) and masked.
                      GuideCase{48, 30, false, false, false, 9, true, 15},
                      GuideCase{41, 26, true, true, true, 9, true, 13},
                      GuideCase{70, 24, true, false, true, 5, true, 11},
                      // A band wider than the widest of them: the farthest box.
                      GuideCase{170, 20, false, false, false, 9, true, 90, 0.0005},
                      // Boxes past the double-precision sums' bound: rows joined in 64 bits.
                      GuideCase{43, 38, false, true, true, 17, false},
                      GuideCase{39, 37, true, false, true, 19, true}));

// Every output of a pass, by every row path and worker count, against the pixel-by-pixel
// path: the reference above checks the guide and the windows; the noise and the rates
// come from the same sums. Widths that are not a whole number of lanes leave a last
// group of one to three pixels. A flat phase of 0 with scattered masked pixels gives
// every clear pixel the largest term, 32767^3: a 15 x 15 box stays below 2^53, wider
// boxes pass it, where a sum in double precision would round part way and leave a
// coherence just below 1, a phase noise above 0.
struct PathCase {
    int width, height;
    bool wrapX, wrapY, masked;
    std::int32_t window;
    bool chooseWindow;
    double sigma;  // negative: the flat phase
    int band;
};

Scene flat(int width, int height, std::uint32_t seed) {
    Scene s;
    s.width = width;
    s.height = height;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (int i = 0; i < width * height; ++i) {
        s.phase.push_back(0.0f);
        s.mask.push_back(uniform(rng) < 0.05 ? 1 : 0);
    }
    return s;
}

class FringeRowPaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(FringeRowPaths, EveryOutputTheSameBits) {
    const PathCase c = GetParam();
    Scene s = c.sigma < 0.0 ? flat(c.width, c.height, 3u)
                            : fringes(c.width, c.height, c.sigma, 7u + static_cast<std::uint32_t>(c.width), c.masked);
    s.wrapX = c.wrapX;
    s.wrapY = c.wrapY;
    if (c.band > 0) decorrelate(s, (c.width - c.band) / 2, c.band, 9u);
    const std::size_t n = s.phase.size();
    struct Outputs {
        std::vector<float> guide, noise, rateX, rateY;
        std::vector<std::int8_t> windows;
    };
    auto run = [&](phasemerge::FringeRowPath path, int workers) {
        Outputs o{std::vector<float>(n, -9.0f), std::vector<float>(n, -9.0f), std::vector<float>(n, -9.0f),
                  std::vector<float>(n, -9.0f), std::vector<std::int8_t>(n, -1)};
        phasemerge::FringeRequest request;
        request.window = c.window;
        request.chooseWindow = c.chooseWindow;
        request.guide = o.guide.data();
        request.noise = o.noise.data();
        request.rateX = o.rateX.data();
        request.rateY = o.rateY.data();
        request.windows = o.windows.data();
        request.rowPath = path;
        EXPECT_TRUE(phasemerge::fringeGuide(s.phase.data(), s.mask.data(), s.geometry(), request, workers));
        return o;
    };
    const Outputs expected = run(phasemerge::FringeRowPath::perPixel, 1);
    if (c.band > 0) {
        const auto widened = std::count_if(expected.windows.begin(), expected.windows.end(),
                                           [&](std::int8_t k) { return k > c.window; });
        EXPECT_GT(widened, c.height * c.band / 4);
    }
    for (const phasemerge::FringeRowPath path : ROW_PATHS) {
        for (const int workers : {1, 3}) {
            const Outputs o = run(path, workers);
            const std::string where = pathName(path) + " workers " + std::to_string(workers);
            EXPECT_TRUE(sameBits(o.guide, expected.guide)) << where;
            EXPECT_TRUE(sameBits(o.noise, expected.noise)) << where;
            EXPECT_TRUE(sameBits(o.rateX, expected.rateX)) << where;
            EXPECT_TRUE(sameBits(o.rateY, expected.rateY)) << where;
            EXPECT_EQ(o.windows, expected.windows) << where;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FringeRowPaths,
    ::testing::Values(PathCase{37, 29, false, false, true, 5, false, 0.4, 0},
                      PathCase{38, 21, true, true, true, 9, true, 0.4, 0},
                      PathCase{41, 30, true, false, false, 15, false, 0.0, 0},
                      PathCase{42, 33, false, true, true, 15, true, 0.0, 0},
                      PathCase{34, 30, false, false, true, 15, false, -1.0, 0},
                      PathCase{34, 30, false, false, true, 17, false, -1.0, 0},
                      PathCase{35, 31, true, true, true, 19, true, -1.0, 0},
                      PathCase{45, 40, false, false, true, 21, false, 0.3, 0},
                      PathCase{3, 17, false, false, false, 5, true, 0.4, 0},   // one short group a row
                      PathCase{6, 9, true, true, true, 11, false, 0.4, 0},     // boxes wider than the image
                      PathCase{1, 12, false, false, true, 3, false, 0.4, 0},
                      PathCase{50, 30, false, false, true, 9, true, 0.4, 15},  // the widened pass
                      PathCase{45, 26, true, true, false, 7, true, 0.4, 13},
                      // Eight lanes: groups inside the image and at its edges, a last group
                      // of one to seven pixels, a width of one group, narrower than one.
                      PathCase{67, 44, false, false, true, 9, true, 0.4, 0},
                      PathCase{61, 40, true, true, true, 9, true, 0.4, 0},
                      PathCase{58, 36, false, true, false, 9, true, 0.0, 0},
                      PathCase{8, 19, false, false, true, 9, true, 0.4, 0},
                      PathCase{13, 20, true, false, true, 7, true, 0.4, 0},
                      PathCase{7, 15, true, true, true, 5, true, 0.4, 0},
                      PathCase{12, 10, true, true, true, 21, true, 0.4, 0},   // boxes wider than the image
                      PathCase{49, 30, false, false, true, 1, false, 0.4, 0},  // rate boxes wider near than far
                      PathCase{53, 34, false, false, true, 3, true, 0.4, 0},
                      PathCase{59, 45, false, false, true, 17, true, -1.0, 0}));

// A smooth surface with 0.4 rad of noise cut by a decorrelated band three times as wide
// as the 9 x 9 box: "auto" carries the surface across it from both sides instead of the
// band's noise (which would put the guide anywhere there). What is left is the plane's
// bias on a curved surface, half the curvature times the mean squared distance to the
// clear pixels of the box (about 0.25 rad here).
TEST(FringeGuide, AutoCarriesTheSurfaceAcrossADecorrelatedBand) {
    Scene s;
    s.width = 96;
    s.height = 48;
    std::mt19937 rng(17);
    std::normal_distribution<double> noise(0.0, 0.4);
    std::vector<double> truth;
    for (int r = 0; r < s.height; ++r) {
        for (int c = 0; c < s.width; ++c) {
            truth.push_back(0.3 * c + 0.15 * r + 0.0005 * (c - 40.0) * (c - 40.0) + 0.001 * r * c);
            s.phase.push_back(wrapExact(truth.back() + noise(rng)));
            s.mask.push_back(0);
        }
    }
    const int first = 36, width = 25;
    decorrelate(s, first, width, 23u);
    const std::vector<float> guide = fastGuide(s, 9, true, 2);
    int close = 0, count = 0;
    double total = 0.0;
    for (int r = 0; r < s.height; ++r) {
        for (int c = first; c < first + width; ++c) {
            const std::size_t i = static_cast<std::size_t>(r) * s.width + c;
            const double error = std::fabs(std::remainder(guide[i] - truth[i], 2 * M_PI));
            close += error < 1.0;
            total += error;
            ++count;
        }
    }
    EXPECT_GT(close, 0.95 * count);
    EXPECT_LT(total / count, 0.5);
}

// The components' fringe sums against two fringe passes, one per window, bit for bit:
// the same integer sums in another order, over padded rows, with either row sum.
// A noise-free plane instead of the fringes demodulates to boxes of aligned terms, whose
// sums come closest to the largest a double holds exactly; a slope along x just below 0
// rounds the sine of its step to zero from below.
struct ComponentFringeCase {
    int width, height;
    bool wrapX, wrapY, masked;
    std::int32_t window, wideWindow;
    bool plane = false;
    double slopeX = 0.45;
};

Scene planeScene(int width, int height, double slopeX) {
    Scene s;
    s.width = width;
    s.height = height;
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            s.phase.push_back(wrapExact(slopeX * c - 0.3 * r));
            s.mask.push_back(0);
        }
    }
    return s;
}

class ComponentFringesAgainstFringeGuide : public ::testing::TestWithParam<ComponentFringeCase> {};

TEST_P(ComponentFringesAgainstFringeGuide, SameBitsForEveryWorkerCountAndRowSum) {
    const ComponentFringeCase c = GetParam();
    Scene s = c.plane ? planeScene(c.width, c.height, c.slopeX)
                      : fringes(c.width, c.height, 0.6, 5u + static_cast<std::uint32_t>(c.width), c.masked);
    s.wrapX = c.wrapX;
    s.wrapY = c.wrapY;
    const std::size_t n = s.phase.size();
    std::vector<float> guide(n), noise(n), rateX(n), rateY(n), wideNoise(n);
    phasemerge::FringeRequest narrow;
    narrow.window = c.window;
    narrow.guide = guide.data();
    narrow.noise = noise.data();
    narrow.rateX = rateX.data();
    narrow.rateY = rateY.data();
    ASSERT_TRUE(phasemerge::fringeGuide(s.phase.data(), s.mask.data(), s.geometry(), narrow, 1));
    phasemerge::FringeRequest wide;
    wide.window = c.wideWindow;
    wide.noise = wideNoise.data();
    ASSERT_TRUE(phasemerge::fringeGuide(s.phase.data(), s.mask.data(), s.geometry(), wide, 1));
    struct Lanes {
        bool portable, four;
    };
    for (const Lanes lanes : {Lanes{false, false}, Lanes{false, true}, Lanes{true, false}}) {
        for (const int workers : {1, 3}) {
            std::vector<float> g(n, -9.0f), z(n, -9.0f), x(n, -9.0f), y(n, -9.0f), w(n, -9.0f);
            phasemerge::ComponentFringeRequest request;
            request.window = c.window;
            request.wideWindow = c.wideWindow;
            request.guide = g.data();
            request.noise = z.data();
            request.rateX = x.data();
            request.rateY = y.data();
            request.wideNoise = w.data();
            request.portableRows = lanes.portable;
            request.fourLanes = lanes.four;
            ASSERT_TRUE(phasemerge::componentFringes(s.phase.data(), s.mask.data(), s.geometry(),
                                                     request, workers));
            const std::string where = "portable " + std::to_string(lanes.portable) + " four lanes " +
                                      std::to_string(lanes.four) + " workers " + std::to_string(workers);
            EXPECT_TRUE(sameBits(g, guide)) << where;
            EXPECT_TRUE(sameBits(z, noise)) << where;
            EXPECT_TRUE(sameBits(x, rateX)) << where;
            EXPECT_TRUE(sameBits(y, rateY)) << where;
            EXPECT_TRUE(sameBits(w, wideNoise)) << where;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ComponentFringesAgainstFringeGuide,
    ::testing::Values(ComponentFringeCase{41, 35, false, false, false, 9, 15},
                      ComponentFringeCase{41, 35, false, false, true, 9, 15},
                      ComponentFringeCase{33, 28, true, false, true, 9, 15},
                      ComponentFringeCase{30, 37, false, true, true, 9, 15},
                      ComponentFringeCase{12, 10, true, true, true, 9, 15},  // boxes wider than the image
                      ComponentFringeCase{1, 19, false, false, false, 9, 15},
                      ComponentFringeCase{26, 22, true, true, false, 5, 11},
                      ComponentFringeCase{330, 300, false, false, true, 9, 15},  // three strips of rows
                      ComponentFringeCase{20, 20, false, false, true, 1, 3},
                      ComponentFringeCase{7, 23, true, false, true, 9, 15},  // one group, part of it
                      ComponentFringeCase{45, 40, false, false, true, 17, 33},
                      ComponentFringeCase{45, 40, false, true, false, 17, 33, true},
                      ComponentFringeCase{70, 66, true, false, false, 31, 63, true},
                      ComponentFringeCase{24, 20, false, false, false, 9, 15, true, -1e-5}));

// Noise-free steep fringes: the box average cancels them, the fringe guide keeps them.
TEST(FringeGuide, FollowsSteepFringesWhereTheBoxCancelsThem) {
    Scene s = fringes(64, 48, 0.0, 3, false);
    const std::vector<float> fringe = fastGuide(s, 9, false, 2);
    std::vector<float> box(s.phase.size());
    ASSERT_TRUE(phasemerge::smoothPhases(s.phase.data(), s.mask.data(), s.geometry(), 9, box.data(), 2));
    double fringeError = 0, boxError = 0;
    for (int r = 8; r < s.height - 8; ++r) {
        for (int c = 40; c < s.width - 8; ++c) {  // gradient above 1.6 rad per pixel
            const std::size_t i = static_cast<std::size_t>(r) * s.width + c;
            fringeError = std::max(fringeError, std::fabs(std::remainder(fringe[i] - s.phase[i], 2 * M_PI)));
            boxError = std::max(boxError, std::fabs(std::remainder(box[i] - s.phase[i], 2 * M_PI)));
        }
    }
    // What is left is the curvature's bias (0.02 rad per pixel squared across the box).
    EXPECT_LT(fringeError, 0.2);
    EXPECT_GT(boxError, 1.0);
}

PhasemergeRequest requestFor(const Scene &s, float *out, std::int32_t *turns) {
    PhasemergeRequest request;
    phasemergeDefaultRequest(&request);
    request.wrapped = s.phase.data();
    request.mask = s.mask.data();
    request.out = out;
    request.wrapCounts = turns;
    request.width = s.width;
    request.height = s.height;
    request.wrapX = s.wrapX;
    request.wrapY = s.wrapY;
    return request;
}

TEST(FringeGuide, RequestChecks) {
    const Scene s = fringes(16, 12, 0.2, 5, false);
    std::vector<float> out(s.phase.size());
    struct Case {
        std::int32_t mode, window, depth;
        int status;
    } cases[] = {
        {PHASEMERGE_SMOOTH_FRINGE, 5, 1, PHASEMERGE_OK},
        {PHASEMERGE_SMOOTH_AUTO, 9, 1, PHASEMERGE_OK},
        {PHASEMERGE_SMOOTH_FRINGE, 0, 1, PHASEMERGE_OK},
        {PHASEMERGE_SMOOTH_FRINGE, 4, 1, PHASEMERGE_BAD_REQUEST},
        {PHASEMERGE_SMOOTH_FRINGE, 65, 1, PHASEMERGE_BAD_REQUEST},
        {PHASEMERGE_SMOOTH_AUTO, 1, 1, PHASEMERGE_BAD_REQUEST},
        {PHASEMERGE_SMOOTH_FRINGE, 5, 2, PHASEMERGE_OK},
        {PHASEMERGE_SMOOTH_AUTO, 5, 2, PHASEMERGE_BAD_REQUEST},
        {3, 5, 1, PHASEMERGE_BAD_REQUEST},
        {-1, 0, 1, PHASEMERGE_BAD_REQUEST},
    };
    for (const Case &c : cases) {
        PhasemergeRequest request = requestFor(s, out.data(), nullptr);
        request.smoothMode = c.mode;
        request.smoothWindow = c.window;
        request.depth = c.depth;
        request.height = c.depth == 2 ? 6 : s.height;
        EXPECT_EQ(phasemergeUnwrap(&request), c.status) << c.mode << " " << c.window;
        PhasemergeResidueCounts counts;
        if (c.depth == 1) {
            EXPECT_EQ(phasemergeResidues(&request, nullptr, &counts), c.status);
        }
    }
}

// --- components ---------------------------------------------------------------------

struct Components {
    int status;
    std::vector<std::int32_t> map;
};

Components componentsOf(const Scene &s, const std::vector<std::int32_t> &turns,
                        const PhasemergeComponentSettings &settings, int workers = 1) {
    PhasemergeRequest request = requestFor(s, nullptr, nullptr);
    request.workers = workers;
    Components c;
    c.map.assign(s.phase.size(), -5);
    c.status = phasemergeComponents(&request, turns.data(), &settings, c.map.data());
    return c;
}

PhasemergeComponentSettings phasemergeDefaultsForTest() {
    PhasemergeComponentSettings settings;
    phasemergeDefaultComponentSettings(&settings);
    return settings;
}

// A noise-free ramp with its exact turns, and a square patch of it put `offset` turns off.
struct Ramp {
    Scene scene;
    std::vector<std::int32_t> turns;
};

Ramp rampWithPatch(int size, int patch, int offset) {
    Ramp ramp;
    Scene &s = ramp.scene;
    s.width = s.height = size;
    for (int r = 0; r < size; ++r) {
        for (int c = 0; c < size; ++c) {
            const double truth = 0.3 * c + 0.2 * r;
            const float wrapped = wrapExact(truth);
            s.phase.push_back(wrapped);
            s.mask.push_back(0);
            std::int32_t k = static_cast<std::int32_t>(std::lround((truth - wrapped) / (2 * M_PI)));
            if (r >= 10 && r < 10 + patch && c >= 10 && c < 10 + patch) k += offset;
            ramp.turns.push_back(k);
        }
    }
    return ramp;
}

TEST(Components, PatchATurnOffIsSetApartAndSmallPatchesAreZero) {
    PhasemergeComponentSettings settings;
    phasemergeDefaultComponentSettings(&settings);
    EXPECT_EQ(settings.minimumSize, 300);
    // A 30 x 30 patch is a component of its own; a 12 x 12 patch is below the minimum
    // size and cannot regrow into the rest through its inconsistent boundary.
    for (int patch : {30, 12}) {
        const Ramp ramp = rampWithPatch(80, patch, 1);
        const Components c = componentsOf(ramp.scene, ramp.turns, settings, 3);
        ASSERT_EQ(c.status, PHASEMERGE_OK);
        std::int32_t inside = c.map[static_cast<std::size_t>(20 * 80 + 20)];
        EXPECT_EQ(c.map[0], 1);
        EXPECT_EQ(inside, patch == 30 ? 2 : 0);
        for (int r = 0; r < 80; ++r) {
            for (int col = 0; col < 80; ++col) {
                const bool in = r >= 10 && r < 10 + patch && col >= 10 && col < 10 + patch;
                const std::int32_t label = c.map[static_cast<std::size_t>(r * 80 + col)];
                // Nothing of the patch is in component 1, nothing outside it elsewhere
                // than component 1 or 0.
                if (in) {
                    EXPECT_NE(label, 1);
                } else {
                    EXPECT_TRUE(label == 1 || label == 0);
                }
            }
        }
        EXPECT_EQ(componentsOf(ramp.scene, ramp.turns, settings, 1).map, c.map);
    }
}

TEST(Components, SmallPiecesRegrowThroughConsistentLinks) {
    // A right ramp cut by a masked column into a wide part and a strip of 80 x 3 pixels
    // below the size limit, joined to the rest by one consistent row under the column.
    Ramp ramp = rampWithPatch(80, 0, 0);
    Scene &s = ramp.scene;
    for (int r = 0; r < 79; ++r) s.mask[static_cast<std::size_t>(r * 80 + 76)] = 1;
    PhasemergeComponentSettings settings;
    phasemergeDefaultComponentSettings(&settings);
    const Components c = componentsOf(s, ramp.turns, settings);
    ASSERT_EQ(c.status, PHASEMERGE_OK);
    for (std::size_t i = 0; i < s.phase.size(); ++i) EXPECT_EQ(c.map[i], s.mask[i] ? 0 : 1) << i;
    // With a minimum fraction of half the image the wide part alone stays.
    settings.minimumFraction = 0.5;
    settings.minimumSize = 0;
    EXPECT_EQ(componentsOf(s, ramp.turns, settings).map, c.map);
    // Cut the joining row: the strip is a piece of 237 pixels, set to 0.
    s.mask[static_cast<std::size_t>(79 * 80 + 76)] = 1;
    phasemergeDefaultComponentSettings(&settings);
    const Components cut = componentsOf(s, ramp.turns, settings);
    EXPECT_EQ(cut.map[static_cast<std::size_t>(40 * 80 + 78)], 0);
    EXPECT_EQ(cut.map[static_cast<std::size_t>(40 * 80 + 40)], 1);
    settings.minimumSize = 200;
    EXPECT_EQ(componentsOf(s, ramp.turns, settings).map[static_cast<std::size_t>(40 * 80 + 78)], 2);
}

TEST(Components, LonePixelATurnOffIsZero) {
    Ramp ramp = rampWithPatch(40, 0, 0);
    ramp.turns[static_cast<std::size_t>(20 * 40 + 20)] += 1;
    PhasemergeComponentSettings settings;
    phasemergeDefaultComponentSettings(&settings);
    const Components c = componentsOf(ramp.scene, ramp.turns, settings);
    EXPECT_EQ(c.map[static_cast<std::size_t>(20 * 40 + 20)], 0);
    EXPECT_EQ(c.map[static_cast<std::size_t>(20 * 40 + 21)], 1);
}

TEST(Components, PixelsFarFromTheGuideOnTheirBoxTurnAreZero) {
    // Cases the neighbour test is blind to (its limit lifted): a 3 x 3 patch a turn off,
    // whose pixels' neighbours are off with them and which moves its boxes' means by
    // less than the mean-offset limit, and a lone pixel pushed by noise toward half a
    // turn with its turns right. No size filter, so without the pixel-offset limit the
    // patch is a component of its own and the pushed pixel stays in component 1.
    struct Case {
        int patch;
        double push;        // added to the wrapped phase of pixel (30, 30), radians
        double limit;       // maximumPixelOffset
        std::int32_t label; // expected at (30, 30)
    };
    for (const Case k : {Case{3, 0.0, 2.5, 0}, Case{3, 0.0, 10.0, 2}, Case{0, 2.8, 2.5, 0},
                         Case{0, 2.8, 10.0, 1}, Case{0, 2.0, 2.5, 1}}) {
        Ramp ramp = rampWithPatch(60, 0, 0);
        for (int r = 29; r < 29 + k.patch; ++r) {
            for (int c = 29; c < 29 + k.patch; ++c) ramp.turns[static_cast<std::size_t>(r * 60 + c)] += 1;
        }
        const std::size_t centre = 30 * 60 + 30;
        const double truth = 0.3 * 30 + 0.2 * 30;
        ramp.scene.phase[centre] = wrapExact(truth + k.push);
        ramp.turns[centre] = static_cast<std::int32_t>(std::lround((truth + k.push - ramp.scene.phase[centre]) / (2 * M_PI))) +
                             (k.patch > 0 ? 1 : 0);
        PhasemergeComponentSettings settings = phasemergeDefaultsForTest();
        EXPECT_EQ(settings.maximumPixelOffset, 2.5);
        settings.maximumDeviation = 10.0;
        settings.minimumSize = 0;
        settings.minimumFraction = 0.0;
        settings.maximumPixelOffset = k.limit;
        const Components c = componentsOf(ramp.scene, ramp.turns, settings);
        ASSERT_EQ(c.status, PHASEMERGE_OK);
        EXPECT_EQ(c.map[centre], k.label) << k.patch << " " << k.push << " " << k.limit;
        // The ramp around keeps one component.
        for (const int i : {5 * 60 + 5, 27 * 60 + 30, 33 * 60 + 33, 55 * 60 + 55}) {
            EXPECT_EQ(c.map[static_cast<std::size_t>(i)], 1) << i;
        }
    }
}

TEST(Components, PixelsNearAnIsolatedResidueClusterAreZero) {
    // A clean ramp with its exact turns, but for a 3 x 3 block of scrambled phase: the
    // loops through it are residues, in phase that is otherwise free of them. Pixels a
    // few steps from the block keep smooth neighbours and a low noise, so only the
    // cluster cut sets them apart (with no noise floor); far away nothing changes. The
    // default noise floor leaves them: the phase around is quiet.
    Ramp ramp = rampWithPatch(60, 0, 0);
    Scene &s = ramp.scene;
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> uniform(-M_PI, M_PI);
    for (int r = 30; r < 33; ++r) {
        for (int c = 30; c < 33; ++c) s.phase[static_cast<std::size_t>(r * 60 + c)] = wrapExact(uniform(rng));
    }
    PhasemergeRequest request = requestFor(s, nullptr, nullptr);
    std::vector<std::int8_t> residues(s.phase.size());
    PhasemergeResidueCounts counts;
    ASSERT_EQ(phasemergeResidues(&request, residues.data(), &counts), PHASEMERGE_OK);
    ASSERT_GE(counts.positive + counts.negative, 3);
    PhasemergeComponentSettings settings;
    phasemergeDefaultComponentSettings(&settings);
    EXPECT_EQ(settings.clusterResidues, 3);
    const Components quiet = componentsOf(s, ramp.turns, settings, 3);
    settings.clusterNoise = 0.0;
    const Components cut = componentsOf(s, ramp.turns, settings, 3);
    settings.clusterResidues = 0;
    const Components kept = componentsOf(s, ramp.turns, settings, 3);
    ASSERT_EQ(cut.status, PHASEMERGE_OK);
    ASSERT_EQ(kept.status, PHASEMERGE_OK);
    EXPECT_EQ(quiet.map, kept.map);
    for (const int i : {27 * 60 + 27, 31 * 60 + 34, 34 * 60 + 31}) {
        EXPECT_EQ(kept.map[static_cast<std::size_t>(i)], 1) << i;
        EXPECT_EQ(cut.map[static_cast<std::size_t>(i)], 0) << i;
    }
    for (const int i : {5 * 60 + 5, 50 * 60 + 50}) {
        EXPECT_EQ(cut.map[static_cast<std::size_t>(i)], 1) << i;
    }
    PhasemergeComponentSettings floorless = phasemergeDefaultsForTest();
    floorless.clusterNoise = 0.0;
    EXPECT_EQ(componentsOf(s, ramp.turns, floorless, 1).map, cut.map);
    // Where residues are dense all around, the cluster cut leaves the pixels to the
    // noise limits: with a density limit below this cluster's it keeps them.
    settings = floorless;
    settings.clusterDensity = 1e-4;
    EXPECT_EQ(componentsOf(s, ramp.turns, settings, 3).map, kept.map);
}

TEST(Components, SameForEveryWorkerCount) {
    // Large enough for the stages to split into strips (the stage threads need 2^15
    // pixels each): noisy steep fringes, a patch a turn off, masked pixels, with and
    // without wrapped edges.
    for (const bool wrap : {false, true}) {
        Scene s = fringes(300, 240, 0.5, 21, true);
        s.wrapX = s.wrapY = wrap;
        std::vector<std::int32_t> turns(s.phase.size(), 0);
        for (int r = 0; r < s.height; ++r) {
            for (int c = 0; c < s.width; ++c) {
                const double truth = 0.02 * c * c + 0.7 * r + 0.01 * r * c;
                std::int32_t k = static_cast<std::int32_t>(std::lround((truth - wrapExact(truth)) / (2 * M_PI)));
                if (r >= 100 && r < 160 && c >= 20 && c < 90) k += 1;
                turns[static_cast<std::size_t>(r) * s.width + c] = k;
            }
        }
        PhasemergeComponentSettings settings;
        phasemergeDefaultComponentSettings(&settings);
        const Components one = componentsOf(s, turns, settings, 1);
        ASSERT_EQ(one.status, PHASEMERGE_OK);
        EXPECT_GT(*std::max_element(one.map.begin(), one.map.end()), 1);
        for (int workers : {2, 3}) {
            EXPECT_EQ(componentsOf(s, turns, settings, workers).map, one.map) << workers << wrap;
        }
    }
}

TEST(Components, BadArguments) {
    const Ramp ramp = rampWithPatch(20, 0, 0);
    PhasemergeComponentSettings settings;
    phasemergeDefaultComponentSettings(&settings);
    std::vector<std::int32_t> map(ramp.turns.size(), -5);
    PhasemergeRequest request = requestFor(ramp.scene, nullptr, nullptr);
    EXPECT_EQ(phasemergeComponents(&request, nullptr, &settings, map.data()), PHASEMERGE_BAD_REQUEST);
    EXPECT_EQ(phasemergeComponents(&request, ramp.turns.data(), nullptr, map.data()), PHASEMERGE_BAD_REQUEST);
    for (auto change : {+[](PhasemergeComponentSettings &s) { s.minimumSize = -1; },
                        +[](PhasemergeComponentSettings &s) { s.minimumFraction = 1.5; },
                        +[](PhasemergeComponentSettings &s) { s.maximumDeviation = std::nan(""); },
                        +[](PhasemergeComponentSettings &s) { s.maximumNoise = 0.0; },
                        +[](PhasemergeComponentSettings &s) { s.maximumMeanOffset = -1.0; },
                        +[](PhasemergeComponentSettings &s) { s.clusterResidues = -1; },
                        +[](PhasemergeComponentSettings &s) { s.clusterDensity = 0.0; },
                        +[](PhasemergeComponentSettings &s) { s.clusterDensity = 1.5; },
                        +[](PhasemergeComponentSettings &s) { s.clusterNoise = -0.1; },
                        +[](PhasemergeComponentSettings &s) { s.maximumPixelOffset = 0.0; }}) {
        PhasemergeComponentSettings bad = settings;
        change(bad);
        EXPECT_EQ(phasemergeComponents(&request, ramp.turns.data(), &bad, map.data()), PHASEMERGE_BAD_REQUEST);
    }
    request.depth = 2;
    request.height = 10;
    EXPECT_EQ(phasemergeComponents(&request, ramp.turns.data(), &settings, map.data()), PHASEMERGE_BAD_REQUEST);
    EXPECT_EQ(map, std::vector<std::int32_t>(ramp.turns.size(), -5));
}

TEST(PhaseNoise, FollowsTheNoiseAcrossSteepFringes) {
    for (double sigma : {0.2, 0.6}) {
        const Scene s = fringes(96, 64, sigma, 9, false);
        std::vector<float> noise(s.phase.size());
        PhasemergeRequest request = requestFor(s, nullptr, nullptr);
        request.smoothWindow = 9;
        request.workers = 2;
        ASSERT_EQ(phasemergePhaseNoise(&request, noise.data()), PHASEMERGE_OK);
        double sum = 0;
        int n = 0;
        for (int r = 8; r < 56; ++r) {
            for (int c = 8; c < 88; ++c) sum += noise[static_cast<std::size_t>(r * 96 + c)], ++n;
        }
        EXPECT_NEAR(sum / n, sigma, 0.25 * sigma + 0.03) << sigma;
    }
    const Scene s = fringes(10, 10, 0.2, 9, false);
    std::vector<float> noise(s.phase.size());
    PhasemergeRequest request = requestFor(s, nullptr, nullptr);
    request.smoothWindow = 4;
    EXPECT_EQ(phasemergePhaseNoise(&request, noise.data()), PHASEMERGE_BAD_REQUEST);
}

}  // namespace
