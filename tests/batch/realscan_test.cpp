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

// The numbers of one column (0-based) of the object table's rows.
std::vector<double> table_column(const std::string& table, int wanted)
{
    std::vector<double> values;
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string field;
        for (int column = 0; column <= wanted && std::getline(fields, field, ','); ++column) {}
        values.push_back(std::strtod(field.c_str(), nullptr));
    }
    return values;
}

// The areas (nm²) of the object table's rows.
std::vector<double> object_areas(const std::string& table) { return table_column(table, 5); }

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

const std::string kRealFiles = std::string(ORVISK_REALFILES) + "/";

// Objects of the table with a negative volume (column 6), and all of them.
std::pair<std::size_t, std::size_t> negative_volumes(const std::string& table)
{
    const std::vector<double> volumes = table_column(table, 6);
    const auto negative = std::count_if(volumes.begin(), volumes.end(), [](double v) { return v < 0.0; });
    return {static_cast<std::size_t>(negative), volumes.size()};
}

// The start-up settings go wrong on the Igor scan (nearly every object below
// the levelled surface) and say so in one line naming the preset; the preset
// finds the objects above it. classic is the defaults to the byte.
TEST(Presets, RealScanMendsWhatTheClassicSettingsSayIsWrong)
{
    const std::string path = kRealFiles + "ibw/scifi_IgorIBWReader_ImageStack_BTFO_DSO.ibw";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is absent";
    TempDir dir;
    const Outcome plain = run_program(ORVISK_BATCH, dir, {"--objects", dir.file("plain.csv"), path});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(plain.err.find("objects have a negative volume: the settings may not suit this scan; try --preset "
                             "real-scan\n"),
              std::string::npos)
        << plain.err;
    const Outcome classic =
        run_program(ORVISK_BATCH, dir, {"--preset", "classic", "--objects", dir.file("classic.csv"), path});
    ASSERT_EQ(classic.status, 0) << classic.err;
    EXPECT_EQ(classic.err, plain.err);
    EXPECT_EQ(readWholeFile(dir.file("classic.csv")), readWholeFile(dir.file("plain.csv")));

    const Outcome real = run_program(ORVISK_BATCH, dir,
                                     {"--preset", "real-scan", "--objects", dir.file("real.csv"), "--record",
                                      dir.file("real.json"), path});
    ASSERT_EQ(real.status, 0) << real.err;
    EXPECT_EQ(real.err, "");
    const auto [negative, all] = negative_volumes(readWholeFile(dir.file("real.csv")));
    EXPECT_GE(all, 50u);
    EXPECT_EQ(negative, 0u);
    const std::string record = readWholeFile(dir.file("real.json"));
    EXPECT_NE(record.find("\"preset\": \"real-scan\""), std::string::npos);
    EXPECT_NE(record.find("\"level\": \"auto\""), std::string::npos);

    // Options on the command line win over the preset.
    const Outcome mended = run_program(
        ORVISK_BATCH, dir, {"--preset", "real-scan", "--level", "plane", "--record", dir.file("mended.json"), path});
    ASSERT_EQ(mended.status, 0) << mended.err;
    EXPECT_NE(readWholeFile(dir.file("mended.json")).find("\"level\": \"plane\""), std::string::npos);
}

TEST(Presets, ANameThatIsNoPresetIsAUsageError)
{
    TempDir dir;
    for (const char* name : {"nosuch", "../presets/classic", "Classic", ""}) {
        const Outcome outcome = run_program(ORVISK_BATCH, dir, {"--preset", name, std::string(ORVISK_SAMPLE_DIR) +
                                                                                        "/sample.grd"});
        EXPECT_EQ(outcome.status, 2) << name;
        EXPECT_EQ(outcome.err.substr(0, outcome.err.find('\n')),
                  std::string("orvisk-batch: --preset: no preset \"") + name + "\"; the presets are classic, real-scan")
            << name;
    }
}

// Channels by their own names across a folder: the Nanoscope files name the
// height layer "Height Sensor" in some and "Height" in others; one list picks
// the right layer of each, and the record names it.
TEST(ChannelList, PicksTheFirstNamedChannelEachFileHas)
{
    const std::vector<std::pair<std::string, std::string>> files{
        {"nanoscope/surftopo_di-3.di", "Height Sensor"},
        {"nanoscope/scilab4spm_data1.007", "Height"},
        {"nanoscope/surftopo_di-5.di", "Height Sensor"},
    };
    TempDir dir;
    std::vector<std::string> args{"--channel", "Height Sensor,Height", "--objects", dir.file("all.csv"), "--record",
                                  dir.file("run.json")};
    for (const auto& file : files) {
        if (!std::filesystem::exists(kRealFiles + file.first)) GTEST_SKIP() << file.first << " is absent";
        args.push_back(kRealFiles + file.first);
    }
    const Outcome run = run_program(ORVISK_BATCH, dir, args);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string record = readWholeFile(dir.file("run.json"));
    std::size_t at = 0;
    for (const auto& file : files) {
        at = record.find("\"channel_title\": \"" + file.second + "\"", at);
        EXPECT_NE(at, std::string::npos) << file.first << "\n" << record;
    }
    // Phase picks the third layer, in degrees: the table's columns say so.
    const Outcome phase = run_program(ORVISK_BATCH, dir,
                                      {"--channel", "Phase", "--objects", dir.file("phase.csv"), "-v",
                                       kRealFiles + files[0].first});
    ASSERT_EQ(phase.status, 0) << phase.err;
    EXPECT_NE(readWholeFile(dir.file("phase.csv")).find(",Max_height_deg,"), std::string::npos);
    EXPECT_NE(phase.err.find(" deg (fraction mode)"), std::string::npos) << phase.err;

    const Outcome none = run_program(ORVISK_BATCH, dir, {"--channel", " , ", kRealFiles + files[0].first});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err.substr(0, none.err.find('\n')), "orvisk-batch: --channel: empty channel name");
}

// The cells of a CSV line (quoted cells unquoted).
std::vector<std::string> csv_cells(const std::string& line)
{
    std::vector<std::string> cells(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"' && quoted && i + 1 < line.size() && line[i + 1] == '"') {
            cells.back() += '"';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            cells.emplace_back();
        } else {
            cells.back() += c;
        }
    }
    return cells;
}

// --summary over a folder of real files (links to them, read in place): one
// row per data file in the folder's order, whether the file gave objects,
// none, or could not be read; the failed one with its reason and nothing
// else, the empty one with its roughness measured.
TEST(RealSummary, OneRowPerFileWithTheFailureAndItsReason)
{
    struct Expected {
        const char* link;
        const char* file;
        const char* status;
    };
    const std::vector<Expected> files = {
        {"a-wsxm.top", "wsxm/AFMReader_sample_1_um_scale.top", "done"},
        {"b-surfer-tiny.grd", "surfer/gio_surfer-6-ascii-tiny.grd", "no objects"},
        {"c-header-only.000", "nanoscope/pySPM_bruker_data_header.000", "failed"},
        {"d-veeco.003", "nanoscope/nanoscopeAFM_Veeco_20160622.003", "done"},
        {"e-square.gwy", "gwy/topostats_file_square.gwy", "done"},
    };
    TempDir dir;
    const std::string folder = dir.file("scans");
    std::filesystem::create_directory(folder);
    for (const Expected& f : files) {
        if (!std::filesystem::exists(kRealFiles + f.file)) GTEST_SKIP() << f.file << " is absent";
        std::filesystem::create_symlink(kRealFiles + f.file, folder + "/" + f.link);
    }
    const Outcome run = run_program(ORVISK_BATCH, dir, {"--summary", dir.file("summary.csv"), folder});
    EXPECT_EQ(run.status, 1) << run.err;  // the file that cannot be read
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(readWholeFile(dir.file("summary.csv")));
    for (std::string line; std::getline(lines, line);) rows.push_back(csv_cells(line));
    ASSERT_EQ(rows.size(), files.size() + 1);
    const std::vector<std::string>& header = rows[0];
    const auto cell = [&](const std::vector<std::string>& row, const std::string& name) {
        const auto at = std::find(header.begin(), header.end(), name);
        return at == header.end() ? std::string("(no column " + name + ")") : row[at - header.begin()];
    };
    const auto number = [&](const std::vector<std::string>& row, const std::string& name) {
        return std::strtod(cell(row, name).c_str(), nullptr);
    };
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::vector<std::string>& row = rows[i + 1];
        const Expected& f = files[i];
        ASSERT_EQ(row.size(), header.size()) << f.link;
        EXPECT_EQ(cell(row, "File"), folder + "/" + f.link);
        EXPECT_EQ(cell(row, "Status"), f.status) << f.link;
        if (std::string(f.status) == "failed") {
            EXPECT_EQ(cell(row, "Reason"), "cannot read the data file: not a readable Nanoscope file");
            for (std::size_t c = 3; c < row.size(); ++c) EXPECT_EQ(row[c], "") << header[c];
            continue;
        }
        EXPECT_EQ(cell(row, "Reason"), "") << f.link;
        EXPECT_EQ(cell(row, "Units"), "nm") << f.link;
        EXPECT_NE(cell(row, "Channel"), "") << f.link;
        EXPECT_GT(number(row, "Sa_nm"), 0.0) << f.link;
        EXPECT_GT(number(row, "Sq_nm"), number(row, "Sa_nm")) << f.link;
        EXPECT_NEAR(number(row, "Sz_nm"), number(row, "Sp_nm") + number(row, "Sv_nm"), 1e-4 * number(row, "Sz_nm"));
        const double kept = number(row, "Objects_kept");
        const double area_um2 = number(row, "Width_px") * number(row, "Pixel_x_nm") * number(row, "Height_px") *
                                number(row, "Pixel_y_nm") / 1e6;
        EXPECT_NEAR(number(row, "Density_per_um2"), kept / area_um2, 1e-5 * kept / area_um2) << f.link;
        if (std::string(f.status) == "no objects") {
            EXPECT_EQ(kept, 0.0);
            EXPECT_EQ(cell(row, "Coverage"), "0");
            EXPECT_EQ(cell(row, "Mean_area_nm2"), "0");
            // Objects on the border are neither found nor substrate.
            EXPECT_GT(number(row, "Sa_substrate_nm"), 0.0);
        } else {
            EXPECT_GT(kept, 0.0) << f.link;
            EXPECT_GT(number(row, "Coverage"), 0.0) << f.link;
            EXPECT_GT(number(row, "Mean_area_nm2"), 0.0) << f.link;
        }
    }
    EXPECT_NE(run.err.find("5 data files: 4 done, 1 failed, 0 skipped, 1 with no objects;"), std::string::npos)
        << run.err;
}

}  // namespace
