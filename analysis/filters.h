// The de-line filter (scan-line offset removal) and the 3 x 3 median filter.
#ifndef ORVISK_ANALYSIS_FILTERS_H
#define ORVISK_ANALYSIS_FILTERS_H

#include <string>

#include "BCGrid.h"
#include "analysis_types.h"

// First-order low-pass run forward and backward `passes` times, the cascade's
// half-power point at one cycle per `period` samples. Needs count >= 2.
void smooth_line(double* values, int count, double period, int passes);

// Shifts every line so that the median step of the smoothed heights between
// successive lines is zero; line 0 stays. The destination must exist and have
// the source's size; it is fully overwritten. True on success. The plain form
// smooths one line at a time and selects each step from the differences in
// line order; the fast one smooths lines side by side, selects the steps by
// their bits (the same ones) and splits the rows over two threads.
bool perform_deline_filter(BCPlane* source, BCPlane* destination, StepForm form = default_step_form());

// 3 x 3 median of the source into the destination (created on first use); the
// outermost rows and columns are copied. False without a grid or source plane,
// or on a size mismatch. The plain form sorts the nine scaled doubles of each
// window; the fast one selects through a sorting network on the stored floats
// where that gives the same medians, and falls back to the plain form
// elsewhere.
bool calculate_median_filter(BCGrid* grid, std::string source_name, std::string destination_name,
                             StepForm form = StepForm::fast);

#endif
