// The run record of orvisk-batch (--record): what is needed to reproduce a
// run, as JSON: version, command line, every setting, the templates and data
// files with their SHA-256 checksums, substrate points and results per data
// file, start and end time. --config reads the settings back, and --merge
// reads where each part's rows belong in the whole input.
#ifndef ORVISK_CLI_RUN_RECORD_H
#define ORVISK_CLI_RUN_RECORD_H

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "analysis_types.h"
#include "batch_options.h"
#include "report_table.h"

struct FileRecord {
    std::string path;      // as given or found
    std::size_t position;  // in the whole input, before --shard
    std::string sha256;
    std::string status;  // "done", "failed" or "skipped"
    std::string reason;  // why it failed
    std::vector<SubstratePoint> substrate_points;
    std::size_t objects_kept = 0;
    std::size_t report_rows = 0;  // rows it has in the run's report
    bool loaded = false;          // the next three are known
    std::string channel;          // the plane analysed
    std::string channel_title;    // its channel's own name when the plane's differs, else ""
    bool calibrated = true;       // false: no physical pixel size
    std::size_t blank_samples = 0;
    double threshold_height = NAN;  // the height thresholded at (levelled heights); NaN: none
    std::string height_unit;        // of the levelled heights
};

struct TemplateRecord {
    std::string file;
    std::string name;
    std::string sha256;
    int width = 0;  // samples
    int height = 0;
    double pixel_x = 0.0;  // pixel size in the file's length unit
    double pixel_y = 0.0;
};

struct RunRecord {
    std::vector<std::string> command_line;
    std::string working_folder;
    const BatchOptions* options = nullptr;
    std::vector<TemplateRecord> templates;
    std::size_t input_count = 0;
    unsigned jobs = 1;
    std::vector<FileRecord> files;
    std::string started;  // UTC, ISO 8601
    std::string finished;
};

// Hex SHA-256 of a file's bytes; empty when it cannot be read.
std::string sha256_of_file(const std::string& path);
// Hex SHA-256 of a text.
std::string sha256_of_text(const std::string& text);

std::string run_record_json(const RunRecord& record);

// Takes the settings (and the substrate points, when the record's run gave
// them) from the record at `path` for every option not given on the command
// line. False with one line in `error` when the file is not such a record.
bool apply_run_record(const std::string& path, BatchOptions& options, std::string& error);

// Fills the part's positions from "PART.run.json" beside it, when there is one.
// False with `error` when that record exists but cannot be used.
bool read_part_positions(ReportPart& part, std::string& error);

#endif
