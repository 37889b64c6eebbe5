// Planning an orvisk-batch run before any file is analysed: the data files
// found, one job per file with its outputs' names filled in, the run's own
// outputs, and every clash between them refused while nothing is written yet.
#ifndef ORVISK_CLI_BATCH_PLAN_H
#define ORVISK_CLI_BATCH_PLAN_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "batch_options.h"
#include "batch_session.h"
#include "run_record.h"

// One data file and the names of its outputs, placeholders filled in.
struct FileJob {
    std::string path;
    std::size_t position = 0;  // in the whole input
    std::size_t order = 0;     // in this run's jobs
    std::string report;        // its own report; empty when its rows go to the combined one
    std::string objects;       // its own object table; empty when its rows go to the combined one
    // With --skip-existing, where its rows of the combined report and table
    // are kept, so that a resumed run that passes over it still has them.
    std::string report_rows_file;
    std::string object_rows_file;
    std::string summary_rows_file;
    std::vector<TemplateCutRequest> cuts;
    std::vector<NamedOutput> planes;
    std::vector<NamedOutput> pngs;
    std::string html_page;  // its page of the HTML report; empty: none

    std::vector<std::string> outputs() const
    {
        std::vector<std::string> all;
        if (!report.empty()) all.push_back(report);
        if (!objects.empty()) all.push_back(objects);
        if (!report_rows_file.empty()) all.push_back(report_rows_file);
        if (!object_rows_file.empty()) all.push_back(object_rows_file);
        if (!summary_rows_file.empty()) all.push_back(summary_rows_file);
        for (const TemplateCutRequest& cut : cuts) all.push_back(cut.file);
        for (const NamedOutput& plane : planes) all.push_back(plane.file);
        for (const NamedOutput& png : pngs) all.push_back(png.file);
        if (!html_page.empty()) all.push_back(html_page);
        return all;
    }
};

// What every job reads and nothing changes while they run.
struct RunContext {
    const BatchOptions* options = nullptr;
    bool many = false;             // a run over several data files
    std::string combined_report;   // the one report of a run over many files
    std::string combined_objects;  // the one object table of a run over many files
    std::string combined_summary;  // the per-image summary, one for every run
    std::string report_store;      // with --skip-existing: the folders of each file's combined rows
    std::string objects_store;
    std::string summary_store;
    std::vector<BCGrid*> templates;  // loaded once (many files)
    unsigned matching_threads = 1;   // of each file's matching run
};

// The whole plan: the jobs of this shard and what the run writes itself.
struct RunPlan {
    RunContext run;
    std::vector<FileJob> jobs;
    std::size_t input_count = 0;  // data files of the whole input, before --shard
    std::string record_path;      // empty: no run record
    std::vector<std::string> run_outputs;
    std::vector<std::string> passed_over;  // files the folder search looked at and did not take
};

// Reads --config, finds the data files and plans the jobs; kDone, or the exit
// status after one line said why nothing can run.
int plan_run(BatchOptions& options, RunPlan& plan);

// Clears the temporary files a killed run left beside the outputs and makes
// the row stores' folders. False with one line said when a store cannot be made.
bool prepare_output_folders(const RunPlan& plan);

// Templates named on the command line, loaded once for every data file.
bool load_shared_templates(const BatchOptions& options, BatchSession& holder, std::vector<TemplateRecord>& records);

// The device and inode of an existing file.
using FileIdentity = std::pair<dev_t, ino_t>;
bool identity_of(const std::string& path, FileIdentity& identity);

#endif
