// The fixed order of the analysis steps, shared by the interactive program and
// orvisk-batch so that both give identical numbers.
//
// A step is a free function over named planes of the grid, declared in the
// header of its family (flatten.h, filters.h, segmentation.h, ...) and called
// in run_pipeline below. A step with a fast path takes a StepForm and keeps
// its plain algorithm beside the fast one in the same file; the pipeline
// passes state.options.form, and the tests (PipelineForms and the step's own
// table) compare both forms on random data. Buffers a step keeps between runs
// go into AnalysisScratch (analysis_types.h), never into statics; results
// that later steps or the matching read go into AnalysisState; a user setting
// goes into PipelineSettings. Loop helpers: plane_lattice.h (lattice bounds,
// rows, output planes), row_threads.h (two-thread row split), row_scans.h
// (vectorised row kernels and scans).
#ifndef ORVISK_ANALYSIS_PIPELINE_H
#define ORVISK_ANALYSIS_PIPELINE_H

#include <string>
#include <vector>

#include "BCGrid.h"
#include "analysis_types.h"

// The start-up triangle: (w/8, h/8), (w/2, 7h/8), (7w/8, h/8) in unsigned
// arithmetic, shifts rounding down.
std::vector<SubstratePoint> seed_substrate_points(unsigned width, unsigned height);

// The planes loading and run_pipeline leave, in the order they are made.
extern const std::vector<std::string> kPipelinePlanes;

// Levelling, median filter (when enabled), threshold, labelling, volumes and
// the volume filter, in this order. Redraw requests are the caller's.
void run_pipeline(BCGrid* grid, const PipelineSettings& settings, AnalysisState& state);

#endif
