// Shape statistics against the true values of analytical shapes drawn on a
// lattice of 1 nm samples, and the odd objects (one sample, a diagonal
// self-contact, a hole) that must still give sensible numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>

#include "measurements.h"
#include "segmentation.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Direction (cos t, -sin t) of an angle t in the report's sense, so that a
// shape turned by t reads t back.
struct Turned {
    double along, across;
    Turned(double x, double y, double degrees)
    {
        const double t = degrees * kPi / 180.0;
        along = x * std::cos(t) - y * std::sin(t);
        across = x * std::sin(t) + y * std::cos(t);
    }
};

using Shape = std::function<bool(double x, double y)>;  // relative to the centre

// A 1 nm lattice of `side` samples holding one object of height 2 nm on a
// substrate at 0.5 nm, measured.
struct Drawn {
    std::unique_ptr<BCGrid> grid;
    std::vector<component_record> objects;
    std::vector<ObjectMeasurement> m;

    Drawn(const Shape& inside, int side = 240, double cx = 120.3, double cy = 119.6)
    {
        grid = std::make_unique<BCGrid>(side, side, 0.0, side - 1.0, 0.0, side - 1.0, 1);
        BCPlane* heights = grid->addNewPlane("flat", "nm", 0);
        BCPlane* labels = grid->addNewPlane("labels", "", 0);
        for (int y = 0; y < side; ++y) {
            for (int x = 0; x < side; ++x) {
                const bool in = inside(x - cx, y - cy);
                heights->setValue(x, y, in ? 2.0f : 0.5f);
                labels->setValue(x, y, in ? 0.0f : -3.0f);
            }
        }
        calculate_component_volumes(grid.get(), "flat", "labels", objects);
        m = measure_objects(heights, labels, objects);
    }
    const ObjectShape& shape() const { return m.at(0).shape; }
};

// Angles of undirected axes differ modulo 180.
double axis_difference(double a, double b)
{
    const double d = std::fmod(std::fabs(a - b), 180.0);
    return std::min(d, 180.0 - d);
}

struct ShapeCase {
    const char* name;
    Shape inside;
    double area, area_tolerance;  // relative
    double perimeter, perimeter_tolerance;
    double feret_max, feret_min, feret_tolerance;  // absolute, nm
    double orientation;                            // NaN: undefined (round)
    double feret_max_angle;                        // NaN: not checked
    double eccentricity;
    double rect_length, rect_width;  // NaN: not checked
    int holes;
    double area_with_holes;
};

void PrintTo(const ShapeCase& c, std::ostream* out) { *out << c.name; }

class AnalyticalShapes : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(AnalyticalShapes, EveryColumnNearTheTrueValue)
{
    const ShapeCase& c = GetParam();
    const Drawn d(c.inside);
    ASSERT_EQ(d.m.size(), 1u);
    const ObjectShape& s = d.shape();
    const double area = d.m[0].area;
    EXPECT_NEAR(area, c.area, c.area * c.area_tolerance);
    EXPECT_NEAR(s.perimeter, c.perimeter, c.perimeter * c.perimeter_tolerance);
    EXPECT_NEAR(s.circularity, 4 * kPi * area / (s.perimeter * s.perimeter), 1e-12);
    EXPECT_NEAR(s.feret_max, c.feret_max, c.feret_tolerance);
    EXPECT_NEAR(s.feret_min, c.feret_min, c.feret_tolerance);
    EXPECT_GE(s.feret_max, s.feret_min);
    if (!std::isnan(c.orientation)) {
        EXPECT_LT(axis_difference(s.orientation, c.orientation), 1.0);
        EXPECT_LT(axis_difference(s.feret_min_angle, c.orientation + 90), 5.0);
    }
    if (!std::isnan(c.feret_max_angle)) {
        EXPECT_LT(axis_difference(s.feret_max_angle, c.feret_max_angle), 5.0);
    }
    // Near 0 the eccentricity is steep: a digitised disc's axes differ by a
    // part in a thousand, which reads as 0.05 to 0.1.
    EXPECT_NEAR(s.eccentricity, c.eccentricity, c.eccentricity == 0 ? 0.15 : 0.02);
    if (!std::isnan(c.rect_length)) {
        EXPECT_NEAR(s.rect_length, c.rect_length, 1.5);
        EXPECT_NEAR(s.rect_width, c.rect_width, 1.5);
        EXPECT_NEAR(s.aspect_ratio, c.rect_length / c.rect_width, 0.05 * c.rect_length / c.rect_width);
    }
    EXPECT_EQ(s.holes, c.holes);
    EXPECT_NEAR(s.area_with_holes, c.area_with_holes, c.area_with_holes * c.area_tolerance);
    // Flat top 1.5 nm over its surroundings, 2 nm over the levelled zero.
    EXPECT_EQ(s.median_height, 2.0);
    EXPECT_EQ(s.height_sd, 0.0);
    EXPECT_EQ(s.volume_above_min, 0.0);
    EXPECT_NEAR(s.volume_above_local, 1.5 * area, 1e-9 * area);
    EXPECT_NEAR(d.m[0].volume, 2.0 * area, 1e-9 * area);
    // The box in nm is the pixel box on this 1 nm lattice from 0.
    EXPECT_EQ(s.box_min_x, d.m[0].box_min_x);
    EXPECT_EQ(s.box_max_y, d.m[0].box_max_y);
}

const double kNone = std::nan("");
const double kEllipseE = std::sqrt(1 - (25.0 * 25.0) / (60.0 * 60.0));
// Ramanujan's perimeter of the 60 x 25 ellipse.
const double kEllipseP = kPi * (3 * (60 + 25) - std::sqrt((3 * 60 + 25) * (60 + 3 * 25.0)));

INSTANTIATE_TEST_SUITE_P(
    Table, AnalyticalShapes,
    ::testing::Values(
        // A disc's outline converges: within 1% from radius 10 on.
        ShapeCase{"disc_r50", [](double x, double y) { return x * x + y * y <= 2500; }, kPi * 2500, 0.005,
                  2 * kPi * 50, 0.01, 101, 101, 1.5, kNone, kNone, 0.0, kNone, kNone, 0, kPi * 2500},
        ShapeCase{"disc_r10", [](double x, double y) { return x * x + y * y <= 100; }, kPi * 100, 0.03, 2 * kPi * 10,
                  0.02, 21, 21, 1.5, kNone, kNone, 0.0, kNone, kNone, 0, kPi * 100},
        ShapeCase{"ellipse_60x25_at_30",
                  [](double x, double y) {
                      const Turned t(x, y, 30);
                      return (t.along / 60) * (t.along / 60) + (t.across / 25) * (t.across / 25) <= 1;
                  },
                  kPi * 60 * 25, 0.005, kEllipseP, 0.02, 121, 51, 1.5, 30, 30, kEllipseE, kNone, kNone, 0,
                  kPi * 60 * 25},
        // Straight edges along the lattice read 6% short (documented).
        ShapeCase{"square_81", [](double x, double y) { return std::fabs(x) <= 40.5 && std::fabs(y) <= 40.5; },
                  81 * 81, 0.0, 4 * 81, 0.08, 81 * std::sqrt(2.0), 81, 0.01, kNone, kNone, 0.0, 81, 81, 0, 81 * 81},
        ShapeCase{"rectangle_100x30_at_20",
                  [](double x, double y) {
                      const Turned t(x, y, 20);
                      return std::fabs(t.along) <= 50 && std::fabs(t.across) <= 15;
                  },
                  3000, 0.01, 260, 0.08, std::hypot(100.0, 30.0), 30, 1.5, 20, kNone,
                  std::sqrt(1 - (30.0 * 30.0) / (100.0 * 100.0)), 100, 30, 0, 3000},
        ShapeCase{"ring_40_20",
                  [](double x, double y) { return x * x + y * y <= 1600 && x * x + y * y > 400; },
                  kPi * (1600 - 400), 0.01, 2 * kPi * 40, 0.01, 81, 81, 1.5, kNone, kNone, 0.0, kNone, kNone, 1,
                  kPi * 1600}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

TEST(ShapeMeasures, OneSampleIsAPixelSquare)
{
    const Drawn d([](double x, double y) { return std::fabs(x) < 0.5 && std::fabs(y) < 0.5; }, 20, 10, 10);
    ASSERT_EQ(d.m.size(), 1u);
    const ObjectShape& s = d.shape();
    EXPECT_NEAR(s.feret_max, std::sqrt(2.0), 1e-12);
    EXPECT_NEAR(s.feret_min, 1.0, 1e-12);
    EXPECT_EQ(s.rect_length, 1.0);
    EXPECT_EQ(s.aspect_ratio, 1.0);
    EXPECT_EQ(s.eccentricity, 0.0);
    EXPECT_EQ(s.orientation, 0.0);
    EXPECT_GT(s.perimeter, 0.0);
    EXPECT_TRUE(std::isfinite(s.circularity));
    EXPECT_EQ(s.area_with_holes, 1.0);
}

// A loop closed only at a corner encloses nothing: the background inside
// reaches the outside through the corner, so no hole is counted.
TEST(ShapeMeasures, DiagonalContactEnclosesNoHole)
{
    // A 4-connected hook whose tip touches its own start diagonally.
    const char* rows[] = {
        ".......", ".xxxx..", ".x..x..", ".x..x..", "..xxx..", ".......",
    };
    auto grid = std::make_unique<BCGrid>(7, 6, 0.0, 6.0, 0.0, 5.0, 1);
    BCPlane* heights = grid->addNewPlane("flat", "nm", 0);
    BCPlane* labels = grid->addNewPlane("labels", "", 0);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 7; ++x) {
            heights->setValue(x, y, rows[y][x] == 'x' ? 1.0f : 0.0f);
            labels->setValue(x, y, rows[y][x] == 'x' ? 0.0f : -3.0f);
        }
    std::vector<component_record> objects;
    calculate_component_volumes(grid.get(), "flat", "labels", objects);
    const auto m = measure_objects(heights, labels, objects);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].shape.holes, 0);
    EXPECT_EQ(m[0].shape.area_with_holes, m[0].area);
    // Closing the corner makes the hole.
    heights->setValue(1, 4, 1.0f);
    labels->setValue(1, 4, 0.0f);
    const auto closed = measure_objects(heights, labels, objects);
    EXPECT_EQ(closed[0].shape.holes, 1);
    EXPECT_EQ(closed[0].shape.area_with_holes, closed[0].area + 4.0);
}

// Non-square samples: a disc in nm drawn on 1 x 2 nm samples keeps its
// physical outline, axes and calipers.
TEST(ShapeMeasures, NonSquareSamplesMeasurePhysically)
{
    auto grid = std::make_unique<BCGrid>(200, 100, 0.0, 199.0, 0.0, 198.0, 1);
    BCPlane* heights = grid->addNewPlane("flat", "nm", 0);
    BCPlane* labels = grid->addNewPlane("labels", "", 0);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 200; ++x) {
            const double px = x - 100.2, py = 2.0 * y - 99.3;
            const bool in = px * px + py * py <= 40 * 40;
            heights->setValue(x, y, in ? 1.0f : 0.0f);
            labels->setValue(x, y, in ? 0.0f : -3.0f);
        }
    std::vector<component_record> objects;
    calculate_component_volumes(grid.get(), "flat", "labels", objects);
    const auto m = measure_objects(heights, labels, objects);
    ASSERT_EQ(m.size(), 1u);
    const ObjectShape& s = m[0].shape;
    EXPECT_NEAR(s.perimeter, 2 * kPi * 40, 0.02 * 2 * kPi * 40);
    EXPECT_NEAR(s.feret_max, 80, 2.5);
    EXPECT_NEAR(s.feret_min, 80, 2.5);
    EXPECT_LT(s.eccentricity, 0.2);
    EXPECT_NEAR(s.circularity, 1.0, 0.05);
}

// The fast form (runs along rows) against the plain one (a filled mask per
// box), bit for bit, on random label planes: ragged objects with holes,
// several pieces under one label, corner contacts, objects on the edges,
// labels not listed, scaled labels and non-square samples; heights of noise,
// smooth hills (the median's bracket is sampled along the rows) or a few
// levels with many ties and both zeros.
enum class Heights { noise, hills, levels };

struct FormCase {
    const char* name;
    int width, height;
    double label_scale;
    double y_extent;  // of a lattice 1 nm apart along x
    Connectivity connectivity;
    Heights heights = Heights::noise;
};

void PrintTo(const FormCase& c, std::ostream* out) { *out << c.name; }

class FastAndPlainForms : public ::testing::TestWithParam<FormCase> {};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST_P(FastAndPlainForms, GiveTheSameBits)
{
    const FormCase& c = GetParam();
    auto grid = std::make_unique<BCGrid>(c.width, c.height, 0.0, c.width - 1.0, 0.0, c.y_extent, 1);
    BCPlane* heights = grid->addNewPlane("flat", "nm", 0);
    BCPlane* labels = grid->addNewPlane("labels", "", 0);
    labels->scale = c.label_scale;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Discs and rings of random radii over a sparse speckle: the speckle
    // makes small holes, corner contacts and stray pieces, the rings wide
    // holes, some with other objects inside; cells of a blob take its label.
    std::vector<int> label(static_cast<std::size_t>(c.width) * c.height, -3);
    for (int b = 0; b < 40; ++b) {
        const double cx = unit(rng) * c.width, cy = unit(rng) * c.height, r = 1 + unit(rng) * c.width / 6.0;
        const double inner = b % 4 == 0 ? r / 2 : -1;
        const int id = b % 23;  // some labels for two blobs
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
                if (d2 <= r * r && d2 > inner * std::fabs(inner) && unit(rng) > 0.12)
                    label[static_cast<std::size_t>(y) * c.width + x] = id;
            }
    }
    const float levels[] = {-0.0f, 0.0f, 1.0f, 2.0f};
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x) {
            const double noise = unit(rng);
            const double hills = std::sin(x * 0.07) * std::cos(y * 0.05) * 3 + 0.01 * noise;
            heights->setValue(x, y,
                              c.heights == Heights::noise   ? static_cast<float>(noise * 3 - 0.5)
                              : c.heights == Heights::hills ? static_cast<float>(hills)
                                                            : levels[static_cast<int>(noise * 4) % 4]);
            labels->setValue(x, y, static_cast<float>(label[static_cast<std::size_t>(y) * c.width + x] / c.label_scale));
        }
    std::vector<component_record> objects;
    for (int id = 0; id < 23; id += id == 5 ? 2 : 1) objects.push_back({id, 0.0});  // label 6 not listed
    const std::vector<ObjectMeasurement> m = measure_objects(heights, labels, objects, c.connectivity);
    ASSERT_EQ(m.size(), objects.size());
    const auto plain = measure_shapes(heights, labels, m, c.connectivity, StepForm::plain);
    const auto fast = measure_shapes(heights, labels, m, c.connectivity, StepForm::fast);
    ASSERT_EQ(plain.size(), fast.size());
    int holes = 0;
    for (std::size_t n = 0; n < plain.size(); ++n) {
        const ObjectShape& p = plain[n];
        const ObjectShape& f = fast[n];
        holes += p.holes;
        EXPECT_EQ(p.holes, f.holes) << "object " << n;
        const double ObjectShape::*columns[] = {
            &ObjectShape::perimeter,    &ObjectShape::circularity,     &ObjectShape::feret_max,
            &ObjectShape::feret_max_angle, &ObjectShape::feret_min,    &ObjectShape::feret_min_angle,
            &ObjectShape::rect_length,  &ObjectShape::rect_width,      &ObjectShape::aspect_ratio,
            &ObjectShape::box_min_x,    &ObjectShape::box_min_y,       &ObjectShape::box_max_x,
            &ObjectShape::box_max_y,    &ObjectShape::median_height,   &ObjectShape::height_sd,
            &ObjectShape::orientation,  &ObjectShape::eccentricity,    &ObjectShape::area_with_holes,
            &ObjectShape::volume_above_min, &ObjectShape::volume_above_local};
        for (std::size_t k = 0; k < sizeof columns / sizeof columns[0]; ++k)
            EXPECT_TRUE(same_bits(p.*columns[k], f.*columns[k]))
                << "object " << n << ", column " << k << ": " << p.*columns[k] << " against " << f.*columns[k];
    }
    if (c.width > 2 && c.height > 2) {
        EXPECT_GT(holes, 0);  // the fixture does make holes
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FastAndPlainForms,
                         ::testing::Values(FormCase{"four", 120, 90, 1.0, 89.0, Connectivity::four},
                                           FormCase{"eight", 120, 90, 1.0, 89.0, Connectivity::eight},
                                           // Objects of thousands of samples: the median from a sampled bracket.
                                           FormCase{"large_objects", 400, 300, 1.0, 299.0, Connectivity::eight},
                                           FormCase{"scaled_labels_tall_samples", 70, 150, 0.5, 298.0,
                                                    Connectivity::four},
                                           // Spacing not a binary fraction: the hull's turns still exact.
                                           FormCase{"hills_odd_spacing", 400, 300, 1.0, 311.7, Connectivity::four,
                                                    Heights::hills},
                                           FormCase{"levels_with_zeros", 200, 150, 1.0, 149.0, Connectivity::eight,
                                                    Heights::levels},
                                           // Enough samples for the objects to be shared by two threads.
                                           FormCase{"two_threads", 640, 420, 1.0, 419.0, Connectivity::four,
                                                    Heights::hills},
                                           FormCase{"one_column", 1, 60, 1.0, 59.0, Connectivity::eight},
                                           FormCase{"one_row", 80, 1, 1.0, 0.0, Connectivity::four}),
                         [](const ::testing::TestParamInfo<FormCase>& info) { return std::string(info.param.name); });

}  // namespace
