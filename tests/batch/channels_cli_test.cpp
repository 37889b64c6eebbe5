// The channels of a file as the programs show and choose them: orvisk-info's
// listing and its JSON over fixtures and the real files, orvisk-batch
// --channel, and what both say about uncalibrated files and blank samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BCGrid.h"
#include "ProgramRun.h"
#include "TempDir.h"
#include "fixtures.h"

namespace {

using json = nlohmann::json;

// The trailing slash lets a case's relative path be appended as it stands. ORVISK_REALFILES has to
// expand to a string. Tests that read from this folder skip when their file or the folder is
// absent, so a pass alone does not prove that the real files were read.
const std::string kRealFiles = std::string(ORVISK_REALFILES) + "/";

// Runs the program as a separate process, so a test sees only what a user would: exit status,
// standard output and standard error, kept apart in the Outcome.
Outcome run_info(const TempDir& dir, const std::vector<std::string>& args)
{
    return run_program(ORVISK_INFO, dir, args);
}

Outcome run_batch(const TempDir& dir, const std::vector<std::string>& args)
{
    return run_program(ORVISK_BATCH, dir, args);
}

// A 4 x 3 Surfer text grid whose node (2, 2) is blank.
const char* const kBlankGrid = "DSAA\n4 3\n0 30\n0 20\n0 3\n0 1 1 2\n2 3 3 1\n1 3 1.70141e+038 1\n";

// Two channels of 4 x 4 over 40 nm: "Height" (0 .. 15 nm) and "Phase"
// (0 .. 150 deg), as Gwyddion writes them.
std::string twoChannelGwyddion()
{
    // The two fields share one lattice and differ in their samples and z unit, so a mix-up of
    // channels shows in the values as well as in the names.
    fixtures::gwy::Field height, phase;
    height.xres = height.yres = phase.xres = phase.yres = 4;
    // Gwyddion sizes are in metres: 40e-9 is 40 nm over 4 samples, a spacing of 10 nm, which puts
    // the last sample at x = 30 nm.
    height.xreal = height.yreal = phase.xreal = phase.yreal = 40e-9;
    // The samples are appended below, so anything a Field starts with must go first; each field
    // has to end with exactly 4 * 4 = 16 values.
    height.data.clear();
    phase.data.clear();
    for (int i = 0; i < 16; ++i) {
        // Heights are written in metres, so the last one, 15 * 1e-9, must come back as 15 nm.
        height.data.push_back(i * 1e-9);
        phase.data.push_back(i * 10.0);
    }
    // Only the phase changes its unit; the height keeps the Field's own, which the listing is
    // expected to show as nm.
    phase.unit_z = "deg";
    return fixtures::gwy::file(fixtures::gwy::channel(0, height, "Height") + fixtures::gwy::channel(1, phase, "Phase"));
}

struct Channel {
    const char* name;
    const char* units;
};

struct ListingCase {
    // Becomes the test's name through the lambda at the end of the instantiation, so it must be
    // unique and made of letters, digits or underscores.
    const char* name;
    const char* file;   // under the real-file folder, or a fixture name
    // Being empty or not decides where the file comes from: a fixture's bytes are written to the
    // temporary folder under the name in file, otherwise file is looked up among the real files.
    std::string bytes;  // the fixture; empty for a real file
    const char* format;
    int nx, ny;
    bool calibrated;
    // Must hold at least one entry, since the test reads channels[0] without checking.
    std::vector<Channel> channels;  // in file order; the first is the default
    // Expected both for the file as a whole and for each of its planes.
    std::size_t blank;
};

// GoogleTest finds this by argument lookup and prints the case by name; without it a failure would
// show the raw bytes of the struct.
void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }

class InfoListing : public ::testing::TestWithParam<ListingCase> {};

// The JSON names every channel with its units in file order, the first as
// the default, with the lattice, calibration and blank count; the text
// listing says the same.
TEST_P(InfoListing, JsonAndTextAgree)
{
    const ListingCase& c = GetParam();
    TempDir dir;
    std::string path = kRealFiles + c.file;
    if (!c.bytes.empty())
        path = dir.write(c.file, c.bytes);
    else if (!std::filesystem::exists(path))
        GTEST_SKIP() << path << " absent";

    // The path is passed in the same form as it is compared below, because the JSON is expected to
    // repeat the argument unchanged.
    const Outcome listed = run_info(dir, {"--json", path});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const json info = json::parse(listed.out);
    EXPECT_EQ(info["file"], path);
    EXPECT_EQ(info["format"], c.format);
    EXPECT_EQ(info["nx"], c.nx);
    EXPECT_EQ(info["ny"], c.ny);
    EXPECT_EQ(info["calibrated"], c.calibrated);
    // Lateral units depend on calibration alone: the raster cases expect an empty xy unit although
    // their plane is in nm.
    EXPECT_EQ(info["xy_units"], c.calibrated ? "nm" : "");
    EXPECT_EQ(info["blank"], c.blank);
    EXPECT_EQ(info["default_channel"], c.channels[0].name);
    // Must stop the test on a mismatch, because the loop indexes planes by the expected count.
    ASSERT_EQ(info["planes"].size(), c.channels.size());
    for (std::size_t k = 0; k < c.channels.size(); ++k) {
        const json& plane = info["planes"][k];
        EXPECT_EQ(plane["name"], c.channels[k].name);
        EXPECT_EQ(plane["units"], c.channels[k].units);
        EXPECT_EQ(plane["blank"], c.blank);
        // The cast comes first so that the whole product is worked out in std::size_t. For the
        // blank grid this is 4 * 3 - 1 = 11.
        EXPECT_EQ(plane["samples"], static_cast<std::size_t>(c.nx) * c.ny - c.blank);
        // Equality is allowed, so a flat plane would pass too.
        EXPECT_LE(plane["min"].get<double>(), plane["mean"].get<double>());
        EXPECT_LE(plane["mean"].get<double>(), plane["max"].get<double>());
    }

    const Outcome text = run_info(dir, {path});
    ASSERT_EQ(text.status, 0) << text.err;
    // The closing comma ends the unit, so a longer unit that merely starts the same does not
    // match. A channel without units is expected as "units ,".
    const std::string default_line =
        std::string("  plane \"") + c.channels[0].name + "\" (default): units " + c.channels[0].units + ",";
    EXPECT_NE(text.out.find(default_line), std::string::npos) << text.out;
    // The first and last match being the same means one marker at most; the check above has
    // already shown that there is one.
    EXPECT_EQ(text.out.find("(default)"), text.out.rfind("(default)")) << text.out;
    for (const Channel& channel : c.channels)
        EXPECT_NE(text.out.find(std::string("  plane \"") + channel.name + "\""), std::string::npos) << text.out;
    // Comparing two truth values tests both directions: the marker must be there for an
    // uncalibrated file and must not be there for a calibrated one.
    EXPECT_EQ(text.out.find("(uncalibrated)") != std::string::npos, !c.calibrated) << text.out;
    // The line is tied to the exact count, "  blank:   1 of " for one blank, and a file with none
    // must not print a line for 0.
    EXPECT_EQ(text.out.find("  blank:   " + std::to_string(c.blank) + " of ") != std::string::npos, c.blank > 0)
        << text.out;
}

// The first three cases carry their own bytes and run anywhere; the others need the real files.
// Formats without channel names expect the file name as the plane's name, so renaming such a file
// means changing both strings.
INSTANTIATE_TEST_SUITE_P(
    Files, InfoListing,
    ::testing::Values(
        ListingCase{"SurferWithBlank", "blank.grd", kBlankGrid, "DSAA text grid", 4, 3, true, {{"blank.grd", "nm"}}, 1},
        ListingCase{"GwyddionTwoChannels",
                    "two.gwy",
                    twoChannelGwyddion(),
                    "Gwyddion",
                    4,
                    4,
                    true,
                    {{"Height", "nm"}, {"Phase", "deg"}},
                    0},
        ListingCase{"RasterImage",
                    "grey.pgm",
                    fixtures::netpbm16(3, 2, 1, {0, 256, 512, 768, 1024, 1280}),
                    "raster image",
                    3,
                    2,
                    false,
                    {{"grey.pgm", "nm"}},
                    0},
        ListingCase{
            "AsylumScan",
            "ibw/scifi_IgorIBWReader_ImageStack_BTFO_DSO.ibw",
            "",
            "Igor binary wave",
            256,
            256,
            true,
            {{"HeightRetrace", "nm"}, {"AmplitudeRetrace", "nm"}, {"DeflectionRetrace", "nm"}, {"PhaseRetrace", "deg"}},
            0},
        ListingCase{"IgorWaveWithoutUnits",
                    "ibw/st_10x10-one_channel_without_name.ibw",
                    "",
                    "Igor binary wave",
                    10,
                    10,
                    false,
                    {{"gwy3093074346", ""}},
                    0},
        ListingCase{
            "GwyddionOfAnAsylumScan",
            "gwy/scifi_PTO_110_Virgin0001.gwy",
            "",
            "Gwyddion",
            256,
            256,
            true,
            {{"HeightRetrace", "nm"}, {"AmplitudeRetrace", "nm"}, {"DeflectionRetrace", "nm"}, {"PhaseRetrace", "deg"}},
            0},
        ListingCase{"GwyddionWithoutUnits", "gwy/gwyfile_test.gwy", "", "Gwyddion", 128, 128, false, {{"Test", ""}}, 0},
        ListingCase{"NanonisScan",
                    "sxm/pynx_STM_nanonis_generic_4_5.sxm",
                    "",
                    "Nanonis SXM",
                    256,
                    256,
                    true,
                    {{"Z forward", "nm"}, {"Z backward", "nm"}, {"Current forward", "A"}, {"Current backward", "A"}},
                    0},
        ListingCase{"TiffImage",
                    "raster/libtiff_minisblack-1c-16b.tiff",
                    "",
                    "raster image",
                    157,
                    151,
                    false,
                    {{"libtiff_minisblack-1c-16b.tiff", "nm"}},
                    0},
        ListingCase{"SurferBinaryWithBlank",
                    "surfer/apdevelop_sample1.binary.grd",
                    "",
                    "DSBB binary grid",
                    4,
                    3,
                    true,
                    {{"apdevelop_sample1.binary.grd", "nm"}},
                    1}),
    [](const ::testing::TestParamInfo<ListingCase>& info) { return std::string(info.param.name); });

// Heights over the samples that are not blank: the rows 0 1 1 2 / 2 3 3 1 /
// 1 3 (blank) 1. A channel that is not in nm keeps its own values: only its
// display scale stretches it for drawing.
TEST(InfoJson, FiguresLeaveOutBlankSamplesAndStayInTheChannelsUnit)
{
    TempDir dir;
    const json blank = json::parse(run_info(dir, {"--json", dir.write("blank.grd", kBlankGrid)}).out);
    const json& plane = blank["planes"][0];
    // The rows add up to 4, 9 and 5. These small whole numbers are exact in floating point, so
    // plain equality is enough.
    EXPECT_EQ(plane["sum"], 18.0);
    EXPECT_EQ(plane["min"], 0.0);
    EXPECT_EQ(plane["max"], 3.0);
    // Dividing by 11 and not 12 shows that the blank is left out of the count too; taken as a zero
    // it would give 1.5.
    EXPECT_DOUBLE_EQ(plane["mean"].get<double>(), 18.0 / 11.0);
    // The extents come from the grid's header lines, 0 30 and 0 20, not from the node counts.
    EXPECT_EQ(blank["x_max"], 30.0);
    EXPECT_EQ(blank["y_max"], 20.0);

    const json two = json::parse(run_info(dir, {"--json", dir.write("two.gwy", twoChannelGwyddion())}).out);
    const json& phase = two["planes"][1];
    EXPECT_EQ(phase["scale"], 1.0);
    // This is 0.02: the full 150 deg is drawn as 3 nm, a tenth of the 30 nm width, while scale
    // stays 1 and the reported figures stay in degrees.
    EXPECT_NEAR(phase["display_scale"].get<double>(), 30.0 * 0.1 / 150.0, 1e-9);  // over 0 .. 30 nm
    EXPECT_NEAR(phase["sum"].get<double>(), 1200.0, 1e-6);  // 10 * (0 + 1 + ... + 15) deg
    EXPECT_NEAR(phase["min"].get<double>(), 0.0, 1e-12);
    EXPECT_NEAR(phase["max"].get<double>(), 150.0, 1e-6);
    EXPECT_NEAR(two["planes"][0]["sum"].get<double>(), 120.0, 1e-9);  // nm
}

// Channels that are not heights, read from real files: their values are the
// physical ones in the unit named (a current in A, not stretched to the scan
// width), whatever the display scale.
struct UnitCase {
    const char* name;
    const char* file;
    const char* channel;
    const char* units;
    // Both ends are inclusive and in the channel's own unit. They are tight enough to catch a
    // wrong power of ten: a current of 5e-10 A given in nA would be 0.5, far above 8e-10.
    double low, high;  // bounds the channel's values lie within
};

void PrintTo(const UnitCase& c, std::ostream* os) { *os << c.name; }

class RealChannelUnits : public ::testing::TestWithParam<UnitCase> {};

TEST_P(RealChannelUnits, ValuesInTheChannelsOwnUnit)
{
    const UnitCase& c = GetParam();
    const std::string path = kRealFiles + c.file;
    if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " absent";
    TempDir dir;
    const Outcome listed = run_info(dir, {"--json", path});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const json info = json::parse(listed.out);
    // Points into info, so it is valid only while info lives and is unchanged. If two planes
    // shared the name, the last would be taken.
    const json* found = nullptr;
    for (const json& plane : info["planes"])
        if (plane["name"] == c.channel) found = &plane;
    ASSERT_NE(found, nullptr) << listed.out;
    EXPECT_EQ((*found)["units"], c.units);
    EXPECT_EQ((*found)["scale"], 1.0);
    // Makes sure the case tests something: with a display scale of 1, stretched and unstretched
    // values would look the same.
    EXPECT_NE((*found)["display_scale"], 1.0);
    EXPECT_GE((*found)["min"].get<double>(), c.low);
    EXPECT_LE((*found)["max"].get<double>(), c.high);
    // Strict, because a constant plane could lie within the bounds without any real data having
    // been read.
    EXPECT_LT((*found)["min"].get<double>(), (*found)["max"].get<double>());
}

INSTANTIATE_TEST_SUITE_P(Files, RealChannelUnits, ::testing::ValuesIn(std::vector<UnitCase>{
                             {"SxmCurrent", "sxm/pynx_STM_nanonis_generic_4_5.sxm", "Current forward", "A", 3e-10, 8e-10},
                             {"GwyPhase", "gwy/scifi_PTO_110_Virgin0001.gwy", "PhaseRetrace", "deg", -90.5, 270.5},
                             {"IbwPotential", "ibw/st_spot_1-1000nm.ibw", "NapPotentialTrace", "V", 0.19, 0.37},
                             {"JpkAdhesion", "jpk/afmreader_sample_0.jpk-qi-image", "Adhesion", "N", 7e-11, 8e-10},
                             {"NanoscopePhase", "nanoscope/surftopo_di-3.di", "surftopo_di-3.di layer 3", "deg", -40.0,
                              -2.0},
                         }),
                         [](const ::testing::TestParamInfo<UnitCase>& info) { return std::string(info.param.name); });

// A file that cannot be read gives {"file", "error"} in its place and exit
// status 1; several files give an array in the order given.
TEST(InfoJson, UnreadableFilesAndSeveralFiles)
{
    TempDir dir;
    const std::string grid = dir.write("blank.grd", kBlankGrid);
    // Only names a path; nothing is written there, so opening it must fail.
    const std::string absent = dir.file("absent.grd");
    const Outcome one = run_info(dir, {"--json", absent});
    EXPECT_EQ(one.status, 1);
    // Whole objects are compared, so any extra key beside these two fails. The object goes to
    // standard output even though the run fails.
    EXPECT_EQ(json::parse(one.out),
              (json{{"file", absent}, {"error", "it cannot be opened: No such file or directory"}}));
    EXPECT_EQ(one.err, "orvisk-info: cannot read " + absent + ": it cannot be opened: No such file or directory\n");

    // The unreadable file stands between two good ones to show that the run goes on after a
    // failure, keeps its place in the array and still ends with status 1.
    const Outcome several = run_info(dir, {"--json", grid, absent, grid});
    EXPECT_EQ(several.status, 1);
    const json all = json::parse(several.out);
    ASSERT_TRUE(all.is_array());
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["format"], "DSAA text grid");
    EXPECT_EQ(all[1]["file"], absent);
    EXPECT_TRUE(all[1].contains("error"));
    // The same file listed before and after the failure must give equal entries, so nothing
    // carries over from one file to the next.
    EXPECT_EQ(all[2], all[0]);

    // A different failure from the one above: the file opens, but its contents are not a format
    // the program reads. The wording of the error is left open here.
    const Outcome garbage = run_info(dir, {"--json", dir.write("notes.txt", "no heights here\n")});
    EXPECT_EQ(garbage.status, 1);
    EXPECT_TRUE(json::parse(garbage.out).contains("error"));
}

// Every real file gives one JSON object on standard output: its channels, or
// an error and exit status 1.
TEST(InfoJson, EveryRealFile)
{
    if (!std::filesystem::is_directory(kRealFiles)) GTEST_SKIP() << kRealFiles << " absent";
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(kRealFiles))
        if (entry.is_regular_file() && entry.path().filename() != "README.md") paths.push_back(entry.path().string());
    // Directory iteration has no set order; sorting makes runs repeatable.
    std::sort(paths.begin(), paths.end());
    TempDir dir;
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const Outcome listed = run_info(dir, {"--json", path});
        // With exceptions off, bad JSON gives a discarded value, so the failure is reported with
        // the path and the output instead of as an exception.
        const json info = json::parse(listed.out, nullptr, false);
        ASSERT_FALSE(info.is_discarded()) << listed.out;
        EXPECT_EQ(info["file"], path);
        if (listed.status == 0) {
            EXPECT_FALSE(info["planes"].empty());
        } else {
            EXPECT_EQ(listed.status, 1);
            // A missing "error" key falls back to an empty string and so fails in the same way as
            // an empty message.
            EXPECT_FALSE(info.value("error", std::string()).empty());
        }
    }
}

// --channel makes that channel the "data" plane; the default stays the first.
TEST(BatchChannel, ChosenChannelBecomesTheDataPlane)
{
    TempDir dir;
    const std::string data = dir.write("two.gwy", twoChannelGwyddion());
    // Loaded directly through the library as the reference that each saved plane is compared with.
    auto loaded = fixtures::load(data);
    ASSERT_NE(loaded, nullptr);
    // The empty string stands for leaving the option out, which must give the same plane as asking
    // for "Height".
    for (const char* channel : {"", "Height", "Phase"}) {
        SCOPED_TRACE(channel);
        std::vector<std::string> args{"--save-plane", "data=" + dir.file("data.grd"), "--record", dir.file("run.json")};
        if (*channel != '\0') args.insert(args.begin(), {"--channel", channel});
        args.push_back(data);
        const Outcome run = run_batch(dir, args);
        ASSERT_EQ(run.status, 0) << run.err;
        auto saved = fixtures::load(dir.file("data.grd"));
        ASSERT_NE(saved, nullptr);
        const BCPlane* chosen = loaded->getPlaneByName(*channel == '\0' ? "Height" : channel);
        // The saved grid must hold physical values, the source's scaled ones, narrowed to float
        // for an exact comparison.
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                ASSERT_EQ(saved->firstPlane()->value(x, y), static_cast<float>(chosen->scaledValue(x, y)));
        const json record = json::parse(readWholeFile(dir.file("run.json")))["data_files"][0];
        EXPECT_EQ(record["channel"], chosen->name());
        EXPECT_EQ(record["calibrated"], true);
        EXPECT_EQ(record["blank_samples"], 0);
    }
}

// An unknown channel: one line listing the file's channels, exit status 2,
// nothing written; in a run over several files the file without it fails.
TEST(BatchChannel, UnknownNameListsTheChannels)
{
    TempDir dir;
    const std::string data = dir.write("two.gwy", twoChannelGwyddion());
    // Lower-case "height" against the file's "Height" shows that names are matched by case.
    const Outcome run = run_batch(dir, {"--channel", "height", "--save-plane", "data=" + dir.file("d.grd"), data});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err,
              "orvisk-batch: --channel: no channel \"height\" in the file; its channels are \"Height\", "
              "\"Phase\"\n");
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(std::filesystem::exists(dir.file("d.grd")));

    const std::string other = dir.write("blank.grd", kBlankGrid);
    // The {name} pattern gives each input its own output file, and --failures collects the paths
    // of those that fail.
    const Outcome many = run_batch(dir, {"--channel", "Phase", "--save-plane", "data=" + dir.file("{name}.kvla"),
                                         "--failures", dir.file("failed.txt"), data, other});
    EXPECT_NE(many.status, 0);
    // In a run over several files the message starts with the path, so the user can tell which
    // file lacks the channel.
    EXPECT_NE(many.err.find(other + ": --channel: no channel \"Phase\" in the file; its channels are \"blank.grd\"\n"),
              std::string::npos)
        << many.err;
    EXPECT_NE(readWholeFile(dir.file("failed.txt")).find(other + "\n"), std::string::npos);

    // An empty name given explicitly is a usage error, unlike leaving out the option, which picks
    // the default.
    EXPECT_EQ(run_batch(dir, {"--channel", "", data}).status, 2);
}

// -v warns once about a file without a physical size and says how many
// samples are blank; the record keeps both.
TEST(BatchChannel, VerboseWarnsOfUncalibratedFilesAndBlanks)
{
    TempDir dir;
    const std::string image = dir.write("grey.pgm", fixtures::netpbm16(8, 8, 1, std::vector<uint16_t>(64, 256)));
    const std::string blank = dir.write("blank.grd", kBlankGrid);
    // Looping over addresses lets the body tell the two files apart by pointer. Each expects just
    // one of the two messages, so each also checks that the other stays silent.
    for (const std::string* data : {&image, &blank}) {
        SCOPED_TRACE(*data);
        const Outcome run =
            run_batch(dir, {"-v", "--record", dir.file("run.json"), "--png", "flattened=" + dir.file("f.png"), *data});
        ASSERT_EQ(run.status, 0) << run.err;
        const bool uncalibrated = data == &image;
        const std::size_t warned = run.err.find("uncalibrated");
        EXPECT_EQ(warned != std::string::npos, uncalibrated) << run.err;
        // The guard matters: with no match, warned + 1 would wrap to 0 and search the whole text
        // again.
        if (uncalibrated) {
            EXPECT_EQ(run.err.find("uncalibrated", warned + 1), std::string::npos) << run.err;
        }
        // The total is the 4 * 3 = 12 nodes of the lattice, the blank one included.
        EXPECT_EQ(run.err.find(*data + ": 1 of 12 samples are blank") != std::string::npos, !uncalibrated) << run.err;
        const json record = json::parse(readWholeFile(dir.file("run.json")))["data_files"][0];
        EXPECT_EQ(record["calibrated"], !uncalibrated);
        EXPECT_EQ(record["blank_samples"], uncalibrated ? 0 : 1);
    }
    // The same image without -v: the warning belongs to verbose output only.
    const Outcome quiet = run_batch(dir, {"--png", "flattened=" + dir.file("f.png"), image});
    EXPECT_EQ(quiet.err.find("uncalibrated"), std::string::npos) << quiet.err;
}

}  // namespace
