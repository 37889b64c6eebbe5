// The plain grid formats "DSAA", "DSBB", "KVLA" and "KVLB": reading, the
// messages of damaged files, trailing-data warnings and the KVLA writer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "BCGrid.h"
#include "TempDir.h"
#include "Topo/TopoFile.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Little-endian byte builders for binary fixtures.
std::string i16(int v)
{
    // Going through uint16_t makes negative counts well defined: -3 becomes 0xfffd and is stored
    // as the bytes fd ff, which the DSBB_negative_count case needs.
    const uint16_t u = static_cast<uint16_t>(v);
    return std::string{static_cast<char>(u & 0xff), static_cast<char>(u >> 8)};
}
std::string i32(int32_t v)
{
    std::string out(4, '\0');
    std::memcpy(&out[0], &v, 4);
    return out;
}
std::string f64(double v)
{
    std::string out(8, '\0');
    std::memcpy(&out[0], &v, 8);
    return out;
}
std::string f32(float v)
{
    std::string out(4, '\0');
    std::memcpy(&out[0], &v, 4);
    return out;
}

// A 3 x 2 grid over x 0..20, y 0..10 with samples 1..6 in file order.
std::string binaryHeader(const char* magic, int nx = 3, int ny = 2)
{
    // Field offsets are 0 magic, 4 nx, 6 ny, 8 and 16 for x, 24 and 32 for y, 40 and 48 for the
    // value range, 56 bytes in all. The truncation cases below cut at fixed byte counts, so any
    // change to this layout moves them. The range -1..99 differs from the samples' 1..6, so a
    // plane that kept the header's range would be noticed.
    return std::string(magic) + i16(nx) + i16(ny) + f64(0) + f64(20) + f64(0) + f64(10) + f64(-1) + f64(99);
}
std::string dsbb()
{
    std::string out = binaryHeader("DSBB");
    for (int i = 1; i <= 6; ++i) out += f64(i);
    return out;
}
std::string kvlb()
{
    std::string out = binaryHeader("KVLB");
    // A record is 24 bytes: the sample, two 32-bit integers and another double. Only the leading
    // double is checked as the sample, and the integers are nonzero so that it shows if they end
    // up in the plane's times.
    for (int i = 1; i <= 6; ++i) out += f64(i) + i32(100 + i) + i32(7) + f64(0.5);
    return out;
}
const char* const kDsaa = "DSAA\n3 2\n0 20\n0 10\n-1 99\n1 2 3\n4 5 6\n";
// The sample is the third number of each line, after the two integers, and a blank line parts the
// header from the samples.
const char* const kKvla = "KVLA\n3 2\n0 20\n0 10\n-1 99\n\n5 6 1\n5 6 2\n5 6 3\n5 6 4\n5 6 5\n5 6 6\n";

// The grid is held by pointer and travels with the result, so planes taken from it stay valid as
// long as the LoadResult does.
struct LoadResult {
    bool ok;
    std::string err;
    std::unique_ptr<BCGrid> grid;
};

// Writes the bytes to a temporary file and loads that, so the tests go through the same path-based
// entry point as real files. The file name matters: ValidFile expects the plane to be called
// "grid", the default given here.
LoadResult load(const std::string& bytes, const char* name = "grid")
{
    TempDir dir;
    const std::string path = dir.write(name, bytes);
    TopoFile topo;
    LoadResult result{false, "", std::make_unique<BCGrid>()};
    // googletest allows one stderr capture at a time, so each start needs its matching
    // GetCapturedStderr() before the next load. Only loadFile() runs between the two, which keeps
    // other output out of err.
    CaptureStderr();
    result.ok = result.grid->loadFile(path.c_str(), topo) != nullptr;
    result.err = GetCapturedStderr();
    return result;
}

struct FormatCase {
    const char* label;
    std::string bytes;
};

// googletest finds this by argument-dependent lookup and prints the label in failure messages;
// otherwise it would dump the raw bytes of the struct.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.label; }

class ValidFile : public ::testing::TestWithParam<FormatCase> {};

// All four formats carry the same grid, so one body checks them all. Samples run along x first:
// the fourth one in the file lands at (0, 1), not at (1, 1).
TEST_P(ValidFile, LoadsLatticeExtentsAndSamplesIntoATimedPlane)
{
    LoadResult r = load(GetParam().bytes);
    ASSERT_TRUE(r.ok) << r.err;
    // A valid file must load silently; even a trailing-data warning would fail here.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.grid->num_x, 3);
    EXPECT_EQ(r.grid->num_y, 2);
    EXPECT_EQ(r.grid->max_x, 20.0);
    EXPECT_EQ(r.grid->max_y, 10.0);
    BCPlane* plane = r.grid->firstPlane();
    EXPECT_EQ(plane->name(), "grid");
    EXPECT_EQ(plane->units(), "nm");
    EXPECT_EQ(plane->is_timed, 1);
    EXPECT_EQ(plane->value(0, 0), 1.0f);
    EXPECT_EQ(plane->value(2, 0), 3.0f);
    EXPECT_EQ(plane->value(0, 1), 4.0f);
    // The header's value range gives way to the data's own.
    EXPECT_EQ(plane->min_value, 1.0);
    EXPECT_EQ(plane->max_value, 6.0);
    for (int x = 0; x < 3; ++x)
        for (int y = 0; y < 2; ++y) {
            // The KVLA and KVLB fixtures do hold nonzero integers beside each sample, yet the
            // plane is expected to be marked as timed with all its times zero.
            EXPECT_EQ(plane->sec[x][y], 0);
            EXPECT_EQ(plane->usec[x][y], 0);
        }
}

// The labels become part of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Formats, ValidFile,
                         ::testing::Values(FormatCase{"DSAA", kDsaa}, FormatCase{"DSBB", dsbb()},
                                           FormatCase{"KVLA", kKvla}, FormatCase{"KVLB", kvlb()}),
                         [](const ::testing::TestParamInfo<FormatCase>& info) {
                             return std::string(info.param.label);
                         });

struct DamageCase {
    const char* label;
    std::string bytes;
    std::string message;  // what standard error must contain
    bool loads;           // trailing data only warns
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.label; }

class DamagedFile : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedFile, FailsOrWarnsWithItsMessage)
{
    LoadResult r = load(GetParam().bytes);
    EXPECT_EQ(r.ok, GetParam().loads) << r.err;
    // A substring search, so a case may give just the telling part of the message, as DSAA_sample
    // does with its position.
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
}

// Keeps the first n bytes; an n beyond the end returns the whole string.
std::string cut(const std::string& s, std::size_t n) { return s.substr(0, n); }

// Binary cuts end inside the field they name: 12 bytes leave half of min_x (8..15), and 52 leave
// half of max_value (48..55). DSBB_samples keeps 70 - 56 = 14 sample bytes, too few even for six
// floats (24). KVLA_sample drops the last eight characters, so the fifth sample loses its value;
// the newlines more than make up the length, which leaves the missing value as the thing to
// detect. In DSAA_sample the bad token is the second of the second row, hence x 1, y 1 counted
// from zero.
INSTANTIATE_TEST_SUITE_P(
    Formats, DamagedFile,
    ::testing::Values(
        DamageCase{"DSAA_counts", "DSAA\n3", "BCGrid::readTextFile: Could not read num_x and num_y!", false},
        DamageCase{"DSAA_x", "DSAA\n3 2\n0 ", "BCGrid::readTextFile: Could not read min/max x!", false},
        DamageCase{"DSAA_y", "DSAA\n3 2\n0 20\n0 ", "BCGrid::readTextFile: Could not read min/max y!", false},
        DamageCase{"DSAA_range", "DSAA\n3 2\n0 20\n0 10\n-1 ", "CPlane::readTextFile: Could not get min/max value!",
                   false},
        DamageCase{"DSAA_sample", "DSAA\n3 2\n0 20\n0 10\n-1 99\n1 2 3\n4 x 6\n", "   x: 1  y: 1\n", false},
        DamageCase{"DSAA_trailing_number", std::string(kDsaa) + "7\n",
                   "BCGrid::readTextFile: WARNING: Not at file end upon completion!", true},
        DamageCase{"DSBB_num_x", cut(dsbb(), 5), "BCGrid::readBinaryFile: Could not read num_x!", false},
        DamageCase{"DSBB_num_y", cut(dsbb(), 7), "BCGrid::readBinaryFile: Could not read num_y!", false},
        DamageCase{"DSBB_min_x", cut(dsbb(), 12), "BCGrid::readBinaryFile: Could not read min_x!", false},
        DamageCase{"DSBB_max_x", cut(dsbb(), 20), "BCGrid::readBinaryFile: Could not read max_x!", false},
        DamageCase{"DSBB_min_y", cut(dsbb(), 28), "BCGrid::readBinaryFile: Could not read min_y!", false},
        DamageCase{"DSBB_max_y", cut(dsbb(), 36), "BCGrid::readBinaryFile: Could not read max_y!", false},
        DamageCase{"DSBB_min_value", cut(dsbb(), 44), "BCPlane::readBinaryFile: Could not get min_value!", false},
        DamageCase{"DSBB_max_value", cut(dsbb(), 52), "BCPlane::readBinaryFile: Could not get max_value!", false},
        DamageCase{"DSBB_samples", cut(dsbb(), 70), "BCGrid::readBinaryFile: File too short for its 3 x 2 samples!",
                   false},
        DamageCase{"DSBB_extra_byte", dsbb() + "x", "BCGrid::readBinaryFile: WARNING: Not at file end upon completion!",
                   true},
        DamageCase{"DSBB_negative_count", binaryHeader("DSBB", -3, 2),
                   "BCGrid::readBinaryFile: Bad sample counts -3 x 2!", false},
        DamageCase{"KVLA_counts", "KVLA\nx", "BCGrid::readKVLAFile: Could not read num_x and num_y", false},
        DamageCase{"KVLA_x", "KVLA\n3 2\n", "BCGrid::readKVLAFile: Could not read min/max x", false},
        DamageCase{"KVLA_y", "KVLA\n3 2\n0 20\n0", "BCGrid::readKVLAFile: Could not read min/max y", false},
        DamageCase{"KVLA_sample", cut(kKvla, std::strlen(kKvla) - 8) + "\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n",
                   "BCPlane::readKVLAFile: Could not read value!", false},
        DamageCase{"KVLA_trailing_number", std::string(kKvla) + "1.5\n",
                   "BCGrid::readKVLAFile: WARNING: Not at file end upon completion!", true},
        DamageCase{"KVLB_num_x", cut(kvlb(), 5), "BCGrid::readKVLBFile: Could not read num_x!", false},
        DamageCase{"KVLB_max_y", cut(kvlb(), 36), "BCGrid::readKVLBFile: Could not read max_y", false},
        DamageCase{"KVLB_max_value", cut(kvlb(), 52), "BCPlane::readKVLBFile: Could not get max_value!", false},
        DamageCase{"KVLB_extra_byte", kvlb() + "x", "BCGrid::readKVLBFile: WARNING: Not at file end upon completion!",
                   true}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.label); });

TEST(NativeFormats, TrailingTextOrWhiteSpaceIsNoWarning)
{
    // The counterpart of DSAA_trailing_number: after the last sample a further number warns, while
    // blanks or words do not.
    for (const std::string& tail : {std::string("   \n\n"), std::string("end of file\n")}) {
        LoadResult r = load(std::string(kDsaa) + tail);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.err, "");
    }
}

TEST(NativeFormats, EmptyLatticeIsRefusedAtLoad)
{
    // The header is complete and well formed, so the refusal must come from the zero counts
    // themselves.
    LoadResult r = load("DSAA\n0 0\n0 1\n0 1\n-2.5 7.5\n");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.err.find("0 x 0 lattice"), std::string::npos) << r.err;
}

TEST(NativeFormats, HugeCountsInATinyFileAreRefusedBeforeAllocating)
{
    // 32767 is the largest signed 16-bit count. As doubles, 32767 x 32767 samples would take about
    // 8.6 GB, whereas the binary files here are bare 56-byte headers, so the length has to be
    // compared with the counts first.
    for (const std::string& bytes : {binaryHeader("DSBB", 32767, 32767), binaryHeader("KVLB", 32767, 32767),
                                     std::string("DSAA\n32767 32767\n0 1\n0 1\n0 1\n1 2 3\n")}) {
        LoadResult r = load(bytes);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.err.find("File too short for its 32767 x 32767 samples!"), std::string::npos) << r.err;
    }
    // Text can spell a count that 16 bits cannot hold. This file is also too short for 80000
    // samples, but the message must name the bad counts.
    LoadResult r = load("DSAA\n40000 2\n0 1\n0 1\n0 1\n1 2 3\n");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.err.find("BCGrid::readTextFile: Bad sample counts 40000 x 2!"), std::string::npos) << r.err;
}

TEST(NativeFormats, BinaryGridOfFloatsIsReadAsFloats)
{
    std::string bytes = binaryHeader("DSBB");
    // Magic and header are the same as for doubles; only the length differs, with 6 x 4 = 24
    // sample bytes in place of 48. The last sample, 6 x 0.5 = 3, belongs at (2, 1), and halves are
    // exact in a float, so equality is fair.
    for (int i = 1; i <= 6; ++i) bytes += f32(i * 0.5f);
    LoadResult r = load(bytes);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.grid->firstPlane()->value(2, 1), 3.0f);
}

TEST(KvlaWriter, WritesTheDocumentedExampleByteForByte)
{
    TempDir dir;
    BCGrid grid(2, 1, 0, 10, 0, 5, 1);
    BCPlane* plane = grid.addNewPlane("data", "nm", 0);
    plane->setValue(0, 0, 1.5f);
    plane->setValue(1, 0, 2.25f);
    const std::string path = dir.file("t.kvla");
    FILE* file = fopen(path.c_str(), "w");
    ASSERT_EQ(grid.writeKVLAFile(file, plane), 0);
    // Closing flushes the stdio buffer, so it has to come before the file is read back.
    fclose(file);
    // The fifth line, the value range, is expected as zeros although the samples are 1.5 and 2.25,
    // and a plane without times still gets "0 0" before each sample.
    EXPECT_EQ(readWholeFile(path),
              "KVLA\n2 1\n0.000000 10.000000\n0.000000 5.000000\n0.000000 0.000000\n\n0 0 1.500000\n0 0 2.250000\n");
}

TEST(KvlaWriter, RoundTripKeepsSixDecimalsAndRowOrder)
{
    TempDir dir;
    BCGrid grid(3, 2, 0, 2, 0, 1, 1);
    BCPlane* plane = grid.addNewPlane("data", "nm", 1);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) plane->setValue(x, y, static_cast<float>(10 * y + x));
    // Below half of the sixth decimal, so it is written as 0.000000 and must come back as exactly
    // zero.
    plane->setValue(2, 1, 0.0000004f);
    plane->setTime(0, 0, 12, 34);
    const std::string path = dir.file("t.kvla");
    FILE* file = fopen(path.c_str(), "w");
    ASSERT_EQ(grid.writeKVLAFile(file, plane), 0);
    fclose(file);
    const std::string text = readWholeFile(path);
    // Six header lines, counting the blank one, plus one line for each of the 3 x 2 samples.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 12);
    EXPECT_NE(text.find("\n\n12 34 0.000000\n0 0 1.000000\n0 0 2.000000\n0 0 10.000000\n"), std::string::npos) << text;

    TopoFile topo;
    BCGrid back;
    ASSERT_NE(back.loadFile(path.c_str(), topo), nullptr);
    EXPECT_EQ(back.firstPlane()->value(1, 1), 11.0f);
    EXPECT_EQ(back.firstPlane()->value(2, 1), 0.0f);
    // The file holds 12 34 for this sample, but loading is expected to leave the time at zero.
    EXPECT_EQ(back.firstPlane()->sec[0][0], 0);
}

TEST(BinaryWriter, RoundTripIsLossless)
{
    // The larger grid is read in more than one chunk, split inside a row.
    for (const int nx : {5, 401}) {
        // 5 x 3 gives a file of 176 bytes; 401 x 337 gives 135137 samples, or 1081096 bytes after
        // the header.
        const int ny = nx == 5 ? 3 : 337;
        SCOPED_TRACE(nx);
        TempDir dir;
        BCGrid grid(nx, ny, -1.25, 3.5, 2.0, 7.75, 1);
        BCPlane* plane = grid.addNewPlane("data", "nm", 0);
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) plane->setValue(x, y, 1.0f / static_cast<float>(1 + x + 7 * y));
        const std::string path = dir.file("t.grd");
        FILE* file = fopen(path.c_str(), "wb");
        ASSERT_EQ(grid.writeBinaryFile(file, plane), 0);
        fclose(file);
        EXPECT_EQ(readWholeFile(path).size(), 56u + 8u * static_cast<std::size_t>(nx) * ny);

        TopoFile topo;
        BCGrid back;
        ASSERT_NE(back.loadFile(path.c_str(), topo), nullptr);
        EXPECT_EQ(back.num_x, nx);
        EXPECT_EQ(back.min_x, -1.25);
        EXPECT_EQ(back.max_y, 7.75);
        // Counting the mismatches gives one failure per grid instead of up to 135137.
        int differing = 0;
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) differing += back.firstPlane()->value(x, y) != plane->value(x, y);
        EXPECT_EQ(differing, 0);
    }
}

TEST(BinaryWriter, WritesHeightsOfAScaledPlane)
{
    TempDir dir;
    BCGrid grid(2, 1, 0, 1, 0, 1, 1);
    BCPlane* plane = grid.addNewPlane("data", "nA", 0);
    plane->setValue(0, 0, 3.0f);
    plane->setValue(1, 0, -1.0f);
    // The raw 3 and -1 become the heights -1.5 and 0.5. The negative factor also swaps the ends of
    // the range: the smallest height comes from the largest raw sample, so min_value must be -1.5
    // after reading.
    plane->scale = -0.5;
    const std::string path = dir.file("t.grd");
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_EQ(grid.writeBinaryFile(file, plane), 0);
    fclose(file);
    TopoFile topo;
    BCGrid back;
    ASSERT_NE(back.loadFile(path.c_str(), topo), nullptr);
    EXPECT_EQ(back.firstPlane()->scaledValue(0, 0), -1.5);
    EXPECT_EQ(back.firstPlane()->scaledValue(1, 0), 0.5);
    EXPECT_EQ(back.firstPlane()->min_value, -1.5);
}

}  // namespace
