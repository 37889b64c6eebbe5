// orvisk-batch over a folder of generated files: the combined report against
// single runs, jobs and shards that never change a byte, a corrupt file among
// good ones, a killed run, a read-only output folder, resumed runs and the
// run record read back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BCGrid.h"
#include "ProgramRun.h"
#include "TempDir.h"
#include "Topo/TopoFile.h"

namespace fs = std::filesystem;

namespace {

// Standard input defaults to /dev/null, so a run that takes its file list from there sees an empty
// one unless a test passes a file. The last argument has the program run as an unprivileged user,
// which only the read-only folder test asks for.
Outcome run_batch(const TempDir& dir, const std::vector<std::string>& args, const std::string& input = "/dev/null",
                  bool as_nobody = false)
{
    return run_program(ORVISK_BATCH, dir, args, input, as_nobody);
}

// Sorted because directory_iterator gives entries in no fixed order. It also lists names that
// begin with a dot, so a test comparing the whole listing notices a temporary file left behind.
// Subfolders appear by name and are not entered.
std::vector<std::string> names_in(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A folder of three generated images (seeds 1..3, one in a subfolder), a
// truncated copy, and a file of no height format; the generator's templates.
class ArchiveFixture : public ::testing::Test {
protected:
    // Runs before each test. A failed ASSERT here keeps the test body from running, so no test
    // starts on a half-built archive.
    void SetUp() override
    {
        fs::create_directories(data + "/more");
        for (int seed = 1; seed <= 3; ++seed) {
            // This local out is the generator's folder for one seed and hides the member of the
            // same name until the loop ends; the create_directories after the loop makes the
            // member's folder.
            const std::string out = dir.file("seed" + std::to_string(seed));
            ASSERT_EQ(run_program(ORVISK_MAKE_SAMPLE, dir, {"--seed", std::to_string(seed), out}).status, 0);
            fs::copy_file(out + "/sample.grd",
                          seed == 3 ? data + "/more/c3.grd" : data + "/s" + std::to_string(seed) + ".grd");
        }
        // Half of a valid image keeps its beginning but lacks data, so it is found as a data file
        // and then fails to read. It sorts first in the archive, ahead of more/, s1 and s2, so an
        // early failure has to leave the later files alone.
        const std::string whole = readWholeFile(data + "/s1.grd");
        dir.write("archive/broken.grd", whole.substr(0, whole.size() / 2));
        // A CSV table lies among the images to show that the folder search passes over it: the
        // runs over the archive count 4 data files, three images and the broken one.
        fs::copy_file(dir.file("seed1/objects.csv"), data + "/objects.csv");
        // The templates stay in the generator's folder, outside the archive, so the search cannot
        // take them for data. Their order matters: the summary's count columns follow it,
        // round.kvla before rod.grd.
        templates = {"-t", dir.file("seed1/round.kvla"), "-t", dir.file("seed1/rod.grd")};
        fs::create_directories(out);
    }

    // Takes its arguments by value, so a caller's list, such as settings shared by several runs,
    // is unchanged by the insertion.
    std::vector<std::string> with_templates(std::vector<std::string> args) const
    {
        args.insert(args.begin(), templates.begin(), templates.end());
        return args;
    }

    // Must be declared before data and out: members are initialised in order of declaration, and
    // both paths are built from dir.
    TempDir dir;
    const std::string data = dir.file("archive");
    const std::string out = dir.file("out");
    std::vector<std::string> templates;
    // The data files in input order as the folder search finds them.
    std::vector<std::string> good() const { return {data + "/more/c3.grd", data + "/s1.grd", data + "/s2.grd"}; }
};

TEST_F(ArchiveFixture, CombinedReportIsTheSingleRunsWithAFileColumn)
{
    // The report with one job is the reference for the run with two jobs below. One failed file
    // gives exit status 1, yet the report is still written with the rows of the other files.
    const Outcome one_job =
        run_batch(dir, with_templates({"-j", "1", "-o", out + "/j1.csv", "--failures", out + "/failed.txt", data}));
    EXPECT_EQ(one_job.status, 1) << one_job.err;  // the broken file
    EXPECT_NE(one_job.err.find("orvisk-batch: " + data + "/broken.grd: cannot read the data file"), std::string::npos)
        << one_job.err;
    EXPECT_NE(one_job.err.find("4 data files: 3 done, 1 failed, 0 skipped; "), std::string::npos) << one_job.err;
    EXPECT_EQ(readWholeFile(out + "/failed.txt"), data + "/broken.grd\n");

    // The expected report is put together from runs over one file each: a File column ahead of the
    // ordinary header, then every row behind its file's path. The files come in input order, not
    // in the order they finish.
    std::string expected = "File,";
    for (const std::string& file : good()) {
        const Outcome single = run_batch(dir, with_templates({"-o", out + "/single.csv", file}));
        ASSERT_EQ(single.status, 0) << single.err;
        EXPECT_EQ(single.err, "");  // one data file: no summary, as before
        const std::string report = readWholeFile(out + "/single.csv");
        const std::size_t header_end = report.find('\n') + 1;
        // The string still equals its start value only for the first file, so the header is taken
        // once.
        if (expected == "File,") expected += report.substr(0, header_end);
        // Steps from row to row, keeping each line end in the copied piece. It relies on every
        // row, the last included, ending in one.
        for (std::size_t line = header_end; line < report.size();) {
            const std::size_t end = report.find('\n', line) + 1;
            expected += file + "," + report.substr(line, end - line);
            line = end;
        }
    }
    EXPECT_EQ(readWholeFile(out + "/j1.csv"), expected);

    // With two jobs the files may finish in another order, but the bytes must be the same as with
    // one.
    const Outcome two_jobs = run_batch(dir, with_templates({"-j", "2", "-o", out + "/j2.csv", data}));
    EXPECT_EQ(two_jobs.status, 1);
    EXPECT_EQ(readWholeFile(out + "/j2.csv"), expected);
}

// Rows of a single file's table behind the file's name, header dropped.
std::string rows_with_file(const std::string& table, const std::string& file)
{
    std::string rows;
    // Starts behind the first line end, which drops the header; a table with a header alone gives
    // an empty string.
    for (std::size_t line = table.find('\n') + 1; line < table.size();) {
        const std::size_t end = table.find('\n', line) + 1;
        rows += file + "," + table.substr(line, end - line);
        line = end;
    }
    return rows;
}

// The object table of a run over many files, the threshold heights in the
// summary and the record, and the levelling and threshold mode read back.
TEST_F(ArchiveFixture, ObjectTableOfManyFilesIsTheSingleTablesWithAFileColumn)
{
    const std::vector<std::string> settings = {"--level", "auto", "--threshold-mode", "nm", "--height-threshold",
                                               "1.5"};
    std::vector<std::string> args = with_templates(settings);
    // The literals are wrapped in std::string because a braced list in a range-for needs elements
    // of one type, and the paths beside them are strings already.
    for (const std::string& arg : {std::string("-o"), out + "/all.csv", std::string("--objects"), out + "/objects.csv"})
        args.push_back(arg);
    // The files are named one by one, which leaves the broken one out, so this run can end with
    // status 0.
    for (const std::string& file : good()) args.push_back(file);
    const Outcome many = run_batch(dir, args);
    ASSERT_EQ(many.status, 0) << many.err;
    EXPECT_NE(many.err.find("3 data files: 3 done, 0 failed, 0 skipped; "), std::string::npos);
    EXPECT_NE(many.err.find(" objects kept; threshold 1.5 nm; "), std::string::npos) << many.err;

    std::string expected;
    for (const std::string& file : good()) {
        std::vector<std::string> single = with_templates(settings);
        for (const std::string& arg :
             {std::string("-o"), out + "/one.csv", std::string("--objects"), out + "/one-objects.csv", file})
            single.push_back(arg);
        const Outcome one = run_batch(dir, single);
        ASSERT_EQ(one.status, 0) << one.err;
        const std::string table = readWholeFile(out + "/one-objects.csv");
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the table begins with these columns.
        ASSERT_EQ(table.rfind("Object_ID,X_nm,Y_nm,", 0), 0u) << table;
        if (expected.empty()) expected = "File," + table.substr(0, table.find('\n') + 1);
        expected += rows_with_file(table, file);
    }
    // More than three line ends means the header and at least three rows, so the comparison below
    // is not one of near-empty tables.
    EXPECT_GT(std::count(expected.begin(), expected.end(), '\n'), 3);
    EXPECT_EQ(readWholeFile(out + "/objects.csv"), expected);

    const std::string record = readWholeFile(out + "/all.csv.run.json");
    EXPECT_NE(record.find("\"level\": \"auto\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"threshold_mode\": \"nm\""), std::string::npos);
    EXPECT_NE(record.find("\"threshold_height\": 1.5"), std::string::npos);
    EXPECT_NE(record.find("\"objects\": \"" + out + "/objects.csv\""), std::string::npos);

    // The record's choices and height in nm come back with --config.
    std::vector<std::string> again = with_templates(
        {"--config", out + "/all.csv.run.json", "-o", out + "/again-report.csv", "--objects", out + "/again.csv"});
    for (const std::string& file : good()) again.push_back(file);
    // This command line names no levelling, threshold mode or height, so the tables agree only if
    // the record supplies auto, nm and 1.5.
    const Outcome replay = run_batch(dir, again);
    ASSERT_EQ(replay.status, 0) << replay.err;
    EXPECT_EQ(readWholeFile(out + "/again.csv"), expected);
}

TEST_F(ArchiveFixture, ShardsMergeIntoTheWholeRun)
{
    // The report of the whole archive is what the merged shards must reproduce byte for byte.
    // Status 1 comes from the broken file.
    ASSERT_EQ(run_batch(dir, with_templates({"-o", out + "/all.csv", data})).status, 1);
    std::vector<std::string> parts;
    // Shards are counted from 0, so three of them are 0/3, 1/3 and 2/3. The exit status is not
    // checked, because the shard that gets the broken file ends with a failure.
    for (int k = 0; k < 3; ++k) {
        const std::string part = out + "/part" + std::to_string(k) + ".csv";
        run_batch(dir, with_templates({"--shard", std::to_string(k) + "/3", "-o", part, data}));
        parts.push_back(part);
    }
    // Given out of order: the records say where each part's rows belong.
    std::vector<std::string> merge{"--merge", "-o", out + "/merged.csv", parts[2], parts[0], parts[1]};
    const Outcome merged = run_batch(dir, merge);
    ASSERT_EQ(merged.status, 0) << merged.err;
    EXPECT_EQ(readWholeFile(out + "/merged.csv"), readWholeFile(out + "/all.csv"));

    // A table whose first line is no report header must be turned down before the output is
    // created, so bad.csv may not exist afterwards.
    dir.write("out/other.csv", "Object_ID,X\n1,2\n");
    const Outcome mismatch = run_batch(dir, {"--merge", "-o", out + "/bad.csv", out + "/other.csv"});
    EXPECT_EQ(mismatch.status, 1);
    EXPECT_NE(mismatch.err.find("other.csv: its first line is not the header of a report"), std::string::npos)
        << mismatch.err;
    EXPECT_FALSE(fs::exists(out + "/bad.csv"));
}

// Damaged or ill-matched parts: one line saying what is wrong, exit 1, no output.
TEST_F(ArchiveFixture, MergeRefusesDamagedParts)
{
    std::vector<std::string> parts;
    for (int k = 0; k < 3; ++k) {
        const std::string part = out + "/part" + std::to_string(k) + ".csv";
        run_batch(dir, with_templates({"--shard", std::to_string(k) + "/3", "-o", part, data}));
        parts.push_back(part);
    }
    // The intact bytes of part 0 with its record, and of part 1's record, are kept in memory: the
    // cases damage these files and the loop puts them back after each one.
    const std::string text = readWholeFile(parts[0]), record = readWholeFile(parts[0] + ".run.json"),
                      second_record = readWholeFile(parts[1] + ".run.json");
    ASSERT_GT(text.size(), 200u);
    // Writes to a full path, replacing what is there. The stream is a temporary, so the file is
    // flushed and closed by the end of the statement, before the program reads it.
    auto put = [&](const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    };
    const std::string rows_field = "\"report_rows\": ";
    const std::size_t at = record.find(rows_field) + rows_field.size();
    // Swaps the row count in the record for 18446744073709551615, the largest unsigned 64-bit
    // number; adding anything to it in that type wraps round. The old value ends at the next comma
    // or line end, and the rest of the record stays.
    const std::string huge_rows =
        record.substr(0, at) + "18446744073709551615" + record.substr(record.find_first_of(",\n", at));
    // One way to spoil a merge: make changes the files on disk, parts is the list handed to
    // --merge, and says is a piece of the error message that must come out.
    struct Damage {
        const char* name;
        std::function<void()> make;
        std::vector<std::string> parts;
        const char* says;
    };
    // Each case is built to reach its own check. The row cut by 12 bytes gets its line end back,
    // so it passes the line-end check and fails on its field count against the header's 11. The
    // copy has another path, so it is caught by its inputs and not by its name. Leaving out part 1
    // leaves a gap that begins at input number 2.
    const std::vector<Damage> cases = {
        {"last row without its line end", [&] { put(parts[0], text.substr(0, text.size() - 1)); }, parts,
         "part0.csv: its last row has no line end"},
        {"a row cut short", [&] { put(parts[0], text.substr(0, text.size() - 12) + "\n"); }, parts,
         " fields, the header 11"},
        {"a part given twice", [] {}, {parts[0], parts[1], parts[2], parts[0]}, "are one part, given twice"},
        {"a copy of a part",
         [&] { put(out + "/copy.csv", text), put(out + "/copy.csv.run.json", record); },
         {parts[0], parts[1], parts[2], out + "/copy.csv"},
         "of the input is also in"},
        {"a part missing", [] {}, {parts[0], parts[2]}, "data files (the first is number 2): a part is missing"},
        {"a part without its record", [&] { fs::remove(parts[1] + ".run.json"); }, parts,
         "part1.csv has no run record"},
        {"rows past any count", [&] { put(parts[0] + ".run.json", huge_rows); }, parts,
         "part0.csv: its rows do not match its run record"},
    };
    for (const Damage& damage : cases) {
        SCOPED_TRACE(damage.name);
        damage.make();
        std::vector<std::string> args{"--merge", "-o", out + "/merged.csv"};
        args.insert(args.end(), damage.parts.begin(), damage.parts.end());
        const Outcome merged = run_batch(dir, args);
        EXPECT_EQ(merged.status, 1);
        EXPECT_NE(merged.err.find(damage.says), std::string::npos) << merged.err;
        // One line end in the whole error output means one message, with no second complaint
        // following from the first.
        EXPECT_EQ(std::count(merged.err.begin(), merged.err.end(), '\n'), 1) << merged.err;
        EXPECT_FALSE(fs::exists(out + "/merged.csv"));
        // Puts back the files a case may have changed, so the cases do not depend on their order.
        // The copy of part 0 stays on disk, but no later case lists it.
        put(parts[0], text);
        put(parts[0] + ".run.json", record);
        put(parts[1] + ".run.json", second_record);
    }

    // Out of memory is one line too (a million rows in 100 MiB of address space).
    if (kAddressSpaceBounded) {
        const std::string header = text.substr(0, text.find('\n') + 1);
        std::string rows;
        // A name and ten values make the 11 fields the header asks for. At 29 bytes a row, a
        // million rows come to about 29 MB.
        for (int r = 0; r < 1000000; ++r) rows += "d/s1.grd,1,1,1,1,1,1,1,1,1,1\n";
        put(out + "/huge.csv", header + rows);
        rows.clear();
        RunLimits limits;
        limits.seconds = 60;
        // The limit is in bytes: 100 shifted left by 20 bits is 104857600, or 100 MiB.
        limits.memory = 100u << 20;
        const Outcome starved = run_program(
            ORVISK_BATCH, dir, {"--merge", "-o", out + "/merged.csv", out + "/huge.csv"}, "/dev/null", false, limits);
        EXPECT_EQ(starved.status, 1);
        EXPECT_EQ(starved.err, "orvisk-batch: out of memory\n");
        EXPECT_FALSE(fs::exists(out + "/merged.csv"));
        fs::remove(out + "/huge.csv");
    }

    // The output of a merge is replaced only when it is a regular file.
    fs::create_directory(out + "/folder");
    // The link points to a file that does not exist. If the program followed it, elsewhere.csv
    // would appear, which is checked after the loop.
    fs::create_symlink(out + "/elsewhere.csv", out + "/link.csv");
    ASSERT_EQ(mkfifo((out + "/fifo").c_str(), 0600), 0);
    for (const std::string& target : {out + "/folder", out + "/link.csv", out + "/fifo"}) {
        // Status 2 marks a refused argument, as opposed to 1 for a merge that failed. The check
        // has to come before the output is opened: a run that opened the FIFO for writing would
        // wait for a reader.
        const Outcome refused = run_batch(dir, {"--merge", "-o", target, parts[0]});
        EXPECT_EQ(refused.status, 2) << refused.err;
        EXPECT_NE(refused.err.find("is not a regular file"), std::string::npos) << refused.err;
    }
    EXPECT_FALSE(fs::exists(out + "/elsewhere.csv"));
}

TEST_F(ArchiveFixture, InputsFromListsFoldersAndExtensions)
{
    // --ext narrows the folder search; a listed path is taken as it is.
    dir.write("list.txt", data + "/s2.grd\r\n\n" + data + "/more\n");
    // The name - reads the list from standard input, which is list.txt here. The list has a CRLF
    // line end, an empty line and a folder; the first must not leave a carriage return in the
    // path, the second is passed over and the third is searched for c3.grd.
    const Outcome listed =
        run_batch(dir, with_templates({"-o", out + "/l.csv", "--files-from", "-"}), dir.file("list.txt"));
    EXPECT_EQ(listed.status, 0) << listed.err;
    const std::string report = readWholeFile(out + "/l.csv");
    // The list's order is kept: s2 comes before more/c3, the reverse of what a search of the whole
    // folder gives.
    EXPECT_LT(report.find("\n" + data + "/s2.grd,"), report.find("\n" + data + "/more/c3.grd,"));

    // The archive holds only .grd and .csv files, so nothing matches kvla. Finding no data counts
    // as a failed run with status 1, not as a usage error.
    const Outcome none = run_batch(dir, {"--ext", "kvla", data});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("no data file found"), std::string::npos);
}

// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
// The arguments use the words DATA and OUT for folders, because the table is built before any
// fixture has its temporary folder.
struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    const char* message;
};

// GoogleTest finds this overload through the type's namespace and prints the case's name in place
// of the raw bytes of the struct.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class ArchiveUsage : public ArchiveFixture, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(ArchiveUsage, IsRefusedBeforeAnythingIsWritten)
{
    std::vector<std::string> args;
    // Copied, not referenced, because the word is replaced in place while the case itself is
    // const. Only a word at the start of an argument is replaced: OUT//r.csv becomes the output
    // folder's path followed by //r.csv.
    for (std::string arg : GetParam().args) {
        for (const auto& [word, path] :
             {std::make_pair(std::string("DATA"), data), std::make_pair(std::string("OUT"), out)})
            if (arg.compare(0, word.size(), word) == 0) arg = path + arg.substr(word.size());
        args.push_back(arg);
    }
    const Outcome outcome = run_batch(dir, args);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find(GetParam().message), std::string::npos) << outcome.err;
    // The listing covers names with a leading dot, so not even a temporary file may have been
    // created before the refusal.
    EXPECT_TRUE(names_in(out).empty());
}

// In TwoFilesOneOutput the files s1 and s2 share a folder, so {dir}.png gives both the same name.
// Shard 2/2 is out of range because two shards are 0/2 and 1/2. The last three cases spell one
// path in two ways, through a dot, a doubled slash and a parent folder, so comparing the strings
// as given would not find the clash.
INSTANTIATE_TEST_SUITE_P(
    Arguments, ArchiveUsage,
    ::testing::Values(
        UsageCase{"OneNameForEveryFile", {"--png", "data=OUT/d.png", "DATA"}, "put {name} or {dir}"},
        UsageCase{"TwoFilesOneOutput", {"--png", "data=OUT/{dir}.png", "DATA"}, "is written for both"},
        UsageCase{"OutputOverAnInput", {"--save-plane", "flat={dir}/{name}.grd", "DATA"}, "would overwrite the input"},
        UsageCase{"ShardPastItsCount", {"--shard", "2/2", "DATA"}, "--shard: expected K/N"},
        UsageCase{"NoJobs", {"-j", "0", "DATA"}, "--jobs: expected 1 .. 1024"},
        UsageCase{"MergeWithoutReport", {"--merge", "a.csv"}, "needs --report"},
        UsageCase{"OneFileThroughDot", {"-o", "OUT/r.csv", "--objects", "OUT/./r.csv", "DATA"}, "are one file"},
        UsageCase{"OneFileThroughSlashes", {"-o", "OUT//r.csv", "--failures", "OUT/r.csv", "DATA"}, "are one file"},
        UsageCase{"OneFileThroughParent", {"-o", "OUT/r.csv", "--record", "OUT/../out/r.csv", "DATA"}, "are one file"}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

TEST_F(ArchiveFixture, KilledRunLeavesNoPartialOutputAndTheOldReport)
{
    // An earlier report lies under the output's name, so the test can tell a report left alone
    // from one that was emptied or half replaced. The run needs --force, since steps this fine are
    // otherwise refused as too slow.
    dir.write("out/all.csv", "the report of an earlier run\n");
    // Fine steps make the matching take minutes; the run is killed long before.
    const pid_t pid =
        start_program(ORVISK_BATCH, dir,
                      with_templates({"-j", "2", "--force", "--angle-step", "1", "--pixel-step", "0.25", "-o",
                                      out + "/all.csv", "--png", "bestfit=" + out + "/{name}.png", data}));
    // A name containing .part shows that the run has begun an output under a temporary name, which
    // is the state the signal has to meet.
    auto has_partial = [&] {
        for (const std::string& name : names_in(out))
            if (name.find(".part") != std::string::npos) return true;
        return false;
    };
    // Looks every 20 ms, up to 300 times, so it waits about 6 seconds at most and goes on as soon
    // as a partial file appears.
    for (int wait = 0; wait < 300 && !has_partial(); ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(has_partial());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid, SIGTERM);
    const Outcome killed = finish_program(pid, dir);
    // The process must end by the signal itself, not by an ordinary exit, so clearing away the
    // partial files may not swallow it.
    EXPECT_EQ(killed.signal, SIGTERM);
    EXPECT_EQ(names_in(out), std::vector<std::string>{"all.csv"});
    EXPECT_EQ(readWholeFile(out + "/all.csv"), "the report of an earlier run\n");
}

TEST_F(ArchiveFixture, ReadOnlyOutputFolderFailsEveryFileAndWritesNothing)
{
    // Readable to the unprivileged user the run takes when the tests run as root.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
        chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
    // The recursive listing leaves out the folder it starts from, so the top folder is opened to
    // other users separately.
    chmod(dir.path().c_str(), 0755);
    // Without write permission the folder can still be listed and entered, but no file can be
    // created in it. Root is not bound by these bits, hence the unprivileged user.
    chmod(out.c_str(), 0555);
    const Outcome outcome =
        run_batch(dir, with_templates({"--png", "data=" + out + "/{name}.png", data}), "/dev/null", true);
    // Made writable again before the checks, so the folder does not stay locked whatever they
    // find.
    chmod(out.c_str(), 0755);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find(data + "/s1.grd: cannot write " + out + "/s1.png: Permission denied"), std::string::npos)
        << outcome.err;
    // All four fail: three images because their PNG cannot be created, and the broken file because
    // it cannot be read.
    EXPECT_NE(outcome.err.find("0 done, 4 failed"), std::string::npos) << outcome.err;
    EXPECT_TRUE(names_in(out).empty());
}

TEST_F(ArchiveFixture, ImplausibleTemplateStopsItsFileUnlessForced)
{
    // The same template claimed at 400 nm per pixel: 100 times the data's.
    const std::string round = dir.file("seed1/round.kvla"), huge = dir.file("huge.grd");
    BCGrid grid;
    TopoFile topo;
    ASSERT_NE(grid.loadFile(round.c_str(), topo), nullptr);
    // Only the extent grows, by 100 from the same lower corner, while the number of pixels stays.
    // The pixel size therefore goes from 4 to 400 nm and the template becomes larger than the
    // whole image.
    grid.max_x = grid.min_x + (grid.max_x - grid.min_x) * 100.0;
    grid.max_y = grid.min_y + (grid.max_y - grid.min_y) * 100.0;
    FILE* file = fopen(huge.c_str(), "wb");
    ASSERT_EQ(grid.writeBinaryFile(file, grid.firstPlane()), 0);
    fclose(file);

    const Outcome refused = run_batch(dir, {"-t", huge, "-o", out + "/r.csv", data + "/s1.grd"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("template huge.grd is "), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("(pixel size 400 x 400, the data's 4 x 4), larger than the 256 x 256 data"),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(fs::exists(out + "/r.csv"));

    // The ordinary templates pass the size check, so here the estimated running time is what stops
    // the file. These are the steps that the killed run gets through with --force.
    const Outcome steps = run_batch(
        dir, with_templates({"--angle-step", "1", "--pixel-step", "0.25", "-o", out + "/r.csv", data + "/s1.grd"}));
    EXPECT_EQ(steps.status, 1);
    EXPECT_NE(steps.err.find("times as long as at the default steps; --force"), std::string::npos) << steps.err;
}

TEST_F(ArchiveFixture, SkipExistingResumesWhereARunStopped)
{
    const std::vector<std::string> args = with_templates(
        {"--skip-existing", "-o", out + "/{name}.csv", "--png", "flattened=" + out + "/{name}.png", data});
    ASSERT_EQ(run_batch(dir, args).status, 1);
    // Only the PNG goes and s2.csv stays: a file is skipped only when all its outputs are there,
    // so s2 has to be done again.
    fs::remove(out + "/s2.png");  // as if the run had stopped before this file
    const auto untouched = fs::last_write_time(out + "/s1.csv");
    const Outcome resumed = run_batch(dir, args);
    // The counts add up to four: s2 is done again, the broken file is tried and fails again, and
    // s1 and c3 are skipped.
    EXPECT_NE(resumed.err.find("4 data files: 1 done, 1 failed, 2 skipped"), std::string::npos) << resumed.err;
    EXPECT_TRUE(fs::exists(out + "/s2.png"));
    // An unchanged modification time shows that the skipped file's report was not rewritten, even
    // with the same bytes.
    EXPECT_EQ(fs::last_write_time(out + "/s1.csv"), untouched);
}

TEST_F(ArchiveFixture, SkipExistingKeepsEveryRowOfTheCombinedOutputs)
{
    const std::vector<std::string> plain = with_templates(
        {"-o", out + "/all.csv", "--objects", out + "/objects.csv", "--png", "flattened=" + out + "/{name}.png", data});
    std::vector<std::string> resume = plain;
    // The resumed run differs from the plain one by this option alone, so its combined outputs can
    // be compared byte for byte.
    resume.insert(resume.begin(), "--skip-existing");
    ASSERT_EQ(run_batch(dir, plain).status, 1);  // the broken file
    const std::string report = readWholeFile(out + "/all.csv"), table = readWholeFile(out + "/objects.csv");
    ASSERT_GT(std::count(report.begin(), report.end(), '\n'), 10);

    // A run without row stores gave nothing to pass over: every file again.
    const Outcome again = run_batch(dir, resume);
    // The PNG files exist already, but a combined report also needs the rows of the skipped files.
    // With none stored yet, the three good files are analysed in full.
    EXPECT_NE(again.err.find("4 data files: 3 done, 1 failed, 0 skipped"), std::string::npos) << again.err;
    // The run before has stored its rows, so now the three good files are skipped and the report
    // and object table are rebuilt from the stores.
    const Outcome skipped = run_batch(dir, resume);
    EXPECT_NE(skipped.err.find("4 data files: 0 done, 1 failed, 3 skipped"), std::string::npos) << skipped.err;
    EXPECT_EQ(readWholeFile(out + "/all.csv"), report);
    EXPECT_EQ(readWholeFile(out + "/objects.csv"), table);

    // Stopped before one file: that file again, the others' rows from their stores;
    // a temporary file of a killed run is cleared away, one a live run holds stays.
    fs::remove(out + "/s2.png");
    dir.write("out/.orvisk-Ab12Cd.part", "left by a killed run");
    // The test holds an exclusive lock on this file through the open descriptor, as a live run
    // would, and the lock lasts until close. So the descriptor must stay open while the program
    // runs. The other temporary file has no lock and counts as abandoned.
    const int held = open(dir.write("out/.orvisk-Xy34Zw.part", "held").c_str(), O_RDONLY);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const Outcome resumed = run_batch(dir, resume);
    close(held);
    EXPECT_NE(resumed.err.find("4 data files: 1 done, 1 failed, 2 skipped"), std::string::npos) << resumed.err;
    EXPECT_NE(resumed.err.find("removed 1 temporary file left in " + out + " by an interrupted run"), std::string::npos)
        << resumed.err;
    EXPECT_FALSE(fs::exists(out + "/.orvisk-Ab12Cd.part"));
    EXPECT_TRUE(fs::exists(out + "/.orvisk-Xy34Zw.part"));
    EXPECT_EQ(readWholeFile(out + "/all.csv"), report);
    EXPECT_EQ(readWholeFile(out + "/objects.csv"), table);

    // A store cut short is no store: its file is analysed again.
    std::string store;
    // Any store will do, so it does not matter which one the listing gives last.
    for (const auto& entry : fs::directory_iterator(out + "/.all.csv.rows")) store = entry.path().string();
    ASSERT_FALSE(store.empty());
    const std::string rows = readWholeFile(store);
    // TempDir's write takes a path relative to its folder, so the folder's path and the slash
    // after it are cut off. The store loses its last 3 bytes.
    dir.write(store.substr(dir.path().size() + 1), rows.substr(0, rows.size() - 3));
    const Outcome cut = run_batch(dir, resume);
    EXPECT_NE(cut.err.find("4 data files: 1 done, 1 failed, 2 skipped"), std::string::npos) << cut.err;
    EXPECT_EQ(readWholeFile(out + "/all.csv"), report);
}

TEST_F(ArchiveFixture, RowsThatCannotBeWrittenLeaveTheCombinedReportAsItWas)
{
    const std::vector<std::string> args =
        with_templates({"-o", out + "/all.csv", "--failures", out + "/failed.txt", data});
    ASSERT_EQ(run_batch(dir, args).status, 1);  // the broken file
    const std::string report = readWholeFile(out + "/all.csv"), record = readWholeFile(out + "/all.csv.run.json");
    // Room for the header and the failure list, not for one file's rows.
    RunLimits limits;
    limits.seconds = 120;
    // No file the run writes may grow beyond 2048 bytes. The first run had no such limit, so a
    // complete report and record exist to compare with.
    limits.file_size = 2048;
    const Outcome limited = run_program(ORVISK_BATCH, dir, args, "/dev/null", false, limits);
    EXPECT_EQ(limited.status, 1);
    EXPECT_NE(limited.err.find(out + "/all.csv not written: the rows of 3 data files could not be written"),
              std::string::npos)
        << limited.err;
    // Files whose analysis worked but whose rows were lost are counted apart from failed ones: 0
    // done, 1 failed and 3 not written make the four.
    EXPECT_NE(limited.err.find("4 data files: 0 done, 1 failed, 0 skipped, 3 not written"), std::string::npos)
        << limited.err;
    // Report and record must stay a pair from the same run: replacing only one would leave a
    // record that does not describe its report. The failure list is an output of its own and is
    // still written.
    EXPECT_EQ(readWholeFile(out + "/all.csv"), report);
    EXPECT_EQ(readWholeFile(out + "/all.csv.run.json"), record);
    EXPECT_EQ(readWholeFile(out + "/failed.txt"), data + "/broken.grd\n");
    // The full listing also shows that no temporary file and no row store is left behind.
    EXPECT_EQ(names_in(out), (std::vector<std::string>{"all.csv", "all.csv.run.json", "failed.txt"}));
}

TEST_F(ArchiveFixture, AnImageWithNoObjectIsAResult)
{
    // A blank control: the first image levelled to nothing.
    BCGrid grid;
    TopoFile topo;
    ASSERT_NE(grid.loadFile((data + "/s1.grd").c_str(), topo), nullptr);
    BCPlane* plane = grid.firstPlane();
    // A flat image at height 0 has nothing above any background, so no object can be found, while
    // its size and scale remain those of a real image.
    for (int y = 0; y < grid.num_y; ++y)
        for (int x = 0; x < grid.num_x; ++x) plane->setValue(x, y, 0.0f);
    FILE* file = fopen((data + "/blank.grd").c_str(), "wb");
    ASSERT_EQ(grid.writeBinaryFile(file, plane), 0);
    fclose(file);
    const std::vector<std::string> args =
        with_templates({"--skip-existing", "--failures", out + "/failed.txt", "-o", out + "/all.csv", "--objects",
                        out + "/{name}-objects.csv", "--png", "flattened=" + out + "/{name}.png", data + "/blank.grd",
                        data + "/s2.grd"});
    const Outcome first = run_batch(dir, args);
    EXPECT_EQ(first.status, 0) << first.err;
    // The image without objects counts among the 2 done, and the last figure only says how many of
    // those were empty.
    EXPECT_NE(first.err.find("2 data files: 2 done, 0 failed, 0 skipped, 1 with no objects;"), std::string::npos)
        << first.err;
    EXPECT_EQ(readWholeFile(out + "/failed.txt"), "");
    const std::string objects = readWholeFile(out + "/blank-objects.csv");
    EXPECT_EQ(std::count(objects.begin(), objects.end(), '\n'), 1) << objects;  // the header alone
    EXPECT_TRUE(fs::exists(out + "/blank.png"));
    const std::string report = readWholeFile(out + "/all.csv");
    // An empty image adds no rows to the combined report, so its path does not occur there; its
    // own object table with a header alone is the sign that it was analysed.
    EXPECT_EQ(report.find(data + "/blank.grd"), std::string::npos);
    EXPECT_NE(report.find(data + "/s2.grd"), std::string::npos);

    const Outcome again = run_batch(dir, args);
    EXPECT_EQ(again.status, 0) << again.err;
    // The blank image is skipped too: having no rows is a stored result and not a reason to
    // analyse it again.
    EXPECT_NE(again.err.find("2 data files: 0 done, 0 failed, 2 skipped;"), std::string::npos) << again.err;
    EXPECT_EQ(readWholeFile(out + "/all.csv"), report);
}

// Fields of a CSV row (commas inside quotes belong to a field).
std::size_t fields(const std::string& row)
{
    // Starts at 1 because a row has one field more than it has separating commas: a,"b,c",d has
    // two outside quotes and so 3 fields. A doubled quote inside a field flips the state twice and
    // changes nothing.
    std::size_t count = 1;
    bool quoted = false;
    for (const char c : row) {
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted) ++count;
    }
    return count;
}

// The per-image summary has a row for every data file in input order: the
// files with objects, a blank one and a broken one; its template counts add
// up to the objects kept, and a resumed run gives the same bytes.
TEST_F(ArchiveFixture, SummaryHasARowForEveryFile)
{
    BCGrid grid;
    TopoFile topo;
    ASSERT_NE(grid.loadFile((data + "/s1.grd").c_str(), topo), nullptr);
    for (int y = 0; y < grid.num_y; ++y)
        for (int x = 0; x < grid.num_x; ++x) grid.firstPlane()->setValue(x, y, 0.0f);
    FILE* file = fopen((data + "/blank.grd").c_str(), "wb");
    ASSERT_EQ(grid.writeBinaryFile(file, grid.firstPlane()), 0);
    fclose(file);
    const std::vector<std::string> args = with_templates(
        {"--skip-existing", "-o", out + "/all.csv", "--summary", out + "/summary.csv", "--objects",
         out + "/{name}-objects.csv", data});
    const Outcome first = run_batch(dir, args);
    EXPECT_EQ(first.status, 1) << first.err;  // the broken file
    const std::string summary = readWholeFile(out + "/summary.csv");
    std::vector<std::string> rows;
    std::stringstream lines(summary);
    for (std::string line; std::getline(lines, line);) rows.push_back(line);
    // The header and five data files: the blank image, the broken file, c3, s1 and s2.
    ASSERT_EQ(rows.size(), 6u) << summary;
    EXPECT_EQ(rows[0].rfind("File,Status,Reason,Width_px,", 0), 0u) << rows[0];
    EXPECT_NE(rows[0].find(",Count_round.kvla,Count_rod.grd,Sa_nm,"), std::string::npos) << rows[0];
    EXPECT_NE(rows[0].find(",Channel,Units,Level,"), std::string::npos) << rows[0];
    EXPECT_NE(rows[0].find(",Ssk_substrate,Sku_substrate"), std::string::npos) << rows[0];
    // Input order is by path, so blank and broken come before the subfolder more, and s1 and s2
    // follow.
    const std::string order[] = {"/blank.grd,no objects,", "/broken.grd,failed,", "/more/c3.grd,done,",
                                 "/s1.grd,done,", "/s2.grd,done,"};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(rows[i + 1].rfind(data + order[i], 0), 0u) << rows[i + 1];
        // A failed file has the same number of fields as the header, so the columns stay aligned
        // even where there are no values.
        EXPECT_EQ(fields(rows[i + 1]), fields(rows[0])) << rows[i + 1];
    }
    EXPECT_NE(rows[2].find("cut short"), std::string::npos) << rows[2];
    // Objects kept and their classes: the two template counts add up.
    std::vector<std::string> cells;
    // This is the row of c3.grd. It is split at every comma, quoted or not, so the positions below
    // hold only while no field before them contains one.
    std::stringstream row(rows[3]);
    for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
    ASSERT_GE(cells.size(), 27u);
    EXPECT_EQ(cells[11], "nm");  // Units
    EXPECT_GT(std::stoi(cells[16]), 0);
    // Columns 25 and 26 are the counts for the two templates and column 16 is the objects kept:
    // each kept object belongs to exactly one template.
    EXPECT_EQ(std::stoi(cells[25]) + std::stoi(cells[26]), std::stoi(cells[16])) << rows[3];

    const Outcome again = run_batch(dir, args);
    // The blank image is among the four skipped; only the broken file is tried again.
    EXPECT_NE(again.err.find("4 skipped"), std::string::npos) << again.err;
    EXPECT_EQ(readWholeFile(out + "/summary.csv"), summary);
}

TEST_F(ArchiveFixture, AnOutputNameOfAnyLegalLengthIsWritten)
{
    // 251 letters and the 4 bytes of .png make 255, the usual limit for one file name. A temporary
    // name formed by adding to the output's name would go over it.
    const std::string name = std::string(251, 'n') + ".png";  // 255 bytes
    const Outcome outcome = run_batch(dir, {"--png", "data=" + out + "/" + name, data + "/s1.grd"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_TRUE(fs::exists(out + "/" + name));
}

TEST_F(ArchiveFixture, DataFileNamesAreShownEscaped)
{
    // The name holds an escape sequence that clears a terminal and a bell character. Neither may
    // reach the error output as a raw byte; each has to appear as the four characters of its \x
    // form.
    const std::string named = data + "/bad\x1b[2J\x07name.grd";
    dir.write(named.substr(dir.path().size() + 1), "not a height file at all");
    const Outcome outcome = run_batch(dir, {"--png", "data=" + out + "/{name}.png", named, data + "/s1.grd"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err.find('\x1b'), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.find('\x07'), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find(data + "/bad\\x1b[2J\\x07name.grd: "), std::string::npos) << outcome.err;
}

TEST_F(ArchiveFixture, ConfigRefusesWhatTheCommandLineRefuses)
{
    // The points are three x,y pairs: (1, 1), (200, 1) and (1, 200). This run is accepted, so its
    // record is a valid base and each case below spoils one field of it.
    ASSERT_EQ(
        run_batch(dir, {"--substrate-points", "1,1,200,1,1,200", "--record", out + "/r.json", data + "/s1.grd"}).status,
        0);
    const std::string record = readWholeFile(out + "/r.json");
    const std::string points = "\"substrate_points\": [";
    ASSERT_NE(record.find(points), std::string::npos) << record;
    // Returns a copy of the record with one field's value replaced. A comma ends the old value
    // only outside all brackets, so in [[1, 1], [200, 1]] the inner commas are passed over and the
    // whole list goes.
    auto with = [&](const std::string& field, const std::string& value) {
        const std::size_t at = record.rfind("\"" + field + "\": ");  // the run's, after those of its files
        std::size_t end = at;
        for (int depth = 0; end < record.size(); ++end) {  // past the value, nested brackets included
            const char c = record[end];
            if (c == '[' || c == '{') ++depth;
            if (c == ']' || c == '}') --depth;
            if (depth == 0 && c == ',' && end > at) break;
        }
        return record.substr(0, at) + "\"" + field + "\": " + value + record.substr(end);
    };
    // 4294967297 is 2^32 + 1 and would become 1 in a 32-bit int, turning into the valid point (1,
    // 1), so the range must be checked before the number is narrowed. 2000000 fits an int but lies
    // outside the allowed range.
    const struct {
        const char* name;
        std::string text;
        const char* says;
    } cases[] = {
        {"point past int", with("substrate_points", "[[4294967297, 1], [200, 1], [1, 200]]"), "substrate_points are"},
        {"point past reach", with("substrate_points", "[[2000000, 1], [200, 1], [1, 200]]"), "-1000000 .. 1000000"},
        {"points as text", with("substrate_points", "\"1,1,200,1,1,200\""), "substrate_points are not pairs"},
        {"settings as a number", with("settings", "5"), "settings is not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Makes sure that the replacement changed something; an unaltered record would be accepted
        // and test nothing.
        ASSERT_NE(c.text, record);
        dir.write("out/bad.json", c.text);
        const Outcome outcome = run_batch(dir, {"--config", out + "/bad.json", data + "/s1.grd"});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.err.find(c.says), std::string::npos) << outcome.err;
    }
}

TEST_F(ArchiveFixture, RecordGivesBackItsSettingsAndOptionsWin)
{
    const std::vector<std::string> first = with_templates({"--height-threshold", "0.35", "--angle-step", "20", "-o",
                                                           out + "/first.csv", data + "/s1.grd", data + "/s2.grd"});
    ASSERT_EQ(run_batch(dir, first).status, 0);
    const std::string record = readWholeFile(out + "/first.csv.run.json");
    EXPECT_NE(record.find("\"height_threshold\": 0.35"), std::string::npos) << record;
    EXPECT_NE(record.find("\"sha256\": \""), std::string::npos);

    // The templates are given again, but the threshold and angle step are not, so equal reports
    // mean that 0.35 and 20 came from the record.
    const Outcome again = run_batch(dir, with_templates({"--config", out + "/first.csv.run.json", "-o",
                                                         out + "/again.csv", data + "/s1.grd", data + "/s2.grd"}));
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(readWholeFile(out + "/again.csv"), readWholeFile(out + "/first.csv"));

    // An option on the command line wins over the record: the angle step goes from 20 to 10, while
    // the threshold, not given here, stays at the recorded 0.35.
    const Outcome overridden = run_batch(dir, with_templates({"--config", out + "/first.csv.run.json", "--angle-step",
                                                              "10", "--record", out + "/r.json", data + "/s1.grd"}));
    ASSERT_EQ(overridden.status, 0) << overridden.err;
    const std::string second = readWholeFile(out + "/r.json");
    EXPECT_NE(second.find("\"angle_step\": 10"), std::string::npos) << second;
    EXPECT_NE(second.find("\"height_threshold\": 0.35"), std::string::npos);
}

}  // namespace
