// Damaged and foreign input for the Igor wave, JPK and Park readers: the real
// files cut at many lengths through the readers, and the inputs the fuzzers
// once crashed on. (Their small fixtures are in the sweep over every format.)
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
        int whole;  // what reading the whole file gives (the one-dimensional waves are refused)
    } kFiles[] = {
        {"ibw/scifi_IgorIBWReader_ImageStack_BTFO_DSO.ibw", ibwtiff_fuzz::readIgor, 0},
        {"ibw/st_spot_1-1000nm.ibw", ibwtiff_fuzz::readIgor, 0},
        {"ibw/st_10x10-one_channel_without_name.ibw", ibwtiff_fuzz::readIgor, 0},
        {"ibw/igor2_mac-version5.ibw", ibwtiff_fuzz::readIgor, -1},
        {"ibw/igor2_win-version5.ibw", ibwtiff_fuzz::readIgor, -1},
        {"ibw/igor2_mac-version2.ibw", ibwtiff_fuzz::readIgor, -1},
        {"ibw/igor2_win-double.ibw", ibwtiff_fuzz::readIgor, -1},
        {"jpk/afmreader_sample_0.jpk", ibwtiff_fuzz::readJpk, 0},
        {"jpk/afmreader_sample_0.jpk-qi-image", ibwtiff_fuzz::readJpk, 0},
        {"raster/nanoscopeAFM_Park_20210916_034.tiff", ibwtiff_fuzz::readPark, 0},
    };
    int swept = 0;
    const int descriptors = openDescriptors();
    for (const auto& file : kFiles) {
        const std::string path = std::string(ORVISK_REALFILES) + "/" + file.path;
        if (!std::filesystem::exists(path)) continue;
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ::testing::internal::CaptureStderr();
        for (std::size_t length : cutLengths(bytes.size())) {
            // A copy of exactly the cut length, so that a read past it shows.
            const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
            const int result = file.read(cut.data(), cut.size());
            // Whole, the file reads; with less than its header, it is refused.
            if (length == bytes.size()) {
                EXPECT_EQ(result, file.whole) << file.path;
            } else if (length < 64) {
                EXPECT_EQ(result, -1) << file.path << " cut at " << length;
            }
        }
        ::testing::internal::GetCapturedStderr();
        ++swept;
    }
    EXPECT_EQ(openDescriptors(), descriptors);
    if (swept == 0) GTEST_SKIP() << "no real files";
}

}  // namespace
