// The Nanonis reader on small scans built here: line order by scan direction,
// mirrored backward lines, the frame's centre and angle, units, interrupted
// scans, and damaged headers refused with one line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "fixtures.h"

namespace {

using namespace fixtures;
using sxm::Scan;

struct DirectionCase {
    const char* name;
    std::string dir;
    // Rows of the forward and the backward plane from y = 0 up.
    std::vector<std::vector<double>> forward, backward;
};

void PrintTo(const DirectionCase& c, std::ostream* os) { *os << c.name; }

// An upward scan starts at the bottom line, a downward one at the top line;
// backward lines run right to left in the file.
const DirectionCase kDirectionCases[] = {
    {"Up", "up", {{1, 2, 3}, {4, 5, 6}}, {{9, 8, 7}, {12, 11, 10}}},
    {"Down", "down", {{4, 5, 6}, {1, 2, 3}}, {{12, 11, 10}, {9, 8, 7}}},
    {"NotGiven", "", {{4, 5, 6}, {1, 2, 3}}, {{12, 11, 10}, {9, 8, 7}}},
};

class NanonisDirection : public ::testing::TestWithParam<DirectionCase> {};

TEST_P(NanonisDirection, LinesAndMirroredBackwardImage)
{
    const DirectionCase& c = GetParam();
    Scan scan;
    scan.dir = c.dir;
    auto loaded = loadBytes("scan.sxm", sxm::file(scan, sxm::counting(12)));
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    EXPECT_EQ(loaded->err, "");
    ASSERT_NE(loaded->format, nullptr);
    EXPECT_STREQ(loaded->format->name, "Nanonis SXM");
    const auto planes = planesOf(loaded->grid);
    ASSERT_EQ(planes.size(), 2u);
    EXPECT_EQ(planes[0]->name(), "Z forward");
    EXPECT_EQ(planes[1]->name(), "Z backward");
    for (int p = 0; p < 2; ++p) {
        const auto& rows = p == 0 ? c.forward : c.backward;
        EXPECT_EQ(planes[p]->units(), "nm");
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x)
                EXPECT_NEAR(planes[p]->value(x, y), rows[y][x], 1e-5) << planes[p]->name() << " at " << x << ", " << y;
    }
}

INSTANTIATE_TEST_SUITE_P(Nanonis, NanonisDirection, ::testing::ValuesIn(kDirectionCases),
                         [](const ::testing::TestParamInfo<DirectionCase>& info) { return info.param.name; });

// SCAN_OFFSET is the centre of the frame; the extents are node centres, so a
// 3-sample side of 3 nm spans 2 nm.
TEST(Nanonis, FrameCentreAndAngle)
{
    Scan scan;
    auto loaded = loadBytes("scan.sxm", sxm::file(scan, sxm::counting(12)));
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    EXPECT_NEAR(loaded->grid.min_x, 9.0, 1e-9);
    EXPECT_NEAR(loaded->grid.max_x, 11.0, 1e-9);
    EXPECT_NEAR(loaded->grid.min_y, -20.5, 1e-9);
    EXPECT_NEAR(loaded->grid.max_y, -19.5, 1e-9);
    EXPECT_DOUBLE_EQ(loaded->grid.scan_angle, 30.0);

    scan.offset.reset();
    scan.angle.reset();
    loaded = loadBytes("scan.sxm", sxm::file(scan, sxm::counting(12)));
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    EXPECT_NEAR(loaded->grid.min_x, -1.0, 1e-9);
    EXPECT_NEAR(loaded->grid.max_x, 1.0, 1e-9);
    EXPECT_NEAR(loaded->grid.min_y, -0.5, 1e-9);
    EXPECT_NEAR(loaded->grid.max_y, 0.5, 1e-9);
    EXPECT_DOUBLE_EQ(loaded->grid.scan_angle, 0.0);
}

// Only metres become nm; a channel stored in one direction gives one plane.
TEST(Nanonis, ChannelsDirectionsAndUnits)
{
    Scan scan;
    scan.channels = {{"Z", "m", "both"}, {"Current", "A", "forward"}, {"Bias", "V", "backward"}};
    std::vector<float> samples = sxm::counting(12);
    for (float v : {1e-12f, 2e-12f, 3e-12f, 4e-12f, 5e-12f, 6e-12f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f})
        samples.push_back(v);
    auto loaded = loadBytes("scan.sxm", sxm::file(scan, samples));
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    const auto planes = planesOf(loaded->grid);
    ASSERT_EQ(planes.size(), 4u);
    const char* names[] = {"Z forward", "Z backward", "Current forward", "Bias backward"};
    const char* units[] = {"nm", "nm", "A", "V"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(planes[i]->name(), names[i]);
        EXPECT_EQ(planes[i]->units(), units[i]);
    }
    EXPECT_FLOAT_EQ(planes[2]->value(0, 0), 1e-12f);
    EXPECT_FLOAT_EQ(planes[3]->value(0, 0), 3.0f);
}

// Lines the scan never reached hold NaN: they take the mean of the scanned
// samples (an image with none takes 0), with one line for the whole file.
TEST(Nanonis, InterruptedScanFilledWithTheMean)
{
    Scan scan;
    scan.channels = {{"Z", "m", "forward"}, {"Current", "A", "forward"}};
    const float nan = std::nanf("");
    auto loaded =
        loadBytes("scan.sxm", sxm::file(scan, {1e-9f, 2e-9f, 6e-9f, nan, nan, nan, nan, nan, nan, nan, nan, nan}));
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    EXPECT_EQ(loaded->err,
              "BCGrid::readNanonisFile: WARNING: 9 samples the scan never reached set to the mean of their image\n");
    const auto planes = planesOf(loaded->grid);
    ASSERT_EQ(planes.size(), 2u);
    EXPECT_NEAR(planes[0]->value(2, 0), 6.0, 1e-5);
    for (int x = 0; x < 3; ++x) {
        EXPECT_NEAR(planes[0]->value(x, 1), 3.0, 1e-5);
        EXPECT_EQ(planes[1]->value(x, 1), 0.0f);
    }
    EXPECT_NEAR(planes[0]->min_value, 1.0, 1e-5);
    EXPECT_NEAR(planes[0]->max_value, 6.0, 1e-5);
}

// Version 1 files give the line count first.
TEST(Nanonis, VersionOneGivesLinesFirst)
{
    Scan scan;
    scan.version = "1";
    scan.nx = 2;
    scan.ny = 3;
    auto loaded = loadBytes("scan.sxm", sxm::file(scan, sxm::counting(12)));
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    EXPECT_EQ(loaded->grid.num_x, 3);
    EXPECT_EQ(loaded->grid.num_y, 2);
}

// Slices saved from a grid measurement hold one image per channel even where
// DATA_INFO says "both"; they have no acquisition time or a scan time of NaN.
TEST(Nanonis, GridSlicesHoldOneImagePerChannel)
{
    Scan no_time, nan_time;
    no_time.acq_time = "N/A";
    nan_time.scan_time = "NaN NaN";
    for (const Scan& scan : {no_time, nan_time}) {
        std::vector<float> samples = sxm::counting(12);
        samples.resize(6);
        auto loaded = loadBytes("slice.sxm", sxm::file(scan, samples));
        ASSERT_TRUE(loaded->ok()) << loaded->err;
        const auto planes = planesOf(loaded->grid);
        ASSERT_EQ(planes.size(), 1u);
        EXPECT_EQ(planes[0]->name(), "Z forward");
    }
}

struct RefusedCase {
    const char* name;
    std::string bytes;
    std::string message;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

std::vector<RefusedCase> refusedCases()
{
    const std::vector<float> both = sxm::counting(12);
    const std::string good = sxm::file(Scan(), both);
    Scan flat, integers, sideways, no_rows, no_range;
    flat.nx = 0;
    integers.type = "INT MSBFIRST";
    sideways.channels = {{"Z", "m", "sideways"}};
    no_rows.channels.clear();
    no_range.range = "0 2E-9";
    const std::string header = sxm::header(Scan());
    std::string no_pixels = good;
    no_pixels.replace(no_pixels.find(":SCAN_PIXELS:"), 13, ":SCAN_PIXEL:");
    const std::string prefix = "BCGrid::readNanonisFile: ";
    return {
        {"TruncatedInTheSamples", good.substr(0, good.size() - 1),
         prefix + "File too short for its 2 images of 3 x 2 samples!\n"},
        {"TruncatedInTheHeader", header.substr(0, header.size() - 20), prefix + "not a Nanonis scan file!\n"},
        {"NoDataMark", header.substr(0, header.size() - 1) + "\x05" + good.substr(header.size()),
         prefix + "not a Nanonis scan file!\n"},
        {"NoPixelCounts", no_pixels, prefix + "no usable :SCAN_PIXELS: in the header!\n"},
        {"NoColumns", sxm::file(flat, both), prefix + "Bad sample counts 0 x 2!\n"},
        {"NoScanRange", sxm::file(no_range, both), prefix + "no usable :SCAN_RANGE: in the header!\n"},
        {"IntegerSamples", sxm::file(integers, both), prefix + "samples of type \"INT MSBFIRST\" are not supported!\n"},
        {"UnknownDirection", sxm::file(sideways, both),
         prefix + "channel \"Z\" has an unknown direction \"sideways\"!\n"},
        {"NoChannel", sxm::file(no_rows, both), prefix + "no channel in DATA_INFO!\n"},
    };
}

class NanonisRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(NanonisRefused, OneLineAndNoPlane)
{
    const RefusedCase& c = GetParam();
    auto loaded = loadBytes("scan.sxm", c.bytes);
    EXPECT_FALSE(loaded->ok());
    EXPECT_EQ(loaded->err.substr(0, c.message.size()), c.message);
    EXPECT_EQ(loaded->err.rfind("Error! BCGrid::loadFile: Could not read data from", c.message.size()),
              c.message.size())
        << loaded->err;
    EXPECT_EQ(loaded->grid.firstPlane(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Nanonis, NanonisRefused, ::testing::ValuesIn(refusedCases()),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

}  // namespace
