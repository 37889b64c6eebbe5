// The Gwyddion reader on small files built here: every component type on the
// way to the channels, channels in number order, offsets and units that are
// left out, and damaged files refused with one line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "fixtures.h"

namespace {

using namespace fixtures;
using gwy::Field;

// Row 0 of a Gwyddion field is the top of the picture: it lands at the
// highest y, x running the same way.
TEST(Gwyddion, ReadsTheChannelBehindEveryOtherComponentType)
{
    Field field;
    field.data = {1e-9, 2e-9, 3e-9, 4e-9};
    auto loaded = loadBytes("scan.gwy", gwy::file(gwy::everyOtherType() + gwy::channel(0, field, "Height")));
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    EXPECT_EQ(loaded->err, "");
    ASSERT_NE(loaded->format, nullptr);
    EXPECT_STREQ(loaded->format->name, "Gwyddion");
    const auto planes = planesOf(loaded->grid);
    ASSERT_EQ(planes.size(), 1u);
    const BCPlane& plane = *planes[0];
    EXPECT_EQ(plane.name(), "Height");
    EXPECT_EQ(plane.units(), "nm");
    EXPECT_EQ(loaded->grid.num_x, 2);
    EXPECT_EQ(loaded->grid.num_y, 2);
    EXPECT_NEAR(plane.value(0, 1), 1.0, 1e-6);
    EXPECT_NEAR(plane.value(1, 1), 2.0, 1e-6);
    EXPECT_NEAR(plane.value(0, 0), 3.0, 1e-6);
    EXPECT_NEAR(plane.value(1, 0), 4.0, 1e-6);
    EXPECT_DOUBLE_EQ(plane.min_value, 1e-9 * 1e9);
    EXPECT_DOUBLE_EQ(plane.max_value, 4e-9 * 1e9);
}

// Numbers need not start at 0 nor follow each other; a channel without a
// title takes the file's name, and equal titles are told apart.
TEST(Gwyddion, ChannelsInNumberOrderWithTheirTitles)
{
    Field a, b, c, d;
    a.data = {1, 1, 1, 1};
    b.data = {2, 2, 2, 2};
    c.data = {3, 3, 3, 3};
    d.data = {4, 4, 4, 4};
    for (Field* f : {&a, &b, &c, &d}) f->unit_z = "V";
    const std::string body = gwy::channel(10, c, "Phase") + gwy::channel(2, a, "Phase") + gwy::channel(3, b) +
                             gwy::channel(11, d, "Amplitude") + gwy::component("/4/mask", 'o', gwy::dataField(a)) +
                             gwy::component("/5/data", 'o', gwy::object("GwyGraphModel", ""));
    auto loaded = loadBytes("scan.gwy", gwy::file(body));
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    const auto planes = planesOf(loaded->grid);
    ASSERT_EQ(planes.size(), 4u);
    const char* names[] = {"Phase", "scan.gwy", "Phase2", "Amplitude"};
    for (std::size_t i = 0; i < planes.size(); ++i) {
        EXPECT_EQ(planes[i]->name(), names[i]);
        EXPECT_EQ(planes[i]->units(), "V");
        EXPECT_EQ(planes[i]->value(0, 0), static_cast<float>(i + 1));
    }
}

struct GeometryCase {
    const char* name;
    Field field;
    double min_x, max_x, min_y, max_y;
    const char* units;
    double top_left;  // the first sample in the plane's unit
};

Field geometry(std::optional<double> xoff, std::optional<double> yoff, std::optional<std::string> unit_xy,
               std::optional<std::string> unit_z, double xreal = 2e-9, double yreal = 2e-9)
{
    Field f;
    f.xoff = xoff;
    f.yoff = yoff;
    f.unit_xy = unit_xy;
    f.unit_z = unit_z;
    f.xreal = xreal;
    f.yreal = yreal;
    f.data = {5e-9, 0, 0, 0};
    return f;
}

void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.name; }

// Extents are node centres: a 2-sample side of 2 nm runs from 0.5 to 1.5 nm.
const GeometryCase kGeometryCases[] = {
    {"OffsetsLeftOut", geometry({}, {}, "m", "m"), 0.5, 1.5, 0.5, 1.5, "nm", 5.0},
    {"OffsetsGiven", geometry(1e-6, -2e-6, "m", "m"), 1000.5, 1001.5, -1999.5, -1998.5, "nm", 5.0},
    // Without a lateral unit the sizes are taken as they stand, in no unit.
    {"UnitsLeftOut", geometry({}, {}, {}, {}, 2.0, 4.0), 0.5, 1.5, 1.0, 3.0, "", 5e-9},
    {"EmptyUnits", geometry({}, {}, "", "", 2.0, 4.0), 0.5, 1.5, 1.0, 3.0, "", 5e-9},
    {"ValuesNotLengths", geometry({}, {}, "m", "A"), 0.5, 1.5, 0.5, 1.5, "A", 5e-9},
    {"PrefixedLengths", geometry(1.0, {}, "\xC2\xB5m", "\xC3\x85", 2.0, 2.0), 1500, 2500, 500, 1500, "nm", 5e-10},
    // Gwyddion takes a negative size as positive and a zero one as 1.
    {"NegativeAndZeroSizes", geometry({}, {}, "m", "m", -2e-9, 0.0), 0.5, 1.5, 0.25e9, 0.75e9, "nm", 5.0},
};

class GwyddionGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(GwyddionGeometry, ExtentsUnitsAndValues)
{
    const GeometryCase& c = GetParam();
    auto loaded = loadBytes("scan.gwy", gwy::file(gwy::channel(0, c.field, "Height")));
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    const BCGrid& grid = loaded->grid;
    EXPECT_NEAR(grid.min_x, c.min_x, 1e-9 * std::fabs(c.min_x) + 1e-12);
    EXPECT_NEAR(grid.max_x, c.max_x, 1e-9 * std::fabs(c.max_x) + 1e-12);
    EXPECT_NEAR(grid.min_y, c.min_y, 1e-9 * std::fabs(c.min_y) + 1e-12);
    EXPECT_NEAR(grid.max_y, c.max_y, 1e-9 * std::fabs(c.max_y) + 1e-12);
    const BCPlane& plane = *grid.firstPlane();
    EXPECT_EQ(plane.units(), c.units);
    EXPECT_FLOAT_EQ(plane.value(0, 1), static_cast<float>(c.top_left));
}

INSTANTIATE_TEST_SUITE_P(Gwyddion, GwyddionGeometry, ::testing::ValuesIn(kGeometryCases),
                         [](const ::testing::TestParamInfo<GeometryCase>& info) { return info.param.name; });

struct DamagedCase {
    const char* name;
    std::string bytes;
    bool loads;           // what is left still makes a grid
    std::string message;  // all of standard error
};

void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

std::vector<DamagedCase> damagedCases()
{
    const std::string good = gwy::channel(0, Field(), "Height");
    const std::string whole = gwy::file(good);
    Field three_samples, wide, not_a_number, too_large, no_columns;
    three_samples.data = {1, 2, 3};
    wide.xres = 4;
    wide.data.assign(8, 0.0);
    not_a_number.data[2] = std::nan("");
    too_large.data[1] = 1e30;
    no_columns.xres = 0;
    // A field whose byte count stops in the middle of its data component.
    const std::string field = gwy::dataField(Field());
    const std::size_t size_at = std::string("GwyDataField").size() + 1;
    uint32_t size = 0;
    for (int i = 0; i < 4; ++i)
        size |= static_cast<uint32_t>(static_cast<unsigned char>(field[size_at + i])) << (8 * i);
    const std::string cut_field = field.substr(0, size_at) + gwy::le32(size - 8) + field.substr(size_at + 4);
    const char* skipped = "BCGrid::readGwyddionFile: channel 0 skipped: ";
    const std::string none = "BCGrid::readGwyddionFile: no image channel in the file!\n";
    return {
        {"TruncatedInTheData", whole.substr(0, whole.size() - 5), false,
         "BCGrid::readGwyddionFile: File too short for its " + std::to_string(good.size()) + " bytes of components!\n"},
        {"TruncatedInTheContainerName", whole.substr(0, 9), false, "BCGrid::readGwyddionFile: not a Gwyddion file!\n"},
        {"ComponentPastItsObject", gwy::file(gwy::component("/0/data", 'o', cut_field)), false,
         "BCGrid::readGwyddionFile: damaged file at component \"/0/data\"!\n"},
        {"UnknownComponentType", gwy::file(gwy::component("/0/odd", 'x', "1234") + good), false,
         "BCGrid::readGwyddionFile: damaged file at component \"/0/odd\"!\n"},
        {"ArrayCountPastTheEnd", gwy::file(gwy::component("/0/curve", 'D', gwy::le32(1u << 30)) + good), false,
         "BCGrid::readGwyddionFile: damaged file at component \"/0/curve\"!\n"},
        {"NotAContainer", "GWYP" + gwy::dataField(Field()), false, "BCGrid::readGwyddionFile: not a Gwyddion file!\n"},
        {"NoChannel", gwy::file(gwy::component("/0/data/title", 's', gwy::text("Height"))), false, none},
        {"SamplesDoNotMatchCounts", gwy::file(gwy::channel(0, three_samples)), false,
         skipped + std::string("its samples do not match its counts\n") + none},
        {"NoColumns", gwy::file(gwy::channel(0, no_columns)), false,
         skipped + std::string("bad sample counts\n") + none},
        {"SampleNotANumber", gwy::file(gwy::channel(0, not_a_number)), false,
         skipped + std::string("it holds samples that are no numbers or out of range\n") + none},
        {"SampleBeyondFloats", gwy::file(gwy::channel(0, too_large)), false,
         skipped + std::string("it holds samples that are no numbers or out of range\n") + none},
        // The grid holds one lattice: a channel of another size is left out.
        {"SecondChannelOfAnotherLattice", gwy::file(good + gwy::channel(1, wide, "Wide")), true,
         "BCGrid::readGwyddionFile: channel 1 skipped: its lattice differs from the first channel's\n"},
    };
}

class GwyddionDamaged : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(GwyddionDamaged, RefusedOrReadWithOneLinePerFault)
{
    const DamagedCase& c = GetParam();
    auto loaded = loadBytes("scan.gwy", c.bytes);
    EXPECT_EQ(loaded->ok(), c.loads);
    EXPECT_EQ(loaded->err.substr(0, c.message.size()), c.message);
    const std::string rest = loaded->err.substr(std::min(c.message.size(), loaded->err.size()));
    if (c.loads)
        EXPECT_EQ(rest, "");
    else
        EXPECT_EQ(rest.rfind("Error! BCGrid::loadFile: Could not read data from", 0), 0u) << rest;
    EXPECT_EQ(planesOf(loaded->grid).size(), c.loads ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Gwyddion, GwyddionDamaged, ::testing::ValuesIn(damagedCases()),
                         [](const ::testing::TestParamInfo<DamagedCase>& info) { return info.param.name; });

}  // namespace
