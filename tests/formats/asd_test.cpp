// High-speed AFM movies (.asd): the real version 1 movie against the values
// other readers assert, written and hand-made files of versions 0, 1 and 2,
// cut movies reading the frames they hold, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "Asd.h"
#include "fixtures.h"

namespace {

using namespace fixtures;

// Version 0: channels TP and ER, 2 x 2 samples over 20 x 10 nm, two frames,
// +-1 V bipolar 12 bits, z extension 10 nm/V, gain 1, scanner sensitivity 2.
// TP counts 0, 1024, 2048, 3072 give 10, 5, 0, -5 nm; ER frames follow all
// TP frames.
std::string asdVersion0()
{
    std::string h;
    putLE32(h, 0);
    h += "TPER";
    putLE32(h, 119);  // header length
    putLE32(h, 8);    // frame header
    putLE32(h, 2);    // user name
    putLE32(h, 0);
    putLE32(h, 0);
    putLE16(h, 2);
    putLE16(h, 2);
    putLE16(h, 20);
    putLE16(h, 10);
    putF32(h, 50.0f);  // frame time, ms
    putF32(h, 10.0f);  // z extension
    putF32(h, 1.0f);   // z gain
    putLE32(h, 0x10000);
    putLE32(h, 12);
    h += '\0';
    putLE32(h, 1);
    putLE16(h, 0);
    putLE16(h, 2020);
    h += std::string(6, '\1');
    putF32(h, 100.0f);
    putF32(h, 100.0f);
    h += std::string(12, '\0');
    putLE32(h, 2);  // initial frames
    putLE32(h, 2);  // frames
    putLE32(h, 1);
    putLE16(h, 7);
    h += "ab";
    putF32(h, 2.0f);  // scanner sensitivity
    putF32(h, 1.0f);
    putLE32(h, 0);
    EXPECT_EQ(h.size(), 119u);
    const int16_t counts[4][4] = {{0, 1024, 2048, 3072}, {3072, 2048, 1024, 0}, {2048, 0, 0, 0}, {0, 0, 0, 2048}};
    for (const auto& frame : counts) {
        h += std::string(8, '\0');
        for (int16_t c : frame) putLE16(h, static_cast<uint16_t>(c));
    }
    return h;
}

TEST(AsdFiles, WrittenVersion1MovieLoadsItsFirstFrameWithFramesBehind)
{
    auto loaded = loadBytes("movie.asd", asdMovie());
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    EXPECT_STREQ(loaded->format->name, "high-speed AFM movie");
    expectLattice(loaded->grid, 4, 3, 0, 6, 0, 4);
    ASSERT_EQ(planeCount(loaded->grid), 1);
    const BCPlane* plane = loaded->grid.firstPlane();
    EXPECT_EQ(plane->name(), "movie.asd");
    EXPECT_EQ(plane->units(), "nm");
    const double step = std::fabs(asdWrittenHeight(1) - asdWrittenHeight(0));
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_NEAR(plane->value(x, y), 0.5 + x - 2 * y, step / 2 + 1e-6);

    TempDir dir;
    readerkit::Messages log(readerkit::Messages::Mode::Collect);
    auto movie = AsdMovie::open(dir.write("movie.asd", asdMovie()).c_str(), log);
    ASSERT_TRUE(movie) << log.text();
    EXPECT_EQ(movie->frames(), 3);
    EXPECT_DOUBLE_EQ(movie->frameTimeSeconds(), 0.25);
    BCGrid grid;
    ASSERT_EQ(movie->readFrame(2, grid), 0);
    EXPECT_NEAR(grid.firstPlane()->value(3, 2), 1.5 + 3 - 4, step / 2 + 1e-6);
    readerkit::Messages said(readerkit::Messages::Mode::Collect);
    BCGrid::MessagesTo into(grid, said);
    EXPECT_EQ(movie->readFrame(3, grid), -1);
    EXPECT_EQ(said.text(), "readAsdFile(): movie.asd has no frame 4 (frames 1 to 3)\n");
}

// The name decides whether the content test is asked: the same bytes under
// another name are not a movie.
TEST(AsdFiles, OnlyANameEndingInAsdIsAMovie)
{
    EXPECT_TRUE(loadBytes("MOVIE.ASD", asdMovie())->ok());
    auto other = loadBytes("movie.bin", asdMovie());
    EXPECT_FALSE(other->ok());
    EXPECT_TRUE(other->format == nullptr || std::string(other->format->name) != "high-speed AFM movie");
}

TEST(AsdFiles, Version0ReadsBothChannelsChannelAfterChannel)
{
    TempDir dir;
    const std::string path = dir.write("old.asd", asdVersion0());
    auto loaded = loadPath(path);
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    expectLattice(loaded->grid, 2, 2, 0, 10, 0, 5);
    const auto planes = planesOf(loaded->grid);
    ASSERT_EQ(planes.size(), 2u);
    EXPECT_EQ(planes[0]->name(), "old.asd");
    EXPECT_EQ(planes[1]->name(), "old.asd ER");
    EXPECT_EQ(planes[1]->units(), "V");
    EXPECT_NEAR(planes[0]->value(0, 0), 10.0, 1e-5);
    EXPECT_NEAR(planes[0]->value(1, 0), 5.0, 1e-5);
    EXPECT_NEAR(planes[0]->value(0, 1), 0.0, 1e-5);
    EXPECT_NEAR(planes[0]->value(1, 1), -5.0, 1e-5);
    // ER: -2 x (1 - 2 count / 4096): count 2048 is 0, count 0 is -2.
    EXPECT_NEAR(planes[1]->value(0, 0), 0.0, 1e-6);
    EXPECT_NEAR(planes[1]->value(1, 0), -2.0, 1e-6);

    readerkit::Messages log(readerkit::Messages::Mode::Collect);
    auto movie = AsdMovie::open(path.c_str(), log);
    ASSERT_TRUE(movie);
    EXPECT_EQ(movie->frames(), 2);
    EXPECT_DOUBLE_EQ(movie->frameTimeSeconds(), 0.05);
    BCGrid grid;
    ASSERT_EQ(movie->readFrame(1, grid), 0);
    EXPECT_NEAR(grid.firstPlane()->value(0, 0), -5.0, 1e-5);
    EXPECT_NEAR(grid.getPlaneByName("old.asd ER")->value(1, 1), 0.0, 1e-6);
}

// Version 2 keeps more fields behind the comment; the frames start where the
// header length says.
TEST(AsdFiles, Version2SkipsToTheStatedHeaderLength)
{
    std::string bytes = asdMovie(2);
    const int32_t header = readerkit::getI32LE(reinterpret_cast<const unsigned char*>(bytes.data()) + 4);
    bytes[0] = 2;
    const std::string extra = std::string("\x02\0\0\0", 4) + std::string(40, '\x7f');
    bytes.insert(static_cast<std::size_t>(header), extra);
    std::string stated;
    putLE32(stated, static_cast<uint32_t>(header + static_cast<int32_t>(extra.size())));
    bytes.replace(4, 4, stated);
    auto loaded = loadBytes("v2.asd", bytes);
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    EXPECT_NEAR(loaded->grid.firstPlane()->value(1, 0), 1.5, 0.05);
}

TEST(AsdFiles, ACutMovieReadsItsWholeFramesAndSaysHowMany)
{
    const std::string whole = asdMovie(3);
    const std::size_t frame = 32 + 2 * 12;
    auto loaded = loadBytes("cut.asd", whole.substr(0, whole.size() - frame - 5));
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    EXPECT_EQ(loaded->err, "readAsdFile(): cut.asd is cut short: 1 of its 3 frames are whole, reading those\n");

    auto none = loadBytes("none.asd", whole.substr(0, whole.size() - 2 * frame - 1));
    EXPECT_FALSE(none->ok());
    EXPECT_EQ(linesStartingWith(none->err, "readAsdFile(): "), "readAsdFile(): none.asd holds no whole frame of its 3\n");
}

struct Damage {
    const char* label;
    std::size_t offset;
    int32_t value;
    const char* message;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.label; }

class AsdRefusals : public ::testing::TestWithParam<Damage> {};

// Each damaged header is refused with its one line before anything is read.
TEST_P(AsdRefusals, RefusesWithOneLine)
{
    const Damage& d = GetParam();
    std::string bytes = asdMovie();
    std::string value;
    putLE32(value, static_cast<uint32_t>(d.value));
    bytes.replace(d.offset, 4, value);
    auto loaded = loadBytes("bad.asd", bytes);
    EXPECT_FALSE(loaded->ok());
    EXPECT_EQ(linesStartingWith(loaded->err, "readAsdFile(): "), std::string("readAsdFile(): bad.asd ") + d.message + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Headers, AsdRefusals,
    ::testing::Values(Damage{"unknown_range_code", 133, 0x8, "has the unknown A/D range code 0x00000008"},
                      Damage{"zero_bits", 137, 0, "states 0 A/D bits"},
                      Damage{"huge_header_length", 4, 1 << 30, "states a header of 1073741824 bytes in a file of 339"},
                      Damage{"negative_frame_header", 8, -4, "states frames of no usable layout"},
                      Damage{"zero_width", 48, 0, "has a 0 x 3 lattice (1 to 32767 samples per side)"},
                      Damage{"wide_lattice", 48, 40000, "has a 40000 x 3 lattice (1 to 32767 samples per side)"}),
    [](const ::testing::TestParamInfo<Damage>& info) { return info.param.label; });

// A huge frame count in a small file is a cut movie, not an allocation.
TEST(AsdFiles, AClaimedMillionFramesReadsTheThreeThere)
{
    std::string bytes = asdMovie();
    std::string value;
    putLE32(value, 1000000);
    bytes.replace(36, 4, value);
    TempDir dir;
    readerkit::Messages log(readerkit::Messages::Mode::Collect);
    auto movie = AsdMovie::open(dir.write("many.asd", bytes).c_str(), log);
    ASSERT_TRUE(movie);
    EXPECT_EQ(movie->frames(), 3);
    EXPECT_EQ(log.text(), "readAsdFile(): many.asd is cut short: 3 of its 1000000 frames are whole, reading those\n");
}

// The real movie: 32 frames of 200 x 200 at 0.5 nm, 1 s a frame; the sum of
// every height of every frame is the one playNano asserts (unipolar range
// code 0x3, heights -249 .. 0 nm).
TEST(AsdRealFile, MatchesTheFramesLatticeAndHeightSumOthersAssert)
{
    const std::string path = std::string(ORVISK_REALFILES) + "/asd/playnano_asd_sample_0.asd";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " absent";
    readerkit::Messages log(readerkit::Messages::Mode::Collect);
    auto movie = AsdMovie::open(path.c_str(), log);
    ASSERT_TRUE(movie) << log.text();
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(movie->frames(), 32);
    EXPECT_EQ(movie->header().version, 1);
    EXPECT_DOUBLE_EQ(movie->frameTimeSeconds(), 1.0);
    EXPECT_EQ(movie->header().ad_code, 0x3u);
    BCGrid grid;
    double sum = 0.0;
    for (long k = 0; k < movie->frames(); ++k) {
        ASSERT_EQ(movie->readFrame(k, grid), 0);
        const BCPlane* plane = grid.firstPlane();
        for (int y = 0; y < grid.num_y; ++y)
            for (int x = 0; x < grid.num_x; ++x) sum += plane->value(x, y);
    }
    EXPECT_EQ(grid.num_x, 200);
    EXPECT_EQ(grid.num_y, 200);
    EXPECT_DOUBLE_EQ((grid.max_x - grid.min_x) / (grid.num_x - 1), 0.5);
    EXPECT_DOUBLE_EQ((grid.max_y - grid.min_y) / (grid.num_y - 1), 0.5);
    EXPECT_NEAR(sum, -251179816.91781396, 1e-6 * 251179816.9);
    // First frame, line 0 as stored at y = 0.
    ASSERT_EQ(movie->readFrame(0, grid), 0);
    EXPECT_NEAR(grid.firstPlane()->value(0, 0), -219.03388057862412, 1e-4);
    EXPECT_NEAR(grid.firstPlane()->value(1, 0), -218.97300401370507, 1e-4);
    EXPECT_NEAR(grid.firstPlane()->value(0, 1), -218.60774462419099, 1e-4);
    EXPECT_NEAR(grid.firstPlane()->minValue(), -219.58176966289525, 1e-4);
    EXPECT_NEAR(grid.firstPlane()->maxValue(), -217.81634928024374, 1e-4);
}

}  // namespace
