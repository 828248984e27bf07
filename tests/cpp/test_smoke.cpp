/*
 * Unwraps a row of two clear pixels, 3.0 and -3.0, expecting the second one turn higher, about
 * 3.283.
 */
#include <gtest/gtest.h>
#include <cmath>
#include <vector>
#include "phasemerge.h"

TEST(Smoke, TwoPixels) {
    std::vector<float> in{3.0f, -3.0f}, out(2);
    std::vector<unsigned char> mask{0, 0};
    unwrap2D(in.data(), out.data(), mask.data(), 2, 1, 0, 0);
    EXPECT_EQ(out[0], 3.0f);
    EXPECT_EQ(out[1], static_cast<float>(-3.0 + static_cast<double>(phasemerge::PHASE_TWO_PI)));
}
