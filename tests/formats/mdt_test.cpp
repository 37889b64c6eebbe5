// NT-MDT .mdt files: a file written from the format's layout (text, MDA,
// classic scanned and curve frames), damaged ones, and the real current map.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixtures.h"

namespace {

using namespace fixtures;

// Loads NT-MDT files built by the fixtures and checks which frames become planes, in what order
// and at what scale. The built files go through loadBytes, and the tests look at the lattice, the
// planes and the error text. Cut files must keep the frames before the cut, or fail when no image
// is left. The last test loads a real file from disk and is skipped where that file is absent.
TEST(MdtFiles, ImageFramesBecomePlanesTheHeightFirstOthersSkipped)
{
    auto loaded = loadBytes("frames.mdt", mdtFile());
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    EXPECT_STREQ(loaded->format->name, "NT-MDT");
    // Classic x and y steps of 2 nm: node centres 0 .. 4 and 0 .. 2.
    expectLattice(loaded->grid, 3, 2, 0, 4, 0, 2);
    const auto planes = planesOf(loaded->grid);
    // Two of the four frames give planes. The height comes first although its classic frame lies
    // after the MDA map in the file.
    ASSERT_EQ(planes.size(), 2u);
    EXPECT_EQ(planes[0]->name(), "Height");
    EXPECT_EQ(planes[0]->units(), "nm");
    EXPECT_EQ(planes[1]->name(), "1F:Iprobe");
    EXPECT_EQ(planes[1]->units(), "nA");
    const double height[2][3] = {{1, 2, 3}, {0, 6, 11}};
    const double current[2][3] = {{0.5, 1.5, 2.5}, {-1, 4, 8}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            EXPECT_NEAR(planes[0]->value(x, y), height[y][x], 1e-6) << x << "," << y;
            EXPECT_NEAR(planes[1]->value(x, y), current[y][x], 1e-6) << x << "," << y;
        }
    EXPECT_EQ(loaded->err, "");
}

TEST(MdtFiles, AnMdaFrameAloneTakesItsPitchFromTheAxes)
{
    // The pitch of 0.004 um gives nodes at 0 and 4 nm, and the last sample of 0.004 um is expected
    // as 4 nm.
    std::string frame = mdtMdaFrame(33, "2F:Height", 2, 2, 0.004, "um", {0.001f, 0.002f, 0.003f, 0.004f});
    std::string bytes = "\x01\xB0\x93\xFF";
    putLE32(bytes, static_cast<uint32_t>(frame.size()));
    // The opening bytes and the frame size fill 8 bytes; zeros pad the header to 33, where the
    // frame must start.
    bytes.resize(33, '\0');
    auto loaded = loadBytes("one.mdt", bytes + frame);
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    expectLattice(loaded->grid, 2, 2, 0, 4, 0, 4);
    EXPECT_EQ(loaded->grid.firstPlane()->units(), "nm");
    EXPECT_NEAR(loaded->grid.firstPlane()->value(1, 1), 4.0, 1e-4);
}

TEST(MdtFiles, ACutFileReadsTheFramesBeforeTheCut)
{
    const std::string whole = mdtFile();
    // Cut inside the classic frame: the MDA map is left.
    const std::size_t classic = whole.find("Height") - 20;
    // The cut lies 20 bytes before the title, which still falls inside frame 3. The load succeeds
    // with a warning and one plane.
    auto loaded = loadBytes("cut.mdt", whole.substr(0, classic));
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    EXPECT_EQ(planeCount(loaded->grid), 1);
    EXPECT_EQ(loaded->err, "readMdtFile(): cut.mdt ends inside frame 3 of 4; reading the frames before it\n");

    // Here the cut falls inside frame 1, so nothing lies before it: the same warning is followed
    // by a second line and the load fails.
    auto none = loadBytes("none.mdt", whole.substr(0, 60));
    EXPECT_FALSE(none->ok());
    EXPECT_EQ(linesStartingWith(none->err, "readMdtFile(): "),
              "readMdtFile(): none.mdt ends inside frame 1 of 4; reading the frames before it\n"
              "readMdtFile(): none.mdt holds no image frame\n");
}

// The real file: a text frame, forward and backward current maps (256 x 256
// float64 in nA, pitch 0.011767974683082529 um) and curves.
TEST(MdtRealFile, CurrentMapsReadInNanoamperes)
{
    const std::string path = std::string(ORVISK_REALFILES) + "/mdt/scifireaders_GaAs_map.mdt";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " absent";
    auto loaded = loadPath(path);
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    EXPECT_EQ(loaded->err, "");
    // The upper bound is 255 steps, not 256: 255 * 11.767974683 nm = 3000.8335 nm.
    expectLattice(loaded->grid, 256, 256, 0, 3000.8335441860445, 0, 3000.8335441860445);
    const auto planes = planesOf(loaded->grid);
    ASSERT_EQ(planes.size(), 2u);
    // The sum covers all samples, while the values at (1, 0) and (0, 1) would show swapped axes.
    const struct {
        const char* name;
        double min, max, sum, at00, at10, at01;
    } expected[] = {
        {"1F:Iprobe", -0.05874678656, 52.68938250944, 7304.654787179519, -0.02899192064, -0.04081757248, -0.03204370176},
        {"1B:Iprobe", -0.5355875865599999, 50.23193576256, 7777.940643647362, -0.01449596032, -0.03662137344,
         -0.02059952256},
    };
    for (int k = 0; k < 2; ++k) {
        // The planes come as const pointers, and the cast lets the test call minValue() and
        // maxValue() on them.
        BCPlane& p = *const_cast<BCPlane*>(planes[static_cast<std::size_t>(k)]);
        EXPECT_EQ(p.name(), expected[k].name);
        EXPECT_EQ(p.units(), "nA");
        EXPECT_NEAR(p.minValue(), expected[k].min, 1e-6);
        EXPECT_NEAR(p.maxValue(), expected[k].max, 1e-5);
        double sum = 0.0;
        for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 256; ++x) sum += p.value(x, y);
        EXPECT_NEAR(sum, expected[k].sum, 1e-3);
        EXPECT_NEAR(p.value(0, 0), expected[k].at00, 1e-7);
        EXPECT_NEAR(p.value(1, 0), expected[k].at10, 1e-7);
        EXPECT_NEAR(p.value(0, 1), expected[k].at01, 1e-7);
    }
}

}  // namespace
