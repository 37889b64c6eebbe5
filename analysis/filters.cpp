#include "filters.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "plane_lattice.h"
#include "row_scans.h"
#include "row_threads.h"

using namespace analysis_detail;

namespace {

constexpr double kPi = 3.1415926535898;
constexpr double kDelinePeriod = 10.0;
constexpr int kDelinePasses = 5;

// Ascending order with NaN after every number, so that sorting never meets an
// inconsistent comparison.
bool number_less(double a, double b)
{
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

}  // namespace

namespace {

// The filter's gains for a period and a number of passes.
struct SmoothingGains {
    SmoothingGains(double period, int passes)
    {
        const int sections = 2 * passes;
        const double tau = period * std::sqrt(std::pow(2.0, 1.0 / sections) - 1.0) / (2.0 * kPi);
        c = std::exp(-1.0 / tau);
        const double q = tau * (1.0 - c);
        gain_a = 1.0 - q;
        gain_b = q - c;
    }
    double c, gain_a, gain_b;
};

// smooth_line on `Lanes` lines at once, stored interleaved (sample k of line
// j at values[k * Lanes + j]). Each line goes through exactly the operations
// of smooth_line in the same order; the lines' recurrences are independent,
// so running them side by side hides the latency of each step.
template <int Lanes>
void smooth_lines(double* values, int count, const SmoothingGains& g, int passes)
{
    const double c = g.c, gain_a = g.gain_a, gain_b = g.gain_b;
    double previous_input[Lanes], output[Lanes];
    for (int pass = 0; pass < passes; ++pass) {
        for (int j = 0; j < Lanes; ++j) {
            previous_input[j] = values[j];
            output[j] = (values[j] + values[Lanes + j]) / 2;
            values[j] = output[j];
        }
        for (int k = 0; k + 1 < count; ++k) {
            double* next = values + static_cast<std::size_t>(k + 1) * Lanes;
            for (int j = 0; j < Lanes; ++j) {
                const double input = next[j];
                output[j] = gain_a * input + c * output[j] + gain_b * previous_input[j];
                previous_input[j] = input;
                next[j] = output[j];
            }
        }
        double* last = values + static_cast<std::size_t>(count - 1) * Lanes;
        for (int j = 0; j < Lanes; ++j) {
            previous_input[j] = last[j];
            output[j] = (last[j] + last[j - Lanes]) / 2;
            last[j] = output[j];
        }
        for (int k = count - 1; k >= 1; --k) {
            double* before = values + static_cast<std::size_t>(k - 1) * Lanes;
            for (int j = 0; j < Lanes; ++j) {
                const double input = before[j];
                output[j] = gain_a * input + c * output[j] + gain_b * previous_input[j];
                previous_input[j] = input;
                before[j] = output[j];
            }
        }
    }
}

}  // namespace

void smooth_line(double* values, int count, double period, int passes)
{
    if (values == nullptr || count < 2 || passes <= 0) return;
    smooth_lines<1>(values, count, SmoothingGains(period, passes), passes);
}

namespace {

// The step between two smoothed lines: the middle one (index width / 2 in
// ascending order, NaN after every number) of their sample differences.
double middle_step(std::vector<double>& differences)
{
    const std::size_t middle = differences.size() / 2;
    std::nth_element(differences.begin(), differences.begin() + middle, differences.end(), number_less);
    return differences[middle];
}

// The literal filter: one line at a time, in order, on one thread.
bool deline_line_by_line(const BCPlane* source, BCPlane* destination, int width, int height)
{
    const std::size_t w = static_cast<std::size_t>(width);
    const double scale = source->scale;
    std::vector<double> offsets, previous, current, differences;
    try {
        offsets.assign(static_cast<std::size_t>(height), 0.0);
        previous.resize(w);
        current.resize(w);
        differences.resize(w);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (width >= 2) {
        for (std::size_t x = 0; x < w; ++x) previous[x] = row(source, 0)[x] * scale;
        smooth_line(previous.data(), width, kDelinePeriod, kDelinePasses);
        double offset = 0.0;
        for (int y = 1; y < height; ++y) {
            const float* in = row(source, y);
            for (std::size_t x = 0; x < w; ++x) current[x] = in[x] * scale;
            smooth_line(current.data(), width, kDelinePeriod, kDelinePasses);
            for (std::size_t x = 0; x < w; ++x) differences[x] = current[x] - previous[x];
            offsets[y] = offset = offset + middle_step(differences);
            previous.swap(current);
        }
    }
    // The source may be the destination: each row is read before it is written.
    for (int y = 0; y < height; ++y) {
        const float* in = row(source, y);
        float* out = row(destination, y);
        for (std::size_t x = 0; x < w; ++x) out[x] = static_cast<float>(in[x] * scale - offsets[y]);
    }
    return true;
}

// Four doubles side by side; the compiler splits them into two halves where
// the processor has no 256-bit registers.
typedef double Vec4 __attribute__((vector_size(32), aligned(8)));

constexpr int kDelineVectors = 4;
constexpr int kDelineLanes = 4 * kDelineVectors;

// smooth_lines on kDelineLanes interleaved lines, written with vectors: each
// lane gets exactly smooth_line's operations in the same order (no fused
// multiply-adds in this library). For AVX2 and for the baseline.
ORVISK_ROW_KERNEL void smooth_lane_block(double* values, int count, const SmoothingGains& g)
{
    constexpr int V = kDelineVectors;
    const Vec4 c = {g.c, g.c, g.c, g.c};
    const Vec4 gain_a = {g.gain_a, g.gain_a, g.gain_a, g.gain_a};
    const Vec4 gain_b = {g.gain_b, g.gain_b, g.gain_b, g.gain_b};
    const Vec4 two = {2.0, 2.0, 2.0, 2.0};
    Vec4* v = reinterpret_cast<Vec4*>(values);
    Vec4 previous_input[V], output[V];
    for (int pass = 0; pass < kDelinePasses; ++pass) {
        for (int j = 0; j < V; ++j) {
            previous_input[j] = v[j];
            output[j] = (v[j] + v[V + j]) / two;
            v[j] = output[j];
        }
        for (int k = 0; k + 1 < count; ++k) {
            Vec4* next = v + static_cast<std::size_t>(k + 1) * V;
            for (int j = 0; j < V; ++j) {
                const Vec4 input = next[j];
                output[j] = gain_a * input + c * output[j] + gain_b * previous_input[j];
                previous_input[j] = input;
                next[j] = output[j];
            }
        }
        Vec4* last = v + static_cast<std::size_t>(count - 1) * V;
        for (int j = 0; j < V; ++j) {
            previous_input[j] = last[j];
            output[j] = (last[j] + last[j - V]) / two;
            last[j] = output[j];
        }
        for (int k = count - 1; k >= 1; --k) {
            Vec4* before = v + static_cast<std::size_t>(k - 1) * V;
            for (int j = 0; j < V; ++j) {
                const Vec4 input = before[j];
                output[j] = gain_a * input + c * output[j] + gain_b * previous_input[j];
                previous_input[j] = input;
                before[j] = output[j];
            }
        }
    }
}

// The order of doubles as unsigned keys: numbers in ascending order (-0 just
// below +0), every NaN the largest key.
inline uint64_t order_key(double d)
{
    uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    constexpr uint64_t kSign = uint64_t{1} << 63;
    // Negative numbers have every bit flipped, positive ones the sign bit.
    const uint64_t flip = static_cast<uint64_t>(static_cast<int64_t>(u) >> 63) | kSign;
    return d != d ? ~uint64_t{0} : u ^ flip;
}

inline double key_value(uint64_t key)
{
    constexpr uint64_t kSign = uint64_t{1} << 63;
    const uint64_t u = key & kSign ? key & ~kSign : ~key;
    double d;
    std::memcpy(&d, &u, sizeof d);
    return d;
}

// Buffers of the selection, reused from line to line.
struct StepSelection {
    std::vector<uint64_t> keys, spare;
    std::vector<uint32_t> counts;

    // The key of rank `rank` among keys[0, count), whose smallest and largest
    // are low and high. A radix selection on the bits below the common
    // prefix of the range, eleven at a time: count the digits, keep the keys
    // of the digit holding the rank, until a few keys or one value are left.
    uint64_t select(std::size_t count, std::size_t rank, uint64_t low, uint64_t high)
    {
        constexpr int kDigitBits = 11;
        constexpr std::size_t kDigits = std::size_t{1} << kDigitBits;
        uint64_t* in = keys.data();
        uint64_t* out = spare.data();
        for (;;) {
            if (low == high) return low;
            if (count <= 48) {
                std::nth_element(in, in + rank, in + count);
                return in[rank];
            }
            const int top = 63 - __builtin_clzll(low ^ high);
            const int shift = std::max(top + 1 - kDigitBits, 0);
            const uint64_t base = low >> shift;
            const std::size_t digits = static_cast<std::size_t>((high >> shift) - base) + 1;
            // Two sets of counters for alternate keys, so that runs of one
            // digit do not wait on their own increments.
            uint32_t* even = counts.data();
            uint32_t* odd = even + kDigits;
            std::fill(even, even + digits, 0u);
            std::fill(odd, odd + digits, 0u);
            std::size_t i = 0;
            for (; i + 1 < count; i += 2) {
                ++even[(in[i] >> shift) - base];
                ++odd[(in[i + 1] >> shift) - base];
            }
            if (i < count) ++even[(in[i] >> shift) - base];
            std::size_t digit = 0, before = 0;
            for (;; ++digit) {
                const std::size_t here = std::size_t{even[digit]} + odd[digit];
                if (rank < before + here) break;
                before += here;
            }
            const uint64_t wanted = base + digit;
            std::size_t kept = 0;
            for (i = 0; i < count; ++i) {
                out[kept] = in[i];
                kept += (in[i] >> shift) == wanted;
            }
            std::swap(in, out);
            count = kept;
            rank -= before;
            low = wanted << shift;
            high = shift == 0 ? low : low | ((uint64_t{1} << shift) - 1);
        }
    }
};

// The median line-to-line step of the smoothed heights for every row in
// [first_row, end_row) (row 0 has none), as the line-by-line filter finds
// it: rows are smoothed kDelineLanes at a time, each step is selected on
// order keys, and the few steps that are NaN are found by the line-by-line
// selection itself. False when out of memory.
bool median_line_steps(const BCPlane* source, int width, int first_row, int end_row, double* steps)
{
    const std::size_t w = static_cast<std::size_t>(width);
    const SmoothingGains gains(kDelinePeriod, kDelinePasses);
    const double scale = source->scale;
    std::vector<double> block, previous, differences;
    StepSelection selection;
    try {
        block.resize(w * kDelineLanes);
        previous.resize(w);
        selection.keys.resize(w);
        selection.spare.resize(w);
        selection.counts.resize(std::size_t{2} << 11);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const std::size_t middle = w / 2;
    // Smoothing starts one row early: each step needs the row before.
    const int from = std::max(first_row - 1, 0);
    for (int y0 = from; y0 < end_row; y0 += kDelineLanes) {
        const int lanes = std::min(kDelineLanes, end_row - y0);
        // Missing lanes repeat the last row; their results are unused.
        const float* in[kDelineLanes];
        for (int j = 0; j < kDelineLanes; ++j) in[j] = row(source, y0 + std::min(j, lanes - 1));
        double* into = block.data();
        for (std::size_t x = 0; x < w; ++x, into += kDelineLanes)
            for (int j = 0; j < kDelineLanes; ++j) into[j] = in[j][x] * scale;
        smooth_lane_block(block.data(), width, gains);
        for (int j = 0; j < lanes; ++j) {
            const int y = y0 + j;
            if (y == from) continue;
            // This lane minus the one before (the last lane of the previous
            // block for lane 0).
            const double* current = block.data() + j;
            const double* before = j > 0 ? block.data() + (j - 1) : previous.data();
            const std::size_t stride = j > 0 ? kDelineLanes : 1;
            uint64_t* keys = selection.keys.data();
            uint64_t low = ~uint64_t{0}, high = 0;
            for (std::size_t x = 0; x < w; ++x) {
                const uint64_t key = order_key(current[x * kDelineLanes] - before[x * stride]);
                keys[x] = key;
                low = key < low ? key : low;
                high = key > high ? key : high;
            }
            const uint64_t step = selection.select(w, middle, low, high);
            if (step != ~uint64_t{0}) {
                steps[y] = key_value(step);
                continue;
            }
            // A NaN step: which NaN comes out depends on the order the
            // selection meets them in, so take the line-by-line one.
            try {
                differences.resize(w);
            } catch (const std::bad_alloc&) {
                return false;
            }
            for (std::size_t x = 0; x < w; ++x) differences[x] = current[x * kDelineLanes] - before[x * stride];
            steps[y] = middle_step(differences);
        }
        const int last = lanes - 1;
        for (std::size_t x = 0; x < w; ++x) previous[x] = block[x * kDelineLanes + last];
    }
    return true;
}

// The filter with lines smoothed side by side, steps selected on order keys
// and rows split over two threads.
bool deline_by_blocks(const BCPlane* source, BCPlane* destination, int width, int height)
{
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t samples = w * static_cast<std::size_t>(height);
    std::vector<double> offsets;
    try {
        offsets.assign(static_cast<std::size_t>(height), 0.0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (width >= 2) {
        bool ok[2] = {true, true};
        for_row_halves(height, samples, [&](int first_row, int end_row) {
            ok[first_row == 0 ? 0 : 1] = median_line_steps(source, width, first_row, end_row, offsets.data());
        });
        if (!ok[0] || !ok[1]) return false;
        // The running offset, summed in row order.
        double offset = 0.0;
        for (int y = 1; y < height; ++y) offsets[y] = offset = offset + offsets[y];
    }
    // The source may be the destination: each row is read before it is written.
    const double scale = source->scale;
    for_row_halves(height, samples, [&](int first_row, int end_row) {
        for (int y = first_row; y < end_row; ++y) {
            const float* in = row(source, y);
            float* out = row(destination, y);
            const double offset = offsets[y];
            for (std::size_t x = 0; x < w; ++x) out[x] = static_cast<float>(in[x] * scale - offset);
        }
    });
    return true;
}

}  // namespace

bool perform_deline_filter(BCPlane* source, BCPlane* destination, StepForm form)
{
    if (source == nullptr || destination == nullptr) {
        fprintf(stderr, "perform_deline_filter(): Called with NULL pointer!\n");
        return false;
    }
    if (source->num_x != destination->num_x || source->num_y != destination->num_y) {
        fprintf(stderr, "perform_deline_filter(): Called with planes of different sizes!\n");
        return false;
    }
    int width, height;
    lattice_size(source, width, height);
    if (width == 0 || height == 0) return true;
    // Lines of one sample carry no offset estimate (every step would be the
    // whole height change); such a plane is copied unchanged.
    const bool done = form == StepForm::plain ? deline_line_by_line(source, destination, width, height)
                                              : deline_by_blocks(source, destination, width, height);
    if (!done) {
        fprintf(stderr, "perform_deline_filter(): Out of memory\n");
        return false;
    }
    // The written values are heights; they are read back unscaled.
    destination->scale = 1.0;
    mark_all_written(destination, width, height);
    return true;
}

namespace {

// The literal filter: nine doubles per interior sample, insertion-sorted.
void median_by_sorting(const std::vector<double>& buffer, BCPlane* destination, int width, int height)
{
    for (int y = 1; y + 1 < height; ++y) {
        float* out = row(destination, y);
        for (int x = 1; x + 1 < width; ++x) {
            double window[9];
            int n = 0;
            for (int dx = -1; dx <= 1; ++dx)
                for (int dy = -1; dy <= 1; ++dy)
                    window[n++] = buffer[static_cast<std::size_t>(y + dy) * width + (x + dx)];
            for (int i = 1; i < 9; ++i) {
                const double key = window[i];
                int j = i - 1;
                while (j >= 0 && window[j] > key) {
                    window[j + 1] = window[j];
                    --j;
                }
                window[j + 1] = key;
            }
            out[x] = static_cast<float>(window[4]);
        }
    }
}

inline float min2(float a, float b) { return b < a ? b : a; }
inline float max2(float a, float b) { return a < b ? b : a; }

// One output row (x = 1 .. width - 2) from three source rows.
// The scratch rows never overlap the source rows or the result: saying so lets
// the column sorts be vectorised.
ORVISK_ROW_KERNEL void median_row(const float* __restrict r0, const float* __restrict r1, const float* __restrict r2,
                                  float* __restrict res, int width, float* __restrict lo, float* __restrict md,
                                  float* __restrict hi)
{
    for (int x = 0; x < width; ++x) {
        const float a = r0[x], b = r1[x], c = r2[x];
        const float ab_lo = min2(a, b), ab_hi = max2(a, b);
        lo[x] = min2(ab_lo, c);
        const float t = max2(ab_lo, c);
        md[x] = min2(ab_hi, t);
        hi[x] = max2(ab_hi, t);
    }
    for (int x = 1; x + 1 < width; ++x) {
        const float lo_max = max2(max2(lo[x - 1], lo[x]), lo[x + 1]);
        const float hi_min = min2(min2(hi[x - 1], hi[x]), hi[x + 1]);
        const float m0 = md[x - 1], m1 = md[x], m2 = md[x + 1];
        const float mid_med = max2(min2(m0, m1), min2(max2(m0, m1), m2));
        res[x] = max2(min2(lo_max, mid_med), min2(max2(lo_max, mid_med), hi_min));
    }
}

// Values whose order the float network cannot be trusted to keep as the
// literal filter's doubles do: NaN and negative zero.
inline uint32_t odd_values(const float* values, int width)
{
    uint32_t odd = 0;
    for (int x = 0; x < width; ++x) {
        uint32_t bits;
        std::memcpy(&bits, &values[x], sizeof bits);
        odd |= static_cast<uint32_t>((bits & 0x7fffffffu) > 0x7f800000u) | static_cast<uint32_t>(bits == 0x80000000u);
    }
    return odd;
}

// The median of a 3 x 3 window is the median of (largest column minimum,
// median of column medians, smallest column maximum); columns are sorted once
// and shared by three windows. Selecting on the stored floats and scaling the
// result gives the literal filter's value when scaling keeps the order and
// the signs of zero: no NaN, no negative zero, no under- or overflow of
// value * scale. Returns false (output incomplete) when the data holds a
// value outside these conditions.
bool median_by_network(const BCPlane* source, BCPlane* destination, int width, int height, double scale)
{
    const double magnitude = std::fabs(scale);
    if (!(magnitude >= 1e-200 && magnitude <= 1e200)) return false;
    // Without interior samples there is nothing to select.
    if (width < 3 || height < 3) return true;
    if (odd_values(row(source, 0), width) != 0 || odd_values(row(source, 1), width) != 0) return false;
    const std::size_t w = static_cast<std::size_t>(width);
    const bool unit_scale = scale == 1.0;
    bool ordered[2] = {true, true};
    for_row_halves(height - 2, w * height, [&](int first, int end) {
        std::vector<float> low(w), mid(w), high(w), result(w);
        uint32_t odd = 0;
        for (int y = first + 1; y < end + 1; ++y) {
            const float* r0 = row(source, y - 1);
            const float* r1 = row(source, y);
            const float* r2 = row(source, y + 1);
            odd |= odd_values(r2, width);
            float* out = row(destination, y);
            float* res = unit_scale ? out : result.data();
            median_row(r0, r1, r2, res, width, low.data(), mid.data(), high.data());
            if (!unit_scale) {
                for (int x = 1; x + 1 < width; ++x) out[x] = static_cast<float>(static_cast<double>(res[x]) * scale);
            }
        }
        ordered[first == 0 ? 0 : 1] = odd == 0;
    });
    return ordered[0] && ordered[1];
}

}  // namespace

bool calculate_median_filter(BCGrid* grid, std::string source_name, std::string destination_name, StepForm form)
{
    if (grid == nullptr) return false;
    BCPlane* source = grid->getPlaneByName(source_name);
    if (source == nullptr) return false;
    BCPlane* destination = find_or_make_output_plane(grid, source, destination_name);
    if (destination == nullptr) fail_to_create_plane("calculate_median_filter");
    if (source->num_x != destination->num_x || source->num_y != destination->num_y) {
        fprintf(stderr, "calculate_median_filter(): Called with planes of different sizes!\n");
        return false;
    }
    int width, height;
    lattice_size(source, width, height);
    const double scale = source->scale;
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);

    // The sorting form runs when asked for, when the source is also the
    // destination or when the network cannot give the same medians.
    bool fast =
        form == StepForm::fast && destination != source && median_by_network(source, destination, width, height, scale);
    std::vector<double> buffer;
    if (!fast) {
        try {
            buffer.resize(count);
        } catch (const std::bad_alloc&) {
            fprintf(stderr, "calculate_median_filter(): Out of memory\n");
            // An abandoned network pass may have written part of the plane.
            if (destination != source) mark_all_written(destination, width, height);
            return false;
        }
        for (int y = 0; y < height; ++y) {
            const float* in = row(source, y);
            for (int x = 0; x < width; ++x)
                buffer[static_cast<std::size_t>(y) * width + x] = static_cast<double>(in[x]) * scale;
        }
        median_by_sorting(buffer, destination, width, height);
    }
    // Border samples are copied (scaled, as every written value is a height).
    auto border = [&](int x, int y) {
        return fast ? static_cast<float>(static_cast<double>(row(source, y)[x]) * scale)
                    : static_cast<float>(buffer[static_cast<std::size_t>(y) * width + x]);
    };
    if (height > 0) {
        for (int x = 0; x < width; ++x) {
            row(destination, 0)[x] = border(x, 0);
            row(destination, height - 1)[x] = border(x, height - 1);
        }
    }
    if (width > 0) {
        for (int y = 0; y < height; ++y) {
            row(destination, y)[0] = border(0, y);
            row(destination, y)[width - 1] = border(width - 1, y);
        }
    }
    destination->scale = 1.0;
    mark_all_written(destination, width, height);
    return true;
}
