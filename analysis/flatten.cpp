#include "flatten.h"

double mean_height_in_disk(const BCPlane*, int, int, double) { return 0.0; }
void calculate_flatten(BCGrid*, std::string, std::string, const std::vector<SubstratePoint>&) {}
