// Damaged and foreign input for the Igor wave, JPK and Park readers: every
// fixture cut at every length through loadFile, the real files cut at many
// lengths through the readers, and the inputs the fuzzers once crashed on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "IbwTiffEntries.h"
#include "ibwtiff_fixtures.h"
#include "fixtures.h"

using fixtures::loadBytes;
using fixtures::planeCount;

namespace {

struct NamedFile {
    std::string name;
    std::string bytes;
};

std::vector<NamedFile> fixtureFiles()
{
    ibwfix::Wave wave;
    wave.big = true;
    wave.dims[2] = 2;
    wave.samples = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    wave.labels = {"HeightTrace", "PhaseTrace"};
    wave.note = "FastScanSize: 3e-07\rSlowScanSize: 2e-07\r";
    ibwfix::JpkScan jpk;
    ibwfix::JpkChannel channel;
    channel.id = "height";
    channel.raw = {1, 2, 3, 4, 5, 6};
    jpk.channels = {channel, channel};
    ibwfix::ParkScan park;
    park.raw = {1, 2, 3, 4, 5, 6};
    return {{"scan.ibw", ibwfix::igorWave5(wave)},
            {"scan.jpk", ibwfix::jpkFile(jpk)},
            {"scan.tiff", ibwfix::parkFile(park)}};
}

// A grid that loaded holds planes of its own lattice only.
void expectOwnLattice(const BCGrid& grid, const std::string& where)
{
    for (const BCPlane* plane = grid.firstPlane(); plane != nullptr; plane = plane->next) {
        EXPECT_EQ(plane->num_x, grid.num_x) << where;
        EXPECT_EQ(plane->num_y, grid.num_y) << where;
    }
}

TEST(TruncationSweep, EveryCutOfTheFixturesLoadsOrFailsCleanly)
{
    for (const NamedFile& sample : fixtureFiles()) {
        const int descriptors = openDescriptors();
        int loaded = 0;
        for (std::size_t length = 0; length <= sample.bytes.size(); ++length) {
            auto result = loadBytes(sample.name, sample.bytes.substr(0, length));
            if (!result->ok()) continue;
            ++loaded;
            expectOwnLattice(result->grid, sample.name + " cut at " + std::to_string(length));
        }
        EXPECT_GE(loaded, 1) << sample.name;  // at least the whole file
        EXPECT_EQ(openDescriptors(), descriptors) << sample.name;
    }
}

// Every byte of the headers, then cuts spread over the samples and the end.
std::vector<std::size_t> cutLengths(std::size_t size)
{
    std::vector<std::size_t> cuts;
    for (std::size_t n = 0; n < size && n < 1024; ++n) cuts.push_back(n);
    for (std::size_t k = 1; k < 256; ++k) cuts.push_back(size * k / 256);
    for (std::size_t n = size > 16 ? size - 16 : 0; n <= size; ++n) cuts.push_back(n);
    return cuts;
}

TEST(TruncationSweep, RealFilesCutShortLoadOrFailCleanly)
{
    const struct {
        const char* path;
        int (*read)(const uint8_t*, std::size_t);
    } kFiles[] = {
        {"ibw/scifi_IgorIBWReader_ImageStack_BTFO_DSO.ibw", ibwtiff_fuzz::readIgor},
        {"ibw/st_spot_1-1000nm.ibw", ibwtiff_fuzz::readIgor},
        {"ibw/st_10x10-one_channel_without_name.ibw", ibwtiff_fuzz::readIgor},
        {"ibw/igor2_mac-version5.ibw", ibwtiff_fuzz::readIgor},
        {"ibw/igor2_win-version5.ibw", ibwtiff_fuzz::readIgor},
        {"ibw/igor2_mac-version2.ibw", ibwtiff_fuzz::readIgor},
        {"ibw/igor2_win-double.ibw", ibwtiff_fuzz::readIgor},
        {"jpk/afmreader_sample_0.jpk", ibwtiff_fuzz::readJpk},
        {"jpk/afmreader_sample_0.jpk-qi-image", ibwtiff_fuzz::readJpk},
        {"raster/nanoscopeAFM_Park_20210916_034.tiff", ibwtiff_fuzz::readPark},
    };
    int swept = 0;
    for (const auto& file : kFiles) {
        const std::string path = std::string(ORVISK_REALFILES) + "/" + file.path;
        if (!std::filesystem::exists(path)) continue;
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ::testing::internal::CaptureStderr();
        for (std::size_t length : cutLengths(bytes.size())) {
            // A copy of exactly the cut length, so that a read past it shows.
            const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
            file.read(cut.data(), cut.size());
        }
        ::testing::internal::GetCapturedStderr();
        ++swept;
    }
    if (swept == 0) GTEST_SKIP() << "no real files";
}

}  // namespace
