// orvisk-batch driven as a user drives it: a real process with its own
// standard streams, real files written by the fixture, exit status and
// messages checked, outputs loaded back through the grid readers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BCGrid.h"
#include "ProgramRun.h"
#include "TempDir.h"
#include "Topo/TopoFile.h"
#include "batch_options.h"
#include "settings_table.h"
#include "loading.h"
#include "matching.h"
#include "pipeline.h"
#include "orvisk_version.h"

namespace {

// Runs the program that the build names in ORVISK_BATCH. The tests read three things from the
// Outcome: the exit status, the text on standard output (out) and the text on standard error
// (err).
Outcome run_batch(const TempDir& dir, const std::vector<std::string>& args)
{
    return run_program(ORVISK_BATCH, dir, args);
}

// Height profile (1 - (d/r)^2)^1.5, which is 1 at the centre and falls smoothly to 0 at the
// radius. At distance 3 and radius 6, t is 0.75 and the result is about 0.65.
double dome(double distance, double radius)
{
    // Must come first: past the radius t is negative and its square root would be NaN.
    if (distance >= radius) return 0.0;
    const double t = 1.0 - (distance / radius) * (distance / radius);
    return t * std::sqrt(t);
}

// A capsule made from dome(): u runs along the axis, v across it. The clamp finds the nearest
// point on the axis segment, and the distance to that point gives the height. With u = 10, v = 0,
// half_length 8 and radius 3, the nearest point is 8, so the distance is 2 and the height about
// 0.41.
double rod(double u, double v, double half_length, double radius)
{
    const double along = std::max(-half_length, std::min(half_length, u));
    return dome(std::hypot(u - along, v), radius);
}

// Writes one plane as a binary grid or as KVLA text. It returns void because the ASSERT macros
// need that. A failed ASSERT leaves only this helper, so the caller runs on with the failure
// recorded.
void write_grid(const std::string& path, BCGrid& grid, BCPlane* plane, bool binary)
{
    FILE* file = fopen(path.c_str(), binary ? "wb" : "w");
    ASSERT_NE(file, nullptr) << path;
    plane->minValue();
    plane->maxValue();
    ASSERT_EQ(binary ? grid.writeBinaryFile(file, plane) : grid.writeKVLAFile(file, plane), 0);
    fclose(file);
}

// A 72 x 64 scan at 2 nm per pixel: tilted background with line offsets and
// a little deterministic roughness, two domes, a rod at 30 degrees and a
// dome cut by the left border. Templates: a dome (KVLA, data pixel size) and
// a rod (DSBB, 4 nm per pixel).
class BatchFixture : public ::testing::Test {
protected:
    static constexpr int kW = 72, kH = 64;

    // GoogleTest builds a new fixture for each test, so each test gets its own freshly written
    // scan and templates. The numbers below are tied to expectations further down: kept object
    // counts, the reported threshold height, the cut position 20,20 and the image size.
    void SetUp() override
    {
        // Extents are the positions of the first and last sample, so 72 samples at 2 nm span 71
        // steps, or 142 nm, not 144.
        BCGrid grid(kW, kH, 0.0, (kW - 1) * 2.0, 0.0, (kH - 1) * 2.0, 1);
        BCPlane* plane = grid.addNewPlane("scan", "nm", 0);
        const double c = std::cos(M_PI / 6), s = std::sin(M_PI / 6);
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kW; ++x) {
                // The highest shape wins at each pixel; adding them would pile up heights where
                // two overlap. Centres and radii are in pixels, so the first dome's radius of 6 is
                // 12 nm. The last dome is centred on x = 1 with radius 6, so the left border cuts
                // it.
                double h = std::max(
                    {3.0 * dome(std::hypot(x - 20.0, y - 20.0), 6.0), 2.6 * dome(std::hypot(x - 52.0, y - 44.0), 5.0),
                     2.8 * rod((x - 44.0) * c + (y - 24.0) * s, -(x - 44.0) * s + (y - 24.0) * c, 8.0, 3.0),
                     3.0 * dome(std::hypot(x - 1.0, y - 40.0), 6.0)});
                // The tilt adds 1.42 nm across the 71 column steps. The line offset climbs from 0
                // to 0.6 nm and restarts every seven rows. The sine stands in for noise of at most
                // 0.02 nm and depends only on x and y, so every run analyses the same surface.
                h += 5.0 + 0.02 * x + 0.01 * y + 0.1 * (y % 7) + 0.02 * std::sin(x * 12.9898 + y * 78.233);
                plane->setValue(x, y, static_cast<float>(h));
            }
        }
        data = dir.file("scan.grd");
        write_grid(data, grid, plane, true);

        // Fifteen samples over 28 nm give the scan's 2 nm spacing.
        BCGrid dome_grid(15, 15, 0.0, 28.0, 0.0, 28.0, 1);
        BCPlane* d = dome_grid.addNewPlane("t", "nm", 0);
        // Centred on sample 7 with the height and radius of the scan's first dome. The border
        // samples lie at least 7 from the centre, so the template is 0 all round its edge.
        for (int y = 0; y < 15; ++y)
            for (int x = 0; x < 15; ++x)
                d->setValue(x, y, static_cast<float>(3.0 * dome(std::hypot(x - 7.0, y - 7.0), 6.0)));
        dome_template = dir.file("dome.kvla");
        write_grid(dome_template, dome_grid, d, false);

        // 40 nm over 10 steps and 16 nm over 4 steps both make 4 nm, twice the scan's spacing, so
        // matching has to cope with a template of another resolution.
        BCGrid rod_grid(11, 5, 0.0, 40.0, 0.0, 16.0, 1);
        BCPlane* r = rod_grid.addNewPlane("t", "nm", 0);
        // The factor 2 turns template samples into scan pixels, so half length 8 and radius 3
        // describe the same rod as in the scan. At x = 0 the argument is -10, which is 2 pixels
        // past the rod's end and still inside its rounded cap.
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 11; ++x)
                r->setValue(x, y, static_cast<float>(2.8 * rod((x - 5) * 2.0, (y - 2) * 2.0, 8.0, 3.0)));
        rod_template = dir.file("rod.grd");
        write_grid(rod_template, rod_grid, r, true);
    }

    // Reads a grid back through the library's own reader. The result is null when the file can't
    // be loaded, so callers assert on it before use.
    std::unique_ptr<BCGrid> load(const std::string& path)
    {
        TopoFile topo;
        auto grid = std::make_unique<BCGrid>();
        if (grid->loadFile(path.c_str(), topo) == nullptr) return nullptr;
        return grid;
    }

    TempDir dir;
    std::string data, dome_template, rod_template;
};

// A matching host that does what the batch program's host must do, written
// against the analysis interface alone.
class DirectHost : public MatchingHost {
public:
    // Keeps the grid pointer and references to the settings and the state without owning them, so
    // all three must outlive the host.
    DirectHost(BCGrid* grid, const PipelineSettings& settings, AnalysisState& state)
        : grid_(grid), settings_(settings), state_(state)
    {
    }
    // The progress and event hooks do nothing, and cancel_requested() answers false, so a direct
    // run is never cut short from here.
    void set_component_progress(int, int) override {}
    void set_template_progress(int, int) override {}
    void publish_progress() override {}
    void process_pending_events() override {}
    bool cancel_requested() override { return false; }
    // Both steps come from the same settings object the pipeline ran with, so a case that changes
    // them affects the matching too.
    double pixel_step() override { return settings_.pixel_step; }
    double angle_step() override { return settings_.angle_step; }
    bool refine() override { return settings_.refine != 0; }
    bool track_progress() override { return true; }
    bool done_tracking_progress() override { return true; }
    void reset_save() override {}
    // Works on the very grid and state the report is being written from, so the caller sees
    // whatever the new run changes.
    void rerun_pipeline() override { run_pipeline(grid_, settings_, state_); }
    // Records a test failure and returns instead of ending the process, so code after the call in
    // the matching still runs.
    void fatal_exit() override { ADD_FAILURE() << "fatal exit"; }
    bool verbose() const override { return false; }

private:
    BCGrid* grid_;
    const PipelineSettings& settings_;
    AnalysisState& state_;
};

// ----------------------------------------------------------------- usage

struct UsageCase {
    // Becomes the last part of the test's name, so it must be unique in the list and hold only
    // letters, digits and underscores.
    const char* name;
    std::vector<std::string> args;
    // Text that must occur somewhere in standard error; it need not be the whole message.
    const char* message;
};

// GoogleTest finds this by argument lookup and prints the case's name instead of a dump of its
// bytes.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class BatchUsage : public ::testing::TestWithParam<UsageCase> {};

// A rejected command line gives status 2, its own message plus the usage text on standard error,
// and nothing on standard output. The test never creates the a.grd named in the cases, so
// arguments must be checked before the data is read; an unreadable data file would give status 1.
TEST_P(BatchUsage, ExitsWithTwoAndTheUsageText)
{
    TempDir dir;
    const Outcome outcome = run_batch(dir, GetParam().args);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find(GetParam().message), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("Usage: orvisk-batch [options] DATA..."), std::string::npos);
    EXPECT_TRUE(outcome.out.empty());
}

// FractionAfterAHeight passes 1.5 while the mode is nm and then goes back to fraction, so the
// range can be judged only after the last option. ScalesTooMany runs from 0.5 to 1.5 by 0.02: 50
// steps, hence 51 sizes, over the limit of 41. ScalesFromTheRows sets the lower scale alone; it
// clashes with the upper scale's default of 1 and is reported under --scales.
INSTANTIATE_TEST_SUITE_P(
    Arguments, BatchUsage,
    ::testing::Values(
        UsageCase{"NoDataFile", {}, "no data file given"},
        UsageCase{"UnknownLongOption", {"--maxwindow", "5", "a.grd"}, "unknown option --maxwindow"},
        UsageCase{"UnknownShortOption", {"-x", "a.grd"}, "unknown option -x"},
        UsageCase{"MissingValue", {"a.grd", "--template"}, "--template needs a value"},
        UsageCase{"NotANumber", {"--height-threshold", "0.4nm", "a.grd"}, "is not a number"},
        UsageCase{"NotFinite", {"--min-norm-volume", "inf", "a.grd"}, "is not a number"},
        UsageCase{"ThresholdAboveOne", {"--height-threshold", "1.5", "a.grd"}, "outside 0 .. 1"},
        UsageCase{"FractionAfterAHeight",
                  {"--threshold-mode", "nm", "--height-threshold", "1.5", "--threshold-mode", "fraction", "a.grd"},
                  "--height-threshold: 1.5 lies outside 0 .. 1"},
        UsageCase{"UnknownLevelling",
                  {"--level", "median", "a.grd"},
                  "--level: expected three-point, plane, poly2, auto or local, not \"median\""},
        UsageCase{"DilationTooLarge", {"--dilation", "6", "a.grd"}, "outside 0 .. 5"},
        UsageCase{"AngleStepZero", {"--angle-step", "0", "a.grd"}, "outside 1 .. 90"},
        UsageCase{"PixelStepTooSmall", {"--pixel-step", "0.1", "a.grd"}, "outside 0.25 .. 5"},
        UsageCase{"SwitchNotBinary", {"--median-filter", "2", "a.grd"}, "expected 0 or 1"},
        UsageCase{"FivePoints", {"--substrate-points", "1,2,3,4,5", "a.grd"}, "expected six integers"},
        UsageCase{"PointFarOutside",
                  {"--substrate-points", "1,2,3,4,5,2147483647", "a.grd"},
                  "2147483647 lies outside -1000000 .. 1000000"},
        UsageCase{"PointNotInteger", {"--substrate-points", "1,2,3,4,5,6.5", "a.grd"}, "expected six integers"},
        UsageCase{"CutWithoutFile", {"--make-template", "3,4", "a.grd"}, "expected NAME=FILE"},
        UsageCase{"CutNotAPosition", {"--make-template", "3=t.kvla", "a.grd"}, "expected X,Y=FILE"},
        UsageCase{"PlaneWithoutName", {"--save-plane", "=f.grd", "a.grd"}, "expected NAME=FILE"},
        UsageCase{"UnknownView", {"--png", "preview=p.png", "a.grd"}, "VIEW is data, flattened or bestfit"},
        UsageCase{"EmptyReport", {"--report", "", "a.grd"}, "--report: empty file name"},
        UsageCase{"EmptyObjects", {"--objects", "", "a.grd"}, "--objects: empty file name"},
        UsageCase{"UnknownScore", {"--score", "rms", "a.grd"}, "--score: expected sum or normalised, not \"rms\""},
        UsageCase{"UnknownNoMatch", {"--no-match", "on", "a.grd"}, "--no-match: expected off or auto, not \"on\""},
        UsageCase{"ScalesNotARange", {"--scales", "0.9:1.1", "a.grd"}, "--scales: expected LO:HI:STEP, not \"0.9:1.1\""},
        UsageCase{"ScalesLowAboveHigh", {"--scales", "1.2:1.1:0.05", "a.grd"}, "--scales: LO 1.2 is above HI 1.1"},
        UsageCase{"ScalesStepZero", {"--scales", "0.9:1.1:0", "a.grd"}, "--scales: STEP 0 is not above 0"},
        UsageCase{"ScalesStepNegative", {"--scales", "0.9:1.1:-0.1", "a.grd"}, "--scales: STEP -0.1 is not above 0"},
        UsageCase{"ScalesLowZero", {"--scales", "0:1.1:0.1", "a.grd"}, "--scales: LO 0 is not above 0"},
        UsageCase{"ScalesTooMany", {"--scales", "0.5:1.5:0.02", "a.grd"}, "--scales: 0.5:1.5:0.02 makes 51 sizes, more than 41"},
        UsageCase{"ScalesFromTheRows", {"--scale-min", "1.2", "a.grd"}, "--scales: LO 1.2 is above HI 1"}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

// The version is written out here, while ProgramConventions compares with ORVISK_VERSION. A
// version change therefore needs this text changed as well.
TEST(BatchHelp, HelpAndVersionGoToStandardOutput)
{
    TempDir dir;
    Outcome help = run_batch(dir, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("rounded to 6 significant digits"), std::string::npos);
    Outcome version = run_batch(dir, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "orvisk-batch 01.04\n");
}

// Every program answers --help and --version on standard output with status 0
// (the manual pages are made from them); an unknown option gets the usage line
// on standard error. The interactive program keeps its own usage error.
struct ProgramCase {
    const char* name;
    const char* path;
    // Exit status expected for an option the program doesn't know: 255 for the interactive
    // program, 2 for the others.
    int unknown_option_status;
};

void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }

class ProgramConventions : public ::testing::TestWithParam<ProgramCase> {};

// Runs the same three command lines against each program. Help and version must leave status 0,
// and the rejected option must leave standard output empty.
TEST_P(ProgramConventions, HelpVersionAndUnknownOption)
{
    TempDir dir;
    const ProgramCase& program = GetParam();
    const Outcome help = run_program(program.path, dir, {"--help"});
    EXPECT_EQ(help.status, 0);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that yields 0 or npos. The space after the name keeps "orvisk" from being satisfied by the
    // usage line of "orvisk-batch".
    EXPECT_EQ(help.out.rfind(std::string("Usage: ") + program.name + " ", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");

    const Outcome version = run_program(program.path, dir, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string(program.name) + " " + ORVISK_VERSION + "\n");

    const Outcome unknown = run_program(program.path, dir, {"--no-such-option", "x"});
    EXPECT_EQ(unknown.status, program.unknown_option_status);
    EXPECT_NE(unknown.err.find("Usage: "), std::string::npos) << unknown.err;
    EXPECT_EQ(unknown.out, "");
}

// The interactive program takes part only where the build defines ORVISK_APP; the other three must
// always be there.
INSTANTIATE_TEST_SUITE_P(Programs, ProgramConventions,
                         ::testing::Values(
#ifdef ORVISK_APP
                             ProgramCase{"orvisk", ORVISK_APP, 255},
#endif
                             ProgramCase{"orvisk-batch", ORVISK_BATCH, 2}, ProgramCase{"orvisk-info", ORVISK_INFO, 2},
                             ProgramCase{"orvisk-make-sample", ORVISK_MAKE_SAMPLE, 2}),
                         [](const ::testing::TestParamInfo<ProgramCase>& info) {
                             // Test names may not contain hyphens, so orvisk-batch is listed as
                             // orvisk_batch.
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// Option values are rounded to six significant digits and then stored as float. Expectations must
// therefore be written as the rounded float, not as the text that was typed.
TEST(BatchSettings, NarrowedAsTheControlWindowHoldsThem)
{
    // 0.123456789 becomes 0.123457. The 2.3456789e-7 case shows that significant digits count, not
    // decimals: rounding to six decimals would leave 0.
    EXPECT_EQ(narrow_like_linked_float(0.123456789), 0.123457f);
    EXPECT_EQ(narrow_like_linked_float(0.4), 0.4f);
    EXPECT_EQ(narrow_like_linked_float(2.3456789e-7), 2.34568e-7f);

    BatchOptions options;
    std::string error;
    // Mixes the "--option value" and "--option=value" forms and repeats -t, whose values must be
    // kept in the order given. 2.4999999 rounds to 2.5 at six digits.
    std::vector<std::string> args{"orvisk-batch", "--pixel-step",
                                  "2.4999999",    "--angle-step",
                                  "22.5",         "--max-norm-volume=0.987654321",
                                  "-t",           "a",
                                  "-t",           "b",
                                  "data.grd"};
    // The pointers refer to the strings' own buffers, so args must stay alive and unchanged until
    // the parser has returned. Unlike main's argv there is no closing null pointer; the count
    // alone marks the end.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    ASSERT_EQ(parse_batch_options(static_cast<int>(argv.size()), argv.data(), options, error), ParseOutcome::Run)
        << error;
    EXPECT_EQ(options.settings.pixel_step, 2.5f);
    EXPECT_EQ(options.settings.angle_step, 22.5f);
    EXPECT_EQ(options.settings.max_norm_volume, 0.987654f);
    EXPECT_EQ(options.templates, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(options.data.arguments, (std::vector<std::string>{"data.grd"}));
}

// ----------------------------------------------------------------- settings table

std::string option_of(const SettingRow& row)
{
    std::string option = std::string("--") + row.name;
    std::replace(option.begin(), option.end(), '_', '-');
    return option;
}

// Formats with %g, which gives at most six significant digits and drops trailing zeros: 0.25 stays
// "0.25" and 5.0 becomes "5". The tests use it both for values they pass in and for text they
// expect back.
std::string number_text(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// Reads the field a row points to. Number rows use the pointer number; switches and choices share
// the pointer flag, where a choice is held as its index.
double value_in(const PipelineSettings& settings, const SettingRow& row)
{
    return row.kind == SettingKind::Number ? settings.*row.number : settings.*row.flag;
}

// The names of a Choice, joined.
std::string choice_names(const SettingRow& row, const char* last_separator)
{
    std::string list;
    for (std::size_t i = 0; i < row.choice_count; ++i) {
        if (i > 0) list += i + 1 == row.choice_count ? last_separator : ", ";
        list += row.choices[i];
    }
    return list;
}

// The default as --help and docs/batch.md show it.
std::string default_text(const SettingRow& row)
{
    if (row.kind == SettingKind::Choice) return setting_choice_name(row, static_cast<int>(row.default_value));
    return number_text(row.default_value);
}

// Parses `option=value` alone; the settings, or the error as the outcome's text.
ParseOutcome parse_one(const std::string& option, const std::string& value, PipelineSettings& settings,
                       std::string& error)
{
    // The data file has to be there, since a command line without one is a usage error in itself.
    // The joined form also keeps a value such as -0.01 from being taken for an option.
    std::vector<std::string> args{"orvisk-batch", option + "=" + value, "data.grd"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    BatchOptions options;
    const ParseOutcome outcome = parse_batch_options(static_cast<int>(argv.size()), argv.data(), options, error);
    // Copied out whatever the outcome; callers look at the settings only after ParseOutcome::Run
    // and at the error otherwise.
    settings = options.settings;
    return outcome;
}

// Walks the whole table, so a new row is tested without a change here. Each row's default must
// equal the one in PipelineSettings, each accepted value must reach its own field, and each
// refusal must have its exact wording.
TEST(SettingsTable, EverySettingIsAnOptionThatSetsItsOwnFieldWithinItsRange)
{
    const PipelineSettings defaults;
    for (const SettingRow& row : kSettingRows) {
        SCOPED_TRACE(row.name);
        const std::string option = option_of(row);
        EXPECT_EQ(value_in(defaults, row), row.default_value);
        if (row.kind == SettingKind::Choice) {
            // Every name sets its index; anything else is refused with the names.
            for (std::size_t i = 0; i < row.choice_count; ++i) {
                PipelineSettings settings;
                std::string error;
                ASSERT_EQ(parse_one(option, row.choices[i], settings, error), ParseOutcome::Run) << error;
                EXPECT_EQ(value_in(settings, row), static_cast<double>(i));
            }
            PipelineSettings settings;
            std::string error;
            // The capital A matters: "auto" is a valid name for some choices, so this shows that
            // names are compared with their case.
            EXPECT_EQ(parse_one(option, "Auto", settings, error), ParseOutcome::UsageError);
            EXPECT_EQ(error, option + ": expected " + choice_names(row, " or ") + ", not \"Auto\"");
            continue;
        }
        // A value other than the default, and for a ranged setting both ends of the range.
        std::vector<double> accepted;
        if (row.kind == SettingKind::Switch) {
            // Turns a default of 0 into 1 and of 1 into 0, so the test sees a change either way.
            accepted = {1.0 - row.default_value};
        } else if (setting_is_bounded(row)) {
            // Both ends belong to the range and must be accepted.
            accepted = {row.minimum, row.maximum};
        } else if (row.number == &PipelineSettings::scale_min) {
            accepted = {row.default_value - 0.5};  // the smallest size may not pass the largest
        } else {
            // Without a range any other value will do; half a unit up is enough to differ from the
            // default.
            accepted = {row.default_value + 0.5};
        }
        for (double value : accepted) {
            PipelineSettings settings;
            std::string error;
            ASSERT_EQ(parse_one(option, number_text(value), settings, error), ParseOutcome::Run) << error;
            EXPECT_EQ(value_in(settings, row), value);
            // Every other row must keep its default. This catches a row that writes a neighbour's
            // field or one field shared by two rows. Rows are told apart by address, so both loops
            // must go over the table by reference.
            for (const SettingRow& other : kSettingRows) {
                if (&other != &row) {
                    EXPECT_EQ(value_in(settings, other), other.default_value);
                }
            }
        }
        // Just outside the range is refused with the range in the message.
        PipelineSettings settings;
        std::string error;
        if (row.kind == SettingKind::Switch) {
            EXPECT_EQ(parse_one(option, "2", settings, error), ParseOutcome::UsageError);
            EXPECT_EQ(error, option + ": expected 0 or 1, not \"2\"");
        } else if (setting_is_bounded(row)) {
            const std::string range = number_text(row.minimum) + " .. " + number_text(row.maximum);
            // A step that six significant digits still show above a large maximum.
            const std::string above = number_text(row.maximum * 1.001 + 0.01);
            // A maximum of 90 gives 90.1 and a maximum of 1 gives 1.011. The factor matters for
            // large limits: 1000000.01 would print as 1e+06, the limit itself, and be accepted.
            EXPECT_EQ(parse_one(option, above, settings, error), ParseOutcome::UsageError);
            EXPECT_EQ(error, option + ": " + above + " lies outside " + range);
            // A minimum of 0.25 gives 0.24 and a minimum of 0 gives -0.01. The same text is passed
            // in and expected in the message.
            const std::string below = number_text(row.minimum - 0.01);
            EXPECT_EQ(parse_one(option, below, settings, error), ParseOutcome::UsageError);
            EXPECT_EQ(error, option + ": " + below + " lies outside " + range);
        }
    }
}

// Outside the fraction mode the height threshold is any number, in either
// order of the two options.
TEST(SettingsTable, HeightThresholdRangeHoldsForFractionsOnly)
{
    // The second order is the harder one: when 2.5 is read the mode is still the default,
    // fraction, which allows only 0 to 1. The check has to wait until the mode is settled.
    for (const std::vector<std::string>& order :
         {std::vector<std::string>{"--threshold-mode=nm", "--height-threshold=2.5"},
          std::vector<std::string>{"--height-threshold=2.5", "--threshold-mode=sigma"}}) {
        std::vector<std::string> args{"orvisk-batch"};
        args.insert(args.end(), order.begin(), order.end());
        args.push_back("data.grd");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        BatchOptions options;
        std::string error;
        ASSERT_EQ(parse_batch_options(static_cast<int>(argv.size()), argv.data(), options, error), ParseOutcome::Run)
            << error;
        EXPECT_EQ(options.settings.height_threshold, 2.5f);
    }
}

// The line of a setting in orvisk-batch --help and the row in docs/batch.md's table.
std::string help_line(const SettingRow& row)
{
    const char* value = row.kind == SettingKind::Switch ? " 0|1" : row.kind == SettingKind::Choice ? " NAME" : " F";
    std::string line = option_of(row) + value;
    // Pads the option to 23 characters so that the descriptions line up: "--dilation F" has 12 and
    // gets 11 spaces. Text of 23 characters or more still gets one space.
    line.resize(std::max<std::size_t>(line.size() + 1, 23), ' ');
    line = "      " + line + row.help;
    if (setting_is_bounded(row)) line += ", " + number_text(row.minimum) + " .. " + number_text(row.maximum);
    if (row.kind == SettingKind::Choice) line += ": " + choice_names(row, ", ");
    return line + " (default " + default_text(row) + ")";
}

// One Markdown table row in the column order of the header that the documentation test expects. A
// number without bounds is shown as "any number".
std::string docs_row(const SettingRow& row)
{
    std::string range = "any number";
    if (row.kind == SettingKind::Switch)
        range = "0 or 1";
    else if (row.kind == SettingKind::Choice)
        range = choice_names(row, " or ");
    else if (setting_is_bounded(row))
        range = number_text(row.minimum) + " to " + number_text(row.maximum);
    return "| `" + option_of(row) + "` | " + default_text(row) + " | " + range + " | " + row.help + " |";
}

TEST(SettingsTable, HelpTextDescribesEverySetting)
{
    TempDir dir;
    const Outcome help = run_batch(dir, {"--help"});
    for (const SettingRow& row : kSettingRows) {
        // The added line break makes the match reach the end of the line, so extra text after the
        // default is noticed as well.
        EXPECT_NE(help.out.find(help_line(row) + "\n"), std::string::npos) << help_line(row);
    }
}

// Compares the table in the documentation with one generated from the rows. The comparison is
// exact, so row order, spacing and blank lines between the markers count too.
TEST(SettingsTable, BatchDocsListEverySettingAsTheTableHasIt)
{
    // Only the start of the marker line; what follows on that line can change freely.
    const char* const begin_marker = "<!-- settings table: kept equal to analysis/settings_table.h";
    const char* const end_marker = "<!-- end of settings table -->";
    FILE* file = std::fopen(ORVISK_DOCS_DIR "/batch.md", "r");
    ASSERT_NE(file, nullptr);
    std::string docs;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) docs.append(buffer, n);
    std::fclose(file);

    const std::size_t begin = docs.find(begin_marker);
    ASSERT_NE(begin, std::string::npos);
    // The table starts after the line break that ends the marker line. The end marker is then
    // searched from here on, so an earlier one can't be picked up.
    const std::size_t first_row = docs.find('\n', begin) + 1;
    const std::size_t end = docs.find(end_marker, first_row);
    ASSERT_NE(end, std::string::npos);
    std::string expected = "| option | default | range | what it sets |\n|---|---|---|---|\n";
    for (const SettingRow& row : kSettingRows) expected += docs_row(row) + "\n";
    // On a mismatch the complete expected table is printed, ready to be copied into the document.
    EXPECT_EQ(docs.substr(first_row, end - first_row), expected) << "docs/batch.md should list the settings as:\n"
                                                                 << expected;
}

// ----------------------------------------------------------------- files

TEST_F(BatchFixture, UnreadableInputsAndUnwritableOutputsExitWithOne)
{
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    // The directory "missing" is never created, so each output placed in it fails to open.
    const std::string nowhere = dir.file("missing/out");
    const std::vector<Case> cases{
        {{dir.file("absent.grd")}, "Can't read data image " + dir.file("absent.grd")},
        {{"-t", dome_template, "-t", dir.file("absent.kvla"), data},
         "Can't read template image " + dir.file("absent.kvla")},
        {{"-t", dome_template, "-o", nowhere + ".csv", data}, "cannot write report " + nowhere + ".csv"},
        {{"--save-plane", "flat=" + nowhere + ".grd", data}, "cannot write " + nowhere + ".grd"},
        {{"--save-plane", "nosuch=" + dir.file("p.kvla"), data}, "no plane \"nosuch\""},
        {{"--png", "data=" + nowhere + ".png", data}, "cannot write " + nowhere + ".png"},
        {{"--make-template", "5,5=" + dir.file("bg.kvla"), data}, "no kept object at sample (5,5)"},
        {{"--make-template", "20,20=" + nowhere + ".kvla", data}, "cannot write template " + nowhere + ".kvla"},
    };
    // Each case runs as its own process. The sample (5,5) is plain background, well away from all
    // four shapes, so there is no object to cut there.
    for (const Case& c : cases) {
        const Outcome outcome = run_batch(dir, c.args);
        EXPECT_EQ(outcome.status, 1) << c.line;
        EXPECT_NE(outcome.err.find(c.line), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.err.find("Usage:"), std::string::npos);
    }
}

// Columns run from 0 to 71, so 72 is the first one outside. The size is known only from the data,
// yet the mistake counts as a usage error with status 2.
TEST_F(BatchFixture, CutOutsideTheDataIsAUsageError)
{
    const Outcome outcome = run_batch(dir, {"--make-template", "72,10=" + dir.file("t.kvla"), data});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find("sample (72,10) lies outside the 72 x 64 data"), std::string::npos) << outcome.err;
}

// Covers three kinds of output, the report, a picture and a cut template, aimed at the data or at
// a template that the same run reads.
TEST_F(BatchFixture, OutputsNeverReplaceAnInput)
{
    const std::string before = readWholeFile(dome_template);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-o", data, data},
          std::vector<std::string>{"-t", dome_template, "--png", "data=" + dome_template, data},
          std::vector<std::string>{"-t", dome_template, "--make-template", "20,20=" + dome_template, data}}) {
        const Outcome outcome = run_batch(dir, args);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_NE(outcome.err.find("would overwrite the input"), std::string::npos) << outcome.err;
    }
    // The refusal must come before the output is opened: even a failed write would already have
    // emptied the file. The template is compared byte by byte; the scan only has to load again.
    EXPECT_EQ(readWholeFile(dome_template), before);
    EXPECT_TRUE(load(data));
}

// Without -v a successful run prints nothing. With it the whole text and order of the messages are
// fixed, including the threshold height, which follows from the surface made in SetUp and changes
// with it.
TEST_F(BatchFixture, SilentWithoutVerboseWhenNotOnATerminal)
{
    const Outcome quiet = run_batch(dir, {"-t", dome_template, "-t", rod_template, "-o", dir.file("r.csv"), "--png",
                                          "bestfit=" + dir.file("b.png"), data});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out, "");

    const Outcome verbose = run_batch(dir, {"-v", "-t", dome_template, "-o", dir.file("r.csv"), data});
    EXPECT_EQ(verbose.status, 0);
    // The threshold height is reported after the first analysis.
    EXPECT_EQ(verbose.err, "Reading data file " + data + "\nReading data file " + dome_template +
                               "\nThreshold 1.059 nm (fraction mode)\nSave CSV file " + dir.file("r.csv") + "\n");
}

// The report of a batch run equals the report of the same matching done with
// the analysis functions directly, for each analysis setting.
struct SettingsCase {
    const char* name;
    std::vector<std::string> args;
    // Makes by hand the change that args asks for on the command line. The two must describe the
    // same settings, or the reports differ for no fault of the program.
    void (*apply)(PipelineSettings&, AnalysisState&);
    // Number of rows expected in the report; a negative value skips this check.
    int kept_objects;
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class BatchSettings : public BatchFixture, public ::testing::WithParamInterface<SettingsCase> {};

// Runs the program, then repeats the analysis in this process in the order load, prepare planes,
// load templates, seed points, pipeline, report. An exact match shows that the command line adds
// nothing of its own to the result.
TEST_P(BatchSettings, ReportEqualsTheDirectMatchingRun)
{
    const std::string batch_report = dir.file("batch.csv");
    std::vector<std::string> args{"-t", dome_template, "--template", rod_template, "--report", batch_report};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    args.push_back(data);
    const Outcome outcome = run_batch(dir, args);
    ASSERT_EQ(outcome.status, 0) << outcome.err;

    auto grid = load(data);
    ASSERT_TRUE(grid);
    prepare_data_planes(*grid);
    // Owns the template grids while templates only borrows them. Growing this vector moves the
    // pointers, not the grids, so the borrowed addresses stay valid.
    std::vector<std::unique_ptr<BCGrid>> owned;
    std::vector<BCGrid*> templates;
    for (const std::string& path : {dome_template, rod_template}) {
        owned.push_back(load(path));
        ASSERT_TRUE(owned.back());
        // The report shows templates by their plane's name, and the batch program uses the file's
        // base name. Without this line the two reports would disagree.
        owned.back()->firstPlane()->setName(baseName(path));
        templates.push_back(owned.back().get());
    }
    PipelineSettings settings;
    AnalysisState state;
    // Seeded before apply() runs, so that a case can replace the points with its own.
    state.substrate_points = seed_substrate_points(kW, kH);
    GetParam().apply(settings, state);
    run_pipeline(grid.get(), settings, state);
    DirectHost host(grid.get(), settings, state);
    const std::string direct_report = dir.file("direct.csv");
    write_matching_report(direct_report.c_str(), grid.get(), state, templates, host);

    const std::string batch_text = readWholeFile(batch_report);
    // Compares whole files, so number formatting and line order count as much as the values.
    EXPECT_EQ(batch_text, readWholeFile(direct_report));
    EXPECT_EQ(batch_text.rfind(kMatchingReportHeader, 0), 0u) << batch_text;
    // Every row ends in a line break, so the number of breaks less one for the header is the
    // number of objects.
    const long lines = std::count(batch_text.begin(), batch_text.end(), '\n');
    if (GetParam().kept_objects >= 0) {
        EXPECT_EQ(lines - 1, GetParam().kept_objects) << batch_text;
    }
}

// By default three of the four shapes are kept; the dome cut by the left border drops out. A
// minimum volume of 0.5 leaves one. RawData gives no count and checks only that the reports agree.
// The lambdas capture nothing, which lets them convert to the plain function pointer in
// SettingsCase.
INSTANTIATE_TEST_SUITE_P(
    Options, BatchSettings,
    ::testing::Values(
        SettingsCase{"Defaults", {}, [](PipelineSettings&, AnalysisState&) {}, 3},
        SettingsCase{"ThresholdAndPoints",
                     {"--height-threshold", "0.35", "--substrate-points", "8,8,36,58,64,6"},
                     [](PipelineSettings& s, AnalysisState& a) {
                         s.height_threshold = 0.35f;
                         // The six integers of --substrate-points, read as three x,y pairs.
                         a.substrate_points = {{8, 8}, {36, 58}, {64, 6}};
                     },
                     3},
        SettingsCase{
            "Dilation", {"--dilation", "1"}, [](PipelineSettings& s, AnalysisState&) { s.dilation = 1.0f; }, 3},
        SettingsCase{"MinimumVolume",
                     {"--min-norm-volume", "0.5"},
                     [](PipelineSettings& s, AnalysisState&) { s.min_norm_volume = 0.5f; },
                     1},
        // 0.9999999 as a float would reject the largest object; the control
        // window holds it as 1 and keeps it.
        SettingsCase{"MaximumVolumeNarrowed",
                     {"--max-norm-volume", "0.9999999"},
                     [](PipelineSettings& s, AnalysisState&) { s.max_norm_volume = 1.0f; },
                     3},
        SettingsCase{
            "RawData", {"--substrate-fit", "0"}, [](PipelineSettings& s, AnalysisState&) { s.substrate_fit = 0; }, -1},
        SettingsCase{
            "NoMedian", {"--median-filter", "0"}, [](PipelineSettings& s, AnalysisState&) { s.median_filter = 0; }, 3},
        SettingsCase{"Steps",
                     {"--angle-step", "15", "--pixel-step", "2"},
                     [](PipelineSettings& s, AnalysisState&) {
                         s.angle_step = 15.0f;
                         s.pixel_step = 2.0f;
                     },
                     3}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) { return std::string(info.param.name); });

// As in the interactive program, a template is named after the text behind
// the last '/' or '\\', whichever comes later.
TEST_F(BatchFixture, TemplatesAreNamedAfterTheirBaseName)
{
    // On a POSIX system the backslash is an ordinary character, so this is one file whose name
    // contains it. The report must still show only what follows the backslash.
    const std::string odd = dir.write("win\\dome2.kvla", readWholeFile(dome_template));
    const Outcome outcome = run_batch(dir, {"-t", odd, "-o", dir.file("r.csv"), data});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    // The commas on both sides make sure that the name fills the whole cell.
    EXPECT_NE(readWholeFile(dir.file("r.csv")).find(",dome2.kvla,"), std::string::npos);
}

// Saves the levelled plane in both formats from one run and compares each with a direct run. The
// grid's size and extents must survive as well, since they hold the physical scale.
TEST_F(BatchFixture, SavedPlanesLoadBackLosslesslyAsBinaryGrids)
{
    const Outcome outcome =
        run_batch(dir, {"--save-plane", "data=" + dir.file("data.grd"), "--save-plane", "flat=" + dir.file("flat.grd"),
                        "--save-plane", "flat=" + dir.file("flat.kvla"), data});
    ASSERT_EQ(outcome.status, 0) << outcome.err;

    auto original = load(data);
    auto saved = load(dir.file("data.grd"));
    ASSERT_TRUE(original && saved);
    EXPECT_EQ(saved->num_x, original->num_x);
    EXPECT_EQ(saved->num_y, original->num_y);
    EXPECT_EQ(saved->min_x, original->min_x);
    EXPECT_EQ(saved->max_x, original->max_x);
    EXPECT_EQ(saved->min_y, original->min_y);
    EXPECT_EQ(saved->max_y, original->max_y);

    // The levelled plane as the pipeline leaves it in a direct run.
    prepare_data_planes(*original);
    AnalysisState state;
    state.substrate_points = seed_substrate_points(kW, kH);
    // Default settings, because the command line above sets none.
    run_pipeline(original.get(), PipelineSettings{}, state);
    const BCPlane* flat = original->getPlaneByName("flat");
    ASSERT_NE(flat, nullptr);

    auto flat_binary = load(dir.file("flat.grd"));
    auto flat_text = load(dir.file("flat.kvla"));
    ASSERT_TRUE(flat_binary && flat_text);
    // Counted rather than checked one by one, so a failure prints a single number instead of up to
    // 4608 messages.
    int differing = 0;
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            EXPECT_EQ(saved->firstPlane()->value(x, y), original->getPlaneByName("data")->value(x, y));
            if (flat_binary->firstPlane()->value(x, y) != flat->value(x, y)) ++differing;
            // Text holds a limited number of digits, so a small difference is allowed here; the
            // binary plane above must be equal exactly.
            EXPECT_NEAR(flat_text->firstPlane()->value(x, y), flat->value(x, y), 1e-6);
        }
    }
    EXPECT_EQ(differing, 0);
}

// Cuts the first dome out of the scan and, as no -t is given, the cut is the only template the
// same run can match with.
TEST_F(BatchFixture, MadeTemplateIsWrittenLoadedAndMatched)
{
    const std::string cut = dir.file("cut.kvla");
    const Outcome outcome = run_batch(dir, {"--make-template", "20,20=" + cut, "-o", dir.file("r.csv"), data});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(readWholeFile(cut).rfind("KVLA\n", 0), 0u);

    auto templ = load(cut);
    ASSERT_TRUE(templ);
    // The dome is about 12 pixels across at its base. The loose bounds allow for the threshold and
    // any margin but rule out a cut of the whole scan or of a few stray pixels.
    EXPECT_GT(templ->num_x, 4);
    EXPECT_LT(templ->num_x, 16);
    // Extent divided by the number of steps, one fewer than the samples, must give back the scan's
    // 2 nm.
    EXPECT_NEAR((templ->max_x - templ->min_x) / (templ->num_x - 1), 2.0, 1e-5);
    EXPECT_GT(templ->firstPlane()->maxValue(), 1.0);
    EXPECT_NE(readWholeFile(dir.file("r.csv")).find(",cut.kvla,"), std::string::npos);
}

// PNG width and height from the IHDR chunk (big-endian, bytes 16..23).
bool png_size(const std::string& bytes, unsigned& width, unsigned& height)
{
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0)
        return false;
    // Each byte goes through unsigned char first; a plain char of 0x80 or more could be negative
    // and fill the upper bits. The bytes 00 00 00 48 in hexadecimal give 72.
    auto be32 = [&](std::size_t at) {
        return (unsigned(static_cast<unsigned char>(bytes[at])) << 24) |
               (unsigned(static_cast<unsigned char>(bytes[at + 1])) << 16) |
               (unsigned(static_cast<unsigned char>(bytes[at + 2])) << 8) |
               unsigned(static_cast<unsigned char>(bytes[at + 3]));
    };
    width = be32(16);
    height = be32(20);
    return true;
}

TEST_F(BatchFixture, PicturesHaveTheDataSize)
{
    const Outcome outcome =
        run_batch(dir, {"-t", dome_template, "-o", dir.file("r.csv"), "--png", "data=" + dir.file("d.png"), "--png",
                        "flattened=" + dir.file("f.png"), "--png", "bestfit=" + dir.file("b.png"), data});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    for (const char* name : {"d.png", "f.png", "b.png"}) {
        unsigned width = 0, height = 0;
        ASSERT_TRUE(png_size(readWholeFile(dir.file(name)), width, height)) << name;
        EXPECT_EQ(width, unsigned(kW)) << name;
        EXPECT_EQ(height, unsigned(kH)) << name;
    }
}

// --scale-bar and --labels change the pictures they name; without them the
// pictures stay as they were.
TEST_F(BatchFixture, ScaleBarAndLabelsOnlyWhenAskedFor)
{
    // Runs the program once and returns the data picture at index 0 and the best-fit picture at
    // index 1. The prefix keeps the files of the four runs apart.
    const auto pictures = [&](const std::string& prefix, std::vector<std::string> extra) {
        std::vector<std::string> args{"-t",    dome_template,
                                      "-o",    dir.file(prefix + ".csv"),
                                      "--png", "data=" + dir.file(prefix + "d.png"),
                                      "--png", "bestfit=" + dir.file(prefix + "b.png")};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(data);
        const Outcome outcome = run_batch(dir, args);
        // EXPECT and not ASSERT, since ASSERT can't be used in a function that returns a value.
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        return std::vector<std::string>{readWholeFile(dir.file(prefix + "d.png")),
                                        readWholeFile(dir.file(prefix + "b.png"))};
    };
    const std::vector<std::string> plain = pictures("plain", {});
    const std::vector<std::string> again = pictures("again", {});
    const std::vector<std::string> bar = pictures("bar", {"--scale-bar"});
    const std::vector<std::string> labels = pictures("labels", {"--labels"});
    // Two equal runs must give equal bytes; otherwise the differences below would prove nothing
    // about the options.
    EXPECT_TRUE(plain == again);
    EXPECT_TRUE(bar[1] == plain[1]);
    EXPECT_TRUE(labels[0] == plain[0]);
    EXPECT_FALSE(labels[1] == plain[1]);
    // This fixture is too small for a bar; the bundled sample is not.
    EXPECT_TRUE(bar[0] == plain[0]);
    const std::string sample = std::string(ORVISK_SAMPLE_DIR) + "/sample.grd";
    // --verbose doesn't change pictures, so it serves as the plain run while both command lines
    // keep the same form. The flag is also part of the output's file name.
    for (const char* flag : {"--verbose", "--scale-bar"}) {
        const Outcome outcome =
            run_batch(dir, {flag, "--png", std::string("data=") + dir.file(std::string("s") + flag), sample});
        ASSERT_EQ(outcome.status, 0) << outcome.err;
    }
    EXPECT_FALSE(readWholeFile(dir.file("s--verbose")) == readWholeFile(dir.file("s--scale-bar")));
}

// The committed sample is what the generator makes (seed 1), byte for byte.
TEST(BundledSample, IsWhatTheGeneratorMakes)
{
    TempDir dir;
    const Outcome outcome = run_program(ORVISK_MAKE_SAMPLE, dir, {dir.file("made")});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    for (const char* name : {"sample.grd", "round.kvla", "dumbbell.kvla", "ring.kvla", "rod.grd", "objects.csv"}) {
        const std::string made = readWholeFile(dir.file(std::string("made/") + name));
        // Two empty strings would compare equal, so a file without content has to be ruled out
        // first.
        EXPECT_FALSE(made.empty()) << name;
        // EXPECT_TRUE on the comparison keeps whole binary files out of the failure message, which
        // EXPECT_EQ would print.
        EXPECT_TRUE(made == readWholeFile(std::string(ORVISK_SAMPLE_DIR) + "/" + name)) << name;
    }
}

// With --reference every step runs in its plain form: the same report,
// pictures and planes, byte for byte, also with growth and the volume filter.
TEST(BundledSample, ReferenceRunWritesTheSameFiles)
{
    TempDir dir;
    const std::string sample = ORVISK_SAMPLE_DIR;
    const std::vector<std::string> outputs{"report.csv", "objects.csv", "flattened.png",
                                           "bestfit.png", "labels.grd",  "median.grd"};
    // Three rounds: defaults, growth with the volume filter, and normalised scoring with scales
    // and refinement. Each round overwrites the files of the one before, so the comparison has to
    // happen inside the loop.
    for (const std::vector<std::string>& settings :
         {std::vector<std::string>{},
          {"--dilation", "2", "--min-norm-volume", "0.1"},
          {"--score", "normalised", "--no-match", "auto", "--scales", "0.85:1.15:0.05", "--refine", "1"}}) {
        for (const char* form : {"fast", "plain"}) {
            const std::string out = dir.file(form) + "/";
            // The directories are made in the first round and found again in later ones, so
            // "already exists" counts as success.
            ASSERT_TRUE(mkdir(out.c_str(), 0755) == 0 || errno == EEXIST);
            std::vector<std::string> args{"-t",           sample + "/round.kvla",
                                          "-t",           sample + "/rod.grd",
                                          "-o",           out + "report.csv",
                                          "--objects",    out + "objects.csv",
                                          "--png",        "flattened=" + out + "flattened.png",
                                          "--png",        "bestfit=" + out + "bestfit.png",
                                          "--save-plane", "thresholded_components=" + out + "labels.grd",
                                          "--save-plane", "median_filter=" + out + "median.grd"};
            args.insert(args.end(), settings.begin(), settings.end());
            // The only difference between the two command lines apart from the output directory.
            if (std::string(form) == "plain") args.push_back("--reference");
            args.push_back(sample + "/sample.grd");
            const Outcome outcome = run_batch(dir, args);
            ASSERT_EQ(outcome.status, 0) << outcome.err;
        }
        for (const std::string& name : outputs) {
            const std::string fast = readWholeFile(dir.file("fast/" + name));
            EXPECT_FALSE(fast.empty()) << name;
            EXPECT_TRUE(fast == readWholeFile(dir.file("plain/" + name))) << name;
        }
    }
}

// The bundled sample, analysed as tools/run.sh does: the objects off the
// border are kept and matched to the shape the generator put there.
TEST(BundledSample, MatchingFindsTheGeneratedShapes)
{
    TempDir dir;
    const std::string sample = ORVISK_SAMPLE_DIR;
    const Outcome outcome =
        run_batch(dir, {"-t", sample + "/round.kvla", "-t", sample + "/dumbbell.kvla", "-t", sample + "/rod.grd", "-t",
                        sample + "/ring.kvla", "-o", dir.file("report.csv"), sample + "/sample.grd"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;

    struct Truth {
        std::string shape;
        double x, y;
        int border;
    };
    std::vector<Truth> truth;
    FILE* csv = fopen((sample + "/objects.csv").c_str(), "r");
    ASSERT_NE(csv, nullptr);
    char line[256];
    ASSERT_NE(fgets(line, sizeof line, csv), nullptr);  // header
    while (fgets(line, sizeof line, csv) != nullptr) {
        char shape[32];
        double x, y, angle, size, height;
        int border;
        // The width 31 leaves room for the closing zero in shape[32]. A line counts only when all
        // seven fields are read; others are skipped, and the check for 38 entries below would
        // reveal the loss.
        if (sscanf(line, "%31[^,],%lf,%lf,%lf,%lf,%lf,%d", shape, &x, &y, &angle, &size, &height, &border) == 7)
            truth.push_back({shape, x, y, border});
    }
    fclose(csv);
    ASSERT_EQ(truth.size(), 38u);

    FILE* report = fopen(dir.file("report.csv").c_str(), "r");
    ASSERT_NE(report, nullptr);
    ASSERT_NE(fgets(line, sizeof line, report), nullptr);
    int objects = 0, right = 0;
    while (fgets(line, sizeof line, report) != nullptr) {
        int label;
        double x, y, volume;
        char best[64];
        // The last field stops at a dot or comma, so "rod.grd" is read as "rod" and can be
        // compared with the shape's name. It needs at least one character, so a row without a best
        // template fails here.
        ASSERT_EQ(sscanf(line, "%d,%lf,%lf,%lf,%63[^.,]", &label, &x, &y, &volume, best), 5) << line;
        ++objects;
        // Starts from the first entry, which exists because the size was checked above, and moves
        // to any entry that lies closer.
        const Truth* nearest = &truth.front();
        for (const Truth& t : truth)
            if (std::hypot(t.x - x, t.y - y) < std::hypot(nearest->x - x, nearest->y - y)) nearest = &t;
        EXPECT_LT(std::hypot(nearest->x - x, nearest->y - y), 2.0) << line;
        // An object that touches the border must not appear in the report, so the nearest entry
        // may not be marked as one.
        EXPECT_EQ(nearest->border, 0) << line;
        if (nearest->shape == best) ++right;
    }
    fclose(report);
    EXPECT_EQ(objects, 34);
    // The count of 34 objects is exact, but up to two of them may be matched to the wrong shape.
    EXPECT_GE(right, 32);
}

// A generated image with shapes that have no template and sizes of +-15 %:
// with the recommended options every object gets its own shape's template,
// and the trimers and squares no Match at all.
TEST(GeneratedCase, RecommendedOptionsNameShapesAndLeaveAbsentOnesOut)
{
    TempDir dir;
    const std::string made = dir.file("made");
    // The seed fixes the image, so the counts at the end can be relied on. The size range equals
    // the --scales range given to the batch run.
    Outcome outcome = run_program(ORVISK_MAKE_SAMPLE, dir, {"--seed", "104", "--absent", "2", "--sizes", "0.85:1.15", made});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    outcome = run_batch(dir, {"-t", made + "/round.kvla", "-t", made + "/dumbbell.kvla", "-t", made + "/rod.grd", "-t",
                              made + "/ring.kvla", "-o", dir.file("report.csv"), "--objects", dir.file("objects.csv"),
                              "--score", "normalised", "--no-match", "auto", "--scales", "0.85:1.15:0.05",
                              made + "/sample.grd"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;

    // Keeps empty cells: "a,,b" gives three cells, the middle one empty. That is needed because
    // Match is empty for an object without a match, and dropping it would shift all later columns.
    auto split = [](const std::string& text) {
        std::vector<std::string> cells;
        std::size_t start = 0;
        while (true) {
            const std::size_t comma = text.find(',', start);
            cells.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) return cells;
            start = comma + 1;
        }
    };
    // Splits a file into rows of cells with the header as row 0, so both loops below start at 1.
    // Text after the last line break is not returned.
    auto rows = [&](const std::string& path) {
        std::vector<std::vector<std::string>> all;
        const std::string text = readWholeFile(path);
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            all.push_back(split(text.substr(start, end - start)));
        return all;
    };
    const auto truth = rows(made + "/objects.csv");  // Shape,X,Y,Angle,Size,Height,Touches_border
    const auto table = rows(dir.file("objects.csv"));
    ASSERT_GT(table.size(), 1u);
    const std::vector<std::string>& header = table[0];
    // Finds columns by their header, so their order may change. An unknown name gives
    // header.size(), one past the last valid index.
    auto column = [&](const char* name) {
        return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin());
    };
    const std::size_t x_px = column("X_px"), y_px = column("Y_px"), match = column("Match"), scale = column("Best_scale");
    ASSERT_LT(scale, header.size());
    int paired = 0, absent = 0;
    for (std::size_t r = 1; r < table.size(); ++r) {
        const double x = std::stod(table[r][x_px]), y = std::stod(table[r][y_px]);
        const std::vector<std::string>* nearest = nullptr;
        // Doubles as a limit: only a generated object closer than 6 pixels that does not touch the
        // border can be paired.
        double distance = 6.0;
        for (std::size_t t = 1; t < truth.size(); ++t) {
            const double d = std::hypot(std::stod(truth[t][1]) - x, std::stod(truth[t][2]) - y);
            // The comma operator puts both assignments under the one condition, so the distance
            // and the entry always belong together.
            if (d < distance && truth[t][6] == "0") distance = d, nearest = &truth[t];
        }
        if (nearest == nullptr) continue;  // debris
        ++paired;
        const std::string& shape = (*nearest)[0];
        const bool has_template = shape == "round" || shape == "dumbbell" || shape == "rod" || shape == "ring";
        absent += has_template ? 0 : 1;
        const std::string& named = table[r][match];
        // Cutting at the dot turns "rod.grd" into "rod". An empty Match stays empty, which is just
        // what a shape without a template has to give.
        EXPECT_EQ(named.substr(0, named.find('.')), has_template ? shape : std::string()) << "object " << table[r][0];
        // std::stod throws on empty text, so Best_scale must hold a number even for objects left
        // without a match.
        const double size = std::stod(table[r][scale]);
        // The small margin allows for rounding at the two ends of the scale range.
        EXPECT_TRUE(size >= 0.85 - 1e-6 && size <= 1.15 + 1e-6) << size;
    }
    EXPECT_GE(paired, 36);
    // Makes sure that shapes without a template really occurred; with none paired, the no-match
    // expectation above would never have been tested.
    EXPECT_EQ(absent, 4);
}

}  // namespace
