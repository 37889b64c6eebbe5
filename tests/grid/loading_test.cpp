// Loading a file into a grid: base names, detection by magic, the messages of
// a failed load, and merging a second file into a loaded grid.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "BCGrid.h"
#include "GridFormats.h"
#include "TempDir.h"
#include "Topo/TopoFile.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Writes small grid files into a temporary folder, loads them through a BCGrid and checks the
// return value, the planes and the messages. loadFile answers in three ways: the grid itself when
// it took the data, a different grid when the file's lattice does not fit the loaded one, or null
// on failure. load returns a result object instead, which holds the reason and messages that
// loadFile would print. Stderr capture is global to the process, so a test that starts one has to
// fetch it before the next begins.
struct BaseNameCase {
    const char* path;
    const char* base;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// the struct. Without it, a failing case would be shown as raw bytes.
void PrintTo(const BaseNameCase& c, std::ostream* os) { *os << c.path; }

class BaseName : public ::testing::TestWithParam<BaseNameCase> {};

TEST_P(BaseName, TakesTheTextAfterTheLastSeparator) { EXPECT_EQ(baseName(GetParam().path), GetParam().base); }

// A forward slash wins over a backslash: "d:\img/t1\x.tif" is cut at the slash and keeps
// "t1\x.tif", although a backslash comes later. Backslashes count when there is no slash, as in
// "c:\img\t2.tif". When nothing follows the separator, the whole path is kept, so the base name
// does not come out empty.
INSTANTIATE_TEST_SUITE_P(
    Paths, BaseName,
    ::testing::Values(BaseNameCase{"dir/sub/file.grd", "file.grd"}, BaseNameCase{"file.grd", "file.grd"},
                      BaseNameCase{"dir/", "dir/"}, BaseNameCase{"c:\\img\\t2.tif", "t2.tif"},
                      BaseNameCase{"c:\\img\\", "c:\\img\\"}, BaseNameCase{"d:\\img/t1\\x.tif", "t1\\x.tif"}),
    [](const ::testing::TestParamInfo<BaseNameCase>& info) { return "case" + std::to_string(info.index); });

// Builds a text grid with a fixed y range of 0 to 10. The samples count up from first_value with x
// running fastest, so sample (x, y) is first_value + y * nx + x. The z range is written as 0 0
// whatever the samples are.
std::string dsaa(int nx, int ny, double min_x, double max_x, double first_value)
{
    std::string text = "DSAA\n" + std::to_string(nx) + " " + std::to_string(ny) + "\n" + std::to_string(min_x) + " " +
                       std::to_string(max_x) + "\n0 10\n0 0\n";
    for (int i = 0; i < nx * ny; ++i) text += std::to_string(first_value + i) + "\n";
    return text;
}

TEST(Detection, TheTableMatchesExactlyFourBytes)
{
    EXPECT_STREQ(findGridFormat("#R4.")->name, "Topo");
    EXPECT_STREQ(findGridFormat("DSBB")->name, "DSBB binary grid");
    EXPECT_EQ(findGridFormat("dsaa"), nullptr);  // case-sensitive: goes to the raster importer
    EXPECT_EQ(findGridFormat("#R6."), nullptr);
}

struct FailureCase {
    const char* label;
    std::string bytes;
    const char* message;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

class LoadFailure : public ::testing::TestWithParam<FailureCase> {};

// A failed load prints two things, the reader's specific message and then loadFile's general line
// with the full path. Both are searched for separately, so other text around them does not matter.
TEST_P(LoadFailure, ReportsAndReturnsNull)
{
    TempDir dir;
    const std::string path = dir.write("input", GetParam().bytes);
    TopoFile topo;
    BCGrid grid;
    CaptureStderr();
    EXPECT_EQ(grid.loadFile(path.c_str(), topo), nullptr);
    const std::string err = GetCapturedStderr();
    EXPECT_NE(err.find(GetParam().message), std::string::npos) << err;
    EXPECT_NE(err.find("Error! BCGrid::loadFile: Could not read data from \"" + path + "\"!\n"), std::string::npos)
        << err;
}

// "file" is a complete first magic number that asks for a second, so a file of just those four
// bytes fails one step later than "DS". The unknown case passes an explicit length because its
// bytes contain a NUL, which would otherwise end the string; the message shows only the "ZZ"
// before it. The lowercase grid is well formed apart from its magic, which shows that case alone
// decides.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadFailure,
    ::testing::Values(FailureCase{"short", "DS", "BCGrid::readFile: Could not get magic number!"},
                      FailureCase{"file_only", "file", "BCGrid::readFile: Could not get 2nd magic number!"},
                      FailureCase{"unknown", std::string("ZZ\0Zrest of a file that is nothing", 35),
                                  "Error! BCGrid::readFile: Unable to load file \n    Bad magic number (ZZ)!\n"},
                      FailureCase{"lowercase_text_grid", "dsaa\n1 1\n0 1\n0 1\n0 0\n5\n", "Bad magic number (dsaa)!"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.label); });

// The whole of stderr is compared here: a file that cannot be opened gives this single line,
// without the "Could not read data" line of a failed read.
TEST(Loading, MissingFileIsReported)
{
    TopoFile topo;
    BCGrid grid;
    CaptureStderr();
    EXPECT_EQ(grid.loadFile("/nonexistent/x.grd", topo), nullptr);
    EXPECT_EQ(GetCapturedStderr(), "Error! BCGrid::loadFile: Could not open input file \"/nonexistent/x.grd\"!\n");
}

// A load keeps what the readers say in its result and prints nothing, on
// either stream; the spec's loadFile prints the same words.
struct ResultCase {
    const char* label;
    std::string bytes;
    bool reads;
    // Can be empty for a failed load too: an unknown magic number has only a detailed message.
    const char* reason;   // the plain reason, "" for none
    const char* message;  // part of the detailed messages
};

void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.label; }

class LoadResultOf : public ::testing::TestWithParam<ResultCase> {};

TEST_P(LoadResultOf, HoldsTheReasonAndMessagesAndPrintsNothing)
{
    TempDir dir;
    const std::string path = dir.write("input", GetParam().bytes);
    TopoFile topo;
    BCGrid grid;
    CaptureStderr();
    ::testing::internal::CaptureStdout();
    const GridLoadResult result = grid.load(path.c_str(), topo);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(result.grid != nullptr, GetParam().reads);
    EXPECT_EQ(result.reason(), GetParam().reason);
    EXPECT_NE(result.messages.text().find(GetParam().message), std::string::npos) << result.messages.text();

    // A fresh grid makes this a first load again; the earlier one may already hold a plane, and
    // loading into it would be a merge.
    BCGrid again;
    CaptureStderr();
    again.loadFile(path.c_str(), topo);
    EXPECT_EQ(GetCapturedStderr(), result.messages.errors());
}

// The short grid declares 4 x 4 = 16 samples, and its 32 expected bytes come to two per sample.
// Trailing data is no failure: the 1 x 1 grid takes the 5, and the leftover 6 only leaves a
// message.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadResultOf,
    ::testing::Values(
        ResultCase{"cut_short_grid", "DSAA\n4 4\n0 1\n0 1\n0 1\n1 2 3\n", false,
                   "is cut short: 8 of 32 sample bytes", "File too short"},
        ResultCase{"surfer7", std::string("DSRB\0\0\0\0rest", 12), false,
                   "is a Surfer 7 grid, which is not supported", "Bad magic number (DSRB)"},
        ResultCase{"unknown", "ZZZZ and nothing an image library knows", false, "", "Bad magic number (ZZZZ)"},
        ResultCase{"trailing_data", "DSAA\n1 1\n0 1\n0 1\n0 1\n5\n6\n", true, "", "Not at file end"}),
    [](const ::testing::TestParamInfo<ResultCase>& info) { return std::string(info.param.label); });

TEST(Loading, AFolderAndAMissingFileGiveTheirReasons)
{
    TempDir dir;
    TopoFile topo;
    BCGrid grid;
    EXPECT_EQ(grid.load(dir.path().c_str(), topo).reason(), "is a folder, not a file");
    EXPECT_EQ(grid.load(dir.file("absent").c_str(), topo).reason(),
              "cannot be opened: No such file or directory");
}

// Loads side by side on two threads keep their own reasons.
TEST(Loading, ThreadsKeepTheirOwnResults)
{
    TempDir dir;
    const std::string short_grid = dir.write("short", "DSAA\n4 4\n0 1\n0 1\n0 1\n1 2 3\n");
    const std::string surfer7 = dir.write("s7", std::string("DSRB\0\0\0\0rest", 12));
    std::string reasons[2];
    // Grid and topo are local to each pass, so the threads share no object through this function.
    auto load_many = [](const std::string& path, std::string& reason) {
        for (int i = 0; i < 200; ++i) {
            TopoFile topo;
            BCGrid grid;
            const std::string got = grid.load(path.c_str(), topo).reason();
            // The first pass sets the expected text. A later difference stores "changed: ...",
            // which no longer equals a plain reason, so the mark survives the remaining passes and
            // one deviation in 200 fails the final comparison.
            if (i == 0 || got != reason) reason = i == 0 ? got : "changed: " + got;
        }
    };
    // std::thread copies its arguments, so std::ref is needed to let the lambda write into the
    // array. Each thread gets its own element.
    std::thread first(load_many, short_grid, std::ref(reasons[0]));
    std::thread second(load_many, surfer7, std::ref(reasons[1]));
    // Both joins must come before the reasons are read, since they order the threads' writes
    // before the checks.
    first.join();
    second.join();
    EXPECT_EQ(reasons[0], "is cut short: 8 of 32 sample bytes");
    EXPECT_EQ(reasons[1], "is a Surfer 7 grid, which is not supported");
}

// A null path counts as nothing to do and not as a failure: the grid itself comes back, not null.
TEST(Loading, NullPathLeavesTheGridAlone)
{
    TopoFile topo;
    BCGrid grid;
    EXPECT_EQ(grid.loadFile(nullptr, topo), &grid);
    EXPECT_EQ(grid.firstPlane(), nullptr);
}

TEST(Loading, PlainLoadNamesThePlaneAfterTheBaseName)
{
    TempDir dir;
    const std::string path = dir.write("scan.dsaa", dsaa(3, 2, 0, 20, 1));
    TopoFile topo;
    BCGrid grid;
    // Cleared first so that the 1 checked below can only come from the load.
    grid.factors_stale = 0;
    ASSERT_EQ(grid.loadFile(path.c_str(), topo), &grid);
    EXPECT_EQ(grid.factors_stale, 1);
    ASSERT_NE(grid.firstPlane(), nullptr);
    EXPECT_EQ(grid.firstPlane()->name(), "scan.dsaa");
    EXPECT_EQ(grid.num_x, 3);
    EXPECT_EQ(grid.num_y, 2);
    EXPECT_EQ(grid.max_x, 20.0);
    // Sample (2, 1) is number 1 * 3 + 2 = 5 counted from zero, so it holds 1 + 5 = 6.
    EXPECT_EQ(grid.firstPlane()->value(2, 1), 6.0f);
}

// A plane named kEmptyPlaneName does not make the grid count as loaded: the file sets the lattice
// as in a first load, and its plane is linked behind the placeholder.
TEST(Loading, PlaceholderPlaneStaysFirstAndIsResized)
{
    TempDir dir;
    const std::string path = dir.write("scan.dsaa", dsaa(3, 2, 0, 20, 1));
    TopoFile topo;
    BCGrid grid;
    grid.addNewPlane(kEmptyPlaneName, "nm", 0);
    ASSERT_EQ(grid.loadFile(path.c_str(), topo), &grid);
    EXPECT_EQ(grid.firstPlane()->name(), kEmptyPlaneName);
    EXPECT_EQ(grid.firstPlane()->num_x, 3);
    ASSERT_NE(grid.firstPlane()->next, nullptr);
    EXPECT_EQ(grid.firstPlane()->next->name(), "scan.dsaa");
}

TEST(Loading, MergeOfTheSameLatticeAppendsTheFirstPlaneUnderAUniqueName)
{
    TempDir dir;
    const std::string first = dir.write("data", dsaa(3, 2, 0, 20, 1));
    // The subfolder lets two files share the base name "data", which forces the merge to find new
    // names.
    std::filesystem::create_directories(dir.file("other"));
    const std::string second = dir.write("other/data", dsaa(3, 2, 5, 25, 100));  // same span, shifted
    TopoFile topo;
    BCGrid grid;
    ASSERT_EQ(grid.loadFile(first.c_str(), topo), &grid);
    ASSERT_EQ(grid.loadFile(second.c_str(), topo), &grid);
    // Loading the same file again finds "data" and "data2" taken, so this plane becomes "data3".
    ASSERT_EQ(grid.loadFile(second.c_str(), topo), &grid);
    const BCPlane* merged = grid.getPlaneByName("data2");
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(merged->value(0, 0), 100.0f);
    EXPECT_NE(grid.getPlaneByName("data3"), nullptr);
    EXPECT_EQ(grid.min_x, 0.0);  // this grid's extents stay
}

// Either difference prevents a merge: four columns instead of three, or the same 3 x 2 samples
// spanning 30 instead of 20. The shifted file in the test above still merged because its span was
// equal.
TEST(Loading, MergeOfAnotherLatticeReturnsANewGrid)
{
    TempDir dir;
    const std::string first = dir.write("a.dsaa", dsaa(3, 2, 0, 20, 1));
    const std::string second = dir.write("b.dsaa", dsaa(4, 2, 0, 20, 1));
    const std::string wider = dir.write("c.dsaa", dsaa(3, 2, 0, 30, 1));
    TopoFile topo;
    BCGrid grid;
    ASSERT_EQ(grid.loadFile(first.c_str(), topo), &grid);
    for (const std::string& path : {second, wider}) {
        // The new grid belongs to the caller, hence the unique_ptr.
        std::unique_ptr<BCGrid> other(grid.loadFile(path.c_str(), topo));
        ASSERT_NE(other, nullptr);
        ASSERT_NE(other.get(), &grid);
        EXPECT_EQ(other->firstPlane()->name(), baseName(path));
        EXPECT_EQ(grid.firstPlane()->next, nullptr);
    }
}

TEST(Loading, FailedMergeReturnsNullAndKeepsTheGrid)
{
    TempDir dir;
    const std::string first = dir.write("a.dsaa", dsaa(3, 2, 0, 20, 1));
    // The header stops after the x range, so reading fails before any sample.
    const std::string broken = dir.write("b.dsaa", "DSAA\n3 2\n0 20\n");
    TopoFile topo;
    BCGrid grid;
    ASSERT_EQ(grid.loadFile(first.c_str(), topo), &grid);
    CaptureStderr();
    EXPECT_EQ(grid.loadFile(broken.c_str(), topo), nullptr);
    // Ends the capture and drops the text; left open, it would make the next CaptureStderr abort
    // the test program.
    GetCapturedStderr();
    EXPECT_EQ(grid.firstPlane()->next, nullptr);
}

}  // namespace
