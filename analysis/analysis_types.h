// Types shared by the analysis steps, the interactive program and orvisk-batch.
#ifndef ORVISK_ANALYSIS_TYPES_H
#define ORVISK_ANALYSIS_TYPES_H

#include <cstdint>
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

// A sample position in the data grid.
struct pixel_position {
    int x;
    int y;
};

// Which form of a step runs. Every step with a fast path keeps its plain
// algorithm beside it; both give bit-identical planes and numbers, and the
// plain form is the one to read and to check the fast one against.
enum class StepForm { fast, plain };

// How the pipeline runs, as opposed to what it computes (PipelineSettings).
struct AnalysisOptions {
    StepForm form = StepForm::fast;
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

// Working buffers of the fast volume sums: the object samples gathered by
// rows (one list per thread) and then in column order.
struct VolumeScratch {
    struct Sample {
        float label;
        float height;
        int x;
    };
    std::vector<uint32_t> column_start;
    std::vector<Sample> by_rows[2];
    std::vector<Sample> gathered;
};

// The buffers of every fast step. One scratch serves one pipeline run at a
// time; each step clears what it uses.
struct AnalysisScratch {
    LabelScratch labels;
    VolumeScratch volumes;
};

// What the steps read and leave behind between pipeline runs, with the way
// they run and their working buffers.
struct AnalysisState {
    std::vector<SubstratePoint> substrate_points;
    std::vector<component_record> component_list;
    std::vector<component_record> kept_components;
    std::string source_plane_name = "data";
    AnalysisOptions options;
    AnalysisScratch scratch;
};

#endif
