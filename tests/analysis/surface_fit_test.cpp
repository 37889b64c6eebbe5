#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "fixtures.h"
#include "surface_fit.h"

namespace {

constexpr int kWidth = 48, kHeight = 40;

// A scan tilted along both axes and bowed: what the levelling must remove.
double tilted_bowl(int x, int y)
{
    return 12.0 + 0.3 * x - 0.2 * y + 0.004 * (x - 20) * (x - 20) + 0.006 * (y - 17) * (y - 17) - 0.002 * x * y;
}

// Square objects 5 nm high, 5 x 5 samples, well apart.
bool in_object(int x, int y)
{
    const int centres[][2] = {{10, 10}, {30, 12}, {14, 28}, {36, 30}, {24, 20}};
    for (const auto& c : centres)
        if (std::abs(x - c[0]) <= 2 && std::abs(y - c[1]) <= 2) return true;
    return false;
}

constexpr int kSpeckX = 40, kSpeckY = 5;

// Bowed, tilted scan with the objects, one speck 500 nm tall and noise of
// 0.05 nm (fixed seed).
std::unique_ptr<BCGrid> realistic_scan()
{
    std::mt19937 engine(7);
    std::normal_distribution<double> noise(0.0, 0.05);
    std::vector<double> n(kWidth * kHeight);
    for (double& v : n) v = noise(engine);
    return make_grid(kWidth, kHeight, [&](int x, int y) {
        double h = tilted_bowl(x, y) + n[y * kWidth + x];
        if (in_object(x, y)) h += 5.0;
        if (x == kSpeckX && y == kSpeckY) h += 500.0;
        return h;
    });
}

// Mean of the levelled background and of the object samples.
void level_means(const BCPlane* flat, double& background, double& objects)
{
    double sum_bg = 0, sum_obj = 0;
    int n_bg = 0, n_obj = 0;
    for (int x = 0; x < kWidth; ++x) {
        for (int y = 0; y < kHeight; ++y) {
            if (x == kSpeckX && y == kSpeckY) continue;
            const double h = flat->scaledValue(x, y);
            if (in_object(x, y)) {
                sum_obj += h;
                ++n_obj;
            } else {
                sum_bg += h;
                ++n_bg;
            }
        }
    }
    background = sum_bg / n_bg;
    objects = sum_obj / n_obj;
}

TEST(SurfaceLevel, Poly2RemovesATiltedBowlExactly)
{
    auto grid = make_grid(kWidth, kHeight, tilted_bowl);
    ASSERT_TRUE(calculate_surface_level(grid.get(), "data", "flat", LevelMode::Poly2, ThresholdMode::Fraction, 0.4));
    const BCPlane* flat = grid->getPlaneByName("flat");
    ASSERT_NE(flat, nullptr);
    EXPECT_EQ(flat->scale, 1.0);
    for (int x = 0; x < kWidth; ++x)
        for (int y = 0; y < kHeight; ++y) EXPECT_NEAR(flat->scaledValue(x, y), 0.0, 2e-5) << x << "," << y;
}

TEST(SurfaceLevel, PlaneRemovesATiltButNotABowl)
{
    auto tilted = make_grid(kWidth, kHeight, [](int x, int y) { return 3.0 + 0.25 * x - 0.5 * y; });
    ASSERT_TRUE(calculate_surface_level(tilted.get(), "data", "flat", LevelMode::Plane, ThresholdMode::Fraction, 0));
    for (int x = 0; x < kWidth; ++x)
        for (int y = 0; y < kHeight; ++y) EXPECT_NEAR(tilted->getPlaneByName("flat")->scaledValue(x, y), 0.0, 1e-5);

    // A bowl keeps its curvature: centre below the corners.
    auto bowl = make_grid(kWidth, kHeight,
                          [](int x, int y) { return 0.01 * ((x - 23.5) * (x - 23.5) + (y - 19.5) * (y - 19.5)); });
    ASSERT_TRUE(calculate_surface_level(bowl.get(), "data", "flat", LevelMode::Plane, ThresholdMode::Fraction, 0));
    const BCPlane* flat = bowl->getPlaneByName("flat");
    EXPECT_LT(flat->scaledValue(23, 19), -2.0);
    EXPECT_GT(flat->scaledValue(0, 0), 5.0);
}

// Every threshold mode's auto fit ignores the objects and the tall speck:
// the substrate comes out at zero and the objects at their 5 nm, where a plain
// second-order fit through everything is pulled up by them.
class AutoLevel : public ::testing::TestWithParam<std::pair<ThresholdMode, double>> {};

TEST_P(AutoLevel, SubstrateAtZeroDespiteObjectsAndSpeck)
{
    auto grid = realistic_scan();
    AutoLevelInfo info;
    ASSERT_TRUE(calculate_surface_level(grid.get(), "data", "flat", LevelMode::Auto, GetParam().first,
                                        GetParam().second, &info));
    double background, objects;
    level_means(grid->getPlaneByName("flat"), background, objects);
    EXPECT_NEAR(background, 0.0, 0.01);
    EXPECT_NEAR(objects, 5.0, 0.03);
    EXPECT_NEAR(grid->getPlaneByName("flat")->scaledValue(kSpeckX, kSpeckY), 500.0, 0.2);
    EXPECT_TRUE(info.settled);
    EXPECT_GE(info.masked, 5u * 25u + 1u);  // every object sample and the speck
    EXPECT_LT(info.masked, 5u * 25u + 60u);
}

INSTANTIATE_TEST_SUITE_P(Modes, AutoLevel,
                         ::testing::Values(std::make_pair(ThresholdMode::Fraction, 0.4),
                                           std::make_pair(ThresholdMode::Nm, 1.0),
                                           std::make_pair(ThresholdMode::Sigma, 2.0),
                                           std::make_pair(ThresholdMode::Otsu, 0.0)),
                         [](const ::testing::TestParamInfo<std::pair<ThresholdMode, double>>& info) {
                             return std::string(threshold_mode_name(info.param.first));
                         });

TEST(AutoLevel, PlainPoly2IsPulledUpByTheObjects)
{
    auto grid = realistic_scan();
    ASSERT_TRUE(calculate_surface_level(grid.get(), "data", "flat", LevelMode::Poly2, ThresholdMode::Fraction, 0.4));
    double background, objects;
    level_means(grid->getPlaneByName("flat"), background, objects);
    EXPECT_LT(background, -0.3);
}

// A terrace 4 nm high over 40 % of a tilted scan: the lower terrace is the
// substrate, the upper one stands 4 nm above it.
TEST(AutoLevel, TerraceStaysAStep)
{
    std::mt19937 engine(3);
    std::normal_distribution<double> noise(0.0, 0.05);
    std::vector<double> n(kWidth * kHeight);
    for (double& v : n) v = noise(engine);
    auto grid = make_grid(kWidth, kHeight, [&](int x, int y) {
        return 7.0 + 0.1 * x + 0.15 * y + (x < 19 ? 4.0 : 0.0) + n[y * kWidth + x];
    });
    ASSERT_TRUE(calculate_surface_level(grid.get(), "data", "flat", LevelMode::Auto, ThresholdMode::Otsu, 0));
    const BCPlane* flat = grid->getPlaneByName("flat");
    double lower = 0, upper = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) (x < 19 ? upper : lower) += flat->scaledValue(x, y);
    }
    EXPECT_NEAR(lower / (29.0 * kHeight), 0.0, 0.01);
    EXPECT_NEAR(upper / (19.0 * kHeight), 4.0, 0.03);
}

// Three terraces (the widest at 0, then 6 nm on a slope and 2 nm) with a
// 3 x 3 molecule 1.5 nm high on each: the local levelling brings every
// terrace to zero and leaves each molecule at its height over its terrace.
TEST(LocalLevel, TerracesToZeroMoleculesKeepTheirHeight)
{
    constexpr int kSide = 128;  // radius 2: a 5 x 5 window, wider than a molecule
    ASSERT_EQ(local_level_radius(kSide, kSide + 30), 2);
    const int molecules[][2] = {{30, 60}, {85, 60}, {114, 60}};
    auto terrace = [](int x, int y) { return x < 70 ? 0.0 : x < 100 ? 6.0 + 0.02 * y : 2.0; };
    auto grid = make_grid(kSide, kSide, [&](int x, int y) {
        double h = 3.0 + 0.01 * x + terrace(x, y);
        for (const auto& m : molecules)
            if (std::abs(x - m[0]) <= 1 && std::abs(y - m[1]) <= 1) h += 1.5;
        return h;
    });
    ASSERT_TRUE(calculate_surface_level(grid.get(), "data", "flat", LevelMode::Local, ThresholdMode::Nm, 1.0));
    const BCPlane* flat = grid->getPlaneByName("flat");
    for (const auto& m : molecules) EXPECT_NEAR(flat->scaledValue(m[0], m[1]), 1.5, 1e-4);
    double largest = 0;
    for (int x = 0; x < kSide; ++x) {
        for (int y = 0; y < kSide; ++y) {
            bool molecule = false;
            for (const auto& m : molecules) molecule |= std::abs(x - m[0]) <= 1 && std::abs(y - m[1]) <= 1;
            if (!molecule) largest = std::max(largest, std::fabs(flat->scaledValue(x, y)));
        }
    }
    // Only where the slope runs into the image's edge does the opening cut
    // off a sliver: up to the slope times the radius.
    EXPECT_LT(largest, 0.02 * 2 + 1e-3);
}

TEST(LocalLevel, OpeningPassesOverNonFiniteSamples)
{
    auto grid = make_grid(7, 5, [](int x, int y) { return x == 3 && y == 2 ? 4.0 : 1.0; });
    BCPlane* plane = grid->firstPlane();
    plane->setValue(0, 0, std::nanf(""));
    subtract_grey_opening(plane, 1);
    EXPECT_TRUE(std::isnan(plane->scaledValue(0, 0)));
    EXPECT_FLOAT_EQ(plane->scaledValue(3, 2), 3.0f);
    EXPECT_FLOAT_EQ(plane->scaledValue(1, 1), 0.0f);
}

TEST(SurfaceLevel, NothingWrittenWhenTheSurfaceIsUndetermined)
{
    // Two samples cannot fix a plane, let alone a second-order surface.
    auto grid = make_grid(2, 1, [](int x, int) { return x; });
    EXPECT_FALSE(calculate_surface_level(grid.get(), "data", "flat", LevelMode::Plane, ThresholdMode::Fraction, 0));
    EXPECT_FALSE(calculate_surface_level(grid.get(), "data", "flat", LevelMode::Auto, ThresholdMode::Fraction, 0));
    EXPECT_EQ(grid->getPlaneByName("flat"), nullptr);
    EXPECT_FALSE(
        calculate_surface_level(grid.get(), "data", "flat", LevelMode::ThreePoint, ThresholdMode::Fraction, 0));
    EXPECT_FALSE(calculate_surface_level(grid.get(), "missing", "flat", LevelMode::Plane, ThresholdMode::Fraction, 0));
}

TEST(SurfaceFit, SkipsNonFiniteSamples)
{
    auto grid = make_grid(10, 8, [](int x, int y) { return 1.0 + 2.0 * x - y; });
    grid->firstPlane()->setValue(3, 3, std::nanf(""));
    SurfaceFit fit;
    ASSERT_TRUE(fit_surface(grid->firstPlane(), 3, {}, fit));
    EXPECT_NEAR(fit.at(0, 0), 1.0, 1e-9);
    EXPECT_NEAR(fit.at(9, 7), 1.0 + 18.0 - 7.0, 1e-9);
}

TEST(LevelModeNames, RoundTrip)
{
    for (LevelMode mode :
         {LevelMode::ThreePoint, LevelMode::Plane, LevelMode::Poly2, LevelMode::Auto, LevelMode::Local}) {
        LevelMode parsed = LevelMode::ThreePoint;
        ASSERT_TRUE(parse_level_mode(level_mode_name(mode), parsed));
        EXPECT_EQ(parsed, mode);
    }
    LevelMode untouched = LevelMode::Plane;
    EXPECT_FALSE(parse_level_mode("Auto", untouched));
    EXPECT_EQ(untouched, LevelMode::Plane);
}

}  // namespace
