// One analysis of one data file, as orvisk-batch and the Python module run it:
// the data grid, the templates in load order, the settings and what the steps
// leave behind, with the matching host that takes its steps from the settings.
// Nothing here prints; the callers keep their messages.
#ifndef ORVISK_ANALYSIS_SESSION_H
#define ORVISK_ANALYSIS_SESSION_H

#include <memory>
#include <string>
#include <vector>

#include "BCGrid.h"
#include "analysis_types.h"
#include "matching.h"

// The planes of the data's lattice one analysis holds at most: the
// pipeline's, and the matching's "subset" and "splat". A data file is loaded
// under a LatticeReserve of this many planes, so that a lattice the analysis
// cannot hold is refused before its samples are read.
int analysis_plane_reserve();

struct AnalysisSession {
    std::unique_ptr<BCGrid> grid;
    AnalysisState state;
    PipelineSettings settings;
    std::vector<std::unique_ptr<BCGrid>> owned_templates;
    std::vector<BCGrid*> templates;  // load order, as the matching run reads them
    unsigned matching_threads = 1;   // threads of one matching run
    std::string data_channel;        // name of the plane analysed as "data" (before the rename)

    // The data file as the interactive program loads it: first plane renamed
    // "data", a de-lined copy "substrate". False when the file cannot be read;
    // throws LatticeTooLarge for a lattice whose planes do not fit in memory.
    // The readers' messages go to `said` when given, else they are printed.
    bool load_data(const char* path, readerkit::Messages* said = nullptr);
    // Takes a loaded grid (with at least one plane) as the data, prepared as above.
    void take_data(std::unique_ptr<BCGrid> loaded);
    // Appends a template read from `path`, its first plane named `name`. The
    // interactive program re-runs the pipeline after every template load;
    // `rerun_pipeline` does the same. False when the file cannot be read.
    bool load_template(const char* path, const std::string& name, bool rerun_pipeline,
                       readerkit::Messages* said = nullptr);
    // Appends a loaded grid (with at least one plane) as a template, its first plane named `name`.
    void take_template(std::unique_ptr<BCGrid> loaded, const std::string& name);
    // The substrate points the programs start from when none are given.
    void seed_substrate_points();
    void run_pipeline();
};

// The part of a matching host that follows the session: the steps from its
// settings, its pipeline re-run after the report, its thread count; no events,
// no cancel, no progress display and nothing announced.
class SessionMatchingHost : public MatchingHost {
public:
    explicit SessionMatchingHost(AnalysisSession& session) : session_(session) {}

    void set_component_progress(int, int) override {}
    void set_template_progress(int, int) override {}
    void publish_progress() override {}
    void process_pending_events() override {}
    bool cancel_requested() override { return false; }
    double pixel_step() override { return session_.settings.pixel_step; }
    double angle_step() override { return session_.settings.angle_step; }
    bool refine() override { return session_.settings.refine != 0; }
    MatchScoring scoring() override { return match_scoring(session_.settings); }
    bool track_progress() override { return true; }
    bool done_tracking_progress() override { return true; }
    void reset_save() override {}
    void rerun_pipeline() override { session_.run_pipeline(); }
    bool verbose() const override { return false; }
    unsigned matching_threads() const override { return session_.matching_threads; }

protected:
    AnalysisSession& session_;
};

#endif
