/*
 * Runs the steps that turn heights into measured objects: a threshold writes a 0/1 mask, the mask
 * is labelled, labelled samples are summed into volumes, and objects outside a volume range are
 * relabelled. The steps meet through named planes of one BCGrid and a list of records, so each
 * test runs them in that order or draws the earlier result itself. Labels from 0 up are objects;
 * -1 is the border region, -2 objects that grew together, -3 background, -4 objects rejected by
 * volume. Expected values are worked by hand, rebuilt with plain loops, or taken from
 * StepForm::plain.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "fixtures.h"
#include "segmentation.h"

namespace {

// A mask grid: "height_threshold" holds 1 where `objects` says so.
std::unique_ptr<BCGrid> mask_grid(int width, int height, const std::function<bool(int, int)>& objects)
{
    // The plane name matters: the labelling step is told to read "height_threshold", so a mask
    // drawn here stands in for the output of calculate_height_threshold.
    return make_grid(
        width, height, [&](int x, int y) { return objects(x, y) ? 1.0 : 0.0; }, "height_threshold");
}

// The plane is looked up on each call and dereferenced unchecked, so
// calculate_connected_components must have run on this grid first. The result is the stored value,
// without the plane's scale.
float label_at(const BCGrid& grid, int x, int y) { return grid.getPlaneByName("connected_components")->value(x, y); }

TEST(HeightThreshold, MarksSamplesAtOrAboveTheFraction)
{
    auto grid = make_grid(4, 1, [](int x, int) { return x * 10.0; });  // 0 10 20 30
    // The fraction is taken of the range from minimum to maximum: 0 + (30 - 0) * 0.5 = 15, so 20
    // and 30 pass.
    calculate_height_threshold(grid.get(), "data", "height_threshold", 0.5f);
    EXPECT_EQ(samples(grid->getPlaneByName("height_threshold")), (std::vector<float>{0, 0, 1, 1}));
    // At fraction 1 the threshold is the maximum itself, 30. The comparison must include equality,
    // or not even the highest sample would be marked. The second run also has to overwrite the
    // mask left by the first.
    calculate_height_threshold(grid.get(), "data", "height_threshold", 1.0f);
    EXPECT_EQ(samples(grid->getPlaneByName("height_threshold")), (std::vector<float>{0, 0, 0, 1}));
}

TEST(HeightThreshold, NaNIsBackground)
{
    auto grid = make_grid(3, 1, [](int x, int) { return x == 1 ? std::nan("") : x * 1.0; });
    // At fraction 0 a height equal to the minimum already passes, so the 0 at x = 1 comes from the
    // NaN, which fails every ordered comparison, and not from a low height.
    calculate_height_threshold(grid.get(), "data", "height_threshold", 0.0f);
    EXPECT_EQ(grid->getPlaneByName("height_threshold")->value(1, 0), 0.0f);
}

// A blank sample (no data in the file) is never part of an object, in both
// forms, however high the height stored for it; a blank mask of another
// lattice marks nothing.
TEST(HeightThreshold, BlankSamplesAreBackground)
{
    for (StepForm form : {StepForm::plain, StepForm::fast}) {
        auto grid = make_grid(4, 2, [](int x, int) { return x * 10.0; });  // 0 10 20 30, twice
        // The mask is stored row by row, index = y * 4 + x: index 3 is (3, 0) and index 6 is (2,
        // 1). A 20 and a 30 stay unblanked in the other row, so the maximum is 30 and the
        // threshold 15 whether or not blanks count towards the extremes.
        grid->blank_mask = {0, 0, 0, 1, 0, 0, 1, 0};                       // (3, 0) and (2, 1)
        calculate_height_threshold(grid.get(), "data", "height_threshold", 0.5f, form);
        EXPECT_EQ(samples(grid->getPlaneByName("height_threshold")), (std::vector<float>{0, 0, 1, 0, 0, 0, 0, 1}));
        // Three entries cannot describe 8 samples, so the mask has to be ignored as a whole. If
        // its entries were applied from the start, (2, 0) would wrongly drop out.
        grid->blank_mask.assign(3, 1);
        calculate_height_threshold(grid.get(), "data", "height_threshold", 0.5f, form);
        EXPECT_EQ(samples(grid->getPlaneByName("height_threshold")), (std::vector<float>{0, 0, 1, 1, 0, 0, 1, 1}));
    }
}

TEST(ConnectedComponents, ThresholdZeroLeavesNoObject)
{
    // Fraction 0 puts the threshold at the minimum, so all 100 samples are marked. They form one
    // region that reaches the border, hence -1 everywhere and no object label.
    auto grid = make_grid(10, 10, [](int x, int y) { return x * y; });
    calculate_height_threshold(grid.get(), "data", "height_threshold", 0.0f);
    calculate_connected_components(grid.get(), "height_threshold", "connected_components", 0.0f);
    for (float v : samples(grid->getPlaneByName("connected_components"))) ASSERT_EQ(v, -1.0f);
}

TEST(ConnectedComponents, ObjectsTouchingTheBorderRegionAreExcluded)
{
    // (4, 1) is in the second row: its neighbour (4, 0) starts a border fill.
    auto grid = mask_grid(12, 10, [](int x, int y) {
        // Three cases in one mask: a column starting at (4, 1) beside the border row, a 2 x 2
        // block clear of the border, and a single sample at (2, 7), also clear of it.
        return (x == 4 && y >= 1 && y <= 3) || (x >= 7 && x <= 8 && y >= 5 && y <= 6) || (x == 2 && y == 7);
    });
    calculate_connected_components(grid.get(), "height_threshold", "connected_components", 0.0f);
    EXPECT_EQ(label_at(*grid, 4, 2), -1.0f);
    // Unmarked interior samples get -3, which keeps background apart from the border region's -1.
    EXPECT_EQ(label_at(*grid, 5, 5), -3.0f);
    // Scan order x outer, y inner: (2, 7) comes before (7, 5).
    EXPECT_EQ(label_at(*grid, 2, 7), 0.0f);
    // Any sample of an object carries its label. The column in the border region used up no
    // number, so the two remaining objects are 0 and 1.
    EXPECT_EQ(label_at(*grid, 8, 6), 1.0f);
    // An unmarked sample on the border itself also reads -1: the outermost rows and columns belong
    // to the border region whatever the mask holds there.
    EXPECT_EQ(label_at(*grid, 0, 4), -1.0f);
}

// Expected labels along row 4 for two dots, at x = 4 and x = 8, after growing by the given number
// of iterations.
struct DilationCase {
    const char* name;
    float dilation;
    float at_a;        // label of the object near (4, 4)
    float at_a_grown;  // label at (5, 4)
    float middle;      // label at (6, 4)
};

// GoogleTest calls this overload to show a parameter in its messages; without it a struct like
// this is printed as raw bytes.
void PrintTo(const DilationCase& c, std::ostream* os) { *os << c.name; }

class TwoDotsDilation : public ::testing::TestWithParam<DilationCase> {};

TEST_P(TwoDotsDilation, GrowsOrRemovesBoth)
{
    const DilationCase& c = GetParam();
    // The dots are 4 samples apart. One iteration grows them to x = 3..5 and 7..9, leaving x = 6
    // free; a second makes both claim x = 6, and then both are removed.
    auto grid = mask_grid(13, 9, [](int x, int y) { return y == 4 && (x == 4 || x == 8); });
    calculate_connected_components(grid.get(), "height_threshold", "connected_components", c.dilation);
    EXPECT_EQ(label_at(*grid, 4, 4), c.at_a);
    EXPECT_EQ(label_at(*grid, 5, 4), c.at_a_grown);
    EXPECT_EQ(label_at(*grid, 6, 4), c.middle);
    // Both dots share one fate: if the first survives as 0, the second is 1 in scan order; if they
    // met, both read -2.
    EXPECT_EQ(label_at(*grid, 8, 4), c.at_a == 0.0f ? 1.0f : c.at_a);
    // The mask shows the grown samples.
    const BCPlane* mask = grid->getPlaneByName("height_threshold");
    // The mask keeps the grown sample even where the object was removed, so after two iterations
    // it holds 1 at (5, 4) while the label there is -2.
    EXPECT_EQ(mask->value(5, 4), c.dilation > 0 ? 1.0f : 0.0f);
}

// A fractional dilation is rounded up to whole iterations: 0.3 behaves as 1, and 1.5 behaves as 2
// and so removes both dots.
INSTANTIATE_TEST_SUITE_P(Iterations, TwoDotsDilation,
                         ::testing::Values(DilationCase{"none", 0.0f, 0.0f, -3.0f, -3.0f},
                                           DilationCase{"fraction_runs_one", 0.3f, 0.0f, 0.0f, -3.0f},
                                           DilationCase{"one_keeps_both", 1.0f, 0.0f, 0.0f, -3.0f},
                                           DilationCase{"two_remove_both", 2.0f, -2.0f, -2.0f, -2.0f},
                                           DilationCase{"one_and_a_half_runs_two", 1.5f, -2.0f, -2.0f, -2.0f}),
                         [](const ::testing::TestParamInfo<DilationCase>& info) {
                             // The case name becomes part of the test name, so it must be unique
                             // within the suite and hold only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

struct RandomMaskCase {
    const char* name;
    int width, height;
    double density;  // of seed samples before the blobs grow
    // City-block radius around each seed: 0 leaves single samples, 2 gives diamonds of 13 samples
    // before overlaps and clipping at the edge.
    int blob_radius;
    float dilation;
    // Defaulted so that the 4-connected rows of the table can leave it out; it has to stay the
    // last field for that.
    Connectivity connectivity = Connectivity::four;
};

void PrintTo(const RandomMaskCase& c, std::ostream* os) { *os << c.name; }

class LabellingMatchesFloodFills : public ::testing::TestWithParam<RandomMaskCase> {};

TEST_P(LabellingMatchesFloodFills, SamePlanes)
{
    const RandomMaskCase& c = GetParam();
    // A fixed seed gives the same mask on every run, so a failing case can be repeated.
    std::mt19937 rng(99);
    std::bernoulli_distribution seed(c.density);
    // The random draws are made once and stored. Drawing inside the mask function would give the
    // two grids below different masks, and the comparison would mean nothing.
    std::vector<std::pair<int, int>> seeds;
    for (int x = 0; x < c.width; ++x)
        for (int y = 0; y < c.height; ++y)
            if (seed(rng)) seeds.push_back({x, y});
    auto inside = [&](int x, int y) {
        for (auto& s : seeds)
            if (std::abs(s.first - x) + std::abs(s.second - y) <= c.blob_radius) return true;
        return false;
    };
    auto fast = mask_grid(c.width, c.height, inside);
    auto literal = mask_grid(c.width, c.height, inside);
    // Each form gets its own grid because labelling with dilation also rewrites the mask; on a
    // shared grid the second run would start from the grown mask.
    calculate_connected_components(fast.get(), "height_threshold", "connected_components", c.dilation,
                                   StepForm::fast, nullptr, c.connectivity);
    calculate_connected_components(literal.get(), "height_threshold", "connected_components", c.dilation,
                                   StepForm::plain, nullptr, c.connectivity);
    EXPECT_TRUE(PlaneState(fast->getPlaneByName("connected_components")) ==
                PlaneState(literal->getPlaneByName("connected_components")));
    // The mask is an output too once dilation is above 0, so both forms must leave it the same.
    EXPECT_TRUE(PlaneState(fast->getPlaneByName("height_threshold")) ==
                PlaneState(literal->getPlaneByName("height_threshold")));

    // Volumes and the volume filter on top, against their plain forms.
    auto heights = [](int x, int y) { return std::sin(x * 0.37) + y * 0.01 + 1; };
    // Both grids get the same heights under the same name, so from here on differences can only
    // come from the steps themselves.
    fill_plane(fast->addNewPlane("flat", "nm", 0), heights);
    fill_plane(literal->addNewPlane("flat", "nm", 0), heights);
    std::vector<component_record> list, expected, kept, expected_kept;
    calculate_component_volumes(fast.get(), "flat", "connected_components", list);
    calculate_component_volumes(literal.get(), "flat", "connected_components", expected, StepForm::plain);
    expect_same_records(list, expected);
    for (int pass = 0; pass < 2; ++pass) {  // the second pass reuses the output plane
        // The two passes use different ranges, so a plane left over from the first pass would show
        // up in the second unless it is properly refreshed.
        const double lower = pass == 0 ? 0.2 : 0.0, upper = pass == 0 ? 0.7 : 0.5;
        calculate_thresholded_components(fast.get(), "connected_components", list, lower, upper,
                                         "thresholded_components", kept);
        calculate_thresholded_components(literal.get(), "connected_components", expected, lower, upper,
                                         "thresholded_components", expected_kept, StepForm::plain);
        expect_same_records(kept, expected_kept);
        EXPECT_TRUE(PlaneState(fast->getPlaneByName("thresholded_components")) ==
                    PlaneState(literal->getPlaneByName("thresholded_components")));
    }
    // Neither form may leave a helper plane behind or create its planes in another order.
    EXPECT_EQ(plane_names(*fast), plane_names(*literal));
}

// Cases range from about 60 lone seeds (40 * 30 * 0.05) to crowded masks where growing objects
// often meet. The dilation of 2.5 runs three iterations, which exercises the rounding up as well.
INSTANTIATE_TEST_SUITE_P(RandomMasks, LabellingMatchesFloodFills,
                         ::testing::Values(RandomMaskCase{"sparse_dots", 40, 30, 0.05, 0, 0.0f},
                                           RandomMaskCase{"blobs", 64, 48, 0.01, 2, 0.0f},
                                           RandomMaskCase{"dense_blobs", 50, 50, 0.04, 2, 0.0f},
                                           RandomMaskCase{"dots_dilated_once", 40, 30, 0.03, 0, 1.0f},
                                           RandomMaskCase{"dots_dilated_thrice", 60, 40, 0.02, 0, 2.5f},
                                           RandomMaskCase{"blobs_dilated", 64, 64, 0.006, 1, 3.0f},
                                           RandomMaskCase{"crowded_dilated", 30, 30, 0.12, 0, 2.0f},
                                           // Dots at random touch at corners often: 8-connected
                                           // they join into chains, also along the border.
                                           RandomMaskCase{"dots_eight", 40, 30, 0.3, 0, 0.0f, Connectivity::eight},
                                           RandomMaskCase{"blobs_eight", 64, 48, 0.01, 2, 0.0f, Connectivity::eight},
                                           RandomMaskCase{"dots_eight_dilated", 40, 40, 0.08, 0, 2.0f,
                                                          Connectivity::eight}),
                         [](const ::testing::TestParamInfo<RandomMaskCase>& info) {
                             return std::string(info.param.name);
                         });

// A diagonal chain is one object 8-connected and one object a sample
// 4-connected; a sample whose corner meets a border sample's neighbour in the
// border region joins that region only 8-connected.
TEST(ConnectedComponents, CornersJoinOnlyWhenEightConnected)
{
    // Three samples on a diagonal, and a pair touching at a corner: (7, 1), which lies next to the
    // border row, and (6, 2), which does not.
    auto chains = [](int x, int y) { return (x == y && x >= 2 && x <= 4) || (x == 7 && y == 1) || (x == 6 && y == 2); };
    for (const StepForm form : {StepForm::fast, StepForm::plain}) {
        auto four = mask_grid(10, 9, chains);
        auto eight = mask_grid(10, 9, chains);
        calculate_connected_components(four.get(), "height_threshold", "connected_components", 0.0f, form);
        calculate_connected_components(eight.get(), "height_threshold", "connected_components", 0.0f, form, nullptr,
                                       Connectivity::eight);
        EXPECT_EQ(label_at(*four, 2, 2), 0.0f);
        EXPECT_EQ(label_at(*four, 3, 3), 1.0f);
        EXPECT_EQ(label_at(*four, 4, 4), 2.0f);
        // With x as the outer scan loop the three chain samples take 0, 1 and 2, and (6, 2) takes
        // 3 because its only contact with (7, 1) is a corner.
        EXPECT_EQ(label_at(*four, 6, 2), 3.0f);
        EXPECT_EQ(label_at(*four, 7, 1), -1.0f);  // beside a border sample
        EXPECT_EQ(label_at(*eight, 2, 2), 0.0f);
        EXPECT_EQ(label_at(*eight, 4, 4), 0.0f);
        // With corners joining, (6, 2) is drawn through (7, 1) into the border region and stops
        // being an object.
        EXPECT_EQ(label_at(*eight, 6, 2), -1.0f);
    }
}

TEST(ComponentVolumes, RemovedObjectsGetNoRecord)
{
    // Labels: (4, 4) -> 0, (6, 9) -> 1, (8, 4) -> 2; 0 and 2 meet in the second
    // growth iteration, 1 keeps clear.
    auto grid = mask_grid(13, 13, [](int x, int y) { return (y == 4 && (x == 4 || x == 8)) || (x == 6 && y == 9); });
    calculate_connected_components(grid.get(), "height_threshold", "connected_components", 2.0f);
    fill_plane(grid->addNewPlane("flat", "nm", 0), [](int, int) { return 2.0; });
    std::vector<component_record> list;
    calculate_component_volumes(grid.get(), "flat", "connected_components", list);
    ASSERT_EQ(list.size(), 1u);
    // The surviving object keeps label 1 although it is the only record, so a record's position in
    // the list is not its label.
    EXPECT_EQ(list[0].label, 1);
    // The rows of the diamond hold 1 + 3 + 5 + 3 + 1 = 13 samples. Its tip grows to (6, 11), next
    // to the border row, and the object still counts: growing towards the border does not exclude
    // it.
    EXPECT_DOUBLE_EQ(list[0].volume, 13 * 2.0);  // a diamond of radius 2
    EXPECT_EQ(label_at(*grid, 4, 4), -2.0f);
    EXPECT_EQ(label_at(*grid, 8, 4), -2.0f);
}

TEST(ComponentVolumes, UsesPhysicalSampleArea)
{
    auto grid = mask_grid(6, 6, [](int x, int y) { return x == 2 && (y == 2 || y == 3); });
    // The extents are changed before the volumes are computed, since the sample area is derived
    // from them: here one sample covers 2 nm by 0.5 nm.
    grid->max_x = 10.0;  // 5 samples over 10 nm: 0.5 samples per nm
    grid->max_y = 2.5;   // 2 samples per nm
    calculate_connected_components(grid.get(), "height_threshold", "connected_components", 0.0f);
    // Height equals y, so the object's two samples contribute 2 and 3.
    fill_plane(grid->addNewPlane("flat", "nm", 0), [](int, int y) { return y; });
    std::vector<component_record> list;
    calculate_component_volumes(grid.get(), "flat", "connected_components", list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_DOUBLE_EQ(list[0].volume, (2.0 + 3.0) / (0.5 * 2.0));
}

// The bounds are fractions of the span between the smallest and largest volume in the list, not
// volumes; kept holds the labels expected to survive, in list order.
struct VolumeFilterCase {
    const char* name;
    std::vector<double> volumes;
    double lower, upper;
    std::vector<int> kept;
};

void PrintTo(const VolumeFilterCase& c, std::ostream* os) { *os << c.name; }

class VolumeFilter : public ::testing::TestWithParam<VolumeFilterCase> {};

TEST_P(VolumeFilter, KeepsTheNormalisedRange)
{
    const VolumeFilterCase& c = GetParam();
    // One one-sample object per record, labels 0, 1, ... in row 2.
    const int n = static_cast<int>(c.volumes.size());
    // Object i sits at x = 2i + 2, with a gap on each side. The mask also marks x = 2n + 2, but
    // that is the last column, so it falls into the border region and takes no label.
    auto grid = mask_grid(2 * n + 3, 5, [](int x, int y) { return y == 2 && x % 2 == 0 && x > 0; });
    calculate_connected_components(grid.get(), "height_threshold", "connected_components", 0.0f);
    std::vector<component_record> list;
    // The records are made up rather than measured, so the filter is tested on exact volumes; only
    // the labels have to match the plane.
    for (int i = 0; i < n; ++i) list.push_back({i, c.volumes[i]});
    std::vector<component_record> kept;
    calculate_thresholded_components(grid.get(), "connected_components", list, c.lower, c.upper,
                                     "thresholded_components", kept);
    std::vector<int> kept_labels;
    for (const auto& r : kept) kept_labels.push_back(r.label);
    EXPECT_EQ(kept_labels, c.kept);
    const BCPlane* out = grid->getPlaneByName("thresholded_components");
    for (int i = 0; i < n; ++i) {
        const bool is_kept = std::find(c.kept.begin(), c.kept.end(), i) != c.kept.end();
        // A kept object retains its own label, without renumbering, while a rejected one turns to
        // -4.
        EXPECT_EQ(out->value(2 * i + 2, 2), is_kept ? static_cast<float>(i) : -4.0f) << i;
    }
}

// For 10 to 40 the bounds 1/3 and 2/3 are 20 and 30, and both ends are kept. For -4 to 4 a lower
// bound of 0.4 is -0.8, which keeps 0 and 4. Equal volumes have a span of 0, so both bounds equal
// the volume and it passes. Bounds of 0.8 and 0.2 leave no value that satisfies both.
INSTANTIATE_TEST_SUITE_P(
    Ranges, VolumeFilter,
    ::testing::Values(VolumeFilterCase{"defaults_keep_all", {1, 5, 3}, 0.0, 1.0, {0, 1, 2}},
                      VolumeFilterCase{"inclusive_ends", {10, 20, 30, 40}, 1.0 / 3, 2.0 / 3, {1, 2}},
                      VolumeFilterCase{"equal_volumes_always_pass", {7, 7, 7}, 0.5, 0.6, {0, 1, 2}},
                      VolumeFilterCase{"min_above_max_rejects_all", {1, 2, 3}, 0.8, 0.2, {}},
                      VolumeFilterCase{"negative_volumes", {-4, 0, 4}, 0.4, 1.0, {1, 2}}),
    [](const ::testing::TestParamInfo<VolumeFilterCase>& info) { return std::string(info.param.name); });

TEST(VolumeFilter, SameStateAsACopyAndPerObjectRelabelling)
{
    // Neighbouring samples change the sum by 7 or 3, neither a multiple of 11, so no two marked
    // samples touch and every object is a single sample.
    auto grid = mask_grid(40, 30, [](int x, int y) { return (x * 7 + y * 3) % 11 == 0 && x % 3 && y % 4; });
    calculate_connected_components(grid.get(), "height_threshold", "connected_components", 0.0f);
    fill_plane(grid->addNewPlane("flat", "nm", 0), [](int x, int y) { return x + y * 0.5; });
    std::vector<component_record> list, kept;
    calculate_component_volumes(grid.get(), "flat", "connected_components", list);
    ASSERT_GT(list.size(), 10u);
    calculate_thresholded_components(grid.get(), "connected_components", list, 0.25, 0.75, "thresholded_components",
                                     kept);
    const BCPlane* labels = grid->getPlaneByName("connected_components");
    // The expected plane is built the slow way: copy the labels, then scan the whole grid once for
    // each rejected object.
    BCPlane* expected = grid->addPlaneCopy(labels);
    double vmin = list[0].volume, vmax = vmin;
    for (auto& r : list) vmin = std::min(vmin, r.volume), vmax = std::max(vmax, r.volume);
    for (auto& r : list) {
        const double v = r.volume;
        // The bounds are formed as minimum + span * fraction and tested inclusively; other
        // arithmetic could round differently and flip a volume lying right on a bound.
        if (vmin + (vmax - vmin) * 0.25 <= v && v <= vmin + (vmax - vmin) * 0.75) continue;
        for (int x = 0; x < 40; ++x)
            for (int y = 0; y < 30; ++y)
                if (expected->scaledValue(x, y) == r.label) expected->setValue(x, y, -4.0f);
    }
    const BCPlane* got = grid->getPlaneByName("thresholded_components");
    EXPECT_TRUE(PlaneState(got) == PlaneState(expected));
    EXPECT_EQ(got->units(), expected->units());
    // Makes sure something was rejected; otherwise a filter that merely copied the labels would
    // pass.
    EXPECT_LT(kept.size(), list.size());
}

TEST(VolumeFilter, NoObjectLeavesThePreviousPlane)
{
    auto grid = mask_grid(10, 10, [](int x, int y) { return x == 4 && y == 4; });
    calculate_connected_components(grid.get(), "height_threshold", "connected_components", 0.0f);
    std::vector<component_record> list{{0, 1.0}}, kept;
    calculate_thresholded_components(grid.get(), "connected_components", list, 0, 1, "thresholded_components", kept);
    ASSERT_EQ(kept.size(), 1u);
    const BCPlane* before = grid->getPlaneByName("thresholded_components");
    // kept still holds one record from the first call, so finding it empty afterwards shows that
    // the call cleared it even though there was nothing to filter.
    list.clear();
    calculate_thresholded_components(grid.get(), "connected_components", list, 0, 1, "thresholded_components", kept);
    EXPECT_TRUE(kept.empty());
    // Comparing pointers shows that the plane was neither deleted nor recreated.
    EXPECT_EQ(grid->getPlaneByName("thresholded_components"), before);
}

TEST(RelabelPlane, LeavesTheRectangleOfTheChangedSamples)
{
    auto grid = make_grid(8, 8, [](int x, int y) { return (x == 2 && y == 5) || (x == 6 && y == 1) ? 3.0 : 0.0; });
    BCPlane* plane = grid->firstPlane();
    // The rectangle and the stale flag are reset first, so what is read afterwards comes from
    // relabel_plane and not from filling the grid.
    plane->resetChangedRect();
    plane->minmax_stale = 0;
    relabel_plane(plane, 3.0, -4.0);
    EXPECT_EQ(plane->value(2, 5), -4.0f);
    // The rectangle is the bounding box of the changes at (2, 5) and (6, 1): x from 2 to 6, y from
    // 1 to 5, both ends included.
    EXPECT_EQ(plane->changed_min_x, 2);
    EXPECT_EQ(plane->changed_max_x, 6);
    EXPECT_EQ(plane->changed_min_y, 1);
    EXPECT_EQ(plane->changed_max_y, 5);
    EXPECT_EQ(plane->minmax_stale, 1);
    plane->resetChangedRect();
    plane->minmax_stale = 0;
    // No sample holds 7, so nothing changes: the rectangle stays at its empty value of -1 and the
    // cached extremes remain valid.
    relabel_plane(plane, 7.0, 1.0);
    EXPECT_EQ(plane->changed_min_x, -1);
    EXPECT_EQ(plane->minmax_stale, 0);
}

}  // namespace

namespace {

TEST(VolumeFilter, RerunRecreatesThePlaneAtTheTail)
{
    auto grid = mask_grid(40, 30, [](int x, int y) { return (x * 7 + y * 3) % 11 == 0 && x % 3 && y % 4; });
    calculate_connected_components(grid.get(), "height_threshold", "connected_components", 0.0f);
    fill_plane(grid->addNewPlane("flat", "nm", 0), [](int x, int y) { return x + y * 0.5; });
    std::vector<component_record> list, kept;
    calculate_component_volumes(grid.get(), "flat", "connected_components", list);
    calculate_thresholded_components(grid.get(), "connected_components", list, 0.0, 1.0, "thresholded_components",
                                     kept);
    // With a plane placed behind the filter's output, reusing that output where it stands would
    // leave it before "later", which the list of names below would reveal.
    grid->addNewPlane("later", "nm", 0);
    calculate_thresholded_components(grid.get(), "connected_components", list, 0.5, 0.9, "thresholded_components",
                                     kept);

    const BCPlane* labels = grid->getPlaneByName("connected_components");
    BCPlane* expected = grid->addPlaneCopy(labels);
    // A distinct name keeps the copy apart from "connected_components" in the list of names.
    expected->setName("expected");
    double vmin = list[0].volume, vmax = vmin;
    for (auto& r : list) vmin = std::min(vmin, r.volume), vmax = std::max(vmax, r.volume);
    for (auto& r : list) {
        if (vmin + (vmax - vmin) * 0.5 <= r.volume && r.volume <= vmin + (vmax - vmin) * 0.9) continue;
        for (int x = 0; x < 40; ++x)
            for (int y = 0; y < 30; ++y)
                if (expected->scaledValue(x, y) == r.label) expected->setValue(x, y, -4.0f);
    }
    const BCPlane* got = grid->getPlaneByName("thresholded_components");
    EXPECT_TRUE(PlaneState(got) == PlaneState(expected));
    // One plane of that name, after "later", as a deleted and re-added copy would be.
    std::vector<std::string> names;
    for (const BCPlane* p = grid->firstPlane(); p != nullptr; p = p->next) names.push_back(p->name());
    EXPECT_EQ(names, (std::vector<std::string>{"height_threshold", "connected_components", "flat", "later",
                                               "thresholded_components", "expected"}));
}

struct ThresholdCase {
    const char* name;
    double scale;
    float fraction;
    int oddity;  // 0 none, 1 a NaN, 2 zero is the smallest value, 3 negative zero
};

void PrintTo(const ThresholdCase& c, std::ostream* os) { *os << c.name; }

class ThresholdMatchesLiteral : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(ThresholdMatchesLiteral, SameMaskAndCachedExtremes)
{
    const ThresholdCase& c = GetParam();
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> h(-3.0, 7.0);
    auto value = [&](int x, int y) {
        if (c.oddity == 1 && x == 7 && y == 3) return std::nan("");
        if (c.oddity == 3 && x == 2 && y == 9) return -0.0;
        const double v = h(rng);
        // For oddity 2 the absolute value makes every height non-negative, and subtracting it from
        // itself at (5, 5) gives an exact zero as the minimum.
        return c.oddity == 2 ? std::fabs(v) + (x == 5 && y == 5 ? -std::fabs(v) : 0.0) : v;
    };
    auto grid = make_grid(37, 23, value);
    BCPlane* source = grid->firstPlane();
    // The scale has to be set before the copy is taken, so that both planes carry the same one.
    source->scale = c.scale;
    // The reference is copied from the plane, not generated again: value draws from rng, so a
    // second fill would give other heights.
    BCPlane* literal = grid->addPlaneCopy(source);
    literal->setName("literal");
    // The extremes are asked of the copy, so this test's own calls do not fill in the cached ones
    // on source that are checked below.
    const double t = literal->minValue() + (literal->maxValue() - literal->minValue()) * c.fraction;
    calculate_height_threshold(grid.get(), "data", "height_threshold", c.fraction);
    EXPECT_EQ(source->minmax_stale, 0);
    // The sign is compared separately because -0.0 == 0.0 would hide a difference.
    EXPECT_EQ(std::signbit(source->min_value), std::signbit(literal->min_value));
    // NaN is unequal to itself, so two NaN extremes need a check of their own to count as a match.
    EXPECT_TRUE(source->min_value == literal->min_value ||
                (std::isnan(source->min_value) && std::isnan(literal->min_value)));
    EXPECT_TRUE(source->max_value == literal->max_value ||
                (std::isnan(source->max_value) && std::isnan(literal->max_value)));
    const BCPlane* mask = grid->getPlaneByName("height_threshold");
    for (int x = 0; x < 37; ++x)
        for (int y = 0; y < 23; ++y)
            ASSERT_EQ(mask->value(x, y), literal->value(x, y) * c.scale >= t ? 1.0f : 0.0f) << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(
    Planes, ThresholdMatchesLiteral,
    ::testing::Values(ThresholdCase{"unit_scale", 1.0, 0.4f, 0}, ThresholdCase{"fraction_on_a_sample", 1.0, 0.0f, 0},
                      ThresholdCase{"scaled", 2.5, 0.35f, 0}, ThresholdCase{"with_nan", 1.0, 0.4f, 1},
                      ThresholdCase{"zero_minimum", 1.0, 0.4f, 2}, ThresholdCase{"negative_zero", 1.0, 0.5f, 3}),
    [](const ::testing::TestParamInfo<ThresholdCase>& info) { return std::string(info.param.name); });

TEST(ConnectedComponents, ZeroMaskScaleMeansNoObject)
{
    auto grid = mask_grid(8, 8, [](int x, int y) { return x == 4 && y == 4; });
    // The mask still stores 1 at (4, 4), but scaled it is 0, so the labelling must look at scaled
    // values and find only background.
    grid->firstPlane()->scale = 0.0;
    calculate_connected_components(grid.get(), "height_threshold", "connected_components", 0.0f);
    EXPECT_EQ(label_at(*grid, 4, 4), -3.0f);
    // The label plane must not inherit the mask's scale, or every label would read as 0 once
    // scaled.
    EXPECT_EQ(grid->getPlaneByName("connected_components")->scale, 1.0);
}

}  // namespace
