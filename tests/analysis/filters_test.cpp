/*
 * Pins the smoothing, de-line and median steps on synthetic grids. Hand-built cases have results
 * that can be worked out on paper, such as constant line offsets or a single spike. Seeded random
 * cases run the plain form of a filter and another call on the same samples, then compare both
 * planes through PlaneState, so the stored bits and the bookkeeping have to agree. The de-line
 * filter works on plane pointers, so its tests add a destination copy first; the median filter
 * takes plane names, and its result is looked up in the grid afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "filters.h"
#include "fixtures.h"

namespace {

TEST(SmoothLine, KeepsAConstantLine)
{
    std::vector<double> line(37, 4.5);
    smooth_line(line.data(), static_cast<int>(line.size()), 10.0, 5);
    // The ends are included on purpose: weights that reach past the line without being
    // renormalised would pull the first and last samples away from 4.5.
    for (double v : line) EXPECT_NEAR(v, 4.5, 1e-12);
}

TEST(SmoothLine, DampsAnAlternatingLine)
{
    std::vector<double> line(64);
    for (std::size_t i = 0; i < line.size(); ++i) line[i] = i % 2 ? 1.0 : -1.0;
    smooth_line(line.data(), 64, 10.0, 5);
    // Eight samples at each end are left out, because there the neighbours are lopsided and the +1
    // and -1 values need not cancel.
    for (std::size_t i = 8; i < 56; ++i) EXPECT_LT(std::fabs(line[i]), 0.01);
}

// Builds a de-line destination beside the source and runs the filter.
std::unique_ptr<BCGrid> delined(int width, int height, const std::function<double(int, int)>& f)
{
    auto grid = make_grid(width, height, f);
    BCPlane* copy = grid->addPlaneCopy(grid->firstPlane());
    // The new name is how callers find the destination again, as they get only the grid back.
    copy->setName("substrate");
    // EXPECT_TRUE, because ASSERT_TRUE contains a plain return and does not compile in a function
    // that returns a value.
    EXPECT_TRUE(perform_deline_filter(grid->firstPlane(), copy));
    return grid;
}

TEST(DelineFilter, LinesWithConstantOffsetsComeToLineZero)
{
    // From line to line the offset changes by 3, -5, 12.5, 0 and -10.25. The change is the same at
    // each x of a line, so the result does not hinge on which difference the filter selects.
    const double offsets[] = {0.0, 3.0, -2.0, 10.5, 10.5, 0.25};
    auto f = [&](int x, int y) { return offsets[y] + std::sin(x * 0.4); };
    auto grid = delined(40, 6, f);
    const BCPlane* out = grid->getPlaneByName("substrate");
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 40; ++x) ASSERT_NEAR(out->value(x, y), std::sin(x * 0.4), 1e-5) << x << "," << y;
    for (int x = 0; x < 40; ++x) EXPECT_EQ(out->value(x, 0), grid->firstPlane()->value(x, 0));
}

TEST(DelineFilter, KeepsAConstantImage)
{
    auto grid = delined(9, 7, [](int, int) { return 2.5; });
    // Exact equality: the step between equal lines has to come out as 0, so that subtracting it
    // changes no bit.
    EXPECT_EQ(samples(grid->getPlaneByName("substrate")), samples(grid->firstPlane()));
}

// With four samples per line the step is the third smallest difference. The
// line values are chosen so that smoothing keeps them distinct in order.
struct StepCase {
    const char* name;
    double line1[4];
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class DelineStepIndex : public ::testing::TestWithParam<StepCase> {};

TEST_P(DelineStepIndex, UsesIndexTwoOfFour)
{
    const StepCase& c = GetParam();
    auto grid = make_grid(4, 2, [&](int x, int y) { return y == 0 ? 0.0 : c.line1[x]; });
    std::vector<double> smoothed(c.line1, c.line1 + 4);
    // The expected step is rebuilt here with the same smoothing arguments, 10.0 and 5; if the
    // filter's own arguments change, these have to follow.
    smooth_line(smoothed.data(), 4, 10.0, 5);
    std::sort(smoothed.begin(), smoothed.end());
    BCPlane* out = grid->addPlaneCopy(grid->firstPlane());
    out->setName("substrate");
    ASSERT_TRUE(perform_deline_filter(grid->firstPlane(), out));
    // Index 2 of 0 to 3 is the upper of the two middle values, not their average. The step is
    // subtracted from the unsmoothed samples: smoothing serves only to choose it.
    for (int x = 0; x < 4; ++x) EXPECT_FLOAT_EQ(out->value(x, 1), static_cast<float>(c.line1[x] - smoothed[2]));
}

// The case name becomes part of the test name, so it has to be unique within the suite and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, DelineStepIndex,
                         ::testing::Values(StepCase{"rising", {1.0, 2.0, 3.0, 4.0}},
                                           StepCase{"falling", {8.0, 4.0, 2.0, 1.0}},
                                           StepCase{"spike", {0.0, 0.0, 100.0, 0.0}}),
                         [](const ::testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

struct DelineCase {
    const char* name;
    int width, height;
    double scale;
    // 0 switches to normal noise on a slight ramp; 1 makes each sample of a line equal to the
    // line's offset.
    int distinct;     // distinct noise levels (few make many equal steps)
    int nan_lines;    // every this many lines holds a NaN (0: none)
};

void PrintTo(const DelineCase& c, std::ostream* os) { *os << c.name; }

class DelineForms : public ::testing::TestWithParam<DelineCase> {};

// The plain filter (one line smoothed at a time, each step selected from the
// differences in line order) and the fast one (lines side by side, steps
// selected by their bits, rows on two threads) give the same bits, into
// another plane and in place. The large case is past the two-thread
// threshold; the heights are not multiples of the lanes.
TEST_P(DelineForms, GiveTheSameBits)
{
    const DelineCase& c = GetParam();
    // The seed depends only on the size, so a case gives the same image on each run with the same
    // library.
    std::mt19937 rng(c.width * 31 + c.height);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::uniform_int_distribution<int> level(0, c.distinct - 1);
    std::vector<double> offsets(c.height);
    for (double& o : offsets) o = 5.0 * noise(rng);
    auto grid = make_grid(c.width, c.height, [&](int x, int y) {
        if (c.nan_lines > 0 && y % c.nan_lines == 1 && x == (y * 7) % c.width)
            return std::numeric_limits<double>::quiet_NaN();
        if (c.distinct > 0) return offsets[y] + level(rng) * 0.25;
        return 0.01 * x + offsets[y] + noise(rng);
    });
    BCPlane* source = grid->firstPlane();
    // Set before the copies are made: PlaneState compares the scale too, and the source is
    // compared with a copy at the end.
    source->scale = c.scale;
    BCPlane* plain = grid->addPlaneCopy(source);
    BCPlane* fast = grid->addPlaneCopy(source);
    ASSERT_TRUE(perform_deline_filter(source, plain, StepForm::plain));
    ASSERT_TRUE(perform_deline_filter(source, fast, StepForm::fast));
    EXPECT_TRUE(PlaneState(fast) == PlaneState(plain));
    // The in-place run has to come last, because it overwrites the input that the two runs above
    // read.
    ASSERT_TRUE(perform_deline_filter(source, source, StepForm::fast));
    EXPECT_TRUE(PlaneState(source) == PlaneState(plain));
}

INSTANTIATE_TEST_SUITE_P(RandomImages, DelineForms,
                         ::testing::Values(DelineCase{"two_by_two", 2, 2, 0.75, 0, 0},
                                           DelineCase{"odd", 37, 13, 0.75, 0, 0},
                                           DelineCase{"short", 64, 5, 1.0, 0, 0},
                                           DelineCase{"negative_scale", 50, 21, -2.5, 0, 0},
                                           DelineCase{"equal_steps", 61, 19, 1.0, 3, 0},
                                           DelineCase{"constant_lines", 70, 9, 1.0, 1, 0},
                                           DelineCase{"nan_lines", 40, 17, 1.0, 0, 4},
                                           DelineCase{"two_threads", 601, 459, 0.75, 0, 0}),
                         [](const ::testing::TestParamInfo<DelineCase>& info) { return std::string(info.param.name); });

TEST(DelineFilter, RefusesMissingAndMismatchedPlanes)
{
    auto a = make_grid(5, 5, [](int, int) { return 1.0; });
    auto b = make_grid(6, 5, [](int, int) { return 1.0; });
    testing::internal::CaptureStderr();
    EXPECT_FALSE(perform_deline_filter(nullptr, a->firstPlane()));
    // Both planes are 5 high, so the difference in width alone has to be enough for a refusal.
    EXPECT_FALSE(perform_deline_filter(a->firstPlane(), b->firstPlane()));
    // The whole text is compared, so each refused call has to print exactly one message, in the
    // order of the calls.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "perform_deline_filter(): Called with NULL pointer!\n"
              "perform_deline_filter(): Called with planes of different sizes!\n");
}

TEST(DelineFilter, OneSampleWideImageIsCopied)
{
    // The lines hold 0, 3, 6, 9 and 12. Removing the steps would turn them all into 0, so equality
    // with the source shows that no step was taken out.
    auto grid = delined(1, 5, [](int, int y) { return y * 3.0; });
    EXPECT_EQ(samples(grid->getPlaneByName("substrate")), samples(grid->firstPlane()));
}

TEST(DelineFilter, NaNSamplesDoNotBreakTheSort)
{
    // Each line gets three or four NaNs. NaN breaks the ordering that std::sort requires of
    // operator<, which can send a sort out of bounds, so returning at all is part of what is
    // tested.
    auto grid = delined(
        16, 4, [](int x, int y) { return (x + y) % 5 == 0 ? std::numeric_limits<double>::quiet_NaN() : x * 0.1 + y; });
    // Line 0 is still copied unchanged, sample by sample.
    const BCPlane* out = grid->getPlaneByName("substrate");
    EXPECT_FLOAT_EQ(out->value(1, 0), 0.1f);
}

TEST(MedianFilter, RemovesAnInteriorSpikeButNotOneOnTheBorder)
{
    // Both spikes are a single 9 among ones. The one at (3, 4) is outvoted by its neighbours; the
    // one at x = 0 lies on the border, where samples are kept as they are.
    auto grid = make_grid(8, 8, [](int x, int y) { return (x == 3 && y == 4) || (x == 0 && y == 5) ? 9.0 : 1.0; });
    ASSERT_TRUE(calculate_median_filter(grid.get(), "data", "median_filter"));
    const BCPlane* out = grid->getPlaneByName("median_filter");
    EXPECT_EQ(out->value(3, 4), 1.0f);
    EXPECT_EQ(out->value(0, 5), 9.0f);
}

TEST(MedianFilter, KeepsConstantAndNarrowImages)
{
    for (auto size : {std::pair<int, int>{6, 6}, {2, 9}, {9, 2}, {1, 1}}) {
        auto grid = make_grid(size.first, size.second, [&](int x, int y) {
            // Only the 6 x 6 image is constant. The others are under three samples wide or high,
            // so they have no interior, and their distinct values would reveal a sample that was
            // changed or moved.
            return size_t(size.first) > 2 && size_t(size.second) > 2 ? 3.0 : x * 10.0 + y;
        });
        ASSERT_TRUE(calculate_median_filter(grid.get(), "data", "median_filter"));
        EXPECT_EQ(samples(grid->getPlaneByName("median_filter")), samples(grid->firstPlane()));
    }
}

TEST(MedianFilter, ReturnsFalseWithoutGridOrSource)
{
    EXPECT_FALSE(calculate_median_filter(nullptr, "data", "median_filter"));
    auto grid = make_grid(4, 4, [](int, int) { return 0.0; });
    EXPECT_FALSE(calculate_median_filter(grid.get(), "flat", "median_filter"));
    // A refused call must not leave an empty destination plane behind.
    EXPECT_EQ(grid->getPlaneByName("median_filter"), nullptr);
}

struct RandomMedianCase {
    const char* name;
    int width, height;
    double scale;
    // Above 1000 the samples are drawn as reals from -50 to 50 and this number serves only as the
    // switch.
    int distinct;        // number of distinct values (few values force ties)
    bool with_oddities;  // NaN and negative zero samples
};

void PrintTo(const RandomMedianCase& c, std::ostream* os) { *os << c.name; }

class MedianMatchesSorting : public ::testing::TestWithParam<RandomMedianCase> {};

TEST_P(MedianMatchesSorting, BitForBit)
{
    const RandomMedianCase& c = GetParam();
    std::mt19937 rng(1234);
    std::uniform_int_distribution<int> pick(0, c.distinct - 1);
    std::uniform_real_distribution<double> real(-50.0, 50.0);
    auto value = [&](int, int) {
        if (c.with_oddities) {
            // With 7 distinct values r runs from 0 to 6, so about one sample in seven is NaN and
            // one in seven is -0.0. The later draw can give 4 * 0.75 - 3.0 = +0.0, so zeros of
            // both signs meet in one image.
            const int r = pick(rng) % 17;
            if (r == 0) return std::numeric_limits<double>::quiet_NaN();
            if (r == 1) return -0.0;
        }
        return c.distinct > 1000 ? real(rng) : pick(rng) * 0.75 - 3.0;
    };
    auto grid = make_grid(c.width, c.height, value);
    // A negative scale reverses the order of the scaled heights and a zero scale makes them all
    // equal, while the stored samples stay distinct.
    grid->firstPlane()->scale = c.scale;
    ASSERT_TRUE(calculate_median_filter(grid.get(), "data", "expected", StepForm::plain));
    const BCPlane* expected = grid->getPlaneByName("expected");
    // No form is passed, so this checks the one that ordinary callers get.
    ASSERT_TRUE(calculate_median_filter(grid.get(), "data", "median_filter"));
    const BCPlane* got = grid->getPlaneByName("median_filter");
    // Compares bits, since float equality would reject matching NaNs and accept a zero of the
    // wrong sign.
    EXPECT_TRUE(PlaneState(got) == PlaneState(expected));
}

INSTANTIATE_TEST_SUITE_P(RandomImages, MedianMatchesSorting,
                         ::testing::Values(RandomMedianCase{"reals", 67, 45, 1.0, 1 << 20, false},
                                           RandomMedianCase{"ties", 64, 64, 1.0, 4, false},
                                           RandomMedianCase{"scaled", 33, 70, 0.37, 1 << 20, false},
                                           RandomMedianCase{"negative_scale", 40, 40, -2.0, 9, false},
                                           RandomMedianCase{"nan_and_negative_zero", 50, 31, 1.0, 7, true},
                                           RandomMedianCase{"zero_scale", 20, 20, 0.0, 1 << 20, false},
                                           RandomMedianCase{"three_by_three", 3, 3, 1.0, 1 << 20, false}),
                         [](const ::testing::TestParamInfo<RandomMedianCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
