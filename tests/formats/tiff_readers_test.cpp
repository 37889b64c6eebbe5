// JPK and Park TIFFs written by the fixtures, loaded through loadFile: the
// data pages or private tags become planes, the preview never does, and a
// TIFF that is neither still goes to the raster importer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GridFormats.h"
#include "ibwtiff_fixtures.h"
#include "JpkTiff.h"
#include "fixtures.h"
#include "ParkTiff.h"
#include "plane_checks.h"

using fixtures::loadBytes;
using fixtures::planeCount;

namespace {

using ibwfix::JpkChannel;
using ibwfix::JpkScan;
using ibwfix::ParkScan;

// Six counts for a 3 x 2 image. The expected planes show one count worth 1 nm, and the offset adds
// 2 nm, so 1 becomes 3 and -4 becomes -2. The sign change between the rows makes a swapped row
// order visible.
JpkChannel heightChannel(int retrace)
{
    JpkChannel c;
    c.id = "height";
    c.title = "Height";
    c.retrace = retrace;
    c.raw = {1, 2, 3, -4, -5, -6};
    c.offset = 2e-9;
    return c;
}

// ------------------------------------------------------------------ JPK

struct JpkCase {
    // Becomes part of the gtest test name, so it must be unique in its suite and hold only
    // letters, digits and underscores.
    const char* name;
    JpkScan scan;
    std::vector<PlaneExpect> planes;
    // Compared with the whole error text of a load that succeeds, so an empty string demands that
    // nothing was reported.
    std::string warning;
};

// Builds the cases by changing one scan step by step. push_back copies it, so later edits leave
// earlier cases alone, but a field stays set until it is overwritten or the scan is reset.
std::vector<JpkCase> jpkCases()
{
    std::vector<JpkCase> cases;
    JpkScan scan;
    // The same data twice, differing only in the retrace flag: the second plane must differ in its
    // title suffix alone.
    scan.channels = {heightChannel(0), heightChannel(1)};
    cases.push_back({"TraceAndRetrace",
                     scan,
                     {{"Height", "nm", {3, 4, 5, -2, -3, -4}}, {"Height (retrace)", "nm", {3, 4, 5, -2, -3, -4}}},
                     ""});
    // Same counts as before, with the two rows expected in exchanged order: -2, -3, -4 now come
    // first. Order within a row stays.
    scan.reflect = 1;
    scan.channels = {heightChannel(0)};
    cases.push_back({"ReflectedGridTurnsTheRowsOver", scan, {{"Height", "nm", {-2, -3, -4, 3, 4, 5}}}, ""});

    // Clears the reflect flag, which would otherwise turn over the planes of the cases below.
    scan = JpkScan();
    JpkChannel phase = heightChannel(0);
    phase.id = "phase";
    phase.title = "Lock-In Phase";
    phase.slot = "degrees";
    phase.unit = "deg";
    // Multiplier first, then offset: 1 * 0.5 + 1 = 1.5 and -4 * 0.5 + 1 = -1. Degrees come through
    // without the factor that turns metres into nm.
    phase.multiplier = 0.5;
    phase.offset = 1.0;
    JpkChannel error = heightChannel(1);
    error.id = "error";
    error.title = "";  // no fancy name: the channel's own
    // With this scaling the raw counts are expected back as they are, with an empty unit.
    error.scaling = "NullScaling";
    JpkChannel amplitude = heightChannel(0);
    amplitude.id = "amplitude";
    amplitude.title = "Amplitude";
    amplitude.bits = 16;
    // Both ends of the signed 16-bit range, and -1 to catch samples read as unsigned: 32767 * 1e-3
    // = 32.767 and -32768 * 1e-3 = -32.768.
    amplitude.raw = {-1, 0, 1, 2, 32767, -32768};
    amplitude.slot = "volts";
    amplitude.unit = "V";
    amplitude.multiplier = 1e-3;
    amplitude.offset = 0.0;
    scan.channels = {phase, error, amplitude};
    cases.push_back({"ChannelsInTheirOwnUnits",
                     scan,
                     {{"Lock-In Phase", "deg", {1.5f, 2, 2.5f, -1, -1.5f, -2}},
                      {"error (retrace)", "", {1, 2, 3, -4, -5, -6}},
                      {"Amplitude", "V", {-1e-3f, 0, 1e-3f, 2e-3f, 32.767f, -32.768f}}},
                     ""});

    // Four samples at width 2 make a 2 x 2 channel. It must come second, because the first channel
    // sets the size the others are held to. The load still succeeds with the remaining plane, and
    // the mismatch is only a warning.
    JpkChannel smaller = heightChannel(1);
    smaller.width = 2;
    smaller.raw = {1, 2, 3, 4};
    scan.channels = {heightChannel(0), smaller};
    cases.push_back({"ChannelOfAnotherSizeLeftOut",
                     scan,
                     {{"Height", "nm", {3, 4, 5, -2, -3, -4}}},
                     "readJpkTiff(): channel height is 2 x 2, not 3 x 2 like the first; left out\n"});
    return cases;
}

class JpkFiles : public ::testing::TestWithParam<JpkCase> {};

TEST_P(JpkFiles, LoadInBothByteOrders)
{
    for (bool big : {true, false}) {
        // A copy, because GetParam() returns a const reference and the byte order is set here for
        // each pass.
        JpkCase c = GetParam();
        c.scan.big = big;
        auto loaded = loadBytes("scan.jpk", ibwfix::jpkFile(c.scan));
        const std::string where = big ? "big-endian" : "little-endian";
        ASSERT_TRUE(loaded->ok()) << loaded->err;
        EXPECT_STREQ(loaded->format->name, "JPK image");
        EXPECT_EQ(loaded->err, c.warning);
        EXPECT_EQ(loaded->grid.num_x, 3);
        EXPECT_EQ(loaded->grid.num_y, 2);
        // One set of extents serves every case, the reflected one included, so a new case must
        // keep the fixture's default origin and scan lengths as well as a 3 x 2 first channel.
        EXPECT_DOUBLE_EQ(loaded->grid.min_x, 1000);
        EXPECT_DOUBLE_EQ(loaded->grid.max_x, 1300);
        EXPECT_DOUBLE_EQ(loaded->grid.min_y, 2000);
        EXPECT_DOUBLE_EQ(loaded->grid.max_y, 2200);
        expectPlanes(loaded->grid, c.planes, where);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, JpkFiles, ::testing::ValuesIn(jpkCases()),
                         [](const ::testing::TestParamInfo<JpkCase>& info) { return info.param.name; });

// ----------------------------------------------------------------- Park

struct ParkCase {
    const char* name;
    ParkScan scan;
    std::string units;
    std::vector<float> values;
    std::string warning;
};

// As in the JPK list, one scan is edited between cases and reset where its settings must not carry
// over.
std::vector<ParkCase> parkCases()
{
    std::vector<ParkCase> cases;
    ParkScan p;
    // The defaults scale by -2 and the unit is micrometres, so 1 becomes -2 um = -2000 nm. The
    // sample 6.5 would lose its fraction if read as an integer.
    p.raw = {1, 2, 3, 4, 5, 6.5};
    cases.push_back({"FloatMicrometres", p, "nm", {-2000, -4000, -6000, -8000, -10000, -13000}, ""});
    // Only the byte order of the TIFF structure changes. The contents of the private tags stay
    // little-endian, so the expected values are the same as above.
    p.big_tiff_order = true;
    cases.push_back({"BigEndianTiffLittleEndianTags", p, "nm", {-2000, -4000, -6000, -8000, -10000, -13000}, ""});
    p = ParkScan();
    p.version = 1;
    // The offset is added before scaling: (-1 + 10) * -2 = -18 um = -18000 nm. Scaling first would
    // give a different number.
    p.z_offset = 10;
    p.raw = {-32768, -1, 0, 1, 2, 32767};
    cases.push_back({"Version1Int16WithOffset", p, "nm", {65516000, -18000, -20000, -22000, -24000, -65554000}, ""});
    p = ParkScan();
    p.sample_type = 1;
    p.z_unit = "nm";
    // Gain and scale cancel, 0.5 * 2 = 1, so the samples come back unchanged. 100000 does not fit
    // in 16 bits and so needs the full 32-bit read.
    p.gain = 0.5;
    p.z_scale = 2;
    p.raw = {-100000, 0, 7, 8, 9, 100000};
    cases.push_back({"Int32Nanometres", p, "nm", {-100000, 0, 7, 8, 9, 100000}, ""});
    // Keeps the samples and scaling of the case above. The expected values are in the same order
    // despite swap_xy, since the reader warns rather than transposes. The two warnings are
    // compared as one string, so their order matters.
    p.z_unit = "deg";
    p.swap_xy = 1;
    p.spacing_regions = 2;
    cases.push_back({"PhaseInDegreesWithWarnings",
                     p,
                     "deg",
                     {-100000, 0, 7, 8, 9, 100000},
                     "readParkTiff(): scan.tiff: fast axis is y; read as if it were x\n"
                     "readParkTiff(): scan.tiff: pixel spacing varies by region; read as if uniform\n"});
    return cases;
}

class ParkFiles : public ::testing::TestWithParam<ParkCase> {};

TEST_P(ParkFiles, LoadTheDataOfTheirPrivateTags)
{
    const ParkCase& c = GetParam();
    auto loaded = loadBytes("scan.tiff", ibwfix::parkFile(c.scan));
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    EXPECT_STREQ(loaded->format->name, "Park TIFF");
    // Checked even though the load succeeded: warnings arrive in err without making ok() false.
    EXPECT_EQ(loaded->err, c.warning);
    EXPECT_EQ(loaded->grid.num_x, 3);
    EXPECT_EQ(loaded->grid.num_y, 2);
    EXPECT_DOUBLE_EQ(loaded->grid.min_x, 500);
    EXPECT_DOUBLE_EQ(loaded->grid.max_x, 3000);
    EXPECT_DOUBLE_EQ(loaded->grid.min_y, -1000);
    EXPECT_DOUBLE_EQ(loaded->grid.max_y, 500);
    expectPlanes(loaded->grid, {{"Topography", c.units, c.values}}, c.name);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ParkFiles, ::testing::ValuesIn(parkCases()),
                         [](const ::testing::TestParamInfo<ParkCase>& info) { return info.param.name; });

// --------------------------------------------------------------- refusals

struct RefusedTiff {
    const char* name;
    std::string file_name;
    std::string bytes;
    // Matched against the start of the error text, so further text may follow it.
    std::string message;
};

std::vector<RefusedTiff> refusedTiffs()
{
    std::vector<RefusedTiff> cases;
    // A default scan has no channels, which is the whole of the first case.
    JpkScan jpk;
    cases.push_back({"JpkWithoutChannels", "scan.jpk", ibwfix::jpkFile(jpk),
                     "readJpkTiff(): scan.jpk holds no channel it can read\n"});
    jpk.channels = {heightChannel(0)};
    jpk.u = 0.0;
    cases.push_back({"JpkWithoutScanLength", "scan.jpk", ibwfix::jpkFile(jpk),
                     "readJpkTiff(): scan.jpk has no positive scan lengths\n"});

    ParkScan park;
    park.raw = {1, 2, 3, 4, 5, 6};
    // Each case edits a copy, so park stays a valid 3 x 2 scan and a refusal comes from the one
    // field changed.
    ParkScan p = park;
    p.image_type = 1;
    cases.push_back({"ParkLineProfile", "scan.tiff", ibwfix::parkFile(p),
                     "readParkTiff(): scan.tiff is a line profile, not an image\n"});
    p.image_type = 2;
    cases.push_back({"ParkSpectroscopy", "scan.tiff", ibwfix::parkFile(p),
                     "readParkTiff(): scan.tiff is a spectroscopy file, not an image\n"});
    p = park;
    // Six 4-byte samples need 24 bytes, so 20 falls one sample short.
    p.data_bytes = 20;
    cases.push_back({"ParkDataShorterThanImage", "scan.tiff", ibwfix::parkFile(p),
                     "readParkTiff(): data of 20 bytes do not hold 3 x 2 samples\n"});
    p = park;
    // Each count is within the 32767 limit, so the data size has to refuse it. The image would
    // need 30000 * 30000 * 4 = 3,600,000,000 bytes, more than a signed 32-bit integer can hold.
    p.nx = 30000;
    p.ny = 30000;
    cases.push_back({"ParkCountsExceedData", "scan.tiff", ibwfix::parkFile(p),
                     "readParkTiff(): data of 24 bytes do not hold 30000 x 30000 samples\n"});
    p = park;
    // Zero is refused by the range check, which must come before the data size check: no samples
    // would fit in any data.
    p.nx = 0;
    cases.push_back({"ParkZeroWidth", "scan.tiff", ibwfix::parkFile(p),
                     "readParkTiff(): image size 0 x 2 is outside 1 .. 32767\n"});
    p = park;
    p.sample_type = 7;
    cases.push_back(
        {"ParkUnknownSampleType", "scan.tiff", ibwfix::parkFile(p), "readParkTiff(): unknown sample type 7\n"});
    p = park;
    p.version_tag = 0x01000003;
    cases.push_back({"ParkUnknownVersion", "scan.tiff", ibwfix::parkFile(p),
                     "readParkTiff(): scan.tiff is of a version it does not know (0x1000003)\n"});
    p = park;
    p.header_bytes = 400;
    cases.push_back({"ParkShortHeader", "scan.tiff", ibwfix::parkFile(p),
                     "readParkTiff(): scan.tiff has no complete image header\n"});
    return cases;
}

class RefusedTiffs : public ::testing::TestWithParam<RefusedTiff> {};

// A vendor TIFF that cannot be read fails: its preview is never taken instead.
TEST_P(RefusedTiffs, FailWithOneLineAndNoPicture)
{
    const RefusedTiff& c = GetParam();
    auto loaded = loadBytes(c.file_name, c.bytes);
    EXPECT_FALSE(loaded->ok());
    EXPECT_EQ(loaded->grid.firstPlane(), nullptr);
    // rfind with start 0 can match only at the beginning, which makes this a prefix test.
    EXPECT_EQ(loaded->err.rfind(c.message, 0), 0u) << loaded->err;
    EXPECT_EQ(loaded->err.find("hfb_ImgMagic"), std::string::npos) << loaded->err;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RefusedTiffs, ::testing::ValuesIn(refusedTiffs()),
                         [](const ::testing::TestParamInfo<RefusedTiff>& info) { return info.param.name; });

// A TIFF without the private tags of either vendor is a picture, in both byte orders.
TEST(PlainTiff, StillGoesToTheRasterImporter)
{
    // The explicit length 4 below is needed because the pixel string begins with a zero byte,
    // where a plain C string would end.
    for (bool big : {false, true}) {
        // 8-bit grey, widened to 16 bits by the image library.
        const ibwfix::Directory page = ibwfix::greyPreview(std::string("\x00\x40\x80\xff", 4));
        auto loaded = loadBytes("picture.tif", ibwfix::tiffFile(big, {page}));
        ASSERT_TRUE(loaded->ok()) << loaded->err;
        EXPECT_STREQ(loaded->format->name, "raster image");
        ASSERT_EQ(planeCount(loaded->grid), 1);
        // Image row 0 (the top) is the highest y.
        EXPECT_FLOAT_EQ(loaded->grid.firstPlane()->value(1, 1), 0x4040 / 256.0f);
        EXPECT_FLOAT_EQ(loaded->grid.firstPlane()->value(1, 0), 0xffff / 256.0f);
    }
}

// Called directly on bytes of another family, each reader refuses them.
TEST(TiffReaders, RefuseForeignBytes)
{
    JpkScan jpk;
    jpk.channels = {heightChannel(0)};
    ParkScan park;
    park.raw = {1, 2, 3, 4, 5, 6};
    const std::string jpk_bytes = ibwfix::jpkFile(jpk), park_bytes = ibwfix::parkFile(park);
    const auto bytes = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    // Shared by both calls, so the last check covers a plane left behind by either reader.
    BCGrid grid;
    ::testing::internal::CaptureStderr();
    // The readers are called without loadFile here, so their messages are taken from stderr, in
    // call order.
    EXPECT_EQ(readJpkTiff(grid, bytes(park_bytes), park_bytes.size(), "p.tiff"), -1);
    EXPECT_EQ(readParkTiff(grid, bytes(jpk_bytes), jpk_bytes.size(), "j.jpk"), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "readJpkTiff(): p.tiff is not a JPK image\nreadParkTiff(): j.jpk is not a Park image\n");
    EXPECT_EQ(grid.firstPlane(), nullptr);
}

}  // namespace
