// The levelling modes and thresholds in nm on real scans (read in place from
// the shared folder; skipped when it is absent): the defaults keep a few
// specks, a levelling mode with a height in nm keeps the molecules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "ProgramRun.h"
#include "TempDir.h"

namespace {

// The areas (nm²) of the object table's rows.
std::vector<double> object_areas(const std::string& table)
{
    std::vector<double> areas;
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string field;
        for (int column = 0; column <= 5 && std::getline(fields, field, ','); ++column) {}
        areas.push_back(std::strtod(field.c_str(), nullptr));
    }
    return areas;
}

struct RealScan {
    const char* name;
    const char* file;
    std::vector<std::string> settings;
    std::size_t default_at_most;    // objects kept at default settings
    std::size_t settings_at_least;  // objects kept with the settings
};

void PrintTo(const RealScan& scan, std::ostream* os) { *os << scan.name; }

class RealScanObjects : public ::testing::TestWithParam<RealScan> {};

TEST_P(RealScanObjects, LevellingWithAHeightInNmKeepsTheMolecules)
{
    const RealScan& scan = GetParam();
    const std::string path = std::string(ORVISK_REALFILES) + "/" + scan.file;
    if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is absent";
    TempDir dir;
    Outcome plain = run_program(ORVISK_BATCH, dir, {"--objects", dir.file("plain.csv"), path});
    ASSERT_EQ(plain.status, 0) << plain.err;
    std::vector<std::string> args = scan.settings;
    for (const std::string& arg : {std::string("-v"), std::string("--objects"), dir.file("set.csv"), path})
        args.push_back(arg);
    Outcome set = run_program(ORVISK_BATCH, dir, args);
    ASSERT_EQ(set.status, 0) << set.err;

    const std::vector<double> before = object_areas(readWholeFile(dir.file("plain.csv")));
    const std::vector<double> after = object_areas(readWholeFile(dir.file("set.csv")));
    EXPECT_LE(before.size(), scan.default_at_most);
    ASSERT_GE(after.size(), scan.settings_at_least);
    // Molecules, not regions: no kept object covers 1 % of the 2 x 2 µm scan.
    EXPECT_LT(*std::max_element(after.begin(), after.end()), 0.01 * 2000.0 * 2000.0);
    EXPECT_NE(set.err.find("Threshold " + scan.settings.back() + " nm (nm mode)"), std::string::npos) << set.err;
}

INSTANTIATE_TEST_SUITE_P(
    Files, RealScanObjects,
    ::testing::Values(RealScan{"WsxmAuto",
                               "wsxm/AFMReader_sample_1_um_scale.top",
                               {"--level", "auto", "--threshold-mode", "nm", "--height-threshold", "0.3"},
                               20,
                               100},
                      RealScan{"TerracedNanoscopeLocal",
                               "nanoscope/jmarini_full_multiple_images.txt",
                               {"--level", "local", "--threshold-mode", "nm", "--height-threshold", "2"},
                               20,
                               90}),
    [](const ::testing::TestParamInfo<RealScan>& info) { return std::string(info.param.name); });

}  // namespace
