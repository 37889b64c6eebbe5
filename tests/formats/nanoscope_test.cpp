// Nanoscope readers: key matching, sample conversion, the header parser's
// branches and refusals, layer naming and units, text samples and the
// headerless type-7 file.
#include <ostream>
#include <gtest/gtest.h>

#include <cmath>

#include "fixtures.h"
#include "Nanoscope.h"

namespace {

using namespace fixtures;

// Tests the Nanoscope readers from the key comparison and count conversion up to whole files.
// Small builders put header lists and samples together, loadBytes runs them through the loader,
// and the tests check units, values, extents and messages. Tables drive the Z scale forms, the
// sample widths and the damaged files. The expected values mostly follow one rule: a count times
// the full range, divided by 65536 or 4294967296, times the sensitivity. Refused files must leave
// the grid without a plane.
struct KeyCase {
    const char* text;
    const char* key;
    std::size_t n;
    int expected;
};

// GoogleTest finds this by its name and argument type and prints the case with it; without it a
// failure would show the struct's raw bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.key; }

class CompareKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(CompareKey, IgnoresLetterCaseOverNCharacters)
{
    const KeyCase& c = GetParam();
    const int result = compareKeyNoCase(c.text, c.key, c.n);
    // Reduces the result to -1, 0 or 1, so the test relies on its sign and not on its size.
    EXPECT_EQ((result > 0) - (result < 0), c.expected);
}

// The key "\Data offset:" has 13 characters, so with n = 13 the number after it is not compared.
// Text that ends early sorts before the longer key, and "abX" equals "abY" when n is 2.
INSTANTIATE_TEST_SUITE_P(Keys, CompareKey,
                         ::testing::Values(KeyCase{"\\DATA OFFSET: 40", "\\Data offset:", 13, 0},
                                           KeyCase{"\\Data", "\\Data offset:", 13, -1},
                                           KeyCase{"\\Data offset:", "\\Data", 13, 1}, KeyCase{"abc", "abd", 3, -1},
                                           KeyCase{"abd", "ABC", 3, 1}, KeyCase{"abX", "abY", 2, 0},
                                           KeyCase{"", "", 4, 0}),
                         [](const ::testing::TestParamInfo<KeyCase>& info) {
                             // Numbered names, because the texts hold backslashes, blanks and
                             // colons, which a test name can't contain.
                             return "case" + std::to_string(info.index);
                         });

TEST(NanoscopeConversion, ScalesByKindAndSampleWidth)
{
    NanoscopeImageHeader h;
    h.kind = 4;
    // Kind 4 uses no sensitivity here: -5000 * 131.072 / 65536 = -10.
    h.z_scale = 131.072;
    EXPECT_DOUBLE_EQ(convertNanoscopeValue(-5000, h), -10.0);
    h.kind = 5;
    // Kind 5 multiplies by the sensitivity as well: 3000 * 6.5536 / 65536 * 10 = 3.
    h.z_scale = 6.5536;
    h.sensitivity = 10.0;
    EXPECT_NEAR(convertNanoscopeValue(3000, h), 3.0, 1e-12);
    // With 4 bytes the full range is spread over 2^32 counts instead of 2^16: 100000 * 4294.967296
    // / 4294967296 * 10 = 1.
    h.bytes_per_pixel = 4;
    h.z_scale = 4294.967296;
    EXPECT_NEAR(convertNanoscopeValue(100000, h), 1.0, 1e-12);
}

std::string oneImage43(const std::string& extra_body, const std::string& data, int header = 2048)
{
    return nanoscopeFile(std::string(kEquipment) + extra_body + ciaoImage(3, 2, "2 2 ~m", "Sens. Zscan", "6.5536"),
                         header, data);
}

// A ramp over 3 x 2 samples: in binary files the value at (x, y) is 1 + x + 3 * y, so a swapped
// axis or a wrong start shows at once.
const std::string kSixSamples = samplesLE({1, 2, 3, 4, 5, 6});

TEST(NanoscopeHeader, SensitivityLineGivesFactorAndUnitLetters)
{
    auto loaded = loadBytes("s.001", oneImage43("\\@Sens. Zscan: V 4.0 um/V\r\n", kSixSamples));
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    BCPlane* plane = loaded->grid.firstPlane();
    EXPECT_EQ(plane->units(), "um");
    // The unit of the line is kept, not turned into nm: 6 counts * 0.0001 V * 4 um/V = 0.0024 um.
    EXPECT_NEAR(plane->value(2, 1), 6 * 0.0001 * 4.0, 1e-9);
    EXPECT_NE(loaded->out.find("*DI Interpreting file header, Version 4.3+\n"), std::string::npos);
}

TEST(NanoscopeHeader, LayerWithoutSensitivityLineGetsUnitsByName)
{
    // The file has no line defining these four sensitivities, so the name in the Z scale is all
    // that can choose a unit.
    const std::string body = std::string(kEquipment) + ciaoImage(3, 2, "2 2 ~m", "Sens. Amplitude", "6.5536") +
                             ciaoImage(3, 2, "2 2 ~m", "Sens. Current", "6.5536") +
                             ciaoImage(3, 2, "2 2 ~m", "Sens. Other", "6.5536") +
                             ciaoImage(3, 2, "2 2 ~m", "Sens. Zscan", "6.5536");
    auto loaded = loadBytes("u.001", nanoscopeFile(body, 2048, kSixSamples + kSixSamples + kSixSamples + kSixSamples));
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    const char* expected[] = {"nm?", "nA", "unknown", "nm"};
    // The first plane bears the bare file name, and later ones add their layer number, counted
    // from 1.
    const char* names[] = {"u.001", "u.001 layer 2", "u.001 layer 3", "u.001 layer 4"};
    BCPlane* plane = loaded->grid.firstPlane();
    for (int i = 0; i < 4; ++i, plane = plane->next) {
        ASSERT_NE(plane, nullptr);
        EXPECT_EQ(plane->name(), names[i]);
        EXPECT_EQ(plane->units(), expected[i]);
        EXPECT_DOUBLE_EQ(plane->recorded_min, plane->min_value);
    }
    // Amplitude in "nm?": a tenth of the 2000 nm scan over a 0.0005 range.
    EXPECT_NEAR(loaded->grid.firstPlane()->display_scale, 200.0 / (5 * 0.0001), 1.0);
    // The large factor goes to display_scale; scale itself stays 1.
    EXPECT_EQ(loaded->grid.firstPlane()->scale, 1.0);
    EXPECT_NE(loaded->out.find("DI Second image layer found. Reading header info.\n"), std::string::npos);
}

// All samples are 7, so the value range is zero and a display factor can't be found by dividing by
// it, as it is for the amplitude layer above. The layer must still load.
TEST(NanoscopeHeader, FlatLayerNotInNanometresKeepsScaleOne)
{
    const std::string body = std::string(kEquipment) + ciaoImage(3, 2, "2 2 ~m", "Sens. Amplitude", "6.5536");
    auto loaded = loadBytes("flat.001", nanoscopeFile(body, 2048, samplesLE({7, 7, 7, 7, 7, 7})));
    ASSERT_TRUE(loaded->ok());
    EXPECT_EQ(loaded->grid.firstPlane()->units(), "nm?");
    EXPECT_DOUBLE_EQ(loaded->grid.firstPlane()->scale, 1.0);
}

TEST(NanoscopeHeader, OtherScanUnitsAreTakenAsNanometres)
{
    // The two numbers are the x and y sizes and are used as they stand, whereas a size of 2 given
    // in "~m" means 2000 nm.
    const std::string body = std::string(kEquipment) + ciaoImage(3, 2, "640 320 nm", "Sens. Zscan", "6.5536");
    auto loaded = loadBytes("nm.001", nanoscopeFile(body, 2048, kSixSamples));
    ASSERT_TRUE(loaded->ok());
    EXPECT_DOUBLE_EQ(loaded->grid.max_x, 640.0);
    EXPECT_DOUBLE_EQ(loaded->grid.max_y, 320.0);
}

TEST(NanoscopeHeader, Version41TakesOneScanSizeForBothAxes)
{
    // This older header gives the size in um and the bounds stay 12.5, not 12500. The Z scale of
    // 65.536 V over 65536 counts makes one count 0.001 V, so the first sample is 0.001.
    const std::string body =
        "\\*NC Afm list\r\n\\*Image list\r\n\\Samps/line: 3\r\n\\Number of lines: 2\r\n"
        "\\Scan size: 12.5 um\r\n\\Z scale: 65.536 V\r\n";
    auto loaded = loadBytes("v41.001", nanoscopeFile(body, 1024, kSixSamples));
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    EXPECT_DOUBLE_EQ(loaded->grid.max_x, 12.5);
    EXPECT_DOUBLE_EQ(loaded->grid.max_y, 12.5);
    EXPECT_EQ(loaded->grid.firstPlane()->units(), "V");
    // No "\Data offset:": the samples start at the header length.
    EXPECT_NEAR(loaded->grid.firstPlane()->value(0, 0), 0.001, 1e-9);
}

// The first layer starts at 2048 and takes 6 * 2 = 12 bytes, so the second must be read from 2060.
// Read from 2048 again, it would start with 1 instead of 9.
TEST(NanoscopeHeader, LaterLayerWithoutItsOwnOffsetFollowsThePreviousOne)
{
    const std::string body = std::string(kEquipment) + ciaoImage(3, 2, "2 2 ~m", "Sens. Zscan", "6.5536", 2048) +
                             ciaoImage(3, 2, "2 2 ~m", "Sens. Zscan", "6.5536");
    auto loaded = loadBytes("b2b.001", nanoscopeFile(body, 2048, kSixSamples + samplesLE({9, 9, 9, 9, 9, 9})));
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    EXPECT_NEAR(loaded->grid.firstPlane()->next->value(0, 0), 9 * 0.0001, 1e-9);
}

TEST(NanoscopeBinaryAndText, SameSamplesEndUpTransposed)
{
    // A range of 65536 without a sensitivity line makes one count exactly 1, so the planes show
    // the stored numbers themselves.
    const std::string body = std::string(kEquipment) + ciaoImage(3, 2, "2 2 ~m", "Sens. Zscan", "65536");
    auto binary = loadBytes("b.001", nanoscopeFile(body, 2048, kSixSamples));
    auto text = loadBytes("t.001", nanoscopeFile(body, 2048, "1 2 3 4 5 6", true));
    ASSERT_TRUE(binary->ok());
    ASSERT_TRUE(text->ok()) << text->err;
    // Binary fills line by line (x fastest), text column by column (y fastest).
    EXPECT_FLOAT_EQ(binary->grid.firstPlane()->value(1, 0), 2.0f);
    // With two rows to a column, the text's second number lands at (0, 1). The sixth lands at (2,
    // 1) in either order, so that value alone could not tell the two apart.
    EXPECT_FLOAT_EQ(text->grid.firstPlane()->value(0, 1), 2.0f);
    EXPECT_FLOAT_EQ(text->grid.firstPlane()->value(2, 1), 6.0f);
}

// --- Version 9 and later ---------------------------------------------------

const char kNanoscopeLines[] = "BCGrid::readBinaryNanoscopeFile: ";

// The scanner and scan lists of the files below: soft scales of every kind.
const std::string kSoftScales =
    "\\*Equipment list\r\n\\*Scanner list\r\n\\@Sens. Zsens: V 10.0 nm/V\r\n\\*Ciao scan list\r\n"
    "\\Lines: 2\r\n\\@Sens. AmplNm: V 20.0 nm/V\r\n\\@Sens. Ampl: V 1.000000 \r\n"
    "\\@Sens. Phase: V 1.000000 \r\n\\@Sens. Force: V 0.5 V/Arb\r\n\\@Sens. Stiff: V 1.000000 \r\n"
    "\\@Sens. Odd: V 2.0 nm/V\r\n";

// One image list of 3 x 2 samples titled `title` with the Z scale line given.
std::string brukerImage(const std::string& title, const std::string& z_scale, const std::string& extra = "",
                        int list = 2)
{
    const std::string n = std::to_string(list);
    // The extra lines come after the fixed ones, so a second "\Bytes/pixel:" among them replaces
    // the 2 given here. The sample width tests depend on this order.
    return "\\*Ciao image list\r\n\\Bytes/pixel: 2\r\n\\Samps/line: 3\r\n\\Number of lines: 2\r\n"
           "\\Scan Size: 3 2 ~m\r\n" +
           extra + "\\@" + n + ":Image Data: S [X] \"" + title + "\"\r\n\\@" + n + ":Z scale: " + z_scale + "\r\n";
}

// The scanner and scan lists go before the image lists, so the sensitivities are defined before an
// image names one. The samples start after a header of 2048 bytes.
std::string brukerFile(const std::string& version, const std::string& lists, const std::string& data)
{
    return nanoscopeHeaderFile("\\*File list", "\\Version: " + version + "\r\n", kSoftScales + lists, 2048, data);
}

// The test lattice is 3 x 2, so 100 is at (0, 0) and 600 at (2, 1). The second sample is negative.
const std::string kRamp = samplesLE({100, -200, 300, 400, 500, 600});

// A Z scale line names a soft scale in square brackets, may give a scale per count in parentheses,
// and ends with the full range. The expected value per count already includes the sensitivity
// where one applies.
struct ZScaleCase {
    const char* label;
    std::string z_scale;  // the Z scale line's value
    int list;             // n of "\@n:Image Data" and "\@n:Z scale"
    const char* units;
    double per_count;     // value of one least significant bit
    const char* warning;  // "" or the channel's own unit in the warning
};

void PrintTo(const ZScaleCase& c, std::ostream* os) { *os << c.label; }

class NanoscopeZScale : public ::testing::TestWithParam<ZScaleCase> {};

// The Z scale's unit and the soft scale's sensitivity give the channel's
// unit; a channel left in a unit that is neither a voltage nor a length is
// read in it with one warning.
TEST_P(NanoscopeZScale, GivesUnitAndScale)
{
    const ZScaleCase& c = GetParam();
    auto loaded = loadBytes("z.spm", brukerFile("0x09010201", brukerImage("Chan", c.z_scale, "", c.list), kRamp));
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    BCPlane* plane = loaded->grid.firstPlane();
    EXPECT_EQ(plane->units(), c.units);
    // Stored as floats: 1e-6 of the value.
    EXPECT_NEAR(plane->value(0, 0), 100 * c.per_count, 1e-6 * std::fabs(100 * c.per_count));
    EXPECT_NEAR(plane->value(2, 1), 600 * c.per_count, 1e-6 * std::fabs(600 * c.per_count));
    // An empty warning means that no line of the reader is expected at all, so an unneeded warning
    // fails the case too.
    const std::string expected = c.warning[0] == '\0'
                                     ? ""
                                     : std::string(kNanoscopeLines) + "WARNING: channel \"Chan\" is in " + c.warning +
                                           ", not heights; read in its own units\n";
    EXPECT_EQ(linesStartingWith(loaded->err, kNanoscopeLines), expected);
}

// The full range counts, not the figure in parentheses: 65536 mV / 65536 is 1 mV per count,
// although 0.0458 is printed there. That 1 mV times 20 nm/V gives 0.02 nm. A sensitivity is
// applied only if it fits the channel's unit: 0.0625 Arb * 0.5 V/Arb = 0.03125 V, while 2 nm/V
// leaves an Arb channel as it is. The degree sign is accepted as one Latin-1 byte or as two UTF-8
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Forms, NanoscopeZScale,
    ::testing::Values(
        ZScaleCase{"Volts", "V [Sens. Zsens] (0.0001 V/LSB) 6.5536 V", 2, "nm", 6.5536 / 65536 * 10, ""},
        ZScaleCase{"MillivoltsToNanometres", "V [Sens. AmplNm] (0.04577637 mV/LSB) 65536 mV", 2, "nm", 0.02, ""},
        ZScaleCase{"MillivoltsStayMillivolts", "V [Sens. Ampl] (0.04577637 mV/LSB) 65536 mV", 2, "mV", 1.0, ""},
        ZScaleCase{"DegreesLatin1", "V [Sens. Phase] (0.005493164 \xBA/LSB) 360 \xBA", 2, "deg", 360.0 / 65536, "deg"},
        ZScaleCase{"DegreesUtf8", "V [Sens. Phase] (0.005493164 \xC2\xB0/LSB) 360 \xC2\xB0", 2, "deg", 360.0 / 65536,
                   "deg"},
        ZScaleCase{"ArbTimesVoltsPerArb", "V [Sens. Force] (0.0625 Arb/LSB) 4096 Arb", 2, "V", 0.0625 * 0.5, ""},
        ZScaleCase{"ArbStaysArb", "V [Sens. Stiff] (0.0625 Arb/LSB) 4096 Arb", 2, "Arb", 0.0625, "Arb"},
        ZScaleCase{"UnitWithParentheses", "V [Sens. Stiff] (0.0001 log(Arb)/LSB) 6.5536 log(Arb)", 2, "log(Arb)",
                   0.0001, "log(Arb)"},
        ZScaleCase{"SensitivityOfAnotherUnitIsNotApplied", "V [Sens. Odd] (0.0625 Arb/LSB) 4096 Arb", 2, "Arb", 0.0625,
                   "Arb"},
        ZScaleCase{"NoSensitivityLine", "V [Sens. Missing] (0.0625 Arb/LSB) 4096 Arb", 2, "Arb", 0.0625, "Arb"},
        ZScaleCase{"UnitOnlyOnTheHardScale", "V [Sens. Stiff] (0.0625 Arb/LSB) 4096", 2, "Arb", 0.0625, "Arb"},
        ZScaleCase{"WithoutHardScale", "V [Sens. Zsens] 6.5536 V", 2, "nm", 6.5536 / 65536 * 10, ""},
        ZScaleCase{"LiftChannel", "V [Sens. Zsens] (0.0001 V/LSB) 6.5536 V", 3, "nm", 6.5536 / 65536 * 10, ""}),
    [](const ::testing::TestParamInfo<ZScaleCase>& info) { return info.param.label; });

// Keeps the declared width apart from the stored one, because the two can differ: the declared
// width picks the divisor and the stored width tells how many bytes to read per sample.
struct StorageCase {
    const char* label;
    const char* version;
    int bytes_per_pixel;
    int data_length;  // -1: no "\Data length:" line
    int stored;       // bytes per sample in the file
    double per_count;
};

void PrintTo(const StorageCase& c, std::ostream* os) { *os << c.label; }

class NanoscopeStorage : public ::testing::TestWithParam<StorageCase> {};

// From version 9.2 every layer is stored in 4 bytes; "Bytes/pixel" then
// only fixes the full range, and "\Data length:" tells the width.
TEST_P(NanoscopeStorage, SampleWidthFromVersionAndDataLength)
{
    const StorageCase& c = GetParam();
    std::string extra = "\\Bytes/pixel: " + std::to_string(c.bytes_per_pixel) + "\r\n";
    if (c.data_length >= 0) extra += "\\Data length: " + std::to_string(c.data_length) + "\r\n";
    // One count is worth 6.5536 / 65536 * 10 = 0.001 nm with 2 declared bytes; the 1 V/LSB in
    // parentheses doesn't enter into it.
    const std::string file = brukerFile(c.version, brukerImage("H", "V [Sens. Zsens] (1 V/LSB) 6.5536 V", extra),
                                        samplesLE({70000, -5, 3, 4, 5, -70000}, c.stored));
    auto loaded = loadBytes("s.spm", file);
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    BCPlane* plane = loaded->grid.firstPlane();
    // 70000 doesn't fit in 16 bits: two stored bytes keep 70000 - 65536 = 4464, four keep the
    // whole number. A wrongly chosen width therefore shows in the first sample.
    const double raw_first = c.stored == 4 ? 70000 : static_cast<int16_t>(70000 & 0xffff);
    EXPECT_NEAR(plane->value(0, 0), raw_first * c.per_count, 1e-6 * std::fabs(raw_first * c.per_count));
    EXPECT_NEAR(plane->value(1, 0), -5 * c.per_count, 1e-6 * std::fabs(5 * c.per_count));
    // This message must not appear, which would mean that samples were left over after reading.
    EXPECT_EQ(loaded->err.find("Not at file end"), std::string::npos);
}

// Six samples take 12 bytes at width 2 and 24 at width 4. Version 9.4 stores 4 bytes but declares
// 2, so 70000 counts still become 70 nm. Version 9.7 has no data length here and must go by its
// version, while 5.12 is read with 4 bytes because its data length says so. With 4 declared bytes
// the count is worth 65536 times less.
INSTANTIATE_TEST_SUITE_P(
    Versions, NanoscopeStorage,
    ::testing::Values(StorageCase{"Version901TwoBytes", "0x09010201", 2, 12, 2, 0.001},
                      StorageCase{"Version940FourBytesScaledOver2To16", "0x09400202", 2, 24, 4, 0.001},
                      StorageCase{"Version970WithoutDataLength", "0x09700105", 2, -1, 4, 0.001},
                      StorageCase{"Version10FourBytesOver2To32", "0x10000102", 4, 24, 4, 0.001 / 65536},
                      StorageCase{"Version512DataLengthTells", "0x05120000", 2, 24, 4, 0.001}),
    [](const ::testing::TestParamInfo<StorageCase>& info) { return info.param.label; });

TEST(NanoscopeExtents, StoppedScanAndAspectRatioShortenTheImage)
{
    // A scan stopped after 2 of its 4 lines: the data length holds 2 lines.
    const std::string stopped =
        "\\*Ciao image list\r\n\\Data length: 12\r\n\\Samps/line: 3\r\n\\Number of lines: 4\r\n"
        "\\Scan Size: 3 2 ~m\r\n\\@2:Z scale: V [Sens. Zsens] (1 V/LSB) 6.5536 V\r\n";
    // The 12 bytes hold 12 / (3 * 2) = 2 lines. The height shrinks with them, from 2000 nm for 4
    // lines to 2000 * 2 / 4 = 1000 nm.
    auto cut = loadBytes("cut.spm", brukerFile("0x05120000", stopped, kRamp));
    ASSERT_TRUE(cut->ok()) << cut->err;
    EXPECT_EQ(cut->grid.num_y, 2);
    EXPECT_DOUBLE_EQ(cut->grid.max_y, 1000.0);
    EXPECT_NEAR(cut->grid.firstPlane()->value(2, 1), 0.6, 1e-6);
    // An aspect ratio other than 1:1: 2 lines as far apart as the scan list's 2
    // give the full height, and with 4 scan-list lines half of it.
    for (const auto& [lines, height] : {std::pair<int, double>{2, 2000.0}, {4, 1000.0}}) {
        std::string file =
            brukerFile("0x09010201",
                       brukerImage("H", "V [Sens. Zsens] (1 V/LSB) 6.5536 V", "\\Aspect Ratio: 0.516184\r\n"), kRamp);
        // Swaps one digit in the scan list. The text replaced is 9 characters long and so is the
        // new one, which leaves the header length and the start of the samples unchanged.
        file.replace(file.find("\\Lines: 2"), 9, "\\Lines: " + std::to_string(lines));
        auto loaded = loadBytes("aspect.spm", file);
        ASSERT_TRUE(loaded->ok()) << loaded->err;
        EXPECT_DOUBLE_EQ(loaded->grid.max_x, 3000.0);
        EXPECT_DOUBLE_EQ(loaded->grid.max_y, height);
    }
}

TEST(NanoscopeLayers, OtherLatticeIsPassedOverAndListsThatAreNotImagesAddNothing)
{
    const std::string z = "V [Sens. Zsens] (1 V/LSB) 6.5536 V";
    // The first image takes 2048 to 2060 and the taller one 3 * 3 * 2 = 18 bytes up to 2078. The
    // third list gives no offset, so the reader must move past the skipped samples to find it. The
    // plot list at the end has zero counts and offsets, which must not replace those of the image
    // before it.
    const std::string lists =
        brukerImage("First", z, "\\Data offset: 2048\r\n") +
        "\\*Ciao image list\r\n\\Data offset: 2060\r\n\\Samps/line: 3\r\n\\Number of lines: 3\r\n"
        "\\@2:Image Data: S [X] \"Taller\"\r\n\\@2:Z scale: " +
        z + "\r\n" + brukerImage("Follows", z) +
        "\\*EC AFM plot V vs. T list\r\n\\Data offset: 0\r\n\\Data length: 0\r\n\\Samps/line: 0 0\r\n";
    auto loaded = loadBytes("layers.spm",
                            brukerFile("0x05120000", lists,
                                       kRamp + samplesLE({9, 9, 9, 9, 9, 9, 9, 9, 9}) + samplesLE({7, 7, 7, 7, 7, 8})));
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    ASSERT_EQ(planeCount(loaded->grid), 2);
    BCPlane* follows = loaded->grid.firstPlane()->next;
    // The number is the layer's place in the file, not among the planes, so skipping the second
    // leaves a gap in the names.
    EXPECT_EQ(follows->name(), "layers.spm layer 3");
    // The last sample, 8, differs from the 7s before it, so a start that is off by one sample
    // would show here: 8 * 0.001 = 0.008.
    EXPECT_NEAR(follows->value(2, 1), 0.008, 1e-8);
    EXPECT_EQ(linesStartingWith(loaded->err, kNanoscopeLines),
              std::string(kNanoscopeLines) + "WARNING: channel \"Taller\" has 3 x 3 samples, not 3 x 2; passed over\n");
}

TEST(NanoscopeForceFiles, AreRefusedByWhatTheyHold)
{
    auto curve = loadBytes("curve.001", nanoscopeForceCurve());
    EXPECT_FALSE(curve->ok());
    // The format is recognised even though the load fails, so the refusal comes from the Nanoscope
    // reader itself.
    ASSERT_NE(curve->format, nullptr);
    EXPECT_STREQ(curve->format->name, "Nanoscope");
    EXPECT_EQ(linesStartingWith(curve->err, "BCGrid::"),
              "BCGrid::readBinaryNanoscopeFile: curve.001 is a force-curve file, not an image\n");
    std::string volume = nanoscopeForceCurve();
    // Changing this one word turns the curve file into a volume file for the reader, which shows
    // that the message depends on it.
    volume.replace(volume.find("FOL"), 3, "FVOL");
    auto loaded = loadBytes("volume.002", volume);
    EXPECT_FALSE(loaded->ok());
    EXPECT_NE(loaded->err.find("volume.002 is a force-volume file, not an image\n"), std::string::npos);
    EXPECT_EQ(loaded->grid.firstPlane(), nullptr);
}

TEST(NanoscopeElectrochemistry, ImagesReadThroughTheirOwnMagic)
{
    const std::string body = kSoftScales + brukerImage("H", "V [Sens. Zsens] (1 V/LSB) 6.5536 V");
    // The version is 9.4, so the samples are written in 4 bytes although the image list declares
    // 2. The last is 6 * 0.001 = 0.006.
    auto loaded = loadBytes("ec.003", nanoscopeHeaderFile("\\*EC File list", "\\Version: 0x09400202\r\n", body, 2048,
                                                          samplesLE({1, 2, 3, 4, 5, 6}, 4)));
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    ASSERT_NE(loaded->format, nullptr);
    EXPECT_STREQ(loaded->format->name, "Nanoscope");
    EXPECT_NEAR(loaded->grid.firstPlane()->value(2, 1), 0.006, 1e-8);
    // Neither header goes to the Hamburg reader.
    EXPECT_EQ(loaded->err.find("Hamburg"), std::string::npos);
}

struct NanoRefusal {
    const char* label;
    std::string bytes;
    const char* message;
    // Tells which captured stream holds the message: true for the version 2.5 case, which is
    // looked for on stdout, false for the others.
    bool on_stdout;
};

void PrintTo(const NanoRefusal& c, std::ostream* os) { *os << c.label; }

// Each case is a complete file with the text its refusal must contain. They cover the header size,
// the header's keys and lists, the sample counts, and at last the file length against the layers.
std::vector<NanoRefusal> nanoRefusals()
{
    const std::string six = kSixSamples;
    // Several limits are met closely. The cut second layer has 11 of its 12 bytes. 30000 x 30000
    // passes the limit on a side but needs 1.8e9 bytes. Three layers at offset 2048 would each fit
    // alone, yet together they claim 36 bytes where the file holds 24, so the third is refused. A
    // Ctrl-Z before the size line ends the header early.
    std::vector<NanoRefusal> cases = {
        {"Version25", nanoscopeFile("\\*Afm list\r\n", 1024, six), "Version 2.5 - can't read, call Quorlex!!!\n", true},
        {"UnknownSeparator", nanoscopeFile("\\*Odd list\r\n", 1024, six),
         "Unrecognized separator in header, \\*Odd list", false},
        {"NoImageList", nanoscopeFile(kEquipment, 1024, six),
         "BCGrid::parseNanoscopeFileHeader: Can't find image sub-header!\n", false},
        {"SecondListBeforeZScale",
         nanoscopeFile(std::string(kEquipment) + "\\*Ciao image list\r\n\\Samps/line: 3\r\n" +
                           ciaoImage(3, 2, "2 2 ~m", "Sens. Zscan", "1"),
                       2048, six + six),
         "BCGrid::parseNanoscopeFileHeader: Required Z scale param not read.\n", false},
        {"UnparsableKey",
         nanoscopeFile(std::string(kEquipment) + "\\*Ciao image list\r\n\\Samps/line: many\r\n", 1024, six),
         "BCGrid::parseNanoscopeFileHeader: Error reading header parameter!\n", false},
        {"UnparsableSensitivity", oneImage43("\\@Sens. Zscan: V x nm/V\r\n", six),
         "BCGrid::parseNanoscopeFileHeader: Error reading header parameter!\n", false},
        {"OddSampleWidth",
         nanoscopeFile(std::string(kEquipment) + ciaoImage(3, 2, "2 2 ~m", "Sens. Zscan", "1", -1, 3), 2048, six),
         "BCGrid::parseNanoscopeFileHeader: Unsupported sample size of 3 bytes!\n", false},
        {"HeaderSizeUnparsable", "\\*File list\r\n\\Data length = 40\r\n",
         "BCGrid::parseNanoscopeFileHeader: Can't read header size!\n", false},
        {"HeaderSizeBeforeItsOwnLine", "\\*File list\r\n\\Data length: 5\r\n\\*Equipment list\r\n",
         "BCGrid::parseNanoscopeFileHeader: Header size 5 ends before the line that gives it!\n", false},
        {"HeaderSizePastFileEnd", "\\*File list\r\n\\Data length: 999999\r\n\\*Equipment list\r\n",
         "BCGrid::parseNanoscopeFileHeader: Can't read header body\n", false},
        {"CtrlZBeforeHeaderSize", "\\*File list\r\n\x1a\r\n\\Data length: 40\r\n",
         "BCGrid::parseNanoscopeFileHeader: Can't read header!\n", false},
        {"ZeroColumns",
         nanoscopeFile(std::string(kEquipment) + ciaoImage(0, 2, "2 2 ~m", "Sens. Zscan", "1"), 2048, six),
         "BCGrid::readBinaryNanoscopeFile: Bad sample counts 0 x 2!\n", false},
        {"RowsBeyond32767",
         nanoscopeFile(std::string(kEquipment) + ciaoImage(3, 40000, "2 2 ~m", "Sens. Zscan", "1"), 2048, six),
         "BCGrid::readBinaryNanoscopeFile: Bad sample counts 3 x 40000!\n", false},
        {"CountsExceedFile",
         nanoscopeFile(std::string(kEquipment) + ciaoImage(30000, 30000, "2 2 ~m", "Sens. Zscan", "1"), 2048, six),
         "BCGrid::readBinaryNanoscopeFile: File too short for layer 1 of 30000 x 30000 samples!\n", false},
        {"SecondLayerCutShort",
         nanoscopeFile(std::string(kEquipment) + ciaoImage(3, 2, "2 2 ~m", "Sens. Zscan", "1") +
                           ciaoImage(3, 2, "2 2 ~m", "Sens. Zscan", "1"),
                       2048, six + six.substr(0, 11)),
         "BCGrid::readBinaryNanoscopeFile: File too short for layer 2 of 3 x 2 samples!\n", false},
        {"LayerOffsetPastFileEnd",
         nanoscopeFile(std::string(kEquipment) + ciaoImage(3, 2, "2 2 ~m", "Sens. Zscan", "1") +
                           ciaoImage(3, 2, "2 2 ~m", "Sens. Zscan", "1", 1 << 30),
                       2048, six + six),
         "File too short for layer 2", false},
        {"LayersClaimMoreThanTheFile",
         nanoscopeFile(std::string(kEquipment) + ciaoImage(3, 2, "2 2 ~m", "Sens. Zscan", "1", 2048) +
                           ciaoImage(3, 2, "2 2 ~m", "Sens. Zscan", "1", 2048) +
                           ciaoImage(3, 2, "2 2 ~m", "Sens. Zscan", "1", 2048),
                       2048, six + six),
         "File too short for layer 3", false},
        {"TextSamplesTooFew",
         nanoscopeFile(std::string(kEquipment) + ciaoImage(3, 2, "2 2 ~m", "Sens. Zscan", "1"), 2048, "1 2 3", true),
         "File too short for layer 1 of 3 x 2 samples", false},
    };
    return cases;
}

class NanoscopeRefusals : public ::testing::TestWithParam<NanoRefusal> {};

// A fault in a later layer must be found before the first layer is stored. Otherwise a failed load
// would leave a partly filled grid behind.
TEST_P(NanoscopeRefusals, FailBeforeAnyPlaneIsMade)
{
    const NanoRefusal& c = GetParam();
    auto loaded = loadBytes("bad.001", c.bytes);
    EXPECT_FALSE(loaded->ok());
    EXPECT_NE((c.on_stdout ? loaded->out : loaded->err).find(c.message), std::string::npos) << loaded->err;
    EXPECT_EQ(loaded->grid.firstPlane(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Damaged, NanoscopeRefusals, ::testing::ValuesIn(nanoRefusals()),
                         [](const ::testing::TestParamInfo<NanoRefusal>& info) { return info.param.label; });

TEST(NanoscopeText, UnreadableValueEndsTheLayerButNotTheLoad)
{
    const std::string body = std::string(kEquipment) + ciaoImage(2, 2, "2 2 ~m", "Sens. Zscan", "65536");
    // The dashes make the text long enough to pass the length check, so the fault is met while the
    // values are read. Text runs down the columns: 1, 2 and 3 go to (0, 0), (0, 1) and (1, 0), so
    // the fourth value fails at x 1, y 1.
    auto loaded = loadBytes("t.001", nanoscopeFile(body, 2048, "1 2 3 - - - - - - - -", true));
    ASSERT_TRUE(loaded->ok());
    EXPECT_NE(loaded->err.find("BCPlane::readAsciiNanoscopeFile: could not read value!"), std::string::npos);
    EXPECT_NE(loaded->err.find("   x: 1  y: 1\n"), std::string::npos);
}

// The files fail one step further each time: wrong type, no count line, a count line without a
// number, a count out of range, and too few samples. The file named in a message is therefore the
// one whose check was reached.
TEST(NanoscopeType7, RefusesOtherTypesAndMissingCounts)
{
    auto other = loadBytes("a.dat", "Data type 6\nnum_samp samples 2\n12345678");
    EXPECT_FALSE(other->ok());
    EXPECT_NE(
        other->err.find("BCGrid::readNanoscopeFile: unknown file type   (I can only read type 7, this is type 6)\n"),
        std::string::npos);
    auto missing = loadBytes("b.dat", "Data type 7\nno count here\n");
    EXPECT_FALSE(missing->ok());
    EXPECT_NE(missing->err.find("Error in BCGrid::readNanoscopeFile: could not find number of samples!\n"),
              std::string::npos);
    auto unparsable = loadBytes("c.dat", "Data type 7\nnum_samp\n12345678");
    EXPECT_FALSE(unparsable->ok());
    EXPECT_NE(unparsable->err.find("could not  parse line containing number of samples!\n"), std::string::npos);
    // The count line says 40000 while four samples are given. The message is about the count, so
    // it is refused for its range and not for the short data.
    auto huge = loadBytes("d.dat", type7File(40000, {1, 2, 3, 4}));
    EXPECT_FALSE(huge->ok());
    EXPECT_NE(huge->err.find("Bad sample count 40000!\n"), std::string::npos);
    // A type 7 image is square: a count of 3 asks for 3 * 3 = 9 samples, and four are there.
    auto short_file = loadBytes("e.dat", type7File(3, {1, 2, 3, 4}));
    EXPECT_FALSE(short_file->ok());
    EXPECT_NE(short_file->err.find("File too short for its 3 x 3 samples!\n"), std::string::npos);
    EXPECT_EQ(short_file->grid.firstPlane(), nullptr);
}

}  // namespace
