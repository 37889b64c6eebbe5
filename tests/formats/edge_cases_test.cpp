// Behaviour of the SPIP, RHK, Nanotec and raster readers beyond the plain
// table: header-length rules, header line rules, scaling corner cases, the
// lattice of planes already present, and what each reader leaves in the grid.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <magick/MagickCore.h>

#include "fixtures.h"
#include "Nanotec.h"
#include "TempDir.h"

namespace {

using namespace fixtures;
using ::testing::HasSubstr;

// Parses a WSxM header held in memory.
NanotecHeader parseText(const std::string& text, int* result = nullptr)
{
    // The header comes back even when parsing fails, so a test that cares about failure has to
    // pass result. The const_cast holds because the stream is opened with "rb" and only reads the
    // text.
    NanotecHeader header;
    FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
    const int r = parseNanotecHeader(header, file);
    fclose(file);
    if (result != nullptr) *result = r;
    return header;
}

// Builds a header of one section and one entry that states no size, so the header's length can be
// steered through value_length alone.
std::string oneEntryHeader(std::size_t value_length)
{
    return "WSxM file\r\n[S]\r\nK: " + std::string(value_length, 'v') + "\r\n[Header end]\r\n";
}

TEST(NanotecHeaderLength, FollowsTheStandardLayoutAndItsOwnDigits)
{
    // With no section and no entry only the fixed parts remain: 77 + 17 = 94, and the two digits
    // of the size itself make 96.
    EXPECT_EQ(nanotecHeaderSize(parseText("WSxM file\r\n[Header end]\r\n")), 96);
    // 77 + 1 + 1 + L + 16 + 17: 995 before the digits for L = 883, 998 for L = 886.
    EXPECT_EQ(nanotecHeaderSize(parseText(oneEntryHeader(883))), 998);
    // The size counts its own digits, and here they carry over: 998 + 3 would be 1001, which needs
    // four digits, so the answer is 998 + 4 = 1002.
    EXPECT_EQ(nanotecHeaderSize(parseText(oneEntryHeader(886))), 1002);
}

TEST(NanotecHeaderLength, StatedSizeWinsAndBinaryHeaderIs512)
{
    const NanotecHeader stated =
        parseText("WSxM file\r\nSxM Image file\r\nImage header size: 4321\r\n[S]\r\nK: v\r\n[Header end]\r\n");
    EXPECT_EQ(nanotecHeaderSize(stated), 4321);
    // The computed size has to differ from 4321, otherwise the check above could pass without the
    // stated line having been used.
    EXPECT_NE(nanotecComputedHeaderSize(stated), 4321);
    const std::string binary = stmImageFile(1, 1, 1, 1, 1, {0});
    EXPECT_EQ(nanotecHeaderSize(parseText(binary)), 512);
}

TEST(NanotecHeaderLines, KeysValuesSectionsAndEscapes)
{
    int result = 0;
    // Only four of these lines may become entries: Empty, Text, Later in A and Later in B. The
    // line before any section, the line without a colon and the line after the end mark are
    // dropped, and the blanks before a key are not part of it.
    const NanotecHeader header = parseText(
        "WSxM\r\nBefore: any section\r\n[A]\r\n   Empty: \r\n"
        "Text: one\\ntwo \\\\ three\r\n[Unclosed\r\nNo colon here\r\n"
        "  Later: x\r\n[B]\r\nLater: y\r\n[Header end]\r\nAfter: z\r\n",
        &result);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(header.entry_count, 4);
    std::string value;
    ASSERT_EQ(lookupNanotecValue(header, "A", "Empty", value), 0);
    EXPECT_EQ(value, "");
    ASSERT_EQ(lookupNanotecValue(header, "A", "Text", value), 0);
    // In the file a backslash followed by n stands for a line break, which is given back as CR LF,
    // and a doubled backslash stands for a single one.
    EXPECT_EQ(value, "one\r\ntwo \\ three");
    ASSERT_EQ(lookupNanotecValue(header, "A", "Later", value), 0);  // an unclosed name names nothing
    EXPECT_EQ(value, "x");
    EXPECT_EQ(lookupNanotecValue(header, "B", "Later", value), 0);
    EXPECT_EQ(value, "y");
    // Section names are compared with their case, so "a" does not find "A".
    EXPECT_EQ(lookupNanotecValue(header, "a", "Text", value), -1);
    // A missing number reads as 0.0 and not as an error, so a caller that must tell absent from
    // zero has to use lookupNanotecValue and its return code.
    EXPECT_DOUBLE_EQ(lookupNanotecNumber(header, "None", "None"), 0.0);
}

TEST(NanotecHeaderLines, LongValuesAreCutAndAMissingEndFails)
{
    // The 200 characters only need to exceed kNanotecValueSize - 1; the entry is kept with its
    // value cut, and the header still counts as usable.
    const NanotecHeader header = parseText(oneEntryHeader(200));
    std::string value;
    ASSERT_EQ(lookupNanotecValue(header, "S", "K", value), 0);
    EXPECT_EQ(value.size(), kNanotecValueSize - 1);
    int result = 0;
    // The section and entry here are well formed; the missing [Header end] line alone makes the
    // parse fail.
    parseText("WSxM\r\n[A]\r\nK: v\r\n", &result);
    EXPECT_EQ(result, -1);
}

// A header of hundreds of thousands of entries parses whole (each entry is
// appended in constant time: a header of megabytes is read in a moment).
TEST(NanotecHeaderLines, AHugeHeaderKeepsEveryEntryInOrder)
{
    constexpr int kEntries = 300000;
    std::string text = "WSxM file\r\n[Big]\r\n";
    for (int i = 0; i < kEntries; ++i) text += "K" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
    text += "[Header end]\r\n";
    int result = -1;
    const NanotecHeader header = parseText(text, &result);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(header.entry_count, kEntries);
    ASSERT_EQ(header.entry_values.size(), static_cast<std::size_t>(kEntries));
    std::string value;
    ASSERT_EQ(lookupNanotecValue(header, "Big", "K299999", value), 0);
    EXPECT_EQ(value, "299999");
    // Key number i has to sit at index i, which shows that file order is kept and not just the
    // number of entries.
    EXPECT_EQ(header.entry_keys[123456], "K123456");
}

// Describes a 2 x 2 WSxM file that loads as it stands, so each test changes one field and knows
// what caused the outcome. The column and row counts are fixed in build(), so a samples vector of
// another length makes a file that contradicts its header.
struct WsxmFile {
    std::string z_amplitude = "10 nm";
    std::string x_amplitude = "100 nm";
    std::string y_amplitude = "100 nm";
    std::string type;
    std::vector<int16_t> samples = {1, 2, 3, 4};
    std::string build() const
    {
        std::vector<std::pair<std::string, std::string>> info = {
            {"Number of columns", "2"}, {"Number of rows", "2"}, {"Z Amplitude", z_amplitude}};
        // The type line is written only when a type is set; the default file leaves the data type
        // unstated, and the reader takes its samples as 16-bit integers.
        if (!type.empty()) info.push_back({"Image Data Type", type});
        return wsxmHeader(
                   {{"Control", {{"X Amplitude", x_amplitude}, {"Y Amplitude", y_amplitude}}}, {"General Info", info}},
                   600) +
               le16Samples(samples);
    }
};

TEST(NanotecScaling, FlatIntegerImageIsZeroAndNonNanometrePlanesGetAScale)
{
    TempDir dir;
    WsxmFile flat;
    // Equal samples have no spread to stretch over the Z amplitude. The plane must come out as 0
    // instead of the result of a division by zero.
    flat.samples = {7, 7, 7, 7};
    auto grid = load(dir.write("flat.top", flat.build()));
    ASSERT_NE(grid, nullptr);
    EXPECT_DOUBLE_EQ(grid->firstPlane()->maxValue(), 0.0);
    EXPECT_DOUBLE_EQ(grid->firstPlane()->minValue(), 0.0);

    WsxmFile volts;
    volts.z_amplitude = "3 V";
    grid = load(dir.write("volts.top", volts.build()));
    ASSERT_NE(grid, nullptr);
    BCPlane* plane = grid->firstPlane();
    EXPECT_EQ(plane->units(), "V");
    // Samples 1 to 4 are stretched so that their whole spread equals the Z amplitude of 3 V,
    // whatever the raw counts are.
    EXPECT_NEAR(plane->maxValue() - plane->minValue(), 3.0, 1e-6);
    // The display scale brings the data range to a tenth of the scan width: 100 * 0.1 / 3, about
    // 3.33. The plane's own scale stays 1, so the stored volts are not altered.
    EXPECT_NEAR(plane->display_scale, 100.0 * 0.1 / 3.0, 1e-6);
    EXPECT_EQ(plane->scale, 1.0);

    volts.samples = {5, 5, 5, 5};
    grid = load(dir.write("flat-volts.top", volts.build()));
    ASSERT_NE(grid, nullptr);
    EXPECT_DOUBLE_EQ(grid->firstPlane()->scale, 1.0);
}

TEST(NanotecScaling, XUnitDecidesBothAxesWithAWarning)
{
    TempDir dir;
    WsxmFile mixed;
    mixed.x_amplitude = "200 nm";
    // B5 is the one-byte Latin-1 micro sign, not its two-byte UTF-8 form. The escape ends there
    // because m is no hexadecimal digit.
    mixed.y_amplitude = "2 \xB5m";
    testing::internal::CaptureStderr();
    auto grid = load(dir.write("mixed.top", mixed.build()));
    // The capture is ended before the first ASSERT, since a failed ASSERT leaves the test at once
    // and would leave stderr captured.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(grid, nullptr);
    EXPECT_THAT(err, HasSubstr("BCGrid::readNanotecFile: Scan units mismatch, x & y, possible data distortion.\n"));
    // The scan is centred, so each maximum is half the amplitude: 200 / 2 = 100. The y value 2 is
    // read in the x unit and gives 1, not the 1000 that two micrometres would be in nanometres.
    EXPECT_DOUBLE_EQ(grid->max_x, 100.0);
    EXPECT_DOUBLE_EQ(grid->max_y, 1.0);
}

// One file that must be refused. The bytes are a function, so a file is built when its test runs
// and not while the table is set up; message need only be part of what is printed. The name
// becomes part of the test's name, so it must be unique and made of letters and digits.
struct RefusedCase {
    const char* name;
    const char* file_name;
    std::function<std::string()> bytes;
    const char* message;
};

// GoogleTest finds this by argument lookup and prints the case name for a failing parameter;
// without it the struct would be shown as raw bytes.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedFiles : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedFiles, FailWithTheirMessageAndLeaveNoPlane)
{
    const RefusedCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.write(c.file_name, c.bytes());
    BCGrid grid;
    TopoFile topo;
    testing::internal::CaptureStderr();
    BCGrid* result = grid.loadFile(path.c_str(), topo);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, nullptr);
    EXPECT_THAT(err, HasSubstr(c.message));
    EXPECT_EQ(grid.firstPlane(), nullptr);
    EXPECT_EQ(grid.num_x, 3);  // the lattice is taken only from a usable header
}

const std::vector<RefusedCase> kRefused = {
    {"SpipZeroCounts", "zero.bcr", [] { return spipFile("xpixels = 0\nypixels = 2\n", {}, false); },
     "ReadSPIPFile: Bad sample counts 0 x 2!"},
    {"SpipOversizedCounts", "big.bcr", [] { return spipFile("xpixels = 40000\nypixels = 2\n", {}, false); },
     "ReadSPIPFile: Bad sample counts 40000 x 2!"},
    {"SpipCountsExceedFile", "short.bcr",
     [] {
         // The count 300 is acceptable in itself, unlike 40000 above, so it is the length check
         // that refuses: 90000 two-byte samples are announced and two are there.
         return spipFile("xpixels = 300\nypixels = 300\n", {1, 2}, false);
     },
     "ReadSPIPFile: File too short for its 300 x 300 samples!"},
    {"SpipBadNumber", "bad.bcr", [] { return spipFile("xpixels = many\n", {}, false); },
     "ReadSPIPFile:Error reading numeric parameter.\n"},
    {"RhkNoImageData", "nodata.txt", [] { return std::string("file\nb\nc\npage size 2 by 2\n1 2 3 4 5 6 7 8 9\n"); },
     "BCGrid::readAsciiRHKFile: File too short for its 2 x 2 samples!"},
    {"RhkNegativeCounts", "negative.txt", [] { return rhkFile("page size -2 by 2\n", "1 2 3 4\n"); },
     "BCGrid::readAsciiRHKFile: Bad sample counts -2 x 2!"},
    {"RhkCountsExceedFile", "rhk-short.txt", [] { return rhkFile("page size 300 by 300\n", "1 2 3 4\n"); },
     "BCGrid::readAsciiRHKFile: File too short for its 300 x 300 samples!"},
    {"WsxmUnknownDataType", "type.top",
     [] {
         WsxmFile f;
         f.type = "complex";
         return f.build();
     },
     "BCGrid::readNanotecFile: Unknown image data type \"complex\"!"},
    {"WsxmNoHeaderEnd", "noend.top", [] { return std::string("WSxM file\r\n[Control]\r\nX Amplitude: 1 nm\r\n"); },
     "BCGrid::readNanotecFile: could not parse header!\n"},
    {"WsxmNoScanSize", "noscan.top",
     [] {
         return wsxmHeader({{"General Info", {{"Z Amplitude", "1 nm"}}}}, 0) + std::string(8, '\0');
     },
     "BCGrid::readNanotecFile: No scansize in header!\n"},
    {"WsxmScanSizeWithoutNumber", "scanword.top",
     [] {
         // The amplitude entry exists but holds no number, which has its own message, apart from
         // that for a missing entry.
         WsxmFile f;
         f.x_amplitude = "wide";
         return f.build();
     },
     "BCGrid::readNanotecFile: scansize problem in header!\n"},
    {"WsxmNoZSize", "noz.top",
     [] {
         return wsxmHeader({{"Control", {{"X Amplitude", "1 nm"}, {"Y Amplitude", "1 nm"}}}}, 0) + std::string(8, '\0');
     },
     "BCGrid::readNanotecFile: No z size in header!\n"},
    {"WsxmZeroCounts", "nocounts.top",
     [] {
         // Both amplitudes are present, so the reader gets as far as the counts; the absent column
         // and row entries read as 0.
         return wsxmHeader({{"Control", {{"X Amplitude", "1 nm"}, {"Y Amplitude", "1 nm"}}},
                            {"General Info", {{"Z Amplitude", "1 nm"}}}},
                           0) +
                std::string(8, '\0');
     },
     "BCGrid::readNanotecFile: Bad sample counts 0 x 0!"},
    {"WsxmCountsExceedFile", "wsxm-short.top",
     [] {
         // Three samples are 6 bytes where the 2 x 2 lattice needs 8.
         WsxmFile f;
         f.samples = {1, 2, 3};
         return f.build();
     },
     "BCGrid::readNanotecFile: File too short for its 2 x 2 samples!"},
    {"WsxmSamplesStatedPastTheEnd", "past-end.top",
     [] {
         WsxmFile f;
         std::string bytes = f.build();
         // The 22 characters replaced are the whole stated size. Since a stated size wins over the
         // computed one, the samples are then sought far past the end of the file. If build()
         // stopped writing 600, find would fail and replace would throw.
         const std::size_t at = bytes.find("Image header size: 600");
         return bytes.replace(at, 22, "Image header size: 60000000");
     },
     "BCGrid::readNanotecFile: File too short for its 2 x 2 samples!"},
    {"StmImageHeaderSizeNot512", "size.stm",
     [] {
         return stmImageFile(2, 2, 1, 1, 1, {1, 2, 3, 4}, 256);
     },
     "BCGrid::readNanotecFile: could not parse header!\n"},
    {"StmImageOversizedCounts", "huge.stm",
     [] {
         // stmImageFile takes rows before columns, while the message gives columns first, hence 2
         // x -1.
         return stmImageFile(-1, 2, 1, 1, 1, {1, 2});
     },
     "BCGrid::readNanotecFile: Bad sample counts 2 x -1!"},
    {"LowerCaseTextGridIsNoRaster", "lower.grd", [] { return std::string("dsaa\n2 2\n0 1\n0 1\n0 1\n1 2\n3 4\n"); },
     "Bad magic number (dsaa)!"},
};

INSTANTIATE_TEST_SUITE_P(FormatsB, RefusedFiles, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST(SpipReader, MakesATimedPlaneAndRecordsItsRange)
{
    TempDir dir;
    auto grid = load(dir.write("t.bcr", spipFile("xpixels = 2\nypixels = 2\n", {-3, 9, 0, 1}, false)));
    ASSERT_NE(grid, nullptr);
    BCPlane* plane = grid->firstPlane();
    EXPECT_EQ(plane->is_timed, 1);
    EXPECT_DOUBLE_EQ(plane->recorded_min, -3.0);
    EXPECT_DOUBLE_EQ(plane->recorded_max, 9.0);
    EXPECT_EQ(plane->sec[1][1], 0);
}

TEST(SpipReader, SampleBytesThatSpellAKeyDoNotChangeTheGrid)
{
    TempDir dir;
    std::string bytes = spipFile("xpixels = 2\nypixels = 2\n", {}, false);
    bytes += "\nxpixels = 1\n";  // 13 bytes of "samples" behind byte 2048
    // The file holds the 8 sample bytes and 64 to spare, so it passes the length check. The key
    // text covers all the samples, and a parser that ran on past the header would set num_x to 1.
    bytes.resize(2048 + 2 * 2 * 2 + 64, '\n');
    auto grid = load(dir.write("spell.bcr", bytes));
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->num_x, 2);
    EXPECT_EQ(grid->num_y, 2);
}

TEST(RhkReader, GivesTheTopoObjectItsConversionAndSkipsAMissingSecondLabel)
{
    TempDir dir;
    const std::string path =
        dir.write("r.txt", rhkFile("page size 2 by 1\npage dimensions 7.5\nZ offset 2 pixel scale 250\n", "4 -4"));
    BCGrid grid;
    TopoFile topo;
    // loadFile is called directly, not through load(), because the test looks into the TopoFile
    // afterwards.
    ASSERT_EQ(grid.loadFile(path.c_str(), topo), &grid);
    EXPECT_DOUBLE_EQ(topo.z_scale, 0.25);
    EXPECT_DOUBLE_EQ(topo.z_offset, 2.0);
    EXPECT_EQ(topo.layers, 1);
    EXPECT_DOUBLE_EQ(grid.max_x, 7.5);
    EXPECT_DOUBLE_EQ(grid.max_y, 1.0);  // scan height stays what the grid had
    BCPlane* plane = grid.firstPlane();
    EXPECT_EQ(plane->is_timed, 0);
    // The pixel scale 250 becomes 0.25, and the offset is added after scaling: 4 * 0.25 + 2 = 3
    // and -4 * 0.25 + 2 = 1, which are also the recorded limits.
    EXPECT_DOUBLE_EQ(plane->value(0, 0), 3.0);
    EXPECT_DOUBLE_EQ(plane->recorded_min, 1.0);
    EXPECT_DOUBLE_EQ(plane->recorded_max, 3.0);
}

std::string repeated(const std::string& text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// Every reader here brings planes already in the grid to its lattice.
TEST(Placeholder, StaysFirstAndTakesTheFileLattice)
{
    TempDir dir;
    // All four files are 5 wide and 4 high; being not square, they would show swapped axes. The
    // STM builder is given 4, 5 because it takes rows first.
    const std::vector<std::string> paths = {
        dir.write("a.bcr", spipFile("xpixels = 5\nypixels = 4\n", std::vector<int16_t>(20, 1), false)),
        dir.write("b.txt", rhkFile("page size 5 by 4\n", repeated("1 ", 20))),
        dir.write("c.stm", stmImageFile(4, 5, 1, 1, 1, std::vector<int16_t>(20, 2))),
        dir.write("d.pgm", netpbm16(5, 4, 1, std::vector<uint16_t>(20, 512))),
    };
    for (const std::string& path : paths) {
        BCGrid grid;
        // The placeholder is made on the new grid's own lattice before loading, so a 5 x 4 result
        // shows that the reader resized it and then appended its plane behind it.
        grid.addNewPlane(kEmptyPlaneName, "nm", 0);
        TopoFile topo;
        ASSERT_EQ(grid.loadFile(path.c_str(), topo), &grid) << path;
        EXPECT_EQ(grid.firstPlane()->name(), kEmptyPlaneName);
        EXPECT_EQ(grid.firstPlane()->num_x, 5) << path;
        EXPECT_EQ(grid.firstPlane()->num_y, 4) << path;
        ASSERT_NE(grid.firstPlane()->next, nullptr);
        EXPECT_EQ(grid.firstPlane()->next->num_x, 5);
    }
}

TEST(RasterImport, KeepsTheGridExtentsAndPadsTheLattice)
{
    TempDir dir;
    std::vector<uint16_t> values(300 * 200);
    // There are 60000 values, so the modulo never wraps and each pixel holds its own index, which
    // makes the expected values below easy to work out.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint16_t>(i % 65536);
    const std::string path = dir.write("wide.pgm", netpbm16(300, 200, 1, values));
    // The extents differ from a default grid's, so the checks show that an image import changes
    // the counts and leaves the extents alone.
    BCGrid grid(3, 3, 10.0, 20.0, -5.0, 5.0, 1);
    ASSERT_EQ(readFileMagick(path.c_str(), "wide", &grid), 0);
    EXPECT_EQ(grid.num_x, 300);
    EXPECT_EQ(grid.num_y, 200);
    EXPECT_DOUBLE_EQ(grid.min_x, 10.0);
    EXPECT_DOUBLE_EQ(grid.max_y, 5.0);
    BCPlane* plane = grid.firstPlane();
    // Each side is padded to a power of two: 300 to 512 and 200 to 256.
    EXPECT_EQ(plane->stride(), 512);
    EXPECT_EQ(plane->paddedHeight(), 256);
    EXPECT_DOUBLE_EQ(plane->value(0, 199), 0.0);          // top-left pixel
    EXPECT_DOUBLE_EQ(plane->value(5, 199), 5.0 / 256.0);  // first image row
    // Pixel 300 starts the second image row. Image rows run downwards and y runs upwards, so that
    // row is y = 198; heights are the 16-bit value divided by 256.
    EXPECT_DOUBLE_EQ(plane->value(0, 198), 300.0 / 256.0);
}

// A 16-bit PNG and a two-page TIFF written through the image library itself.
std::string writeImage(const std::string& path, const std::vector<uint16_t>& rgb, int width, int height, int pages)
{
    ExceptionInfo* exception = AcquireExceptionInfo();
    Image* list = nullptr;
    for (int page = 0; page < pages; ++page) {
        // Each page gets its own copy, raised by 1000 per page so that pages can be told apart;
        // sums past 65535 wrap. rgb must hold three values for each pixel.
        std::vector<uint16_t> pixels(rgb);
        for (uint16_t& v : pixels) v = static_cast<uint16_t>(v + page * 1000);
        Image* image = ConstituteImage(width, height, "RGB", ShortPixel, pixels.data(), exception);
        image->depth = 16;
        // The list links the images themselves, so the one DestroyImageList call below frees every
        // page. At least one page is needed, as list is dereferenced after the loop.
        AppendImageToList(&list, image);
    }
    ImageInfo* info = CloneImageInfo(nullptr);
    CopyMagickString(list->filename, path.c_str(), MaxTextExtent);
    // Adjoin puts all pages in a single file instead of one file per page.
    info->adjoin = MagickTrue;
    WriteImages(info, list, path.c_str(), exception);
    DestroyImageInfo(info);
    DestroyImageList(list);
    DestroyExceptionInfo(exception);
    return path;
}

TEST(RasterImport, Reads16BitPngAndOnlyTheFirstTiffPage)
{
    TempDir dir;
    // Four pixels of red, green and blue, top row first. Only red becomes height: 32768 / 256 =
    // 128, while the pure green pixel gives 0.
    const std::vector<uint16_t> rgb = {32768, 0, 0, 0, 65535, 0, 65280, 1, 1, 256, 2, 3};
    const std::string png = writeImage(dir.file("two.png"), rgb, 2, 2, 1);
    auto grid = load(png);
    ASSERT_NE(grid, nullptr);
    EXPECT_DOUBLE_EQ(grid->firstPlane()->value(0, 1), 128.0);
    EXPECT_DOUBLE_EQ(grid->firstPlane()->value(1, 1), 0.0);
    EXPECT_DOUBLE_EQ(grid->firstPlane()->value(0, 0), 255.0);
    EXPECT_DOUBLE_EQ(grid->firstPlane()->value(1, 0), 1.0);

    const std::string tiff = writeImage(dir.file("pages.tiff"), rgb, 2, 2, 2);
    grid = load(tiff);
    ASSERT_NE(grid, nullptr);
    // Page 1 would have read 33768 / 256, about 131.9, at the top left, and a second plane would
    // mean that both pages were taken.
    EXPECT_EQ(grid->firstPlane()->next, nullptr);
    EXPECT_DOUBLE_EQ(grid->firstPlane()->value(0, 1), 128.0);  // page 0, not page 1
}

}  // namespace
