// Height thresholds that mean the same in every file: besides the fraction of
// the image's height range, a height above the levelled zero, a number of
// standard deviations above the mean, and Otsu's split of the height
// histogram. Each mode turns its setting into one threshold height (in the
// plane's height unit, nm for data in nm); samples at or above it are objects.
#ifndef ORVISK_ANALYSIS_THRESHOLD_MODES_H
#define ORVISK_ANALYSIS_THRESHOLD_MODES_H

#include <string>
#include <vector>

#include "BCGrid.h"
#include "mode_names.h"

enum class ThresholdMode {
    Fraction,  // min + (max - min) * value: the setting is a fraction 0 .. 1
    Nm,        // value: a height above the levelled zero
    Sigma,     // mean + value * standard deviation of the heights
    Otsu,      // Otsu's threshold of the heights; the value is not read
};

// One of the names above. False (mode untouched) for other text.
bool parse_threshold_mode(const std::string& text, ThresholdMode& mode);
const char* threshold_mode_name(ThresholdMode mode);

// Otsu's threshold of the heights: the split of a 1024-bin histogram over
// [min, max] that maximises the between-class variance (class means from the
// heights themselves). Where several adjacent splits tie, as across an empty
// gap between two clusters, the middle of the tied span is returned. With
// fewer than two distinct heights the single height (or 0 for none) comes back.
double otsu_threshold(const std::vector<double>& heights);

// The threshold height of `mode` with its setting `value` over the heights
// (non-finite heights must already be left out). 0 for an empty list.
double threshold_of_heights(const std::vector<double>& heights, ThresholdMode mode, double value);

// The finite heights (stored value times scale) of the plane's lattice, row by row.
std::vector<double> finite_heights(const BCPlane* plane);

// The threshold height for the plane. The fraction mode uses the plane's
// cached extremes of its stored values, as the classic threshold step does,
// so the number reported is the one that step applies.
double threshold_height(BCPlane* plane, ThresholdMode mode, double value);

#endif
