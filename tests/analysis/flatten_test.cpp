/*
 * Checks the levelling of an image by three substrate points: the mean height in a disk, the
 * subtraction of the plane through the points, and the points proposed for a given image size.
 * calculate_flatten is judged by what it leaves in the grid, so the tests look up the "flat" plane
 * afterwards and take its absence as a refusal. The surfaces are simple formulas, which lets the
 * expected heights be worked out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "fixtures.h"
#include "flatten.h"
#include "pipeline.h"

namespace {

struct DiskCase {
    const char* name;
    int cx, cy;
    double radius;
    double expected;  // on a 20 x 20 grid holding 3.0 everywhere except 1.0 at (0, 0)
};

void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

class MeanHeightInDisk : public ::testing::TestWithParam<DiskCase> {};

TEST_P(MeanHeightInDisk, AveragesTheInGridPartOfTheDisk)
{
    const DiskCase& c = GetParam();
    auto grid = make_grid(20, 20, [](int x, int y) { return x == 0 && y == 0 ? 1.0 : 3.0; });
    // The mean covers only samples that exist: the divisor is the number of disk offsets inside
    // the grid, not the size of the full disk.
    EXPECT_DOUBLE_EQ(mean_height_in_disk(grid->firstPlane(), c.cx, c.cy, c.radius), c.expected);
}

// Samples at exactly the radius count as inside; without them radius 4 would hold 45 offsets
// instead of 49. A disk that covers no sample gives 0.0 rather than a division by zero. With
// radius 1e9 the square is 1e18, too large for a 32-bit int, and the mean is 1198 / 400 = 2.995.
INSTANTIATE_TEST_SUITE_P(Disks, MeanHeightInDisk,
                         ::testing::Values(DiskCase{"centre_49_samples", 10, 10, 4.0, 3.0},
                                           // 17 of 49 offsets lie inside at a corner; one of them is the 1.0.
                                           DiskCase{"corner_17_samples", 0, 0, 4.0, (16 * 3.0 + 1.0) / 17},
                                           DiskCase{"radius_zero_is_the_sample", 0, 0, 0.0, 1.0},
                                           DiskCase{"negative_radius", 10, 10, -1.0, 0.0},
                                           DiskCase{"wholly_outside", 100, 100, 4.0, 0.0},
                                           DiskCase{"huge_radius_covers_grid", 5, 5, 1e9, (399 * 3.0 + 1.0) / 400}),
                         [](const ::testing::TestParamInfo<DiskCase>& info) { return std::string(info.param.name); });

TEST(MeanHeightInDisk, RadiusFourHas49Offsets)
{
    // Count by summing an indicator: only (cx, cy) is 49, everything else 0.
    auto grid = make_grid(30, 30, [](int x, int y) { return x == 15 && y == 15 ? 49.0 : 0.0; });
    // One offset too many or too few would show up as 49/50 or 49/48.
    EXPECT_DOUBLE_EQ(mean_height_in_disk(grid->firstPlane(), 15, 15, 4.0), 1.0);
}

// The points are not collinear, and the first and last differ in x. The spikes that tests add at
// (20, 20) and (16, 10) lie more than five pixels from all three, clear of the substrate.
std::vector<SubstratePoint> triangle() { return {{4, 4}, {16, 24}, {27, 4}}; }

TEST(CalculateFlatten, RemovesATiltedPlaneExactly)
{
    auto grid = make_grid(32, 32, [](int x, int y) { return 0.25 * x - 0.5 * y + 7.0; });
    calculate_flatten(grid.get(), "data", "flat", triangle());
    const BCPlane* flat = grid->getPlaneByName("flat");
    ASSERT_NE(flat, nullptr);
    for (int x = 0; x < 32; ++x)
        for (int y = 0; y < 32; ++y) ASSERT_NEAR(flat->value(x, y), 0.0, 1e-5) << x << "," << y;
    // The changed rectangle has to span the whole image, since each sample was rewritten.
    EXPECT_EQ(flat->changed_min_x, 0);
    EXPECT_EQ(flat->changed_max_x, 31);
    EXPECT_EQ(flat->changed_max_y, 31);
}

TEST(CalculateFlatten, UntiltedSubstrateGoesToZero)
{
    auto grid = make_grid(32, 32, [](int x, int y) { return (x == 20 && y == 20) ? 9.0 : 2.0; });
    calculate_flatten(grid.get(), "data", "flat", triangle());
    const BCPlane* flat = grid->getPlaneByName("flat");
    EXPECT_FLOAT_EQ(flat->value(0, 0), 0.0f);
    // 9.0 less the substrate height 2.0: a feature keeps its height above the substrate.
    EXPECT_FLOAT_EQ(flat->value(20, 20), 7.0f);
}

TEST(CalculateFlatten, NeedsExactlyThreePoints)
{
    auto grid = make_grid(16, 16, [](int x, int) { return x; });
    calculate_flatten(grid.get(), "data", "flat", {{2, 2}, {8, 12}});
    EXPECT_EQ(grid->getPlaneByName("flat"), nullptr);
    // The null grid only has to be survived. The missing source is then tried on the real grid,
    // which must still have no "flat" plane.
    calculate_flatten(nullptr, "data", "flat", triangle());
    calculate_flatten(grid.get(), "missing", "flat", triangle());
    EXPECT_EQ(grid->getPlaneByName("flat"), nullptr);
}

TEST(CalculateFlatten, CollinearPointsLeaveAnUnlevelledCopy)
{
    auto grid = make_grid(32, 32, [](int x, int y) { return x + 2.0 * y; });
    // Three points on the line y = 5 do not fix the tilt across it. Unlike a wrong number of
    // points, this still creates the plane, with the source samples unchanged.
    calculate_flatten(grid.get(), "data", "flat", {{2, 5}, {10, 5}, {20, 5}});
    const BCPlane* flat = grid->getPlaneByName("flat");
    ASSERT_NE(flat, nullptr);
    EXPECT_EQ(samples(flat), samples(grid->getPlaneByName("data")));
}

// Every order of the same three points levels alike; orders with x2 == x0 go
// through the exchange of P1 and P2.
class FlattenPointOrder : public ::testing::TestWithParam<std::vector<SubstratePoint>> {};

TEST_P(FlattenPointOrder, GivesTheSameLevelling)
{
    // The waves give the three points heights that follow no simple tilt, so mixing up a point and
    // its height would change the result.
    auto f = [](int x, int y) { return 0.3 * x + 0.7 * y + std::sin(x * 0.9) * std::cos(y * 1.3); };
    auto reference = make_grid(32, 32, f);
    calculate_flatten(reference.get(), "data", "flat", {{4, 4}, {4, 24}, {28, 10}});
    auto grid = make_grid(32, 32, f);
    calculate_flatten(grid.get(), "data", "flat", GetParam());
    const BCPlane* a = reference->getPlaneByName("flat");
    const BCPlane* b = grid->getPlaneByName("flat");
    // The order of the points changes the rounding, so the planes agree only within a tolerance.
    for (int x = 0; x < 32; ++x)
        for (int y = 0; y < 32; ++y) ASSERT_NEAR(a->value(x, y), b->value(x, y), 1e-4);
}

// In the first two orders the outer points share x = 4, so x2 - x0 is 0 and the exchange is
// needed.
INSTANTIATE_TEST_SUITE_P(Orders, FlattenPointOrder,
                         ::testing::Values(std::vector<SubstratePoint>{{4, 24}, {28, 10}, {4, 4}},
                                           std::vector<SubstratePoint>{{4, 4}, {28, 10}, {4, 24}},
                                           std::vector<SubstratePoint>{{28, 10}, {4, 4}, {4, 24}},
                                           std::vector<SubstratePoint>{{4, 24}, {4, 4}, {28, 10}}),
                         [](const ::testing::TestParamInfo<std::vector<SubstratePoint>>& info) {
                             const auto& p = info.param;
                             // The first and last points determine the middle one, so these two
                             // are enough for a unique test name.
                             return "p0_" + std::to_string(p[0].x) + "_" + std::to_string(p[0].y) + "_p2_" +
                                    std::to_string(p[2].x) + "_" + std::to_string(p[2].y);
                         });

TEST(CalculateFlatten, ReadsScaledHeightsAndStoresHeights)
{
    auto grid = make_grid(32, 32, [](int x, int y) { return x == 16 && y == 10 ? 5.0 : 1.0; });
    grid->firstPlane()->scale = 2.0;
    calculate_flatten(grid.get(), "data", "flat", triangle());
    const BCPlane* flat = grid->getPlaneByName("flat");
    // The levelled plane holds heights: read back with scale 1.
    EXPECT_EQ(flat->scale, 1.0);
    // The spike reads 5 * 2 = 10 and the substrate 1 * 2 = 2, which leaves 8. If the source's
    // scale were kept on the result, it would read 16.
    EXPECT_DOUBLE_EQ(flat->scaledValue(16, 10), 8.0);
    EXPECT_DOUBLE_EQ(flat->scaledValue(0, 0), 0.0);
}

TEST(SeedSubstratePoints, UsesUnsignedShifts)
{
    const auto big = seed_substrate_points(512, 512);
    // ASSERT, because the lines below index the vector.
    ASSERT_EQ(big.size(), 3u);
    EXPECT_EQ(big[0].x, 64);
    EXPECT_EQ(big[0].y, 64);
    EXPECT_EQ(big[1].x, 256);
    EXPECT_EQ(big[1].y, 448);
    // The points sit at 1/8, 1/2 and 7/8 of the size. For 512 that is 64, 256 and 448; for 5 it is
    // 0.625, 2.5 and 4.375, rounded down to 0, 2 and 4, so the last one still lies inside the
    // image.
    EXPECT_EQ(big[2].x, 448);
    EXPECT_EQ(big[2].y, 64);
    const auto small = seed_substrate_points(5, 5);
    EXPECT_EQ(small[0].x, 0);
    EXPECT_EQ(small[0].y, 0);
    EXPECT_EQ(small[1].x, 2);
    EXPECT_EQ(small[1].y, 4);
    EXPECT_EQ(small[2].x, 4);
    EXPECT_EQ(small[2].y, 0);
}

}  // namespace
