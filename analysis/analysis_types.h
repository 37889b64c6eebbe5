// Types shared by the analysis steps, the interactive program and orvisk-batch.
#ifndef ORVISK_ANALYSIS_TYPES_H
#define ORVISK_ANALYSIS_TYPES_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "settings_table.h"  // PipelineSettings

// A substrate point in sample coordinates of the data grid (x along a scan
// line, y across lines).
struct SubstratePoint {
    int x;
    int y;
};

// Radius in pixels of the disk over which each substrate point's height is
// averaged; also the half arm length of the drawn markers.
constexpr double substrate_point_radius = 4.0;

// One object: its label in the label plane and its volume (height unit times
// the square of the grid's length unit).
struct component_record {
    int label;
    double volume;
};

// How samples connect into an object (the settings' order); the background
// between objects connects the other way.
enum class Connectivity { four, eight };

enum class ThresholdDirection { above, below };

enum class SplitMode { off, watershed };

// A sample position in the data grid.
struct pixel_position {
    int x;
    int y;
};

// Which form of a step runs. Every step with a fast path keeps its plain
// algorithm beside it; both give bit-identical planes and numbers, and the
// plain form is the one to read and to check the fast one against.
enum class StepForm { fast, plain };

// The form a run takes unless it says otherwise: plain when the process was
// started with ORVISK_PLAIN=1 in its environment (read once), else fast.
StepForm default_step_form();

// How the pipeline runs, as opposed to what it computes (PipelineSettings).
struct AnalysisOptions {
    // The steps' form and the template fit's error kernel (the vector one,
    // where the processor has it, in the fast form).
    StepForm form = default_step_form();
    // Whether whole-plane row passes may give half their rows to the
    // process's helper thread. A batch with a file on every processor turns
    // it off: a third thread on two cores only makes each pass wait.
    // ORVISK_PLAIN=1 turns it off by default too.
    bool row_threads = default_step_form() == StepForm::fast;
    // A lean run, for a caller that only reads some planes afterwards (a
    // batch run writing results): every plane the chain has finished
    // reading that `keep` does not name is retired (BCGrid::retirePlane), so
    // the next step's plane takes its memory; the result,
    // "thresholded_components", always stays. The source planes are among
    // them unless kept, so a lean run cannot be repeated on the same grid.
    bool lean = false;
    std::vector<std::string> keep;
};

// Working buffers of the fast labelling, kept between pipeline runs (which
// come with every mouse-drag event) so that the steps need not allocate anew.
struct LabelScratch {
    // One row run of an object: row y, columns first .. last.
    struct Run {
        int y;
        int first;
        int last;
    };
    std::vector<uint8_t> states;
    std::vector<pixel_position> stack;
    std::vector<int32_t> stamps;
    std::vector<Run> runs;
};

// Working buffers of the fast volume sums: per column, the count and then
// the next place of the object samples of the upper and of the lower rows;
// the samples in column order; the record of each label.
struct VolumeScratch {
    struct Sample {
        float label;
        float height;
    };
    std::vector<uint32_t> column_place[2];
    std::vector<Sample> gathered;
    std::vector<int> slot;
};

// The buffers of every fast step. One scratch serves one pipeline run at a
// time; each step clears what it uses.
struct AnalysisScratch {
    LabelScratch labels;
    VolumeScratch volumes;
};

// How the substrate-only ("auto") levelling ended.
struct AutoLevelInfo {
    int passes = 0;          // fits after the first one
    std::size_t masked = 0;  // samples left out of the last fit
    double mask_height = 0;  // height above the surface from which samples were masked
    bool settled = false;    // false when the pass limit was reached first
};

// One template's fit to an object, as the matching run found it.
struct TemplateMatch {
    bool present = false;  // false: no such template (fewer than two loaded)
    std::size_t index = 0;
    double error = 0;     // the raw error of the fit
    double angle = 0;     // degrees
    double x = 0, y = 0;  // data samples, where the template's centroid went
    double rms = 0;       // root-mean-square height difference, height unit
    double score = 0;     // what the run ranked by: the error, or the normalised score
    double scale = 1;     // the template's size factor
};

// The best and second-best fit of one object.
struct ObjectMatch {
    int label = 0;
    TemplateMatch best, second;
    bool no_match = false;  // --no-match auto found that no template explains the object
};

// What the steps read and leave behind between pipeline runs, with the way
// they run and their working buffers.
struct AnalysisState {
    std::vector<SubstratePoint> substrate_points;
    std::vector<component_record> component_list;
    std::vector<component_record> kept_components;
    std::string source_plane_name = "data";
    // The height (levelled heights, nm for data in nm) the last run thresholded
    // at, whatever the mode; NaN before a run found a plane to threshold.
    double threshold_height = std::numeric_limits<double>::quiet_NaN();
    AutoLevelInfo levelling;           // of the last "auto" levelling
    std::vector<ObjectMatch> matches;  // of the last matching run, in report order
    AnalysisOptions options;
    AnalysisScratch scratch;
};

#endif
