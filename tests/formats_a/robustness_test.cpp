// Damaged and foreign input for the Topo, Nanoscope and Hamburg readers:
// every sample file cut at every length, each reader handed another family's
// file, and the inputs the fuzzers once crashed on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "FormatsAFixtures.h"
#include "FormatsAHarness.h"
#include "LoadHelper.h"

namespace {

// Hands cut, foreign and stored inputs to the grid readers and checks what they leave behind. The
// sweep goes through loadFile, so the choice of reader takes part, while the foreign-file test
// calls single readers on an open FILE. The replay picks a fuzz entry point by file name. gtest
// allows one capturer per stream at a time, so a test that starts a capture must end it before
// another begins.
class TruncationSweep : public ::testing::TestWithParam<fixtures::NamedFile> {};

TEST_P(TruncationSweep, EveryCutLoadsOrFailsCleanly)
{
    const fixtures::NamedFile& sample = GetParam();
    TempDir dir;
    const std::string path = dir.file(sample.name);
    // Counted before the first load and compared after the last, so a reader that gives up on a
    // cut file without closing it raises the final count.
    const int descriptors = openDescriptors();
    int loaded = 0;
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    // The bound is inclusive: a sample of 10 bytes is tried at 11 lengths, 0 to 10. The last pass
    // is the whole file, which the check on loaded relies on.
    for (std::size_t length = 0; length <= sample.bytes.size(); ++length) {
        {
            // A fresh file each time: rewriting a truncated one waits for the disk.
            std::filesystem::remove(path);
            std::ofstream out(path, std::ios::binary);
            // The inner scope closes the stream, so the bytes are flushed before loadFile opens
            // the path.
            out.write(sample.bytes.data(), static_cast<std::streamsize>(length));
        }
        // A new grid for each cut, so that planes from a longer or shorter cut cannot pass for
        // this one's.
        BCGrid grid;
        TopoFile topo;
        // Success is the grid's own address. A refusal is acceptable at any single length, so it
        // is skipped and not reported.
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
                             // gtest accepts only letters, digits and underscores in these names,
                             // and they must be unique: "scan43.002" becomes "scan43_002". The
                             // cast matters because isalnum is undefined for negative char values.
                             for (char c : info.param.name) label += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return label;
                         });

// Each reader, called directly on a file of another family, refuses it and
// adds no plane.
TEST(ForeignFiles, EveryReaderRefusesAnotherFamilysFile)
{
    const auto samples = fixtures::sampleFiles();
    // The family is chosen by position in sampleFiles(), so reordering that list changes what
    // these three strings hold.
    const std::string topo_bytes = samples[0].bytes;
    const std::string nanoscope_bytes = samples[4].bytes;
    const std::string hamburg_bytes = samples[8].bytes;
    TempDir dir;
    // The reader starts just past the first four bytes. The caller keeps ownership of the handle
    // and closes it even after a refusal.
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
        // One grid takes all three refusals, so the single check at the end covers planes added by
        // any of them. Each call still needs a newly opened file.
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
    // The message proves that the Hamburg reader was tried first, and the format name below that
    // its refusal did not end the load.
    EXPECT_NE(loaded->err.find("BCGrid::readHamburgFile: could not parse header!\n"), std::string::npos);
    ASSERT_NE(loaded->format, nullptr);
    EXPECT_STREQ(loaded->format->name, "Nanoscope");
}

// The inputs the fuzzers crashed on, replayed through the same harness; the
// file name's prefix names the target.
TEST(FuzzRegressions, ReplayWithoutFault)
{
    namespace fs = std::filesystem;
    const fs::path folder = ORVISK_FORMATS_A_REGRESSIONS;
    // Skipping returns from the test, so it has to come before the captures start.
    if (!fs::exists(folder)) GTEST_SKIP() << "no regression folder";
    int replayed = 0;
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
        // With position 0, rfind can match only at the start: "topo-1" is accepted, "my-topo-1" is
        // not.
        if (name.rfind("topo-", 0) == 0)
            formats_a_fuzz::readTopo(data, bytes.size());
        else if (name.rfind("nanoscope-", 0) == 0)
            formats_a_fuzz::readNanoscope(data, bytes.size());
        else if (name.rfind("hamburg-", 0) == 0)
            formats_a_fuzz::readHamburg(data, bytes.size());
        else
            continue;
        ++replayed;
    }
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    // Nothing is asserted about the count. The test passes when every call returns, and the number
    // goes into the test report.
    RecordProperty("replayed", replayed);
}

}  // namespace
