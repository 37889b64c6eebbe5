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

// How a fit is scored; smaller is better in both.
//  sum:        the summed error above (find_offset_scale_zoom). It grows with the
//              template's footprint and charges samples off the data their height.
//  normalised: (P_T - 2 C + M) / (P_T + M), with P_T = a * sum(T^2), C = a * sum(T * D)
//              and Q = a * sum(D^2) over the template samples that fall on the data,
//              M = max(Q, P_D) and P_D = sum(D^2) over the object (object_energy).
//              0 is a perfect fit, 1 no overlap; it does not grow with the
//              footprint, and samples off the data are missing, not charged.
enum class FitScore { sum, normalised };

struct FitScoring {
    FitScore score = FitScore::sum;
    double object_energy = 0.0;  // P_D, squared height unit times data samples
};

// Sum of squared heights over the plane (P_D of an object in a subset plane).
double plane_energy(const BCPlane* plane);

// The template sizes tried: low, low + step, ... up to high (factors of the
// template's pixel size, about its centroid). One size, 1, by default.
struct ScaleRange {
    double low = 1.0, high = 1.0, step = 0.05;
    // The number of sizes; 0 for a range that is not one (low <= 0, low > high,
    // step <= 0, or a value that is not finite).
    int count() const;
    double at(int index) const { return low + index * step; }
    bool single() const { return count() == 1 && low == 1.0; }
};

// Largest number of sizes a range may hold.
constexpr int kMaxScaleCount = 41;

// One search's winner: its score (as the scoring asks), pose and size.
struct ScaledFit {
    double score = 0.0;
    double x = 0.0, y = 0.0, angle = 0.0;
    double scale = 1.0;
};

// The score of one pose with the template scaled by `scale` about (cx, cy).
double pose_score(const BCPlane* data, double x, double y, double angle, double scale, const BCPlane* templ, double cx,
                  double cy, const FitScoring& scoring);

// The search of search_best_fit with a score and several sizes. The middle
// size (the one nearest 1) gets the full search over angles and offsets;
// every other size is tried at the eight best angles there, each at its best
// offset; the size that wins that gets the full search too. With the sum score and the one
// size 1 it is search_best_fit exactly.
ScaledFit search_scaled_fit(const BCPlane* data, double x, double y, const BCPlane* templ, double pixel_step,
                            double angle_step, const FitScoring& scoring, const ScaleRange& scales,
                            StepForm form = default_step_form(), SearchStop* stop = nullptr);

// refine_fit (fit_refine.h) with a score and a size: every whole degree within
// angle_span and whole pixel within offset_span of the pose; a trial must
// undercut `fit.score`. The pose in `fit` is replaced by the winner.
void refine_scaled_fit(const BCPlane* data, const BCPlane* templ, const FitScoring& scoring, int angle_span,
                       int offset_span, ScaledFit& fit, StepForm form = default_step_form());

// Adds the template at the pose into the destination with bilinear weights
// (each sample's weights sum to a); samples whose 2 x 2 footprint leaves the
// destination are dropped. False with a missing plane.
// `size` scales the template about its centroid.
bool splat_template_into_plane(const BCPlane* templ, BCPlane* destination, double x, double y, double angle,
                               double size = 1.0);

#endif
