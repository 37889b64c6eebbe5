// The HTML report of orvisk-batch (--html DIR): outside text escaped, every
// page and picture it links present in the folder and nothing fetched from
// elsewhere, pages of at most kFilesPerIndexPage files, and the usage errors.
// What a browser makes of it is tested in tests/browser.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ProgramRun.h"
#include "TempDir.h"
#include "html_report.h"

namespace {

struct EscapeCase {
    const char* name;
    std::string raw;
    std::string shown;
};

TEST(HtmlText, EscapesMarkupAndShowsBytesThatAreNotUtf8AsText)
{
    const std::vector<EscapeCase> cases = {
        {"script", "<script>alert(1)</script>.grd", "&lt;script&gt;alert(1)&lt;/script&gt;.grd"},
        {"quotes and ampersand", "a\"b'c&d", "a&quot;b&#39;c&amp;d"},
        {"an entity stays text", "&amp;", "&amp;amp;"},
        {"bytes that are not UTF-8", "x\xff\xfe.grd", "x\\xff\\xfe.grd"},
        {"overlong slash", "a\xc0\xaf", "a\\xc0\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"cut short at the end", "nm\xc2", "nm\\xc2"},
        {"terminal escape", "\x1b[31mred", "\\x1b[31mred"},
        {"UTF-8 kept", "µm² Ångström 日本", "µm² Ångström 日本"},
    };
    for (const EscapeCase& c : cases) EXPECT_EQ(html_text(c.raw), c.shown) << c.name;
}

TEST(HtmlReport, IndexPagesHoldTwoHundredFilesEach)
{
    EXPECT_EQ(index_page_name(0), "index.html");
    EXPECT_EQ(index_page_name(kFilesPerIndexPage - 1), "index.html");
    EXPECT_EQ(index_page_name(kFilesPerIndexPage), "index-2.html");
    std::vector<ReportFile> files;
    for (std::size_t i = 0; i < 2 * kFilesPerIndexPage + 1; ++i)
        files.push_back(unanalysed_report_file(i, "f" + std::to_string(i) + ".grd", "failed", "cut short", ""));
    ReportRun run;
    std::vector<std::string> names;
    std::vector<std::size_t> rows;
    for (const auto& page : build_run_pages(run, files)) {
        if (page.first.rfind("index", 0) != 0) continue;
        names.push_back(page.first);
        std::size_t count = 0;
        for (std::size_t at = page.second.find("<tr><td"); at != std::string::npos;
             at = page.second.find("<tr><td", at + 1))
            ++count;
        rows.push_back(count);
        EXPECT_NE(page.second.find("401 failed"), std::string::npos) << page.first;
        EXPECT_NE(page.second.find("href=\"index-3.html\""), std::string::npos) << page.first;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"index.html", "index-2.html", "index-3.html"}));
    EXPECT_EQ(rows, (std::vector<std::size_t>{200, 200, 1}));
}

// A file of `count` objects whose values are in `unit`.
ReportFile file_in_unit(std::size_t order, const std::string& unit, std::size_t count)
{
    ReportFile file;
    file.order = order;
    file.summary.file = "f" + std::to_string(order) + ".grd";
    file.summary.analysed = true;
    file.summary.height_unit = unit;
    for (std::size_t i = 0; i < count; ++i) {
        ReportObject object;
        object.label = static_cast<int>(i);
        object.area = 10.0 + i;
        object.max_height = 1.0 + i;
        object.volume = 5.0 + i;
        object.feret = 3.0 + i;
        file.objects.push_back(object);
    }
    return file;
}

// Heights and volumes are histogrammed in their files' unit, each unit apart;
// areas and Feret diameters (lengths in any channel) over every object.
TEST(HtmlReport, HistogramsNameTheChannelsUnit)
{
    struct UnitCase {
        const char* name;
        std::vector<ReportFile> files;
        std::vector<std::string> headings;  // "title (objects)" in page order
    };
    const std::vector<UnitCase> cases = {
        {"heights", {file_in_unit(0, "nm", 2)},
         {"Area (nm²) 2", "Maximum height (nm) 2", "Volume (nm³) 2", "Feret diameter (nm) 2"}},
        {"phase", {file_in_unit(0, "deg", 3)},
         {"Area (nm²) 3", "Maximum height (deg) 3", "Volume (deg·nm²) 3", "Feret diameter (nm) 3"}},
        {"phase, then heights and a file without objects",
         {file_in_unit(0, "deg", 3), file_in_unit(1, "V", 0), file_in_unit(2, "nm", 2), file_in_unit(3, "deg", 1)},
         {"Area (nm²) 6", "Maximum height (deg) 4", "Volume (deg·nm²) 4", "Maximum height (nm) 2", "Volume (nm³) 2",
          "Feret diameter (nm) 6"}},
        {"a unit to escape", {file_in_unit(0, "<b>", 1)},
         {"Area (nm²) 1", "Maximum height (&lt;b&gt;) 1", "Volume (&lt;b&gt;·nm²) 1", "Feret diameter (nm) 1"}},
    };
    for (const UnitCase& c : cases) {
        std::string stats;
        for (const auto& page : build_run_pages(ReportRun(), c.files))
            if (page.first == "stats.html") stats = page.second;
        // Each heading with the object count of its first ("all") histogram.
        const std::regex section("<h2>([^<]*)</h2>\n<div class=\"hists\">\n<svg[^\n]*\n<text[^>]*>all \\((\\d+)\\)");
        std::vector<std::string> headings;
        for (auto m = std::sregex_iterator(stats.begin(), stats.end(), section); m != std::sregex_iterator(); ++m)
            headings.push_back((*m)[1].str() + " " + (*m)[2].str());
        EXPECT_EQ(headings, c.headings) << c.name;
    }
}

Outcome run_batch(const TempDir& dir, const std::vector<std::string>& args)
{
    return run_program(ORVISK_BATCH, dir, args);
}

// Every src and href of every page, relative to the page.
std::vector<std::pair<std::string, std::string>> links_of_pages(const std::string& folder)
{
    std::vector<std::pair<std::string, std::string>> links;
    const std::regex link("(?:src|href)=\"([^\"]*)\"");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.path().extension() != ".html") continue;
        const std::string text = readWholeFile(entry.path().string());
        for (auto m = std::sregex_iterator(text.begin(), text.end(), link); m != std::sregex_iterator(); ++m)
            links.emplace_back(entry.path().string(), (*m)[1].str());
    }
    return links;
}

// Data files named to break pages that do not escape, one file that cannot be
// read, all in one folder: the report shows each name as text, links only
// files inside its folder, and names the failed file with its reason.
TEST(HtmlReportRun, HostileNamesAppearAsTextAndEveryLinkStaysInTheFolder)
{
    TempDir dir;
    const std::string data = dir.file("data");
    std::filesystem::create_directory(data);
    const std::string sample = std::string(ORVISK_SAMPLE_DIR) + "/sample.grd";
    // The slash of "</script>" makes a folder of the name's first part.
    std::filesystem::create_directory(data + "/<script>alert(1)<");
    const std::vector<std::string> names = {"<script>alert(1)</script>.grd", "q\"uo'te & amp.grd", "bad\xff\xfe.grd"};
    for (const std::string& name : names) std::filesystem::copy_file(sample, data + "/" + name);
    dir.write("data/zz-cut.grd", "DSBB\x02\x00\x02\x00");
    const std::string report = dir.file("report");
    const Outcome run = run_batch(dir, {"-t", std::string(ORVISK_SAMPLE_DIR) + "/round.kvla", "-o",
                                        dir.file("all.csv"), "--html", report, data});
    EXPECT_EQ(run.status, 1) << run.err;  // the cut file failed
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("all.csv.run.json"))) << run.err;

    const std::string index = readWholeFile(report + "/index.html");
    EXPECT_EQ(index.find("<script>alert"), std::string::npos);
    EXPECT_NE(index.find("&lt;script&gt;alert(1)&lt;/script&gt;.grd"), std::string::npos);
    EXPECT_NE(index.find("q&quot;uo&#39;te &amp; amp.grd"), std::string::npos);
    EXPECT_NE(index.find("bad\\xff\\xfe.grd"), std::string::npos);
    EXPECT_NE(index.find("3 done (0 with no objects), 1 failed"), std::string::npos);
    EXPECT_NE(index.find("zz-cut.grd: "), std::string::npos);  // with its reason
    // The only scripts are the report's own.
    const std::regex script("<script[^>]*>");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(report)) {
        if (entry.path().extension() != ".html") continue;
        const std::string text = readWholeFile(entry.path().string());
        for (auto m = std::sregex_iterator(text.begin(), text.end(), script); m != std::sregex_iterator(); ++m)
            EXPECT_TRUE(m->str() == "<script src=\"sort.js\">" || m->str() == "<script src=\"../sort.js\">")
                << entry.path() << ": " << m->str();
    }
    std::set<std::string> pages;
    for (const auto& [page, target] : links_of_pages(report)) {
        const std::string file = target.substr(0, target.find('#'));
        ASSERT_FALSE(file.empty()) << page;
        EXPECT_EQ(file.find(':'), std::string::npos) << page << " links outside: " << target;
        const std::filesystem::path resolved = std::filesystem::path(page).parent_path() / file;
        EXPECT_TRUE(std::filesystem::is_regular_file(resolved)) << page << " links a missing " << target;
        if (file.rfind("files/", 0) == 0 && resolved.extension() == ".html") pages.insert(file);
    }
    EXPECT_EQ(pages.size(), 3u);  // a page for each file read
    // No temporary file is left.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(report))
        EXPECT_EQ(entry.path().filename().string().find(".orvisk-"), std::string::npos) << entry.path();
}

TEST(HtmlReportRun, FolderThatCannotTakeTheReportIsAUsageError)
{
    TempDir dir;
    const std::string data = dir.file("data");
    std::filesystem::create_directory(data);
    std::filesystem::copy_file(std::string(ORVISK_SAMPLE_DIR) + "/sample.grd", data + "/a.grd");
    const std::string plain = dir.write("plain.txt", "not a folder");
    struct Case {
        std::string html;
        std::string message;
    };
    const std::vector<Case> cases = {
        {plain, "orvisk-batch: --html: " + plain + " is not a folder\n"},
        {data + "/report", "orvisk-batch: --html: " + data + "/report lies inside the input folder " + data + "\n"},
        {data, "orvisk-batch: --html: " + data + " lies inside the input folder " + data + "\n"},
    };
    for (const Case& c : cases) {
        const Outcome run = run_batch(dir, {"--html", c.html, data});
        EXPECT_EQ(run.status, 2) << c.html;
        EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1), c.message);
        EXPECT_FALSE(std::filesystem::exists(data + "/report")) << c.html;
    }
    EXPECT_EQ(readWholeFile(plain), "not a folder");
}

}  // namespace
