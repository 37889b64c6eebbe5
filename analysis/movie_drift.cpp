// Phase correlation with FFTW; the sub-sample refinement evaluates the inverse
// transform of the normalised cross-power spectrum, with its gradient and
// Hessian, at off-grid positions from the spectrum's low frequencies (a sum
// over rows of sums over columns), so no upsampled transform is made.
#include "movie_drift.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <mutex>
#include <new>

#include "rank_select.h"

namespace {

using Complex = std::complex<double>;

// Width (cycles per sample) of the Gaussian weight on the cross-power
// spectrum, which is divided by the square root of its magnitude (half
// whitened), and the object mask below: chosen on generated movies of up to
// fourteen seeds (widths 0.03 to 0.08, the magnitude to the power 0.5 to 1,
// ceilings 0.7 to 2 deviations, growth 0 to 4 steps tried; these gave the
// fewest frames off by more than 0.1 sample and the smallest largest error).
constexpr double kLowPassCycles = 0.06;
// Frequencies beyond this (cycles per sample, on either axis) carry a weight
// under exp(-18) and are left out of the peak's refinement.
constexpr double kSpectrumCut = 6 * kLowPassCycles;
// Samples more than this many robust standard deviations above the levelled
// frame's median, and those within kMaskGrowth steps (4-neighbour) of them,
// are objects: they move on their own, so they are replaced by the stage
// around them, a Gaussian-weighted mean (kFillSigma samples) of the samples
// left. Clipping them at the ceiling instead left their outlines in, and the
// drift followed them (88 % of frames within 0.1 sample against 99 %).
constexpr double kClipDeviations = 1.5;
constexpr int kMaskGrowth = 1;
constexpr double kFillSigma = 4.0;

// FFTW's planner is not thread-safe; transforms of a made plan are.
std::mutex& planner_lock()
{
    static std::mutex lock;
    return lock;
}

// The buffers of one real 2-D transform of ny x nx samples (nx / 2 + 1
// complex values a row) and its plan, forward (samples to spectrum) or back;
// the plan is made and destroyed under the planner's lock, and all of it is
// given back however the caller leaves.
class RealTransform {
public:
    RealTransform(int nx, int ny, bool forward)
        : forward_(forward),
          spectrum_(fftw_alloc_complex(static_cast<std::size_t>(ny) * (nx / 2 + 1))),
          real_(fftw_alloc_real(static_cast<std::size_t>(nx) * ny))
    {
        if (spectrum_ == nullptr || real_ == nullptr) {
            release();
            throw std::bad_alloc();
        }
        std::lock_guard<std::mutex> hold(planner_lock());
        plan_ = forward ? fftw_plan_dft_r2c_2d(ny, nx, real_, spectrum_, FFTW_ESTIMATE)
                        : fftw_plan_dft_c2r_2d(ny, nx, spectrum_, real_, FFTW_ESTIMATE);
    }
    ~RealTransform() { release(); }
    RealTransform(const RealTransform&) = delete;
    RealTransform& operator=(const RealTransform&) = delete;

    fftw_complex* spectrum() { return spectrum_; }
    double* real() { return real_; }
    void execute()
    {
        if (forward_)
            fftw_execute_dft_r2c(plan_, real_, spectrum_);
        else
            fftw_execute_dft_c2r(plan_, spectrum_, real_);
    }

private:
    void release()
    {
        if (plan_ != nullptr) {
            std::lock_guard<std::mutex> hold(planner_lock());
            fftw_destroy_plan(plan_);
        }
        fftw_free(spectrum_);
        fftw_free(real_);
    }

    bool forward_;
    fftw_complex* spectrum_;
    double* real_;
    fftw_plan plan_ = nullptr;
};

// Mirror index (the edge sample repeated: ... b a | a b ...) within 0 .. n - 1.
int mirrored(int i, int n)
{
    const int period = 2 * n;
    i %= period;
    if (i < 0) i += period;
    return i < n ? i : period - 1 - i;
}

// Signed frequency of index k of n.
int signed_frequency(int k, int n) { return k <= n / 2 ? k : k - n; }

// The correlation c(x, y) = sum over the whole spectrum of R(k) e^{i 2 pi (kx x / nx + ky y / ny)}
// of a Hermitian spectrum R given by its half (ny rows of nx / 2 + 1), with its
// gradient and Hessian in x and y. Only frequencies within `cut` cycles per
// sample of zero on each axis are summed: the weight has made the others
// vanish (below 1e-13 of the largest).
struct PeakTerms {
    double c = 0, cx = 0, cy = 0, cxx = 0, cxy = 0, cyy = 0;
};

class HalfSpectrum {
public:
    // Takes the terms of `half` (storage kept from the last spectrum loaded).
    void load(const fftw_complex* half, int nx, int ny, double cut)
    {
        const int half_width = nx / 2 + 1;
        const int reach_x = std::min(half_width - 1, static_cast<int>(cut * nx) + 1);
        const int reach_y = std::min(ny / 2, static_cast<int>(cut * ny) + 1);
        columns_.clear();
        rows_.clear();
        values_.clear();
        for (int kx = 0; kx <= reach_x; ++kx) {
            // The columns kx and nx - kx both stand in the half for kx > 0 (one
            // as the other's conjugate), the zero and Nyquist columns once.
            const bool once = kx == 0 || 2 * kx == nx;
            columns_.push_back({kx, once ? 1.0 : 2.0, 2 * M_PI * kx / nx});
        }
        values_.reserve(columns_.size() * static_cast<std::size_t>(2 * reach_y + 1));
        for (int ky = 0; ky < ny; ++ky) {
            const int f = signed_frequency(ky, ny);
            if (std::abs(f) > reach_y) continue;
            rows_.push_back(2 * M_PI * f / ny);
            for (const Column& column : columns_) {
                const fftw_complex& v = half[static_cast<std::size_t>(ky) * half_width + column.kx];
                values_.push_back(Complex(v[0], v[1]) * column.multiplicity);
            }
        }
        turns_.resize(columns_.size());
    }

    PeakTerms at(double x, double y)
    {
        for (std::size_t i = 0; i < columns_.size(); ++i) turns_[i] = std::polar(1.0, columns_[i].angular * x);
        PeakTerms t;
        const Complex i_unit(0, 1);
        const std::size_t width = columns_.size();
        for (std::size_t r = 0; r < rows_.size(); ++r) {
            const Complex* row = &values_[r * width];
            Complex a0 = 0, a1 = 0, a2 = 0;
            for (std::size_t k = 0; k < width; ++k) {
                const Complex v = row[k] * turns_[k];
                const double w = columns_[k].angular;
                a0 += v;
                a1 += v * w;
                a2 += v * (w * w);
            }
            const double wy = rows_[r];
            const Complex ty = std::polar(1.0, wy * y);
            const Complex b0 = ty * a0, b1 = ty * a1, b2 = ty * a2;
            // d/dx brings i wx, d/dy brings i wy down from the exponent.
            t.c += b0.real();
            t.cx += (i_unit * b1).real();
            t.cy += (i_unit * b0).real() * wy;
            t.cxx -= b2.real();
            t.cxy -= b1.real() * wy;
            t.cyy -= b0.real() * wy * wy;
        }
        return t;
    }

private:
    struct Column {
        int kx;
        double multiplicity, angular;
    };
    std::vector<Column> columns_;
    std::vector<double> rows_;
    std::vector<Complex> values_;
    std::vector<Complex> turns_;
};

// The maximum of the correlation near the integer peak (px, py), by Newton
// steps on its gradient; false when the surface there is no single smooth
// maximum within a sample and a half of the peak.
bool climb_to_peak(HalfSpectrum& spectrum, int px, int py, double& x, double& y, double& value)
{
    x = px;
    y = py;
    for (int step = 0; step < 30; ++step) {
        const PeakTerms t = spectrum.at(x, y);
        const double det = t.cxx * t.cyy - t.cxy * t.cxy;
        if (!(t.cxx < 0 && det > 0)) return false;
        double dx = -(t.cyy * t.cx - t.cxy * t.cy) / det;
        double dy = -(t.cxx * t.cy - t.cxy * t.cx) / det;
        const double length = std::hypot(dx, dy);
        if (length > 0.5) {
            dx *= 0.5 / length;
            dy *= 0.5 / length;
        }
        x += dx;
        y += dy;
        if (std::fabs(x - px) > 1.5 || std::fabs(y - py) > 1.5) return false;
        if (length < 1e-9) {
            value = spectrum.at(x, y).c;
            return true;
        }
    }
    return false;
}

// |correlation| at positions x0 + i * step, y0 + j * step (i, j < count),
// brute force over the whole spectrum: where the climb finds no single peak.
void search_grid(HalfSpectrum& spectrum, double x0, double y0, double step, int count, double& best_x,
                 double& best_y, double& best_value)
{
    best_value = -1.0;
    for (int i = 0; i < count; ++i)
        for (int j = 0; j < count; ++j) {
            const double x = x0 + i * step, y = y0 + j * step;
            const double value = std::fabs(spectrum.at(x, y).c);
            if (value > best_value) {
                best_value = value;
                best_x = x;
                best_y = y;
            }
        }
}

// Gaussian weights of the stage's local mean, cut at 4 sigma, summing to 1.
std::vector<float> fill_kernel(double sigma)
{
    const int radius = static_cast<int>(4.0 * sigma + 0.5);
    std::vector<float> kernel(static_cast<std::size_t>(2 * radius + 1));
    double total = 0;
    for (int k = -radius; k <= radius; ++k) total += std::exp(-0.5 * k * k / (sigma * sigma));
    for (int k = -radius; k <= radius; ++k)
        kernel[k + radius] = static_cast<float>(std::exp(-0.5 * k * k / (sigma * sigma)) / total);
    return kernel;
}

// The buffers one thread reuses from frame to frame: the transforms (plans
// made once per lattice) and the preparation's planes.
struct Workspace {
    int nx = 0, ny = 0;
    std::unique_ptr<RealTransform> forward, backward;
    std::vector<float> sorted, stage, weight, stage_sum, weight_sum, across, line;
    std::vector<float> kernel = fill_kernel(kFillSigma / 2);  // on blocks of 2 x 2 samples
    std::vector<char> object, grown;
    std::vector<float> kept;  // the median's scratch
    std::vector<double> hann_x;
    HalfSpectrum peak_terms;
    PreparedFrame joint_earlier, joint_later;  // the pair refilled under their joint mask
    std::vector<float> joint_cover;

    static Workspace& for_lattice(int nx, int ny)
    {
        thread_local Workspace space;
        if (space.nx != nx || space.ny != ny) {
            space.forward.reset();
            space.backward.reset();
            space.forward = std::make_unique<RealTransform>(nx, ny, true);
            space.backward = std::make_unique<RealTransform>(nx, ny, false);
            const std::size_t n = static_cast<std::size_t>(nx) * ny;
            space.sorted.reserve(n);
            space.object.assign(n, 0);
            space.grown.assign(n, 0);
            space.hann_x.resize(static_cast<std::size_t>(nx));
            for (int x = 0; x < nx; ++x) space.hann_x[x] = 0.5 - 0.5 * std::cos(2 * M_PI * (x + 0.5) / nx);
            space.nx = nx;
            space.ny = ny;
        }
        return space;
    }
};

// The value of rank count / 2 of `values` (all finite), as a sort would
// place it; `kept` is scratch.
float middle_value(const std::vector<float>& values, std::vector<float>& kept)
{
    if (values.empty()) return 0.0f;
    const auto range = std::minmax_element(values.begin(), values.end());
    return value_of_rank(values.data(), values.size(), *range.first, *range.second, values.size() / 2, kept);
}

// out += weight * from over n values: the blur's inner loop, in the widest
// vectors the processor has.
__attribute__((target_clones("avx2", "default"))) void add_scaled(float* __restrict out,
                                                                   const float* __restrict from, float weight, int n)
{
    for (int i = 0; i < n; ++i) out[i] += weight * from[i];
}

// A separable blur by `kernel` of nx x ny values into `out`, mirrored at the
// edges; `across` and `line` are scratch. Along x each line is copied with its
// mirrored margins, so the sums index it directly; both passes add term by
// term over whole lines.
void blur(const float* in, float* out, int nx, int ny, const std::vector<float>& kernel, std::vector<float>& across,
          std::vector<float>& line)
{
    const int radius = static_cast<int>(kernel.size() / 2);
    const std::size_t count = static_cast<std::size_t>(nx) * ny;
    across.assign(count, 0.0f);
    std::fill(out, out + count, 0.0f);
    line.resize(static_cast<std::size_t>(nx + 2 * radius));
    for (int y = 0; y < ny; ++y) {
        const float* row = in + static_cast<std::size_t>(y) * nx;
        for (int x = -radius; x < nx + radius; ++x) line[x + radius] = row[mirrored(x, nx)];
        float* into = &across[static_cast<std::size_t>(y) * nx];
        for (int k = 0; k <= 2 * radius; ++k) add_scaled(into, &line[k], kernel[k], nx);
    }
    for (int y = 0; y < ny; ++y) {
        float* into = out + static_cast<std::size_t>(y) * nx;
        for (int k = -radius; k <= radius; ++k)
            add_scaled(into, &across[static_cast<std::size_t>(mirrored(y + k, ny)) * nx], kernel[k + radius], nx);
    }
}

// Bilinear interpolation of a coarse plane of cw x ch blocks of 2 x 2 samples
// at sample (x, y); block (i, j) stands at sample (2 i + 0.5, 2 j + 0.5).
double coarse_at(const std::vector<float>& coarse, int cw, int ch, int x, int y)
{
    const double u = std::clamp((x - 0.5) / 2, 0.0, double(cw - 1)), v = std::clamp((y - 0.5) / 2, 0.0, double(ch - 1));
    const int i = std::min(static_cast<int>(u), cw - 1), j = std::min(static_cast<int>(v), ch - 1);
    const int i1 = std::min(i + 1, cw - 1), j1 = std::min(j + 1, ch - 1);
    const double fu = u - i, fv = v - j;
    const float* top = &coarse[static_cast<std::size_t>(j) * cw];
    const float* bottom = &coarse[static_cast<std::size_t>(j1) * cw];
    return (1 - fv) * ((1 - fu) * top[i] + fu * top[i1]) + fv * ((1 - fu) * bottom[i] + fu * bottom[i1]);
}

template <typename Cover>
void fill_objects(const Cover* cover, int nx, int ny, Workspace& space, double* out);

// The frame minus its least-squares plane, its objects filled in by the
// stage around them, times a Hann window, into `out` (nx x ny); the levelled
// samples before the fill into `levelled`, and the objects' mask into `mask`.
void prepare_into(const std::vector<float>& frame, int nx, int ny, Workspace& space, double* out,
                  std::vector<double>* levelled, std::vector<char>* mask)
{
    // Plane z = a + b (x - cx) + c (y - cy) over centred coordinates.
    const double cx = (nx - 1) / 2.0, cy = (ny - 1) / 2.0;
    double sum = 0, sx = 0, sy = 0, xx = 0, yy = 0;
    for (int y = 0; y < ny; ++y) {
        const float* row = &frame[static_cast<std::size_t>(y) * nx];
        double row_sum = 0, row_sx = 0;
        for (int x = 0; x < nx; ++x) {
            row_sum += row[x];
            row_sx += row[x] * (x - cx);
        }
        sum += row_sum;
        sx += row_sx;
        sy += row_sum * (y - cy);
    }
    for (int x = 0; x < nx; ++x) xx += (x - cx) * (x - cx);
    for (int y = 0; y < ny; ++y) yy += (y - cy) * (y - cy);
    xx *= ny;
    yy *= nx;
    const double n = double(nx) * ny;
    const double a = sum / n, b = xx > 0 ? sx / xx : 0.0, c = yy > 0 ? sy / yy : 0.0;
    const std::size_t count = static_cast<std::size_t>(nx) * ny;
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * nx + x;
            out[i] = frame[i] - (a + b * (x - cx) + c * (y - cy));
        }
    // The ceiling: the median plus kClipDeviations robust standard deviations
    // (1.4826 x the median absolute deviation), taken over every other sample
    // of every other line: the ceiling is a robust level, and a quarter of the
    // samples give it as well.
    std::vector<float>& values = space.sorted;
    values.clear();
    for (int y = 0; y < ny; y += 2)
        for (int x = 0; x < nx; x += 2) {
            const float v = static_cast<float>(out[static_cast<std::size_t>(y) * nx + x]);
            if (std::isfinite(v)) values.push_back(v);
        }
    const float median = middle_value(values, space.kept);
    for (float& v : values) v = std::fabs(v - median);
    const double ceiling = median + kClipDeviations * 1.4826 * middle_value(values, space.kept);
    std::vector<char>& object = space.object;
    std::vector<char>& grown = space.grown;
    for (std::size_t i = 0; i < count; ++i) object[i] = out[i] > ceiling;
    for (int pass = 0; pass < kMaskGrowth; ++pass) {
        for (int y = 0; y < ny; ++y) {
            const char* above = y > 0 ? &object[static_cast<std::size_t>(y - 1) * nx] : nullptr;
            const char* row = &object[static_cast<std::size_t>(y) * nx];
            const char* below = y + 1 < ny ? &object[static_cast<std::size_t>(y + 1) * nx] : nullptr;
            char* into = &grown[static_cast<std::size_t>(y) * nx];
            for (int x = 0; x < nx; ++x)
                into[x] = row[x] | (x > 0 ? row[x - 1] : 0) | (x + 1 < nx ? row[x + 1] : 0) | (above ? above[x] : 0) |
                          (below ? below[x] : 0);
        }
        object.swap(grown);
    }
    if (levelled != nullptr) levelled->assign(out, out + count);
    if (mask != nullptr) mask->assign(object.begin(), object.begin() + static_cast<std::ptrdiff_t>(count));
    fill_objects(object.data(), nx, ny, space, out);
}

// Each sample blended towards the stage around it by its `cover` (0: kept as
// it is, 1: replaced; a mask of 0 and 1, or a soft one), then the whole
// times the window.
template <typename Cover>
void fill_objects(const Cover* cover, int nx, int ny, Workspace& space, double* out)
{
    // The stage's local mean: blur of the stage samples (weighted by how
    // little they are covered) over blur of their weight. The mean is
    // smooth, so it is made on blocks of 2 x 2 samples (their sums, blurred by
    // half the width) and interpolated.
    const int cw = (nx + 1) / 2, ch = (ny + 1) / 2;
    space.stage.assign(static_cast<std::size_t>(cw) * ch, 0.0f);
    space.weight.assign(static_cast<std::size_t>(cw) * ch, 0.0f);
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * nx + x;
            const double covered = cover[i];
            if (covered >= 1) continue;
            const std::size_t block = static_cast<std::size_t>(y / 2) * cw + x / 2;
            space.stage[block] += static_cast<float>((1 - covered) * out[i]);
            space.weight[block] += static_cast<float>(1 - covered);
        }
    space.stage_sum.resize(space.stage.size());
    space.weight_sum.resize(space.weight.size());
    blur(space.stage.data(), space.stage_sum.data(), cw, ch, space.kernel, space.across, space.line);
    blur(space.weight.data(), space.weight_sum.data(), cw, ch, space.kernel, space.across, space.line);
    // The blocks' means, interpolated at the covered samples; then the window.
    for (std::size_t b = 0; b < space.stage_sum.size(); ++b)
        space.stage_sum[b] /= std::max(space.weight_sum[b], 1e-6f);
    for (int y = 0; y < ny; ++y) {
        const double wy = 0.5 - 0.5 * std::cos(2 * M_PI * (y + 0.5) / ny);
        double* row = out + static_cast<std::size_t>(y) * nx;
        const Cover* covers = &cover[static_cast<std::size_t>(y) * nx];
        for (int x = 0; x < nx; ++x) {
            const double covered = covers[x];
            if (covered >= 1)
                row[x] = coarse_at(space.stage_sum, cw, ch, x, y);
            else if (covered > 0)
                row[x] = covered * coarse_at(space.stage_sum, cw, ch, x, y) + (1 - covered) * row[x];
        }
        for (int x = 0; x < nx; ++x) row[x] *= space.hann_x[x] * wy;
    }
}

// The spectrum of the workspace's prepared samples into `ready`.
void transform_into(Workspace& space, PreparedFrame& ready)
{
    space.forward->execute();
    const fftw_complex* spectrum = space.forward->spectrum();
    const std::size_t n_freq = static_cast<std::size_t>(ready.ny) * (ready.nx / 2 + 1);
    ready.spectrum.resize(n_freq);
    for (std::size_t i = 0; i < n_freq; ++i) ready.spectrum[i] = Complex(spectrum[i][0], spectrum[i][1]);
}

}  // namespace

void prepare_frame(const std::vector<float>& frame, int nx, int ny, PreparedFrame& ready)
{
    ready.nx = nx;
    ready.ny = ny;
    if (nx < 4 || ny < 4) {
        ready.spectrum.clear();
        ready.levelled.clear();
        ready.objects.clear();
        return;
    }
    Workspace& space = Workspace::for_lattice(nx, ny);
    prepare_into(frame, nx, ny, space, space.forward->real(), &ready.levelled, &ready.objects);
    transform_into(space, ready);
}

PreparedFrame prepare_frame(const std::vector<float>& frame, int nx, int ny)
{
    PreparedFrame ready;
    prepare_frame(frame, nx, ny, ready);
    return ready;
}

FrameShift estimate_frame_shift(const std::vector<float>& earlier, const std::vector<float>& later, int nx, int ny)
{
    return estimate_frame_shift(prepare_frame(earlier, nx, ny), prepare_frame(later, nx, ny));
}

namespace {

// The shift between two prepared frames: from the integer peak of the
// correlation, or, when `near` is given, from the whole samples nearest it
// (no inverse transform and no search for the peak).
FrameShift shift_between(const PreparedFrame& earlier, const PreparedFrame& later, const FrameShift* near)
{
    FrameShift shift;
    const int nx = earlier.nx, ny = earlier.ny;
    if (nx < 4 || ny < 4 || later.nx != nx || later.ny != ny) return shift;
    const int half = nx / 2 + 1;
    RealTransform& backward = *Workspace::for_lattice(nx, ny).backward;
    fftw_complex* fa = backward.spectrum();
    // R = F_later conj(F_earlier) / sqrt|.|: its inverse peaks at the shift.
    // Half whitened (fully whitened, the few frequencies that carry the
    // stage's texture would vote no more than the many that carry noise), then
    // weighted towards low frequencies: scan noise fills the high ones.
    // The weight exp(-(fx^2 + fy^2) / (2 sigma^2)) is a product of one factor
    // for each axis; beyond the cut it is taken as zero.
    const double sigma = kLowPassCycles;
    auto axis_weight = [&](int k, int n) {
        const double f = double(k) / n;
        return std::fabs(f) > kSpectrumCut ? 0.0 : std::exp(-(f * f) / (2 * sigma * sigma));
    };
    std::vector<double> low_x(static_cast<std::size_t>(half));
    for (int kx = 0; kx < half; ++kx) low_x[kx] = axis_weight(kx, nx);
    for (int ky = 0; ky < ny; ++ky) {
        const double low_y = axis_weight(signed_frequency(ky, ny), ny);
        for (int kx = 0; kx < half; ++kx) {
            const std::size_t i = static_cast<std::size_t>(ky) * half + kx;
            const double low = low_x[kx] * low_y;
            if (low == 0.0) {
                fa[i][0] = fa[i][1] = 0.0;
                continue;
            }
            const Complex r = later.spectrum[i] * std::conj(earlier.spectrum[i]);
            const double m = std::sqrt(r.real() * r.real() + r.imag() * r.imag());
            const Complex unit = m > 1e-300 ? r * (low / std::sqrt(m)) : Complex(0, 0);
            fa[i][0] = unit.real();
            fa[i][1] = unit.imag();
        }
    }
    HalfSpectrum& terms = Workspace::for_lattice(nx, ny).peak_terms;
    terms.load(fa, nx, ny, kSpectrumCut);
    int px, py;
    if (near != nullptr) {
        px = static_cast<int>(std::lround(near->dx));
        py = static_cast<int>(std::lround(near->dy));
    } else {
        backward.execute();
        const double* real = backward.real();
        std::size_t peak = 0;
        for (std::size_t i = 1; i < static_cast<std::size_t>(nx) * ny; ++i)
            if (real[i] > real[peak]) peak = i;
        px = signed_frequency(static_cast<int>(peak % nx), nx);
        py = signed_frequency(static_cast<int>(peak / nx), ny);
    }

    double x = px, y = py, value = 0;
    if (!climb_to_peak(terms, px, py, x, y, value)) {
        search_grid(terms, px - 1.0, py - 1.0, 0.1, 21, x, y, value);
        search_grid(terms, x - 0.1, y - 0.1, 0.01, 21, x, y, value);
        search_grid(terms, x - 0.01, y - 0.01, 0.001, 21, x, y, value);
    }
    shift.dx = x;
    shift.dy = y;
    shift.peak = std::fabs(value) / (double(nx) * ny);
    return shift;
}

}  // namespace

FrameShift estimate_frame_shift(const PreparedFrame& earlier, const PreparedFrame& later)
{
    return shift_between(earlier, later, nullptr);
}

FrameShift estimate_frame_shift_jointly(const PreparedFrame& earlier, const PreparedFrame& later)
{
    const FrameShift first = estimate_frame_shift(earlier, later);
    const int nx = earlier.nx, ny = earlier.ny;
    const std::size_t count = static_cast<std::size_t>(nx) * ny;
    if (earlier.objects.size() != count || later.objects.size() != count || later.nx != nx || later.ny != ny)
        return first;
    // `later` shows at (x, y) what `earlier` showed at (x - dx, y - dy).
    Workspace& space = Workspace::for_lattice(nx, ny);
    // Each frame's cover: its own objects, and the other's moved by the first
    // estimate to the fraction of a sample (interpolated, so soft at their
    // edges): a mask moved only by whole samples would stand still against
    // the stage by the fraction left and hold the estimate back by it.
    auto refill = [&](const PreparedFrame& frame, const PreparedFrame& other, double ox, double oy,
                      PreparedFrame& into) {
        // The other's mask at (x - ox, y - oy), interpolated: each of its
        // samples spread over the four it falls between.
        std::vector<float>& cover = space.joint_cover;
        cover.assign(count, 0.0f);
        const double fx = std::floor(ox), fy = std::floor(oy);
        const float tx = static_cast<float>(ox - fx), ty = static_cast<float>(oy - fy);
        const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
        auto spread = [&](int x, int y, float weight) {
            if (x >= 0 && y >= 0 && x < nx && y < ny) cover[static_cast<std::size_t>(y) * nx + x] += weight;
        };
        for (int v = 0; v < ny; ++v) {
            const char* row = &other.objects[static_cast<std::size_t>(v) * nx];
            for (int u = 0; u < nx; ++u) {
                if (!row[u]) continue;
                spread(u + ix, v + iy, (1 - tx) * (1 - ty));
                spread(u + ix + 1, v + iy, tx * (1 - ty));
                spread(u + ix, v + iy + 1, (1 - tx) * ty);
                spread(u + ix + 1, v + iy + 1, tx * ty);
            }
        }
        // And its own objects, wholly.
        for (std::size_t i = 0; i < count; ++i)
            if (frame.objects[i]) cover[i] = 1.0f;
        double* out = space.forward->real();
        std::copy(frame.levelled.begin(), frame.levelled.end(), out);
        fill_objects(cover.data(), nx, ny, space, out);
        into.nx = nx;
        into.ny = ny;
        transform_into(space, into);
    };
    refill(earlier, later, -first.dx, -first.dy, space.joint_earlier);
    refill(later, earlier, first.dx, first.dy, space.joint_later);
    // The peak is where the first estimate found it, to a sample.
    return shift_between(space.joint_earlier, space.joint_later, &first);
}
