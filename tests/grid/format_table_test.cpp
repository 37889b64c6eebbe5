// The README's table of formats says what the program's format table says:
// the same rows in detection order, with the same magics, names (as
// orvisk-info prints them) and typical file names. Notes are the README's own.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "BCGrid.h"
#include "GridFormats.h"
#include "TempDir.h"
#include "Topo/TopoFile.h"

namespace {

// Compares the program's format table with the README, then checks the table's own rules and its
// writers. The cell helpers turn a GridFormat row into README text, while readmeRows parses the
// document into strings of the same shape, so one vector comparison covers content and order. The
// round trip writes with each writable row and loads the result through normal detection.
std::string code(const std::string& text) { return "`" + text + "`"; }

// A magic's four bytes as the README writes them, a NUL byte as \0, other
// bytes outside printable ASCII as \xNN.
std::string shownMagic(const char* magic)
{
    std::string shown;
    // Exactly four bytes are read, with no stop at a NUL, so a magic may contain zeros but must
    // point to at least four bytes.
    for (int i = 0; i < 4; ++i) {
        // Where char is signed, a byte such as 0x89 would be negative and print with extra F
        // digits; unsigned it gives \x89.
        const unsigned char byte = static_cast<unsigned char>(magic[i]);
        char escaped[8];
        snprintf(escaped, sizeof escaped, "\\x%02X", byte);
        // NUL is tested first because it is also below 0x20 and would otherwise appear as \x00.
        shown += byte == 0 ? std::string("\\0") : byte < 0x20 || byte >= 0x7f ? std::string(escaped) : std::string(1, magic[i]);
    }
    return shown;
}

std::string magicCell(const GridFormat& format)
{
    std::string cell;
    for (const char* magic : format.magics)
        if (magic != nullptr) cell += (cell.empty() ? "" : ", ") + code(shownMagic(magic));
    if (cell.empty()) return format.claims != nullptr ? "by content" : "anything else";
    // Null and empty differ here: null adds nothing, while an empty second magic adds "anything
    // else".
    if (format.second_magic != nullptr)
        cell += format.second_magic[0] == '\0' ? " + anything else" : " + " + code(format.second_magic);
    return cell;
}

std::string patternsCell(const GridFormat& format)
{
    std::istringstream patterns(format.patterns);
    std::string cell;
    for (std::string pattern; patterns >> pattern;) {
        const std::string shown = pattern == ".[0-9][0-9][0-9]" ? "`.000` … `.999`" : code(pattern);
        cell += (cell.empty() ? "" : ", ") + shown;
    }
    return cell.empty() ? "none fixed" : cell;
}

std::string trim(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(' ');
    // A cell of blanks only has no first character, and substr would throw on npos.
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The first four cells of every row of the README table headed "| order |".
std::vector<std::string> readmeRows()
{
    std::ifstream readme(ORVISK_SOURCE_DIR "/README.md");
    std::vector<std::string> rows;
    bool inside = false;
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind("| order |", 0) == 0) {
            inside = true;
            continue;
        }
        if (!inside || line.rfind("|---", 0) == 0) continue;
        // The first line that is not a table row ends the reading, so later tables are left out.
        // An unreadable README gives no rows and fails the comparison.
        if (line.empty() || line[0] != '|') break;
        std::vector<std::string> cells;
        // Dropping the leading bar makes cells[0] the order number instead of an empty string.
        std::istringstream split(line.substr(1));
        for (std::string cell; std::getline(split, cell, '|');) cells.push_back(trim(cell));
        // A short row is padded so that the four lookups stay in range and it shows up as a
        // mismatch.
        if (cells.size() < 4) cells.resize(4);
        rows.push_back(cells[0] + " | " + cells[1] + " | " + cells[2] + " | " + cells[3]);
    }
    return rows;
}

}  // namespace

TEST(FormatTable, ReadmeListsTheTableInDetectionOrder)
{
    std::vector<std::string> expected;
    int order = 0;
    for (const GridFormat& format : gridFormats())
        expected.push_back(std::to_string(++order) + " | " + magicCell(format) + " | " + format.name + " | " +
                           patternsCell(format));
    EXPECT_EQ(readmeRows(), expected);
}

TEST(FormatTable, OnlyTheRasterImporterTakesFilesWithoutAMagicOrContentTest)
{
    const GridFormatTable table = gridFormats();
    ASSERT_GT(table.count, 1u);
    for (const GridFormat& format : table) {
        // The loop variable is a reference into the table, so its address tells the row's
        // position.
        const bool last = &format == table.end() - 1;
        // Comparing two booleans checks both directions: the last row must have neither test, and
        // every earlier row at least one.
        EXPECT_EQ(format.magics[0] == nullptr && format.claims == nullptr, last) << format.name;
        EXPECT_NE(format.read, nullptr) << format.name;
        if (format.refusal_passes_on) {
            // Must stop the test here, since the next line reads the row after this one.
            ASSERT_FALSE(last) << format.name;
            EXPECT_STREQ((&format)[1].magics[0], format.magics[0]) << format.name;
        }
    }
}

// Every writable row writes a file that loads back as that row, with the
// lattice, extents and samples it was given; the writer of an output comes
// from its name's extension.
TEST(FormatTable, EveryWritableRowRoundTrips)
{
    TempDir dir;
    int writable = 0;
    for (const GridFormat& format : gridFormats()) {
        if (format.write == nullptr) continue;
        ++writable;
        SCOPED_TRACE(format.name);
        BCGrid grid(5, 3, -10.0, 30.0, 2.0, 12.0, 1);
        BCPlane* plane = grid.addNewPlane("heights", "nm", 0);
        // All 15 values are distinct and exact in binary, for example -1.875 at (4, 2), so a
        // swapped axis or row shows up.
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x) plane->setValue(x, y, static_cast<float>(0.25 * x - 1.5 * y + 0.125));
        plane->minValue();
        plane->maxValue();
        // The first pattern serves as the file's extension, so a writable row must list a plain
        // extension first. Without a blank, find returns npos and the whole string is taken.
        const std::string extension = std::string(format.patterns).substr(0, std::string(format.patterns).find(' '));
        const std::string path = dir.file("out" + extension);
        EXPECT_EQ(&gridWriterFor(path), &format);
        {
            FILE* file = fopen(path.c_str(), "wb");
            ASSERT_NE(file, nullptr);
            EXPECT_EQ(format.write(grid, file, plane), 0);
            // Closing flushes the buffer, so a late write error shows up here, and the load below
            // sees the complete file.
            EXPECT_EQ(fclose(file), 0);
        }
        TopoFile topo;
        BCGrid back;
        const GridLoadResult result = back.load(path.c_str(), topo);
        ASSERT_EQ(result.grid, &back) << result.messages.text();
        EXPECT_EQ(result.format, &format);
        // Asserted, not expected, because the loops below index the loaded plane by these sizes.
        ASSERT_EQ(back.num_x, 5);
        ASSERT_EQ(back.num_y, 3);
        EXPECT_DOUBLE_EQ(back.min_x, -10.0);
        EXPECT_DOUBLE_EQ(back.max_y, 12.0);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x) EXPECT_FLOAT_EQ(back.firstPlane()->value(x, y), plane->value(x, y));
    }
    // Without a minimum, a table that lost its writers would pass with an empty loop.
    EXPECT_GE(writable, 2);
    EXPECT_STREQ(gridWriterFor(dir.file("plane.csv")).name, "KVLA native text grid");
    // The dot belongs to the directory, so ".grd" must not be taken for the file's extension.
    EXPECT_STREQ(gridWriterFor(dir.file("a.grd/plane")).name, "KVLA native text grid");
}
