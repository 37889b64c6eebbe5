// The matching run: every kept object against every template, one report line
// per object, the best fits drawn into the plane "splat".
//
// The run yields to its host before every object and every template; the host
// (the interactive program through Tcl, orvisk-batch through a terminal
// display) provides the progress display, event processing and cancel flag.
#ifndef ORVISK_ANALYSIS_MATCHING_H
#define ORVISK_ANALYSIS_MATCHING_H

#include <cstdio>
#include <string>
#include <vector>

#include "BCGrid.h"
#include "analysis_types.h"
#include "template_fit.h"

// How a matching run scores and sizes its fits, and whether it may leave an
// object without a match (see no_template_explains).
struct MatchScoring {
    FitScore score = FitScore::sum;
    bool no_match_auto = false;
    ScaleRange scales;
    // The run as it always was: summed error, one size, a match for every object.
    bool classic() const { return score == FitScore::sum && !no_match_auto && scales.single(); }
};

// The scoring the settings ask for; an invalid size range means the one size 1.
MatchScoring match_scoring(const PipelineSettings& settings);

// The rule of --no-match auto: no template explains an object whose best fit
// has a normalised score above kNoMatchScore (see docs/measurements.md). The
// score is dimensionless and independent of the templates' and objects' sizes,
// so one limit serves every file.
constexpr double kNoMatchScore = 0.175;
bool no_template_explains(double best_normalised_score);

class MatchingHost {
public:
    virtual ~MatchingHost() = default;

    // Progress counters (comp_id, comp_count / temp_id, temp_count).
    virtual void set_component_progress(int comp_id, int comp_count) = 0;
    virtual void set_template_progress(int temp_id, int temp_count) = 0;
    // Makes the counters visible (Tclvar_mainloop in the interactive program).
    virtual void publish_progress() = 0;
    // Handles every pending event without waiting. May change the settings,
    // the templates, the kept list or the planes.
    virtual void process_pending_events() = 0;
    // The cancel flag (save_cancel), read before every template.
    virtual bool cancel_requested() = 0;
    // Asked about ten times a second on the run's thread while a long search
    // goes on (the cancel flag above is read between searches only): true
    // stops the run as the cancel flag does, within the search.
    virtual bool interrupted() { return false; }
    // Whether the report file is truncated where it stands instead of being
    // deleted and made anew: a file the caller made and holds a lock on (a
    // temporary of its own) keeps the lock that tells other runs it is alive.
    virtual bool report_in_place() const { return false; }
    // The step settings, read anew for every template (floats widened).
    virtual double pixel_step() = 0;
    virtual double angle_step() = 0;
    // Whether the best and second-best fits are refined (refine), read for every object.
    virtual bool refine() = 0;
    // The score, sizes and no-match rule, read once as the run starts.
    virtual MatchScoring scoring() { return MatchScoring(); }
    // Open / close the progress display. On failure the host prints its own
    // "Tcl_Eval(%s) failed: %s\n" line and returns false.
    virtual bool track_progress() = 0;
    virtual bool done_tracking_progress() = 0;
    // save = 0.
    virtual void reset_save() = 0;
    // Re-runs the pipeline (calculate_all) once the report is closed.
    virtual void rerun_pipeline() = 0;
    // Runs the exit clean-up and ends the program with status -1. A host that
    // returns (a test) makes the run stop at once.
    virtual void fatal_exit() = 0;
    virtual bool verbose() const = 0;
    // Shows a failure to the user besides its console line (the interactive
    // program opens a dialog). The text is one sentence, with the path.
    virtual void show_failure(const std::string& text) { (void)text; }
    // Threads that fit objects, the run's own included (1: the run alone).
    // The report is the same for any number.
    virtual unsigned matching_threads() const { return 1; }
};

// One report line: label, centroid x and y, volume and, when `with_templates`,
// best and second-best template name, error and angle. Names that hold a
// comma, a double quote, CR or LF are written as quoted fields.
void write_report_line(FILE* file, int label, double x, double y, double volume, bool with_templates,
                       const std::string& best_name, double best_error, double best_angle,
                       const std::string& second_name, double second_error, double second_angle);

// Checks before a matching run that no template needs more memory than the
// machine can give (a quarter of physical memory, at most 4 GiB) or spans
// more than 32767 data pixels: empty when all fit, else one line (without the
// newline) naming the template and both pixel sizes. Unlike the check below,
// nothing overrides this one.
std::string oversized_template(const BCGrid& data, const std::vector<BCGrid*>& templates, double pixel_step);

// Checks before a matching run that every template fits the data as its
// pixel sizes say and that the run ends in reasonable time: empty when the
// run is plausible, else one line (without the newline). A template is
// implausible when it spans more data pixels than the data has (the usual
// sign of a file whose pixel size is unknown or wrong), or when its search
// would cost more than kImplausibleCost times the search at the default steps
// of the settings table; those lines name the template and both pixel sizes.
// The whole run is implausible when matching `objects` objects against every
// template would take longer than kMatchingSecondsLimit on one processor of
// this machine (see matching_seconds_estimate); that line states the seconds.
constexpr double kImplausibleCost = 100.0;
constexpr double kMatchingSecondsLimit = 120.0;
std::string implausible_matching(const BCGrid& data, const std::vector<BCGrid*>& templates, std::size_t objects,
                                 double pixel_step, double angle_step);

// The seconds one processor of this machine takes to match `objects` objects
// against the templates at the steps: the poses of each search times the
// template's samples, at the speed of a short search timed once per process.
double matching_seconds_estimate(const BCGrid& data, const std::vector<BCGrid*>& templates, std::size_t objects,
                                 double pixel_step, double angle_step);

// The header line of the report.
extern const char* const kMatchingReportHeader;

// A text as one field of the report: unchanged, or quoted with its quotes
// doubled when it holds a comma, a double quote, CR or LF.
std::string csv_field(const std::string& text);

// Runs the matching and writes the report to `path` (nothing for an empty
// path); the fits of every reported object also go to `state.matches`.
// `templates` and `state.kept_components` are re-read on every pass, so the
// host may change them while the run yields. False when the report could not
// be written whole (no cut report is left behind).
bool write_matching_report(const char* path, BCGrid* grid, AnalysisState& state, const std::vector<BCGrid*>& templates,
                           MatchingHost& host);

#endif
