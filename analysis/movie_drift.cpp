// Phase correlation with FFTW; the sub-sample refinement evaluates the inverse
// transform of the normalised cross-power spectrum at off-grid positions as
// two small matrix products (rows of the spectrum against a few x positions,
// then a few y positions), so no upsampled transform is made.
#include "movie_drift.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <mutex>
#include <new>

namespace {

using Complex = std::complex<double>;

// Width (cycles per sample) of the Gaussian weight on the whitened spectrum:
// chosen on generated movies (0.02 to 0.12 tried; 0.05 gave the smallest
// errors with the objects filled in as below).
constexpr double kLowPassCycles = 0.05;
// Samples more than this many robust standard deviations above the levelled
// frame's median, and those within kMaskGrowth steps (4-neighbour) of them,
// are objects: they move on their own, so they are replaced by the stage
// around them, a Gaussian-weighted mean (kFillSigma samples) of the samples
// left. Clipping them at the ceiling instead left their outlines in, and the
// drift followed them (88 % of frames within 0.1 sample against 99 %).
constexpr double kClipDeviations = 1.0;
constexpr int kMaskGrowth = 2;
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

// A separable Gaussian blur of nx x ny values, cut at 4 sigma, mirrored at the edges.
std::vector<double> blurred(const std::vector<double>& in, int nx, int ny, double sigma)
{
    const int radius = static_cast<int>(4.0 * sigma + 0.5);
    std::vector<double> kernel(static_cast<std::size_t>(2 * radius + 1));
    double total = 0;
    for (int k = -radius; k <= radius; ++k) total += kernel[k + radius] = std::exp(-0.5 * k * k / (sigma * sigma));
    for (double& k : kernel) k /= total;
    std::vector<double> across(in.size()), out(in.size(), 0.0);
    // Along x: each line copied with its mirrored margins, so the sums index it directly.
    std::vector<double> line(static_cast<std::size_t>(nx + 2 * radius));
    for (int y = 0; y < ny; ++y) {
        const double* row = &in[static_cast<std::size_t>(y) * nx];
        for (int x = -radius; x < nx + radius; ++x) line[x + radius] = row[mirrored(x, nx)];
        double* into = &across[static_cast<std::size_t>(y) * nx];
        for (int x = 0; x < nx; ++x) {
            double sum = 0;
            for (int k = 0; k <= 2 * radius; ++k) sum += kernel[k] * line[x + k];
            into[x] = sum;
        }
    }
    // Along y: whole lines at a time, in the same order of terms.
    for (int y = 0; y < ny; ++y) {
        double* into = &out[static_cast<std::size_t>(y) * nx];
        for (int k = -radius; k <= radius; ++k) {
            const double weight = kernel[k + radius];
            const double* from = &across[static_cast<std::size_t>(mirrored(y + k, ny)) * nx];
            for (int x = 0; x < nx; ++x) into[x] += weight * from[x];
        }
    }
    return out;
}

// The frame minus its least-squares plane, its objects filled in by the
// stage around them, times a Hann window.
std::vector<double> prepared(const std::vector<float>& frame, int nx, int ny)
{
    // Plane z = a + b (x - cx) + c (y - cy) over centred coordinates.
    const double cx = (nx - 1) / 2.0, cy = (ny - 1) / 2.0;
    double sum = 0, sx = 0, sy = 0, xx = 0, yy = 0;
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            const double v = frame[static_cast<std::size_t>(y) * nx + x];
            sum += v;
            sx += v * (x - cx);
            sy += v * (y - cy);
            xx += (x - cx) * (x - cx);
            yy += (y - cy) * (y - cy);
        }
    const double n = double(nx) * ny;
    const double a = sum / n, b = xx > 0 ? sx / xx : 0.0, c = yy > 0 ? sy / yy : 0.0;
    std::vector<double> out(static_cast<std::size_t>(nx) * ny);
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * nx + x;
            out[i] = frame[i] - (a + b * (x - cx) + c * (y - cy));
        }
    // The ceiling: the median plus one robust standard deviation (1.4826 x
    // the median absolute deviation).
    std::vector<double> sorted = out;
    const std::size_t mid = sorted.size() / 2;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(mid), sorted.end());
    const double median = sorted[mid];
    for (double& v : sorted) v = std::fabs(v - median);
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(mid), sorted.end());
    const double ceiling = median + kClipDeviations * 1.4826 * sorted[mid];
    std::vector<char> object(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) object[i] = out[i] > ceiling;
    for (int pass = 0; pass < kMaskGrowth; ++pass) {
        std::vector<char> grown = object;
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * nx + x;
                if (object[i]) continue;
                grown[i] = (x > 0 && object[i - 1]) || (x + 1 < nx && object[i + 1]) ||
                           (y > 0 && object[i - static_cast<std::size_t>(nx)]) ||
                           (y + 1 < ny && object[i + static_cast<std::size_t>(nx)]);
            }
        object.swap(grown);
    }
    // The stage's local mean: blur of the stage samples over blur of their weight.
    std::vector<double> stage(out.size()), weight(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        weight[i] = object[i] ? 0.0 : 1.0;
        stage[i] = out[i] * weight[i];
    }
    const std::vector<double> stage_sum = blurred(stage, nx, ny, kFillSigma);
    const std::vector<double> weight_sum = blurred(weight, nx, ny, kFillSigma);
    for (int y = 0; y < ny; ++y) {
        const double wy = 0.5 - 0.5 * std::cos(2 * M_PI * (y + 0.5) / ny);
        for (int x = 0; x < nx; ++x) {
            const double wx = 0.5 - 0.5 * std::cos(2 * M_PI * (x + 0.5) / nx);
            const std::size_t i = static_cast<std::size_t>(y) * nx + x;
            const double value = object[i] ? stage_sum[i] / std::max(weight_sum[i], 1e-6) : out[i];
            out[i] = value * wx * wy;
        }
    }
    return out;
}

// Signed frequency of index k of n.
int signed_frequency(int k, int n) { return k <= n / 2 ? k : k - n; }

// |correlation| at positions x0 + i * step, y0 + j * step (i, j < count) from
// the full normalised spectrum (ny rows of nx). Returns the best position.
void refine(const std::vector<Complex>& spectrum, int nx, int ny, double x0, double y0, double step, int count,
            double& best_x, double& best_y, double& best_value)
{
    // rows[j][kx]: sum over ky of R(ky, kx) e^{i 2 pi ky y_j / ny}
    std::vector<Complex> rows(static_cast<std::size_t>(count) * nx);
    for (int j = 0; j < count; ++j) {
        const double y = y0 + j * step;
        for (int ky = 0; ky < ny; ++ky) {
            const Complex turn = std::polar(1.0, 2 * M_PI * signed_frequency(ky, ny) * y / ny);
            const Complex* row = &spectrum[static_cast<std::size_t>(ky) * nx];
            Complex* into = &rows[static_cast<std::size_t>(j) * nx];
            for (int kx = 0; kx < nx; ++kx) into[kx] += row[kx] * turn;
        }
    }
    std::vector<Complex> turns(static_cast<std::size_t>(nx));
    best_value = -1.0;
    for (int i = 0; i < count; ++i) {
        const double x = x0 + i * step;
        for (int kx = 0; kx < nx; ++kx) turns[kx] = std::polar(1.0, 2 * M_PI * signed_frequency(kx, nx) * x / nx);
        for (int j = 0; j < count; ++j) {
            Complex sum = 0;
            const Complex* row = &rows[static_cast<std::size_t>(j) * nx];
            for (int kx = 0; kx < nx; ++kx) sum += row[kx] * turns[kx];
            const double value = std::abs(sum);
            if (value > best_value) {
                best_value = value;
                best_x = x;
                best_y = y0 + j * step;
            }
        }
    }
}

}  // namespace

PreparedFrame prepare_frame(const std::vector<float>& frame, int nx, int ny)
{
    PreparedFrame ready;
    ready.nx = nx;
    ready.ny = ny;
    if (nx < 4 || ny < 4) return ready;
    const std::vector<double> values = prepared(frame, nx, ny);
    const std::size_t n_freq = static_cast<std::size_t>(ny) * (nx / 2 + 1);
    RealTransform forward(nx, ny, true);
    std::copy(values.begin(), values.end(), forward.real());
    forward.execute();
    const fftw_complex* spectrum = forward.spectrum();
    ready.spectrum.resize(n_freq);
    for (std::size_t i = 0; i < n_freq; ++i) ready.spectrum[i] = Complex(spectrum[i][0], spectrum[i][1]);
    return ready;
}

FrameShift estimate_frame_shift(const std::vector<float>& earlier, const std::vector<float>& later, int nx, int ny)
{
    return estimate_frame_shift(prepare_frame(earlier, nx, ny), prepare_frame(later, nx, ny));
}

FrameShift estimate_frame_shift(const PreparedFrame& earlier, const PreparedFrame& later)
{
    FrameShift shift;
    const int nx = earlier.nx, ny = earlier.ny;
    if (nx < 4 || ny < 4 || later.nx != nx || later.ny != ny) return shift;
    const int half = nx / 2 + 1;
    RealTransform backward(nx, ny, false);
    fftw_complex* fa = backward.spectrum();
    // R = F_later conj(F_earlier) / |.|: its inverse peaks at the shift.
    std::vector<Complex> full(static_cast<std::size_t>(nx) * ny);
    // Whitened, then weighted towards low frequencies: scan noise fills the
    // high ones, where whitening alone would give it the vote.
    const double sigma = kLowPassCycles;
    for (int ky = 0; ky < ny; ++ky)
        for (int kx = 0; kx < half; ++kx) {
            const std::size_t i = static_cast<std::size_t>(ky) * half + kx;
            const Complex r = later.spectrum[i] * std::conj(earlier.spectrum[i]);
            const double m = std::abs(r);
            const double fx = double(kx) / nx, fy = double(signed_frequency(ky, ny)) / ny;
            const double low = std::exp(-(fx * fx + fy * fy) / (2 * sigma * sigma));
            const Complex unit = m > 1e-300 ? r / m * low : Complex(0, 0);
            fa[i][0] = unit.real();
            fa[i][1] = unit.imag();
        }
    // The whole spectrum (Hermitian) for the off-grid evaluation.
    for (int ky = 0; ky < ny; ++ky)
        for (int kx = 0; kx < nx; ++kx) {
            Complex v;
            if (kx < half) {
                const fftw_complex& c = fa[static_cast<std::size_t>(ky) * half + kx];
                v = Complex(c[0], c[1]);
            } else {
                const int mx = nx - kx, my = (ny - ky) % ny;
                const fftw_complex& c = fa[static_cast<std::size_t>(my) * half + mx];
                v = std::conj(Complex(c[0], c[1]));
            }
            full[static_cast<std::size_t>(ky) * nx + kx] = v;
        }
    backward.execute();
    const double* real = backward.real();
    std::size_t peak = 0;
    for (std::size_t i = 1; i < static_cast<std::size_t>(nx) * ny; ++i)
        if (real[i] > real[peak]) peak = i;
    const int px = signed_frequency(static_cast<int>(peak % nx), nx);
    const int py = signed_frequency(static_cast<int>(peak / nx), ny);

    double x = px, y = py, value = 0;
    refine(full, nx, ny, px - 1.0, py - 1.0, 0.1, 21, x, y, value);
    refine(full, nx, ny, x - 0.1, y - 0.1, 0.01, 21, x, y, value);
    refine(full, nx, ny, x - 0.01, y - 0.01, 0.001, 21, x, y, value);
    shift.dx = x;
    shift.dy = y;
    shift.peak = value / (double(nx) * ny);
    return shift;
}
