// Levelling by a fitted surface instead of the plane through three substrate
// points: a least-squares plane or second-order surface through all samples,
// or ("auto") a second-order surface fitted to the substrate alone, with the
// objects found above it masked out and the fit repeated until the mask
// settles. Positions are sample coordinates of the grid (x along a scan line,
// y across lines); heights are stored value times scale.
#ifndef ORVISK_ANALYSIS_SURFACE_FIT_H
#define ORVISK_ANALYSIS_SURFACE_FIT_H

#include <cstdint>
#include <string>
#include <vector>

#include "BCGrid.h"
#include "analysis_types.h"
#include "mode_names.h"
#include "threshold_modes.h"

enum class LevelMode {
    ThreePoint,  // the plane through the three substrate points
    Plane,       // least-squares plane through every sample
    Poly2,       // least-squares second-order surface through every sample
    Auto,        // second-order surface through the substrate, objects masked
    Local,       // Auto, then the local substrate under every object removed
};

// One of the names above. False (mode untouched) otherwise.
bool parse_level_mode(const std::string& text, LevelMode& mode);
const char* level_mode_name(LevelMode mode);

// z = c0 + c1 u + c2 v + c3 u^2 + c4 u v + c5 v^2 with u and v the sample
// coordinates mapped onto -1 .. 1 across the lattice (which keeps the normal
// equations well conditioned). A plane uses the first three terms.
struct SurfaceFit {
    int terms = 0;  // 3 or 6; 0 when no fit could be made
    double c[6] = {0, 0, 0, 0, 0, 0};
    double x_centre = 0, x_half = 1, y_centre = 0, y_half = 1;

    double at(double x, double y) const;
};

// Least-squares fit of `terms` (3 or 6) terms to the finite heights of the
// plane at the samples where `keep` is empty or non-zero (keep is indexed
// y * width + x over the plane's lattice). False, and fit.terms = 0, when the
// kept samples do not determine the surface.
bool fit_surface(const BCPlane* plane, int terms, const std::vector<uint8_t>& keep, SurfaceFit& fit);

// The "auto" fit: a second-order fit through every sample, then samples at or
// above a height over that surface are masked as objects and the surface is
// refitted to the rest, until the mask no longer changes (or changes in fewer
// than one sample in a thousand) or eight refits have run. The height is the
// robust rule median + 3 * 1.4826 * MAD of the heights over the surface, or
// the threshold the mode gives those heights where that is lower (nm: the
// value itself; sigma: mean + value * sd; otsu: Otsu's split). The fraction
// mode, which one tall speck decides, uses the robust rule alone.
bool fit_substrate_surface(const BCPlane* plane, ThresholdMode mode, double value, SurfaceFit& fit,
                           AutoLevelInfo* info = nullptr);

// The local substrate of terraced scans: every sample minus the grey opening
// of the plane (a running minimum, then a running maximum, over a square of
// 2 * radius + 1 samples, cut at the edges). Flat terraces, their steps and
// slopes stay under the opening and come out at zero; what is narrower than
// the square stands out at its height over the terrace it lies on. Non-finite
// samples take no part in the minima and maxima and stay as they are.
void subtract_grey_opening(BCPlane* plane, int radius);

// The window radius "local" levelling opens with: 1/64 of the lattice's
// shorter side, at least 1 sample.
int local_level_radius(int width, int height);

// Writes source minus the fitted surface (mode Plane, Poly2 or Auto; Local
// then subtracts the grey opening at local_level_radius) into the destination plane, created as a copy of the source on first use; `mode` and
// `value` are the threshold setting that Auto masks objects by. Returns false,
// writing nothing, without a grid or source plane, for ThreePoint, or when no
// surface can be fitted. Prints "calculate_surface_level(): Could not create
// new plane" and ends the program when the destination cannot be made.
bool calculate_surface_level(BCGrid* grid, const std::string& source_name, const std::string& destination_name,
                             LevelMode level, ThresholdMode mode, double value, AutoLevelInfo* info = nullptr);

#endif
