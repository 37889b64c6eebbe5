// Levelling: subtracts the plane through three substrate points, each point's
// height averaged over a disk of substrate_point_radius.
#ifndef ORVISK_ANALYSIS_FLATTEN_H
#define ORVISK_ANALYSIS_FLATTEN_H

#include <string>
#include <vector>

#include "BCGrid.h"
#include "analysis_types.h"

// Mean height (value * scale) over the in-grid samples (cx + dx, cy + dy),
// |dx|, |dy| <= trunc(radius), dx^2 + dy^2 <= radius^2; 0.0 when none
// qualifies or the radius is negative.
double mean_height_in_disk(const BCPlane* plane, int cx, int cy, double radius);

// Writes source minus the plane through the three points into the destination
// plane (created as a copy of the source on first use). Does nothing without a
// grid, a source plane, exactly three points, or with collinear points.
void calculate_flatten(BCGrid* grid, std::string source_name, std::string destination_name,
                       const std::vector<SubstratePoint>& substrate_points);

#endif
