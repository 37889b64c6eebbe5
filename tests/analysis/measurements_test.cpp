/*
 * Checks the numbers measured for each object, the size limits, the object table's text, the
 * refinement of a fit and the label plane shown to users. Most expected values can be worked out
 * by hand from a tiny grid with unequal sample spacing, so a swap of x and y or of samples and
 * nanometres changes a result. Where measurement and matching must agree, the tests run the
 * matching code's own centroid and pose functions on the same data. The table tests feed hand-made
 * matches through the header and row writers and compare the resulting text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "fit_refine.h"
#include "fixtures.h"
#include "measurements.h"
#include "scene.h"
#include "segmentation.h"
#include "template_fit.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// 12 x 10 samples of 2 nm along x and 3 nm along y, starting at (100, -30) nm:
// a block 3 x 4 samples of height 2 nm at x 4 .. 6, y 3 .. 6 (label 0) and a
// single sample of 6 nm at (9, 8) (label 1).
struct Blocks {
    std::unique_ptr<BCGrid> grid;
    std::vector<component_record> objects;

    Blocks()
    {
        // The limits are the positions of the first and last samples, so the spacing divides by
        // the count less one: 22 / 11 = 2 nm along x and 27 / 9 = 3 nm along y.
        grid = std::make_unique<BCGrid>(12, 10, 100.0, 122.0, -30.0, -3.0, 1);
        BCPlane* heights = grid->addNewPlane("flat", "nm", 0);
        BCPlane* labels = grid->addNewPlane("labels", "", 0);
        for (int x = 0; x < 12; ++x) {
            for (int y = 0; y < 10; ++y) {
                const bool block = x >= 4 && x <= 6 && y >= 3 && y <= 6;
                const bool single = x == 9 && y == 8;
                heights->setValue(x, y, block ? 2.0f : single ? 6.0f : 0.0f);
                // Objects are numbered from 0, and -3 marks background.
                labels->setValue(x, y, block ? 0.0f : single ? 1.0f : -3.0f);
            }
        }
        // The records are derived from the two planes, so the planes must be filled first.
        calculate_component_volumes(grid.get(), "flat", "labels", objects);
    }
};

TEST(MeasureObjects, BlockOfKnownAreaAndVolume)
{
    Blocks b;
    ASSERT_EQ(b.objects.size(), 2u);
    const auto m = measure_objects(b.grid->getPlaneByName("flat"), b.grid->getPlaneByName("labels"), b.objects);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].label, 0);
    EXPECT_EQ(m[0].samples, 12u);
    EXPECT_DOUBLE_EQ(m[0].area, 72.0);     // 12 samples of 2 x 3 nm
    EXPECT_DOUBLE_EQ(m[0].volume, 144.0);  // 72 nm^2 at 2 nm
    EXPECT_DOUBLE_EQ(m[0].min_height, 2.0);
    EXPECT_DOUBLE_EQ(m[0].max_height, 2.0);
    EXPECT_DOUBLE_EQ(m[0].mean_height, 2.0);
    // Heights within the block are equal, so the centroid is the plain mean: x of 4, 5, 6 is 5 and
    // y of 3 to 6 is 4.5.
    EXPECT_DOUBLE_EQ(m[0].x_px, 5.0);
    EXPECT_DOUBLE_EQ(m[0].y_px, 4.5);
    // 100 + 5 x 2 = 110 nm, and below -30 + 4.5 x 3 = -16.5 nm.
    EXPECT_DOUBLE_EQ(m[0].x_nm, 110.0);
    EXPECT_DOUBLE_EQ(m[0].y_nm, -16.5);
    EXPECT_EQ(m[0].box_min_x, 4);
    EXPECT_EQ(m[0].box_max_x, 6);
    EXPECT_EQ(m[0].box_min_y, 3);
    EXPECT_EQ(m[0].box_max_y, 6);
    // Diameter of the disc with the same area, about 9.57 nm for 72 nm^2.
    EXPECT_DOUBLE_EQ(m[0].disc_diameter, 2.0 * std::sqrt(72.0 / kPi));
    EXPECT_DOUBLE_EQ(m[1].area, 6.0);
    // One sample of 2 x 3 nm, 6 nm high.
    EXPECT_DOUBLE_EQ(m[1].volume, 36.0);
    EXPECT_DOUBLE_EQ(m[1].x_nm, 118.0);
}

// The centroid is the one the matching run reports, to the last bit.
TEST(MeasureObjects, CentroidIsTheReportsCentroid)
{
    Scene scene;
    BCGrid* grid = scene.grid.get();
    ASSERT_EQ(scene.state.kept_components.size(), 3u);
    const auto m = measure_objects(grid->getPlaneByName("flat"), grid->getPlaneByName("thresholded_components"),
                                   scene.state.kept_components);
    // Scratch plane that receives one object at a time.
    BCPlane* subset = grid->addPlaneCopy(grid->getPlaneByName("flat"));
    for (std::size_t n = 0; n < m.size(); ++n) {
        extract_component_subset(grid->getPlaneByName("flat"), grid->getPlaneByName("thresholded_components"),
                                 m[n].label, subset);
        double cx, cy;
        height_weighted_centroid(cx, cy, subset);
        // EXPECT_EQ on doubles allows no rounding difference, so both paths have to add up the
        // same terms in the same way.
        EXPECT_EQ(m[n].x_px, cx);
        EXPECT_EQ(m[n].y_px, cy);
    }
}

// The limits are minimum and maximum area, then minimum and maximum volume, where 0 means no
// limit; kept lists the labels that should remain.
struct LimitCase {
    const char* name;
    SizeLimits limits;
    std::vector<int> kept;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class SizeLimitFilter : public ::testing::TestWithParam<LimitCase> {};

// Block: 72 nm^2, 144 nm^3; single sample: 6 nm^2, 36 nm^3.
TEST_P(SizeLimitFilter, KeepsWhatPassesAndMarksTheRestRejected)
{
    const LimitCase& c = GetParam();
    Blocks b;
    BCPlane* labels = b.grid->getPlaneByName("labels");
    // Snapshot taken before the call, to show below that a filter without limits leaves the label
    // plane untouched.
    const PlaneState before(labels);
    // A copy, because apply_size_limits removes the rejected records from the list it is given.
    std::vector<component_record> kept = b.objects;
    apply_size_limits(labels, kept, c.limits);
    std::vector<int> kept_labels;
    for (const component_record& r : kept) kept_labels.push_back(r.label);
    EXPECT_EQ(kept_labels, c.kept);
    if (!c.limits.any()) {
        EXPECT_TRUE(PlaneState(labels) == before);
    }
    // Sample (5, 5) lies in the block and (9, 8) is the single sample. A rejected object's samples
    // change to -4. Kept labels are in rising order, so the block can only be first and the single
    // sample only last; the test for an empty list comes first because neither end exists then.
    EXPECT_EQ(labels->value(5, 5), c.kept.empty() || c.kept[0] != 0 ? -4.0f : 0.0f);
    EXPECT_EQ(labels->value(9, 8), c.kept.empty() || c.kept.back() != 1 ? -4.0f : 1.0f);
    // Background keeps its own mark and is not confused with rejected objects.
    EXPECT_EQ(labels->value(0, 0), -3.0f);
}

// Limits equal to the sizes, 6 and 72 nm^2, keep both objects. In the last case the single sample
// fails the minimum area of 50 and the block, at 144 nm^3, fails the maximum volume of 100, so
// nothing remains.
INSTANTIATE_TEST_SUITE_P(Limits, SizeLimitFilter,
                         ::testing::Values(LimitCase{"none", {}, {0, 1}}, LimitCase{"min_area", {50, 0, 0, 0}, {0}},
                                           LimitCase{"max_area", {0, 50, 0, 0}, {1}},
                                           LimitCase{"area_bounds_inclusive", {6, 72, 0, 0}, {0, 1}},
                                           LimitCase{"min_volume", {0, 0, 40, 0}, {0}},
                                           LimitCase{"max_volume", {0, 0, 0, 100}, {1}},
                                           LimitCase{"area_and_volume_both_apply", {50, 0, 0, 100}, {}}),
                         [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// A template 0.5 nm below the data everywhere, placed exactly: the error is
// 0.25 per sample and the RMS difference 0.5 nm.
TEST(RmsHeightDifference, IsTheHeightOffsetOfAnExactPose)
{
    auto templ = make_grid(7, 5, [](int x, int y) { return 1.0 + x + 2.0 * y; });
    auto data = make_grid(7, 5, [](int x, int y) { return 1.5 + x + 2.0 * y; });
    double cx, cy;
    height_weighted_centroid(cx, cy, templ->firstPlane());
    // The same centre in data and template at angle 0 puts every template sample exactly on a data
    // sample.
    const double error = find_offset_scale_zoom(data->firstPlane(), cx, cy, 0.0, templ->firstPlane(), cx, cy);
    EXPECT_DOUBLE_EQ(error, 0.25 * 35);
    // The summed error is turned back into a height: sqrt(8.75 / 35) = 0.5.
    EXPECT_DOUBLE_EQ(rms_height_difference(data->firstPlane(), templ->firstPlane(), error), 0.5);
}

// Writes header and rows for the two objects of Blocks to memory and returns the text. The second
// template name contains a comma, so the table has to quote it.
std::string table_text(const ObjectTableOptions& options, const std::vector<ObjectMatch>& matches)
{
    Blocks b;
    const auto m = measure_objects(b.grid->getPlaneByName("flat"), b.grid->getPlaneByName("labels"), b.objects);
    char* text = nullptr;
    std::size_t size = 0;
    // text and size are only valid once the stream is flushed or closed, so fclose has to come
    // before they are read. The buffer then belongs to the caller, who frees it.
    FILE* file = open_memstream(&text, &size);
    write_object_table_header(file, options);
    write_object_table_rows(file, options, m, matches, {"round.kvla", "rod, long.grd"});
    fclose(file);
    std::string result(text, size);
    free(text);
    return result;
}

TEST(ObjectTable, ColumnsAndEmptyCells)
{
    ObjectMatch one_template;  // only a best fit: the second-best cells stay empty
    one_template.label = 1;
    // The values include template index 0, angle 40, position (9, 8) and RMS 0.25; the score is
    // left unset and its cell stays empty.
    one_template.best = {true, 0, 3.0, 40.0, 9.0, 8.0, 0.25};
    ObjectMatch two;
    two.label = 0;
    two.best = {true, 1, 8.0, 350.5, 5.0, 4.5, 1.5};
    two.second = {true, 0, 9.0, 10.0, 5.0, 4.5, 2.0, 0.25, 0.9};
    two.best.score = 0.125;
    two.best.scale = 1.1;
    ObjectTableOptions options;
    options.file_column = true;
    options.file = "scans/a.spm";
    // The best RMS of object 0 is 1.5, above this limit, so its Match cell is empty although both
    // fits are listed. Object 1, at 0.25, gets its template's name.
    options.max_rms = 1.0;
    // The matches are passed with label 1 first while the rows come out in label order, so they
    // have to be paired by label and not by position.
    const std::string text = table_text(options, {one_template, two});
    // The box appears twice, in samples as 4,3,6,6 and in nanometres as 108,-21,112,-12, for
    // example 100 + 4 x 2 = 108 and -30 + 3 x 3 = -21.
    EXPECT_EQ(text, std::string("File,") + kObjectTableHeader +
                        "scans/a.spm,0,110,-16.5,5,4.5,72,144,2,2,2,4,3,6,6,9.57461,"
                        "\"rod, long.grd\",350.5,1.5,round.kvla,10,2,,"
                        "31.0053,0.941174,13.4164,116.565,6,0,12,6,2,108,-21,112,-12,2,0,90,0.873478,0,72,0,144,"
                        "0.125,0.25,1.1\n"
                        "scans/a.spm,1,118,-6,9,8,6,36,6,6,6,9,8,9,8,2.76395,"
                        "round.kvla,40,0.25,,,,round.kvla,"
                        "6.73835,1.66056,3.60555,123.69,2,0,3,2,1.5,118,-6,118,-6,6,0,0,0,0,6,0,36,0,,1\n");

    // An object that no template explains keeps its fits but has no Match.
    one_template.no_match = true;
    // The RMS of 0.25 still passes the limit, so the no_match flag alone empties the Match cell;
    // the other three empty cells are the missing second fit.
    const std::string unexplained = table_text(options, {one_template});
    EXPECT_NE(unexplained.find("\nscans/a.spm,1,118,-6,9,8,6,36,6,6,6,9,8,9,8,2.76395,round.kvla,40,0.25,,,,,6.73835,"),
              std::string::npos)
        << unexplained;

    // No matching run, one file: no File column, every template cell empty.
    const std::string plain = table_text(ObjectTableOptions(), {});
    EXPECT_EQ(plain.substr(0, plain.find('\n') + 1), kObjectTableHeader);
    // Seven empty cells: three for the best fit, three for the second and one for Match.
    EXPECT_NE(plain.find("\n0,110,-16.5,5,4.5,72,144,2,2,2,4,3,6,6,9.57461,,,,,,,,31.0053,"), std::string::npos);
}

// A channel that is not in nm names its unit in the columns that hold its
// values (volumes are its unit times an area); nm, and "nm?" (a length of
// unsure calibration), keep the header as it is.
TEST(ObjectTable, ColumnsOfAnotherUnitNameIt)
{
    EXPECT_EQ(object_table_header("nm"), kObjectTableHeader);
    EXPECT_EQ(object_table_header("nm?"), kObjectTableHeader);
    const std::string deg = object_table_header("deg");
    // Each name is searched with its separators, so it cannot match part of a longer column name;
    // the last column ends in a newline instead of a comma.
    for (const char* column : {"Volume_deg_nm2", "Min_height_deg", "Max_height_deg", "Mean_height_deg",
                               "Best_rms_deg", "Second_rms_deg", "Median_height_deg", "Height_sd_deg",
                               "Volume_above_min_deg_nm2", "Volume_above_local_deg_nm2"})
        EXPECT_TRUE(deg.find(std::string(",") + column + ",") != std::string::npos ||
                    deg.find(std::string(",") + column + "\n") != std::string::npos)
            << column;
    // Lengths and areas in the plane stay in nanometres whatever the channel's unit.
    for (const char* column : {"X_nm", "Area_nm2", "Perimeter_nm", "Feret_max_nm", "Area_with_holes_nm2"})
        EXPECT_NE(deg.find(std::string(",") + column), std::string::npos) << column;
    // Equal numbers of commas show that columns are renamed but none is added or lost.
    EXPECT_EQ(std::count(deg.begin(), deg.end(), ','), std::count(kObjectTableHeader, kObjectTableHeader +
                                                                      std::strlen(kObjectTableHeader), ','));
    // The unit is spelt in plain letters within column names: the micro sign, two bytes in UTF-8,
    // becomes u and the percent sign pct.
    EXPECT_NE(object_table_header("\xC2\xB5V").find(",Max_height_uV,"), std::string::npos);
    EXPECT_NE(object_table_header("%").find(",Max_height_pct,"), std::string::npos);
    EXPECT_NE(object_table_header("").find(",Max_height_arb,"), std::string::npos);
}

// A smooth bar with a knob at one end (no symmetry), drawn into the data at
// 23 degrees by the fit's own pose transform: the coarse 10-degree search
// lands on a neighbouring step, the refinement on 23 and the drawn position.
double knobbed_bar(double a, double b)
{
    // A long Gaussian ridge of height 3 along a, plus a rounder bump of height 2 centred at a = 8.
    // The bump makes a half turn distinguishable, so only one angle fits well.
    return 3.0 * std::exp(-(a / 8) * (a / 8) - (b / 1.5) * (b / 1.5)) +
           2.0 * std::exp(-((a - 8) / 2) * ((a - 8) / 2) - (b / 3) * (b / 3));
}

TEST(RefineFit, FindsTheWholeDegreeBetweenCoarseSteps)
{
    // The shape's origin lies at sample (12, 5), the middle of the 25 x 11 grid.
    auto templ = make_grid(25, 11, [](int i, int j) { return knobbed_bar(i - 12, j - 5); });
    double cx, cy;
    // The knob pulls the centroid away from the middle; the pose turns about the centroid, so it
    // is measured and not assumed.
    height_weighted_centroid(cx, cy, templ->firstPlane());
    const double x0 = 40, y0 = 38, theta = 23.0 * kPi / 180.0;
    // Goes from each data sample back to template coordinates. At (x0, y0) this gives exactly (cx,
    // cy), so the template's centroid lands at (40, 38).
    auto data = make_grid(80, 80, [&](int x, int y) {
        const double i = cx + (x - x0) * std::cos(theta) - (y - y0) * std::sin(theta);
        const double j = cy + (x - x0) * std::sin(theta) + (y - y0) * std::cos(theta);
        return knobbed_bar(i - 12, j - 5);
    });
    double x, y, angle;
    // The start is off by 2 and 1 samples, so the true position is not simply handed to the
    // search.
    const double coarse =
        search_best_fit(data->firstPlane(), x0 + 2, y0 - 1, templ->firstPlane(), 5.0, 10.0, x, y, angle);
    EXPECT_TRUE(angle == 20.0 || angle == 30.0) << angle;
    // x, y and angle go in as the coarse pose and come out refined, so the coarse angle has to be
    // checked before this call.
    const double refined = refine_fit(data->firstPlane(), templ->firstPlane(), coarse, refine_angle_span(10.0),
                                      refine_offset_span(5.0), x, y, angle);
    EXPECT_LT(refined, coarse);
    EXPECT_NEAR(angle, 23.0, 1.0);
    EXPECT_NEAR(x, x0, 1.0);
    EXPECT_NEAR(y, y0, 1.0);
}

// Spans are whole numbers rounded up, so 7.5 gives 8 and steps below one still give 1. A huge
// offset step is capped at 90, which bounds the work of the refinement.
TEST(RefineFit, SpansCoverTheCoarseGaps)
{
    EXPECT_EQ(refine_angle_span(10.0), 10);
    EXPECT_EQ(refine_angle_span(0.5), 1);
    EXPECT_EQ(refine_angle_span(7.5), 8);
    EXPECT_EQ(refine_offset_span(5.0), 5);
    EXPECT_EQ(refine_offset_span(0.25), 1);
    EXPECT_EQ(refine_offset_span(1e9), 90);
}

}  // namespace

namespace {

// The label plane numbers kept objects from 1 (Object_ID + 1) and is 0 on
// everything else: background, border regions, removed and rejected objects.
TEST(LabelPlane, ObjectIdPlusOneAndZeroElsewhere)
{
    BCGrid grid(5, 1, 0.0, 4.0, 0.0, 1.0, 1);
    BCPlane* objects = grid.addNewPlane("thresholded_components", "", 0);
    // Two kept objects, 0 and 7, followed by border, background and size-rejected samples.
    const float labels[5] = {0.0f, 7.0f, -1.0f, -3.0f, -4.0f};
    for (int x = 0; x < 5; ++x) objects->setValue(x, 0, labels[x]);
    const BCPlane* plane = make_label_plane(&grid);
    ASSERT_NE(plane, nullptr);
    EXPECT_EQ(plane->name(), "labels");
    const float expected[5] = {1.0f, 8.0f, 0.0f, 0.0f, 0.0f};
    for (int x = 0; x < 5; ++x) EXPECT_EQ(plane->value(x, 0), expected[x]) << x;
    objects->setValue(1, 0, -4.0f);  // made again: the same plane, new numbers
    // Equal pointers show that the existing plane is refilled and no second one is added, so a
    // pointer obtained earlier sees the new numbers.
    EXPECT_EQ(make_label_plane(&grid), plane);
    EXPECT_EQ(plane->value(1, 0), 0.0f);
}

}  // namespace
