// Hamburg reader: header keys and their checks, the image type taken from the
// file name, and the hand-over of refused files to the Nanoscope reader.
#include <ostream>
#include <gtest/gtest.h>

#include <cstring>

#include "fixtures.h"
#include "Hamburg.h"

namespace {

using namespace fixtures;

// Four lines end in CRLF like the rest, and the counts of 2 x 2 call for four samples; the file
// tests below pass exactly four, one fewer or one more to reach the different outcomes. No data
// offset is given here, as the file tests hand 512 to hamburgFile apart from this text.
const char kGoodLines[] =
    "\\Scan size: 1000 nm\r\n\\X offset: 100 nm\r\n\\Y offset: -50 nm\r\n\\Samps/line: 2 2\r\n"
    "\\Z sensitivity: 2\r\n";

// Takes the text by value so that parse gets a writable, NUL-terminated buffer of its own; the
// parameter objects of the suites are const and shared. Returns parse's own result and leaves in
// err only what was printed during that call.
int parseText(HamburgHeader& header, std::string text, std::string& err)
{
    ::testing::internal::CaptureStderr();
    // GoogleTest allows one stderr capture at a time, so nothing may return between starting it
    // and fetching the text.
    const int result = readHamburgFile::parse(header, text.data());
    err = ::testing::internal::GetCapturedStderr();
    return result;
}

TEST(HamburgParse, ReadsEveryKeyInAnyLetterCase)
{
    HamburgHeader h;
    std::string err;
    // The Ctrl-Z (0x1a) line ends the header: were the scan size of -1 after it read, it would
    // replace the 750 expected below. The blank lines before the Z sensitivity must not stop the
    // parsing.
    ASSERT_EQ(parseText(h,
                        "\\data OFFSET: 512\r\n\\Data length: 8\r\n\\Scan size: 750 NM\r\n"
                        "\\x offset: 1.5 nm\r\n\\Y offset: -2 Nm\r\n\\SAMPS/LINE: 4 4\r\n"
                        "\n\n\\Z sensitivity: 0.25\r\n\x1a\r\n\\Scan size: -1 nm\r\n",
                        err),
              0)
        << err;
    EXPECT_EQ(h.data_offset, 512);
    EXPECT_EQ(h.data_length, 8);
    EXPECT_DOUBLE_EQ(h.scan_size, 750);
    // The unit is compared without regard to case but kept as written.
    EXPECT_STREQ(h.scan_units, "NM");
    EXPECT_DOUBLE_EQ(h.x_offset, 1.5);
    EXPECT_DOUBLE_EQ(h.y_offset, -2);
    EXPECT_EQ(h.x_count, 4);
    EXPECT_DOUBLE_EQ(h.z_sensitivity, 0.25);
}

// The label also becomes part of the test's name, so it must be unique within the suite and hold
// only letters, digits and underscores.
struct ParseRefusal {
    const char* label;
    std::string text;
    const char* message;
};

// GoogleTest finds this by argument type and prints the label instead of the object's raw bytes.
void PrintTo(const ParseRefusal& c, std::ostream* os) { *os << c.label; }

class HamburgParseRefusals : public ::testing::TestWithParam<ParseRefusal> {};

TEST_P(HamburgParseRefusals, NameTheFault)
{
    HamburgHeader h;
    // Preset because most texts have no data offset line and an unspecified offset is itself
    // refused; NegativeOffset overwrites it with -4.
    h.data_offset = 100;
    std::string err;
    EXPECT_EQ(parseText(h, GetParam().text, err), -1);
    EXPECT_NE(err.find(GetParam().message), std::string::npos) << err;
}

// Keys left out show up in the messages as their defaults: -1 for scan size and Z scale, 0 for a
// count. The pair 40000 40000 is equal, so it passes the comparison that stops 256 128 and is
// refused for its size instead.
INSTANTIATE_TEST_SUITE_P(
    Headers, HamburgParseRefusals,
    ::testing::Values(
        ParseRefusal{"CountsDiffer", "\\Samps/line: 256 128\r\n",
                     "readHamburgFile::parse(): X and Y counts differ (256, 128)\n"},
        ParseRefusal{"SingleCount", "\\Samps/line: 256\r\n",
                     "readHamburgFile::parse(): X and Y counts differ (256, 0)\n"},
        ParseRefusal{"ScanInMicrometres", "\\Scan size: 2 um\r\n",
                     "readHamburgFile::parse(): Scan units not in nm (um)\n"},
        ParseRefusal{"XOffsetUnits", "\\X offset: 2 A\r\n", "readHamburgFile::parse(): X offset not in nm (A)\n"},
        ParseRefusal{"YOffsetWithoutUnit", "\\Y offset: 2\r\n", "readHamburgFile::parse(): Y offset not in nm ()\n"},
        ParseRefusal{"KeyWithoutValue",
                     "\\Z sensitivity:", "readHamburgFile::parse(): Error reading header parameter!\n"},
        ParseRefusal{"NoScanSize", "\\Samps/line: 2 2\r\n",
                     "readHamburgFile::parse(): Invalid or unspecified scan size (-1)\n"},
        ParseRefusal{"NegativeOffset", "\\Scan size: 10 nm\r\n\\Data offset: -4\r\n",
                     "readHamburgFile::parse(): Invalid or unspecified data offset (-4)\n"},
        ParseRefusal{"NoZSensitivity", "\\Scan size: 10 nm\r\n\\Samps/line: 2 2\r\n",
                     "readHamburgFile::parse(): Invalid or unspecified Z scale (-1)\n"},
        ParseRefusal{"NoCounts", "\\Scan size: 10 nm\r\n\\Z sensitivity: 1\r\n",
                     "readHamburgFile::parse(): Invalid or unspecified scan resolution (0 0)\n"},
        ParseRefusal{"CountsBeyond32767", "\\Scan size: 10 nm\r\n\\Z sensitivity: 1\r\n\\Samps/line: 40000 40000\r\n",
                     "readHamburgFile::parse(): Invalid or unspecified scan resolution (40000 40000)\n"}),
    [](const ::testing::TestParamInfo<ParseRefusal>& info) { return info.param.label; });

TEST(HamburgConversion, ByImageType)
{
    HamburgHeader h;
    h.z_sensitivity = 2;
    h.image_type = 0;
    // 16384 is half of 32768, so the expected results are exact in binary.
    EXPECT_DOUBLE_EQ(convertHamburgValue(16384, h), 200.0);
    h.image_type = 1;
    // One count is worth 10/32768 here, and 16384 * 10 / 32768 = 5.
    EXPECT_DOUBLE_EQ(convertHamburgValue(16384, h), 5.0);
    h.image_type = 2;
    EXPECT_DOUBLE_EQ(convertHamburgValue(-7, h), -7.0);
}

TEST(HamburgFile, NameWithoutImageTypeGoesOnToTheNanoscopeReader)
{
    // Header and samples are the ones that load under other names, so only the final 4 can cause
    // the refusal.
    auto loaded = loadBytes("image4", hamburgFile(kGoodLines, 512, samplesLE({1, 2, 3, 4})));
    EXPECT_FALSE(loaded->ok());
    EXPECT_NE(loaded->err.find("BCGrid::readHamburgFile: Could not interpret image type\n  (based on last digit "
                               "of file name: got 4)\n"),
              std::string::npos);
    // The Nanoscope reader then finds no header length of its own.
    EXPECT_NE(loaded->err.find("BCGrid::readBinaryNanoscopeFile: could not parse header!\n"), std::string::npos);
    EXPECT_EQ(loaded->grid.firstPlane(), nullptr);
}

TEST(HamburgFile, FlatCurrentImageKeepsScaleOne)
{
    // Equal samples span no range, so a scale derived from maximum minus minimum would be 0; 1 is
    // expected instead. The final 2 in the name selects current in nA, and the minimum is 3 * 10 /
    // 32768, the factor of image type 1 above.
    auto loaded = loadBytes("flat2", hamburgFile(kGoodLines, 512, samplesLE({3, 3, 3, 3})));
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    EXPECT_EQ(loaded->grid.firstPlane()->units(), "nA");
    EXPECT_DOUBLE_EQ(loaded->grid.firstPlane()->scale, 1.0);
    EXPECT_DOUBLE_EQ(loaded->grid.firstPlane()->recorded_min, 3 * 0.00030517578125);
}

TEST(HamburgFile, TrailingBytesOnlyWarn)
{
    // The 2 x 2 grid uses four of the five samples; the one left over must give a warning while
    // the load still succeeds.
    auto loaded = loadBytes("extra1", hamburgFile(kGoodLines, 512, samplesLE({1, 2, 3, 4, 5})));
    ASSERT_TRUE(loaded->ok());
    EXPECT_NE(loaded->err.find("BCGrid::readHamburgFile: WARNING: Not at file end upon completion!"),
              std::string::npos);
}

struct FileRefusal {
    const char* label;
    std::string bytes;
    const char* message;
};

void PrintTo(const FileRefusal& c, std::ostream* os) { *os << c.label; }

// A suite has one parameter type, so whole files need a fixture class apart from the header texts.
class HamburgFileRefusals : public ::testing::TestWithParam<FileRefusal> {};

TEST_P(HamburgFileRefusals, FailWithoutAPlane)
{
    // The name ends in a valid image type, so each refusal comes from the bytes.
    auto loaded = loadBytes("image1", GetParam().bytes);
    EXPECT_FALSE(loaded->ok());
    // Searched for, not compared whole, since a refused file goes on to the Nanoscope reader,
    // which adds messages of its own.
    EXPECT_NE(loaded->err.find(GetParam().message), std::string::npos) << loaded->err;
    EXPECT_EQ(loaded->grid.firstPlane(), nullptr);
}

// Only SamplesCutShort gets past the header. The offset of 2000000000 still fits a 32-bit int, so
// it is the read that fails, not the number. In CtrlZFirst the header ends before its offset line
// is reached, which gives another message than NoDataOffset, where the key never appears.
INSTANTIATE_TEST_SUITE_P(
    Files, HamburgFileRefusals,
    ::testing::Values(FileRefusal{"SamplesCutShort", hamburgFile(kGoodLines, 512, samplesLE({1, 2, 3})),
                                  "BCGrid::readHamburgFile: File too short for its 2 x 2 samples!\n"},
                      FileRefusal{"NegativeHeaderSize", "\\*File list\r\n\\Data offset: -20\r\n",
                                  "BCGrid::parseHamburgFileHeader: Invalid header size (-20)!\n"},
                      FileRefusal{"HeaderSizePastFileEnd", "\\*File list\r\n\\Data offset: 2000000000\r\n",
                                  "BCGrid::parseHamburgFileHeader: Can't read header body\n"},
                      FileRefusal{"HeaderSizeUnparsable", "\\*File list\r\n\\Data offset = 9\r\n",
                                  "BCGrid::parseHamburgFileHeader: Can't read header size!\n"},
                      FileRefusal{"CtrlZFirst", "\\*File list\r\n\x1a\r\n\\Data offset: 9\r\n",
                                  "BCGrid::parseHamburgFileHeader: No header found!\n"},
                      FileRefusal{"NoDataOffset", "\\*File list\r\n\\Scan size: 1 nm\r\n",
                                  "BCGrid::parseHamburgFileHeader: Can't read header!\n"}),
    [](const ::testing::TestParamInfo<FileRefusal>& info) { return info.param.label; });

}  // namespace
