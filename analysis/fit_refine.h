// A finer look around a pose that the coarse search of template_fit found:
// every whole degree and every whole data-pixel offset near it.
#ifndef ORVISK_ANALYSIS_FIT_REFINE_H
#define ORVISK_ANALYSIS_FIT_REFINE_H

#include "BCGrid.h"

// Tries the angles angle + k degrees for |k| <= angle_span and the positions
// (x + i, y + j) for whole |i|, |j| <= offset_span (data pixels), every
// combination, with the template's centroid placed there as in the coarse
// search; `error` is the coarse pose's error, which a trial must undercut to
// replace it. The winning pose goes back into x, y and angle (in 0 .. 360);
// the result is its error.
double refine_fit(const BCPlane* data, const BCPlane* templ, double error, int angle_span, int offset_span, double& x,
                  double& y, double& angle);

// The neighbourhood that covers the gaps of a coarse search with these steps:
// one whole step each way, rounded up, at least 1 and at most 90. (The coarse
// winner need not be the step nearest the true pose, so half a step is not
// enough; and the coarse offsets leave out the points on the two axes.)
int refine_angle_span(double angle_step);
int refine_offset_span(double pixel_step);

#endif
