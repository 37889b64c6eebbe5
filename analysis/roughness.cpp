#include "roughness.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "BCGrid.h"
#include "plane_lattice.h"
#include "row_threads.h"
#include "segmentation.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ORVISK_ROUGHNESS_AVX512 1
#endif

using namespace analysis_detail;

namespace {

// Sums of one set of samples about a shift c close to their mean, d = h - c:
// their count, the sums of d to d^4, the sum and count of the d below 0, and
// the extremes of d.
struct Sums {
    double count = 0, first = 0, second = 0, third = 0, fourth = 0, below = 0, negative = 0;
    double highest = -HUGE_VAL, lowest = HUGE_VAL;

    void add(const Sums& other)
    {
        count += other.count;
        first += other.first;
        second += other.second;
        third += other.third;
        fourth += other.fourth;
        below += other.below;
        negative += other.negative;
        highest = std::max(highest, other.highest);
        lowest = std::min(lowest, other.lowest);
    }
};

// The d of the samples closer to the shift than the band's half-width: the
// only ones that may lie on the other side of the mean than of the shift.
// Kept in sample order up to `capacity`; past it the band has overflowed.
struct Band {
    double* values = nullptr;
    std::size_t size = 0, capacity = 0;
    bool overflow = false;

    void put(double d)
    {
        if (size < capacity)
            values[size++] = d;
        else
            overflow = true;
    }
};

// The shifts of the whole image and of the substrate and their bands'
// half-widths. With `exact` the shifts are the means themselves (the pass
// runs as the second of two) and the bands are empty.
struct Shift {
    double whole = 0, substrate = 0;
    double whole_band = 0, substrate_band = 0;
    bool exact = false;
};

// One half's sums and bands, the whole image's and the substrate's.
struct HalfSums {
    Sums whole, substrate;
    Band whole_band, substrate_band;
};

// A row is summed in kLanes interleaved partial sums (sample x in lane
// x % kLanes, the samples past the last full group of kLanes in lane 0),
// added in a fixed order at the row's end: the vector kernels and the plain
// one do the same IEEE operations on each lane, so they give the same bits.
constexpr int kLanes = 8;

struct RowLanes {
    double w1[kLanes], w2[kLanes], w3[kLanes], w4[kLanes], wb[kLanes], w_high[kLanes], w_low[kLanes];
    double s1[kLanes], s2[kLanes], s3[kLanes], s4[kLanes], sb[kLanes], s_high[kLanes], s_low[kLanes];
    long long w_negative = 0, s_negative = 0, s_count = 0;  // counts: any order gives the same

    RowLanes()
    {
        for (int j = 0; j < kLanes; ++j) {
            w1[j] = w2[j] = w3[j] = w4[j] = wb[j] = s1[j] = s2[j] = s3[j] = s4[j] = sb[j] = 0;
            w_high[j] = s_high[j] = -HUGE_VAL;
            w_low[j] = s_low[j] = HUGE_VAL;
        }
    }
};

// The stored value whose product with `scale` is `label`, or NaN when none
// is. Distinct floats times one double round to distinct values, so at most
// one float is, next to label / scale: comparing the stored labels with it is
// comparing their values, without a conversion per sample.
float stored_label(double label, double scale)
{
    const float guess = static_cast<float>(label / scale);
    for (const float stored : {guess, std::nextafter(guess, -HUGE_VALF), std::nextafter(guess, HUGE_VALF)})
        if (static_cast<double>(stored) * scale == label) return stored;
    return std::nanf("");
}

// The stored labels of the substrate: the background and the dilation's
// removed label.
struct SubstrateLabels {
    float background, removed;
    explicit SubstrateLabels(double scale)
        : background(stored_label(kBackgroundLabel, scale)), removed(stored_label(kRemovedLabel, scale))
    {
    }
};

// Whether a sample is substrate; every sample is without a label row.
inline bool is_substrate(const float* labels, int x, const SubstrateLabels& substrate)
{
    return labels == nullptr || labels[x] == substrate.background || labels[x] == substrate.removed;
}

// One sample into lane j: what the vector kernel does in each of its lanes.
inline void add_sample(RowLanes& l, int j, double h, bool in, const Shift& shift, HalfSums& sums)
{
    const double d = h - shift.whole, d2 = d * d, da = std::fabs(d);
    l.w1[j] += d;
    l.w2[j] += d2;
    l.w3[j] += d2 * d;
    l.w4[j] += d2 * d2;
    if (d < 0) l.wb[j] += d;
    l.w_negative += d < 0;
    l.w_high[j] = d > l.w_high[j] ? d : l.w_high[j];
    l.w_low[j] = d < l.w_low[j] ? d : l.w_low[j];
    const double u = in ? h - shift.substrate : 0.0, u2 = u * u;
    l.s1[j] += u;
    l.s2[j] += u2;
    l.s3[j] += u2 * u;
    l.s4[j] += u2 * u2;
    if (u < 0) l.sb[j] += u;
    l.s_negative += u < 0;
    l.s_count += in;
    if (in) {
        l.s_high[j] = u > l.s_high[j] ? u : l.s_high[j];
        l.s_low[j] = u < l.s_low[j] ? u : l.s_low[j];
    }
    if (da < shift.whole_band) sums.whole_band.put(d);
    if (in && std::fabs(u) < shift.substrate_band) sums.substrate_band.put(u);
}

// The lanes added in a fixed order.
inline double lane_total(const double lanes[kLanes])
{
    return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}

// The samples from x on in lane 0, then the row's lanes into the sums.
void finish_row(RowLanes& l, const float* heights, const float* labels, int x, int width, double scale,
                const SubstrateLabels& substrate_labels, const Shift& shift, HalfSums& sums)
{
    for (; x < width; ++x) add_sample(l, 0, heights[x] * scale, is_substrate(labels, x, substrate_labels), shift, sums);
    Sums& whole = sums.whole;
    Sums& substrate = sums.substrate;
    whole.count += width;
    whole.first += lane_total(l.w1);
    whole.second += lane_total(l.w2);
    whole.third += lane_total(l.w3);
    whole.fourth += lane_total(l.w4);
    whole.below += lane_total(l.wb);
    whole.negative += static_cast<double>(l.w_negative);
    substrate.count += static_cast<double>(l.s_count);
    substrate.first += lane_total(l.s1);
    substrate.second += lane_total(l.s2);
    substrate.third += lane_total(l.s3);
    substrate.fourth += lane_total(l.s4);
    substrate.below += lane_total(l.sb);
    substrate.negative += static_cast<double>(l.s_negative);
    for (int j = 0; j < kLanes; ++j) {
        whole.highest = std::max(whole.highest, l.w_high[j]);
        whole.lowest = std::min(whole.lowest, l.w_low[j]);
        substrate.highest = std::max(substrate.highest, l.s_high[j]);
        substrate.lowest = std::min(substrate.lowest, l.s_low[j]);
    }
}

// A row's sums about the shifts, for the whole row and for its substrate;
// the samples in either band go to the bands, in row order. The plain form.
void row_shifted_plain(const float* heights, const float* labels, int width, double scale,
                       const SubstrateLabels& substrate_labels, const Shift& shift, HalfSums& sums)
{
    RowLanes l;
    int x = 0;
    for (; x + kLanes <= width; x += kLanes)
        for (int j = 0; j < kLanes; ++j)
            add_sample(l, j, heights[x + j] * scale, is_substrate(labels, x + j, substrate_labels), shift, sums);
    finish_row(l, heights, labels, x, width, scale, substrate_labels, shift, sums);
}

#ifdef ORVISK_ROUGHNESS_AVX512
// GCC 12's AVX-512 headers start some results from a deliberately undefined
// register, which its own -Wmaybe-uninitialized then reports.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Zeroes zmm16 to zmm31 and the upper halves of the others. Those past zmm15
// that the kernel used keep their upper halves, which vzeroupper does not
// clear, and while they do the SSE code after the kernel (the row's end here,
// and any step after this one) runs at about half speed (measured: a plain
// read of a plane took 1.65 ms after the kernel instead of 1.0 ms). All the
// vector registers are declared clobbered, so nothing lives in them across.
#define ZERO_REGISTER(n) "vpxord %%zmm" #n ", %%zmm" #n ", %%zmm" #n "\n\t"
__attribute__((target("avx512f"))) inline void clear_upper_registers()
{
    __asm__ volatile(ZERO_REGISTER(16) ZERO_REGISTER(17) ZERO_REGISTER(18) ZERO_REGISTER(19) ZERO_REGISTER(20)
                         ZERO_REGISTER(21) ZERO_REGISTER(22) ZERO_REGISTER(23) ZERO_REGISTER(24) ZERO_REGISTER(25)
                             ZERO_REGISTER(26) ZERO_REGISTER(27) ZERO_REGISTER(28) ZERO_REGISTER(29) ZERO_REGISTER(30)
                                 ZERO_REGISTER(31) "vzeroupper"
                     :
                     :
                     : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
                       "xmm12", "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21",
                       "xmm22", "xmm23", "xmm24", "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}
#undef ZERO_REGISTER

// The band's lanes of `d` (in lane order) to the band; none once it is full.
// Room for a whole register is kept, so its lanes go in one store.
__attribute__((target("avx512f,avx512vl,popcnt"))) inline void put_lanes(Band& band, __mmask8 lanes, __m512d d)
{
    if (lanes == 0) return;
    if (band.size + kLanes > band.capacity) {
        double values[kLanes];
        _mm512_storeu_pd(values, d);
        for (int j = 0; j < kLanes; ++j)
            if (lanes & (1u << j)) band.put(values[j]);
        return;
    }
    _mm512_storeu_pd(band.values + band.size, _mm512_maskz_compress_pd(lanes, d));
    band.size += static_cast<std::size_t>(__builtin_popcount(lanes));
}

// row_shifted_plain with the kLanes lanes in one AVX-512 register each.
__attribute__((target("avx512f,avx512vl,popcnt"))) void row_shifted_avx512(const float* heights, const float* labels,
                                                                           int width, double scale,
                                                                           const SubstrateLabels& substrate_labels,
                                                                           const Shift& shift, HalfSums& sums)
{
    const __m256 background = _mm256_set1_ps(substrate_labels.background),
                 removed = _mm256_set1_ps(substrate_labels.removed);
    const __m512d zero = _mm512_setzero_pd(), v_scale = _mm512_set1_pd(scale),
                  whole_shift = _mm512_set1_pd(shift.whole), substrate_shift = _mm512_set1_pd(shift.substrate),
                  whole_band = _mm512_set1_pd(shift.whole_band), substrate_band = _mm512_set1_pd(shift.substrate_band);
    __m512d w1 = zero, w2 = zero, w3 = zero, w4 = zero, wb = zero, s1 = zero, s2 = zero, s3 = zero, s4 = zero,
            sb = zero;
    __m512d w_high = _mm512_set1_pd(-HUGE_VAL), w_low = _mm512_set1_pd(HUGE_VAL), s_high = w_high, s_low = w_low;
    long long w_negative = 0, s_negative = 0, s_count = 0;
    int x = 0;
    for (; x + kLanes <= width; x += kLanes) {
        const __m512d h = _mm512_mul_pd(_mm512_cvtps_pd(_mm256_loadu_ps(heights + x)), v_scale);
        __mmask8 in = 0xff;
        if (labels != nullptr) {
            const __m256 label = _mm256_loadu_ps(labels + x);
            in = _mm256_cmp_ps_mask(label, background, _CMP_EQ_OQ) | _mm256_cmp_ps_mask(label, removed, _CMP_EQ_OQ);
        }
        const __m512d d = _mm512_sub_pd(h, whole_shift), d2 = _mm512_mul_pd(d, d);
        w1 = _mm512_add_pd(w1, d);
        w2 = _mm512_add_pd(w2, d2);
        w3 = _mm512_add_pd(w3, _mm512_mul_pd(d2, d));
        w4 = _mm512_add_pd(w4, _mm512_mul_pd(d2, d2));
        const __mmask8 w_below = _mm512_cmp_pd_mask(d, zero, _CMP_LT_OQ);
        wb = _mm512_mask_add_pd(wb, w_below, wb, d);
        w_negative += __builtin_popcount(w_below);
        w_high = _mm512_max_pd(d, w_high);  // d > w_high ? d : w_high
        w_low = _mm512_min_pd(d, w_low);    // d < w_low ? d : w_low
        const __m512d u = _mm512_maskz_sub_pd(in, h, substrate_shift), u2 = _mm512_mul_pd(u, u);
        s1 = _mm512_add_pd(s1, u);
        s2 = _mm512_add_pd(s2, u2);
        s3 = _mm512_add_pd(s3, _mm512_mul_pd(u2, u));
        s4 = _mm512_add_pd(s4, _mm512_mul_pd(u2, u2));
        const __mmask8 s_below = _mm512_cmp_pd_mask(u, zero, _CMP_LT_OQ);
        sb = _mm512_mask_add_pd(sb, s_below, sb, u);
        s_negative += __builtin_popcount(s_below);
        s_count += __builtin_popcount(in);
        s_high = _mm512_mask_max_pd(s_high, in, u, s_high);
        s_low = _mm512_mask_min_pd(s_low, in, u, s_low);
        const __mmask8 to_whole = _mm512_cmp_pd_mask(_mm512_abs_pd(d), whole_band, _CMP_LT_OQ);
        const __mmask8 to_substrate = _mm512_mask_cmp_pd_mask(in, _mm512_abs_pd(u), substrate_band, _CMP_LT_OQ);
        if (__builtin_expect((to_whole | to_substrate) != 0, 0)) {
            put_lanes(sums.whole_band, to_whole, d);
            put_lanes(sums.substrate_band, to_substrate, u);
        }
    }
    RowLanes l;
    _mm512_storeu_pd(l.w1, w1);
    _mm512_storeu_pd(l.w2, w2);
    _mm512_storeu_pd(l.w3, w3);
    _mm512_storeu_pd(l.w4, w4);
    _mm512_storeu_pd(l.wb, wb);
    _mm512_storeu_pd(l.w_high, w_high);
    _mm512_storeu_pd(l.w_low, w_low);
    _mm512_storeu_pd(l.s1, s1);
    _mm512_storeu_pd(l.s2, s2);
    _mm512_storeu_pd(l.s3, s3);
    _mm512_storeu_pd(l.s4, s4);
    _mm512_storeu_pd(l.sb, sb);
    _mm512_storeu_pd(l.s_high, s_high);
    _mm512_storeu_pd(l.s_low, s_low);
    l.w_negative = w_negative;
    l.s_negative = s_negative;
    l.s_count = s_count;
    clear_upper_registers();
    finish_row(l, heights, labels, x, width, scale, substrate_labels, shift, sums);
}

// Half of the kLanes lanes of row_shifted_plain (four), in AVX registers.
struct HalfLanes {
    __m256d w1, w2, w3, w4, wb, w_high, w_low, s1, s2, s3, s4, sb, s_high, s_low;
};

// Constants of the AVX2 kernel.
struct Avx2Constants {
    __m256d zero, sign, scale, whole_shift, substrate_shift, whole_band, substrate_band;
};

// Four samples (heights `h`, substrate mask `in`) into one half of the lanes;
// the lanes whose samples fall in a band, as bits.
__attribute__((target("avx2,popcnt"), always_inline)) inline void add_half(
    HalfLanes& l, __m256d h, __m256d in, const Avx2Constants& c, long long& w_negative, long long& s_negative,
    long long& s_count, __m256d& d_out, __m256d& u_out, int& to_whole, int& to_substrate)
{
    const __m256d d = _mm256_sub_pd(h, c.whole_shift), d2 = _mm256_mul_pd(d, d);
    l.w1 = _mm256_add_pd(l.w1, d);
    l.w2 = _mm256_add_pd(l.w2, d2);
    l.w3 = _mm256_add_pd(l.w3, _mm256_mul_pd(d2, d));
    l.w4 = _mm256_add_pd(l.w4, _mm256_mul_pd(d2, d2));
    const __m256d w_below = _mm256_cmp_pd(d, c.zero, _CMP_LT_OQ);
    l.wb = _mm256_blendv_pd(l.wb, _mm256_add_pd(l.wb, d), w_below);
    w_negative += __builtin_popcount(static_cast<unsigned>(_mm256_movemask_pd(w_below)));
    l.w_high = _mm256_max_pd(d, l.w_high);  // d > w_high ? d : w_high
    l.w_low = _mm256_min_pd(d, l.w_low);    // d < w_low ? d : w_low
    const __m256d u = _mm256_and_pd(_mm256_sub_pd(h, c.substrate_shift), in), u2 = _mm256_mul_pd(u, u);
    l.s1 = _mm256_add_pd(l.s1, u);
    l.s2 = _mm256_add_pd(l.s2, u2);
    l.s3 = _mm256_add_pd(l.s3, _mm256_mul_pd(u2, u));
    l.s4 = _mm256_add_pd(l.s4, _mm256_mul_pd(u2, u2));
    const __m256d s_below = _mm256_cmp_pd(u, c.zero, _CMP_LT_OQ);
    l.sb = _mm256_blendv_pd(l.sb, _mm256_add_pd(l.sb, u), s_below);
    s_negative += __builtin_popcount(static_cast<unsigned>(_mm256_movemask_pd(s_below)));
    s_count += __builtin_popcount(static_cast<unsigned>(_mm256_movemask_pd(in)));
    l.s_high = _mm256_blendv_pd(l.s_high, _mm256_max_pd(u, l.s_high), in);
    l.s_low = _mm256_blendv_pd(l.s_low, _mm256_min_pd(u, l.s_low), in);
    to_whole = _mm256_movemask_pd(_mm256_cmp_pd(_mm256_andnot_pd(c.sign, d), c.whole_band, _CMP_LT_OQ));
    to_substrate =
        _mm256_movemask_pd(_mm256_and_pd(in, _mm256_cmp_pd(_mm256_andnot_pd(c.sign, u), c.substrate_band, _CMP_LT_OQ)));
    d_out = d;
    u_out = u;
}

// row_shifted_plain with the kLanes lanes in two AVX registers each.
__attribute__((target("avx2,popcnt"))) void row_shifted_avx2(const float* heights, const float* labels, int width,
                                                             double scale, const SubstrateLabels& substrate_labels,
                                                             const Shift& shift, HalfSums& sums)
{
    const Avx2Constants c{_mm256_setzero_pd(),
                          _mm256_set1_pd(-0.0),
                          _mm256_set1_pd(scale),
                          _mm256_set1_pd(shift.whole),
                          _mm256_set1_pd(shift.substrate),
                          _mm256_set1_pd(shift.whole_band),
                          _mm256_set1_pd(shift.substrate_band)};
    const __m256 background = _mm256_set1_ps(substrate_labels.background),
                 removed = _mm256_set1_ps(substrate_labels.removed);
    const __m256d below = _mm256_set1_pd(-HUGE_VAL), above = _mm256_set1_pd(HUGE_VAL);
    HalfLanes lanes[2];
    for (HalfLanes& l : lanes)
        l = HalfLanes{c.zero, c.zero, c.zero, c.zero, c.zero, below, above,
                      c.zero, c.zero, c.zero, c.zero, c.zero, below, above};
    long long w_negative = 0, s_negative = 0, s_count = 0;
    int x = 0;
    for (; x + kLanes <= width; x += kLanes) {
        const __m256 stored = _mm256_loadu_ps(heights + x);
        __m256i in = _mm256_set1_epi32(-1);
        if (labels != nullptr) {
            const __m256 label = _mm256_loadu_ps(labels + x);
            in = _mm256_castps_si256(
                _mm256_or_ps(_mm256_cmp_ps(label, background, _CMP_EQ_OQ), _mm256_cmp_ps(label, removed, _CMP_EQ_OQ)));
        }
        __m256d d[2], u[2];
        int to_whole[2], to_substrate[2];
        add_half(lanes[0], _mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(stored)), c.scale),
                 _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(in))), c, w_negative, s_negative,
                 s_count, d[0], u[0], to_whole[0], to_substrate[0]);
        add_half(lanes[1], _mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(stored, 1)), c.scale),
                 _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(in, 1))), c, w_negative, s_negative,
                 s_count, d[1], u[1], to_whole[1], to_substrate[1]);
        if (__builtin_expect((to_whole[0] | to_whole[1] | to_substrate[0] | to_substrate[1]) != 0, 0)) {
            double d_lanes[kLanes], u_lanes[kLanes];
            _mm256_storeu_pd(d_lanes, d[0]);
            _mm256_storeu_pd(d_lanes + 4, d[1]);
            _mm256_storeu_pd(u_lanes, u[0]);
            _mm256_storeu_pd(u_lanes + 4, u[1]);
            const int whole_bits = to_whole[0] | to_whole[1] << 4,
                      substrate_bits = to_substrate[0] | to_substrate[1] << 4;
            for (int j = 0; j < kLanes; ++j) {
                if (whole_bits & 1 << j) sums.whole_band.put(d_lanes[j]);
                if (substrate_bits & 1 << j) sums.substrate_band.put(u_lanes[j]);
            }
        }
    }
    RowLanes l;
    for (int k = 0; k < 2; ++k) {
        _mm256_storeu_pd(l.w1 + 4 * k, lanes[k].w1);
        _mm256_storeu_pd(l.w2 + 4 * k, lanes[k].w2);
        _mm256_storeu_pd(l.w3 + 4 * k, lanes[k].w3);
        _mm256_storeu_pd(l.w4 + 4 * k, lanes[k].w4);
        _mm256_storeu_pd(l.wb + 4 * k, lanes[k].wb);
        _mm256_storeu_pd(l.w_high + 4 * k, lanes[k].w_high);
        _mm256_storeu_pd(l.w_low + 4 * k, lanes[k].w_low);
        _mm256_storeu_pd(l.s1 + 4 * k, lanes[k].s1);
        _mm256_storeu_pd(l.s2 + 4 * k, lanes[k].s2);
        _mm256_storeu_pd(l.s3 + 4 * k, lanes[k].s3);
        _mm256_storeu_pd(l.s4 + 4 * k, lanes[k].s4);
        _mm256_storeu_pd(l.sb + 4 * k, lanes[k].sb);
        _mm256_storeu_pd(l.s_high + 4 * k, lanes[k].s_high);
        _mm256_storeu_pd(l.s_low + 4 * k, lanes[k].s_low);
    }
    l.w_negative = w_negative;
    l.s_negative = s_negative;
    l.s_count = s_count;
    finish_row(l, heights, labels, x, width, scale, substrate_labels, shift, sums);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

using RowKernel = void (*)(const float*, const float*, int, double, const SubstrateLabels&, const Shift&, HalfSums&);

// The row kernel asked for, or the next narrower one the processor has.
RowKernel row_kernel(RoughnessKernel kernel)
{
#ifdef ORVISK_ROUGHNESS_AVX512
    static const bool avx512 =
        __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("popcnt");
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    if (kernel == RoughnessKernel::avx512 && avx512) return row_shifted_avx512;
    if (kernel != RoughnessKernel::plain && avx2) return row_shifted_avx2;
#else
    (void)kernel;
#endif
    return row_shifted_plain;
}

// The pilot reads every kPilotStep-th row; on a plane of fewer than twice as
// many rows it reads them all and its means are the means.
constexpr int kPilotStep = 16;
// The pilot's samples for the bands: every kBandSampleStep-th of its rows.
constexpr int kBandSampleStep = 32;
// The band about a shift holds this share of the pilot's samples...
constexpr double kBandShare = 0.01;
// ... and at most one sample in kBandRoom of a half is kept in each band.
constexpr std::size_t kBandRoom = 32;

// The half-width of the band about `shift` that holds kBandShare of the
// samples' d = h - shift; 0 without samples.
double band_width(std::vector<double>& samples, double shift)
{
    if (samples.empty()) return 0.0;
    for (double& h : samples) h = std::fabs(h - shift);
    const std::size_t k = static_cast<std::size_t>(kBandShare * static_cast<double>(samples.size()));
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(k), samples.end());
    const double width = samples[k];
    return std::isfinite(width) ? width : 0.0;
}

// Whether the pass about the shift gives the set's Sa exactly and its moments
// without losing digits: its mean is within the band of the shift, the band
// kept every sample in it, and the shift is closer to the mean than the
// samples' spread.
bool shift_holds(const Sums& s, const HalfSums half[2], Band HalfSums::*band, double width)
{
    if (s.count == 0) return true;
    if ((half[0].*band).overflow || (half[1].*band).overflow) return false;
    const double e = s.first / s.count;
    return std::fabs(e) <= width && e * e * s.count <= 0.5 * s.second;
}

// The height parameters from the sums about `shift`, whose mean is shift + e.
// Sa: a sample outside the band (|d| >= band >= |e|) is on the same side of
// the mean as of the shift, so |d - e| = |d| - e sign(d); the band's samples
// are taken one by one. With an exact shift, e is rounding and Sa is the sum
// of |d| as it stands.
Roughness finish(const Sums& s, double shift, const HalfSums half[2], Band HalfSums::*band, bool exact)
{
    Roughness r;
    if (s.count == 0) return r;
    const double n = s.count, e = s.first / n;
    double absolute = s.first - 2 * s.below;  // the sum of |d|
    if (!exact) {
        double removed = 0, kept = 0, count = 0, negative = 0;
        for (int k = 0; k < 2; ++k) {
            const Band& b = half[k].*band;
            for (std::size_t i = 0; i < b.size; ++i) {
                const double d = b.values[i];
                removed += std::fabs(d);
                kept += std::fabs(d - e);
                count += 1;
                negative += d < 0;
            }
        }
        absolute = (absolute - removed) - e * ((n - count) - 2 * (s.negative - negative)) + kept;
    }
    const double second = std::max(s.second - e * s.first, 0.0);
    const double third = s.third - 3 * e * s.second + 2 * n * e * e * e;
    const double fourth = s.fourth - 4 * e * s.third + 6 * e * e * s.second - 3 * n * e * e * e * e;
    r.samples = static_cast<std::size_t>(n);
    r.mean = shift + e;
    r.sa = absolute / n;
    r.sq = std::sqrt(second / n);
    r.sp = s.highest - e;
    r.sv = e - s.lowest;
    r.sz = r.sp + r.sv;
    if (r.sq > 0) {
        r.ssk = third / n / (r.sq * r.sq * r.sq);
        r.sku = fourth / n / (second / n * (second / n));
    }
    return r;
}

}  // namespace

// One pass over the heights (and labels) about shifts guessed by a pilot over
// a few rows: sums of powers of d = h - shift give the central moments without
// losing digits while the shift is near the mean, and Sa comes exactly from
// the few samples near the shift. When the guess misses (or a band
// overflows) a second pass runs about the means the first found.
ImageRoughness analysis_detail::measure_roughness_with(const BCPlane* heights, const BCPlane* labels,
                                                       RoughnessKernel kernel)
{
    ImageRoughness result;
    if (heights == nullptr) return result;
    int width, height;
    lattice_size(heights, width, height);
    int label_width = 0, label_height = 0;
    if (labels != nullptr) lattice_size(labels, label_width, label_height);
    const bool masked = labels != nullptr && label_width == width && label_height == height;
    const double scale = heights->scale;
    const SubstrateLabels substrate_labels(masked ? labels->scale : 1.0);
    const std::size_t samples = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const auto label_row = [&](int y) { return masked ? row(labels, y) : nullptr; };
    const RowKernel row_shifted = row_kernel(kernel);

    // The pilot: the means of a few rows at even steps, and bands about them
    // that hold a small share of the samples of those rows.
    Shift shift;
    {
        const bool every_row = height < 2 * kPilotStep;
        const int step = every_row ? 1 : kPilotStep;
        Sums whole, substrate;
        std::vector<double> whole_samples, substrate_samples;
        for (int y = every_row ? 0 : step / 2; y < height; y += step) {
            HalfSums sums;  // about 0, with empty bands
            const float* heights_row = row(heights, y);
            const float* labels_row = label_row(y);
            row_shifted(heights_row, labels_row, width, scale, substrate_labels, Shift(), sums);
            whole.add(sums.whole);
            substrate.add(sums.substrate);
            for (int x = (y / step) % kBandSampleStep; x < width && !every_row; x += kBandSampleStep) {
                const double h = heights_row[x] * scale;
                if (!std::isfinite(h)) continue;  // a NaN would leave the selection no order
                whole_samples.push_back(h);
                if (masked && is_substrate(labels_row, x, substrate_labels)) substrate_samples.push_back(h);
            }
        }
        shift.whole = whole.count > 0 ? whole.first / whole.count : 0.0;
        shift.substrate = substrate.count > 0 ? substrate.first / substrate.count : 0.0;
        shift.whole_band = band_width(whole_samples, shift.whole);
        shift.substrate_band = band_width(substrate_samples, shift.substrate);
        shift.exact = every_row;
    }

    const int middle = height / 2;
    HalfSums half[2];
    // The bands' room, kept by the thread from one call to the next: fresh
    // pages for every call would cost more than filling them.
    thread_local std::vector<double> room;
    const std::size_t capacity =
        static_cast<std::size_t>(height - middle) * static_cast<std::size_t>(width) / kBandRoom + 64;
    if (room.size() < 4 * capacity) room.resize(4 * capacity);
    const auto pass = [&] {
        for (int k = 0; k < 2; ++k) {
            half[k] = HalfSums();
            half[k].whole_band.values = room.data() + 2 * k * capacity;
            half[k].substrate_band.values = room.data() + (2 * k + 1) * capacity;
            half[k].whole_band.capacity = half[k].substrate_band.capacity = shift.exact ? 0 : capacity;
        }
        // The rows in two fixed halves, so the sums do not depend on whether
        // a second thread ran.
        for_row_halves(height, samples, [&](int first_row, int end_row) {
            const auto run = [&](int from, int to, HalfSums& sums) {
                for (int y = from; y < to; ++y)
                    row_shifted(row(heights, y), label_row(y), width, scale, substrate_labels, shift, sums);
            };
            if (first_row < middle) run(first_row, std::min(end_row, middle), half[0]);
            if (end_row > middle) run(std::max(first_row, middle), end_row, half[1]);
        });
    };
    pass();
    Sums whole = half[0].whole, substrate = half[0].substrate;
    whole.add(half[1].whole);
    substrate.add(half[1].substrate);
    if (!shift.exact && !(shift_holds(whole, half, &HalfSums::whole_band, shift.whole_band) &&
                          (!masked || shift_holds(substrate, half, &HalfSums::substrate_band, shift.substrate_band)))) {
        shift.whole += whole.count > 0 ? whole.first / whole.count : 0.0;
        shift.substrate += substrate.count > 0 ? substrate.first / substrate.count : 0.0;
        shift.whole_band = shift.substrate_band = 0;
        shift.exact = true;
        pass();
        whole = half[0].whole;
        substrate = half[0].substrate;
        whole.add(half[1].whole);
        substrate.add(half[1].substrate);
    }
    result.whole = finish(whole, shift.whole, half, &HalfSums::whole_band, shift.exact);
    result.substrate =
        masked ? finish(substrate, shift.substrate, half, &HalfSums::substrate_band, shift.exact) : result.whole;
    return result;
}

ImageRoughness measure_roughness(const BCPlane* heights, const BCPlane* labels, StepForm form)
{
    return measure_roughness_with(heights, labels,
                                  form == StepForm::fast ? RoughnessKernel::avx512 : RoughnessKernel::plain);
}
