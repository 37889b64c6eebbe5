// What loading leaves beside the planes: the Surfer blank samples, whether the
// file gave a physical size (calibrated), and the channel list the programs
// show and choose from (summaries, choosing one, the names for messages).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "GridChannels.h"
#include "ReaderKit.h"
#include "fixtures.h"
#include "ibwtiff_fixtures.h"

namespace {

using namespace fixtures;

const std::string kRealFiles = std::string(ORVISK_REALFILES) + "/";
constexpr double kBlank = 1.70141e38;

// A binary Surfer grid of nx by ny samples over 0 .. 10 in x and y, as
// doubles or, as other software writes it, floats.
std::string surferBinary(int nx, int ny, const std::vector<double>& values, bool floats)
{
    std::string out = "DSBB";
    putLE16(out, static_cast<uint16_t>(nx));
    putLE16(out, static_cast<uint16_t>(ny));
    for (double v : {0.0, 10.0, 0.0, 10.0, 0.0, 1.0}) putF64(out, v);
    for (double v : values) floats ? putF32(out, static_cast<float>(v)) : putF64(out, v);
    return out;
}

struct BlankCase {
    const char* name;
    const char* file_name;
    std::string bytes;
    std::vector<double> stored;       // row by row from y = 0, as the plane holds them
    std::vector<unsigned char> mask;  // empty: no blank
    double low, high;                 // the plane's range
};

void PrintTo(const BlankCase& c, std::ostream* os) { *os << c.name; }

class SurferBlanks : public ::testing::TestWithParam<BlankCase> {};

// Blanks become the lowest real height and are marked; the range is that of
// the real heights. A file without blanks is stored exactly as written.
TEST_P(SurferBlanks, AreMarkedAndFilledWithTheLowestHeight)
{
    const BlankCase& c = GetParam();
    const auto loaded = loadBytes(c.file_name, c.bytes);
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    const BCGrid& grid = loaded->grid;
    const BCPlane& plane = *grid.firstPlane();
    std::vector<double> stored;
    for (int y = 0; y < grid.num_y; ++y)
        for (int x = 0; x < grid.num_x; ++x) stored.push_back(plane.value(x, y));
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(grid.blank_mask, c.mask);
    EXPECT_EQ(plane.min_value, c.low);
    EXPECT_EQ(plane.max_value, c.high);
}

INSTANTIATE_TEST_SUITE_P(
    Grids, SurferBlanks,
    ::testing::Values(
        BlankCase{"TextAsSurferWritesIt",
                  "text.grd",
                  "DSAA\n3 2\n0 20\n0 10\n0 1.70141e+038\n-2 5 1.70141e+038\n7 1.70141e38 4\n",
                  {-2, 5, -2, 7, -2, 4},
                  {0, 0, 1, 0, 1, 0},
                  -2,
                  7},
        BlankCase{"BinaryDoubles",
                  "doubles.grd",
                  surferBinary(2, 2, {3, kBlank, 1.5, 9}, false),
                  {3, 1.5, 1.5, 9},
                  {0, 1, 0, 0},
                  1.5,
                  9},
        BlankCase{"BinaryFloats",
                  "floats.grd",
                  surferBinary(2, 2, {kBlank, 2, 6, kBlank}, true),
                  {2, 2, 6, 2},
                  {1, 0, 0, 1},
                  2,
                  6},
        BlankCase{"EveryNodeBlank", "blank.grd", surferBinary(2, 1, {kBlank, kBlank}, false), {0, 0}, {1, 1}, 0, 0},
        BlankCase{"NoBlankStaysAsWritten",
                  "plain.grd",
                  surferBinary(3, 1, {-1e30, 0.125, 1.7e38}, false),
                  {static_cast<float>(-1e30), 0.125, static_cast<float>(1.7e38)},
                  {},
                  -1e30,
                  1.7e38},
        // The native grid formats have no blank value.
        BlankCase{"NativeTextKeepsTheValue",
                  "native.kvla",
                  "KVLA\n2 1\n0 1\n0 1\n0 1\n\n0 0 1.70141e38\n0 0 1\n",
                  {static_cast<float>(kBlank), 1},
                  {},
                  1,
                  kBlank}),
    [](const ::testing::TestParamInfo<BlankCase>& info) { return std::string(info.param.name); });

// The three real Surfer files of one 4 x 3 grid (text of Surfer 6 and 10,
// and binary) leave node (2, 2) blank; the others have none.
TEST(SurferBlanks, RealFiles)
{
    const struct {
        const char* file;
        std::size_t blanks;
    } cases[] = {
        {"surfer/apdevelop_sample-1-surfer6.grd", 1},
        {"surfer/apdevelop_sample-1-surfer10.grd", 1},
        {"surfer/apdevelop_sample1.binary.grd", 1},
        {"surfer/gio_surfer-6-ascii.grd", 0},
        {"surfer/gdal_gsg_ascii.grd", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = kRealFiles + c.file;
        if (!std::filesystem::exists(path)) continue;
        const auto loaded = loadPath(path);
        ASSERT_TRUE(loaded->ok()) << loaded->err;
        EXPECT_EQ(loaded->grid.blankCount(), c.blanks);
        if (c.blanks == 0) continue;
        EXPECT_TRUE(loaded->grid.isBlank(2, 2));
        const ChannelSummary summary = summarizeChannel(loaded->grid, *loaded->grid.firstPlane());
        // The rows 0 1 1 2 / 2 3 3 1 / 1 3 (blank) 1 of the files.
        EXPECT_EQ(summary.sum, 18.0);
        EXPECT_EQ(summary.counted, 11u);
        EXPECT_EQ(summary.min, 0.0);
        EXPECT_EQ(summary.max, 3.0);
        EXPECT_EQ(loaded->grid.firstPlane()->value(2, 2), 0.0f);
    }
}

struct CalibrationCase {
    const char* name;
    const char* file_name;  // a fixture, or a real file under the real-file folder
    std::string bytes;      // empty: the real file
    bool calibrated;
};

void PrintTo(const CalibrationCase& c, std::ostream* os) { *os << c.name; }

class Calibration : public ::testing::TestWithParam<CalibrationCase> {};

TEST_P(Calibration, SaysWhetherTheFileGaveAPhysicalSize)
{
    const CalibrationCase& c = GetParam();
    std::unique_ptr<LoadResult> loaded;
    if (c.bytes.empty()) {
        const std::string path = kRealFiles + c.file_name;
        if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " absent";
        loaded = loadPath(path);
    } else {
        loaded = loadBytes(c.file_name, c.bytes);
    }
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    EXPECT_EQ(loaded->grid.calibrated, c.calibrated);
}

ibwfix::Wave waveWithAxisUnits(const std::string& units)
{
    ibwfix::Wave wave;
    wave.samples = {1, 2, 3, 4, 5, 6};
    wave.axis_units = units;
    return wave;
}

gwy::Field fieldWithLateralUnit(std::optional<std::string> unit)
{
    gwy::Field field;
    field.unit_xy = std::move(unit);
    return field;
}

INSTANTIATE_TEST_SUITE_P(
    Files, Calibration,
    ::testing::Values(
        CalibrationCase{"SurferGrid", "tiny.grd", "DSAA\n2 1\n0 1\n0 1\n0 1\n0 1\n", true},
        CalibrationCase{"RasterImage", "grey.pgm", netpbm16(2, 2, 1, {0, 256, 512, 768}), false},
        CalibrationCase{"IgorWaveInMetres", "m.ibw", ibwfix::igorWave5(waveWithAxisUnits("m")), true},
        CalibrationCase{"IgorWaveWithoutUnits", "none.ibw", ibwfix::igorWave5(waveWithAxisUnits("")), false},
        CalibrationCase{"GwyddionInMetres", "m.gwy", gwy::file(gwy::channel(0, fieldWithLateralUnit("m"))), true},
        CalibrationCase{"GwyddionWithoutUnit", "none.gwy", gwy::file(gwy::channel(0, fieldWithLateralUnit({}))), false},
        CalibrationCase{"GwyddionInVolts", "v.gwy", gwy::file(gwy::channel(0, fieldWithLateralUnit("V"))), false},
        CalibrationCase{"RealIgorWaveWithoutUnits", "ibw/st_10x10-one_channel_without_name.ibw", "", false},
        CalibrationCase{"RealAsylumScan", "ibw/st_spot_1-1000nm.ibw", "", true},
        CalibrationCase{"RealGwyddionWithoutUnits", "gwy/gwyfile_test.gwy", "", false},
        CalibrationCase{"RealGwyddionInMetres", "gwy/scifi_PTO_110_Virgin0001.gwy", "", true},
        CalibrationCase{"RealTiffImage", "raster/libtiff_minisblack-1c-16b.tiff", "", false},
        CalibrationCase{"RealParkTiff", "raster/nanoscopeAFM_Park_20210916_034.tiff", "", true},
        CalibrationCase{"RealNanoscope", "nanoscope/surftopo_di-5.di", "", true}),
    [](const ::testing::TestParamInfo<CalibrationCase>& info) { return std::string(info.param.name); });

// Each load sets both anew: a grid that read a Surfer file with a blank and
// then an image through readFile is uncalibrated and has no blank.
TEST(Calibration, EveryLoadSetsItAnew)
{
    TempDir dir;
    const std::string image = dir.write("grey.pgm", netpbm16(2, 1, 1, {0, 256}));
    const std::string grid_file = dir.write("blank.grd", surferBinary(2, 1, {kBlank, 1}, false));
    BCGrid grid;
    TopoFile topo;
    for (const std::string* path : {&grid_file, &image}) {
        readerkit::FileHandle file = readerkit::openFile(path->c_str(), "rb");
        ASSERT_EQ(grid.readFile(file.get(), path->c_str(), topo), 0);
    }
    EXPECT_FALSE(grid.calibrated);
    EXPECT_EQ(grid.blankCount(), 0u);
}

// Three planes of 2 x 2: "a" plain, "b" with scale 2, a blank and a NaN,
// "c" in volts.
std::unique_ptr<BCGrid> threeChannels()
{
    auto grid = std::make_unique<BCGrid>(2, 2, 0.0, 1.0, 0.0, 1.0, 1);
    const float values[3][4] = {{1, 2, 3, 4}, {-1, 100, std::numeric_limits<float>::quiet_NaN(), 5}, {0, 0, 0, 0}};
    const char* names[3] = {"a", "b", "c"};
    for (int k = 0; k < 3; ++k) {
        BCPlane* plane = grid->addNewPlane(names[k], k == 2 ? "V" : "nm", 0);
        for (int i = 0; i < 4; ++i) plane->setValue(i % 2, i / 2, values[k][i]);
    }
    grid->getPlaneByName("b")->scale = 2.0;
    grid->blank_mask = {0, 1, 0, 0};
    return grid;
}

TEST(Channels, SummariesLeaveOutBlankAndNonFiniteSamples)
{
    const auto grid = threeChannels();
    const std::vector<ChannelSummary> all = summarizeChannels(*grid);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].name, "a");
    EXPECT_EQ(all[0].sum, 1 + 3 + 4);  // (1, 0) is blank
    EXPECT_EQ(all[0].counted, 3u);
    const ChannelSummary& b = all[1];
    EXPECT_EQ(b.units, "nm");
    EXPECT_EQ(b.scale, 2.0);
    EXPECT_EQ(b.counted, 2u);  // -1 and 5; 100 is blank, NaN is no height
    EXPECT_EQ(b.min, -2.0);
    EXPECT_EQ(b.max, 10.0);
    EXPECT_EQ(b.sum, 8.0);
    EXPECT_EQ(b.mean, 4.0);
    EXPECT_EQ(b.blank, 1u);
    EXPECT_EQ(all[2].units, "V");
    EXPECT_EQ(quotedChannelNames(*grid), "\"a\", \"b\", \"c\"");
}

TEST(Channels, ChoosingOneMakesItFirstAndKeepsTheOthersInOrder)
{
    auto grid = threeChannels();
    EXPECT_FALSE(chooseChannel(*grid, "d"));
    EXPECT_FALSE(chooseChannel(*grid, "A"));  // names match exactly
    EXPECT_EQ(quotedChannelNames(*grid), "\"a\", \"b\", \"c\"");
    EXPECT_TRUE(chooseChannel(*grid, "c"));
    EXPECT_EQ(quotedChannelNames(*grid), "\"c\", \"a\", \"b\"");
    EXPECT_TRUE(chooseChannel(*grid, "c"));
    EXPECT_EQ(quotedChannelNames(*grid), "\"c\", \"a\", \"b\"");
    EXPECT_TRUE(chooseChannel(*grid, "b"));
    EXPECT_EQ(quotedChannelNames(*grid), "\"b\", \"c\", \"a\"");
    for (const BCPlane* plane = grid->firstPlane(); plane != nullptr; plane = plane->next)
        EXPECT_EQ(plane->grid, grid.get());
}

// A channel is also found by its own title (a Nanoscope layer's "Height
// Sensor"), and a comma-separated list takes the first the file has; a name
// is matched before its title, and a whole name with a comma before the list.
TEST(Channels, ChosenByTitleOrByTheFirstOfAList)
{
    struct Case {
        const char* asked;
        const char* chosen;  // null: none of them
    };
    const Case cases[] = {
        {"Height Sensor", "scan layer 2"},
        {"Phase", "scan layer 3"},
        {"Height,Phase", "scan layer 3"},
        {"  Peak Force Error , Height Sensor", "scan layer 2"},
        {"scan layer 3", "scan layer 3"},
        {"x,y", "x,y"},
        {"Height", nullptr},
        {",", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        auto grid = std::make_unique<BCGrid>(2, 2, 0.0, 1.0, 0.0, 1.0, 1);
        grid->addNewPlane("scan", "nm", 0)->channel_title = "ZSensor";
        grid->addNewPlane("scan layer 2", "nm", 0)->channel_title = "Height Sensor";
        grid->addNewPlane("scan layer 3", "deg", 0)->channel_title = "Phase";
        grid->addNewPlane("x,y", "nm", 0);
        EXPECT_EQ(chooseChannel(*grid, c.asked), c.chosen != nullptr) << c.asked;
        EXPECT_EQ(grid->firstPlane()->name(), c.chosen != nullptr ? c.chosen : "scan") << c.asked;
    }
    EXPECT_EQ(channelPreferences(" a ,, b,"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
