// Splitting objects that touch: a watershed of the smoothed heights inside
// each object, from the peaks that stand out by a least prominence.
#ifndef ORVISK_ANALYSIS_SPLITTING_H
#define ORVISK_ANALYSIS_SPLITTING_H

#include <string>

#include "BCGrid.h"
#include "analysis_types.h"

// Splits every object (label >= 0) of the label plane along the valleys of
// the heights between its peaks. The heights are smoothed first (a binomial
// filter of five samples a side, about a Gaussian of one sample); a peak
// becomes its own part when it stands out by at least `prominence` over the
// highest saddle that joins it to a higher peak of the object. Every sample
// goes to the part whose basin reaches it first, falling from the peaks, so
// the parts fill the object without gaps. Objects are then numbered anew in
// the labeller's order (x outer, y inner, of their first sample); samples
// of other labels are left alone. Missing planes or lattices that differ
// leave the labels as they are.
void split_touching_objects(BCGrid* grid, const std::string& height_name, const std::string& label_name,
                            double prominence, Connectivity connectivity);

#endif
