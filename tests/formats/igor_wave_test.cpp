// Igor binary waves written by the fixtures, loaded through loadFile in both
// byte orders: layers become named planes, line 0 is y = 0, lengths are nm.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GridFormats.h"
#include "ibwtiff_fixtures.h"
#include "IgorWave.h"
#include "fixtures.h"
#include "plane_checks.h"

using fixtures::loadBytes;
using fixtures::planeCount;

namespace {

using ibwfix::Wave;

// Checks the Igor wave reader from two tables, one of waves that must load and one of byte strings
// that must be refused. A good case pairs a fixture wave with the bounds and planes it should
// give; the test encodes it in both byte orders, loads it as scan.ibw and compares the grid. A bad
// case carries finished bytes and the message to look for, and must leave the grid without a
// plane. A last test calls the reader directly on bytes of another format.
struct WaveCase {
    const char* name;
    Wave wave;
    double min_x, max_x, min_y, max_y;
    std::vector<PlaneExpect> planes;
};

// The four numbers after the wave are min_x, max_x, min_y and max_y, and the planes follow in
// layer order. A layer is 3 x 2, so six samples belong to each plane.
std::vector<WaveCase> waveCases()
{
    std::vector<WaveCase> cases;
    {
        // The note's scan size wins over the header's spacing; each layer's
        // units come from the note, its kind of signal, or the wave.
        Wave w;
        w.dims[2] = 4;
        w.samples = {1e-9, 2e-9, 3e-9, 4e-9, 5e-9, 6e-9, 10,    20,    30,    40,    50,    60,
                     0.1,  0.2,  0.3,  0.4,  0.5,  0.6,  -1e-9, -2e-9, -3e-9, -4e-9, -5e-9, -6e-9};
        w.labels = {"HeightTrace", "NapPhaseRetrace", "UserIn0Trace", "Inputs"};
        // The sizes are in metres: 3e-07 becomes 300 nm and 2e-07 becomes 200 nm. They are
        // expected as the upper bounds themselves, with no sample step taken off.
        w.note = "ScanSize: 3e-07\rFastScanSize: 3e-07\rSlowScanSize: 2e-07\rUserIn0Unit: V\r";
        cases.push_back({"LayersNamedByTheirLabels",
                         w,
                         0,
                         300,
                         0,
                         200,
                         {{"HeightTrace", "nm", {1, 2, 3, 4, 5, 6}},
                          {"NapPhaseRetrace", "deg", {10, 20, 30, 40, 50, 60}},
                          {"UserIn0Trace", "V", {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}},
                          {"Inputs", "nm", {-1, -2, -3, -4, -5, -6}}}});
    }
    {
        Wave w;
        w.name = "topo";
        // The bounds are the origin plus one step fewer than the samples: x runs from 10 to 10 + 2
        // * 2 = 14 nm, y from -20 to -20 + 1 * 5 = -15 nm.
        w.spacing[0] = 2e-9;
        w.spacing[1] = 5e-9;
        w.origin[0] = 1e-8;
        w.origin[1] = -2e-8;
        w.samples = {1e-9, 2e-9, 3e-9, 4e-9, 5e-9, 6e-9};
        cases.push_back(
            {"TwoDimensionalWaveSpacedByItsHeader", w, 10, 14, -20, -15, {{"topo", "nm", {1, 2, 3, 4, 5, 6}}}});
    }
    {
        Wave w;
        w.type = 0x10;
        w.units = "V";
        // A third dimension of one layer must load like a plain 2-D wave, as a single plane.
        w.dims[2] = 1;
        w.samples = {-3, -2, -1, 0, 1, 32767};
        cases.push_back({"Int16CountsKeepTheirUnits", w, 0, 2, 0, 1, {{"wave0", "V", {-3, -2, -1, 0, 1, 32767}}}});
    }
    {
        Wave w;
        w.type = 4;
        // Metres become nm in double samples too: 1e-6 is expected as 1000 and 1e-12 as 0.001.
        w.samples = {1.5e-9, -2.5e-9, 0, 1e-6, 1e-12, 7e-9};
        cases.push_back({"DoubleSamples", w, 0, 2, 0, 1, {{"wave0", "nm", {1.5f, -2.5f, 0, 1000, 0.001f, 7}}}});
    }
    {
        Wave w;
        w.type = 0x48;
        w.units = "";
        w.axis_units = "";
        // Values above 127 show that the bytes are read unsigned; as a signed byte, 253 would come
        // out as -3.
        w.samples = {0, 1, 2, 253, 254, 255};
        // No length anywhere: the lattice is counted in samples.
        cases.push_back({"UnsignedBytesWithoutLengthUnits", w, 0, 2, 0, 1, {{"wave0", "", {0, 1, 2, 253, 254, 255}}}});
    }
    {
        Wave w;
        w.dims[2] = 2;
        w.units = "";
        // The samples are already in nm here, so 1 stays 1 and is not multiplied by 1e9 as metres
        // are.
        w.extended_units = "nm";
        w.samples = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        // A repeated label gets a number, so the second plane is expected as Topography2 and the
        // two can be told apart.
        w.labels = {"Topography", "Topography"};
        cases.push_back({"ExtendedUnitsAndRepeatedLabels",
                         w,
                         0,
                         2,
                         0,
                         1,
                         {{"Topography", "nm", {1, 2, 3, 4, 5, 6}}, {"Topography2", "nm", {7, 8, 9, 10, 11, 12}}}});
    }
    return cases;
}

class IgorWaves : public ::testing::TestWithParam<WaveCase> {};

TEST_P(IgorWaves, LoadInBothByteOrders)
{
    for (bool big : {false, true}) {
        // A copy, because the parameter is const and the byte order is changed on the next line.
        WaveCase c = GetParam();
        c.wave.big = big;
        auto loaded = loadBytes("scan.ibw", ibwfix::igorWave5(c.wave));
        ASSERT_TRUE(loaded->ok()) << loaded->err;
        // A good wave must load without a warning, so the error text has to be empty and not just
        // the result good.
        EXPECT_EQ(loaded->err, "");
        EXPECT_STREQ(loaded->format->name, "Igor binary wave");
        const BCGrid& grid = loaded->grid;
        EXPECT_EQ(grid.num_x, c.wave.dims[0]);
        EXPECT_EQ(grid.num_y, c.wave.dims[1]);
        EXPECT_NEAR(grid.min_x, c.min_x, 1e-9);
        EXPECT_NEAR(grid.max_x, c.max_x, 1e-9);
        EXPECT_NEAR(grid.min_y, c.min_y, 1e-9);
        EXPECT_NEAR(grid.max_y, c.max_y, 1e-9);
        expectPlanes(grid, c.planes, big ? "big-endian" : "little-endian");
    }
}

// The case names become test names, so they must be unique and hold just letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Fixtures, IgorWaves, ::testing::ValuesIn(waveCases()),
                         [](const ::testing::TestParamInfo<WaveCase>& info) { return info.param.name; });

struct RefusedWave {
    const char* name;
    std::string bytes;
    std::string message;
};

// Takes the bytes by value, so the caller's string stays whole. The position must lie inside the
// string.
std::string damaged(std::string bytes, std::size_t at, char value)
{
    bytes[at] = value;
    return bytes;
}

// Each altered wave starts again from the same good image, so one case's damage can't leak into
// the next and hide which check refused it.
std::vector<RefusedWave> refusedWaves()
{
    Wave image;
    image.samples = {1, 2, 3, 4, 5, 6};
    const std::string prefix = "readIgorWave(): ";
    std::vector<RefusedWave> cases;
    cases.push_back(
        {"Version2", ibwfix::igorWave2(false, {5, 4, 3, 2, 1}), prefix + "scan.ibw is a 1-D wave, not an image\n"});
    cases.push_back({"Version2BigEndian", ibwfix::igorWave2(true, {5, 4, 3, 2, 1}),
                     prefix + "scan.ibw is a 1-D wave, not an image\n"});
    Wave w = image;
    // Six points along x and none along y keep the sample count at 6, so the number of dimensions
    // is what is wrong here.
    w.dims[0] = 6;
    w.dims[1] = 0;
    cases.push_back({"Version5OneDimension", ibwfix::igorWave5(w), prefix + "scan.ibw is a 1-D wave, not an image\n"});
    w = image;
    w.type = 0;
    cases.push_back({"TextWave", ibwfix::igorWave5(w), prefix + "scan.ibw is a text wave, not an image\n"});
    w = image;
    w.type = 3;
    cases.push_back({"ComplexWave", ibwfix::igorWave5(w), prefix + "scan.ibw holds complex numbers, not heights\n"});
    w = image;
    // The message prints the type in decimal: 0x30 is 48.
    w.type = 0x30;
    cases.push_back({"UnknownType", ibwfix::igorWave5(w), prefix + "unknown wave type 48\n"});
    w = image;
    w.dims[2] = 1;
    w.dims[3] = 2;
    cases.push_back({"FourDimensions", ibwfix::igorWave5(w),
                     prefix + "scan.ibw is a 4-D wave; only 2-D and 3-D waves are images\n"});
    w = image;
    // The message shows a third count of 0 because a plain 2-D wave leaves that dimension at zero.
    w.dims[0] = 40000;
    cases.push_back({"SideTooLong", ibwfix::igorWave5(w),
                     prefix + "wave of 40000 x 2 x 0 points is out of range (sides 1 .. 32767)\n"});
    w = image;
    w.dims[0] = 30000;
    w.dims[1] = 30000;
    // Each side is within 32767, but 30000 * 30000 * 8 is 7.2e9 samples. That is more than 32 bits
    // can count, so a narrow product would wrap and could pass for a small file.
    w.dims[2] = 8;
    cases.push_back(
        {"CountsExceedFile", ibwfix::igorWave5(w), prefix + "file too short for its 30000 x 30000 x 8 samples\n"});
    w = image;
    w.note = "ScanSize: 1e-6\r";
    std::string cut = ibwfix::igorWave5(w);
    // Taking off the last three bytes leaves the samples complete and cuts the text stored after
    // them.
    cut.resize(cut.size() - 3);
    cases.push_back({"EndsInsideNote", cut, prefix + "scan.ibw ends inside its note or labels\n"});
    // A wrong checksum: no wave, and no picture either (the image library
    // reports first).
    cases.push_back({"BadChecksum", damaged(ibwfix::igorWave5(image), 100, 'x'),
                     "Error! BCGrid::readFile: Unable to load file \n    Bad magic number ("});
    return cases;
}

class RefusedWaves : public ::testing::TestWithParam<RefusedWave> {};

TEST_P(RefusedWaves, FailWithOneLine)
{
    const RefusedWave& c = GetParam();
    auto loaded = loadBytes("scan.ibw", c.bytes);
    EXPECT_FALSE(loaded->ok());
    EXPECT_EQ(loaded->grid.firstPlane(), nullptr);
    // The message is searched for rather than compared, since other lines may stand around it.
    EXPECT_NE(loaded->err.find(c.message), std::string::npos) << loaded->err;
    EXPECT_EQ(loaded->out, "");
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RefusedWaves, ::testing::ValuesIn(refusedWaves()),
                         [](const ::testing::TestParamInfo<RefusedWave>& info) { return info.param.name; });

// Called directly on bytes that are no wave, the reader says so and adds nothing.
TEST(IgorWaveReader, RefusesForeignBytes)
{
    const std::string png = "\x89PNG\r\n\x1a\n and more bytes";
    BCGrid grid;
    ::testing::internal::CaptureStderr();
    const int result = readIgorWave(grid, reinterpret_cast<const unsigned char*>(png.data()), png.size(), "x.png");
    // Reading the captured text also ends the capture, so it can be done once per capture.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "readIgorWave(): x.png is not an Igor binary wave\n");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(grid.firstPlane(), nullptr);
}

}  // namespace
