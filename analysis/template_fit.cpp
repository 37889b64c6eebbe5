#include "template_fit.h"

bool extract_component_subset(const BCPlane*, const BCPlane*, int, BCPlane*) { return false; }
bool height_weighted_centroid(double& cx, double& cy, const BCPlane*) { cx = cy = 0; return false; }
double find_offset_scale_zoom(const BCPlane*, double, double, double, const BCPlane*, double, double) { return 0.0; }
double search_best_fit(const BCPlane*, double x, double y, const BCPlane*, double, double, double& ox, double& oy,
                       double& oa) { ox = x; oy = y; oa = 0; return 0.0; }
bool splat_template_into_plane(const BCPlane*, BCPlane*, double, double, double) { return false; }
