// One data file of an orvisk-batch run: loaded, analysed as the interactive
// program would, its outputs written whole or not at all, its rows of the
// combined outputs handed back to the run.
#ifndef ORVISK_CLI_BATCH_JOB_H
#define ORVISK_CLI_BATCH_JOB_H

#include <memory>
#include <string>
#include <vector>

#include "batch_plan.h"
#include "html_report.h"
#include "batch_run.h"
#include "run_record.h"

struct FileOutcome {
    int status = kDone;
    bool skipped = false;
    std::string rows;         // its report rows with the File column (combined report)
    std::string object_rows;  // its object table rows with the File column (combined table)
    std::string summary_row;  // its row of the per-image summary
    // Its rows of the combined outputs could not be written: a fault of those
    // outputs, not of the data file, and they are then not replaced.
    bool rows_lost = false;
    bool store_failed = false;  // its rows could not be kept for a resumed run
    std::shared_ptr<ReportFile> report;  // its entry in the HTML report, once its page is written
    FileRecord record;
};

struct AnalysisSession;
class image_buffer;

// Fills a buffer the way the named window's display callback does ("data",
// "flattened" or "bestfit"), after the session's pipeline run.
void draw_view(const std::string& view, const BatchOptions& options, AnalysisSession& session, image_buffer& buffer);
// The planes draw_view reads for a view.
std::vector<std::string> planes_of_view(const std::string& view);

// Analyses one data file into `outcome`. Every failure is said on one line,
// with the data file's name in a run over many files; a single data file
// keeps the messages and order of old.
void process_file(const RunContext& run, const FileJob& job, FileOutcome& outcome);

#endif
