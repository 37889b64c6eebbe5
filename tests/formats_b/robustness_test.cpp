// Conformance over the readers called directly: a foreign file is refused
// cleanly, and every input that once broke a reader under fuzzing is replayed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "Fixtures.h"
#include "FuzzEntries.h"

namespace {

using namespace fixtures;

// Feeds byte buffers straight to single readers, without the detection that loadFile would do
// first. One test expects -1 for foreign files; the other only needs stored inputs to return and
// leave no descriptor open. The pointer made here borrows the string's storage, so the string must
// outlive the call.
const uint8_t* bytesOf(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// Files of one family handed to the readers of the others.
TEST(WrongMagic, EachReaderRefusesTheOthersFiles)
{
    // Complete apart from its family: 2 x 2 pixels match the four samples, so a refusal cannot be
    // blamed on missing data.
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
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
}

TEST(FuzzRegressions, ReplayWithoutFault)
{
    const std::filesystem::path folder(ORVISK_FUZZ_REGRESSIONS);
    if (!std::filesystem::exists(folder)) GTEST_SKIP() << "no regression folder";
    // Taken before the directory iterator exists and compared after it is gone, since it may hold
    // a descriptor itself.
    const int descriptors = openDescriptors();
    int replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Captured per file, so both ways out of the pass must end both captures; a second start
        // would abort the run.
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        if (name.rfind("spip-", 0) == 0) {
            fuzzentry::readSpip(bytesOf(bytes), bytes.size());
        } else if (name.rfind("rhk-", 0) == 0) {
            fuzzentry::readRhk(bytesOf(bytes), bytes.size());
        } else if (name.rfind("nanotec-", 0) == 0) {
            fuzzentry::readNanotec(bytesOf(bytes), bytes.size());
        } else if (name.rfind("raster-", 0) == 0) {
            fuzzentry::readRaster(bytesOf(bytes), bytes.size());
        } else {
            testing::internal::GetCapturedStdout();
            testing::internal::GetCapturedStderr();
            continue;
        }
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        ++replayed;
    }
    EXPECT_EQ(openDescriptors(), descriptors);
    // A folder without a known prefix is reported as skipped, not passed.
    if (replayed == 0) GTEST_SKIP() << "no recorded inputs";
}

}  // namespace
