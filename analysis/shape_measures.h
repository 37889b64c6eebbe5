// Shape statistics of every object: the outline's length and roundness, the
// caliper (Feret) diameters and the smallest enclosing rectangle, the axes of
// the second moments, holes, robust height statistics and volumes over two
// further bases. docs/measurements.md defines every quantity.
//
// All lengths are physical (the grid's length unit), computed with the
// sample spacing of each axis, so non-square samples measure correctly.
// Angles are in degrees in the report's sense (0 along +x, positive from +x
// towards -y), for undirected axes in [0, 180).
#ifndef ORVISK_ANALYSIS_SHAPE_MEASURES_H
#define ORVISK_ANALYSIS_SHAPE_MEASURES_H

#include <vector>

#include "BCPlane.h"
#include "analysis_types.h"

struct ObjectMeasurement;

struct ObjectShape {
    double perimeter = 0;  // outer boundary, holes filled (Cauchy-Crofton, four directions)
    double circularity = 0;
    double feret_max = 0, feret_max_angle = 0;
    double feret_min = 0, feret_min_angle = 0;
    double rect_length = 0, rect_width = 0, aspect_ratio = 0;
    double box_min_x = 0, box_min_y = 0, box_max_x = 0, box_max_y = 0;  // physical positions of the box samples
    double median_height = 0, height_sd = 0;
    double orientation = 0, eccentricity = 0;
    int holes = 0;
    double area_with_holes = 0;
    double volume_above_min = 0;    // from the object's lowest sample
    double volume_above_local = 0;  // from the mean of the ring of samples around it
};

// The shape of each measured object, in the order given. Each object's
// samples are those of its label within its bounding box (from
// `measure_objects`). Missing planes or lattices that differ give an empty list.
// The plain form fills a mask of each object's box; the fast form works on
// the object's runs along its rows, with the same numbers to the bit.
std::vector<ObjectShape> measure_shapes(const BCPlane* heights, const BCPlane* labels,
                                        const std::vector<ObjectMeasurement>& objects,
                                        Connectivity connectivity = Connectivity::four,
                                        StepForm form = default_step_form());

#endif
