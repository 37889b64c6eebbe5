// Nanosurf .nid files: a small file with sparse slots, 16- and 32-bit blocks
// and a spectrum; damaged ones; and the real files of the maker's reader,
// with the roughness it gives for the sapphire scan.
// Its tables keep one case to a line or a few, so the formatter leaves it alone.
// clang-format off
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.h"

namespace {

using namespace fixtures;

TEST(NidFiles, SparseSlotsReadWithTheHeightFirstAndTheSpectrumLeftOut)
{
    auto loaded = loadBytes("sparse.nid", nidFile());
    // ASSERT rather than EXPECT, because the checks below use the format and planes of a
    // successful load.
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    EXPECT_STREQ(loaded->format->name, "Nanosurf NID");
    expectLattice(loaded->grid, 3, 2, 0, 20, 0, 10);
    const auto planes = planesOf(loaded->grid);
    ASSERT_EQ(planes.size(), 2u);
    EXPECT_EQ(planes[0]->name(), "Scan forward (Z-Axis)");
    EXPECT_EQ(planes[0]->units(), "nm");
    EXPECT_EQ(planes[1]->name(), "Scan forward (Deflection)");
    EXPECT_EQ(planes[1]->units(), "N");
    // (raw + 2^(bits-1)) / 2^bits x range + min; line 0 is y = 0.
    const double z[2][3] = {{0, 1, -1}, {0.5, -0.5, 0}};
    // The last value is the top of a signed 16-bit sample: with range 2e-9 and minimum -1e-9, raw
    // 32767 gives 65535 / 65536 x 2e-9 - 1e-9, just short of 1e-9. Raw 16384 gives 0.75 x 2e-9 -
    // 1e-9 = 5e-10.
    const double force[2][3] = {{0, 5e-10, -5e-10}, {2.5e-10, -2.5e-10, 32767.0 / 32768.0 * 1e-9}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            EXPECT_NEAR(planes[0]->value(x, y), z[y][x], 1e-6) << x << "," << y;
            EXPECT_NEAR(planes[1]->value(x, y), force[y][x], 1e-15) << x << "," << y;
        }
}

struct Damaged {
    const char* label;
    std::string bytes;
    // Only the part after "readNidFile(): bad.nid "; the test adds that prefix and the newline.
    const char* message;
};

void PrintTo(const Damaged& d, std::ostream* os) { *os << d.label; }

class NidDamaged : public ::testing::TestWithParam<Damaged> {};

TEST_P(NidDamaged, RefusedWithOneLine)
{
    const Damaged& d = GetParam();
    auto loaded = loadBytes("bad.nid", d.bytes);
    EXPECT_FALSE(loaded->ok());
    // Compared as a whole, so a second line with this prefix fails the test as surely as a wrong
    // one.
    EXPECT_EQ(linesStartingWith(loaded->err, "readNidFile(): "), std::string("readNidFile(): bad.nid ") + d.message + "\n");
}

// Removes the first match only. Text without the piece comes back unchanged.
std::string without(std::string text, const std::string& piece)
{
    const std::size_t at = text.find(piece);
    return at == std::string::npos ? text : text.erase(at, piece.size());
}

// Changes the first match only, so replacing SaveBits=16 touches a single channel section, the one
// the twelve_bits message names.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const std::size_t at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Each case damages the fixture that loads in the test above, so the edit alone accounts for the
// refusal. The patterns must match its header exactly, \r\n included, or the file stays intact and
// the case fails by loading. The first case shows that even the last block, [DataSet-1:0], has to
// be complete. For spectra_only both channel references go and the count of 8 slots becomes 0.
INSTANTIATE_TEST_SUITE_P(Files, NidDamaged, ::testing::Values(
    Damaged{"cut_in_last_block", nidFile().substr(0, nidFile().size() - 3), "ends inside channel [DataSet-1:0]"},
    Damaged{"no_end_of_header", without(nidFile(), "\r\n#!").substr(0, 900), "has no end of header (#!)"},
    Damaged{"spectra_only", replaced(replaced(nidFile(), "Gr0-Ch1=DataSet-0:1\r\nGr0-Ch3=DataSet-0:3\r\n", ""), "Gr0-Count=8", "Gr0-Count=0"),
            "holds spectra only, no image"},
    Damaged{"missing_section", replaced(nidFile(), "Gr0-Ch3=DataSet-0:3", "Gr0-Ch3=DataSet-0:9"),
            "names a channel section [DataSet-0:9] it lacks"},
    Damaged{"huge_lattice", replaced(nidFile(), "Points=3\r\nLines=2", "Points=3\r\nLines=99999"),
            "has a channel of 3 x 99999 samples (1 to 32767 per side)"},
    Damaged{"twelve_bits", replaced(nidFile(), "SaveBits=16", "SaveBits=12"), "stores channel [DataSet-0:1] in 12 bits"}),
    [](const ::testing::TestParamInfo<Damaged>& info) { return info.param.label; });

// The real files: lattice, extents (pixel = range / points), the planes in
// order with their units, and the default channel's range and sum, as an
// independent reading with the maker's scaling gives them.
struct RealNid {
    const char* file;
    // Position of the last sample, not the full scan range: with 256 points it is range x 255 /
    // 256, so 50000 gives 49804.6875. The test uses it for y as well, so the scans listed must be
    // square.
    double max_x;
    std::vector<std::pair<std::string, std::string>> planes;
    // These describe the first plane only, in its own units.
    double min, max, sum;
};

void PrintTo(const RealNid& r, std::ostream* os) { *os << r.file; }

class NidRealFiles : public ::testing::TestWithParam<RealNid> {};

const std::string kNidFolder = std::string(ORVISK_REALFILES) + "/nid/";

TEST_P(NidRealFiles, ChannelsAndDefaultHeights)
{
    const RealNid& r = GetParam();
    const std::string path = kNidFolder + r.file;
    // The real files are optional: a missing one skips the test instead of failing it.
    if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " absent";
    auto loaded = loadPath(path);
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    expectLattice(loaded->grid, 256, 256, 0, r.max_x, 0, r.max_x);
    const auto planes = planesOf(loaded->grid);
    ASSERT_EQ(planes.size(), r.planes.size());
    for (std::size_t k = 0; k < planes.size(); ++k) {
        EXPECT_EQ(planes[k]->name(), r.planes[k].first);
        EXPECT_EQ(planes[k]->units(), r.planes[k].second);
    }
    // planesOf() hands out pointers to const, and the cast is there for the minValue() and
    // maxValue() calls.
    BCPlane& height = *const_cast<BCPlane*>(planes[0]);
    EXPECT_NEAR(height.minValue(), r.min, 1e-3);
    EXPECT_NEAR(height.maxValue(), r.max, 1e-3);
    double sum = 0.0;
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) sum += height.value(x, y);
    // Rounding adds up over 65536 samples, so the tolerance grows with the sum: about 13.7 for the
    // first file's -12747426.87. The added 1.0 keeps it usable for a sum near zero.
    EXPECT_NEAR(sum, r.sum, 1e-6 * std::fabs(r.sum) + 1.0);
}

// Tests are named by index because the file names contain a dot, which googletest does not accept
// in a test name. Inserting a case therefore renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Files, NidRealFiles, ::testing::Values(
    RealNid{"nsfopen_circles.nid", 49804.6875,
            {{"Scan forward (Topography)", "nm"}, {"Scan forward (Amplitude)", "V"}, {"Scan backward (Topography)", "nm"}, {"Scan backward (Amplitude)", "V"}},
            -441.21337890624917, 543.2226562499994, -12747426.872558596},
    RealNid{"nsfopen_image.nid", 7407.29 * 255 / 256,
            {{"Scan forward (Z-Axis)", "nm"}, {"Scan forward (Amplitude)", "V"}, {"Scan forward (Phase)", "\xC2\xB0"},
             {"Scan backward (Z-Axis)", "nm"}, {"Scan backward (Amplitude)", "V"}, {"Scan backward (Phase)", "\xC2\xB0"}},
            1278.0014038085942, 1841.177368164063, 108205109.12322998},
    RealNid{"nsfopen_sapphire.nid", 2490.234375,
            {{"Scan forward (Z-Axis)", "nm"}, {"Scan forward (Amplitude)", "V"}, {"Scan forward (Phase)", "\xC2\xB0"}, {"Scan forward (Z-Axis Sensor)", "nm"},
             {"Scan backward (Z-Axis)", "nm"}, {"Scan backward (Amplitude)", "V"}, {"Scan backward (Phase)", "\xC2\xB0"}, {"Scan backward (Z-Axis Sensor)", "nm"}},
            -3449.7025077044964, -3393.4598284587265, -224263166.6323756}),
    [](const ::testing::TestParamInfo<RealNid>& info) { return "file" + std::to_string(info.index); });

// The maker's reader gives 0.042123098751831574 nm for the sapphire scan's
// roughness after a straight line is fitted to and taken from every line.
TEST(NidRealFiles, SapphireLineLevelledRoughnessIsTheMakers)
{
    const std::string path = kNidFolder + "nsfopen_sapphire.nid";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " absent";
    auto loaded = loadPath(path);
    ASSERT_TRUE(loaded->ok());
    const BCPlane& z = *loaded->grid.firstPlane();
    const int n = 256;
    double squares = 0.0;
    for (int y = 0; y < n; ++y) {
        // The sums start afresh for every scan line, so each gets its own slope and offset. Here
        // sy is the sum of the heights, not of the row index.
        double sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (int x = 0; x < n; ++x) {
            const double v = z.value(x, y);
            sx += x; sy += v; sxx += double(x) * x; sxy += x * v;
        }
        // Ordinary least squares over x = 0..255. The divisor is the same for every line, 256 x
        // 5559680 - 32640 x 32640 = 357908480, so it cannot be zero.
        const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
        const double offset = (sy - slope * sx) / n;
        for (int x = 0; x < n; ++x) {
            const double r = z.value(x, y) - (offset + slope * x);
            squares += r * r;
        }
    }
    // Root mean square over all 65536 residuals. No mean is subtracted, since the fitted offset
    // already makes the residuals of each line average to zero.
    EXPECT_NEAR(std::sqrt(squares / (n * n)), 0.042123098751831574, 1e-5);
}

TEST(NidRealFiles, ASpectrumFileIsRefusedInOneLine)
{
    const std::string path = kNidFolder + "nsfopen_thermal_spectrum.nid";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " absent";
    auto loaded = loadPath(path);
    EXPECT_FALSE(loaded->ok());
    // The message names the file without its folder, though it was loaded by full path, and has
    // the wording of the spectra_only case.
    EXPECT_EQ(linesStartingWith(loaded->err, "readNidFile(): "),
              "readNidFile(): nsfopen_thermal_spectrum.nid holds spectra only, no image\n");
}

}  // namespace
// clang-format on
