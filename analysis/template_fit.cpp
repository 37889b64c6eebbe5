#include "template_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "plane_lattice.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ORVISK_FIT_AVX2 1
#include <immintrin.h>
#endif

using namespace analysis_detail;

namespace {

constexpr double kPi = 3.1415926535898;
constexpr double kDegree = 0.005555555555555556;

void grid_size(const BCPlane* plane, int& width, int& height)
{
    if (plane->grid != nullptr) {
        width = plane->grid->num_x;
        height = plane->grid->num_y;
    } else {
        width = plane->num_x;
        height = plane->num_y;
    }
}

// Sample spacing of the plane's grid along x and y, from its extents.
void pixel_size(const BCPlane* plane, double& along_x, double& along_y)
{
    const BCGrid* grid = plane->grid;
    if (grid == nullptr) {
        along_x = along_y = 1.0;
        return;
    }
    along_x = (grid->max_x - grid->min_x) / (grid->num_x - 1);
    along_y = (grid->max_y - grid->min_y) / (grid->num_y - 1);
}

// The pose transform of one call: X = (ox + i * xi) + j * xj,
// Y = (oy + i * yi) + j * yj, in the order every evaluation uses.
struct Pose {
    double xi, xj, yi, yj;  // coefficients per template step
    double ox, oy;          // offsets
    double area;            // template sample area in data samples
};

struct Coefficients {
    double xi, xj, yi, yj, area;
    double gy_sin, gy_cos;
};

Coefficients coefficients_for(double angle, double gx, double gy, double lx, double ly)
{
    const double theta = angle * kPi * kDegree;
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    Coefficients k;
    k.xi = gx * c / lx;
    k.xj = gx * s / lx;
    k.gy_sin = gy * s / ly;
    k.gy_cos = gy * c / ly;
    k.yi = -k.gy_sin;
    k.yj = k.gy_cos;
    k.area = (gx * gy) / (lx * ly);
    return k;
}

Pose pose_at(const Coefficients& k, double x, double y, double cx, double cy)
{
    Pose p;
    p.xi = k.xi;
    p.xj = k.xj;
    p.yi = k.yi;
    p.yj = k.yj;
    p.area = k.area;
    p.ox = x - cx * k.xi - cy * k.xj;
    p.oy = y + cx * k.gy_sin - cy * k.gy_cos;
    return p;
}

// Template heights (value * scale), column after column: t[i * height + j].
std::vector<double> template_heights(const BCPlane* templ, int width, int height)
{
    std::vector<double> heights(static_cast<std::size_t>(width) * height);
    const double scale = templ->scale;
    for (int i = 0; i < width; ++i)
        for (int j = 0; j < height; ++j) heights[static_cast<std::size_t>(i) * height + j] = templ->value(i, j) * scale;
    return heights;
}

// The data plane as the error measure reads it.
struct DataView {
    const float* values;
    std::size_t origin;  // index of sample (0, 0)
    int shift;           // log2 of the (power-of-two) row stride
    double scale;
    double max_x, max_y;  // Wd - 1, Hd - 1

    explicit DataView(const BCPlane* data)
    {
        int width, height;
        lattice_size(data, width, height);
        values = data->values();
        origin = data->index(0, 0);
        shift = 0;
        while ((1 << shift) < data->stride()) ++shift;
        scale = data->scale;
        max_x = width - 1;
        max_y = height - 1;
    }

    double at(int x, int y) const
    {
        return static_cast<double>(values[origin + x + (static_cast<std::size_t>(y) << shift)]) * scale;
    }
};

// Errors of the poses of one angle, each summed in template order (i outer,
// j inner) with the same operations as find_offset_scale_zoom. Poses whose
// samples all fall inside the data are evaluated several at a time (their
// additions overlap; with AVX2, four poses share each vector operation);
// the others one by one with the bounds test per sample.
constexpr int kBatch = 8;

#ifdef ORVISK_FIT_AVX2
__attribute__((target("avx2"))) void errors_inside_avx2(const Pose* poses, const double* heights, int width, int height,
                                                        const double* jx, const double* jy, const float* values,
                                                        int shift, double scale, double area, double* errors)
{
    __m256d ox[2], oy[2], xi[2], yi[2];
    for (int h = 0; h < 2; ++h) {
        const Pose* p = poses + 4 * h;
        ox[h] = _mm256_setr_pd(p[0].ox, p[1].ox, p[2].ox, p[3].ox);
        oy[h] = _mm256_setr_pd(p[0].oy, p[1].oy, p[2].oy, p[3].oy);
        xi[h] = _mm256_setr_pd(p[0].xi, p[1].xi, p[2].xi, p[3].xi);
        yi[h] = _mm256_setr_pd(p[0].yi, p[1].yi, p[2].yi, p[3].yi);
    }
    const __m256d a = _mm256_set1_pd(area);
    const __m256d s = _mm256_set1_pd(scale);
    const __m128i shift_count = _mm_cvtsi32_si128(shift);
    __m256d e0 = _mm256_setzero_pd(), e1 = _mm256_setzero_pd();
    for (int i = 0; i < width; ++i) {
        const __m256d di = _mm256_set1_pd(static_cast<double>(i));
        const __m256d rx0 = _mm256_add_pd(ox[0], _mm256_mul_pd(di, xi[0]));
        const __m256d ry0 = _mm256_add_pd(oy[0], _mm256_mul_pd(di, yi[0]));
        const __m256d rx1 = _mm256_add_pd(ox[1], _mm256_mul_pd(di, xi[1]));
        const __m256d ry1 = _mm256_add_pd(oy[1], _mm256_mul_pd(di, yi[1]));
        const double* t = heights + static_cast<std::size_t>(i) * height;
        for (int j = 0; j < height; ++j) {
            const __m256d tj = _mm256_set1_pd(t[j]);
            const __m256d jxv = _mm256_set1_pd(jx[j]);
            const __m256d jyv = _mm256_set1_pd(jy[j]);
            const __m128i ix0 = _mm256_cvttpd_epi32(_mm256_add_pd(rx0, jxv));
            const __m128i iy0 = _mm256_cvttpd_epi32(_mm256_add_pd(ry0, jyv));
            const __m128i ix1 = _mm256_cvttpd_epi32(_mm256_add_pd(rx1, jxv));
            const __m128i iy1 = _mm256_cvttpd_epi32(_mm256_add_pd(ry1, jyv));
            const __m128i at0 = _mm_add_epi32(ix0, _mm_sll_epi32(iy0, shift_count));
            const __m128i at1 = _mm_add_epi32(ix1, _mm_sll_epi32(iy1, shift_count));
            const __m256d d0v = _mm256_mul_pd(_mm256_cvtps_pd(_mm_i32gather_ps(values, at0, 4)), s);
            const __m256d d1v = _mm256_mul_pd(_mm256_cvtps_pd(_mm_i32gather_ps(values, at1, 4)), s);
            const __m256d d0 = _mm256_sub_pd(tj, d0v);
            const __m256d d1 = _mm256_sub_pd(tj, d1v);
            e0 = _mm256_add_pd(e0, _mm256_mul_pd(a, _mm256_mul_pd(d0, d0)));
            e1 = _mm256_add_pd(e1, _mm256_mul_pd(a, _mm256_mul_pd(d1, d1)));
        }
    }
    _mm256_storeu_pd(errors, e0);
    _mm256_storeu_pd(errors + 4, e1);
}

bool have_avx2()
{
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}
#endif

class ErrorKernel {
public:
    // The vector form only in a fast run: the plain one is what it is checked against.
    ErrorKernel(const DataView& data, const std::vector<double>& heights, int width, int height, StepForm form)
        : data_(data), heights_(heights), width_(width), height_(height), jx_(height), jy_(height),
          vector_(form == StepForm::fast)
    {
    }

    void set_angle(const Coefficients& k)
    {
        for (int j = 0; j < height_; ++j) {
            jx_[j] = j * k.xj;
            jy_[j] = j * k.yj;
        }
    }

    // The errors of all poses; false (errors incomplete) when `stop` asked
    // to give up, which it is asked between batches of poses.
    bool evaluate(const std::vector<Pose>& poses, std::vector<double>& errors, SearchStop* stop)
    {
        errors.resize(poses.size());
        inside_.clear();
        for (std::size_t n = 0; n < poses.size(); ++n) {
            if (all_inside(poses[n]))
                inside_.push_back(n);
            else
                errors[n] = evaluate_checked(poses[n]);
            if (stop != nullptr && n % kBatch == kBatch - 1 && stop->requested()) return false;
        }
        for (std::size_t first = 0; first < inside_.size(); first += kBatch) {
            if (stop != nullptr && stop->requested()) return false;
            // A short last batch repeats its last pose; the copies are dropped.
            Pose batch[kBatch];
            double batch_errors[kBatch];
            const std::size_t count = std::min<std::size_t>(kBatch, inside_.size() - first);
            for (std::size_t b = 0; b < kBatch; ++b) batch[b] = poses[inside_[first + std::min(b, count - 1)]];
            evaluate_inside(batch, batch_errors);
            for (std::size_t b = 0; b < count; ++b) errors[inside_[first + b]] = batch_errors[b];
        }
        return true;
    }

private:
    bool point_inside(double x, double y) const { return x >= 0.0 && x <= data_.max_x && y >= 0.0 && y <= data_.max_y; }

    // X and Y are monotone in i and in j (sums and products of a fixed
    // coefficient round monotonically), so the corners bound every sample.
    bool all_inside(const Pose& p) const
    {
        if (width_ == 0 || height_ == 0) return true;
        const int last_i = width_ - 1, last_j = height_ - 1;
        const double rx0 = p.ox + 0 * p.xi, rx1 = p.ox + last_i * p.xi;
        const double ry0 = p.oy + 0 * p.yi, ry1 = p.oy + last_i * p.yi;
        return point_inside(rx0 + jx_[0], ry0 + jy_[0]) && point_inside(rx0 + jx_[last_j], ry0 + jy_[last_j]) &&
               point_inside(rx1 + jx_[0], ry1 + jy_[0]) && point_inside(rx1 + jx_[last_j], ry1 + jy_[last_j]);
    }

    double evaluate_checked(const Pose& p) const
    {
        const double a = p.area;
        double error = 0.0;
        for (int i = 0; i < width_; ++i) {
            const double rx = p.ox + i * p.xi;
            const double ry = p.oy + i * p.yi;
            const double* t = &heights_[static_cast<std::size_t>(i) * height_];
            for (int j = 0; j < height_; ++j) {
                const double x = rx + jx_[j];
                const double y = ry + jy_[j];
                if (point_inside(x, y)) {
                    const double d = t[j] - data_.at(static_cast<int>(x), static_cast<int>(y));
                    error += a * (d * d);
                } else {
                    error += a * t[j];
                }
            }
        }
        return error;
    }

    void evaluate_inside(const Pose* poses, double* errors) const
    {
#ifdef ORVISK_FIT_AVX2
        // Gather offsets are 32-bit: planes up to 2^31 samples.
        if (vector_ && have_avx2()) {
            errors_inside_avx2(poses, heights_.data(), width_, height_, jx_.data(), jy_.data(),
                               data_.values + data_.origin, data_.shift, data_.scale, poses[0].area, errors);
            return;
        }
#endif
        for (int b = 0; b < kBatch; b += 4) evaluate_four_inside(poses + b, errors + b);
    }

    void evaluate_four_inside(const Pose* poses, double* errors) const
    {
        const double a = poses[0].area;
        double e0 = 0.0, e1 = 0.0, e2 = 0.0, e3 = 0.0;
        auto sample = [this](double x, double y) {
            const std::size_t ix = static_cast<std::size_t>(static_cast<int>(x));
            const std::size_t iy = static_cast<std::size_t>(static_cast<int>(y));
            return static_cast<double>(data_.values[data_.origin + ix + (iy << data_.shift)]) * data_.scale;
        };
        for (int i = 0; i < width_; ++i) {
            const double rx0 = poses[0].ox + i * poses[0].xi, ry0 = poses[0].oy + i * poses[0].yi;
            const double rx1 = poses[1].ox + i * poses[1].xi, ry1 = poses[1].oy + i * poses[1].yi;
            const double rx2 = poses[2].ox + i * poses[2].xi, ry2 = poses[2].oy + i * poses[2].yi;
            const double rx3 = poses[3].ox + i * poses[3].xi, ry3 = poses[3].oy + i * poses[3].yi;
            const double* t = &heights_[static_cast<std::size_t>(i) * height_];
            for (int j = 0; j < height_; ++j) {
                const double tj = t[j];
                const double d0 = tj - sample(rx0 + jx_[j], ry0 + jy_[j]);
                const double d1 = tj - sample(rx1 + jx_[j], ry1 + jy_[j]);
                const double d2 = tj - sample(rx2 + jx_[j], ry2 + jy_[j]);
                const double d3 = tj - sample(rx3 + jx_[j], ry3 + jy_[j]);
                e0 += a * (d0 * d0);
                e1 += a * (d1 * d1);
                e2 += a * (d2 * d2);
                e3 += a * (d3 * d3);
            }
        }
        errors[0] = e0;
        errors[1] = e1;
        errors[2] = e2;
        errors[3] = e3;
    }

    const DataView& data_;
    const std::vector<double>& heights_;
    int width_, height_;
    std::vector<double> jx_, jy_;
    std::vector<std::size_t> inside_;
    bool vector_;
};

}  // namespace

bool extract_component_subset(const BCPlane* heights, const BCPlane* labels, int label, BCPlane* output)
{
    if (heights == nullptr || labels == nullptr || output == nullptr) return false;
    int width, height, w2, h2, w3, h3;
    grid_size(heights, width, height);
    grid_size(labels, w2, h2);
    grid_size(output, w3, h3);
    if (width != w2 || width != w3 || height != h2 || height != h3) return false;
    int lw, lh;
    lattice_size(output, lw, lh);
    width = std::min({width, lw, heights->num_x, labels->num_x});
    height = std::min({height, lh, heights->num_y, labels->num_y});
    width = std::max(width, 0);
    height = std::max(height, 0);
    const double height_scale = heights->scale;
    const double label_scale = labels->scale;
    const double wanted = label;
    for (int y = 0; y < height; ++y) {
        const float* h = row(heights, y);
        const float* l = row(labels, y);
        float* out = row(output, y);
        for (int x = 0; x < width; ++x) {
            out[x] = static_cast<double>(l[x]) * label_scale == wanted
                         ? static_cast<float>(static_cast<double>(h[x]) * height_scale)
                         : 0.0f;
        }
    }
    output->scale = 1.0;
    mark_all_written(output, width, height);
    return true;
}

bool height_weighted_centroid(double& cx, double& cy, const BCPlane* plane)
{
    cx = cy = 0.0;
    if (plane == nullptr) return false;
    int width, height;
    lattice_size(plane, width, height);
    const double scale = plane->scale;
    // With a finite scale a zero sample adds exactly nothing (the sums start
    // at +0 and never become -0), so the x-outer scan can keep to the box
    // round the non-zero samples: one object in a plane of the data's size.
    int x0 = 0, x1 = width - 1, y0 = 0, y1 = height - 1;
    if (std::isfinite(scale)) {
        x0 = width, x1 = -1, y0 = height, y1 = -1;
        for (int y = 0; y < height; ++y) {
            const float* values = row(plane, y);
            int first = 0;
            while (first < width && values[first] == 0.0f) ++first;
            if (first == width) continue;
            int last = width - 1;
            while (values[last] == 0.0f) --last;
            x0 = std::min(x0, first);
            x1 = std::max(x1, last);
            y0 = std::min(y0, y);
            y1 = y;
        }
    }
    double sum_x = 0.0, sum_y = 0.0, sum = 0.0;
    for (int x = x0; x <= x1; ++x) {
        for (int y = y0; y <= y1; ++y) {
            const double h = plane->value(x, y) * scale;
            sum_x += x * h;
            sum_y += y * h;
            sum += h;
        }
    }
    if (sum == 0.0) {
        cx = sum_x;
        cy = sum_y;
        return false;
    }
    cx = sum_x / sum;
    cy = sum_y / sum;
    return true;
}

double find_offset_scale_zoom(const BCPlane* data, double x, double y, double angle, const BCPlane* templ, double cx,
                              double cy)
{
    if (data == nullptr || templ == nullptr) {
        fprintf(stderr, "find_offset_scale_zoom(): called with NULL plane\n");
        // An error no fit can lose to.
        return std::numeric_limits<double>::infinity();
    }
    double gx, gy, lx, ly;
    pixel_size(templ, gx, gy);
    pixel_size(data, lx, ly);
    const Pose p = pose_at(coefficients_for(angle, gx, gy, lx, ly), x, y, cx, cy);
    int data_width, data_height, width, height;
    lattice_size(data, data_width, data_height);
    lattice_size(templ, width, height);
    const double max_x = data_width - 1, max_y = data_height - 1;
    const double scale = templ->scale;
    double error = 0.0;
    for (int i = 0; i < width; ++i) {
        for (int j = 0; j < height; ++j) {
            const double t = templ->value(i, j) * scale;
            const double px = p.ox + i * p.xi + j * p.xj;
            const double py = p.oy + i * p.yi + j * p.yj;
            if (px >= 0.0 && px <= max_x && py >= 0.0 && py <= max_y) {
                const double d = t - data->scaledValue(static_cast<int>(px), static_cast<int>(py));
                error += p.area * (d * d);
            } else {
                error += p.area * t;
            }
        }
    }
    return error;
}

double search_best_fit(const BCPlane* data, double x, double y, const BCPlane* templ, double pixel_step,
                       double angle_step, double& out_x, double& out_y, double& out_angle, StepForm form,
                       SearchStop* stop)
{
    out_x = x;
    out_y = y;
    out_angle = 0.0;
    if (data == nullptr || templ == nullptr) return find_offset_scale_zoom(data, x, y, 0.0, templ, 0.0, 0.0);

    double cx, cy;
    height_weighted_centroid(cx, cy, templ);
    double gx, gy, lx, ly;
    pixel_size(templ, gx, gy);
    pixel_size(data, lx, ly);
    int width, height;
    lattice_size(templ, width, height);
    // An offset further from the centre than the data is wide lies off the
    // data whatever the centre: the walk stops there, however large the
    // template is in data samples.
    int data_width, data_height;
    lattice_size(data, data_width, data_height);
    const double half_w = std::min(gx * (width / 2) / lx, static_cast<double>(data_width));
    const double half_h = std::min(gy * (height / 2) / ly, static_cast<double>(data_height));

    const DataView view(data);
    const std::vector<double> heights = template_heights(templ, width, height);
    ErrorKernel kernel(view, heights, width, height, form);

    // The offsets tried at every angle, in trial order.
    std::vector<std::pair<double, double>> offsets{{x, y}};
    // A step that is not positive (or does not advance) would never end the
    // loops: then only the centre, or only angle 0, is tried.
    const bool offsets_advance = pixel_step > 0.0;
    if (offsets_advance && pixel_step <= half_w) {
        for (double u = pixel_step; u <= half_w; u += pixel_step) {
            if (pixel_step <= half_h) {
                for (double v = pixel_step; v <= half_h; v += pixel_step) {
                    offsets.push_back({x + u, y + v});
                    offsets.push_back({x - u, y + v});
                    offsets.push_back({x + u, y - v});
                    offsets.push_back({x - u, y - v});
                    if (v + pixel_step == v) break;
                }
            }
            if (u + pixel_step == u) break;
        }
    }

    double best = 0.0;
    bool first = true;
    std::vector<Pose> poses(offsets.size());
    std::vector<double> errors;
    double angle = 0.0;
    while (angle < 360.0) {
        const Coefficients k = coefficients_for(angle, gx, gy, lx, ly);
        kernel.set_angle(k);
        for (std::size_t n = 0; n < offsets.size(); ++n)
            poses[n] = pose_at(k, offsets[n].first, offsets[n].second, cx, cy);
        if (!kernel.evaluate(poses, errors, stop)) break;
        // The first evaluation (centre, angle 0) is the starting best; the
        // same trial repeated at the start of the loop cannot beat itself.
        for (std::size_t n = 0; n < poses.size(); ++n) {
            if (first || errors[n] < best) {
                best = errors[n];
                out_x = offsets[n].first;
                out_y = offsets[n].second;
                out_angle = angle;
                first = false;
            }
        }
        if (!(angle_step > 0.0) || angle + angle_step == angle) break;
        angle += angle_step;
    }
    return best;
}

namespace {

// Adds to every data sample whose position maps inside the template (by the
// inverse of the pose) the template's height there, bilinear between its
// samples, scaled so the volume added is the template's (as the forward
// splat keeps it).
template <typename Add>
void splat_coarse_template(const BCPlane* templ, const Pose& p, int width, int height, int dest_width,
                           int dest_height, Add add)
{
    const double det = p.xi * p.yj - p.xj * p.yi;
    if (det == 0.0 || !std::isfinite(det)) return;
    double lo_x = HUGE_VAL, hi_x = -HUGE_VAL, lo_y = HUGE_VAL, hi_y = -HUGE_VAL;
    for (const int i : {0, width - 1})
        for (const int j : {0, height - 1}) {
            lo_x = std::min(lo_x, p.ox + i * p.xi + j * p.xj);
            hi_x = std::max(hi_x, p.ox + i * p.xi + j * p.xj);
            lo_y = std::min(lo_y, p.oy + i * p.yi + j * p.yj);
            hi_y = std::max(hi_y, p.oy + i * p.yi + j * p.yj);
        }
    // The whole footprint (for the volume), and the part on the plane.
    const double fx0 = std::ceil(lo_x), fx1 = std::floor(hi_x), fy0 = std::ceil(lo_y), fy1 = std::floor(hi_y);
    if (!(fx0 <= fx1 && fy0 <= fy1) || fx1 - fx0 > 65536.0 || fy1 - fy0 > 65536.0) return;
    const int x0 = static_cast<int>(std::max(0.0, fx0)), x1 = static_cast<int>(std::min(dest_width - 1.0, fx1));
    const int y0 = static_cast<int>(std::max(0.0, fy0)), y1 = static_cast<int>(std::min(dest_height - 1.0, fy1));
    const double scale = templ->scale;
    const auto height_at = [&](int px, int py, double& t) {
        const double i = (p.yj * (px - p.ox) - p.xj * (py - p.oy)) / det;
        const double j = (-p.yi * (px - p.ox) + p.xi * (py - p.oy)) / det;
        if (!(i >= 0.0 && j >= 0.0 && i <= width - 1 && j <= height - 1)) return false;
        const int i0 = std::min(static_cast<int>(i), std::max(width - 2, 0));
        const int j0 = std::min(static_cast<int>(j), std::max(height - 2, 0));
        const int i1 = std::min(i0 + 1, width - 1), j1 = std::min(j0 + 1, height - 1);
        const double fi = i - i0, fj = j - j0;
        t = (templ->value(i0, j0) * (1 - fi) * (1 - fj) + templ->value(i1, j0) * fi * (1 - fj) +
             templ->value(i0, j1) * (1 - fi) * fj + templ->value(i1, j1) * fi * fj) *
            scale;
        return true;
    };
    double drawn = 0.0, volume = 0.0;
    for (int i = 0; i < width; ++i)
        for (int j = 0; j < height; ++j) volume += templ->value(i, j) * scale * p.area;
    for (int py = static_cast<int>(fy0); py <= static_cast<int>(fy1); ++py)
        for (int px = static_cast<int>(fx0); px <= static_cast<int>(fx1); ++px) {
            double t;
            if (height_at(px, py, t)) drawn += t;
        }
    const double keep = drawn != 0.0 && std::isfinite(volume / drawn) ? volume / drawn : 1.0;
    for (int py = y0; py <= y1; ++py)
        for (int px = x0; px <= x1; ++px) {
            double t;
            if (height_at(px, py, t)) add(px, py, t * keep);
        }
}

}  // namespace

bool splat_template_into_plane(const BCPlane* templ, BCPlane* destination, double x, double y, double angle)
{
    if (templ == nullptr || destination == nullptr) {
        fprintf(stderr, "splat_template_into_plane(): called with NULL plane\n");
        return false;
    }
    double cx, cy;
    height_weighted_centroid(cx, cy, templ);
    int width, height;
    lattice_size(templ, width, height);
    if (width == 0) return true;
    double gx, gy, lx, ly;
    pixel_size(templ, gx, gy);
    pixel_size(destination, lx, ly);
    const Pose p = pose_at(coefficients_for(angle, gx, gy, lx, ly), x, y, cx, cy);
    int dest_width, dest_height;
    lattice_size(destination, dest_width, dest_height);
    const double scale = templ->scale;
    const double a = p.area;
    auto add = [destination](int px, int py, double amount) {
        destination->setValue(px, py, static_cast<float>(destination->scaledValue(px, py) + amount));
    };
    if (a > 1.0 + 1e-9) {
        // A template coarser than the data: spread over the data samples its
        // samples cover, each sample would land as a lone dot on a lattice of
        // dots. Every data sample under the footprint takes the template's
        // height there instead (bilinear between its samples).
        splat_coarse_template(templ, p, width, height, dest_width, dest_height, add);
        return true;
    }
    for (int i = 0; i < width; ++i) {
        for (int j = 0; j < height; ++j) {
            const double t = templ->value(i, j) * scale;
            const double px = p.ox + i * p.xi + j * p.xj;
            const double py = p.oy + i * p.yi + j * p.yj;
            const double fx_floor = std::floor(px), fy_floor = std::floor(py);
            if (!(fx_floor >= 0.0 && fy_floor >= 0.0 && fx_floor + 1 < dest_width && fy_floor + 1 < dest_height))
                continue;
            const int ix = static_cast<int>(fx_floor), iy = static_cast<int>(fy_floor);
            const double fx = px - ix, fy = py - iy;
            add(ix, iy, t * (1 - fx) * (1 - fy) * a);
            add(ix + 1, iy, t * fx * (1 - fy) * a);
            add(ix, iy + 1, t * (1 - fx) * fy * a);
            add(ix + 1, iy + 1, t * fx * fy * a);
        }
    }
    return true;
}
