// The folder search of orvisk-batch: files found by the format table's
// detection (content tests included, so Igor waves are found), files passed
// over kept apart, symbolic-link loops walked once, and entries that cannot be
// looked into handed to the run, which fails them with their reason.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ProgramRun.h"
#include "TempDir.h"
#include "data_inputs.h"

namespace fs = std::filesystem;

namespace {

const std::string kGrid = "DSAA\n2 2\n0 10\n0 10\n0 4\n1 2\n3 4\n";

std::vector<std::string> search(const std::string& folder, std::vector<std::string>* passed_over = nullptr)
{
    DataSearch request;
    request.arguments = {folder};
    std::vector<std::string> files;
    std::string error;
    EXPECT_TRUE(collect_data_files(request, files, error, passed_over)) << error;
    return files;
}

// Over the whole folder of real files (every family, Igor waves among them,
// recognised by their content), the search finds each file orvisk-info reads.
TEST(FolderSearch, FindsEveryFileTheInfoProgramReads)
{
    const std::string folder = std::string(ORVISK_REALFILES);
    if (!fs::is_directory(folder)) GTEST_SKIP() << "no real files";
    const std::vector<std::string> found = search(folder);
    TempDir dir;
    int readable = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        if (run_program(ORVISK_INFO, dir, {entry.path().string()}).status != 0) continue;
        ++readable;
        EXPECT_NE(std::find(found.begin(), found.end(), entry.path().string()), found.end()) << entry.path();
    }
    EXPECT_GT(readable, 30);
}

TEST(FolderSearch, KeepsThePassedOverFilesApart)
{
    TempDir dir;
    fs::create_directories(dir.file("data/sub"));
    dir.write("data/a.dsaa", kGrid);
    dir.write("data/sub/b.dsaa", kGrid);
    dir.write("data/notes.txt", "measured on Tuesday\n");
    dir.write("data/sub/table.csv", "a,b\n1,2\n");
    dir.write("data/.hidden.dsaa", kGrid);
    std::vector<std::string> passed_over;
    EXPECT_EQ(search(dir.file("data"), &passed_over),
              (std::vector<std::string>{dir.file("data/a.dsaa"), dir.file("data/sub/b.dsaa")}));
    EXPECT_EQ(passed_over, (std::vector<std::string>{dir.file("data/notes.txt"), dir.file("data/sub/table.csv")}));
}

// The run counts the files it passed over in its summary and names them with -v.
TEST(FolderSearch, TheRunCountsAndNamesThePassedOverFiles)
{
    TempDir dir;
    fs::create_directories(dir.file("data"));
    fs::create_directories(dir.file("out"));
    dir.write("data/a.dsaa", kGrid);
    dir.write("data/b.dsaa", kGrid);
    dir.write("data/notes.txt", "measured on Tuesday\n");
    const Outcome quiet = run_program(ORVISK_BATCH, dir, {"-o", dir.file("out/r.csv"), dir.file("data")});
    EXPECT_NE(quiet.err.find("2 data files: "), std::string::npos) << quiet.err;
    EXPECT_NE(quiet.err.find("; 1 other file skipped; "), std::string::npos) << quiet.err;
    EXPECT_EQ(quiet.err.find("notes.txt"), std::string::npos) << quiet.err;
    const Outcome verbose = run_program(ORVISK_BATCH, dir, {"-v", "-o", dir.file("out/r.csv"), dir.file("data")});
    EXPECT_NE(verbose.err.find(dir.file("data/notes.txt") + ": not a height file, skipped\n"), std::string::npos)
        << verbose.err;
}

TEST(FolderSearch, WalksEachFolderOnceThroughSymbolicLinkLoops)
{
    TempDir dir;
    fs::create_directories(dir.file("data/a/b"));
    dir.write("data/a/scan.dsaa", kGrid);
    fs::create_directory_symlink("..", dir.file("data/a/b/up"));
    fs::create_directory_symlink(dir.file("data"), dir.file("data/a/b/top"));
    fs::create_directory_symlink("../a", dir.file("data/a/again"));
    EXPECT_EQ(search(dir.file("data")), (std::vector<std::string>{dir.file("data/a/scan.dsaa")}));
}

// Deeper than PATH_MAX: made and removed one level at a time.
class DeepFolder {
public:
    explicit DeepFolder(const std::string& top) : top_(top)
    {
        int at = open(top.c_str(), O_RDONLY | O_DIRECTORY);
        const std::string level(200, 'd');
        for (int i = 0; i < 24 && at >= 0; ++i) {
            mkdirat(at, level.c_str(), 0755);
            const int next = openat(at, level.c_str(), O_RDONLY | O_DIRECTORY);
            close(at);
            at = next;
            ++depth_;
        }
        if (at >= 0) {
            const int file = openat(at, "deep.dsaa", O_WRONLY | O_CREAT, 0644);
            if (file >= 0) close(file);
            close(at);
        }
    }
    ~DeepFolder()
    {
        const std::string level(200, 'd');
        for (; depth_ > 0; --depth_) {
            int at = open(top_.c_str(), O_RDONLY | O_DIRECTORY);
            for (int i = 0; i + 1 < depth_ && at >= 0; ++i) {
                const int next = openat(at, level.c_str(), O_RDONLY | O_DIRECTORY);
                close(at);
                at = next;
            }
            if (at < 0) return;
            const int last = openat(at, level.c_str(), O_RDONLY | O_DIRECTORY);
            if (last >= 0) {
                unlinkat(last, "deep.dsaa", 0);
                close(last);
            }
            unlinkat(at, level.c_str(), AT_REMOVEDIR);
            close(at);
        }
    }

private:
    std::string top_;
    int depth_ = 0;
};

// Run as an unprivileged user, so that modes are obeyed: a locked file, a
// locked subfolder and a path beyond PATH_MAX each fail with their reason, and
// the file that reads is analysed.
TEST(FolderSearch, UnreadableEntriesFailWithTheirReason)
{
    TempDir dir;
    fs::create_directories(dir.file("data/locked"));
    fs::create_directories(dir.file("out"));
    dir.write("data/good.dsaa", kGrid);
    dir.write("data/locked/inside.dsaa", kGrid);
    dir.write("data/secret.dsaa", kGrid);
    DeepFolder deep(dir.file("data"));
    for (const auto& entry : fs::recursive_directory_iterator(dir.path(), fs::directory_options::skip_permission_denied))
        if (entry.path().string().size() < 200) chmod(entry.path().c_str(), entry.is_directory() ? 0777 : 0644);
    chmod(dir.path().c_str(), 0755);
    chmod(dir.file("data/secret.dsaa").c_str(), 0);
    chmod(dir.file("data/locked").c_str(), 0);
    const Outcome run = run_program(ORVISK_BATCH, dir, {"-o", dir.file("out/r.csv"), dir.file("data")}, "/dev/null", true);
    chmod(dir.file("data/locked").c_str(), 0755);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("secret.dsaa: cannot read the data file: it cannot be opened: Permission denied"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("locked: cannot read the data file: it is a folder that cannot be read: Permission denied"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("File name too long"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("4 data files: "), std::string::npos) << run.err;
}

}  // namespace
