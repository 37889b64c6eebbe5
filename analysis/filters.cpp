#include "filters.h"

void smooth_line(double*, int, double, int) {}
bool perform_deline_filter(BCPlane*, BCPlane*) { return false; }
bool calculate_median_filter(BCGrid*, std::string, std::string) { return false; }
