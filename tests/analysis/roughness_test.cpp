/*
 * Checks the height parameters that measure_roughness gives for a whole plane and for its
 * substrate alone. Two tests use a handful of samples whose results can be worked out by hand. The
 * third fills each plane of a table with heights and labels, measures it in four forms that must
 * agree exactly, and then holds the first of them against a direct two-pass sum in long double.
 * The table's shapes are chosen around the rows with y % 16 == 8, so that a guess made from those
 * rows alone can be right or badly off.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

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
    // Without a labels plane only the whole-image half of the result is looked at.
    const Roughness r = measure_roughness(heights, nullptr).whole;
    EXPECT_EQ(r.samples, 4u);
    EXPECT_DOUBLE_EQ(r.mean, 1.0);
    // Mean absolute deviation: (1 + 1 + 1 + 3) / 4 = 1.5. The mean square is (1 + 1 + 1 + 9) / 4 =
    // 3, whose root is sq.
    EXPECT_DOUBLE_EQ(r.sa, 1.5);
    EXPECT_DOUBLE_EQ(r.sq, std::sqrt(3.0));
    EXPECT_DOUBLE_EQ(r.sp, 3.0);
    // The depth of the lowest sample counts as positive, so sz is sp + sv = 3 + 1.
    EXPECT_DOUBLE_EQ(r.sv, 1.0);
    EXPECT_DOUBLE_EQ(r.sz, 4.0);
    // The mean cube is (-1 - 1 - 1 + 27) / 4 = 6, divided by sq cubed.
    EXPECT_NEAR(r.ssk, 6.0 / std::pow(3.0, 1.5), 1e-12);
    // The mean fourth power is (1 + 1 + 1 + 81) / 4 = 21, divided by sq to the fourth, which is 9.
    // Nothing is subtracted, so this is not the excess kurtosis.
    EXPECT_NEAR(r.sku, 21.0 / 9.0, 1e-12);
}

// The substrate leaves out every object sample, kept, rejected or touching
// the border; a flat image has no skew or kurtosis to divide by zero.
TEST(Roughness, SubstrateMasksObjectsAndFlatImageIsZero)
{
    BCGrid grid(3, 1, 0.0, 2.0, 0.0, 1.0, 1);
    BCPlane* heights = grid.addNewPlane("flat", "nm", 0);
    BCPlane* labels = grid.addNewPlane("labels", "", 0);
    // The odd height, 9, lies under the rejected label. If that sample leaked into the substrate,
    // its sq would no longer be 0.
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
    // Background and removed samples both count as substrate, and both have height 1 here, so
    // every deviation is exactly 0.
    EXPECT_EQ(r.substrate.samples, 2u);
    EXPECT_EQ(r.substrate.sq, 0.0);
    EXPECT_EQ(r.substrate.ssk, 0.0);
    EXPECT_EQ(r.substrate.sku, 0.0);
    // Label 0 is an ordinary object, so relabelling all three samples leaves the substrate empty.
    for (int x = 0; x < 3; ++x) labels->setValue(x, 0, 0.0f);
    EXPECT_EQ(measure_roughness(heights, labels).substrate.samples, 0u);
}

// The height parameters as numpy would give them: the mean, then the
// deviations from it, in long double.
Roughness reference(const BCPlane* heights, const BCPlane* labels, bool substrate)
{
    std::vector<long double> h;
    for (int y = 0; y < heights->num_y; ++y)
        for (int x = 0; x < heights->num_x; ++x) {
            // The label is read even when the whole plane is asked for, so labels must not be null
            // here.
            const double label = labels->scaledValue(x, y);
            if (!substrate || label == kBackgroundLabel || label == kRemovedLabel)
                h.push_back(heights->scaledValue(x, y));
        }
    Roughness r;
    // Returning the default record here keeps the divisions by the sample count away from zero.
    if (h.empty()) return r;
    // The extremes start at opposite infinities, so the first deviation replaces both.
    long double mean = 0, a = 0, m2 = 0, m3 = 0, m4 = 0, high = -HUGE_VALL, low = HUGE_VALL;
    for (const long double v : h) mean += v;
    mean /= h.size();
    // The deviations need the finished mean, hence a second loop over the stored heights.
    for (const long double v : h) {
        const long double z = v - mean;
        a += std::fabs(z);
        m2 += z * z;
        m3 += z * z * z;
        m4 += z * z * z * z;
        high = std::max(high, z);
        low = std::min(low, z);
    }
    const long double n = h.size();
    r.samples = h.size();
    r.mean = static_cast<double>(mean);
    r.sa = static_cast<double>(a / n);
    r.sq = static_cast<double>(std::sqrt(m2 / n));
    r.sp = static_cast<double>(high);
    // The lowest deviation is zero or negative; the sign is turned to give a depth.
    r.sv = static_cast<double>(-low);
    r.sz = static_cast<double>(high - low);
    // On a flat set m2 is 0 and both ratios would be 0 / 0, so skew and kurtosis keep their
    // default values.
    if (m2 > 0) {
        r.ssk = static_cast<double>(m3 / n / std::pow(m2 / n, 1.5L));
        r.sku = static_cast<double>(m4 / n / (m2 / n * (m2 / n)));
    }
    return r;
}

using Fill = std::function<void(int x, int y, float& height, float& label)>;

// One case of the table. The fill function must set both the height and the label for every
// sample, because the test hands it uninitialised floats.
struct Plane {
    const char* name;
    int width, height;
    Fill fill;
};

// Planes for the pilot's guess and for each way it can fail: the shift's
// mean missed by rows the pilot does not read, a band overflowing with rows
// the pilot does not read, a flat plane, no substrate, and the smallest planes.
const Plane kPlanes[] = {
    {"waves and objects", 700, 608,
     [](int x, int y, float& h, float& l) {
         h = static_cast<float>(100.0 + std::sin(x * 0.37) * std::cos(y * 0.11) + (x % 7) * 0.01 + y * 0.002);
         // Blocks of 50 x 40 samples form diagonal bands of objects, one block in three. Elsewhere
         // every fifth row is labelled removed, so the substrate mixes both of its labels: (0, 0)
         // is an object, (50, 5) removed and (50, 6) background.
         l = (x / 50 + y / 40) % 3 == 0 ? 1.0f : static_cast<float>(y % 5 == 0 ? kRemovedLabel : kBackgroundLabel);
     }},
    {"a step the pilot's rows miss", 640, 512,
     [](int x, int y, float& h, float& l) {
         // The step of 50 begins at row 257 but skips rows such as 264 and 280, where y % 16 is 8.
         // Those rows average about 0, while the whole plane averages about 239 / 512 * 50, or 23.
         h = static_cast<float>(std::sin(x * 0.05 + y * 0.3) + (y % 16 != 8 && y > 256 ? 50.0 : 0.0));
         l = x < 100 ? 2.0f : static_cast<float>(kBackgroundLabel);
     }},
    {"a band filled by the rows the pilot misses", 512, 512,
     [](int x, int y, float& h, float& l) {
         // Rows 8, 24, 40 and so on swing by 1, and the other fifteen in sixteen by only 0.0001.
         // Nearly all samples thus crowd into a sliver of the range that the sampled rows suggest.
         h = static_cast<float>(y % 16 == 8 ? std::sin(x * 1.3) : 1e-4 * std::sin(x * 0.7 + y));
         l = static_cast<float>(kBackgroundLabel);
     }},
    {"flat", 300, 200, [](int, int, float& h, float& l) { h = 3.25f, l = static_cast<float>(kBackgroundLabel); }},
    {"flat substrate, no object samples on the pilot's rows", 256, 256,
     [](int x, int y, float& h, float& l) {
         // Objects of height 1 stand in every ninth column except on rows 8, 24 and so on, which
         // are flat throughout. The whole plane has roughness while its substrate has none.
         const bool object = y % 16 != 8 && x % 9 == 0;
         h = object ? 1.0f : 0.0f;
         l = object ? 0.0f : static_cast<float>(kBackgroundLabel);
     }},
    {"objects only", 400, 300,
     [](int x, int y, float& h, float& l) { h = static_cast<float>(x * 0.1 - y * 0.01), l = 4.0f; }},
    {"one sample", 1, 1, [](int, int, float& h, float& l) { h = 2.5f, l = static_cast<float>(kBackgroundLabel); }},
    {"one row", 1000, 1,
     [](int x, int, float& h, float& l) { h = static_cast<float>(x % 13), l = static_cast<float>(kBackgroundLabel); }},
    {"one column", 1, 999,
     [](int, int y, float& h, float& l) {
         h = static_cast<float>(y % 11) * 0.5f, l = static_cast<float>(kBackgroundLabel);
     }},
};

// Every form (one thread or two, each vector kernel or the plain one) gives
// the same bits, and they equal the deviations from the mean summed directly
// to 1e-9, whether the pilot's guess held or the second pass ran.
TEST(Roughness, SameInEveryFormAndAsSummedDirectly)
{
    for (const Plane& plane : kPlanes) {
        SCOPED_TRACE(plane.name);
        // The coordinate ranges put neighbouring samples one unit apart, and a new grid for each
        // case means that no plane carries over from the last.
        BCGrid grid(plane.width, plane.height, 0.0, plane.width - 1.0, 0.0, plane.height - 1.0, 1);
        BCPlane* heights = grid.addNewPlane("flat", "nm", 0);
        BCPlane* labels = grid.addNewPlane("labels", "", 0);
        for (int y = 0; y < plane.height; ++y)
            for (int x = 0; x < plane.width; ++x) {
                float h, l;
                plane.fill(x, y, h, l);
                heights->setValue(x, y, h);
                labels->setValue(x, y, l);
            }
        using analysis_detail::RoughnessKernel;
        // In order: fast on one thread, fast with the row helper, plain, and the avx2 kernel asked
        // for by name.
        ImageRoughness forms[4];
        {
            // The choice is a named object so that it lives to the closing brace, and the inner
            // blocks end this one before the next is made.
            const analysis_detail::RowHelperChoice single(false);
            forms[0] = measure_roughness(heights, labels, StepForm::fast);
        }
        {
            const analysis_detail::RowHelperChoice both(true);
            forms[1] = measure_roughness(heights, labels, StepForm::fast);
            forms[2] = measure_roughness(heights, labels, StepForm::plain);
            forms[3] = analysis_detail::measure_roughness_with(heights, labels, RoughnessKernel::avx2);
        }
        for (const ImageRoughness& other : {forms[1], forms[2], forms[3]})
            for (const auto& [a, b] : {std::pair{forms[0].whole, other.whole}, {forms[0].substrate, other.substrate}}) {
                EXPECT_EQ(a.samples, b.samples);
                // The comparison is exact, without tolerance. A NaN in either form would fail it
                // too, since NaN equals nothing.
                for (const auto& [x, y] : {std::pair{a.mean, b.mean},
                                           {a.sa, b.sa},
                                           {a.sq, b.sq},
                                           {a.sp, b.sp},
                                           {a.sv, b.sv},
                                           {a.sz, b.sz},
                                           {a.ssk, b.ssk},
                                           {a.sku, b.sku}})
                    EXPECT_EQ(x, y);
            }
        // The four forms have been compared with each other above, so checking the first against
        // the direct sum covers them all.
        for (const bool substrate : {false, true}) {
            const Roughness& got = substrate ? forms[0].substrate : forms[0].whole;
            const Roughness want = reference(heights, labels, substrate);
            SCOPED_TRACE(substrate ? "substrate" : "whole");
            EXPECT_EQ(got.samples, want.samples);
            for (const auto& [g, w] : {std::pair{got.mean, want.mean},
                                       {got.sa, want.sa},
                                       {got.sq, want.sq},
                                       {got.sp, want.sp},
                                       {got.sv, want.sv},
                                       {got.sz, want.sz},
                                       {got.ssk, want.ssk},
                                       {got.sku, want.sku}}) {
                EXPECT_FALSE(std::isnan(g));
                // The tolerance is relative, with a small floor for expected values of 0: a mean
                // near 100 may be off by about 1e-7, the sq of a flat plane by 1e-12.
                EXPECT_NEAR(g, w, 1e-9 * std::fabs(w) + 1e-12);
            }
        }
    }
}

}  // namespace
