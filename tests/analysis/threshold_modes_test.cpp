/*
 * Checks how a height threshold is derived: Otsu's split of a list of heights, the four modes
 * applied to a list, and the same modes applied to an image plane. The list tests pin exact
 * numbers for small inputs and a tolerance band for random ones, drawn from a fixed seed so that
 * runs repeat. The plane test adds scaling and NaN samples. The last test turns each mode into its
 * name and back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "fixtures.h"
#include "threshold_modes.h"

namespace {

TEST(OtsuThreshold, SplitsTwoClustersInTheMiddleOfTheGap)
{
    std::vector<double> heights(100, 0.0);
    heights.insert(heights.end(), 50, 10.0);
    // The clusters are 100 and 50 samples strong, so the plain mean would be 3.33; 5.0 holds for
    // the midpoint between them whatever their sizes.
    EXPECT_DOUBLE_EQ(otsu_threshold(heights), 5.0);
}

// Two noisy terraces, 0 and 3 nm, in the proportion 2 : 1; the split lies
// between them and every sample falls on its own side.
TEST(OtsuThreshold, SeparatesNoisyTerraces)
{
    std::mt19937 engine(11);
    std::normal_distribution<double> noise(0.0, 0.1);
    std::vector<double> heights;
    for (int i = 0; i < 2000; ++i) heights.push_back(noise(engine));
    for (int i = 0; i < 1000; ++i) heights.push_back(3.0 + noise(engine));
    const double t = otsu_threshold(heights);
    EXPECT_GT(t, 0.8);
    EXPECT_LT(t, 2.2);
    int above = 0;
    for (double h : heights) above += h >= t ? 1 : 0;
    EXPECT_EQ(above, 1000);
}

TEST(OtsuThreshold, DegenerateInput)
{
    // With nothing to split, an empty list gives 0 and equal heights give that common height.
    EXPECT_EQ(otsu_threshold({}), 0.0);
    EXPECT_EQ(otsu_threshold({2.5, 2.5, 2.5}), 2.5);
}

struct ModeCase {
    const char* name;
    ThresholdMode mode;
    double value;
    double expected;
};

// GoogleTest finds this by argument lookup and prints the case name instead of the struct's bytes.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class ThresholdOfHeights : public ::testing::TestWithParam<ModeCase> {};

// Heights 1, 1, 3, 3: range 1 .. 3, mean 2, standard deviation 1.
TEST_P(ThresholdOfHeights, GivesTheModesHeight)
{
    const ModeCase& c = GetParam();
    // Fraction 0.25 gives 1 + 0.25 * 2 = 1.5 and sigma 2 gives 2 + 2 * 1 = 4. The deviation of 1
    // divides by n, not n - 1. Otsu must ignore the value 99.
    EXPECT_DOUBLE_EQ(threshold_of_heights({1.0, 3.0, 1.0, 3.0}, c.mode, c.value), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Modes, ThresholdOfHeights,
                         ::testing::Values(ModeCase{"fraction_quarter", ThresholdMode::Fraction, 0.25, 1.5},
                                           ModeCase{"nm_is_the_value", ThresholdMode::Nm, 0.7, 0.7},
                                           ModeCase{"sigma_two", ThresholdMode::Sigma, 2.0, 4.0},
                                           ModeCase{"sigma_negative", ThresholdMode::Sigma, -1.0, 1.0},
                                           ModeCase{"otsu_between", ThresholdMode::Otsu, 99.0, 2.0}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// The plane form reads heights as value times scale, leaves NaN out, and in
// the fraction mode gives exactly the threshold the classic step applies.
TEST(ThresholdHeight, PlaneHeightsAndClassicFraction)
{
    auto grid = make_grid(4, 1, [](int x, int) { return x == 3 ? 3.0 : 1.0; });
    BCPlane* plane = grid->firstPlane();
    plane->scale = 2.0;
    // Heights 2, 2, 2, 6 and a NaN in place of one 2.
    plane->setValue(1, 0, std::nanf(""));
    // Zero sigmas leave the bare mean of the three finite heights, 10 / 3.
    EXPECT_DOUBLE_EQ(threshold_height(plane, ThresholdMode::Sigma, 0.0), (2.0 + 2.0 + 6.0) / 3.0);
    EXPECT_DOUBLE_EQ(threshold_height(plane, ThresholdMode::Nm, 1.25), 1.25);

    auto plain = make_grid(5, 1, [](int x, int) { return 0.5 + x * x; });
    const float fraction = 0.4f;
    // Compared exactly, without tolerance, so the arithmetic must match down to the rounding.
    EXPECT_EQ(threshold_height(plain->firstPlane(), ThresholdMode::Fraction, fraction),
              plain->firstPlane()->minValue() +
                  (plain->firstPlane()->maxValue() - plain->firstPlane()->minValue()) * fraction);
}

TEST(ThresholdModeNames, RoundTrip)
{
    for (ThresholdMode mode : {ThresholdMode::Fraction, ThresholdMode::Nm, ThresholdMode::Sigma, ThresholdMode::Otsu}) {
        ThresholdMode parsed = ThresholdMode::Fraction;
        ASSERT_TRUE(parse_threshold_mode(threshold_mode_name(mode), parsed));
        EXPECT_EQ(parsed, mode);
    }
    ThresholdMode untouched = ThresholdMode::Nm;
    // A failed parse must leave the output argument as it was.
    EXPECT_FALSE(parse_threshold_mode("percent", untouched));
    EXPECT_EQ(untouched, ThresholdMode::Nm);
}

}  // namespace
