#include "roughness.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "BCGrid.h"
#include "plane_lattice.h"
#include "row_scans.h"
#include "row_threads.h"
#include "segmentation.h"

using namespace analysis_detail;

namespace {

// Sums of one set of samples: their count and heights, then (with the mean
// known) the central sums and extremes.
struct Sums {
    double count = 0, sum = 0;
    double absolute = 0, second = 0, third = 0, fourth = 0;
    double highest = -HUGE_VAL, lowest = HUGE_VAL;

    void add(const Sums& other)
    {
        count += other.count;
        sum += other.sum;
        absolute += other.absolute;
        second += other.second;
        third += other.third;
        fourth += other.fourth;
        highest = std::max(highest, other.highest);
        lowest = std::min(lowest, other.lowest);
    }
};

// The whole image's sums and the substrate's, side by side.
struct BothSums {
    Sums whole, substrate;
};

// Runs pass(first_row, end_row, sums) over the rows in two fixed halves (on
// two threads when the plane repays it) and adds the halves in order, so the
// sums do not depend on whether a second thread ran.
template <typename Pass>
BothSums over_halves(int height, std::size_t samples, Pass pass)
{
    const int middle = height / 2;
    BothSums half[2];
    for_row_halves(height, samples, [&](int first_row, int end_row) {
        if (first_row < middle) pass(first_row, std::min(end_row, middle), half[0]);
        if (end_row > middle) pass(std::max(first_row, middle), end_row, half[1]);
    });
    half[0].whole.add(half[1].whole);
    half[0].substrate.add(half[1].substrate);
    return half[0];
}

Roughness finish(const Sums& s, double mean)
{
    Roughness r;
    if (s.count == 0) return r;
    const double n = s.count;
    r.samples = static_cast<std::size_t>(s.count);
    r.mean = mean;
    r.sa = s.absolute / n;
    r.sq = std::sqrt(s.second / n);
    r.sp = s.highest;
    r.sv = 0.0 - s.lowest;  // +0, not -0, on a flat image
    r.sz = r.sp + r.sv;
    if (r.sq > 0) {
        r.ssk = s.third / n / (r.sq * r.sq * r.sq);
        r.sku = s.fourth / n / (s.second / n * (s.second / n));
    }
    return r;
}

constexpr int kLanes = 4;

// The lane types below are passed only between inline functions of this file:
// GCC's note that their ABI differs between the kernels' clones does not apply.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

// kLanes doubles handled as one value: each lane does exactly what one lane
// of the per-sample form does, so the sums are the same bits in any form.
typedef double Lanes __attribute__((vector_size(kLanes * sizeof(double))));
typedef long long LaneMask __attribute__((vector_size(kLanes * sizeof(double))));
typedef float FloatLanes __attribute__((vector_size(kLanes * sizeof(float))));

// The lane helpers are macros, not functions: the row kernels are also built
// for AVX2, and clang refuses to pass a 256-bit vector to or from a function
// built without AVX (the calling convention would differ between the two).

// Every lane `value`.
#define LANES_OF(value) (Lanes{} + static_cast<double>(value))

// kLanes floats from `values` (any alignment) as doubles.
#define LOAD_LANES(values)                           \
    __extension__({                                  \
        FloatLanes loaded_;                          \
        std::memcpy(&loaded_, (values), sizeof loaded_); \
        __builtin_convertvector(loaded_, Lanes);     \
    })

// The lanes without their signs.
#define ABSOLUTE_LANES(lanes)                                                              \
    __extension__({                                                                        \
        Lanes value_ = (lanes);                                                            \
        LaneMask bits_;                                                                    \
        std::memcpy(&bits_, &value_, sizeof bits_);                                        \
        bits_ &= ~(LaneMask{} + static_cast<long long>(0x8000000000000000ULL));            \
        std::memcpy(&value_, &bits_, sizeof value_);                                       \
        value_;                                                                            \
    })

// The lanes added in a fixed order.
#define LANE_TOTAL(lanes) ((((lanes)[0] + (lanes)[1]) + ((lanes)[2] + (lanes)[3])))

// 1 where a label is substrate (the background or the dilation's removed
// label), else 0; every sample is substrate without a label row.
inline double substrate_mask(const float* labels, int x, double label_scale)
{
    if (labels == nullptr) return 1.0;
    const double label = labels[x] * label_scale;
    return label == kBackgroundLabel || label == kRemovedLabel ? 1.0 : 0.0;
}

// substrate_mask over kLanes labels from x.
#define SUBSTRATE_LANES(labels, x, label_scale)                                                    \
    __extension__({                                                                                \
        Lanes take_ = LANES_OF(1.0);                                                               \
        if ((labels) != nullptr) {                                                                 \
            const Lanes label_ = LOAD_LANES((labels) + (x)) * (label_scale);                       \
            const LaneMask is_ = (label_ == kBackgroundLabel) | (label_ == kRemovedLabel);         \
            take_ = is_ ? LANES_OF(1.0) : LANES_OF(0.0);                                           \
        }                                                                                          \
        take_;                                                                                     \
    })

// A row's sums of the heights, of the substrate mask and of the substrate's
// heights, in kLanes interleaved partial sums added in a fixed order.
ORVISK_ROW_KERNEL void row_sums(const float* heights, const float* labels, int width, double scale,
                                double label_scale, double out[3])
{
    Lanes sum{}, count{}, taken{};
    int x = 0;
    for (; x + kLanes <= width; x += kLanes) {
        const Lanes h = LOAD_LANES(heights + x) * scale;
        const Lanes take = SUBSTRATE_LANES(labels, x, label_scale);
        sum += h;
        count += take;
        taken += take * h;
    }
    for (; x < width; ++x) {
        const double h = heights[x] * scale;
        const double take = substrate_mask(labels, x, label_scale);
        sum[0] += h;
        count[0] += take;
        taken[0] += take * h;
    }
    out[0] = LANE_TOTAL(sum);
    out[1] = LANE_TOTAL(count);
    out[2] = LANE_TOTAL(taken);
}

// A row's central sums and extremes of z = h - mean, for the whole row and
// for its substrate, in kLanes interleaved partial sums as row_sums.
ORVISK_ROW_KERNEL void row_central(const float* heights, const float* labels, int width, double scale,
                                   double label_scale, double whole_mean, double substrate_mean, Sums& whole,
                                   Sums& substrate)
{
    Lanes w0{}, w1{}, w2{}, w3{}, s0{}, s1{}, s2{}, s3{};
    Lanes w_high = LANES_OF(-HUGE_VAL), w_low = LANES_OF(HUGE_VAL), s_high = w_high, s_low = w_low;
    const Lanes below = LANES_OF(-HUGE_VAL), above = LANES_OF(HUGE_VAL);
    int x = 0;
    for (; x + kLanes <= width; x += kLanes) {
        const Lanes h = LOAD_LANES(heights + x) * scale;
        const Lanes take = SUBSTRATE_LANES(labels, x, label_scale);
        const Lanes z = h - whole_mean, z2 = z * z;
        w0 += ABSOLUTE_LANES(z);
        w1 += z2;
        w2 += z2 * z;
        w3 += z2 * z2;
        w_high = w_high < z ? z : w_high;  // std::max(w_high, z), lane by lane
        w_low = z < w_low ? z : w_low;     // std::min(w_low, z)
        const Lanes u = h - substrate_mean, u2 = u * u;
        s0 += take * ABSOLUTE_LANES(u);
        s1 += take * u2;
        s2 += take * u2 * u;
        s3 += take * u2 * u2;
        const LaneMask in = take != 0;
        const Lanes high = in ? u : below, low = in ? u : above;
        s_high = s_high < high ? high : s_high;
        s_low = low < s_low ? low : s_low;
    }
    for (; x < width; ++x) {
        const double h = heights[x] * scale;
        const double take = substrate_mask(labels, x, label_scale);
        const double z = h - whole_mean, z2 = z * z;
        w0[0] += std::fabs(z);
        w1[0] += z2;
        w2[0] += z2 * z;
        w3[0] += z2 * z2;
        w_high[0] = std::max(w_high[0], z);
        w_low[0] = std::min(w_low[0], z);
        const double u = h - substrate_mean, u2 = u * u;
        s0[0] += take * std::fabs(u);
        s1[0] += take * u2;
        s2[0] += take * u2 * u;
        s3[0] += take * u2 * u2;
        s_high[0] = std::max(s_high[0], take != 0 ? u : -HUGE_VAL);
        s_low[0] = std::min(s_low[0], take != 0 ? u : HUGE_VAL);
    }
    whole.absolute += LANE_TOTAL(w0);
    whole.second += LANE_TOTAL(w1);
    whole.third += LANE_TOTAL(w2);
    whole.fourth += LANE_TOTAL(w3);
    substrate.absolute += LANE_TOTAL(s0);
    substrate.second += LANE_TOTAL(s1);
    substrate.third += LANE_TOTAL(s2);
    substrate.fourth += LANE_TOTAL(s3);
    for (int j = 0; j < kLanes; ++j) {
        whole.highest = std::max(whole.highest, w_high[j]);
        whole.lowest = std::min(whole.lowest, w_low[j]);
        substrate.highest = std::max(substrate.highest, s_high[j]);
        substrate.lowest = std::min(substrate.lowest, s_low[j]);
    }
}

}  // namespace

// Two passes over the heights (and labels): the means, then the central sums
// of the whole image and of the substrate together, each from its own mean
// so the higher sums do not lose digits to a large offset.
ImageRoughness measure_roughness(const BCPlane* heights, const BCPlane* labels)
{
    ImageRoughness result;
    if (heights == nullptr) return result;
    int width, height;
    lattice_size(heights, width, height);
    int label_width = 0, label_height = 0;
    if (labels != nullptr) lattice_size(labels, label_width, label_height);
    const bool masked = labels != nullptr && label_width == width && label_height == height;
    const double scale = heights->scale;
    const double label_scale = masked ? labels->scale : 1.0;
    const std::size_t samples = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const auto label_row = [&](int y) { return masked ? row(labels, y) : nullptr; };

    const BothSums totals = over_halves(height, samples, [&](int first_row, int end_row, BothSums& sums) {
        for (int y = first_row; y < end_row; ++y) {
            double row_total[3];
            row_sums(row(heights, y), label_row(y), width, scale, label_scale, row_total);
            sums.whole.count += width;
            sums.whole.sum += row_total[0];
            sums.substrate.count += row_total[1];
            sums.substrate.sum += row_total[2];
        }
    });
    const double whole_mean = totals.whole.count > 0 ? totals.whole.sum / totals.whole.count : 0.0;
    const double substrate_mean = totals.substrate.count > 0 ? totals.substrate.sum / totals.substrate.count : 0.0;

    BothSums central = over_halves(height, samples, [&](int first_row, int end_row, BothSums& sums) {
        for (int y = first_row; y < end_row; ++y)
            row_central(row(heights, y), label_row(y), width, scale, label_scale, whole_mean, substrate_mean,
                        sums.whole, sums.substrate);
    });
    central.whole.count = totals.whole.count;
    central.substrate.count = totals.substrate.count;
    result.whole = finish(central.whole, whole_mean);
    result.substrate = masked ? finish(central.substrate, substrate_mean) : result.whole;
    return result;
}
