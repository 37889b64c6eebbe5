// The matching report as a table of records: the File column of a run over
// many data files, and joining the reports of several runs (--merge).
#ifndef ORVISK_CLI_REPORT_TABLE_H
#define ORVISK_CLI_REPORT_TABLE_H

#include <cstddef>
#include <string>
#include <vector>

// The header of a report over many data files: "File," and the report's header.
std::string combined_report_header();

// Splits report text into records, each with its line end; a line end inside
// a quoted field does not end a record.
std::vector<std::string> split_csv_records(const std::string& text);

// One part of a merge: its path, and where its rows belong in the whole input
// (the input position of each data file with its number of rows), when the
// part's run record says so.
struct ReportPart {
    std::string path;
    bool has_record = false;
    std::size_t input_count = 0;  // data files of the whole input
    std::vector<std::size_t> file_positions;
    std::vector<std::size_t> file_rows;
};

// Joins the parts under one header into `out`: rows of all parts ordered by
// input position when every part carries positions, else part after part.
// False with one line in `error` when a part cannot be read, has no report
// header or another one than the first part's, a row with another number of
// fields than the header, no line end after its last row, or rows that
// disagree with its record; when some parts have records and others not; and
// when the records' positions repeat or leave a data file of the input out.
bool merge_reports(const std::vector<ReportPart>& parts, std::string& out, std::string& error);

#endif
