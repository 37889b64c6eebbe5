// Fitting a template to one object: height-weighted centroid, the squared
// height error of a pose, the brute-force search over angles and offsets, and
// drawing (splatting) a template at a pose with bilinear weights.
//
// Positions are in data pixels, angles in degrees. Pixel sizes come from each
// plane's grid: (max - min) / (num - 1) along each axis.
#ifndef ORVISK_ANALYSIS_TEMPLATE_FIT_H
#define ORVISK_ANALYSIS_TEMPLATE_FIT_H

#include "BCGrid.h"
#include "analysis_types.h"

// output = height where the label plane equals the label, else 0. False (and
// nothing written) when a plane is missing or the grids' sizes differ.
bool extract_component_subset(const BCPlane* heights, const BCPlane* labels, int label, BCPlane* output);

// cx = sum(x * h) / sum(h), cy likewise. When sum(h) is 0 the result is false
// and the outputs hold the undivided sums.
bool height_weighted_centroid(double& cx, double& cy, const BCPlane* plane);

// Error of the template with its point (cx, cy) placed at data position (x, y)
// and rotated by the angle: sum of a * (T - D)^2 over samples inside the data
// and a * T over samples outside (a = template pixel area / data pixel area).
double find_offset_scale_zoom(const BCPlane* data, double x, double y, double angle, const BCPlane* templ, double cx,
                              double cy);

// Asks a long search to give up. requested() is polled on the searching
// thread between small batches of poses (many times a second); once it says
// true the search ends with the best pose found so far.
class SearchStop {
public:
    virtual bool requested() = 0;

protected:
    ~SearchStop() = default;
};

// Smallest error over the angles 0, d, 2d, ... < 360 and the offsets (0, 0)
// and (+-u, +-v) for u, v non-zero multiples of the pixel step within the
// template's half extents; the winning pose goes to the outputs. The form
// chooses the error kernel (both give the same errors). A search that `stop`
// ends early returns what it had.
double search_best_fit(const BCPlane* data, double x, double y, const BCPlane* templ, double pixel_step,
                       double angle_step, double& out_x, double& out_y, double& out_angle,
                       StepForm form = default_step_form(), SearchStop* stop = nullptr);

// Adds the template at the pose into the destination with bilinear weights
// (each sample's weights sum to a); samples whose 2 x 2 footprint leaves the
// destination are dropped. False with a missing plane.
bool splat_template_into_plane(const BCPlane* templ, BCPlane* destination, double x, double y, double angle);

#endif
