// The fixed order of the analysis steps, shared by the interactive program and
// orvisk-batch so that both give identical numbers.
#ifndef ORVISK_ANALYSIS_PIPELINE_H
#define ORVISK_ANALYSIS_PIPELINE_H

#include <vector>

#include "BCGrid.h"
#include "analysis_types.h"

// The start-up triangle: (w/8, h/8), (w/2, 7h/8), (7w/8, h/8) in unsigned
// arithmetic, shifts rounding down.
std::vector<SubstratePoint> seed_substrate_points(unsigned width, unsigned height);

// Levelling, median filter (when enabled), threshold, labelling, volumes and
// the volume filter, in this order. Redraw requests are the caller's.
void run_pipeline(BCGrid* grid, const PipelineSettings& settings, AnalysisState& state);

#endif
