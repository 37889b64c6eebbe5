// Files written by instruments and other software (../shared/realfiles), read
// in place through loadFile; skipped when the folder is absent. Each loads
// with the lattice, units and values its maker's software shows.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "ReaderKit.h"
#include "fixtures.h"

// Nanoscope files written by instruments (../shared/realfiles/nanoscope), read
// in place through loadFile; skipped when the folder is absent.
namespace {

using namespace fixtures;

const std::string kFolder = std::string(ORVISK_REALFILES) + "/nanoscope/";

struct RealImage {
    const char* file;
    int side;
    double scan_nm;
    double height_min, height_max;  // first layer, nm
    double second_min, second_max;   // second layer ("Sens. Amplitude", stored values)
    double zscan_volts, sensitivity; // of the first layer, from its header
    long data_offset;
};

void PrintTo(const RealImage& c, std::ostream* os) { *os << c.file; }

class RealNanoscope : public ::testing::TestWithParam<RealImage> {};

// Raw 16-bit sample number `index` of the layer at `offset`.
int16_t rawSample(const std::string& path, long offset, long index)
{
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset + 2 * index);
    unsigned char b[2] = {};
    in.read(reinterpret_cast<char*>(b), 2);
    return readerkit::getI16LE(b);
}

TEST_P(RealNanoscope, LoadsBothLayersWithTheirUnitsAndRanges)
{
    const RealImage& r = GetParam();
    const std::string path = kFolder + r.file;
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
    EXPECT_NEAR(height->value(0, 1), rawSample(path, r.data_offset, r.side) * per_count, 1e-4);

    BCPlane* amplitude = height->next;
    EXPECT_EQ(amplitude->name(), std::string(r.file) + " layer 2");
    EXPECT_EQ(amplitude->units(), "nm?");
    EXPECT_NEAR(amplitude->minValue(), r.second_min, 1e-5);
    EXPECT_NEAR(amplitude->maxValue(), r.second_max, 1e-5);
    EXPECT_NEAR(amplitude->scale, r.scan_nm * 0.1 / (r.second_max - r.second_min), 1e-2);
}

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

// Version 9 and 10 files: every channel in its own units, as the maker's
// software shows it. The expected values come from reading the samples with
// the scaling of the format notes, independently of this reader.
struct ChannelProbe {
    int x, y;
    double value;
};

struct RealChannel {
    const char* units;
    double min, max, sum;
    std::vector<ChannelProbe> probes;
};

struct BrukerFile {
    const char* label;
    const char* file;
    int nx, ny;
    double max_x, max_y;
    std::vector<RealChannel> channels;
    std::vector<std::string> warnings;  // one line each on standard error
};

void PrintTo(const BrukerFile& c, std::ostream* os) { *os << c.label; }

const std::string kPhaseWarning =
    "BCGrid::readBinaryNanoscopeFile: WARNING: channel \"Phase\" is in deg, not heights; read in its own units\n";

const BrukerFile kBrukerFiles[] = {
    // Version 9.01: 2-byte samples; Amplitude Error's Z scale is in mV, Phase's in degrees (Latin-1 0xBA).
    {"Version901",
     "surftopo_di-3.di",
     256,
     256,
     10000,
     10000,
     {{"nm", -646.114314, 564.016302, -1091908.590698, {{0, 0, 64.315049}, {1, 0, 63.129518}, {255, 255, 127.148184}}},
      {"mV", -40.786118, 44.173517, -81081.520403, {{0, 0, -0.045776}, {1, 0, -1.602148}, {0, 1, -1.098616}}},
      {"deg", -38.852556, -2.026947, -1878364.032436, {{0, 0, -31.162244}, {1, 0, -34.002166}, {0, 1, -34.502036}}},
      {"nm", -1042.113472, 372.369816, -18883758.543909, {{0, 0, -169.480468}, {1, 0, -171.220514}, {0, 1, -169.654472}}}},
     {kPhaseWarning}},
    // Version 10: 4-byte samples scaled over 2^32; the first stored sample is
    // the bottom-left corner, y = 0.
    {"Version10",
     "surftopo_di-5.di",
     512,
     512,
     1000,
     1000,
     {{"nm", -322.586007, -296.909542, -81724763.605965, {{0, 0, -301.807603}, {1, 0, -301.758149}, {0, 1, -301.774465}}},
      {"V", -0.0122831612, 0.0111275482, -6.530576540, {{0, 0, -0.000156887054}, {1, 0, 6.12201691e-05}, {0, 1, -0.00126275253}}}},
     {}},
};

class RealBruker : public ::testing::TestWithParam<BrukerFile> {};

TEST_P(RealBruker, EveryChannelReadsInItsOwnUnits)
{
    const BrukerFile& c = GetParam();
    const std::string path = kFolder + c.file;
    if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " absent";
    auto loaded = loadPath(path);
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    ASSERT_NE(loaded->format, nullptr);
    EXPECT_STREQ(loaded->format->name, "Nanoscope");
    const BCGrid& grid = loaded->grid;
    expectLattice(grid, c.nx, c.ny, 0, c.max_x, 0, c.max_y);
    ASSERT_EQ(planeCount(grid), static_cast<int>(c.channels.size()));
    int number = 1;
    for (BCPlane* plane = grid.firstPlane(); plane != nullptr; plane = plane->next, ++number) {
        const RealChannel& channel = c.channels[static_cast<std::size_t>(number - 1)];
        SCOPED_TRACE("channel " + std::to_string(number));
        EXPECT_EQ(plane->name(), number == 1 ? std::string(c.file) : c.file + std::string(" layer ") + std::to_string(number));
        EXPECT_EQ(plane->units(), channel.units);
        const double spread = std::max(std::fabs(channel.min), std::fabs(channel.max));
        EXPECT_NEAR(plane->minValue(), channel.min, 1e-6 * spread);
        EXPECT_NEAR(plane->maxValue(), channel.max, 1e-6 * spread);
        double sum = 0.0;
        for (int y = 0; y < grid.num_y; ++y)
            for (int x = 0; x < grid.num_x; ++x) sum += plane->value(x, y);
        EXPECT_NEAR(sum, channel.sum, 1e-6 * spread * grid.num_x * grid.num_y);
        for (const ChannelProbe& p : channel.probes)
            EXPECT_NEAR(plane->value(p.x, p.y), p.value, 1e-6 * spread) << "at (" << p.x << ", " << p.y << ")";
    }
    // Only the Nanoscope reader's own lines: the Hamburg reader, offered every
    // "\*Fi" file first, says why it refuses these.
    std::string warnings;
    for (const std::string& line : c.warnings) warnings += line;
    EXPECT_EQ(linesStartingWith(loaded->err, "BCGrid::readBinaryNanoscopeFile: "), warnings);
}

INSTANTIATE_TEST_SUITE_P(Files, RealBruker, ::testing::ValuesIn(kBrukerFiles),
                         [](const ::testing::TestParamInfo<BrukerFile>& info) { return info.param.label; });

// The pySPM headers stop before their samples. Padded with zeros to their
// declared length, with one known raw sample planted at the start of some
// channels, they read with every channel's lattice, units and scaling.
struct Planted {
    long offset;
    int32_t raw;
    int bytes;
    int channel;    // 1-based plane number
    double value;   // the sample (0, 0) of that plane
};

struct PaddedHeader {
    const char* label;
    const char* file;
    long declared_length;  // the last channel's data offset plus its data length
    std::vector<Planted> planted;
    int nx, ny;
    double max_x, max_y;
    std::vector<const char*> units;
    std::vector<std::string> warnings;
};

void PrintTo(const PaddedHeader& c, std::ostream* os) { *os << c.label; }

std::string ownUnitsWarning(const char* channel, const char* units)
{
    return std::string("BCGrid::readBinaryNanoscopeFile: WARNING: channel \"") + channel + "\" is in " + units +
           ", not heights; read in its own units\n";
}

const PaddedHeader kPaddedHeaders[] = {
    // Version 9.70 PeakForce: "Peak Force Error" says 2 bytes a pixel but is
    // stored in 4 and scaled over 2^16; the modulus channels are in Arb; the
    // last channel ("Height", 359 lines) does not share the lattice. The
    // aspect ratio is not 1:1: the lines are as far apart as the scan list's
    // 512 over 300 nm.
    {"Version970PeakForce",
     "pySPM_bruker_data_header.002",
     5213248 + 735232,
     {{80960, 100000000, 4, 1, 1e8 * 24.576 / 4294967296.0 * 70.41878},
      {814144, 100000, 4, 2, 6.25},
      {1547328, 1 << 30, 4, 3, 1024.0},
      {3013696, 1 << 30, 4, 5, 1024.0 * 0.006}},
     512,
     358,
     300,
     300.0 * 358 / 512,
     {"nm", "V", "Arb", "log(Arb)", "V", "V", "Arb"},
     {ownUnitsWarning("DMTModulus", "Arb"), ownUnitsWarning("LogDMTModulus", "log(Arb)"),
      ownUnitsWarning("Dissipation", "Arb"),
      "BCGrid::readBinaryNanoscopeFile: WARNING: channel \"Height\" has 512 x 359 samples, not 512 x 358; "
      "passed over\n"}},
    // Version 9.40 electrochemistry ("\*EC File list"): six images, all stored
    // in 4 bytes, and two plot lists that are not images.
    {"Version940Electrochemistry",
     "pySPM_bruker_data_header.003",
     1391680 + 262144,
     {{80960, 100000000, 4, 1, 1e8 * 24.576 / 4294967296.0 * 875.4919}, {343104, 1000, 4, 2, 1000 * 24.576 / 65536.0 * 245.0987}},
     256,
     256,
     2000,
     2000,
     {"nm", "nm", "V", "V", "V", "V"},
     {}},
    // Version 5.12: 2-byte samples, "Peak Force Error" in nN.
    {"Version512PeakForce",
     "pySPM_bruker_data_header.000",
     565248 + 524288,
     {{40960, 1000, 2, 1, 1000 * 24.57563 / 65536.0 * 887.1802}, {565248, -1000, 2, 2, -1000 * 24.57563 / 65536.0 * 24.0}},
     512,
     512,
     93000,
     93000,
     {"nm", "nN"},
     {}},
    // Version 5.15, a scan stopped after 32 of its 512 lines: its data length
    // holds 32 lines, which cover 32/512 of the scan height.
    {"Version515StoppedScan",
     "pySPM_bruker_data_header.001",
     40960 + 32768,
     {{40960, 1000, 2, 1, 1000 * 0.2124023 / 65536.0 * 485.0}},
     512,
     32,
     65000,
     65000.0 * 32 / 512,
     {"nm"},
     {}},
};

class PaddedBrukerHeaders : public ::testing::TestWithParam<PaddedHeader> {};

TEST_P(PaddedBrukerHeaders, ReadEveryImageChannel)
{
    const PaddedHeader& c = GetParam();
    const std::string path = kFolder + c.file;
    if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " absent";
    std::string bytes = readWholeFile(path);
    ASSERT_LT(bytes.size(), static_cast<std::size_t>(c.declared_length));
    bytes.resize(static_cast<std::size_t>(c.declared_length), '\0');
    for (const Planted& p : c.planted) fixtures::placeLE(bytes, static_cast<std::size_t>(p.offset), static_cast<uint32_t>(p.raw), p.bytes);
    auto loaded = loadBytes(c.file, bytes);
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    const BCGrid& grid = loaded->grid;
    expectLattice(grid, c.nx, c.ny, 0, c.max_x, 0, c.max_y);
    ASSERT_EQ(planeCount(grid), static_cast<int>(c.units.size()));
    std::vector<BCPlane*> planes;
    for (BCPlane* plane = grid.firstPlane(); plane != nullptr; plane = plane->next) planes.push_back(plane);
    for (std::size_t i = 0; i < planes.size(); ++i) EXPECT_EQ(planes[i]->units(), c.units[i]) << "channel " << i + 1;
    for (const Planted& p : c.planted) {
        BCPlane* plane = planes[static_cast<std::size_t>(p.channel - 1)];
        EXPECT_NEAR(plane->value(0, 0), p.value, 1e-6 * std::fabs(p.value)) << "channel " << p.channel;
        EXPECT_FLOAT_EQ(plane->value(1, 0), 0.0f);
    }
    for (const std::string& warning : c.warnings) EXPECT_NE(loaded->err.find(warning), std::string::npos) << warning;
    EXPECT_EQ(loaded->err.find("WARNING: Not at file end"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Files, PaddedBrukerHeaders, ::testing::ValuesIn(kPaddedHeaders),
                         [](const ::testing::TestParamInfo<PaddedHeader>& info) { return info.param.label; });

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
    FILE* file = fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(grid.readBinaryNanoscopeFile(file, "real", 0), -1);
    fclose(file);
    ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(GetParam().message), std::string::npos) << err;
    EXPECT_EQ(grid.firstPlane(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Files, RealNanoscopeRefusals,
    ::testing::Values(
        RealRefusal{"pySPM_bruker_data_header.000", "BCGrid::parseNanoscopeFileHeader: Can't read header body\n"},
        RealRefusal{"pySPM_bruker_data_header.001", "BCGrid::parseNanoscopeFileHeader: Can't read header body\n"},
        RealRefusal{"pySPM_bruker_data_header.002", "BCGrid::parseNanoscopeFileHeader: Can't read header body\n"},
        RealRefusal{"pySPM_bruker_data_header.003", "BCGrid::parseNanoscopeFileHeader: Can't read header body\n"},
        RealRefusal{"SciFiDatasets_BrukerReader_ForceCurve_Sapphire_TAP525.001",
                    "BCGrid::readBinaryNanoscopeFile: real is a force-curve file, not an image\n"}),
    [](const ::testing::TestParamInfo<RealRefusal>& info) { return "file" + std::to_string(info.index); });

}  // namespace

// Files written by instruments and other software, read in place: each loads
// with the lattice, units and values its maker's software shows.
namespace {

using namespace fixtures;

std::string realFile(const std::string& relative) { return std::string(ORVISK_REALFILES) + "/" + relative; }

struct RealProbe {
    int x;
    int y;
    double value;
};

struct RealCase {
    const char* name;
    const char* path;
    const char* format;
    int num_x, num_y;
    double min_x, max_x, min_y, max_y;
    double min_value, max_value;
    std::vector<RealProbe> probes;
};

const RealCase kRealCases[] = {
    // The .top holds 16-bit counts spread over "Z Amplitude"; the first
    // sample of the first line lands at the highest x of y = 0.
    {"WsxmShortNanometres", "wsxm/AFMReader_sample_0.top", "Nanotec WSxM", 512, 512, -250, 250, -250, 250,
     -80.79984, -21.05494, {{511, 0, -21.80201}, {510, 0, -21.75221}}},
    {"WsxmDoubleNanometres", "wsxm/AFMReader_sample_0.stp", "Nanotec WSxM", 512, 512, -250, 250, -250, 250,
     -80.79984, -21.05494, {{511, 0, -21.80201}, {510, 0, -21.75221}}},
    {"WsxmShortMicrometreScan", "wsxm/AFMReader_sample_1_um_scale.top", "Nanotec WSxM", 512, 512, -1000, 1000,
     -1000, 1000, -55.625, -51.09375, {{511, 0, -55.234375}, {510, 0, -55.1953125}}},
    {"WsxmDoubleMicrometreScan", "wsxm/AFMReader_sample_1_um_scale.stp", "Nanotec WSxM", 512, 512, -1000, 1000,
     -1000, 1000, -55.625, -51.09375, {{511, 0, -55.234375}, {510, 0, -55.1953125}}},
    // "xoffset = " is empty in this file: the grid keeps its own minimum.
    {"SpipBcrstm", "spip/scilab4spm_data3.bcr", "SPIP", 256, 256, -1, 0, -1, 0, -31, 50,
     {{0, 255, -11}, {1, 255, -11}, {2, 255, -12}, {0, 0, -15}}},
    {"Tiff16BitGrey", "raster/libtiff_minisblack-1c-16b.tiff", "raster image", 157, 151, -1, 1, -1, 1, 0,
     230.29297, {{0, 150, 21909 / 256.0}, {100, 100, 26578 / 256.0}}},
    {"Tiff16BitRgb", "raster/libtiff_rgb-3c-16b.tiff", "raster image", 157, 151, -1, 1, -1, 1, 8.83594,
     228.1875, {{0, 150, 41733 / 256.0}, {100, 100, 54355 / 256.0}}},
    {"Tiff8BitPalette", "raster/nanoscopeAFM_Park_20210916_034.tiff", "raster image", 256, 256, -1, 1, -1, 1, 2,
     255, {{0, 255, 255.0}, {100, 205, 88.0}}},
};

void PrintTo(const RealCase& c, std::ostream* os) { *os << c.name; }

class RealFiles : public ::testing::TestWithParam<RealCase> {};

TEST_P(RealFiles, LoadWithTheirMakersValues)
{
    const RealCase& c = GetParam();
    const std::string path = realFile(c.path);
    if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is absent";
    testing::internal::CaptureStderr();
    auto grid = std::make_unique<BCGrid>();
    TopoFile topo;
    const GridFormat* format = nullptr;
    BCGrid* result = grid->loadFile(path.c_str(), topo, &format);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(result, grid.get()) << err;
    ASSERT_NE(format, nullptr);
    EXPECT_STREQ(format->name, c.format);
    expectLattice(*grid, c.num_x, c.num_y, c.min_x, c.max_x, c.min_y, c.max_y);
    BCPlane* plane = grid->firstPlane();
    ASSERT_NE(plane, nullptr);
    EXPECT_EQ(plane->name(), std::filesystem::path(path).filename().string());
    EXPECT_EQ(plane->units(), "nm");
    EXPECT_DOUBLE_EQ(plane->scale, 1.0);
    EXPECT_NEAR(plane->minValue(), c.min_value, 1e-4);
    EXPECT_NEAR(plane->maxValue(), c.max_value, 1e-4);
    for (const RealProbe& p : c.probes)
        EXPECT_NEAR(plane->value(p.x, p.y), p.value, 1e-4) << "at (" << p.x << ", " << p.y << ")";
}

INSTANTIATE_TEST_SUITE_P(FormatsB, RealFiles, ::testing::ValuesIn(kRealCases),
                         [](const ::testing::TestParamInfo<RealCase>& info) { return info.param.name; });

// The .stp beside each .top holds the same scan as doubles: sample for sample
// the two planes agree.
TEST(RealFiles, WsxmShortAndDoubleCopiesAgree)
{
    for (const char* base : {"wsxm/AFMReader_sample_0", "wsxm/AFMReader_sample_1_um_scale"}) {
        const std::string top = realFile(std::string(base) + ".top");
        const std::string stp = realFile(std::string(base) + ".stp");
        if (!std::filesystem::exists(top) || !std::filesystem::exists(stp)) GTEST_SKIP() << "absent";
        auto counts = load(top);
        auto doubles = load(stp);
        ASSERT_NE(counts, nullptr);
        ASSERT_NE(doubles, nullptr);
        double worst = 0.0;
        for (int y = 0; y < 512; ++y)
            for (int x = 0; x < 512; ++x)
                worst = std::max(worst, std::fabs(static_cast<double>(counts->firstPlane()->value(x, y)) -
                                                  doubles->firstPlane()->value(x, y)));
        EXPECT_LT(worst, 1e-4) << base;
    }
}

}  // namespace
