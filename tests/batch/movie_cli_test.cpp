// orvisk-batch on movies: a generated movie analysed frame by frame with the
// movie options, a cut movie, and the movie options' usage errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ProgramRun.h"
#include "TempDir.h"
#include "movie_options.h"

namespace {

std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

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
    std::vector<std::string> cells;
    const auto lines = lines_of(text);
    for (std::size_t i = 1; i < lines.size(); ++i) cells.push_back(lines[i].substr(0, lines[i].find(',')));
    return cells;
}

class MovieRun : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir;
        const Outcome made = run_program(ORVISK_MAKE_SAMPLE, *dir_, {"--size", "128", "--movie", "12", dir_->file("m")});
        ASSERT_EQ(made.status, 0) << made.err;
    }
    static void TearDownTestSuite() { delete dir_; }
    static std::string movie() { return dir_->file("m/movie.asd"); }
    static TempDir* dir_;
};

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
    EXPECT_EQ(objects.rfind("Frame,Time_s,Drift_x_nm,Drift_y_nm,Object_ID,X_nm,", 0), 0u);
    const std::vector<std::string> frames = first_cells(objects);
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(std::is_sorted(frames.begin(), frames.end(),
                               [](const std::string& a, const std::string& b) { return std::stol(a) < std::stol(b); }));
    // Only the chosen frames (a frame may have no object); Time_s is 0.1 s a
    // frame from frame 1, and frame 2, the first analysed, has no drift.
    const std::map<std::string, std::string> leads = {
        {"2", "2,0.1,0,0,"}, {"4", "4,0.3,"}, {"6", "6,0.5,"}, {"8", "8,0.7,"}, {"10", "10,0.9,"}};
    for (const std::string& line : lines_of(objects)) {
        if (line.rfind("Frame,", 0) == 0) continue;
        const auto lead = leads.find(line.substr(0, line.find(',')));
        ASSERT_NE(lead, leads.end()) << line;
        EXPECT_EQ(line.rfind(lead->second, 0), 0u) << line;
    }
    const std::string track = read_text(out.file("t.csv"));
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
    EXPECT_EQ(read_text(out.file("o1.csv")), read_text(out.file("o2.csv")));
}

TEST_F(MovieRun, ACutMovieAnalysesItsWholeFramesAndSaysSo)
{
    TempDir out;
    const std::string whole = read_text(movie());
    const std::size_t frame = 32 + 2 * 128 * 128;
    {
        std::ofstream cut(out.file("cut.asd"), std::ios::binary);
        cut << whole.substr(0, whole.size() - 3 * frame - 100);
    }
    const Outcome run = run_program(ORVISK_BATCH, out, {"--objects", out.file("o.csv"), out.file("cut.asd")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "readAsdFile(): cut.asd is cut short: 8 of its 12 frames are whole, reading those\n");
    std::vector<std::string> frames = first_cells(read_text(out.file("o.csv")));
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), "8");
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
    EXPECT_EQ(read_text(out.file("movie-2.grd")), "");
    EXPECT_EQ(read_text(out.file("movie-6.grd")), "");
}

struct UsageCase {
    std::vector<std::string> args;
    std::string first_line;
};

TEST_F(MovieRun, UsageErrorsSayWhatIsWrong)
{
    TempDir out;
    const std::vector<UsageCase> cases = {
        {{"--frames", "0:3", movie()},
         "orvisk-batch: --frames: expected A:B[:STEP], A: or A with frames from 1, not \"0:3\""},
        {{"--frames", "5:3", movie()},
         "orvisk-batch: --frames: expected A:B[:STEP], A: or A with frames from 1, not \"5:3\""},
        {{"--frames", "3:20", "--objects", out.file("o.csv"), movie()}, "orvisk-batch: --frames: " + movie() +
                                                                          " has frames 1 to 12"},
        {{"--track-gap", "-1", movie()}, "orvisk-batch: --track-gap: expected 0 .. 1000 frames, not \"-1\""},
        {{"--track-max-step", "0", movie()},
         "orvisk-batch: --track-max-step: expected a length in nm above 0, not \"0\""},
        {{"--save-plane", "flat=f.grd", movie()},
         "orvisk-batch: --save-plane flat=f.grd: a movie's planes need {frame} in their file names"},
        {{"--drift", std::string(ORVISK_SAMPLE_DIR) + "/sample.grd"},
         "orvisk-batch: --frames, --drift, --track and --tracks need one movie (.asd) as DATA"},
    };
    for (const UsageCase& c : cases) {
        const Outcome run = run_program(ORVISK_BATCH, out, c.args);
        EXPECT_EQ(run.status, 2) << c.first_line;
        EXPECT_EQ(lines_of(run.err).at(0), c.first_line);
    }
}

}  // namespace
