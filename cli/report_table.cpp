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
        if (text[i] == '"') quoted = !quoted;
        if (text[i] == '\n' && !quoted) {
            records.push_back(text.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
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
    bytes << in.rdbuf();
    text = bytes.str();
    return true;
}

}  // namespace

bool merge_reports(const std::vector<ReportPart>& parts, std::string& out, std::string& error)
{
    const bool ordered =
        std::all_of(parts.begin(), parts.end(), [](const ReportPart& part) { return part.has_record; });
    std::string header;
    std::map<std::size_t, std::string> by_position;  // input position -> that file's rows
    std::string in_part_order;
    for (const ReportPart& part : parts) {
        std::string text;
        if (!read_text(part.path, text, error)) return false;
        std::vector<std::string> records = split_csv_records(text);
        if (records.empty()) {
            error = part.path + ": no header line";
            return false;
        }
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
        std::size_t next = 1, expected = 1;
        for (std::size_t rows : part.file_rows) expected += rows;
        if (expected != records.size() || part.file_rows.size() != part.file_positions.size()) {
            error = part.path + ": its rows do not match its run record";
            return false;
        }
        for (std::size_t f = 0; f < part.file_positions.size(); ++f) {
            std::string& rows = by_position[part.file_positions[f]];
            for (std::size_t r = 0; r < part.file_rows[f]; ++r) rows += records[next++];
        }
    }
    out = header;
    if (ordered) {
        for (const auto& entry : by_position) out += entry.second;
    } else {
        out += in_part_order;
    }
    return true;
}
