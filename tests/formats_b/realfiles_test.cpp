// Files written by instruments and other software, read in place: each loads
// with the lattice, units and values its maker's software shows.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "Fixtures.h"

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
    // are read from its private tags (formats_ibwtiff), not from its preview.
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
    EXPECT_EQ(grid->num_x, c.num_x);
    EXPECT_EQ(grid->num_y, c.num_y);
    EXPECT_DOUBLE_EQ(grid->min_x, c.min_x);
    EXPECT_DOUBLE_EQ(grid->max_x, c.max_x);
    EXPECT_DOUBLE_EQ(grid->min_y, c.min_y);
    EXPECT_DOUBLE_EQ(grid->max_y, c.max_y);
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
