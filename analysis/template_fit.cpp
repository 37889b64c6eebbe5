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
// kProducts: sum(T * D) per pose into `errors` and sum(D * D) into
// `energies` (the normalised score's sums before the area weight), in place
// of sum(a * (T - D)^2).
template <bool kProducts>
__attribute__((target("avx2"))) void errors_inside_avx2(const Pose* poses, const double* heights, int width, int height,
                                                        const double* jx, const double* jy, const float* values,
                                                        int shift, double scale, double area, double* errors,
                                                        double* energies = nullptr)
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
    __m256d q0 = _mm256_setzero_pd(), q1 = _mm256_setzero_pd();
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
            if (kProducts) {
                e0 = _mm256_add_pd(e0, _mm256_mul_pd(tj, d0v));
                e1 = _mm256_add_pd(e1, _mm256_mul_pd(tj, d1v));
                q0 = _mm256_add_pd(q0, _mm256_mul_pd(d0v, d0v));
                q1 = _mm256_add_pd(q1, _mm256_mul_pd(d1v, d1v));
            } else {
                const __m256d d0 = _mm256_sub_pd(tj, d0v);
                const __m256d d1 = _mm256_sub_pd(tj, d1v);
                e0 = _mm256_add_pd(e0, _mm256_mul_pd(a, _mm256_mul_pd(d0, d0)));
                e1 = _mm256_add_pd(e1, _mm256_mul_pd(a, _mm256_mul_pd(d1, d1)));
            }
        }
    }
    _mm256_storeu_pd(errors, e0);
    _mm256_storeu_pd(errors + 4, e1);
    if (kProducts) {
        _mm256_storeu_pd(energies, q0);
        _mm256_storeu_pd(energies + 4, q1);
    }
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
    ErrorKernel(const DataView& data, const std::vector<double>& heights, int width, int height, StepForm form,
                const FitScoring& scoring = FitScoring())
        : data_(data), heights_(heights), width_(width), height_(height), jx_(height), jy_(height),
          vector_(form == StepForm::fast), normalised_(scoring.score == FitScore::normalised),
          object_energy_(scoring.object_energy)
    {
        // In template order, as a pose whose samples all fall on the data would sum it.
        for (double t : heights_) template_energy_ += t * t;
    }

    // One pose, alone (its value is the one a batch would give it).
    double evaluate_one(const Pose& p) const { return evaluate_checked(p); }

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

    // The normalised score from the weighted sums over the samples on the data:
    // P_T = a sum(T^2), C = a sum(T D) and Q = a sum(D^2). The object's energy
    // counts as max(Q, P_D): the part of the object the template leaves
    // uncovered is misfit too, and a lookup that reads some data samples
    // twice cannot make the score negative.
    double normalised_score(double template_energy, double products, double covered) const
    {
        const double object = std::max(covered, object_energy_);
        const double total = template_energy + object;
        if (!(total > 0.0)) return 1.0;
        return (template_energy - 2.0 * products + object) / total;
    }

    double evaluate_checked(const Pose& p) const
    {
        const double a = p.area;
        if (normalised_) {
            double energy = 0.0, products = 0.0, covered = 0.0;
            for (int i = 0; i < width_; ++i) {
                const double rx = p.ox + i * p.xi;
                const double ry = p.oy + i * p.yi;
                const double* t = &heights_[static_cast<std::size_t>(i) * height_];
                for (int j = 0; j < height_; ++j) {
                    const double x = rx + jx_[j];
                    const double y = ry + jy_[j];
                    if (point_inside(x, y)) {
                        const double d = data_.at(static_cast<int>(x), static_cast<int>(y));
                        energy += t[j] * t[j];
                        products += t[j] * d;
                        covered += d * d;
                    }
                }
            }
            return normalised_score(a * energy, a * products, a * covered);
        }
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
        if (normalised_) {
            double covered[kBatch];
            evaluate_products_inside(poses, errors, covered);
            const double a = poses[0].area;
            for (int b = 0; b < kBatch; ++b)
                errors[b] = normalised_score(a * template_energy_, a * errors[b], a * covered[b]);
            return;
        }
#ifdef ORVISK_FIT_AVX2
        // Gather offsets are 32-bit: planes up to 2^31 samples.
        if (vector_ && have_avx2()) {
            errors_inside_avx2<false>(poses, heights_.data(), width_, height_, jx_.data(), jy_.data(),
                                      data_.values + data_.origin, data_.shift, data_.scale, poses[0].area, errors);
            return;
        }
#endif
        for (int b = 0; b < kBatch; b += 4) evaluate_four_inside(poses + b, errors + b);
    }

    // sum(T * D) and sum(D * D) of each pose, in template order.
    void evaluate_products_inside(const Pose* poses, double* products, double* covered) const
    {
#ifdef ORVISK_FIT_AVX2
        if (vector_ && have_avx2()) {
            errors_inside_avx2<true>(poses, heights_.data(), width_, height_, jx_.data(), jy_.data(),
                                     data_.values + data_.origin, data_.shift, data_.scale, poses[0].area, products,
                                     covered);
            return;
        }
#endif
        for (int b = 0; b < kBatch; b += 4) {
            const Pose* four = poses + b;
            double e0 = 0.0, e1 = 0.0, e2 = 0.0, e3 = 0.0;
            double q0 = 0.0, q1 = 0.0, q2 = 0.0, q3 = 0.0;
            for (int i = 0; i < width_; ++i) {
                const double rx0 = four[0].ox + i * four[0].xi, ry0 = four[0].oy + i * four[0].yi;
                const double rx1 = four[1].ox + i * four[1].xi, ry1 = four[1].oy + i * four[1].yi;
                const double rx2 = four[2].ox + i * four[2].xi, ry2 = four[2].oy + i * four[2].yi;
                const double rx3 = four[3].ox + i * four[3].xi, ry3 = four[3].oy + i * four[3].yi;
                const double* t = &heights_[static_cast<std::size_t>(i) * height_];
                for (int j = 0; j < height_; ++j) {
                    const double tj = t[j];
                    const double d0 = sample_at(rx0 + jx_[j], ry0 + jy_[j]);
                    const double d1 = sample_at(rx1 + jx_[j], ry1 + jy_[j]);
                    const double d2 = sample_at(rx2 + jx_[j], ry2 + jy_[j]);
                    const double d3 = sample_at(rx3 + jx_[j], ry3 + jy_[j]);
                    e0 += tj * d0;
                    e1 += tj * d1;
                    e2 += tj * d2;
                    e3 += tj * d3;
                    q0 += d0 * d0;
                    q1 += d1 * d1;
                    q2 += d2 * d2;
                    q3 += d3 * d3;
                }
            }
            products[b] = e0;
            products[b + 1] = e1;
            products[b + 2] = e2;
            products[b + 3] = e3;
            covered[b] = q0;
            covered[b + 1] = q1;
            covered[b + 2] = q2;
            covered[b + 3] = q3;
        }
    }

    double sample_at(double x, double y) const
    {
        const std::size_t ix = static_cast<std::size_t>(static_cast<int>(x));
        const std::size_t iy = static_cast<std::size_t>(static_cast<int>(y));
        return static_cast<double>(data_.values[data_.origin + ix + (iy << data_.shift)]) * data_.scale;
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
    bool normalised_;
    double object_energy_;
    double template_energy_ = 0.0;  // sum(T^2) over every template sample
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

namespace {

// What every search of one template on one data plane shares.
struct SearchSetup {
    double cx = 0.0, cy = 0.0;
    double gx = 1.0, gy = 1.0, lx = 1.0, ly = 1.0;
    int width = 0, height = 0, data_width = 0, data_height = 0;
    DataView view;
    std::vector<double> heights;

    SearchSetup(const BCPlane* data, const BCPlane* templ) : view(data)
    {
        height_weighted_centroid(cx, cy, templ);
        pixel_size(templ, gx, gy);
        pixel_size(data, lx, ly);
        lattice_size(templ, width, height);
        lattice_size(data, data_width, data_height);
        heights = template_heights(templ, width, height);
    }
};

// The winner of one angle of a full search.
struct AngleBest {
    double angle;
    double x, y;
    double score;
};

// The angles of the middle size that the other sizes are tried at: the best
// ones, where the object's true angle lies whatever its size.
constexpr std::size_t kCoarseAngles = 8;

// The full search over angles and offsets with the template scaled by
// `scale`; with `per_angle`, each angle's best offset is kept there.
ScaledFit search_one_size(const SearchSetup& setup, ErrorKernel& kernel, double x, double y, double pixel_step,
                          double angle_step, double scale, SearchStop* stop, std::vector<AngleBest>* per_angle)
{
    const double gx = setup.gx * scale, gy = setup.gy * scale;
    // An offset further from the centre than the data is wide lies off the
    // data whatever the centre: the walk stops there, however large the
    // template is in data samples.
    const double half_w = std::min(gx * (setup.width / 2) / setup.lx, static_cast<double>(setup.data_width));
    const double half_h = std::min(gy * (setup.height / 2) / setup.ly, static_cast<double>(setup.data_height));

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

    ScaledFit fit;
    fit.x = x;
    fit.y = y;
    fit.scale = scale;
    bool first = true;
    std::vector<Pose> poses(offsets.size());
    std::vector<double> errors;
    double angle = 0.0;
    while (angle < 360.0) {
        const Coefficients k = coefficients_for(angle, gx, gy, setup.lx, setup.ly);
        kernel.set_angle(k);
        for (std::size_t n = 0; n < offsets.size(); ++n)
            poses[n] = pose_at(k, offsets[n].first, offsets[n].second, setup.cx, setup.cy);
        if (!kernel.evaluate(poses, errors, stop)) break;
        // The first evaluation (centre, angle 0) is the starting best; the
        // same trial repeated at the start of the loop cannot beat itself.
        std::size_t angle_best = 0;
        for (std::size_t n = 0; n < poses.size(); ++n) {
            if (errors[n] < errors[angle_best]) angle_best = n;
            if (first || errors[n] < fit.score) {
                fit.score = errors[n];
                fit.x = offsets[n].first;
                fit.y = offsets[n].second;
                fit.angle = angle;
                first = false;
            }
        }
        if (per_angle != nullptr)
            per_angle->push_back({angle, offsets[angle_best].first, offsets[angle_best].second, errors[angle_best]});
        if (!(angle_step > 0.0) || angle + angle_step == angle) break;
        angle += angle_step;
    }
    return fit;
}

// The index of the size nearest 1 (the first of two as near).
int middle_size(const ScaleRange& scales, int count)
{
    int middle = 0;
    for (int i = 1; i < count; ++i)
        if (std::fabs(scales.at(i) - 1.0) < std::fabs(scales.at(middle) - 1.0)) middle = i;
    return middle;
}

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

int ScaleRange::count() const
{
    if (!(std::isfinite(low) && std::isfinite(high) && std::isfinite(step))) return 0;
    if (!(low > 0.0) || !(step > 0.0) || !(low <= high)) return 0;
    // A range whose ends are whole steps apart as typed (0.85:1.15:0.05) takes
    // its last size despite rounding.
    const double steps = std::floor((high - low) / step + 1e-4);
    return steps + 1.0 > 1e6 ? 1000000 : static_cast<int>(steps) + 1;
}

double plane_energy(const BCPlane* plane)
{
    if (plane == nullptr) return 0.0;
    int width, height;
    lattice_size(plane, width, height);
    const double scale = plane->scale;
    double energy = 0.0;
    for (int y = 0; y < height; ++y) {
        const float* values = row(plane, y);
        for (int x = 0; x < width; ++x) {
            const double h = static_cast<double>(values[x]) * scale;
            energy += h * h;
        }
    }
    return energy;
}

double pose_score(const BCPlane* data, double x, double y, double angle, double scale, const BCPlane* templ, double cx,
                  double cy, const FitScoring& scoring)
{
    if (data == nullptr || templ == nullptr) return find_offset_scale_zoom(data, x, y, angle, templ, cx, cy);
    const SearchSetup setup(data, templ);
    ErrorKernel kernel(setup.view, setup.heights, setup.width, setup.height, StepForm::plain, scoring);
    const Coefficients k = coefficients_for(angle, setup.gx * scale, setup.gy * scale, setup.lx, setup.ly);
    kernel.set_angle(k);
    return kernel.evaluate_one(pose_at(k, x, y, cx, cy));
}

double search_best_fit(const BCPlane* data, double x, double y, const BCPlane* templ, double pixel_step,
                       double angle_step, double& out_x, double& out_y, double& out_angle, StepForm form,
                       SearchStop* stop)
{
    out_x = x;
    out_y = y;
    out_angle = 0.0;
    if (data == nullptr || templ == nullptr) return find_offset_scale_zoom(data, x, y, 0.0, templ, 0.0, 0.0);
    const SearchSetup setup(data, templ);
    ErrorKernel kernel(setup.view, setup.heights, setup.width, setup.height, form);
    const ScaledFit fit = search_one_size(setup, kernel, x, y, pixel_step, angle_step, 1.0, stop, nullptr);
    out_x = fit.x;
    out_y = fit.y;
    out_angle = fit.angle;
    return fit.score;
}

ScaledFit search_scaled_fit(const BCPlane* data, double x, double y, const BCPlane* templ, double pixel_step,
                            double angle_step, const FitScoring& scoring, const ScaleRange& scales, StepForm form,
                            SearchStop* stop)
{
    ScaledFit fit;
    fit.x = x;
    fit.y = y;
    if (data == nullptr || templ == nullptr) {
        fit.score = find_offset_scale_zoom(data, x, y, 0.0, templ, 0.0, 0.0);
        return fit;
    }
    const SearchSetup setup(data, templ);
    ErrorKernel kernel(setup.view, setup.heights, setup.width, setup.height, form, scoring);
    const int count = scales.count();
    if (count <= 1) {
        const double only = count == 1 ? scales.at(0) : 1.0;
        return search_one_size(setup, kernel, x, y, pixel_step, angle_step, only, stop, nullptr);
    }
    // Coarse: the middle size in full, the others at each angle's best offset.
    const int middle = middle_size(scales, count);
    std::vector<AngleBest> per_angle;
    fit = search_one_size(setup, kernel, x, y, pixel_step, angle_step, scales.at(middle), stop, &per_angle);
    std::stable_sort(per_angle.begin(), per_angle.end(),
                     [](const AngleBest& a, const AngleBest& b) { return a.score < b.score; });
    if (per_angle.size() > kCoarseAngles) per_angle.resize(kCoarseAngles);
    int chosen = middle;
    for (int i = 0; i < count; ++i) {
        if (i == middle) continue;
        if (stop != nullptr && stop->requested()) return fit;
        const double scale = scales.at(i);
        for (const AngleBest& a : per_angle) {
            const Coefficients k = coefficients_for(a.angle, setup.gx * scale, setup.gy * scale, setup.lx, setup.ly);
            kernel.set_angle(k);
            const double score = kernel.evaluate_one(pose_at(k, a.x, a.y, setup.cx, setup.cy));
            if (score < fit.score) {
                fit = {score, a.x, a.y, a.angle, scale};
                chosen = i;
            }
        }
    }
    // Fine: the winning size in full.
    if (chosen != middle) {
        const ScaledFit full =
            search_one_size(setup, kernel, x, y, pixel_step, angle_step, scales.at(chosen), stop, nullptr);
        if (full.score < fit.score) fit = full;
    }
    return fit;
}

void refine_scaled_fit(const BCPlane* data, const BCPlane* templ, const FitScoring& scoring, int angle_span,
                       int offset_span, ScaledFit& fit, StepForm form)
{
    if (data == nullptr || templ == nullptr) return;
    const SearchSetup setup(data, templ);
    ErrorKernel kernel(setup.view, setup.heights, setup.width, setup.height, form, scoring);
    const ScaledFit start = fit;
    std::vector<Pose> poses;
    std::vector<std::pair<double, double>> offsets;
    for (int i = -offset_span; i <= offset_span; ++i)
        for (int j = -offset_span; j <= offset_span; ++j) offsets.push_back({start.x + i, start.y + j});
    std::vector<double> scores;
    for (int k = -angle_span; k <= angle_span; ++k) {
        double trial_angle = std::fmod(start.angle + k, 360.0);
        if (trial_angle < 0.0) trial_angle += 360.0;
        const Coefficients c =
            coefficients_for(trial_angle, setup.gx * start.scale, setup.gy * start.scale, setup.lx, setup.ly);
        kernel.set_angle(c);
        poses.resize(offsets.size());
        for (std::size_t n = 0; n < offsets.size(); ++n)
            poses[n] = pose_at(c, offsets[n].first, offsets[n].second, setup.cx, setup.cy);
        kernel.evaluate(poses, scores, nullptr);
        for (std::size_t n = 0; n < poses.size(); ++n) {
            if (scores[n] < fit.score) {
                fit.score = scores[n];
                fit.x = offsets[n].first;
                fit.y = offsets[n].second;
                fit.angle = trial_angle;
            }
        }
    }
}

bool splat_template_into_plane(const BCPlane* templ, BCPlane* destination, double x, double y, double angle,
                               double size)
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
    const Pose p = pose_at(coefficients_for(angle, gx * size, gy * size, lx, ly), x, y, cx, cy);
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
