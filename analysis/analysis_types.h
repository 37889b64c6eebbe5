// Types shared by the analysis steps, the interactive program and orvisk-batch.
#ifndef ORVISK_ANALYSIS_TYPES_H
#define ORVISK_ANALYSIS_TYPES_H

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

// What the steps read and leave behind between pipeline runs.
struct AnalysisState {
    std::vector<SubstratePoint> substrate_points;
    std::vector<component_record> component_list;
    std::vector<component_record> kept_components;
    std::string source_plane_name = "data";
};

#endif
