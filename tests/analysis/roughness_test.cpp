#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "BCGrid.h"
#include "roughness.h"
#include "segmentation.h"

namespace {

// Four samples 0, 0, 0, 4: z = -1, -1, -1, 3 about the mean 1.
TEST(Roughness, HeightParametersOfKnownSamples)
{
    BCGrid grid(2, 2, 0.0, 1.0, 0.0, 1.0, 1);
    BCPlane* heights = grid.addNewPlane("flat", "nm", 0);
    heights->setValue(0, 0, 0.0f);
    heights->setValue(1, 0, 0.0f);
    heights->setValue(0, 1, 0.0f);
    heights->setValue(1, 1, 4.0f);
    const Roughness r = measure_roughness(heights, nullptr).whole;
    EXPECT_EQ(r.samples, 4u);
    EXPECT_DOUBLE_EQ(r.mean, 1.0);
    EXPECT_DOUBLE_EQ(r.sa, 1.5);
    EXPECT_DOUBLE_EQ(r.sq, std::sqrt(3.0));
    EXPECT_DOUBLE_EQ(r.sp, 3.0);
    EXPECT_DOUBLE_EQ(r.sv, 1.0);
    EXPECT_DOUBLE_EQ(r.sz, 4.0);
    EXPECT_NEAR(r.ssk, 6.0 / std::pow(3.0, 1.5), 1e-12);
    EXPECT_NEAR(r.sku, 21.0 / 9.0, 1e-12);
}

// The substrate leaves out every object sample, kept, rejected or touching
// the border; a flat image has no skew or kurtosis to divide by zero.
TEST(Roughness, SubstrateMasksObjectsAndFlatImageIsZero)
{
    BCGrid grid(3, 1, 0.0, 2.0, 0.0, 1.0, 1);
    BCPlane* heights = grid.addNewPlane("flat", "nm", 0);
    BCPlane* labels = grid.addNewPlane("labels", "", 0);
    const float h[3] = {1.0f, 1.0f, 9.0f};
    const float l[3] = {static_cast<float>(kBackgroundLabel), static_cast<float>(kRemovedLabel),
                        static_cast<float>(kRejectedLabel)};
    for (int x = 0; x < 3; ++x) {
        heights->setValue(x, 0, h[x]);
        labels->setValue(x, 0, l[x]);
    }
    const ImageRoughness r = measure_roughness(heights, labels);
    EXPECT_EQ(r.whole.samples, 3u);
    EXPECT_GT(r.whole.sq, 0.0);
    EXPECT_EQ(r.substrate.samples, 2u);
    EXPECT_EQ(r.substrate.sq, 0.0);
    EXPECT_EQ(r.substrate.ssk, 0.0);
    EXPECT_EQ(r.substrate.sku, 0.0);
    for (int x = 0; x < 3; ++x) labels->setValue(x, 0, 0.0f);
    EXPECT_EQ(measure_roughness(heights, labels).substrate.samples, 0u);
}

}  // namespace
