// What loading a file means for the analysis, shared by the interactive
// program and orvisk-batch so that both start from the same planes.
#ifndef ORVISK_ANALYSIS_LOADING_H
#define ORVISK_ANALYSIS_LOADING_H

#include <string>

#include "BCGrid.h"
#include "analysis_types.h"

// Names the loaded data file's first plane "data" and appends "substrate", a
// copy of it with the scan-line offsets removed. The grid must hold a plane.
void prepare_data_planes(BCGrid& grid, StepForm form = default_step_form());

// A template's name: the text after the last '/' or '\', whichever comes
// later; the whole path when it has neither.
std::string template_name_of(const std::string& path);

#endif
