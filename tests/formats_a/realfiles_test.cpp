// Nanoscope files written by instruments (../shared/realfiles/nanoscope), read
// in place through loadFile; skipped when the folder is absent.
#include <ostream>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "LoadHelper.h"
#include "ReaderKit.h"

namespace {

// Loads Nanoscope files from a folder named by the build through ORVISK_REALFILES, which must be a
// string. One parameterised test checks images: lattice, units, ranges and scales, with a few
// heights recomputed from raw samples that rawSample reads straight from the file. The other
// checks files that must be refused, first through loadFile and then by calling the Nanoscope
// reader itself. Both skip a file that is absent, and both end their output captures before
// looking at the text.
const std::string kFolder = std::string(ORVISK_REALFILES) + "/nanoscope/";

// Expected values for one square image with two layers. The file name is also the name of the
// first plane, and the second adds " layer 2" to it.
struct RealImage {
    const char* file;
    int side;
    double scan_nm;
    double height_min, height_max;  // first layer, nm
    double second_min, second_max;   // second layer ("Sens. Amplitude", stored values)
    // Their product is the height in nm covered by 65536 counts. For the second file 41.60368 *
    // 7.0 is about 291.23 nm, or 0.00444 nm per count.
    double zscan_volts, sensitivity; // of the first layer, from its header
    // Byte position of the first layer's samples, used to read them independently of the loader.
    long data_offset;
};

void PrintTo(const RealImage& c, std::ostream* os) { *os << c.file; }

class RealNanoscope : public ::testing::TestWithParam<RealImage> {};

// Raw 16-bit sample number `index` of the layer at `offset`.
int16_t rawSample(const std::string& path, long offset, long index)
{
    // Binary mode keeps the bytes as stored; newline translation on some platforms would spoil the
    // samples.
    std::ifstream in(path, std::ios::binary);
    // Two bytes per sample: with offset 40960, sample 512 is at byte 41984.
    in.seekg(offset + 2 * index);
    // Zeroed so that a failed read gives 0 rather than an undefined value.
    unsigned char b[2] = {};
    in.read(reinterpret_cast<char*>(b), 2);
    return readerkit::getI16LE(b);
}

TEST_P(RealNanoscope, LoadsBothLayersWithTheirUnitsAndRanges)
{
    const RealImage& r = GetParam();
    const std::string path = kFolder + r.file;
    // Skipping leaves the test at once, so it has to come before the captures start; GoogleTest
    // allows one capture per stream at a time.
    if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " absent";
    BCGrid grid;
    TopoFile topo;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    BCGrid* result = grid.loadFile(path.c_str(), topo);
    ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(result, &grid) << err;
    EXPECT_EQ(err.find("WARNING: Not at file end"), std::string::npos);
    EXPECT_EQ(grid.num_x, r.side);
    EXPECT_EQ(grid.num_y, r.side);
    EXPECT_DOUBLE_EQ(grid.min_x, 0.0);
    EXPECT_NEAR(grid.max_x, r.scan_nm, 1e-9);
    EXPECT_NEAR(grid.max_y, r.scan_nm, 1e-9);
    // Has to stop the test on a mismatch, since the second plane is reached through next below.
    ASSERT_EQ(planeCount(grid), 2);

    BCPlane* height = grid.firstPlane();
    EXPECT_EQ(height->name(), r.file);
    EXPECT_EQ(height->units(), "nm");
    EXPECT_DOUBLE_EQ(height->scale, 1.0);
    EXPECT_NEAR(height->minValue(), r.height_min, 1e-3);
    EXPECT_NEAR(height->maxValue(), r.height_max, 1e-3);
    // The first line of the file is y = 0, x fastest.
    const double per_count = r.zscan_volts / 65536.0 * r.sensitivity;
    EXPECT_NEAR(height->value(0, 0), rawSample(path, r.data_offset, 0) * per_count, 1e-4);
    EXPECT_NEAR(height->value(1, 0), rawSample(path, r.data_offset, 1) * per_count, 1e-4);
    // Sample number side is the first of the second row, so it belongs at x = 0, y = 1.
    EXPECT_NEAR(height->value(0, 1), rawSample(path, r.data_offset, r.side) * per_count, 1e-4);

    BCPlane* amplitude = height->next;
    EXPECT_EQ(amplitude->name(), std::string(r.file) + " layer 2");
    EXPECT_EQ(amplitude->units(), "nm?");
    EXPECT_NEAR(amplitude->minValue(), r.second_min, 1e-5);
    EXPECT_NEAR(amplitude->maxValue(), r.second_max, 1e-5);
    // The layer is scaled so that its range appears as a tenth of the scan width. For the third
    // file that is 200 / 0.523853, about 381.8.
    EXPECT_NEAR(amplitude->scale, r.scan_nm * 0.1 / (r.second_max - r.second_min), 1e-2);
}

// Tests are named by position because the file names contain dots, which test names may not.
// Reordering the rows therefore renames the tests.
INSTANTIATE_TEST_SUITE_P(
    Files, RealNanoscope,
    ::testing::Values(
        RealImage{"jmarini_full_multiple_images.txt", 512, 2000.0, -729.749, -397.344, -0.0891119, 0.108331,
                  438.6572, 12.95302, 40960},
        RealImage{"nanoscopeAFM_Veeco_20160622.003", 512, 1769.08, -145.608, 13.869, -0.0685501, 0.0857492,
                  41.60368, 7.0, 40960},
        RealImage{"scilab4spm_data1.007", 256, 2000.0, -41.2169, 15.2166, -0.112272, 0.411581, 7.237438,
                  11.39026, 20480}),
    [](const ::testing::TestParamInfo<RealImage>& info) { return "file" + std::to_string(info.index); });

// A file that must not load, with the text expected on stderr.
struct RealRefusal {
    const char* file;
    const char* message;  // from the Nanoscope reader called directly
};

void PrintTo(const RealRefusal& c, std::ostream* os) { *os << c.file; }

class RealNanoscopeRefusals : public ::testing::TestWithParam<RealRefusal> {};

// Headers without their samples and a force curve are not images: loading
// fails, and the Nanoscope reader itself says why.
TEST_P(RealNanoscopeRefusals, FailCleanly)
{
    const std::string path = kFolder + GetParam().file;
    if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " absent";
    BCGrid grid;
    TopoFile topo;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(grid.loadFile(path.c_str(), topo), nullptr);
    // loadFile takes a path, so the file is opened again to hand the reader a stream at its start.
    FILE* file = fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(grid.readBinaryNanoscopeFile(file, "real", 0), -1);
    fclose(file);
    ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(GetParam().message), std::string::npos) << err;
    // The same grid went through both calls, so this shows that neither left a plane behind.
    EXPECT_EQ(grid.firstPlane(), nullptr);
}

// Each message includes its newline, so the match also fixes where the text ends.
INSTANTIATE_TEST_SUITE_P(
    Files, RealNanoscopeRefusals,
    ::testing::Values(
        RealRefusal{"pySPM_bruker_data_header.000", "BCGrid::parseNanoscopeFileHeader: Can't read header body\n"},
        RealRefusal{"pySPM_bruker_data_header.001", "BCGrid::parseNanoscopeFileHeader: Can't read header body\n"},
        RealRefusal{"pySPM_bruker_data_header.002", "BCGrid::parseNanoscopeFileHeader: Can't read header body\n"},
        RealRefusal{"pySPM_bruker_data_header.003", "BCGrid::parseNanoscopeFileHeader: Can't read header body\n"},
        RealRefusal{"SciFiDatasets_BrukerReader_ForceCurve_Sapphire_TAP525.001",
                    "BCGrid::parseNanoscopeFileHeader: Can't find image sub-header!\n"}),
    [](const ::testing::TestParamInfo<RealRefusal>& info) { return "file" + std::to_string(info.index); });

}  // namespace
