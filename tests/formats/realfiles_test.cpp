// Files written by instruments and other software (../shared/realfiles), read
// in place through loadFile; skipped when the folder is absent. Each loads
// with the lattice, units and values its maker's software shows.
// Its tables keep one case to a line or a few, so the formatter leaves it alone.
// clang-format off
#include <gtest/gtest.h>

#include <algorithm>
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
    EXPECT_NEAR(amplitude->display_scale, r.scan_nm * 0.1 / (r.second_max - r.second_min), 1e-2);
    EXPECT_EQ(amplitude->scale, 1.0);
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
    // raster/nanoscopeAFM_Park_20210916_034.tiff is a Park file: its heights
    // are read from its private tags (tiff_readers_test.cpp), not from its preview.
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

// Files written by Gwyddion, by other programs in its format and by Nanonis
// instruments, read in place: lattice, extents, channel names, units and
// values as their makers' software shows them (the expected numbers were
// worked out from the format notes by a separate reading of the bytes), and
// the letters of the orientation images where they belong.
namespace {

using namespace fixtures;

struct PlaneProbe {
    int x;
    int y;
    double value;
};

struct RealPlane {
    const char* name;
    const char* units;
    double min_value, max_value, checksum;
    std::vector<PlaneProbe> probes;
};

struct RealFile {
    const char* label;
    const char* path;
    const char* format;
    int num_x, num_y;
    double min_x, max_x, min_y, max_y;
    double scan_angle;
    std::vector<RealPlane> planes;
};

void PrintTo(const RealFile& f, std::ostream* os) { *os << f.label; }

// Heights in nm of a length channel, other channels in their own unit; the
// extents are node centres in nm (gwyfile_test.gwy has no lateral unit, so
// its extents are the file's numbers).
const RealFile kRealFiles[] = {
    {"GwyfileTest", "gwy/gwyfile_test.gwy", "Gwyddion", 128, 128, 0.5, 127.5, 0.5, 127.5, 0,
     {
         {"Test", "", 0, 0.00100000005, 2180.35313915, {{0, 0, 0.000547775766}, {127, 127, 0.000613961951}, {42, 64, 0.00053419132}, {127, 0, 0.00079887599}}},
     }},
    {"AsylumConvertedFourChannels", "gwy/scifi_PTO_110_Virgin0001.gwy", "Gwyddion", 256, 256, 19.6078431, 10019.6078, 19.6078431, 10019.6078, 0,
     {
         {"HeightRetrace", "nm", -15.4585676, 109.636742, 1.87924756372, {{0, 0, -3.27759147}, {255, 255, -1.00897074}, {85, 128, 0.0586624071}, {255, 0, -2.77918839}}},
         {"AmplitudeRetrace", "nm", 0.00883579254, 1.60213709, 3966324.88959, {{0, 0, 0.141112804}, {255, 255, 0.104990005}, {85, 128, 0.108628273}, {255, 0, 0.109667778}}},
         {"DeflectionRetrace", "nm", 46.4802971, 166.053055, 3388995860.51, {{0, 0, 101.150391}, {255, 255, 101.401566}, {85, 128, 101.122734}, {255, 0, 101.488953}}},
         {"PhaseRetrace", "deg", -89.9842682, 269.939301, 549760058.924, {{0, 0, -45.7846222}, {255, 255, -41.0362549}, {85, 128, -43.6891289}, {255, 0, -46.8631058}}},
     }},
    {"TopoStatsLandscape", "gwy/topostats_file_landscape.gwy", "Gwyddion", 220, 170, 2.27272727, 997.727273, 2.94117647, 997.058824, 0,
     {
         {"Left_Top_Right_Bottom", "nm", -0.282044619, 1.36543083, 35329.7965016, {{0, 0, -0.282044619}, {80, 154, 1.00250244}, {25, 57, 1.36543083}, {190, 100, 0.660114408}, {135, 14, 0.984997332}}},
     }},
    {"TopoStatsSquare", "gwy/topostats_file_square.gwy", "Gwyddion", 256, 256, 1.953125, 998.046875, 1.953125, 998.046875, 0,
     {
         {"Left_Top_Right_Bottom", "nm", -0.282044619, 1.36543083, 115956.153154, {{0, 0, -0.282044619}, {95, 233, 1.00250244}, {25, 85, 1.36543083}, {220, 150, 0.660114408}, {158, 20, 1.1526444}}},
     }},
    {"Generic4UpwardNineChannels", "sxm/pynx_A151216.123306-02602.sxm", "Nanonis SXM", 128, 128, -334.502087, -332.517712, -313.490787, -311.506412, 0.0,
     {
         {"Z forward", "nm", -21.8616104, -21.8616104, -91336059.375, {{0, 0, -21.8616104}, {127, 127, -21.8616104}, {42, 64, -21.8616104}, {127, 0, -21.8616104}}},
         {"Z backward", "nm", -21.8616104, -21.8616104, -91336059.375, {{0, 0, -21.8616104}, {127, 127, -21.8616104}, {42, 64, -21.8616104}, {127, 0, -21.8616104}}},
         {"Input_4 forward", "V", -0.00117342593, 0.00150481437, 135.699488488, {{0, 0, 0.000464443699}, {127, 127, 0.000727242616}, {42, 64, -0.000909084512}, {127, 0, -0.00056117936}}},
         {"Input_4 backward", "V", -0.00121490203, 0.00142339582, 140.864784327, {{0, 0, 0.000779213209}, {127, 127, 0.00012592983}, {42, 64, 0.000234672465}, {127, 0, -0.000834942679}}},
         {"Current forward", "A", -2.59438518e-14, 3.41183272e-13, 7.68623065348e-07, {{0, 0, -1.73500486e-14}, {127, 127, 2.01275723e-13}, {42, 64, 1.33073213e-13}, {127, 0, -8.61566254e-15}}},
         {"Current backward", "A", -3.60030236e-14, 3.65292757e-13, 7.71386092724e-07, {{0, 0, -9.50889944e-15}, {127, 127, 2.05067449e-13}, {42, 64, 1.3550085e-13}, {127, 0, -1.04400622e-14}}},
         {"Phase forward", "deg", -1.47667539, 2.03349805, 296752.601897, {{0, 0, 0.00253475201}, {127, 127, 0.232722461}, {42, 64, 0.199758872}, {127, 0, 0.0264870785}}},
         {"Phase backward", "deg", -3.2381916, 2.77219701, -1110231.80593, {{0, 0, 0.544860899}, {127, 127, 0.350125313}, {42, 64, -0.77424556}, {127, 0, 0.0631965622}}},
         {"Amplitude forward", "nm", 0.099167414, 0.100694314, 417793.007391, {{0, 0, 0.100303724}, {127, 127, 0.100028343}, {42, 64, 0.100331016}, {127, 0, 0.0999174714}}},
         {"Amplitude backward", "nm", 0.0978011936, 0.10183455, 417787.14586, {{0, 0, 0.100627944}, {127, 127, 0.100337721}, {42, 64, 0.0996779129}, {127, 0, 0.0999763012}}},
         {"Frequency_Shift forward", "Hz", -4.84073019, -1.46652615, -14329090.439, {{0, 0, -1.90274155}, {127, 127, -3.50225401}, {42, 64, -4.25326824}, {127, 0, -1.88308132}}},
         {"Frequency_Shift backward", "Hz", -5.01725197, -1.24595368, -14327414.0938, {{0, 0, -1.75658119}, {127, 127, -3.45481658}, {42, 64, -4.25533247}, {127, 0, -1.87276816}}},
         {"Excitation forward", "V", -0.00205578003, 0.0173971672, 32584.0667838, {{0, 0, 0.00650076754}, {127, 127, 0.00770692201}, {42, 64, 0.00476227188}, {127, 0, 0.00589665445}}},
         {"Excitation backward", "V", -0.0141858673, 0.0334845707, 32712.0350183, {{0, 0, -0.00747969979}, {127, 127, 0.00917047821}, {42, 64, 0.0113744279}, {127, 0, 0.0154044209}}},
         {"LIX_1_omega forward", "A", -8.73882706e-15, 7.78188566e-15, 1.94154236324e-11, {{0, 0, 3.49040678e-15}, {127, 127, -3.9470756e-16}, {42, 64, -2.80979823e-15}, {127, 0, 7.79443275e-18}}},
         {"LIX_1_omega backward", "A", -2.37014862e-14, 1.98630107e-14, -7.72820777805e-11, {{0, 0, -6.42740628e-15}, {127, 127, -8.569268e-15}, {42, 64, 3.2790583e-15}, {127, 0, -1.04481997e-14}}},
         {"LIY_1_omega forward", "A", -8.03629878e-15, 7.15348038e-15, 3.47039686663e-11, {{0, 0, -8.4712665e-16}, {127, 127, -5.64286361e-16}, {42, 64, 1.29309161e-15}, {127, 0, -6.2863376e-16}}},
         {"LIY_1_omega backward", "A", -2.16594507e-14, 2.15301816e-14, 5.95873406589e-13, {{0, 0, -3.88837124e-15}, {127, 127, 7.82856067e-16}, {42, 64, -1.23243601e-15}, {127, 0, 1.9785328e-15}}},
     }},
    {"Generic5RotatedFrame", "sxm/pynx_Au_mica_2023_Y_A_diPAMY_195.sxm", "Nanonis SXM", 256, 256, 148.074013, 152.058388, -159.100687, -155.116312, 135.1,
     {
         {"Z forward", "nm", 0.0172438603, 0.0172438603, 577477.843872, {{0, 0, 0.0172438603}, {255, 255, 0.0172438603}, {85, 128, 0.0172438603}, {255, 0, 0.0172438603}}},
         {"Z backward", "nm", 0.0172438603, 0.0172438603, 577477.843872, {{0, 0, 0.0172438603}, {255, 255, 0.0172438603}, {85, 128, 0.0172438603}, {255, 0, 0.0172438603}}},
         {"Current forward", "A", -9.6784758e-09, -1.51390012e-11, -0.0191986478348, {{0, 0, -2.97885536e-11}, {255, 255, -2.70635719e-11}, {85, 128, -4.18407531e-09}, {255, 0, -3.1781227e-11}}},
         {"Current backward", "A", -9.00530317e-09, -1.4435648e-11, -0.0170400954743, {{0, 0, -3.01919982e-11}, {255, 255, -2.84373376e-11}, {85, 128, -4.15663148e-09}, {255, 0, -2.97593755e-11}}},
     }},
    {"Generic45Topography", "sxm/pynx_STM_nanonis_generic_4_5.sxm", "Nanonis SXM", 256, 256, -530.017287, -526.032912, 9.3120425, 13.2964175, 0.0,
     {
         {"Z forward", "nm", 9.14465809, 9.33975601, 311608808.423, {{0, 0, 9.14995289}, {255, 255, 9.26716232}, {85, 128, 9.32458782}, {255, 0, 9.31285286}}},
         {"Z backward", "nm", 9.14340496, 9.3397131, 311618676.73, {{0, 0, 9.14983177}, {255, 255, 9.26578617}, {85, 128, 9.32911682}, {255, 0, 9.31355286}}},
         {"Current forward", "A", 3.53095636e-10, 7.34792893e-10, 0.0168462918518, {{0, 0, 4.97421826e-10}, {255, 255, 4.65663619e-10}, {85, 128, 5.41737544e-10}, {255, 0, 5.06571451e-10}}},
         {"Current backward", "A", 3.24752086e-10, 6.85225099e-10, 0.0167511286122, {{0, 0, 4.96160113e-10}, {255, 255, 4.75574302e-10}, {85, 128, 5.03376008e-10}, {255, 0, 5.21712618e-10}}},
     }},
};

class RealGwyddionNanonis : public ::testing::TestWithParam<RealFile> {};

TEST_P(RealGwyddionNanonis, ChannelsExtentsUnitsAndValues)
{
    const RealFile& f = GetParam();
    const std::string path = realFile(f.path);
    if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is absent";
    auto loaded = loadPath(path);
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    EXPECT_EQ(loaded->err, "");
    const BCGrid& grid = loaded->grid;
    ASSERT_NE(loaded->format, nullptr);
    EXPECT_STREQ(loaded->format->name, f.format);
    EXPECT_EQ(grid.num_x, f.num_x);
    EXPECT_EQ(grid.num_y, f.num_y);
    EXPECT_NEAR(grid.min_x, f.min_x, 1e-6);
    EXPECT_NEAR(grid.max_x, f.max_x, 1e-6 * std::max(1.0, std::fabs(f.max_x)));
    EXPECT_NEAR(grid.min_y, f.min_y, 1e-6);
    EXPECT_NEAR(grid.max_y, f.max_y, 1e-6 * std::max(1.0, std::fabs(f.max_y)));
    EXPECT_DOUBLE_EQ(grid.scan_angle, f.scan_angle);
    const auto planes = planesOf(loaded->grid);
    ASSERT_EQ(planes.size(), f.planes.size());
    for (std::size_t i = 0; i < planes.size(); ++i) {
        const BCPlane& plane = *planes[i];
        const RealPlane& want = f.planes[i];
        SCOPED_TRACE(want.name);
        EXPECT_EQ(plane.name(), want.name);
        EXPECT_EQ(plane.units(), want.units);
        ASSERT_EQ(plane.num_x, f.num_x);
        ASSERT_EQ(plane.num_y, f.num_y);
        const double magnitude = std::max(std::fabs(want.min_value), std::fabs(want.max_value));
        EXPECT_NEAR(plane.min_value, want.min_value, 1e-6 * magnitude);
        EXPECT_NEAR(plane.max_value, want.max_value, 1e-6 * magnitude);
        EXPECT_NEAR(checksum(plane), want.checksum, 1e-9 * magnitude * f.num_x * f.num_y * 4 * f.num_y);
        for (const PlaneProbe& p : want.probes)
            EXPECT_NEAR(plane.value(p.x, p.y), p.value, 1e-6 * std::fabs(p.value) + 1e-7 * magnitude)
                << "at (" << p.x << ", " << p.y << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(GwySxm, RealGwyddionNanonis, ::testing::ValuesIn(kRealFiles),
                         [](const ::testing::TestParamInfo<RealFile>& info) { return info.param.label; });

// Where the samples above `threshold` lie within a box of the plane, and how
// many lie in each half of their own bounding box.
struct Blob {
    int count = 0;
    int min_x = 1 << 30, max_x = -1, min_y = 1 << 30, max_y = -1;
    int upper = 0, lower = 0, left = 0, right = 0;
};

Blob blobIn(const BCPlane& plane, int x0, int x1, int y0, int y1, float threshold)
{
    Blob b;
    for (int pass = 0; pass < 2; ++pass) {
        const double cx = (b.min_x + b.max_x) / 2.0, cy = (b.min_y + b.max_y) / 2.0;
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                if (!(plane.value(x, y) > threshold)) continue;
                if (pass == 0) {
                    ++b.count;
                    b.min_x = std::min(b.min_x, x), b.max_x = std::max(b.max_x, x);
                    b.min_y = std::min(b.min_y, y), b.max_y = std::max(b.max_y, y);
                } else {
                    b.upper += y > cy, b.lower += y < cy, b.left += x < cx, b.right += x > cx;
                }
            }
        }
    }
    return b;
}

// The TopoStats orientation images carry T, B, L and R at the top, bottom,
// left and right as Gwyddion draws them. Drawn with y = 0 at the bottom, each
// letter sits in its own margin band (which takes every raised sample), the
// T carries its bar on top and the L its upright on the left.
TEST(RealGwyddionNanonis, OrientationLettersWhereGwyddionShowsThem)
{
    for (const char* name : {"gwy/topostats_file_landscape.gwy", "gwy/topostats_file_square.gwy"}) {
        SCOPED_TRACE(name);
        const std::string path = realFile(name);
        if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is absent";
        auto loaded = loadPath(path);
        ASSERT_TRUE(loaded->ok()) << loaded->err;
        const BCPlane& plane = *loaded->grid.firstPlane();
        const int nx = plane.num_x, ny = plane.num_y;
        const float raised = 1.0f;
        const Blob all = blobIn(plane, 0, nx, 0, ny, raised);
        const Blob top = blobIn(plane, 0, nx, ny * 3 / 4, ny, raised);
        const Blob bottom = blobIn(plane, 0, nx, 0, ny / 4, raised);
        const Blob left = blobIn(plane, 0, nx / 4, 0, ny, raised);
        const Blob right = blobIn(plane, nx * 3 / 4, nx, 0, ny, raised);
        EXPECT_GT(all.count, 0);
        EXPECT_EQ(top.count + bottom.count + left.count + right.count, all.count);
        for (const Blob* letter : {&top, &bottom, &left, &right}) EXPECT_GT(letter->count, all.count / 8);
        EXPECT_GT(top.upper, 3 * top.lower / 2);    // T: the bar on top
        EXPECT_GT(left.left, 2 * left.right);       // L: the upright on the left
        EXPECT_GT(left.lower, 2 * left.upper);      // L: the foot at the bottom
    }
}

// The backward image of a topography scan is mirrored back into place: it
// then matches the forward image line for line (line means removed), and the
// match is lost when it is mirrored once more.
TEST(RealGwyddionNanonis, BackwardImageMatchesTheForwardOne)
{
    const std::string path = realFile("sxm/pynx_STM_nanonis_generic_4_5.sxm");
    if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is absent";
    auto loaded = loadPath(path);
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    const BCPlane* forward = loaded->grid.getPlaneByName("Z forward");
    const BCPlane* backward = loaded->grid.getPlaneByName("Z backward");
    ASSERT_NE(forward, nullptr);
    ASSERT_NE(backward, nullptr);
    auto correlation = [&](bool mirror_again) {
        double fb = 0, ff = 0, bb = 0;
        const int nx = forward->num_x;
        for (int y = 0; y < forward->num_y; ++y) {
            double mf = 0, mb = 0;
            for (int x = 0; x < nx; ++x) mf += forward->value(x, y), mb += backward->value(x, y);
            mf /= nx, mb /= nx;
            for (int x = 0; x < nx; ++x) {
                const double f = forward->value(x, y) - mf;
                const double b = backward->value(mirror_again ? nx - 1 - x : x, y) - mb;
                fb += f * b, ff += f * f, bb += b * b;
            }
        }
        return fb / std::sqrt(ff * bb);
    };
    EXPECT_GT(correlation(false), 0.9);
    EXPECT_LT(correlation(true), 0.0);
}

}  // namespace
// clang-format on
