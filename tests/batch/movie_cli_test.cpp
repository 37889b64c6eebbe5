// orvisk-batch on movies: a generated movie analysed frame by frame with the
// movie options, a cut movie, and the movie options' usage errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "BCGrid.h"
#include "BCPlane.h"
#include "ProgramRun.h"
#include "Topo/TopoFile.h"
#include "TempDir.h"
#include "movie_options.h"

namespace {

// Gives the whole content as one string, and an empty string when the file cannot be opened. Tests
// below lean on that: an output that must not exist is checked by comparing its text with "".
std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A line end closes a line rather than opening another, so text that ends in a newline gives no
// extra empty entry. Empty text gives an empty vector, which is why callers that want the header
// take it with at(0) or check the size first.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The first cell of every row under the header.
std::vector<std::string> first_cells(const std::string& text)
{
    // Starts at 1 to skip the header, so empty text or a header alone gives no cells. A line
    // without a comma comes back whole, because find then yields npos.
    std::vector<std::string> cells;
    const auto lines = lines_of(text);
    for (std::size_t i = 1; i < lines.size(); ++i) cells.push_back(lines[i].substr(0, lines[i].find(',')));
    return cells;
}

// The movie is generated once and shared by the tests of this fixture. They must treat it as
// read-only: each test puts its outputs, and any altered copy, in a TempDir of its own, so the
// tests can run in any order.
class MovieRun : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // These sizes are repeated as plain numbers further down: 128 x 128 samples in the frame
        // length, the lattice check and the plane loops, 12 frames in the cut movie and the range
        // errors. Change them together.
        dir_ = new TempDir;
        const Outcome made =
            run_program(ORVISK_MAKE_SAMPLE, *dir_, {"--size", "128", "--movie", "12", dir_->file("m")});
        ASSERT_EQ(made.status, 0) << made.err;
    }
    static void TearDownTestSuite() { delete dir_; }
    static std::string movie() { return dir_->file("m/movie.asd"); }
    static TempDir* dir_;
};

// Null until SetUpTestSuite has run, so movie() may be called in test bodies but not from static
// initialisers.
TempDir* MovieRun::dir_ = nullptr;

TEST_F(MovieRun, ChosenFramesInOrderWithTimeDriftAndTracks)
{
    TempDir out;
    const Outcome run = run_program(ORVISK_BATCH, out,
                                    {"--threshold-mode", "nm", "--height-threshold", "2.5", "--frames", "2:10:2",
                                     "--drift", "--objects", out.file("o.csv"), "--track", out.file("t.csv"),
                                     "--tracks", out.file("k.csv"), "--track-max-step", "8", "-j", "2", movie()});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string objects = read_text(out.file("o.csv"));
    // rfind with position 0 can match only at the start, so comparing its result with 0 is a
    // "begins with" test. The same idiom is used for the rows below.
    EXPECT_EQ(objects.rfind("Frame,Time_s,Drift_x_nm,Drift_y_nm,Object_ID,X_nm,", 0), 0u);
    const std::vector<std::string> frames = first_cells(objects);
    ASSERT_FALSE(frames.empty());
    // The frames are compared as numbers, since as text "10" would sort before "2" and a correct
    // table would fail.
    EXPECT_TRUE(std::is_sorted(frames.begin(), frames.end(),
                               [](const std::string& a, const std::string& b) { return std::stol(a) < std::stol(b); }));
    // Only the chosen frames (a frame may have no object); Time_s is 0.1 s a
    // frame from frame 1, and frame 2, the first analysed, has no drift.
    const std::map<std::string, std::string> leads = {
        {"2", "2,0.1,0,0,"}, {"4", "4,0.3,"}, {"6", "6,0.5,"}, {"8", "8,0.7,"}, {"10", "10,0.9,"}};
    for (const std::string& line : lines_of(objects)) {
        if (line.rfind("Frame,", 0) == 0) continue;
        const auto lead = leads.find(line.substr(0, line.find(',')));
        // Stops the test on a frame that was not chosen, for instance 3, and keeps the next line
        // from dereferencing the end iterator.
        ASSERT_NE(lead, leads.end()) << line;
        EXPECT_EQ(line.rfind(lead->second, 0), 0u) << line;
    }
    const std::string track = read_text(out.file("t.csv"));
    // Both tables have one header line, so equal line counts mean one track row for each object
    // row.
    EXPECT_EQ(lines_of(track).size(), lines_of(objects).size());
    EXPECT_EQ(lines_of(read_text(out.file("k.csv")))[0],
              "Track_ID,First_frame,Last_frame,Frames,Lifetime_s,Path_length_nm,Net_displacement_nm,Mean_speed_nm_s,"
              "Best_template");
}

// The same rows whatever the number of workers.
TEST_F(MovieRun, RowsDoNotDependOnTheWorkers)
{
    TempDir out;
    for (const char* jobs : {"1", "2"}) {
        const Outcome run = run_program(ORVISK_BATCH, out,
                                        {"--threshold-mode", "nm", "--height-threshold", "2.5", "--drift", "--objects",
                                         out.file(std::string("o") + jobs + ".csv"), "-j", jobs, movie()});
        ASSERT_EQ(run.status, 0) << run.err;
    }
    // Compared as text, so a difference in row order or in the last printed digit fails as much as
    // a missing row.
    EXPECT_EQ(read_text(out.file("o1.csv")), read_text(out.file("o2.csv")));
}

TEST_F(MovieRun, ACutMovieAnalysesItsWholeFramesAndSaysSo)
{
    TempDir out;
    const std::string whole = read_text(movie());
    // Bytes one frame takes in the file: 32 plus two for each sample, 32 + 32768 = 32800. Cutting
    // 3 * 32800 + 100 = 98500 bytes off the end removes the last three frames and 100 bytes of the
    // ninth, which leaves 8 whole frames.
    const std::size_t frame = 32 + 2 * 128 * 128;
    {
        // The inner block closes the stream before the program runs; otherwise buffered bytes
        // might not have reached the file yet and the cut would fall elsewhere. Binary mode keeps
        // the bytes as they are.
        std::ofstream cut(out.file("cut.asd"), std::ios::binary);
        cut << whole.substr(0, whole.size() - 3 * frame - 100);
    }
    const Outcome run = run_program(ORVISK_BATCH, out, {"--objects", out.file("o.csv"), out.file("cut.asd")});
    ASSERT_EQ(run.status, 0) << run.err;
    // The whole of the error output is compared, so this notice must be the only message. The
    // status above is 0: a cut movie counts as a success as long as its whole frames are analysed.
    EXPECT_EQ(run.err, "readAsdFile(): cut.asd is cut short: 8 of its 12 frames are whole, reading those\n");
    std::vector<std::string> frames = first_cells(read_text(out.file("o.csv")));
    ASSERT_FALSE(frames.empty());
    // No frames were chosen, so the table runs to the last readable frame, and that frame must
    // have at least one object for its number to appear here.
    EXPECT_EQ(frames.back(), "8");
}

// The frame setting alone stands for that one frame.
TEST_F(MovieRun, TheFrameSettingAloneAnalysesThatFrame)
{
    TempDir out;
    const Outcome run = run_program(ORVISK_BATCH, out, {"--frame", "7", "--summary", out.file("s.csv"), movie()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(first_cells(read_text(out.file("s.csv"))), std::vector<std::string>{"7"});
}

// A frame whose picture cannot be written fails alone, named on one line and in the summary.
TEST_F(MovieRun, AFailedFrameIsNamedAndTheOthersAreWritten)
{
    TempDir out;
    // Only the folder for frame 3 is made. The program is expected not to create picture folders
    // itself, so {frame}/d.png can be written for frame 3 and fails for frame 2.
    std::filesystem::create_directory(out.file("3"));
    const Outcome run = run_program(
        ORVISK_BATCH, out,
        {"--frames", "2:3", "--summary", out.file("s.csv"), "--png", "data=" + out.file("{frame}/d.png"), movie()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(lines_of(run.err),
              std::vector<std::string>{"orvisk-batch: " + movie() + ": frame 2: cannot write " + out.file("2/d.png")});
    const std::vector<std::string> rows = lines_of(read_text(out.file("s.csv")));
    ASSERT_EQ(rows.size(), 3u);
    // Without --drift the file name follows directly after Frame and Time_s. The time of frame 2
    // is 0.1 because frame 1 is at 0, and the reason for the failure stands in the cell after the
    // status.
    EXPECT_EQ(rows[1].rfind("2,0.1," + movie() + ",failed,cannot write " + out.file("2/d.png") + ",", 0), 0u)
        << rows[1];
    EXPECT_EQ(rows[2].rfind("3,0.2," + movie() + ",done,", 0), 0u) << rows[2];
}

// A frame that fails after its drift was estimated still moved the stage:
// the summed drift of it and of the frames after it is as if it had not failed.
TEST_F(MovieRun, AFailedFrameKeepsItsPlaceInTheSummedDrift)
{
    // Reduces each summary row to frame, x drift and y drift, the first, third and fourth cells.
    // Status and file names differ between the two runs by design and must not enter the
    // comparison. The header is kept as entry 0, so entry n belongs to frame n.
    auto drift_cells = [](const std::string& summary) {
        std::vector<std::string> cells;
        for (const std::string& row : lines_of(summary)) {
            std::istringstream in(row);
            std::string frame, time, dx, dy;
            std::getline(in, frame, ',');
            std::getline(in, time, ',');
            std::getline(in, dx, ',');
            std::getline(in, dy, ',');
            cells.push_back(frame + " " + dx + " " + dy);
        }
        return cells;
    };
    TempDir out;
    for (int frame = 1; frame <= 5; ++frame) {
        std::filesystem::create_directory(out.file("whole-" + std::to_string(frame)));
        // Leaves out the folder failing-2, so that in the second run the picture of frame 2 alone
        // cannot be written.
        if (frame != 2) std::filesystem::create_directory(out.file("failing-" + std::to_string(frame)));
    }
    std::map<std::string, std::vector<std::string>> drift;
    for (const std::string tag : {"whole", "failing"}) {
        const Outcome run = run_program(ORVISK_BATCH, out,
                                        {"--drift", "--frames", "1:5", "--summary", out.file(tag + ".csv"), "--png",
                                         "data=" + out.file(tag + "-{frame}/d.png"), movie()});
        EXPECT_EQ(run.status, tag == "whole" ? 0 : 1) << run.err;
        drift[tag] = drift_cells(read_text(out.file(tag + ".csv")));
    }
    // The header and five frames. Asserted first because entry 2 is read next.
    ASSERT_EQ(drift["whole"].size(), 6u);
    // Without this the comparison below would prove nothing: if every drift were zero, dropping
    // the failed frame's share would not change the sums.
    EXPECT_NE(drift["whole"][2], "2 0 0");  // the movie drifts
    EXPECT_EQ(drift["failing"], drift["whole"]);
}

// A plane per chosen frame, named by {frame} and {name}, reading back with the frame's lattice.
TEST_F(MovieRun, PlanesPerFrameTakeTheFrameInTheirNames)
{
    TempDir out;
    const Outcome run = run_program(ORVISK_BATCH, out,
                                    {"--frames", "3:5", "--save-plane", "flat=" + out.file("{name}-{frame}.grd"),
                                     "--save-plane", "labels=" + out.file("labels-{frame}.kvla"), movie()});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* name : {"movie-3.grd", "movie-4.grd", "movie-5.grd", "labels-3.kvla", "labels-5.kvla"}) {
        const Outcome info = run_program(ORVISK_INFO, out, {out.file(name)});
        EXPECT_EQ(info.status, 0) << name << info.err;
        EXPECT_NE(info.out.find("lattice: 128 x 128 samples"), std::string::npos) << name;
    }
    // Frames 2 and 6 lie just outside 3:5, so no file may exist for them, and read_text gives an
    // empty string for a missing file.
    EXPECT_EQ(read_text(out.file("movie-2.grd")), "");
    EXPECT_EQ(read_text(out.file("movie-6.grd")), "");
}

// Template matching, pictures and the summary per frame: the report's and the
// summary's rows in frame order with Frame and Time_s in front, a picture per
// frame, each track's template by majority; the same bytes with one worker or two.
TEST_F(MovieRun, MatchedFramesGiveReportSummaryPicturesAndTrackTemplates)
{
    TempDir out;
    const std::vector<std::string> tables = {"r.csv", "s.csv", "o.csv", "k.csv"};
    for (const char* jobs : {"1", "2"}) {
        const std::string tag = jobs;
        const Outcome run = run_program(ORVISK_BATCH, out,
                                        {"--threshold-mode",
                                         "nm",
                                         "--height-threshold",
                                         "2.5",
                                         "--frames",
                                         "1:4",
                                         "--track-max-step",
                                         "8",
                                         "-t",
                                         std::string(ORVISK_SAMPLE_DIR) + "/round.kvla",
                                         "-t",
                                         std::string(ORVISK_SAMPLE_DIR) + "/rod.grd",
                                         "--angle-step",
                                         "45",
                                         "--report",
                                         out.file(tag + "r.csv"),
                                         "--summary",
                                         out.file(tag + "s.csv"),
                                         "--objects",
                                         out.file(tag + "o.csv"),
                                         "--tracks",
                                         out.file(tag + "k.csv"),
                                         "--png",
                                         "flattened=" + out.file(tag + "-{frame}.png"),
                                         "-j",
                                         jobs,
                                         movie()});
        ASSERT_EQ(run.status, 0) << run.err;
    }
    for (const std::string& table : tables)
        EXPECT_EQ(read_text(out.file("1" + table)), read_text(out.file("2" + table))) << table;
    EXPECT_EQ(read_text(out.file("1-3.png")), read_text(out.file("2-3.png")));
    // A PNG file starts with one non-text byte followed by the letters PNG, hence position 1. This
    // also shows that the pictures compared above were really written and not both missing.
    for (const char* picture : {"1-1.png", "1-2.png", "1-3.png", "1-4.png"})
        EXPECT_EQ(read_text(out.file(picture)).find("PNG"), 1u) << picture;
    EXPECT_EQ(read_text(out.file("1-5.png")), "");

    const std::string report = read_text(out.file("1r.csv"));
    EXPECT_EQ(lines_of(report).at(0),
              "Frame,Time_s,Object_ID,X,Y,Volume,Best_template,Best_error,Best_angle,Second_best_template,"
              "Second_best_error,Second_best_angle");
    const std::vector<std::string> report_frames = first_cells(report);
    ASSERT_FALSE(report_frames.empty());
    // Comparing as text is enough here, since frames 1 to 4 have one digit each.
    EXPECT_TRUE(std::is_sorted(report_frames.begin(), report_frames.end()));
    EXPECT_NE(report.find(",round.kvla,"), std::string::npos);
    // As many report rows as kept objects in the object table, frame by frame.
    EXPECT_EQ(report_frames, first_cells(read_text(out.file("1o.csv"))));

    const std::string summary = read_text(out.file("1s.csv"));
    EXPECT_EQ(lines_of(summary).at(0).rfind("Frame,Time_s,File,", 0), 0u) << lines_of(summary).at(0);
    EXPECT_NE(lines_of(summary).at(0).find(",Count_round.kvla,Count_rod.grd,"), std::string::npos);
    EXPECT_EQ(first_cells(summary), (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(lines_of(summary).at(2).rfind("2,0.1," + movie() + ",", 0), 0u) << lines_of(summary).at(2);

    // Every track names a template that its objects matched, or none.
    std::size_t named = 0;
    // Best_template is the last column, so the text after the last comma is the track's template.
    // An empty cell means that none was found. The count of named tracks makes sure that the check
    // is not met by empty cells alone.
    for (const std::string& line : lines_of(read_text(out.file("1k.csv")))) {
        const std::string last = line.substr(line.rfind(',') + 1);
        if (line.rfind("Track_ID", 0) == 0) continue;
        EXPECT_TRUE(last.empty() || last == "round.kvla" || last == "rod.grd") << line;
        named += last.empty() ? 0 : 1;
    }
    EXPECT_GT(named, 0u);
}

// Mean absolute difference of two planes over the part at least `margin` samples from the edges.
double interior_difference(const BCPlane& a, const BCPlane& b, int nx, int ny, int margin)
{
    // The margin leaves out the borders, where a frame moved back has no samples of its own. It
    // must be less than half of nx and ny, or no sample is counted and the division is 0 / 0. With
    // 128 x 128 and a margin of 10 the mean is over 108 x 108 samples.
    double sum = 0.0;
    long count = 0;
    for (int y = margin; y < ny - margin; ++y)
        for (int x = margin; x < nx - margin; ++x) {
            sum += std::fabs(a.value(x, y) - b.value(x, y));
            ++count;
        }
    return sum / count;
}

// With --drift the saved frames are moved back by their summed drift: a late
// frame's stage then lies over the first frame's, as it does not when saved as read.
TEST_F(MovieRun, DriftCorrectedPlanesLineUpWithTheFirstFrame)
{
    TempDir out;
    for (const std::string tag : {"raw", "moved"}) {
        // 1:12:11 steps from frame 1 straight to frame 12, the pair with the most time between
        // them to drift apart.
        std::vector<std::string> args = {"--frames",     "1:12:11",
                                         "--save-plane", "data=" + out.file(tag + "-{frame}.grd"),
                                         "--save-plane", "labels=" + out.file(tag + "-labels-{frame}.grd"),
                                         movie()};
        if (tag == "moved") args.insert(args.begin(), "--drift");
        const Outcome run = run_program(ORVISK_BATCH, out, args);
        ASSERT_EQ(run.status, 0) << run.err;
    }
    auto load = [&](const std::string& name) {
        auto grid = std::make_unique<BCGrid>();
        TopoFile topo;
        EXPECT_NE(grid->loadFile(out.file(name).c_str(), topo), nullptr) << name;
        return grid;
    };
    const auto first = load("raw-1.grd"), moved_first = load("moved-1.grd");
    const auto raw = load("raw-12.grd"), moved = load("moved-12.grd");
    // Frame 1 is where the drift is counted from: unmoved.
    EXPECT_EQ(read_text(out.file("raw-1.grd")), read_text(out.file("moved-1.grd")));
    const double before = interior_difference(*first->firstPlane(), *raw->firstPlane(), 128, 128, 10);
    const double after = interior_difference(*first->firstPlane(), *moved->firstPlane(), 128, 128, 10);
    // The corrected frame must differ from the first by less than 60 % of what the uncorrected one
    // does. Equality is not asked for.
    EXPECT_LT(after, 0.6 * before) << before << " " << after;
    // Labels move by whole samples: still whole object numbers.
    const auto labels = load("moved-labels-12.grd");
    // Moving by a fraction of a sample would blend neighbours, labels 3 and 4 into 3.5 for
    // example, and such a value differs from its rounded self.
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x)
            ASSERT_EQ(labels->firstPlane()->value(x, y), std::round(labels->firstPlane()->value(x, y)));
}

// Arguments of one run and the first line expected on its error output. Further lines are not
// compared.
struct UsageCase {
    std::vector<std::string> args;
    std::string first_line;
};

TEST_F(MovieRun, UsageErrorsSayWhatIsWrong)
{
    TempDir out;
    // Covers malformed values, ranges beyond the movie's 12 frames, which are refused rather than
    // shortened (3:20), and options that do not go together with the kind of data given.
    const std::vector<UsageCase> cases = {
        {{"--frames", "0:3", movie()},
         "orvisk-batch: --frames: expected A:B[:STEP], A: or A with frames from 1, not \"0:3\""},
        {{"--frames", "5:3", movie()},
         "orvisk-batch: --frames: expected A:B[:STEP], A: or A with frames from 1, not \"5:3\""},
        {{"--frames", "3:20", "--objects", out.file("o.csv"), movie()},
         "orvisk-batch: --frames: " + movie() + " has frames 1 to 12"},
        {{"--frame", "13", "--objects", out.file("o.csv"), movie()},
         "orvisk-batch: --frame: " + movie() + " has frames 1 to 12"},
        {{"--track-gap", "-1", movie()}, "orvisk-batch: --track-gap: expected 0 .. 1000 frames, not \"-1\""},
        {{"--track-edge-gap", "x", movie()}, "orvisk-batch: --track-edge-gap: expected 0 .. 1000 frames, not \"x\""},
        {{"--track-reach", "ballistic", movie()},
         "orvisk-batch: --track-reach: expected linear or diffusive, not \"ballistic\""},
        {{"--track-max-step", "0", movie()},
         "orvisk-batch: --track-max-step: expected a length in nm above 0, not \"0\""},
        {{"--track-max-height-change", "-0.5", movie()},
         "orvisk-batch: --track-max-height-change: expected a length in nm above 0, not \"-0.5\""},
        {{"--save-plane", "flat=f.grd", movie()},
         "orvisk-batch: --save-plane flat=f.grd: a movie's planes need {frame} in their file names"},
        {{"--png", "flattened=f.png", movie()},
         "orvisk-batch: --png flattened=f.png: a movie's pictures need {frame} in their file names"},
        {{"-t", std::string(ORVISK_SAMPLE_DIR) + "/round.kvla", movie()},
         "orvisk-batch: " + movie() + ": templates of a movie are matched into a report: give --report"},
        {{"--make-template", "3,3=t.kvla", movie()},
         "orvisk-batch: " + movie() + ": --make-template is not offered for movies"},
        {{"--drift", std::string(ORVISK_SAMPLE_DIR) + "/sample.grd"},
         "orvisk-batch: --frames, --drift, --track and --tracks need one movie (.asd) as DATA"},
    };
    for (const UsageCase& c : cases) {
        const Outcome run = run_program(ORVISK_BATCH, out, c.args);
        // Status 2 marks a usage error, apart from the 1 that a run with a failed frame returns.
        EXPECT_EQ(run.status, 2) << c.first_line;
        EXPECT_EQ(lines_of(run.err).at(0), c.first_line);
    }
}

}  // namespace
