/*
 * Joins several matching reports into one, entirely in memory. merge_reports first settles whether
 * the parts carry run records; if they do, positions_complete must find every data file of the
 * input placed exactly once before a report is read. read_part then loads each part as whole
 * records, and the rows are either gathered by input position, with rows_match_record guarding the
 * counts, or appended part after part. A refused merge leaves one line in `error` and `out` as it
 * was.
 */
#include "report_table.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "matching.h"

std::string combined_report_header() { return std::string("File,") + kMatchingReportHeader; }

std::vector<std::string> split_csv_records(const std::string& text)
{
    std::vector<std::string> records;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A doubled quote inside a quoted field flips the state twice and so leaves it unchanged;
        // no separate case for escaped quotes is needed.
        if (text[i] == '"') quoted = !quoted;
        if (text[i] == '\n' && !quoted) {
            records.push_back(text.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    // A last piece without a line end still becomes a record, so that read_part sees it and can
    // refuse the file as cut short.
    if (start < text.size()) records.push_back(text.substr(start));
    return records;
}

namespace {

bool read_text(const std::string& path, std::string& text, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream bytes;
    // An empty file gives an empty text and still counts as read; read_part then reports the
    // missing header.
    bytes << in.rdbuf();
    text = bytes.str();
    return true;
}

}  // namespace

namespace {

// The fields of one record, a line end inside quotes not ending it.
std::size_t field_count(const std::string& record)
{
    // One more than the commas outside quotes: a,"b,c",d has two of those and so three fields.
    std::size_t fields = 1;
    bool quoted = false;
    for (char c : record) {
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted) ++fields;
    }
    return fields;
}

std::string plain_report_header() { return kMatchingReportHeader; }

// A part's records, checked for a report header, one number of fields and a
// final line end.
bool read_part(const ReportPart& part, std::vector<std::string>& records, std::string& error)
{
    std::string text;
    if (!read_text(part.path, text, error)) return false;
    records = split_csv_records(text);
    if (records.empty()) {
        error = part.path + ": no header line";
        return false;
    }
    // The compare covers the whole record with its line end, byte for byte. Either form of header
    // passes here; merge_reports refuses a mix of the two.
    if (records[0] != combined_report_header() && records[0] != plain_report_header()) {
        error = part.path + ": its first line is not the header of a report";
        return false;
    }
    // Rows are joined by plain appending, so a row without its line end would run into the first
    // row of the next part. back() is valid because a text with records is not empty.
    if (text.back() != '\n') {
        error = part.path + ": its last row has no line end (the file is cut short)";
        return false;
    }
    const std::size_t fields = field_count(records[0]);
    // Record 0 is the header, so r is also the row number shown in the message, counted from 1.
    for (std::size_t r = 1; r < records.size(); ++r) {
        if (field_count(records[r]) != fields) {
            error = part.path + ": row " + std::to_string(r) + " has " + std::to_string(field_count(records[r])) +
                    " fields, the header " + std::to_string(fields);
            return false;
        }
    }
    return true;
}

// The parts' records together place every data file of the input once.
bool positions_complete(const std::vector<ReportPart>& parts, std::string& error)
{
    // Needs at least one part, which merge_reports has checked. The first part's count is the one
    // the others must agree with.
    const std::size_t count = parts[0].input_count;
    std::map<std::size_t, const std::string*> owner;
    for (const ReportPart& part : parts) {
        if (part.input_count != count) {
            error = part.path + ": its run was over " + std::to_string(part.input_count) + " data files, that of " +
                    parts[0].path + " over " + std::to_string(count);
            return false;
        }
        for (std::size_t position : part.file_positions) {
            if (position >= count) {
                error = part.path + ": its run record places a data file at " + std::to_string(position) + " of " +
                        std::to_string(count);
                return false;
            }
            // emplace keeps an entry that is already there, so on a repeat placed.first still
            // names the part that claimed the position first.
            const auto placed = owner.emplace(position, &part.path);
            if (!placed.second) {
                error = part.path + ": data file " + std::to_string(position + 1) + " of the input is also in " +
                        *placed.first->second;
                return false;
            }
        }
    }
    // The positions are distinct and below count, so the sizes agree only when 0 to count - 1 are
    // all taken. With count 4 and positions 0, 2 and 1, one file is left out and the loop stops at
    // 3, shown as number 4.
    if (owner.size() != count) {
        std::size_t missing = 0;
        while (owner.count(missing) != 0) ++missing;
        error = "the parts leave out " + std::to_string(count - owner.size()) + " of the " + std::to_string(count) +
                " data files (the first is number " + std::to_string(missing + 1) + "): a part is missing";
        return false;
    }
    return true;
}

// The rows a part's record gives it, or false when they overflow or differ
// from the rows it has.
bool rows_match_record(const ReportPart& part, std::size_t rows)
{
    if (part.file_rows.size() != part.file_positions.size()) return false;
    std::size_t sum = 0;
    for (std::size_t r : part.file_rows) {
        // Comparing with what is left keeps sum at or below rows, so the addition cannot overflow.
        // For 5 rows and a record of 2 and 4, the 4 exceeds the remaining 3 and is refused.
        if (r > rows - sum) return false;
        sum += r;
    }
    return sum == rows;
}

}  // namespace

bool merge_reports(const std::vector<ReportPart>& parts, std::string& out, std::string& error)
{
    if (parts.empty()) {
        error = "no report to merge given";
        return false;
    }
    for (const ReportPart& part : parts) {
        if (part.has_record != parts[0].has_record) {
            const ReportPart& without = part.has_record ? parts[0] : part;
            error = without.path + " has no run record " + without.path +
                    ".run.json where other parts have one: give all parts with their records or none";
            return false;
        }
    }
    const bool ordered = parts[0].has_record;
    if (ordered && !positions_complete(parts, error)) return false;
    std::string header;
    std::map<std::size_t, std::string> by_position;  // input position -> that file's rows
    std::string in_part_order;
    for (const ReportPart& part : parts) {
        std::vector<std::string> records;
        if (!read_part(part, records, error)) return false;
        // Empty only before the first part, since read_part lets no empty header through.
        if (header.empty()) {
            header = records[0];
        } else if (records[0] != header) {
            error = part.path + ": its header differs from that of " + parts[0].path;
            return false;
        }
        if (!ordered) {
            for (std::size_t r = 1; r < records.size(); ++r) in_part_order += records[r];
            continue;
        }
        if (!rows_match_record(part, records.size() - 1)) {
            error = part.path + ": its rows do not match its run record";
            return false;
        }
        // Walks the part's rows in the order its record lists the files. Positions 2, 0 with 1 and
        // 2 rows send record 1 to position 2 and records 2 and 3 to position 0. rows_match_record
        // has made sure that next stays inside records.
        std::size_t next = 1;
        for (std::size_t f = 0; f < part.file_positions.size(); ++f) {
            std::string& rows = by_position[part.file_positions[f]];
            for (std::size_t r = 0; r < part.file_rows[f]; ++r) rows += records[next++];
        }
    }
    out = header;
    if (ordered) {
        // The map iterates in ascending position, which puts the rows in input order whatever the
        // order of the parts.
        for (const auto& entry : by_position) out += entry.second;
    } else {
        out += in_part_order;
    }
    return true;
}
