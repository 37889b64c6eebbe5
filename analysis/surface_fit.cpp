#include "surface_fit.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "mode_names.h"
#include "plane_lattice.h"

using namespace analysis_detail;

namespace {

constexpr int kMaxRefits = 8;
// The mask has settled when fewer than one sample in this many changes.
constexpr std::size_t kSettledFraction = 1000;
// median + kRobustSigmas * 1.4826 * MAD: three standard deviations of
// Gaussian noise, estimated without the objects' influence.
constexpr double kRobustSigmas = 3.0;
constexpr double kMadToSigma = 1.4826;

// The terms of the surface at (u, v), in coefficient order.
inline void basis(double u, double v, double phi[6])
{
    phi[0] = 1.0;
    phi[1] = u;
    phi[2] = v;
    phi[3] = u * u;
    phi[4] = u * v;
    phi[5] = v * v;
}

// Solves the n x n system a * x = b in place by Gaussian elimination with
// partial pivoting; false when a pivot vanishes against the matrix's scale.
bool solve(double a[6][6], double b[6], int n, double x[6])
{
    double largest = 0.0;
    for (int i = 0; i < n; ++i) largest = std::max(largest, std::fabs(a[i][i]));
    if (!(largest > 0.0)) return false;
    for (int col = 0; col < n; ++col) {
        int pivot = col;
        for (int r = col + 1; r < n; ++r)
            if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
        if (!(std::fabs(a[pivot][col]) > 1e-12 * largest)) return false;
        if (pivot != col) {
            for (int k = 0; k < n; ++k) std::swap(a[col][k], a[pivot][k]);
            std::swap(b[col], b[pivot]);
        }
        for (int r = col + 1; r < n; ++r) {
            const double f = a[r][col] / a[col][col];
            for (int k = col; k < n; ++k) a[r][k] -= f * a[col][k];
            b[r] -= f * b[col];
        }
    }
    for (int r = n - 1; r >= 0; --r) {
        double s = b[r];
        for (int k = r + 1; k < n; ++k) s -= a[r][k] * x[k];
        x[r] = s / a[r][r];
    }
    for (int k = 0; k < n; ++k)
        if (!std::isfinite(x[k])) return false;
    return true;
}

// Height minus surface for every sample of the lattice (NaN where the height
// is not finite), indexed y * width + x.
std::vector<double> residuals(const BCPlane* plane, const SurfaceFit& fit, int width, int height)
{
    std::vector<double> r(static_cast<std::size_t>(width) * height);
    const double scale = plane->scale;
    for (int y = 0; y < height; ++y) {
        const float* values = row(plane, y);
        for (int x = 0; x < width; ++x) {
            const double h = static_cast<double>(values[x]) * scale;
            r[static_cast<std::size_t>(y) * width + x] =
                std::isfinite(h) ? h - fit.at(x, y) : std::numeric_limits<double>::quiet_NaN();
        }
    }
    return r;
}

double median_of(std::vector<double> values)
{
    const std::size_t middle = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + middle, values.end());
    return values[middle];
}

// median + 3 * 1.4826 * MAD of the values.
double clip_height(std::vector<double> values)
{
    if (values.empty()) return 0.0;
    const double median = median_of(values);
    for (double& v : values) v = std::fabs(v - median);
    return median + kRobustSigmas * kMadToSigma * median_of(std::move(values));
}

// The robust fit of the surface's shape (every term but the constant) to the
// first differences along x and along y. For a second-order surface the
// differences are linear in position, so they are fitted exactly; a terrace
// step or an object's edge changes only the few differences across it, which
// the two-sided clip then leaves out, so neither tilts the fit the way they
// tilt a fit to the heights themselves.
bool fit_shape_to_differences(const BCPlane* plane, int width, int height, SurfaceFit& fit)
{
    const double du = 1.0 / fit.x_half, dv = 1.0 / fit.y_half;
    const double scale = plane->scale;
    // Calls fn(slope, terms) for every finite difference, along x then along y
    // at each sample, in one fixed order. The slope is in surface units per
    // unit of u or v; the unknowns are c1 .. c5: along x the slope is
    // c1 + c3 (2u + du) + c4 v, along y it is c2 + c4 u + c5 (2v + dv).
    auto for_each_slope = [&](auto fn) {
        for (int y = 0; y < height; ++y) {
            const float* values = row(plane, y);
            const float* next = y + 1 < height ? row(plane, y + 1) : nullptr;
            const double v = (y - fit.y_centre) / fit.y_half;
            for (int x = 0; x < width; ++x) {
                const double h = static_cast<double>(values[x]) * scale;
                const double u = (x - fit.x_centre) / fit.x_half;
                if (x + 1 < width) {
                    const double d = (static_cast<double>(values[x + 1]) * scale - h) / du;
                    const double phi[5] = {1.0, 0.0, 2.0 * u + du, v, 0.0};
                    if (std::isfinite(d)) fn(d, phi);
                }
                if (next != nullptr) {
                    const double d = (static_cast<double>(next[x]) * scale - h) / dv;
                    const double phi[5] = {0.0, 1.0, 0.0, u, 2.0 * v + dv};
                    if (std::isfinite(d)) fn(d, phi);
                }
            }
        }
    };
    std::vector<uint8_t> keep;
    std::vector<float> misfit;
    double c[5] = {0, 0, 0, 0, 0};
    bool solved = false;
    for (int pass = 0; pass <= kMaxRefits; ++pass) {
        double a[6][6] = {}, b[6] = {};
        std::size_t n = 0;
        for_each_slope([&](double d, const double phi[5]) {
            if (keep.empty() || keep[n] != 0) {
                for (int i = 0; i < 5; ++i) {
                    b[i] += phi[i] * d;
                    for (int k = 0; k < 5; ++k) a[i][k] += phi[i] * phi[k];
                }
            }
            ++n;
        });
        if (!solve(a, b, 5, c)) break;
        solved = true;
        misfit.clear();
        for_each_slope([&](double d, const double phi[5]) {
            double model = 0.0;
            for (int i = 0; i < 5; ++i) model += phi[i] * c[i];
            misfit.push_back(static_cast<float>(d - model));
        });
        // Two-sided clip of the misfits at three robust standard deviations.
        std::vector<float> order(misfit);
        const std::size_t middle_index = order.size() / 2;
        std::nth_element(order.begin(), order.begin() + middle_index, order.end());
        const double middle = order[middle_index];
        for (std::size_t i = 0; i < misfit.size(); ++i) order[i] = std::fabs(misfit[i] - static_cast<float>(middle));
        std::nth_element(order.begin(), order.begin() + middle_index, order.end());
        const double limit = kRobustSigmas * kMadToSigma * order[middle_index];
        std::size_t changed = keep.empty() ? misfit.size() : 0;
        keep.resize(misfit.size());
        for (std::size_t i = 0; i < misfit.size(); ++i) {
            const uint8_t next = std::fabs(misfit[i] - middle) <= limit ? 1 : 0;
            changed += next != keep[i] ? 1 : 0;
            keep[i] = next;
        }
        if (changed * kSettledFraction < misfit.size()) break;
    }
    if (!solved) return false;
    fit.terms = 6;
    fit.c[0] = 0.0;
    for (int i = 0; i < 5; ++i) fit.c[i + 1] = c[i];
    return true;
}

// The running minimum (or maximum) over a square of 2 * radius + 1 samples,
// along x and then along y, in place; non-finite samples are passed over.
void running_extreme(std::vector<float>& values, int width, int height, int radius, bool minimum)
{
    const float none = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> line;
    auto pass = [&](int length, int lines, std::size_t step, std::size_t line_step) {
        line.resize(static_cast<std::size_t>(length));
        for (int l = 0; l < lines; ++l) {
            const std::size_t start = static_cast<std::size_t>(l) * line_step;
            for (int i = 0; i < length; ++i) line[i] = values[start + i * step];
            for (int i = 0; i < length; ++i) {
                float best = none;
                for (int j = std::max(0, i - radius); j <= std::min(length - 1, i + radius); ++j) {
                    const float v = line[j];
                    if (!std::isfinite(v)) continue;
                    if (!std::isfinite(best) || (minimum ? v < best : v > best)) best = v;
                }
                values[start + i * step] = best;
            }
        }
    };
    pass(width, height, 1, static_cast<std::size_t>(width));
    pass(height, width, static_cast<std::size_t>(width), 1);
}

}  // namespace

bool parse_level_mode(const std::string& text, LevelMode& mode) { return parse_mode_name(text, kLevelModeNames, mode); }

const char* level_mode_name(LevelMode mode) { return mode_name(kLevelModeNames, mode); }

double SurfaceFit::at(double x, double y) const
{
    if (terms == 0) return 0.0;
    const double u = (x - x_centre) / x_half, v = (y - y_centre) / y_half;
    double z = c[0] + c[1] * u + c[2] * v;
    if (terms == 6) z += c[3] * u * u + c[4] * u * v + c[5] * v * v;
    return z;
}

bool fit_surface(const BCPlane* plane, int terms, const std::vector<uint8_t>& keep, SurfaceFit& fit)
{
    fit = SurfaceFit();
    if (plane == nullptr || (terms != 3 && terms != 6)) return false;
    int width, height;
    lattice_size(plane, width, height);
    const std::size_t samples = static_cast<std::size_t>(width) * height;
    if (!keep.empty() && keep.size() != samples) return false;
    fit.x_centre = (width - 1) / 2.0;
    fit.y_centre = (height - 1) / 2.0;
    fit.x_half = width > 1 ? (width - 1) / 2.0 : 1.0;
    fit.y_half = height > 1 ? (height - 1) / 2.0 : 1.0;

    double a[6][6] = {}, b[6] = {};
    const double scale = plane->scale;
    for (int y = 0; y < height; ++y) {
        const float* values = row(plane, y);
        const double v = (y - fit.y_centre) / fit.y_half;
        for (int x = 0; x < width; ++x) {
            if (!keep.empty() && keep[static_cast<std::size_t>(y) * width + x] == 0) continue;
            const double h = static_cast<double>(values[x]) * scale;
            if (!std::isfinite(h)) continue;
            double phi[6];
            basis((x - fit.x_centre) / fit.x_half, v, phi);
            for (int i = 0; i < terms; ++i) {
                b[i] += phi[i] * h;
                for (int k = i; k < terms; ++k) a[i][k] += phi[i] * phi[k];
            }
        }
    }
    for (int i = 0; i < terms; ++i)
        for (int k = 0; k < i; ++k) a[i][k] = a[k][i];
    if (!solve(a, b, terms, fit.c)) {
        fit.terms = 0;
        return false;
    }
    fit.terms = terms;
    return true;
}

bool fit_substrate_surface(const BCPlane* plane, ThresholdMode mode, double value, SurfaceFit& fit, AutoLevelInfo* info)
{
    AutoLevelInfo local;
    AutoLevelInfo& result = info != nullptr ? *info : local;
    result = AutoLevelInfo();
    // The lattice mapping of a fit through every sample, which also tells
    // whether the samples determine a surface at all.
    if (!fit_surface(plane, 6, {}, fit)) return false;
    int width, height;
    lattice_size(plane, width, height);
    const std::size_t samples = static_cast<std::size_t>(width) * height;

    // First fit: the shape from the differences, its zero at the median height.
    SurfaceFit shape = fit;
    if (fit_shape_to_differences(plane, width, height, shape)) {
        std::vector<double> finite;
        for (double d : residuals(plane, shape, width, height))
            if (!std::isnan(d)) finite.push_back(d);
        shape.c[0] = median_of(std::move(finite));
        fit = shape;
    }

    std::vector<uint8_t> keep(samples, 1);
    std::vector<double> all, kept;
    for (int pass = 0; pass < kMaxRefits; ++pass) {
        const std::vector<double> r = residuals(plane, fit, width, height);
        all.clear();
        kept.clear();
        for (std::size_t i = 0; i < samples; ++i) {
            if (std::isnan(r[i])) continue;
            all.push_back(r[i]);
            if (keep[i] != 0) kept.push_back(r[i]);
        }
        // The clip over the samples still counted as substrate, lowered to
        // the mode's threshold where that is lower.
        result.mask_height = clip_height(kept);
        if (mode != ThresholdMode::Fraction)
            result.mask_height = std::min(result.mask_height, threshold_of_heights(all, mode, value));

        std::vector<uint8_t> next(samples);
        std::size_t changed = 0, masked = 0;
        for (std::size_t i = 0; i < samples; ++i) {
            next[i] = r[i] < result.mask_height ? 1 : 0;  // NaN is never kept
            masked += next[i] == 0 ? 1 : 0;
            changed += next[i] != keep[i] ? 1 : 0;
        }
        if (changed == 0) {
            result.settled = true;
            break;
        }
        SurfaceFit refit;
        if (!fit_surface(plane, 6, next, refit)) break;  // too little substrate left: keep the last fit
        fit = refit;
        keep.swap(next);
        result.masked = masked;
        result.passes = pass + 1;
        if (changed * kSettledFraction < samples) {
            result.settled = true;
            break;
        }
    }
    return true;
}

bool calculate_surface_level(BCGrid* grid, const std::string& source_name, const std::string& destination_name,
                             LevelMode level, ThresholdMode mode, double value, AutoLevelInfo* info)
{
    if (grid == nullptr || level == LevelMode::ThreePoint) return false;
    BCPlane* source = grid->getPlaneByName(source_name);
    if (source == nullptr) return false;
    SurfaceFit fit;
    const bool substrate = level == LevelMode::Auto || level == LevelMode::Local;
    const bool fitted = substrate ? fit_substrate_surface(source, mode, value, fit, info)
                                  : fit_surface(source, level == LevelMode::Plane ? 3 : 6, {}, fit);
    if (!fitted) return false;
    BCPlane* destination = find_or_copy_plane(grid, source, destination_name);
    if (destination == nullptr) fail_to_create_plane("calculate_surface_level");
    int width, height;
    shared_lattice_size(source, destination, width, height);
    const double scale = source->scale;
    destination->scale = 1.0;  // the levelled values are heights already
    for (int y = 0; y < height; ++y) {
        const float* in = row(source, y);
        float* out = row(destination, y);
        for (int x = 0; x < width; ++x) out[x] = static_cast<float>(static_cast<double>(in[x]) * scale - fit.at(x, y));
    }
    if (level == LevelMode::Local) subtract_grey_opening(destination, local_level_radius(width, height));
    mark_all_written(destination, width, height);
    return true;
}

int local_level_radius(int width, int height) { return std::max(1, std::min(width, height) / 64); }

void subtract_grey_opening(BCPlane* plane, int radius)
{
    if (plane == nullptr || radius < 1) return;
    int width, height;
    lattice_size(plane, width, height);
    if (width < 1 || height < 1) return;
    std::vector<float> opened(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        std::copy(row(plane, y), row(plane, y) + width, &opened[static_cast<std::size_t>(y) * width]);
    running_extreme(opened, width, height, radius, true);
    running_extreme(opened, width, height, radius, false);
    for (int y = 0; y < height; ++y) {
        float* out = row(plane, y);
        for (int x = 0; x < width; ++x) {
            const float o = opened[std::size_t(y) * width + x];
            if (std::isfinite(out[x]) && std::isfinite(o)) out[x] -= o;
        }
    }
}
