/*
 * Runs the matching report end to end on a small drawn scene and compares the CSV text, the planes
 * left on the grid and the order of host calls with expected values. The fixture gives each test
 * its own scene and temporary folder; a test that needs templates cuts them from the scene's
 * objects first, so that a fit with error 0 exists to be found. A recording host takes the
 * application's place: its fields set threads, cancel point and failures, and its call list shows
 * the order in which the run asked for things. The parameterised part at the end skips the run and
 * checks how one report line quotes a template name.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "hosts.h"
#include "scene.h"
#include "template_fit.h"

namespace {

// Binary mode keeps the bytes as written, so comparisons with expected text are exact. A file that
// cannot be opened gives an empty string, and a missing report then shows up as a failed
// comparison in the caller.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The attribute lets the compiler check the arguments from the second on against the format
// string, as it does for printf.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    // vsnprintf writes at most 511 characters and the terminator, so a longer result would be cut
    // short.
    char buffer[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    return buffer;
}

// gtest builds a new fixture object for each test, so changes to the scene, the template list or
// the folder do not reach another test.
class MatchingRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the name it chose over the six X characters, which is why this is a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/orvisk-matching-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        report_ = dir_ + "/report.csv";
    }
    void TearDown() override
    {
        // The list owns its grids: they are put there through the host in cut_template and freed
        // only here.
        for (BCGrid* t : templates_) delete t;
        // The quotes keep the path a single shell word; templates and reports written by the test
        // go with the folder.
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Cuts the object under (x, y) as a template file `name` and loads it.
    void cut_template(int x, int y, const std::string& name)
    {
        // The host gets the address of templates_, so loaded grids join the list in the order of
        // cutting. Tests that use template indexes depend on that order.
        RecordingTemplateHost host;
        host.path = dir_ + "/" + name;
        host.templates = &templates_;
        // A fatal assertion returns from this helper only, and the calling test carries on; a
        // caller that indexes templates_ has to check its size itself.
        ASSERT_TRUE(make_template_from_component_at(x, y, scene_.grid.get(), host));
    }

    std::string header() const { return kMatchingReportHeader; }

    Scene scene_;
    // Owning pointers, deleted in TearDown.
    std::vector<BCGrid*> templates_;
    std::string dir_;
    std::string report_;
};

// An empty path ends the call before the host hears of it: not even the save flag is reset, unlike
// with a path that cannot be opened.
TEST_F(MatchingRun, EmptyPathDoesNothing)
{
    RecordingMatchingHost host;
    write_matching_report("", scene_.grid.get(), scene_.state, templates_, host);
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(MatchingRun, WithoutTemplatesLinesHaveFourFieldsAndSplatShowsTheObjects)
{
    RecordingMatchingHost host;
    write_matching_report(report_.c_str(), scene_.grid.get(), scene_.state, templates_, host);
    const std::string text = read_file(report_);
    ASSERT_EQ(scene_.state.kept_components.size(), 3u);
    EXPECT_EQ(text.find(header()), 0u);
    // The header constant carries its own newline, so the rest of the text holds object lines
    // alone.
    std::istringstream lines(text.substr(header().size()));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        // Three commas separate label, centroid x, centroid y and volume; the six template fields
        // are left off when there is nothing to match against.
        EXPECT_EQ(std::count(line.begin(), line.end(), ','), 3) << line;
        ++count;
    }
    EXPECT_EQ(count, 3);
    const BCPlane* splat = scene_.grid->getPlaneByName("splat");
    const BCPlane* labels = scene_.grid->getPlaneByName("thresholded_components");
    ASSERT_NE(splat, nullptr);
    // Labels from 0 up belong to kept objects and negative ones to everything else. Without
    // templates the splat plane must hold the scene's drawn height on the former and zero on the
    // latter.
    for (int x = 0; x < kSceneSize; ++x)
        for (int y = 0; y < kSceneSize; ++y)
            ASSERT_EQ(splat->value(x, y), labels->value(x, y) >= 0 ? static_cast<float>(scene_height(x, y)) : 0.0f);
    // The run's scratch plane must be gone from the grid when it returns.
    EXPECT_EQ(scene_.grid->getPlaneByName("subset"), nullptr);
    EXPECT_EQ(host.calls.back(), "pipeline");
}

// A report written in place stays the file a caller made and locked (its own
// temporary), so the lock that keeps other runs' clean-ups off it holds; by
// default an existing report is deleted and made anew.
TEST_F(MatchingRun, InPlaceReportKeepsTheFileItWasGiven)
{
    for (const bool in_place : {false, true}) {
        // The temporary stream is destroyed at the end of the statement, so the text is on disk
        // before stat looks at the file.
        std::ofstream(report_) << "old contents that are longer than the report's header line alone, and more\n";
        struct stat before, after;
        ASSERT_EQ(stat(report_.c_str(), &before), 0);
        const int held = open(report_.c_str(), O_RDONLY);  // keeps the old file's number from being reused
        RecordingMatchingHost host;
        host.in_place = in_place;
        ASSERT_TRUE(write_matching_report(report_.c_str(), scene_.grid.get(), scene_.state, templates_, host));
        ASSERT_EQ(stat(report_.c_str(), &after), 0);
        close(held);
        // An equal inode number means the same file. It must be equal when writing in place and
        // differ when the report is made anew.
        EXPECT_EQ(after.st_ino == before.st_ino, in_place);
        EXPECT_EQ(read_file(report_).find(header()), 0u);
    }
}

TEST_F(MatchingRun, OneTemplateRepeatsItAsSecondBestWithNoFit)
{
    cut_template(kConeX, kConeY, "cone.kvla");
    RecordingMatchingHost host;
    write_matching_report(report_.c_str(), scene_.grid.get(), scene_.state, templates_, host);
    const std::string text = read_file(report_);
    // The cone's own line: centroid (40, 70), volume 3 + 8 * 2 + 12 * 1 = 31
    // (the median-filtered mask loses the four corner samples).
    EXPECT_NE(text.find("\n1,40,70,31,cone.kvla,0,0,cone.kvla,1e+10,0\n"), std::string::npos) << text;
}

// Rebuilds the expected report from the planes and the search function and compares the whole
// text, then checks the splat heights and the first and last host calls.
TEST_F(MatchingRun, ReportsTheWholeRun)
{
    // The bar is cut first, so it is template 0 and the cone template 1, the order of the names
    // array below.
    cut_template(kBarX, kBarY, "bar.kvla");
    cut_template(kConeX, kConeY, "cone.kvla");
    ASSERT_EQ(templates_.size(), 2u);
    RecordingMatchingHost host;
    write_matching_report(report_.c_str(), scene_.grid.get(), scene_.state, templates_, host);

    // Expected lines from the levelled heights and the search itself.
    const BCPlane* flat = scene_.grid->getPlaneByName("flat");
    const BCPlane* labels = scene_.grid->getPlaneByName("thresholded_components");
    // Scratch plane of the right size; extract_component_subset refills it for each object.
    BCPlane* subset = scene_.grid->addPlaneCopy(flat);
    std::string expected = header();
    const char* names[] = {"bar.kvla", "cone.kvla"};
    for (const component_record& object : scene_.state.kept_components) {
        // Sums of x times height, y times height and height. The centroid is sx / sh, sy / sh, and
        // sh itself is the reported volume, 31 for the cone.
        double sx = 0, sy = 0, sh = 0;
        for (int x = 0; x < kSceneSize; ++x)
            for (int y = 0; y < kSceneSize; ++y)
                if (labels->value(x, y) == object.label) {
                    const double h = flat->value(x, y);
                    sx += x * h, sy += y * h, sh += h;
                }
        ASSERT_TRUE(extract_component_subset(flat, labels, object.label, subset));
        // px and py receive the fitted position, which the report does not contain.
        double errors[2], angles[2], px, py;
        // The offset step 5 and angle step 10 have to equal those the host gives the run, or the
        // two searches would try different poses.
        for (int k = 0; k < 2; ++k)
            errors[k] =
                search_best_fit(subset, sx / sh, sy / sh, templates_[k]->firstPlane(), 5.0, 10.0, px, py, angles[k]);
        // The comparison is strict, so on equal errors the first template wins. With two
        // templates, 1 - best is then the runner-up.
        const int best = errors[1] < errors[0] ? 1 : 0;
        // %lg prints six significant digits, as the report does; more digits here would break the
        // comparison.
        expected += format("%d,%lg,%lg,%lg,%s,%lg,%lg,%s,%lg,%lg\n", object.label, sx / sh, sy / sh, sh, names[best],
                           errors[best], angles[best], names[1 - best], errors[1 - best], angles[1 - best]);
    }
    EXPECT_EQ(read_file(report_), expected);
    // Fixed texts guard against an error shared by the report and the recomputed lines: the first
    // bar sits at (24, 30) and the cone at (40, 70), and each is best matched by its own template
    // with error 0.
    EXPECT_NE(expected.find("\n0,24,30,"), std::string::npos);
    EXPECT_NE(expected.find(",bar.kvla,0,0,cone.kvla,"), std::string::npos);
    EXPECT_NE(expected.find("\n1,40,70,31,cone.kvla,0,0,bar.kvla,"), std::string::npos);
    // Exact self-fits land every sample on its own pixel.
    const BCPlane* splat = scene_.grid->getPlaneByName("splat");
    // The cone is 3 high at its centre and 2 on the eight samples around it, so its diagonal
    // neighbour reads 2.
    EXPECT_EQ(splat->value(kBarX, kBarY), 8.0f);
    EXPECT_EQ(splat->value(kConeX + 1, kConeY - 1), 2.0f);

    // Each component or template announced is followed by publish and events, the point at which
    // the host can change settings. This is the first object's full sequence up to the start of
    // the second.
    const std::vector<std::string> start = {"track_progress", "component 1/3", "publish",      "events",
                                            "template 1/2",   "publish",       "events",       "template 2/2",
                                            "publish",        "events",        "component 2/3"};
    // More than eleven calls are needed before the iterators below may step eleven from the front
    // or three from the back.
    ASSERT_GT(host.calls.size(), start.size());
    EXPECT_EQ(std::vector<std::string>(host.calls.begin(), host.calls.begin() + start.size()), start);
    const std::vector<std::string> end = {"done_tracking_progress", "save=0", "pipeline"};
    EXPECT_EQ(std::vector<std::string>(host.calls.end() - 3, host.calls.end()), end);
}

// With the bar alone as template, the normalised score explains both bars and
// leaves the cone without a match, with one thread or several alike.
TEST_F(MatchingRun, NoMatchAutoLeavesTheUnexplainedObjectOut)
{
    // Labels 0 and 2 are the two bars and label 1 is the cone.
    cut_template(kBarX, kBarY, "bar.kvla");
    for (unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        RecordingMatchingHost host;
        host.threads = threads;
        host.scores.score = FitScore::normalised;
        host.scores.no_match_auto = true;
        // Sizes on both sides of 1 are allowed, so finding scale 1.0 for the template's own object
        // is a real choice of the search.
        host.scores.scales = {0.9, 1.1, 0.1};
        ASSERT_TRUE(write_matching_report(report_.c_str(), scene_.grid.get(), scene_.state, templates_, host));
        ASSERT_EQ(scene_.state.matches.size(), 3u);
        for (const ObjectMatch& m : scene_.state.matches) {
            SCOPED_TRACE(m.label);
            // The flag must be set for the cone and clear for both bars.
            EXPECT_EQ(m.no_match, m.label == 1);
            if (m.label == 0) {  // the template's own object: an exact fit
                // The score may carry rounding from the normalisation, hence the tolerance, while
                // the summed error is exactly 0.
                EXPECT_NEAR(m.best.score, 0.0, 1e-12);
                EXPECT_EQ(m.best.scale, 1.0);
                EXPECT_EQ(m.best.error, 0.0);  // the summed error of the pose, as the report gives it
            } else if (m.label == 2) {  // turned: the lookup at 90 degrees lands a pixel off in places
                // Below kNoMatchScore a fit counts as a match, above it as none.
                EXPECT_LT(m.best.score, kNoMatchScore);
            } else {
                EXPECT_GT(m.best.score, kNoMatchScore);
            }
        }
        // The report's format stays; the cone still names its nearest template there.
        EXPECT_NE(read_file(report_).find("\n1,40,70,31,bar.kvla,"), std::string::npos);
    }
}

TEST_F(MatchingRun, CancelDuringTheThirdObjectKeepsTwoLines)
{
    cut_template(kConeX, kConeY, "cone.kvla");
    RecordingMatchingHost host;
    // Components count from 1, so the first two are finished and the third is given up.
    host.cancel_at_component = 3;
    write_matching_report(report_.c_str(), scene_.grid.get(), scene_.state, templates_, host);
    const std::string text = read_file(report_);
    // The header and two object lines make three newlines.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
    EXPECT_EQ(scene_.grid->getPlaneByName("subset"), nullptr);
    // A cancelled run still goes through its closing steps: the scratch plane is removed, progress
    // ends and the pipeline call comes last.
    EXPECT_TRUE(host.called("done_tracking_progress"));
    EXPECT_EQ(host.calls.back(), "pipeline");
}

// Objects fitted ahead on threads: the same report, the same calls to the
// host in the same order, the same cancel; and steps changed while the run
// yields are used from then on, exactly as in the run alone.
TEST_F(MatchingRun, ThreadsChangeNothingTheHostSees)
{
    cut_template(kBarX, kBarY, "bar.kvla");
    cut_template(kConeX, kConeY, "cone.kvla");
    struct Run {
        std::string report;
        std::vector<std::string> calls;
    };
    // Each run writes to the same report path, so the text is read back before the next run
    // replaces it.
    auto run = [&](unsigned threads, int cancel_at, bool change_steps) {
        RecordingMatchingHost host;
        host.threads = threads;
        // 0 matches no component, so that run goes to its end.
        host.cancel_at_component = cancel_at;
        // From the second component on the angle step changes from 10 to 45 degrees. Fits made
        // ahead with the old step would then differ from those of the single-threaded run and show
        // up in the report.
        if (change_steps) host.on_events = [&] { host.angle = host.comp_id >= 2 ? 45.0 : 10.0; };
        write_matching_report(report_.c_str(), scene_.grid.get(), scene_.state, templates_, host);
        return Run{read_file(report_), host.calls};
    };
    // Four single-threaded runs serve as references, and each is compared with two and with three
    // threads.
    for (int cancel_at : {0, 3}) {
        for (bool change_steps : {false, true}) {
            const Run alone = run(1, cancel_at, change_steps);
            for (unsigned threads : {2u, 3u}) {
                const Run ahead = run(threads, cancel_at, change_steps);
                EXPECT_EQ(ahead.report, alone.report) << threads << cancel_at << change_steps;
                EXPECT_EQ(ahead.calls, alone.calls);
            }
        }
    }
    // Were these two reports equal, the comparisons with changed steps above would prove nothing.
    EXPECT_NE(run(1, 0, true).report, run(1, 0, false).report);  // the change shows
}

TEST_F(MatchingRun, ReplacesAnExistingReport)
{
    {
        // The inner block closes the stream, so the old text is complete on disk before the run
        // starts.
        std::ofstream old(report_);
        old << "old contents that are longer than the new report would be, by a good margin....................."
               "..............................................................................................\n";
    }
    RecordingMatchingHost host;
    scene_.state.kept_components.clear();
    write_matching_report(report_.c_str(), scene_.grid.get(), scene_.state, templates_, host);
    // Comparing the whole file shows that no tail of the longer old text is left behind the
    // header.
    EXPECT_EQ(read_file(report_), header());
    // No kept objects: "splat" is all zero.
    for (float v : samples(scene_.grid->getPlaneByName("splat"))) ASSERT_EQ(v, 0.0f);
}

TEST_F(MatchingRun, WithoutLevelledHeightsWritesTheHeaderAlone)
{
    // This grid has no "flat" plane, so there are no heights to measure although the state still
    // lists three objects.
    auto grid = make_grid(10, 10, [](int, int) { return 0.0; });
    RecordingMatchingHost host;
    write_matching_report(report_.c_str(), grid.get(), scene_.state, templates_, host);
    EXPECT_EQ(read_file(report_), header());
    EXPECT_EQ(grid->getPlaneByName("subset"), nullptr);
    EXPECT_EQ(grid->getPlaneByName("splat"), nullptr);
    // Progress starts and ends as usual with no component or template announced in between.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"track_progress", "done_tracking_progress", "save=0", "pipeline"}));
    RecordingMatchingHost no_grid;
    write_matching_report(report_.c_str(), nullptr, scene_.state, templates_, no_grid);
    EXPECT_EQ(read_file(report_), header());
}

// A display that fails to start ends the run after the header, with no further host call. One that
// fails at the end leaves the report whole but stops the calls that would follow.
TEST_F(MatchingRun, FailuresOfTheProgressDisplay)
{
    RecordingMatchingHost no_track;
    no_track.track_ok = false;
    write_matching_report(report_.c_str(), scene_.grid.get(), scene_.state, templates_, no_track);
    EXPECT_EQ(read_file(report_), header());
    EXPECT_EQ(no_track.calls, std::vector<std::string>{"track_progress"});
    EXPECT_EQ(scene_.grid->getPlaneByName("subset"), nullptr);

    RecordingMatchingHost no_done;
    no_done.done_ok = false;
    write_matching_report(report_.c_str(), scene_.grid.get(), scene_.state, templates_, no_done);
    EXPECT_EQ(no_done.calls.back(), "done_tracking_progress");
    EXPECT_FALSE(no_done.called("save=0"));
    // The report is still complete and closed.
    const std::string text = read_file(report_);
    // One header and three object lines.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
}

TEST_F(MatchingRun, UnwritablePathResetsSave)
{
    RecordingMatchingHost host;
    // The parent folder does not exist, so opening the file fails.
    const std::string path = dir_ + "/missing/report.csv";
    testing::internal::CaptureStderr();
    write_matching_report(path.c_str(), scene_.grid.get(), scene_.state, templates_, host);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot open CSV file for writing: " + path + "\n");
    // The save flag is reset and progress tracking never starts.
    EXPECT_EQ(host.calls, std::vector<std::string>{"save=0"});
}

TEST_F(MatchingRun, AFolderAtTheReportPathIsLeftAlone)
{
    const std::string path = dir_ + "/busy";
    // A folder with a file in it stands where the report should go; the call must return false and
    // leave both in place.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    std::ofstream(path + "/inside") << "x";
    RecordingMatchingHost host;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(write_matching_report(path.c_str(), scene_.grid.get(), scene_.state, templates_, host));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot write CSV file " + path + ": it is not a regular file\n");
    EXPECT_EQ(host.calls, std::vector<std::string>{"save=0"});
    struct stat info;
    ASSERT_EQ(stat((path + "/inside").c_str(), &info), 0);
}

TEST_F(MatchingRun, VerboseAnnouncesTheFile)
{
    RecordingMatchingHost host;
    host.verbose_flag = true;
    testing::internal::CaptureStderr();
    write_matching_report(report_.c_str(), scene_.grid.get(), scene_.state, templates_, host);
    // The announcement has to be all that reaches stderr, so other output from the run would fail
    // this too.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Save CSV file " + report_ + "\n");
}

TEST_F(MatchingRun, EventsThatEmptyTheKeptListEndTheRun)
{
    cut_template(kConeX, kConeY, "cone.kvla");
    RecordingMatchingHost host;
    // Called from inside the run, on the same grid and state, so the list of kept objects changes
    // while the run is going through it.
    host.on_events = [&] {
        // A setting changed while the run yields: the pipeline runs again and
        // this time keeps nothing.
        scene_.settings.min_norm_volume = 0.9f;
        // The lower limit 0.9 lies above the upper limit 0.1, so no volume can satisfy both.
        scene_.settings.max_norm_volume = 0.1f;
        run_pipeline(scene_.grid.get(), scene_.settings, scene_.state);
    };
    write_matching_report(report_.c_str(), scene_.grid.get(), scene_.state, templates_, host);
    // The object being fitted when the list emptied gets no line either.
    EXPECT_EQ(read_file(report_), header());
    EXPECT_EQ(scene_.grid->getPlaneByName("subset"), nullptr);
}

// One template name and the text expected for it in the CSV line.
struct QuotingCase {
    const char* name;
    std::string template_name;
    std::string field;
};

// gtest finds this by argument-dependent lookup and prints the case name in messages in place of
// the raw fields.
void PrintTo(const QuotingCase& c, std::ostream* os) { *os << c.name; }

class ReportNameQuoting : public ::testing::TestWithParam<QuotingCase> {};

TEST_P(ReportNameQuoting, FollowsRfc4180)
{
    const QuotingCase& c = GetParam();
    char path[] = "/tmp/orvisk-line-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The FILE takes over the descriptor, so fclose below closes both and also flushes the line
    // before it is read back.
    FILE* file = fdopen(fd, "w");
    // The second name is always plain, so only the field under test changes from case to case.
    write_report_line(file, 7, 1.5, 2.25, 100, true, c.template_name, 0.5, 10, "plain", 1e10, 0);
    fclose(file);
    EXPECT_EQ(read_file(path), "7,1.5,2.25,100," + c.field + ",0.5,10,plain,1e+10,0\n");
    unlink(path);
}

// Comma, double quote, carriage return and line feed force quotes around the field, and inner
// quotes are doubled; spaces and semicolons do not. Case names become part of the test names,
// where gtest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Names, ReportNameQuoting,
    ::testing::Values(QuotingCase{"plain", "t1.tif", "t1.tif"}, QuotingCase{"space_and_semicolon", "my t;1", "my t;1"},
                      QuotingCase{"empty", "", ""}, QuotingCase{"comma", "a,b.kvla", "\"a,b.kvla\""},
                      QuotingCase{"quote", "say \"hi\"", "\"say \"\"hi\"\"\""},
                      QuotingCase{"carriage_return", "a\rb", "\"a\rb\""}, QuotingCase{"line_feed", "a\nb", "\"a\nb\""}),
    [](const ::testing::TestParamInfo<QuotingCase>& info) { return std::string(info.param.name); });

}  // namespace
