/*
 * Tries every whole-degree and whole-sample shift around a given fit and keeps the one with the
 * lowest error, the spans coming from the step sizes.
 */
#include "fit_refine.h"

#include <algorithm>
#include <cmath>

#include "template_fit.h"

namespace {

// Spans are bounded so that a wild step setting cannot make the search endless.
constexpr int kMaxSpan = 90;

int span_for(double step)
{
    // Written negated so that a NaN step also gives 1; a step of 2.5 gives 3.
    if (!(step > 1.0)) return 1;
    return static_cast<int>(std::min<double>(kMaxSpan, std::ceil(step)));
}

}  // namespace

int refine_angle_span(double angle_step) { return span_for(angle_step); }

int refine_offset_span(double pixel_step) { return span_for(pixel_step); }

double refine_fit(const BCPlane* data, const BCPlane* templ, double error, int angle_span, int offset_span, double& x,
                  double& y, double& angle)
{
    if (data == nullptr || templ == nullptr) return error;
    double cx, cy;
    height_weighted_centroid(cx, cy, templ);
    // The trials stay centred on the starting fit, because x, y and angle change during the
    // search.
    const double x0 = x, y0 = y, angle0 = angle;
    double best = error;
    for (int k = -angle_span; k <= angle_span; ++k) {
        // fmod keeps the sign, so -2 becomes 358 only through the addition below.
        double trial_angle = std::fmod(angle0 + k, 360.0);
        if (trial_angle < 0.0) trial_angle += 360.0;
        for (int i = -offset_span; i <= offset_span; ++i) {
            for (int j = -offset_span; j <= offset_span; ++j) {
                const double e = find_offset_scale_zoom(data, x0 + i, y0 + j, trial_angle, templ, cx, cy);
                // Ties and NaN errors leave the earlier fit in place.
                if (e < best) {
                    best = e;
                    x = x0 + i;
                    y = y0 + j;
                    angle = trial_angle;
                }
            }
        }
    }
    return best;
}
