// Conformance over every reader family: each sample file cut at every length
// loads or fails cleanly with no file left open, the Nanoscope files of
// instruments cut where the reader's reckoning changes, each reader called
// directly refuses another family's file, and the inputs that once broke a
// reader under fuzzing are replayed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "FuzzEntries.h"
#include "GridFormats.h"
#include "IbwTiffEntries.h"
#include "fixtures.h"
#include "ibwtiff_fixtures.h"
#include "reader_cases.h"

namespace {

using namespace fixtures;

// The files of the sweep: every row of the reader table, the reader tests'
// other samples, and the Igor, JPK and Park fixtures; with them every row of
// the format table has a file.
std::vector<fixtures::NamedFile> everyRowFiles()
{
    std::vector<fixtures::NamedFile> files;
    std::set<std::string> names;
    for (const readercases::ReaderCase& row : readercases::readerCases()) {
        files.push_back({row.file_name, row.bytes});
        names.insert(row.file_name);
    }
    for (const fixtures::NamedFile& sample : fixtures::sampleFiles())
        if (names.count(sample.name) == 0) files.push_back(sample);
    for (const auto& named : ibwfix::sampleFiles()) files.push_back({named.first, named.second});
    return files;
}

// Each row of the format table has a file in the sweep, and that file loads as
// that row: a new format cannot join the table without one.
TEST(TruncationSweep, EveryFormatRowHasAFileThatLoadsAsIt)
{
    std::set<std::string> loaded_as;
    for (const fixtures::NamedFile& file : everyRowFiles()) {
        auto loaded = loadBytes(file.name, file.bytes);
        EXPECT_TRUE(loaded->ok()) << file.name << ": " << loaded->err;
        if (loaded->ok() && loaded->format != nullptr) loaded_as.insert(loaded->format->name);
    }
    for (const GridFormat& row : gridFormats()) EXPECT_EQ(loaded_as.count(row.name), 1u) << row.name << " has no file";
}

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

INSTANTIATE_TEST_SUITE_P(EveryRow, TruncationSweep, ::testing::ValuesIn(everyRowFiles()),
                         [](const ::testing::TestParamInfo<fixtures::NamedFile>& info) {
                             std::string label;
                             for (char c : info.param.name)
                                 label += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return label;
                         });

// Cut lengths of a Nanoscope file: the first bytes one by one, the header
// every 97 bytes, one byte either side of every data offset and layer end,
// and evenly spaced points through the samples.
std::set<std::size_t> nanoscopeCuts(const std::string& bytes)
{
    std::set<std::size_t> cuts;
    const std::size_t size = bytes.size();
    for (std::size_t n = 0; n < 64 && n <= size; ++n) cuts.insert(n);
    const std::size_t header_end = std::min(size, bytes.find("\\*File list end") + 32);
    for (std::size_t n = 0; n < header_end; n += 97) cuts.insert(n);
    for (std::size_t at = bytes.find("\\Data offset: "); at < header_end; at = bytes.find("\\Data offset: ", at + 1)) {
        const long offset = std::atol(bytes.c_str() + at + 14);
        const std::size_t length_at = bytes.find("\\Data length: ", at);
        const long length = length_at < header_end ? std::atol(bytes.c_str() + length_at + 14) : 0;
        for (long edge : {offset, offset + length})
            for (long n = edge - 1; n <= edge + 1; ++n)
                if (n >= 0 && static_cast<std::size_t>(n) <= size) cuts.insert(static_cast<std::size_t>(n));
    }
    for (int i = 0; i <= 64; ++i) cuts.insert(size * static_cast<std::size_t>(i) / 64);
    return cuts;
}

// Every real image file ends with the last layer it reads: any shorter cut is
// refused, longer ones load, and no cut reads outside what is there.
TEST(TruncationSweep, RealNanoscopeFilesLoadOnlyWhole)
{
    const std::string folder = std::string(ORVISK_REALFILES) + "/nanoscope/";
    struct Real {
        const char* file;
        std::size_t declared;  // padded to this length (headers without samples), 0: as it is
        std::size_t read_end;  // where the last layer read ends, 0: the file's end
    };
    const Real reals[] = {
        {"jmarini_full_multiple_images.txt", 0, 0},
        {"nanoscopeAFM_Veeco_20160622.003", 0, 0},
        {"scilab4spm_data1.007", 0, 0},
        {"surftopo_di-3.di", 0, 0},
        {"surftopo_di-5.di", 0, 0},
        {"SciFiDatasets_BrukerReader_ForceCurve_Sapphire_TAP525.001", 0, 0},
        {"pySPM_bruker_data_header.000", 565248 + 524288, 0},
        {"pySPM_bruker_data_header.001", 40960 + 32768, 0},
        // The last channel, of another lattice, is passed over unread.
        {"pySPM_bruker_data_header.002", 5213248 + 735232, 5213248},
        {"pySPM_bruker_data_header.003", 1391680 + 262144, 0},
    };
    int swept = 0;
    for (const Real& real : reals) {
        const std::string path = folder + real.file;
        if (!std::filesystem::exists(path)) continue;
        std::string bytes = readWholeFile(path);
        if (real.declared > 0) bytes.resize(real.declared, '\0');
        const bool image = bytes.compare(0, 4, "\\*Fo") != 0;
        const std::size_t read_end = real.read_end > 0 ? real.read_end : bytes.size();
        // Faults are gathered while the readers' messages are captured.
        std::string faults;
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        for (std::size_t length : nanoscopeCuts(bytes)) {
            FILE* file = length > 0 ? fmemopen(bytes.data(), length, "rb") : nullptr;
            if (file == nullptr) continue;
            BCGrid grid;
            TopoFile topo;
            const bool loaded = grid.readFile(file, real.file, topo) == 0;
            fclose(file);
            if (loaded != (image && length >= read_end))
                faults += " " + std::to_string(length) + (loaded ? " loaded" : " refused");
            for (BCPlane* plane = grid.firstPlane(); loaded && plane != nullptr; plane = plane->next)
                if (plane->num_x != grid.num_x || plane->num_y != grid.num_y)
                    faults += " " + std::to_string(length) + " other lattice";
        }
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(faults, "") << real.file << " cut at";
        ++swept;
    }
    if (swept == 0) GTEST_SKIP() << folder << " absent";
}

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
    // The Hamburg reader was only tried: its refusal is not shown.
    EXPECT_EQ(loaded->err.find("readHamburgFile"), std::string::npos) << loaded->err;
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
        const fuzzentry::Family* family = fuzzentry::findFamily(name.substr(0, name.find('-')));
        if (family != nullptr) family->read(bytesOf(bytes), bytes.size());
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        if (family == nullptr) continue;
        ++replayed;
    }
    EXPECT_EQ(openDescriptors(), descriptors);
    if (replayed == 0) GTEST_SKIP() << "no recorded inputs";
}

// The build makes a fuzz target for each name in families.txt: each has its
// entry, and every entry is built and run.
TEST(FuzzFamilies, TheListAndTheEntriesAgree)
{
    std::ifstream in(ORVISK_FUZZ_FAMILIES);
    ASSERT_TRUE(in) << ORVISK_FUZZ_FAMILIES;
    std::set<std::string> listed;
    for (std::string name; std::getline(in, name);) {
        EXPECT_NE(fuzzentry::findFamily(name), nullptr) << name << " has no entry";
        listed.insert(name);
    }
    std::size_t count = 0;
    const fuzzentry::Family* all = fuzzentry::families(count);
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(listed.count(all[i].name), 1u) << all[i].name << " is not built";
}

// The load target runs the programs' own loading: a sample loads through it
// whatever name the last byte gives, and bytes of no format are refused.
TEST(FuzzFamilies, TheLoadEntryLoadsASampleAndRefusesNoise)
{
    const auto samples = fixtures::sampleFiles();
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(fuzzentry::readLoad(bytesOf(samples[0].bytes), samples[0].bytes.size()), 0) << samples[0].name;
    const std::string noise = "\x01\x02\x03\x04 not a height file";
    EXPECT_EQ(fuzzentry::readLoad(bytesOf(noise), noise.size()), -1);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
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
