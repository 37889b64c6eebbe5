// One orvisk-batch run: the analysis session with the program's messages, and
// the hosts through which the matching run and the template cut talk to the
// program (no events to process, no cancel, a terminal progress bar).
#ifndef ORVISK_CLI_BATCH_SESSION_H
#define ORVISK_CLI_BATCH_SESSION_H

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "loading.h"
#include "matching.h"
#include "session.h"
#include "template_cut.h"

struct BatchSession : AnalysisSession {
    bool verbose = false;
    // A failed load prints its line unless told not to; load_problem says why
    // in words either way ("cannot read the data file: it is a folder, not a file").
    bool report_load_failures = true;
    std::string load_problem;
    std::string channel;  // the plane to analyse; empty: the first
    // Why load_data failed when the file has no plane named `channel` (one
    // line listing the planes there); empty otherwise.
    std::string channel_error;
    // Its channel title when the plane's name does not say it ("Height Sensor"), else "".
    std::string data_channel_title;

    // The data file as the interactive program loads it: first plane (or
    // `channel`) renamed "data", a de-lined copy "substrate". Prints "Can't
    // read data image %s" when the file cannot be read; verbose, warns once
    // when it is uncalibrated or has blank samples.
    bool load_data(const char* path);
    // A template named after the base name of `shown_path` (the path itself
    // when null), appended to the templates. Prints "Can't read template image
    // %s". The interactive program re-runs the pipeline after every template
    // load; `rerun_pipeline` does the same.
    bool load_template(const char* path, bool rerun_pipeline, const char* shown_path = nullptr);
};

// Matching host of the batch program: nothing to process between objects,
// never cancelled; when `show_progress` a progress bar on standard error.
// The batch program announces the report under its final name itself.
class BatchMatchingHost : public SessionMatchingHost {
public:
    BatchMatchingHost(BatchSession& session, bool show_progress);

    void set_component_progress(int comp_id, int comp_count) override;
    void set_template_progress(int temp_id, int temp_count) override;
    void publish_progress() override;
    bool track_progress() override;
    bool done_tracking_progress() override;
    void fatal_exit() override;
    // The report goes into a temporary of the run's own, which stays the
    // locked file a concurrent run's clean-up leaves alone.
    bool report_in_place() const override { return true; }

    // True once the report file was opened (the run then opens the display).
    bool report_opened() const { return report_opened_; }

private:
    void draw_bar(bool final_line);

    bool show_progress_;
    bool report_opened_ = false;
    bool bar_drawn_ = false;
    int comp_id_ = 0, comp_count_ = 0, temp_id_ = 0, temp_count_ = 0;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point last_drawn_;
};

// Template host of the batch program: the file name is the one given on the
// command line; the written file is loaded as a template and the pipeline
// re-run, as after a click in the Flattened window.
class BatchTemplateHost : public TemplateHost {
public:
    // Writes to `file`, names the template after `final_file`.
    BatchTemplateHost(BatchSession& session, std::string file, std::string final_file)
        : session_(session), file_(std::move(file)), final_file_(std::move(final_file))
    {
    }

    bool ask_for_file_name() override { return true; }
    void process_pending_events() override {}
    bool publish_variables() override { return true; }
    bool quit_requested() override { return false; }
    void clear_quit() override {}
    std::string file_name() override { return file_; }
    void load_template(const char* path) override;
    void fatal_exit() override;

    bool loaded() const { return loaded_; }

private:
    BatchSession& session_;
    std::string file_;
    std::string final_file_;
    bool loaded_ = false;
};

#endif
