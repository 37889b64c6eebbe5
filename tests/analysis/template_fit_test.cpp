/*
 * Checks the template fit from its parts upwards: the centroid that anchors a template, the copy
 * of one labelled object, the error of a single pose, the search over poses and sizes, and the
 * splat that adds a fitted template to a plane. Small integer shapes give results that can be
 * worked out by hand. For random data the searches are compared with slow, literal versions
 * written here, mostly for exact equality, so the order of trials and of floating-point operations
 * is part of what is tested. Random generators have fixed seeds, and the data is drawn before the
 * template, so reordering those lines changes the inputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <tuple>

#include "fixtures.h"
#include "template_fit.h"

namespace {

// A bar 9 samples long and 3 wide with integer heights, symmetric about its
// centre sample (so its height-weighted centroid is that sample, exactly), but
// not under a quarter turn.
double bar(int dx, int dy)
{
    if (std::abs(dx) > 4 || std::abs(dy) > 1) return 0.0;
    // The centre is 4 + 4 = 8, the ends of the middle row are 4 + 0 = 4 and the corners are 2 + 0
    // = 2. The heights add up to 120.
    return (dy == 0 ? 4.0 : 2.0) + (4 - std::abs(dx));
}

// Data grid of `size` samples with the bar at (cx, cy), lying along x, or
// along y when `turned`.
std::unique_ptr<BCGrid> data_with_bar(int size, int cx, int cy, bool turned)
{
    return make_grid(size, size, [=](int x, int y) { return turned ? bar(y - cy, x - cx) : bar(x - cx, y - cy); });
}

// The bar alone in a 9 x 3 template with the data's unit pixel size, or
// `pixel` times it.
std::unique_ptr<BCGrid> bar_template(double pixel = 1.0)
{
    // Extents run from the first sample to the last, so 9 samples of size pixel span 8 of them.
    // The centroid is sample (4, 1), which tests pass on as the literals 4, 1.
    auto t = std::make_unique<BCGrid>(9, 3, 0.0, 8.0 * pixel, 0.0, 2.0 * pixel, 1);
    fill_plane(t->addNewPlane("bar.kvl", "nm", 0), [](int i, int j) { return bar(i - 4, j - 1); });
    return t;
}

TEST(HeightWeightedCentroid, WeighsBySignedHeight)
{
    // The heights 3 at (1, 2) and 1 at (4, 0) give x = (3 + 4) / 4 = 1.75 and y = (6 + 0) / 4 =
    // 1.5.
    auto grid = make_grid(5, 4, [](int x, int y) { return x == 1 && y == 2 ? 3.0 : (x == 4 && y == 0 ? 1.0 : 0.0); });
    double cx, cy;
    EXPECT_TRUE(height_weighted_centroid(cx, cy, grid->firstPlane()));
    EXPECT_DOUBLE_EQ(cx, (1 * 3.0 + 4 * 1.0) / 4.0);
    EXPECT_DOUBLE_EQ(cy, (2 * 3.0) / 4.0);
}

TEST(HeightWeightedCentroid, ZeroSumGivesTheUndividedSums)
{
    // The heights 2 and -2 cancel. The function then returns false and leaves the plain sums, 2 -
    // 6 = -4 and 2 - 4 = -2, instead of dividing by zero.
    auto grid = make_grid(5, 4, [](int x, int y) { return x == 1 && y == 1 ? 2.0 : (x == 3 && y == 2 ? -2.0 : 0.0); });
    double cx, cy;
    EXPECT_FALSE(height_weighted_centroid(cx, cy, grid->firstPlane()));
    EXPECT_DOUBLE_EQ(cx, 2.0 - 6.0);
    EXPECT_DOUBLE_EQ(cy, 2.0 - 4.0);
}

TEST(HeightWeightedCentroid, SameSumsAsTheWholeScan)
{
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> h(-2.0, 5.0);
    auto grid = make_grid(90, 70, [&](int x, int y) {
        // Non-zero heights are confined to a block of 17 x 19 samples with gaps in it, and a lone
        // negative zero sits far outside. Zeros of either sign add nothing to the sums, so an
        // implementation may skip them and still has to match.
        return x >= 30 && x < 47 && y >= 12 && y < 31 && (x + y) % 3 ? h(rng) : (x == 80 && y == 3 ? -0.0 : 0.0);
    });
    const BCPlane* plane = grid->firstPlane();
    double sx = 0, sy = 0, s = 0;
    // Rounding depends on the order of additions. The exact comparison below holds only for this
    // order, with x in the outer loop and y in the inner one.
    for (int x = 0; x < 90; ++x)
        for (int y = 0; y < 70; ++y) {
            const double v = plane->scaledValue(x, y);
            sx += x * v, sy += y * v, s += v;
        }
    double cx, cy;
    ASSERT_TRUE(height_weighted_centroid(cx, cy, plane));
    EXPECT_EQ(cx, sx / s);
    EXPECT_EQ(cy, sy / s);
}

TEST(ExtractComponentSubset, CopiesOneLabelAndRefusesOtherSizes)
{
    auto grid = make_grid(
        6, 5, [](int x, int y) { return x + 10.0 * y; }, "flat");
    // Label 4 covers x 0 to 2 and y 0 to 1. Sample (2, 1) is inside and keeps its height 2 + 10 =
    // 12, while (3, 1) has another label and becomes 0.
    fill_plane(grid->addNewPlane("labels", "", 0), [](int x, int y) { return x < 3 && y < 2 ? 4.0 : -3.0; });
    BCPlane* out = grid->addNewPlane("subset", "nm", 0);
    ASSERT_TRUE(extract_component_subset(grid->getPlaneByName("flat"), grid->getPlaneByName("labels"), 4, out));
    EXPECT_EQ(out->value(2, 1), 12.0f);
    EXPECT_EQ(out->value(3, 1), 0.0f);
    // One row more than the source is enough for a refusal, and the refused plane must keep its
    // old heights.
    auto other = make_grid(6, 6, [](int, int) { return 7.0; });
    EXPECT_FALSE(
        extract_component_subset(grid->getPlaneByName("flat"), grid->getPlaneByName("labels"), 4, other->firstPlane()));
    EXPECT_EQ(other->firstPlane()->value(0, 0), 7.0f);
}

TEST(FindOffsetScaleZoom, OutsideSamplesAddTheirHeight)
{
    auto data = make_grid(20, 20, [](int, int) { return 0.0; });
    auto templ = bar_template();
    double sum = 0.0, squares = 0.0;
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 3; ++j) sum += bar(i - 4, j - 1), squares += bar(i - 4, j - 1) * bar(i - 4, j - 1);
    // At (-50, -50) the whole template misses the data and each sample costs its height, 120 in
    // total. At (10, 10) it lies on zero data and each costs its squared difference, 604 in total.
    EXPECT_DOUBLE_EQ(find_offset_scale_zoom(data->firstPlane(), -50, -50, 0, templ->firstPlane(), 4, 1), sum);
    EXPECT_DOUBLE_EQ(find_offset_scale_zoom(data->firstPlane(), 10, 10, 0, templ->firstPlane(), 4, 1), squares);
    // Twice the data's pixel size: each template sample covers a = 4 data samples.
    auto coarse = bar_template(2.0);
    EXPECT_DOUBLE_EQ(find_offset_scale_zoom(data->firstPlane(), 10, 10, 0, coarse->firstPlane(), 4, 1), 4 * squares);
    EXPECT_DOUBLE_EQ(find_offset_scale_zoom(data->firstPlane(), -50, -50, 0, coarse->firstPlane(), 4, 1), 4 * sum);
}

TEST(FindOffsetScaleZoom, ReportsAMissingPlane)
{
    auto data = make_grid(4, 4, [](int, int) { return 0.0; });
    testing::internal::CaptureStderr();
    // An infinite error cannot win a search that keeps the smallest one, so a missing plane is not
    // mistaken for a perfect fit.
    const double error = find_offset_scale_zoom(data->firstPlane(), 0, 0, 0, nullptr, 0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "find_offset_scale_zoom(): called with NULL plane\n");
    EXPECT_TRUE(std::isinf(error));
}

TEST(SearchBestFit, IdenticalTemplateFitsAtTheCentreAndAngleZero)
{
    auto data = data_with_bar(48, 20, 24, false);
    auto templ = bar_template();
    double x, y, angle;
    // An exact 0.0 is possible because the heights are small integers and the centroid falls on a
    // sample. The bar looks the same after a half turn, so angle 0 also shows that a later equal
    // fit does not replace an earlier one.
    EXPECT_EQ(search_best_fit(data->firstPlane(), 20, 24, templ->firstPlane(), 1.0, 10.0, x, y, angle), 0.0);
    EXPECT_EQ(x, 20.0);
    EXPECT_EQ(y, 24.0);
    EXPECT_EQ(angle, 0.0);
}

struct AngleCase {
    const char* name;
    // In degrees. Only a step above 0 and below 360 gives more angles than 0 itself.
    double angle_step;
    double expected_angle;
    bool turned;  // the template was turned onto the bar
};

void PrintTo(const AngleCase& c, std::ostream* os) { *os << c.name; }

class SearchAngles : public ::testing::TestWithParam<AngleCase> {};

TEST_P(SearchAngles, QuarterTurnedBar)
{
    const AngleCase& c = GetParam();
    auto data = data_with_bar(48, 20, 24, true);
    auto templ = bar_template();
    double x, y, angle;
    // The pixel step of 5 exceeds the bar's half length of 4 samples, so no shifted position is
    // tried and the angle alone decides the fit.
    const double error =
        search_best_fit(data->firstPlane(), 20, 24, templ->firstPlane(), 5.0, c.angle_step, x, y, angle);
    EXPECT_EQ(angle, c.expected_angle);
    const double unturned = find_offset_scale_zoom(data->firstPlane(), 20, 24, 0.0, templ->firstPlane(), 4, 1);
    // The degree constants make a quarter turn inexact by about 1e-14, enough
    // to move some truncated positions by one sample: the turned fit is much
    // better, not perfect.
    if (c.turned) {
        EXPECT_LT(error, unturned / 2);
    } else {
        EXPECT_EQ(error, unturned);
    }
}

// Angles run from 0 up to but not including 360, so a step of 360 or more leaves just 0. A zero or
// negative step would never reach the end of such a loop and has to fall back to angle 0 as well.
INSTANTIATE_TEST_SUITE_P(Steps, SearchAngles,
                         ::testing::Values(AngleCase{"step_90_finds_90", 90.0, 90.0, true},
                                           AngleCase{"step_45_finds_90", 45.0, 90.0, true},
                                           AngleCase{"step_360_only_zero", 360.0, 0.0, false},
                                           AngleCase{"step_above_360_only_zero", 400.0, 0.0, false},
                                           AngleCase{"step_zero_only_zero", 0.0, 0.0, false},
                                           AngleCase{"step_negative_only_zero", -10.0, 0.0, false}),
                         [](const ::testing::TestParamInfo<AngleCase>& info) { return std::string(info.param.name); });

// The literal search: one find_offset_scale_zoom per trial, in trial order.
double reference_search(const BCPlane* data, double x, double y, const BCPlane* templ, double s, double d, double& ox,
                        double& oy, double& oa)
{
    // Both steps must be positive here, because the loops below advance by adding them and would
    // not end otherwise.
    double cx, cy;
    height_weighted_centroid(cx, cy, templ);
    const BCGrid* tg = templ->grid;
    const BCGrid* dg = data->grid;
    const double gx = (tg->max_x - tg->min_x) / (tg->num_x - 1), gy = (tg->max_y - tg->min_y) / (tg->num_y - 1);
    const double lx = (dg->max_x - dg->min_x) / (dg->num_x - 1), ly = (dg->max_y - dg->min_y) / (dg->num_y - 1);
    // The halves use integer division and are then converted to data pixels. A 30 x 6 template
    // with pixels of 1.0 x 1.25 on unit data gives 15 and 3 * 1.25 = 3.75.
    const double half_w = gx * (tg->num_x / 2) / lx, half_h = gy * (tg->num_y / 2) / ly;
    // The unshifted pose at angle 0 sets the starting value. The loop tries it again, which
    // changes nothing because an equal error does not replace the best.
    double best = find_offset_scale_zoom(data, x, y, 0, templ, cx, cy);
    ox = x, oy = y, oa = 0;
    auto trial = [&](double px, double py, double angle) {
        const double e = find_offset_scale_zoom(data, px, py, angle, templ, cx, cy);
        // The strict comparison keeps the earliest of equal fits, which makes the trial order part
        // of the result.
        if (e < best) best = e, ox = px, oy = py, oa = angle;
    };
    // The angle grows by repeated addition. Computing it as a multiple of d could round
    // differently for steps such as 33.3 and move a sample to its neighbour.
    for (double angle = 0; angle < 360; angle += d) {
        trial(x, y, angle);
        // Shifts go diagonally into the four quadrants, starting at one full step on both axes, so
        // a shift along one axis alone is not tried. If the step exceeds either half size there
        // are no shifts at all. A 16 x 14 template with pixels of 1.0 x 1.25 and step 5 has halves
        // 8 and 8.75, hence u = v = 5 and five positions per angle.
        if (s <= half_w)
            for (double u = s; u <= half_w; u += s)
                if (s <= half_h)
                    for (double v = s; v <= half_h; v += s) {
                        trial(x + u, y + v, angle);
                        trial(x - u, y + v, angle);
                        trial(x + u, y - v, angle);
                        trial(x - u, y - v, angle);
                    }
    }
    return best;
}

struct RandomFitCase {
    const char* name;
    // Sizes are in samples. The tests make the template's pixels 1.25 times as long along y as
    // along x, so mixing up the axes changes the result.
    int template_width, template_height;
    double template_pixel;  // in data pixels
    double x, y;            // where the fit is centred (near an edge puts samples outside)
    double pixel_step, angle_step;
};

void PrintTo(const RandomFitCase& c, std::ostream* os) { *os << c.name; }

class SearchMatchesLiteralSearch : public ::testing::TestWithParam<std::tuple<RandomFitCase, bool>> {};

TEST_P(SearchMatchesLiteralSearch, SameErrorAndPose)
{
    const RandomFitCase& c = std::get<0>(GetParam());
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> h(-1.0, 3.0);
    auto data = make_grid(64, 48, [&](int, int) { return h(rng); });
    auto templ =
        std::make_unique<BCGrid>(c.template_width, c.template_height, 0.0, (c.template_width - 1) * c.template_pixel,
                                 0.0, (c.template_height - 1) * c.template_pixel * 1.25, 1);
    // Adding 1 gives heights from 0 to 4, which keeps the height sum well away from zero and the
    // centroid well defined.
    fill_plane(templ->addNewPlane("t", "nm", 0), [&](int, int) { return h(rng) + 1.0; });
    double x, y, a, rx, ry, ra;
    const double got = search_best_fit(data->firstPlane(), c.x, c.y, templ->firstPlane(), c.pixel_step, c.angle_step, x,
                                       y, a, std::get<1>(GetParam()) ? StepForm::fast : StepForm::plain);
    const double expected =
        reference_search(data->firstPlane(), c.x, c.y, templ->firstPlane(), c.pixel_step, c.angle_step, rx, ry, ra);
    // There is no tolerance on purpose: both step forms have to reproduce the literal search down
    // to the last bit, ties included.
    EXPECT_EQ(got, expected);
    EXPECT_EQ(x, rx);
    EXPECT_EQ(y, ry);
    EXPECT_EQ(a, ra);
}

// Combine runs the seven cases once per step form, 14 tests in all. Near the edge, a 16 x 16
// template centred at (3.2, 44.1) hangs over two sides of the 64 x 48 data.
INSTANTIATE_TEST_SUITE_P(
    RandomData, SearchMatchesLiteralSearch,
    ::testing::Combine(::testing::Values(RandomFitCase{"defaults_inside", 16, 14, 1.0, 31.3, 22.7, 5.0, 10.0},
                                         RandomFitCase{"fine_steps", 11, 9, 1.0, 30.0, 20.0, 1.0, 7.5},
                                         RandomFitCase{"near_the_edge", 16, 16, 1.0, 3.2, 44.1, 2.0, 30.0},
                                         RandomFitCase{"coarse_template", 9, 12, 2.0, 32.5, 24.5, 1.5, 20.0},
                                         RandomFitCase{"fine_template", 21, 17, 0.5, 20.0, 30.0, 0.75, 45.0},
                                         RandomFitCase{"fractional_steps", 12, 12, 1.0, 25.0, 25.0, 0.3, 33.3},
                                         RandomFitCase{"step_beyond_half_height", 30, 6, 1.0, 32.0, 24.0, 4.0, 90.0}),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<RandomFitCase, bool>>& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_vector" : "_plain");
    });

TEST(SearchBestFit, StepBeyondHalfHeightKeepsThePosition)
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> h(0.0, 1.0);
    auto data = make_grid(40, 40, [&](int, int) { return h(rng); });
    // With unit pixels the half sizes are 10 and 3. The step of 3.5 fits the width but not the
    // height, and that alone rules out shifts along x as well.
    auto templ = std::make_unique<BCGrid>(20, 6, 0.0, 19.0, 0.0, 5.0, 1);
    fill_plane(templ->addNewPlane("t", "nm", 0), [&](int, int) { return h(rng); });
    double x, y, a;
    search_best_fit(data->firstPlane(), 20.5, 19.5, templ->firstPlane(), 3.5, 15.0, x, y, a);
    EXPECT_EQ(x, 20.5);
    EXPECT_EQ(y, 19.5);
}

TEST(SplatTemplate, WholeNumberPoseAddsEachSampleToOnePixel)
{
    auto dest = make_grid(30, 30, [](int, int) { return 0.5; });
    auto templ = bar_template();
    // Centroid (4, 1) placed at (10, 20): sample (i, j) lands on (6 + i, 19 + j).
    ASSERT_TRUE(splat_template_into_plane(templ->firstPlane(), dest->firstPlane(), 10, 20, 0));
    // The expected value is the old 0.5 plus the bar's height, since a splat adds to the plane
    // instead of overwriting it.
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(dest->firstPlane()->value(6 + i, 19 + j), static_cast<float>(0.5 + bar(i - 4, j - 1)));
    EXPECT_EQ(dest->firstPlane()->value(5, 19), 0.5f);
    // At the last column the 2 x 2 footprint leaves the plane: dropped whole.
    auto edge = make_grid(15, 30, [](int, int) { return 0.0; });
    splat_template_into_plane(templ->firstPlane(), edge->firstPlane(), 10, 20, 0);
    // Sample 7 of the middle row lands on column 13 with height 4 + 1 = 5. Sample 8 lands on
    // column 14, the last of 15, and its footprint would need column 15 too.
    EXPECT_EQ(edge->firstPlane()->value(13, 20), static_cast<float>(bar(3, 0)));
    EXPECT_EQ(edge->firstPlane()->value(14, 20), 0.0f);
}

struct SplatVolumeCase {
    const char* name;
    double template_pixel;
    double x, y, angle;
};

void PrintTo(const SplatVolumeCase& c, std::ostream* os) { *os << c.name; }

class SplatVolume : public ::testing::TestWithParam<SplatVolumeCase> {};

TEST_P(SplatVolume, EqualsTheTemplateVolume)
{
    const SplatVolumeCase& c = GetParam();
    auto dest = make_grid(80, 80, [](int, int) { return 0.0; });
    // Unequal data pixels make the heights differ from a plain copy: each splatted height has to
    // be scaled by the ratio of pixel areas, or the volume is off by a factor of 0.8.
    dest->max_x = 79 * 0.8;  // data pixels of 0.8 x 1.0
    auto templ = bar_template(c.template_pixel);
    ASSERT_TRUE(splat_template_into_plane(templ->firstPlane(), dest->firstPlane(), c.x, c.y, c.angle));
    double splatted = 0.0, original = 0.0;
    for (float v : samples(dest->firstPlane())) splatted += v;
    for (float v : samples(templ->firstPlane())) original += v;
    // Volume is the height sum times the pixel area. For unit template pixels that is 120, so the
    // splatted heights have to add up to 120 / 0.8 = 150. The tolerance allows for rounding in the
    // float samples.
    EXPECT_NEAR(splatted * 0.8 * 1.0, original * c.template_pixel * c.template_pixel, 1e-3);
}

// The poses keep the template well inside the 80 x 80 plane. Samples dropped at an edge would take
// their volume with them and break the equality.
INSTANTIATE_TEST_SUITE_P(Poses, SplatVolume,
                         ::testing::Values(SplatVolumeCase{"unit_pixels", 1.0, 40.3, 37.8, 0.0},
                                           SplatVolumeCase{"rotated", 1.0, 40.3, 37.8, 33.0},
                                           SplatVolumeCase{"double_pixels_rotated", 2.0, 39.1, 41.6, 250.0},
                                           SplatVolumeCase{"half_pixels", 0.5, 20.9, 12.2, 90.0}),
                         [](const ::testing::TestParamInfo<SplatVolumeCase>& info) {
                             return std::string(info.param.name);
                         });

// A template of 3 x 3 data samples a sample lands as a filled footprint, not
// as a lattice of dots: every data sample inside it takes a height.
TEST(SplatTemplate, CoarseTemplateFillsItsFootprint)
{
    auto dest = make_grid(80, 80, [](int, int) { return 0.0; });
    auto templ = make_grid(5, 5, [](int, int) { return 1.0; });
    // Five samples 3 nm apart span 12 nm, so the sample centres reach 6 data pixels to either side
    // of the centroid.
    templ->max_x = templ->max_y = 4 * 3.0;  // 3 nm samples on 1 nm data
    ASSERT_TRUE(splat_template_into_plane(templ->firstPlane(), dest->firstPlane(), 40, 40, 30));
    int filled = 0;
    // The corners of this 9 x 9 window are 4 * sqrt(2), about 5.7 pixels, from the centre. That is
    // less than 6, so the window stays inside the template at any angle and its 81 samples must be
    // filled.
    for (int y = 36; y <= 44; ++y)
        for (int x = 36; x <= 44; ++x) filled += dest->firstPlane()->value(x, y) > 0.5f;
    EXPECT_EQ(filled, 81);
    // The outermost corner of the template, half a sample included, is 7.5 * sqrt(2), about 10.6
    // pixels, from the centre. A point 12 pixels away is outside at any angle.
    EXPECT_EQ(dest->firstPlane()->value(40 + 12, 40), 0.0f);
}

// ----------------------------------------------------------------- scores and sizes

// A dome of height 4 reaching 0 at `radius` data pixels from (cx, cy).
double dome_at(int x, int y, double cx, double cy, double radius)
{
    // The profile is a paraboloid: at half the radius the height is 4 * (1 - 0.25) = 3.
    const double r = std::hypot(x - cx, y - cy) / radius;
    return r >= 1.0 ? 0.0 : 4.0 * (1.0 - r * r);
}

// The literal normalised score of one pose: every template sample mapped as
// find_offset_scale_zoom maps it, with the template's pixel size times `scale`.
double reference_normalised(const BCPlane* data, double x, double y, double angle, double scale, const BCPlane* templ)
{
    double cx, cy;
    height_weighted_centroid(cx, cy, templ);
    const BCGrid* tg = templ->grid;
    const BCGrid* dg = data->grid;
    const double gx = scale * (tg->max_x - tg->min_x) / (tg->num_x - 1);
    const double gy = scale * (tg->max_y - tg->min_y) / (tg->num_y - 1);
    const double lx = (dg->max_x - dg->min_x) / (dg->num_x - 1), ly = (dg->max_y - dg->min_y) / (dg->num_y - 1);
    // Degrees become radians through these rounded constants. A more exact pi could push a
    // position across a whole number and make the lookup below read a different sample.
    const double theta = angle * 3.1415926535898 * 0.005555555555555556;
    // The area of one template sample counted in data samples. It weights the sums, so a template
    // with pixels twice as large counts four times per sample.
    const double a = gx * gy / (lx * ly);
    // The pose transform in the order of find_offset_scale_zoom's.
    const double xi = gx * std::cos(theta) / lx, xj = gx * std::sin(theta) / lx;
    const double yi = -(gy * std::sin(theta) / ly), yj = gy * std::cos(theta) / ly;
    // The origin is chosen so that the template's centroid (cx, cy) lands on (x, y), which makes
    // it the point the template turns and grows about.
    const double ox = x - cx * xi - cy * xj, oy = y + cx * (gy * std::sin(theta) / ly) - cy * yj;
    double object = 0.0;
    for (int i = 0; i < dg->num_x; ++i)
        for (int j = 0; j < dg->num_y; ++j) object += data->scaledValue(i, j) * data->scaledValue(i, j);
    double tt = 0.0, td = 0.0, dd = 0.0;
    for (int i = 0; i < tg->num_x; ++i) {
        for (int j = 0; j < tg->num_y; ++j) {
            const double X = ox + i * xi + j * xj;
            const double Y = oy + i * yi + j * yj;
            // Samples off the data are left out of the three sums, unlike in the summed error,
            // where they cost their height.
            if (X < 0 || Y < 0 || X > dg->num_x - 1 || Y > dg->num_y - 1) continue;
            // Both positions are at least 0 by now, so the conversion to int takes the sample at
            // or below them.
            const double t = templ->scaledValue(i, j), d = data->scaledValue(int(X), int(Y));
            tt += t * t, td += t * d, dd += d * d;
        }
    }
    // The larger of the data energy under the template and that of the whole plane. The first
    // bound keeps the score from going negative, and the second makes a template pay for the parts
    // of the object it does not cover.
    const double m = std::max(a * dd, object);
    // This equals 1 - 2 * a * td / (a * tt + m). An exact fit of the whole object has a * tt = a *
    // td = m and scores 0, while a template that meets only zeros, or no data at all, scores 1.
    return (a * tt - 2 * a * td + m) / (a * tt + m);
}

TEST(NormalisedScore, IsTheDefinitionOfTheDocs)
{
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> h(0.0, 2.0);
    // The noise lies between 0 and 0.2 and is never negative, so the products with the template's
    // heights are not negative either. The upper bound of 1 checked below depends on that.
    auto data = make_grid(40, 36, [&](int x, int y) { return dome_at(x, y, 18, 17, 8) + 0.1 * h(rng); });
    auto templ = make_grid(15, 13, [](int x, int y) { return dome_at(x, y, 7, 6, 6); }, "t");
    const double energy = plane_energy(data->firstPlane());
    double cx, cy;
    height_weighted_centroid(cx, cy, templ->firstPlane());
    // The poses are an aligned one, one turned and enlarged, and two that hang over the left edge.
    // At x = -5 just the last three of the template's 15 columns meet the data.
    const struct {
        double x, y, angle, scale;
    } poses[] = {{18, 17, 0, 1}, {19.5, 16.2, 35, 1.1}, {2.0, 30.0, 200, 0.85}, {-5, 17, 0, 1}};
    for (const auto& p : poses) {
        SCOPED_TRACE(p.x);
        const double got = pose_score(data->firstPlane(), p.x, p.y, p.angle, p.scale, templ->firstPlane(), cx, cy,
                                      FitScoring{FitScore::normalised, energy});
        EXPECT_NEAR(got, reference_normalised(data->firstPlane(), p.x, p.y, p.angle, p.scale, templ->firstPlane()),
                    1e-12);
        EXPECT_GE(got, 0.0);
        EXPECT_LE(got, 1.0 + 1e-12);
    }
}

TEST(NormalisedScore, DoesNotGrowWithTheFootprintOrChargeSamplesOffTheData)
{
    // The object cut by the left edge of the data, and the same dome as template
    // with a narrow and with a wide margin of zeros.
    auto data = make_grid(40, 40, [](int x, int y) { return dome_at(x, y, 3, 20, 6); });
    auto tight = make_grid(13, 13, [](int x, int y) { return dome_at(x, y, 6, 6, 6); }, "tight");
    auto wide = make_grid(33, 33, [](int x, int y) { return dome_at(x, y, 16, 16, 6); }, "wide");
    const FitScoring normalised{FitScore::normalised, plane_energy(data->firstPlane())};
    // Both templates hold the same dome, so the extra zeros of the wide one must not change the
    // score.
    for (const BCGrid* t : {tight.get(), wide.get()}) {
        SCOPED_TRACE(t->firstPlane()->name());
        double cx, cy;
        height_weighted_centroid(cx, cy, t->firstPlane());
        // Samples off the data are left out: the part on the data fits exactly.
        EXPECT_NEAR(pose_score(data->firstPlane(), 3, 20, 0, 1.0, t->firstPlane(), cx, cy, normalised), 0.0, 1e-12);
        // A pose wholly off the data explains nothing.
        EXPECT_EQ(pose_score(data->firstPlane(), -30, 20, 0, 1.0, t->firstPlane(), cx, cy, normalised), 1.0);
    }
    // The summed error charges the off-data samples: the wide template's margin
    // costs nothing, but half the dome does.
    double cx, cy;
    height_weighted_centroid(cx, cy, tight->firstPlane());
    // The default scoring is the summed error. The dome's columns at offsets -6 to -4 fall left of
    // the data and add their heights, about 18.8 together, although the rest fits exactly.
    EXPECT_GT(pose_score(data->firstPlane(), 3, 20, 0, 1.0, tight->firstPlane(), cx, cy, FitScoring()), 10.0);
}

TEST(ScaleRange, CountsItsSizes)
{
    // Both ends count: 0.85 to 1.15 in steps of 0.05 is 6 intervals and 7 sizes, even if the
    // division rounds to just under 6 or the limits were floats. An empty range, a step that is
    // not positive, a lower limit of 0 and a NaN limit give no sizes.
    const struct {
        double low, high, step;
        int count;
    } cases[] = {{0.85, 1.15, 0.05, 7}, {1, 1, 0.05, 1}, {0.85f, 1.15f, 0.05f, 7}, {0.5, 1.5, 0.025, 41},
                 {0.5, 1.5, 0.02, 51},  {1.2, 1.1, 0.05, 0}, {1, 1.2, 0, 0},        {1, 1.2, -0.1, 0},
                 {0, 1, 0.1, 0},        {1, NAN, 0.1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.low) + ":" + std::to_string(c.high) + ":" + std::to_string(c.step));
        EXPECT_EQ((ScaleRange{c.low, c.high, c.step}.count()), c.count);
    }
    // A default range holds one size, which is how the searches below ask for the template as it
    // is.
    EXPECT_TRUE(ScaleRange().single());
    EXPECT_FALSE((ScaleRange{0.9, 1.1, 0.1}.single()));
}

TEST(ScaledSearch, FindsTheObjectsSize)
{
    // An elliptic dome, and the object: the same 1.1 times as large, turned by 30 degrees.
    auto ellipse = [](double u, double v) {
        const double r = (u / 8.0) * (u / 8.0) + (v / 4.0) * (v / 4.0);
        return r >= 1.0 ? 0.0 : 4.0 * (1.0 - r);
    };
    auto templ = make_grid(19, 11, [&](int x, int y) { return ellipse(x - 9, y - 5); }, "t");
    const double scale = 1.1, turn = 30.0 * 3.14159265358979 / 180.0;
    auto data = make_grid(48, 48, [&](int x, int y) {
        // This undoes the pose: the offset from (24, 24) is turned back and divided by the scale
        // to find the template point under it. The signs must be the inverse of the transform in
        // reference_normalised, or the search would find the opposite angle.
        const double u = ((x - 24) * std::cos(turn) - (y - 24) * std::sin(turn)) / scale;
        const double v = ((x - 24) * std::sin(turn) + (y - 24) * std::cos(turn)) / scale;
        return ellipse(u, v);
    });
    const FitScoring normalised{FitScore::normalised, plane_energy(data->firstPlane())};
    const ScaledFit one = search_scaled_fit(data->firstPlane(), 24, 24, templ->firstPlane(), 1, 10, normalised, {});
    // The range 0.8 to 1.3 in steps of 0.05 contains the true size 1.1, so an exact size is among
    // the trials.
    const ScaledFit sized =
        search_scaled_fit(data->firstPlane(), 24, 24, templ->firstPlane(), 1, 10, normalised, {0.8, 1.3, 0.05});
    // Within a step: the lookup of the sample at or below each position
    // shifts every fit by up to a pixel.
    EXPECT_NEAR(sized.scale, 1.1, 0.05 + 1e-9);
    EXPECT_EQ(one.scale, 1.0);
    EXPECT_LT(sized.score, one.score);
    // The ellipse is unchanged by a half turn, so 30 and 210 degrees are equally right and the
    // remainder accepts both.
    EXPECT_EQ(std::fmod(sized.angle, 180.0), 30.0);
}

// Every form of the scored search against the sum search and against each other.
class ScaledSearchForms : public ::testing::TestWithParam<RandomFitCase> {};

TEST_P(ScaledSearchForms, PlainAndVectorAgreeBitForBit)
{
    const RandomFitCase& c = GetParam();
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> h(-1.0, 3.0);
    auto data = make_grid(64, 48, [&](int, int) { return h(rng); });
    auto templ =
        std::make_unique<BCGrid>(c.template_width, c.template_height, 0.0, (c.template_width - 1) * c.template_pixel,
                                 0.0, (c.template_height - 1) * c.template_pixel * 1.25, 1);
    fill_plane(templ->addNewPlane("t", "nm", 0), [&](int, int) { return h(rng) + 1.0; });
    const BCPlane* d = data->firstPlane();
    const BCPlane* t = templ->firstPlane();
    // The sum score at the one size 1 is search_best_fit itself.
    double x, y, a;
    // The fast form here meets the plain form in the next search, so the four comparisons check
    // the two functions and the two forms at once.
    const double sum = search_best_fit(d, c.x, c.y, t, c.pixel_step, c.angle_step, x, y, a, StepForm::fast);
    const ScaledFit same = search_scaled_fit(d, c.x, c.y, t, c.pixel_step, c.angle_step, {}, {}, StepForm::plain);
    EXPECT_EQ(same.score, sum);
    EXPECT_EQ(same.x, x);
    EXPECT_EQ(same.y, y);
    EXPECT_EQ(same.angle, a);
    for (FitScore kind : {FitScore::sum, FitScore::normalised}) {
        const FitScoring scoring{kind, plane_energy(d)};
        // Seven sizes, and 1 is one of them, so enlarged and reduced templates both compete with
        // the original.
        const ScaleRange sizes{0.85, 1.15, 0.05};
        const ScaledFit plain = search_scaled_fit(d, c.x, c.y, t, c.pixel_step, c.angle_step, scoring, sizes,
                                                  StepForm::plain);
        const ScaledFit fast = search_scaled_fit(d, c.x, c.y, t, c.pixel_step, c.angle_step, scoring, sizes,
                                                 StepForm::fast);
        EXPECT_EQ(fast.score, plain.score);
        EXPECT_EQ(fast.x, plain.x);
        EXPECT_EQ(fast.y, plain.y);
        EXPECT_EQ(fast.angle, plain.angle);
        EXPECT_EQ(fast.scale, plain.scale);
        // Each pose's score is the one pose_score gives it alone.
        double cx, cy;
        height_weighted_centroid(cx, cy, t);
        // Exact equality means the search may not take shortcuts that round differently from
        // scoring the winning pose by itself.
        EXPECT_EQ(pose_score(d, plain.x, plain.y, plain.angle, plain.scale, t, cx, cy, scoring), plain.score);
        // Both refinements start from the same fit, so a difference between them can only come
        // from the refining step.
        ScaledFit refined_plain = plain, refined_fast = plain;
        refine_scaled_fit(d, t, scoring, 3, 2, refined_plain, StepForm::plain);
        refine_scaled_fit(d, t, scoring, 3, 2, refined_fast, StepForm::fast);
        EXPECT_EQ(refined_fast.score, refined_plain.score);
        EXPECT_EQ(refined_fast.x, refined_plain.x);
        EXPECT_EQ(refined_fast.angle, refined_plain.angle);
        // Refinement may keep its starting pose but must not return a worse one.
        EXPECT_LE(refined_plain.score, plain.score);
    }
}

// The cases cover a template inside the data, one over its edge, and template pixels twice and
// half the data's size.
INSTANTIATE_TEST_SUITE_P(RandomData, ScaledSearchForms,
                         ::testing::Values(RandomFitCase{"defaults_inside", 16, 14, 1.0, 31.3, 22.7, 5.0, 10.0},
                                           RandomFitCase{"near_the_edge", 16, 16, 1.0, 3.2, 44.1, 2.0, 30.0},
                                           RandomFitCase{"coarse_template", 9, 12, 2.0, 32.5, 24.5, 1.5, 20.0},
                                           RandomFitCase{"fine_template", 21, 17, 0.5, 20.0, 30.0, 0.75, 45.0}),
                         [](const ::testing::TestParamInfo<RandomFitCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(SplatTemplate, MissingPlaneIsReported)
{
    auto dest = make_grid(4, 4, [](int, int) { return 0.0; });
    testing::internal::CaptureStderr();
    // The missing template is reported on stderr and through the return value, and the capture
    // expects that one line and nothing more.
    EXPECT_FALSE(splat_template_into_plane(nullptr, dest->firstPlane(), 0, 0, 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "splat_template_into_plane(): called with NULL plane\n");
}

}  // namespace
