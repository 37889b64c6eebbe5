#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <utility>

#include "BCGrid.h"
#include "roughness.h"
#include "row_threads.h"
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

// A plane large enough to be split over two threads gives the same bits on
// one thread, and the moments of the samples summed straightforwardly.
TEST(Roughness, SameOnOneThreadOrTwoAndAsSummedDirectly)
{
    const int w = 700, h = 601;
    BCGrid grid(w, h, 0.0, w - 1.0, 0.0, h - 1.0, 1);
    BCPlane* heights = grid.addNewPlane("flat", "nm", 0);
    BCPlane* labels = grid.addNewPlane("labels", "", 0);
    double sum = 0, substrate_sum = 0, substrate_count = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float v = static_cast<float>(100.0 + std::sin(x * 0.37) * std::cos(y * 0.11) + (x % 7) * 0.01);
            const bool object = (x / 50 + y / 40) % 3 == 0;
            heights->setValue(x, y, v);
            labels->setValue(x, y, object ? 1.0f : static_cast<float>(kBackgroundLabel));
            sum += v;
            if (!object) {
                substrate_sum += v;
                ++substrate_count;
            }
        }
    ImageRoughness one, two;
    {
        const analysis_detail::RowHelperChoice single(false);
        one = measure_roughness(heights, labels);
    }
    {
        const analysis_detail::RowHelperChoice both(true);
        two = measure_roughness(heights, labels);
    }
    for (const auto& [a, b] : {std::pair{one.whole, two.whole}, std::pair{one.substrate, two.substrate}}) {
        EXPECT_EQ(a.samples, b.samples);
        for (const auto& [x, y] : {std::pair{a.mean, b.mean}, {a.sa, b.sa}, {a.sq, b.sq}, {a.sp, b.sp}, {a.sv, b.sv},
                                   {a.ssk, b.ssk}, {a.sku, b.sku}})
            EXPECT_EQ(x, y);
    }
    EXPECT_NEAR(one.whole.mean, sum / (w * h), 1e-9);
    EXPECT_NEAR(one.substrate.mean, substrate_sum / substrate_count, 1e-9);
    double second = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) second += std::pow(heights->value(x, y) - one.whole.mean, 2);
    EXPECT_NEAR(one.whole.sq, std::sqrt(second / (w * h)), 1e-9);
}

}  // namespace
