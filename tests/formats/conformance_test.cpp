// Conformance over every reader family: each sample file cut at every length
// loads or fails cleanly with no file left open, each reader called directly
// refuses another family's file, and the inputs that once broke a reader under
// fuzzing are replayed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "FuzzEntries.h"
#include "IbwTiffEntries.h"
#include "fixtures.h"

namespace {

using namespace fixtures;

class TruncationSweep : public ::testing::TestWithParam<fixtures::NamedFile> {};

TEST_P(TruncationSweep, EveryCutLoadsOrFailsCleanly)
{
    const fixtures::NamedFile& sample = GetParam();
    TempDir dir;
    const std::string path = dir.file(sample.name);
    const int descriptors = openDescriptors();
    int loaded = 0;
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    for (std::size_t length = 0; length <= sample.bytes.size(); ++length) {
        {
            // A fresh file each time: rewriting a truncated one waits for the disk.
            std::filesystem::remove(path);
            std::ofstream out(path, std::ios::binary);
            out.write(sample.bytes.data(), static_cast<std::streamsize>(length));
        }
        BCGrid grid;
        TopoFile topo;
        if (grid.loadFile(path.c_str(), topo) != &grid) continue;
        ++loaded;
        // A grid that loaded holds planes of its own lattice only.
        for (BCPlane* plane = grid.firstPlane(); plane != nullptr; plane = plane->next) {
            EXPECT_EQ(plane->num_x, grid.num_x) << "cut at " << length;
            EXPECT_EQ(plane->num_y, grid.num_y) << "cut at " << length;
        }
    }
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    EXPECT_GE(loaded, 1);  // at least the whole file
    EXPECT_EQ(openDescriptors(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(Samples, TruncationSweep, ::testing::ValuesIn(fixtures::sampleFiles()),
                         [](const ::testing::TestParamInfo<fixtures::NamedFile>& info) {
                             std::string label;
                             for (char c : info.param.name) label += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return label;
                         });

// Each reader, called directly on a file of another family, refuses it and
// adds no plane.
TEST(ForeignFiles, EveryReaderRefusesAnotherFamilysFile)
{
    const auto samples = fixtures::sampleFiles();
    const std::string topo_bytes = samples[0].bytes;
    const std::string nanoscope_bytes = samples[4].bytes;
    const std::string hamburg_bytes = samples[8].bytes;
    TempDir dir;
    auto openAt4 = [&](const std::string& bytes) {
        FILE* file = fopen(dir.write("foreign", bytes).c_str(), "rb");
        fseek(file, 4, SEEK_SET);
        return file;
    };
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    {
        BCGrid grid;
        TopoFile topo;
        FILE* file = openAt4(nanoscope_bytes);
        EXPECT_EQ(grid.readTopoFile(topo, file, "x"), -1);
        fclose(file);
        EXPECT_EQ(grid.firstPlane(), nullptr);
    }
    for (int text = 0; text < 2; ++text) {
        BCGrid grid;
        FILE* file = openAt4(topo_bytes);
        EXPECT_EQ(grid.readBinaryNanoscopeFile(file, "x", text), -1);
        fclose(file);
        EXPECT_EQ(grid.firstPlane(), nullptr);
    }
    {
        BCGrid grid;
        FILE* file = openAt4(topo_bytes);
        EXPECT_EQ(grid.readHamburgFile(file, "x5"), -1);
        fclose(file);
        file = openAt4(nanoscope_bytes);
        EXPECT_EQ(grid.readHamburgFile(file, "x5"), -1);
        fclose(file);
        file = openAt4(hamburg_bytes);
        EXPECT_EQ(grid.readNanoscopeFileWithoutHeader(file, "x"), -1);
        fclose(file);
        EXPECT_EQ(grid.firstPlane(), nullptr);
    }
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
}

TEST(ForeignFiles, ANanoscopeFileIsRefusedByHamburgAndThenRead)
{
    auto loaded = loadBytes("scan43.002", fixtures::nanoscope43TwoLayers());
    ASSERT_TRUE(loaded->ok());
    EXPECT_NE(loaded->err.find("BCGrid::readHamburgFile: could not parse header!\n"), std::string::npos);
    ASSERT_NE(loaded->format, nullptr);
    EXPECT_STREQ(loaded->format->name, "Nanoscope");
}

}  // namespace

namespace {

using namespace fixtures;

const uint8_t* bytesOf(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// Files of one family handed to the readers of the others.
TEST(WrongMagic, EachReaderRefusesTheOthersFiles)
{
    const std::string spip = spipFile("xpixels = 2\nypixels = 2\n", {1, 2, 3, 4}, false);
    const std::string wsxm = wsxmHeader({{"Control", {{"X Amplitude", "1 nm"}, {"Y Amplitude", "1 nm"}}}}, 0);
    const std::string kvla = "KVLA\n2 2\n0 1\n0 1\n";
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(fuzzentry::readNanotec(bytesOf(spip), spip.size()), -1);
    EXPECT_EQ(fuzzentry::readNanotec(bytesOf(kvla), kvla.size()), -1);
    EXPECT_EQ(fuzzentry::readRhk(bytesOf(wsxm), wsxm.size()), -1);
    EXPECT_EQ(fuzzentry::readRhk(bytesOf(spip), spip.size()), -1);
    EXPECT_EQ(fuzzentry::readSpip(bytesOf(kvla), kvla.size()), -1);
    EXPECT_EQ(fuzzentry::readSpip(bytesOf(wsxm), wsxm.size()), -1);
    EXPECT_EQ(fuzzentry::readRaster(bytesOf(spip), spip.size()), -1);
    EXPECT_EQ(fuzzentry::readRaster(bytesOf(wsxm), wsxm.size()), -1);
    const std::string gwy = gwy::file(gwy::channel(0, gwy::Field(), "Height"));
    const std::string sxm = sxm::file(sxm::Scan(), sxm::counting(12));
    EXPECT_EQ(fuzzentry::readGwyddion(bytesOf(sxm), sxm.size()), -1);
    EXPECT_EQ(fuzzentry::readGwyddion(bytesOf(spip), spip.size()), -1);
    EXPECT_EQ(fuzzentry::readNanonis(bytesOf(gwy), gwy.size()), -1);
    EXPECT_EQ(fuzzentry::readNanonis(bytesOf(wsxm), wsxm.size()), -1);
    EXPECT_EQ(fuzzentry::readNanotec(bytesOf(gwy), gwy.size()), -1);
    EXPECT_EQ(fuzzentry::readSpip(bytesOf(sxm), sxm.size()), -1);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
}

TEST(FuzzRegressions, ReplayWithoutFault)
{
    const std::filesystem::path folder(ORVISK_FUZZ_REGRESSIONS);
    if (!std::filesystem::exists(folder)) GTEST_SKIP() << "no regression folder";
    const int descriptors = openDescriptors();
    int replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        // The file name's prefix names the fuzz target that found it.
        static const std::pair<const char*, int (*)(const uint8_t*, std::size_t)> kEntries[] = {
            {"native-", fuzzentry::readNative},   {"topo-", fuzzentry::readTopo},
            {"nanoscope-", fuzzentry::readNanoscope}, {"hamburg-", fuzzentry::readHamburg},
            {"spip-", fuzzentry::readSpip},       {"rhk-", fuzzentry::readRhk},
            {"nanotec-", fuzzentry::readNanotec}, {"raster-", fuzzentry::readRaster},
            {"gwyddion-", fuzzentry::readGwyddion}, {"nanonis-", fuzzentry::readNanonis},
            {"igor-", ibwtiff_fuzz::readIgor},    {"jpk-", ibwtiff_fuzz::readJpk},
            {"park-", ibwtiff_fuzz::readPark},
        };
        bool known = false;
        for (const auto& entry : kEntries) {
            if (name.rfind(entry.first, 0) != 0) continue;
            entry.second(bytesOf(bytes), bytes.size());
            known = true;
        }
        if (!known) {
            testing::internal::GetCapturedStdout();
            testing::internal::GetCapturedStderr();
            continue;
        }
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        ++replayed;
    }
    EXPECT_EQ(openDescriptors(), descriptors);
    if (replayed == 0) GTEST_SKIP() << "no recorded inputs";
}

}  // namespace

// The real Gwyddion and Nanonis files cut short: none of them has bytes to
// spare, so every cut is refused. Each is cut at every length of its first
// 8 KiB (the headers and the first components) and its last 512 bytes, and
// at 512 lengths spread over the rest, and read from memory.
namespace {

struct RealCut {
    const char* path;
    int (*read)(const uint8_t*, std::size_t);
};

void PrintTo(const RealCut& c, std::ostream* os) { *os << c.path; }

class RealFileTruncations : public ::testing::TestWithParam<RealCut> {};

TEST_P(RealFileTruncations, EveryCutRefused)
{
    const std::string path = std::string(ORVISK_REALFILES) + "/" + GetParam().path;
    if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is absent";
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t n = bytes.size();
    testing::internal::CaptureStderr();
    int loaded = 0;
    for (std::size_t length = 0; length < n; ++length) {
        if (length >= 8192 && n - length > 512 && length % std::max<std::size_t>(1, n / 512) != 0) continue;
        loaded += GetParam().read(bytesOf(bytes), length) == 0;
    }
    const int whole = GetParam().read(bytesOf(bytes), n);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(loaded, 0);
    EXPECT_EQ(whole, 0);
}

const RealCut kRealCuts[] = {
    {"gwy/gwyfile_test.gwy", fuzzentry::readGwyddion},
    {"gwy/scifi_PTO_110_Virgin0001.gwy", fuzzentry::readGwyddion},
    {"gwy/topostats_file_landscape.gwy", fuzzentry::readGwyddion},
    {"gwy/topostats_file_square.gwy", fuzzentry::readGwyddion},
    {"sxm/pynx_A151216.123306-02602.sxm", fuzzentry::readNanonis},
    {"sxm/pynx_Au_mica_2023_Y_A_diPAMY_195.sxm", fuzzentry::readNanonis},
    {"sxm/pynx_STM_nanonis_generic_4_5.sxm", fuzzentry::readNanonis},
};

INSTANTIATE_TEST_SUITE_P(GwySxm, RealFileTruncations, ::testing::ValuesIn(kRealCuts),
                         [](const ::testing::TestParamInfo<RealCut>& info) {
                             std::string label = std::filesystem::path(info.param.path).stem().string();
                             for (char& c : label)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return label;
                         });

}  // namespace
