// Damaged and hostile inputs through orvisk-info and orvisk-batch as a user
// runs them: each run is bounded in time and memory, and a file that cannot
// be read ends the run with status 1 and exactly one line on standard error,
// never a signal, a hang or a flood of reader messages.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BCGrid.h"
#include "ProgramRun.h"
#include "TempDir.h"

namespace {

namespace fs = std::filesystem;

// Ten seconds and 1 GiB of address space per run.
const RunLimits kBounds{10, rlim_t{1} << 30, 0};

std::size_t lines_in(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::string dsbb(int nx, int ny, double x0, double x1, double y0, double y1)
{
    std::string h = "DSBB";
    const int16_t sides[2] = {static_cast<int16_t>(nx), static_cast<int16_t>(ny)};
    h.append(reinterpret_cast<const char*>(sides), sizeof sides);
    const double extents[6] = {x0, x1, y0, y1, 0, 1};
    h.append(reinterpret_cast<const char*>(extents), sizeof extents);
    return h;
}

std::string bytes_of(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Hostile : public ::testing::Test {
protected:
    void SetUp() override
    {
        BCGrid grid(24, 24, 0.0, 46.0, 0.0, 46.0, 1);
        BCPlane* plane = grid.addNewPlane("scan", "nm", 0);
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 24; ++x)
                plane->setValue(x, y, static_cast<float>(std::hypot(x - 12.0, y - 12.0) < 5.0 ? 3.0 : 0.1 * x));
        data = dir.file("scan.grd");
        FILE* file = fopen(data.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        plane->minValue();
        plane->maxValue();
        ASSERT_EQ(grid.writeBinaryFile(file, plane), 0);
        fclose(file);
        templ = write("dome.kvla", "KVLA\n3 3\n0 4\n0 4\n0 1\n0 0 0\n0 1 0\n0 0 0\n");
    }

    std::string write(const std::string& name, const std::string& bytes)
    {
        std::ofstream(dir.file(name), std::ios::binary) << bytes;
        return dir.file(name);
    }

    // Runs both programs on the input; a failure is one line, a success none
    // (or the one line that names the real-scan preset).
    // Returns the standard error of the info run.
    std::string expect_one_line_or_success(const std::string& input, bool must_fail, bool as_nobody = false)
    {
        std::string info_err;
        for (const char* program : {ORVISK_INFO, ORVISK_BATCH}) {
            const Outcome o = run_program(program, dir, {input}, "/dev/null", as_nobody, kBounds);
            SCOPED_TRACE(std::string(program) + " " + input);
            EXPECT_EQ(o.signal, 0) << "ended by signal " << o.signal;
            EXPECT_TRUE(o.status == 0 || o.status == 1) << o.status << "\n" << o.err;
            if (must_fail) {
                EXPECT_EQ(o.status, 1);
            }
            if (o.status == 1) {
                EXPECT_EQ(lines_in(o.err), 1u) << o.err;
                EXPECT_EQ(o.out, "");
            } else if (o.status == 0 && o.err.find(" is cut short: ") != std::string::npos &&
                       program == std::string(ORVISK_BATCH)) {
                // A movie cut short is analysed and says how many whole frames it holds.
                EXPECT_EQ(lines_in(o.err), 1u) << o.err;
            } else if (o.status == 0) {
                // Nothing, or the one line saying the start-up settings look wrong for the scan.
                EXPECT_TRUE(o.err.empty() ||
                            (lines_in(o.err) == 1 && o.err.find("; try --preset real-scan\n") != std::string::npos))
                    << o.err;
            }
            if (program == std::string(ORVISK_INFO)) info_err = o.err;
        }
        return info_err;
    }

    TempDir dir;
    std::string data, templ;
};

TEST_F(Hostile, SpecialFilesEndWithOneLine)
{
    const std::string fifo = dir.file("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string locked = write("locked.grd", bytes_of(data));
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    // A folder is a set of data files to the batch program: an empty one has none.
    const std::string folder = dir.file("folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    EXPECT_NE(expect_one_line_or_success(folder, true).find("is a folder, not a file"), std::string::npos);
    expect_one_line_or_success(fifo, true);
    expect_one_line_or_success("/dev/zero", true);
    expect_one_line_or_success(write("empty.grd", ""), true);
    expect_one_line_or_success(locked, true, true);
}

TEST_F(Hostile, BadLatticesAndExtentsEndWithOneLine)
{
    const std::string padding(32, '\0');
    for (const std::string& input : {
             write("zero.grd", dsbb(0, 0, 0, 1, 0, 1)),
             write("negative.grd", dsbb(-4, 3, 0, 1, 0, 1) + std::string(96, '\0')),
             write("huge-claim.grd", dsbb(30000, 30000, 0, 1, 0, 1)),
             write("nan.grd", dsbb(2, 2, 0, std::nan(""), 0, 1) + padding),
             write("inf.grd", dsbb(2, 2, 0, HUGE_VAL, 0, 1) + padding),
             write("vast.grd", dsbb(2, 2, 0, 1e308, -1e308, 1e308) + padding),
             write("short.dsaa", "DSAA\n3 3\n0 1\n"),
         })
        expect_one_line_or_success(input, true);
}

TEST_F(Hostile, OddNamesEndWithOneLine)
{
    for (const char* name : {"with space.grd", "quote'and\"double.grd", "$(touch pwned).grd", "new\nline.grd",
                             "not-utf8-\xff\xfe.grd", "-dash.grd"}) {
        const std::string broken = write(name, "DSAA\n3 3\n");
        expect_one_line_or_success(broken, true);
        // A readable file of such a name is read, and its name printed escaped.
        const std::string whole = write(std::string("ok ") + name, bytes_of(data));
        const Outcome o = run_program(ORVISK_INFO, dir, {"--", whole}, "/dev/null", false, kBounds);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(lines_in(o.out.substr(0, o.out.find("  format:"))), 1u) << o.out;
    }
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(dir.file("pwned")));
}

// The line says what is wrong in plain words where the readers know it, and
// a file's own bytes never reach the terminal raw.
TEST_F(Hostile, ReasonsInPlainWords)
{
    const struct {
        std::string input;
        const char* words;
    } cases[] = {
        {write("seven.grd", "DSRB" + std::string(100, '\0')), "is a Surfer 7 grid, which is not supported"},
        {std::string(ORVISK_SEEDS_DIR) + "/nanoscope/curve.001", "is a force-curve file, not an image"},
        {write("cut.grd", dsbb(64, 64, 0, 1, 0, 1) + std::string(4096, '\0')),
         "is cut short: 4,096 of 16,384 sample bytes"},
        {write("escape.bin", "\x1b[2Jxyz"), ""},
    };
    for (const auto& c : cases) {
        const std::string err = expect_one_line_or_success(c.input, true);
        EXPECT_NE(err.find(c.words), std::string::npos) << err;
        EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
    }
    // With -v the readers' own messages follow, in their own words.
    const Outcome verbose = run_program(ORVISK_INFO, dir, {"-v", cases[2].input}, "/dev/null", false, kBounds);
    EXPECT_EQ(verbose.status, 1);
    EXPECT_GT(lines_in(verbose.err), 1u) << verbose.err;
}

// The reader families of the fuzzing seeds, one folder each, in name order.
std::vector<std::string> seed_families()
{
    std::vector<std::string> names;
    std::error_code error;
    for (const fs::directory_entry& family : fs::directory_iterator(ORVISK_SEEDS_DIR, error))
        names.push_back(family.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(HostileSeeds, EveryReaderFamilyIsThere)
{
    EXPECT_GE(seed_families().size(), 10u);
}

class HostileFamily : public Hostile, public ::testing::WithParamInterface<std::string> {};

// The first seed of a reader family, cut at several lengths and with bytes
// of its header flipped: read, or refused with one line. One test per
// family, so that each stays short under the sanitizers.
TEST_P(HostileFamily, TruncatedAndFlippedFilesAreReadOrRefused)
{
    const fs::path folder = fs::path(ORVISK_SEEDS_DIR) / GetParam();
    std::vector<fs::path> seeds;
    for (const fs::directory_entry& seed : fs::directory_iterator(folder)) seeds.push_back(seed.path());
    std::sort(seeds.begin(), seeds.end());
    ASSERT_FALSE(seeds.empty()) << folder;
    const std::string whole = bytes_of(seeds.front().string());
    const std::string suffix = seeds.front().extension().string();
    const std::string stem = GetParam();
    std::size_t runs = 0;
    for (const std::size_t length :
         {std::size_t{4}, std::size_t{40}, whole.size() / 3, whole.size() / 2, whole.size() - 1}) {
        if (length >= whole.size()) continue;
        expect_one_line_or_success(write(stem + "-cut-" + std::to_string(length) + suffix, whole.substr(0, length)),
                                   false);
        ++runs;
    }
    for (const unsigned step : {7u, 13u, 29u}) {
        std::string flipped = whole;
        for (std::size_t at = 4; at < std::min<std::size_t>(flipped.size(), 600); at += step)
            flipped[at] = static_cast<char>(flipped[at] ^ (0x55 + step));
        expect_one_line_or_success(write(stem + "-flip-" + std::to_string(step) + suffix, flipped), false);
        ++runs;
    }
    EXPECT_GE(runs, 5u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, HostileFamily, ::testing::ValuesIn(seed_families()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// A stream that cannot seek is held in memory up to a cap, so what its header
// claims is checked against the bytes really there: a 100-byte header that
// claims 30000 x 30000 samples through a pipe is refused with one line, and a
// whole file through a pipe is read.
TEST_F(Hostile, PipedInputIsCheckedLikeAFile)
{
    const std::string fifo = dir.file("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string bytes;
        int status;
    } cases[] = {{dsbb(30000, 30000, 0, 1, 0, 1), 1}, {bytes_of(data), 0}};
    for (const auto& c : cases)
        for (const char* program : {ORVISK_INFO, ORVISK_BATCH}) {
            SCOPED_TRACE(std::string(program) + " " + std::to_string(c.bytes.size()) + " bytes");
            const pid_t pid = start_program(program, dir, {"/dev/stdin"}, fifo, false, kBounds);
            const int writer = open(fifo.c_str(), O_WRONLY);  // waits for the program's end
            ASSERT_GE(writer, 0);
            signal(SIGPIPE, SIG_IGN);
            EXPECT_EQ(::write(writer, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
            close(writer);
            const Outcome o = finish_program(pid, dir);
            EXPECT_EQ(o.signal, 0);
            EXPECT_EQ(o.status, c.status) << o.err;
            EXPECT_EQ(lines_in(o.err), c.status == 0 ? 0u : 1u) << o.err;
            if (c.status != 0) {
                EXPECT_NE(o.err.find("cut short: 0 of 3,600,000,000 sample bytes"), std::string::npos);
            }
        }
}

// Every format read from memory reads the same through a pipe as from its
// file: the real Gwyddion and Nanonis files among them.
TEST_F(Hostile, PipedRealFilesReadAsFromTheirFile)
{
    const std::string fifo = dir.file("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int piped = 0;
    for (const char* family : {"gwy", "sxm", "ibw", "jpk"}) {
        const std::string folder = std::string(ORVISK_REALFILES) + "/" + family;
        if (!fs::is_directory(folder)) continue;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string path = entry.path().string();
            const Outcome direct = run_program(ORVISK_INFO, dir, {path}, "/dev/null", false, kBounds);
            if (direct.status != 0) continue;
            SCOPED_TRACE(path);
            const std::string bytes = readWholeFile(path);
            const pid_t pid = start_program(ORVISK_INFO, dir, {"/dev/stdin"}, fifo, false, kBounds);
            const int writer = open(fifo.c_str(), O_WRONLY);
            ASSERT_GE(writer, 0);
            signal(SIGPIPE, SIG_IGN);
            EXPECT_EQ(::write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            close(writer);
            const Outcome o = finish_program(pid, dir);
            EXPECT_EQ(o.status, 0) << o.err;
            // The listing names the file it read; the rest is the same.
            const std::string listed = direct.out.substr(direct.out.find('\n'));
            EXPECT_EQ(o.out.substr(o.out.find('\n')), listed);
            ++piped;
            break;  // one file of each family
        }
    }
    if (piped == 0) GTEST_SKIP() << "no real files";
}

// Templates whose pixel sizes make them absurdly large in data pixels are
// refused before matching allocates anything for them.
TEST_F(Hostile, HugeTemplatesAreRefusedBeforeMatching)
{
    const std::string vast = write("vast.kvla", "KVLA\n3 3\n0 1e9\n0 1e9\n0 1\n0 0 0\n0 1 0\n0 0 0\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-t", vast, "-o", dir.file("r.csv"), data},
          std::vector<std::string>{"--force", "-t", vast, "-o", dir.file("r.csv"), data}}) {
        const Outcome o = run_program(ORVISK_BATCH, dir, args, "/dev/null", false, kBounds);
        EXPECT_EQ(o.signal, 0);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_EQ(lines_in(o.err), 1u) << o.err;
        EXPECT_NE(o.err.find("vast.kvla"), std::string::npos) << o.err;
        EXPECT_FALSE(fs::exists(dir.file("r.csv")));
    }
}

// A template as large as the data makes every search walk the whole lattice:
// minutes of work, refused in a moment with the estimate in seconds.
TEST_F(Hostile, MatchingOfHoursIsRefusedUntilForced)
{
    const std::string sample = std::string(ORVISK_SAMPLE_DIR) + "/sample.grd";
    const Outcome o = run_program(ORVISK_BATCH, dir, {"-t", sample, "-o", dir.file("r.csv"), sample}, "/dev/null",
                                  false, kBounds);
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(lines_in(o.err), 1u) << o.err;
    EXPECT_EQ(o.err.rfind("orvisk-batch: matching 34 objects against 1 template (the largest, sample.grd, 256 x 256 "
                          "samples) would take about ",
                          0),
              0u)
        << o.err;
    EXPECT_NE(o.err.find(" s on one processor here, more than the 120 s allowed; --force matches all the same\n"),
              std::string::npos)
        << o.err;
    EXPECT_FALSE(fs::exists(dir.file("r.csv")));
}

TEST_F(Hostile, OutputsThatAreNotRegularFilesAreRefused)
{
    const std::string report = dir.file("r.csv");
    const std::string link = dir.file("link.csv");
    ASSERT_EQ(symlink(report.c_str(), link.c_str()), 0);
    std::vector<std::vector<std::string>> refused{
        {"-t", templ, "-o", dir.path(), data},
        {"-t", templ, "-o", link, data},
        {"-t", templ, "-o", report, "--png", "data=" + report, data},
    };
    // A private device node (never a system one), where the system lets us make it.
    const std::string device = dir.file("full");
    const bool have_device = mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 7)) == 0;
    if (have_device) refused.push_back({"-t", templ, "-o", device, data});
    for (const std::vector<std::string>& args : refused) {
        const Outcome o = run_program(ORVISK_BATCH, dir, args, "/dev/null", false, kBounds);
        EXPECT_EQ(o.status, 2) << o.err;
    }
    struct stat info;
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_FALSE(fs::exists(report));
    if (have_device) {
        ASSERT_EQ(lstat(device.c_str(), &info), 0);
        EXPECT_TRUE(S_ISCHR(info.st_mode));
    }
}

// Past a file size limit every output fails: status 1, one line, and no file
// left behind, neither the output nor its temporary file.
TEST_F(Hostile, WritesPastAFileSizeLimitLeaveNothing)
{
    const RunLimits small{10, 0, 200};
    const std::string out = dir.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    for (const std::vector<std::string>& args : {
             std::vector<std::string>{"-t", templ, "-o", out + "/r.csv", data},
             std::vector<std::string>{"--save-plane", "flat=" + out + "/flat.kvla", data},
             std::vector<std::string>{"--png", "data=" + out + "/d.png", data},
         }) {
        const Outcome o = run_program(ORVISK_BATCH, dir, args, "/dev/null", false, small);
        EXPECT_EQ(o.signal, 0);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_EQ(lines_in(o.err), 1u) << o.err;
        EXPECT_TRUE(fs::is_empty(out)) << args[args.size() - 2];
    }
}


// A lattice whose planes cannot fit in the memory the run may have fails that
// file alone, with one line naming the size it would need, before its samples
// are read: the other files' rows make the combined outputs, nothing
// unfinished is left behind. (The file is sparse: 5000 x 5000 doubles.)
TEST_F(Hostile, LatticesBeyondMemoryFailTheirFileAlone)
{
    if (!kAddressSpaceBounded) GTEST_SKIP() << "a sanitizer build cannot bound its address space";
    const std::string in = dir.file("in");
    ASSERT_EQ(mkdir(in.c_str(), 0700), 0);
    std::ofstream(in + "/a.grd", std::ios::binary) << bytes_of(std::string(ORVISK_SAMPLE_DIR) + "/sample.grd");
    const std::string big = in + "/b.grd";
    const std::string header = dsbb(5000, 5000, 0, 1000, 0, 1000);
    std::ofstream(big, std::ios::binary) << header;
    ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(header.size() + 5000.0 * 5000 * sizeof(double))), 0);
    const std::string out = dir.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    const Outcome o = run_program(ORVISK_BATCH, dir,
                                  {"-t", std::string(ORVISK_SAMPLE_DIR) + "/round.kvla", "-o", out + "/all.csv", "--objects", out + "/objects.csv",
                                   "--failures", out + "/failed.txt", in},
                                  "/dev/null", false, kBounds);
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(lines_in(o.err), 2u) << o.err;  // the file's line and the summary
    EXPECT_NE(o.err.find(big + ": cannot read the data file: 5000 x 5000 samples need 2.2 GiB for 9 planes, more than the "),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("1 done, 1 failed"), std::string::npos) << o.err;
    EXPECT_EQ(bytes_of(out + "/failed.txt"), big + "\n");
    for (const char* table : {"/all.csv", "/objects.csv"}) {
        const std::string rows = bytes_of(out + table);
        EXPECT_GT(lines_in(rows), 1u) << table;
        EXPECT_NE(rows.find(in + "/a.grd,"), std::string::npos) << table;
        EXPECT_EQ(rows.find("b.grd"), std::string::npos) << table;
    }
    for (const auto& entry : fs::directory_iterator(out))
        EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << entry.path();
}

}  // namespace
