// Internal helpers of the analysis steps: vectorised row kernels and scans
// that give the same values as their per-sample forms.
#ifndef ORVISK_ANALYSIS_ROW_SCANS_H
#define ORVISK_ANALYSIS_ROW_SCANS_H

#include <algorithm>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "BCGrid.h"
#include "plane_lattice.h"
#include "row_threads.h"

// Row kernels compiled twice, for AVX2 and for the baseline, picked at load
// time; both do the same IEEE operations in the same order.
#if defined(__x86_64__) && defined(__linux__) && (defined(__clang__) ? __clang_major__ >= 14 : defined(__GNUC__))
#define ORVISK_ROW_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define ORVISK_ROW_KERNEL
#endif

namespace analysis_detail {

// What minValue() and maxValue() compute and leave (cached extremes of the
// stored values, minmax_stale cleared), scanning by rows. The row scan finds
// the same values as the x-outer scan unless a NaN or a zero extreme makes the
// visiting order matter; then the plane's own scan runs.
inline void refresh_extremes(BCPlane* plane)
{
    if (!plane->minmax_stale) return;
    int width, height;
    lattice_size(plane, width, height);
    struct Extremes {
        float low = 3.0e38f, high = -3.0e38f;
        bool unordered = false;
    } halves[2];
    for_row_halves(height, static_cast<std::size_t>(width) * height, [&](int first_row, int end_row) {
        Extremes& e = halves[first_row == 0 ? 0 : 1];
        float low = e.low, high = e.high;
        bool unordered = false;
        for (int y = first_row; y < end_row; ++y) {
            const float* values = row(plane, y);
            int x = 0;
#ifdef __SSE2__
            __m128 lo4 = _mm_set1_ps(low), hi4 = _mm_set1_ps(high), nan4 = _mm_setzero_ps();
            for (; x + 4 <= width; x += 4) {
                const __m128 v = _mm_loadu_ps(values + x);
                lo4 = _mm_min_ps(lo4, v);
                hi4 = _mm_max_ps(hi4, v);
                nan4 = _mm_or_ps(nan4, _mm_cmpunord_ps(v, v));
            }
            alignas(16) float lo[4], hi[4];
            _mm_store_ps(lo, lo4);
            _mm_store_ps(hi, hi4);
            for (int k = 0; k < 4; ++k) {
                low = lo[k] < low ? lo[k] : low;
                high = high < hi[k] ? hi[k] : high;
            }
            unordered |= _mm_movemask_ps(nan4) != 0;
#endif
            for (; x < width; ++x) {
                const float v = values[x];
                low = v < low ? v : low;
                high = high < v ? v : high;
                unordered |= v != v;
            }
        }
        e.low = low;
        e.high = high;
        e.unordered = unordered;
    });
    const float low = std::min(halves[0].low, halves[1].low);
    const float high = std::max(halves[0].high, halves[1].high);
    const bool unordered = halves[0].unordered || halves[1].unordered;
    double min_value = width > 0 && height > 0 && low < 1e33 ? low : 1e33;
    double max_value = width > 0 && height > 0 && high > -1e33 ? high : -1e33;
    if (unordered || min_value == 0.0 || max_value == 0.0) {
        plane->minValue();
        return;
    }
    plane->min_value = min_value;
    plane->max_value = max_value;
    plane->minmax_stale = 0;
}

// The first x in [from, width) with values[x] >= 0 (NaN is not), or width.
inline int next_non_negative(const float* values, int from, int width)
{
    int x = from;
#ifdef __SSE2__
    const __m128 zero = _mm_setzero_ps();
    while (x < width && (x & 3) != 0) {
        if (values[x] >= 0.0f) return x;
        ++x;
    }
    for (; x + 16 <= width; x += 16) {
        const int hits = _mm_movemask_ps(_mm_cmpge_ps(_mm_loadu_ps(values + x), zero)) |
                         _mm_movemask_ps(_mm_cmpge_ps(_mm_loadu_ps(values + x + 4), zero)) |
                         _mm_movemask_ps(_mm_cmpge_ps(_mm_loadu_ps(values + x + 8), zero)) |
                         _mm_movemask_ps(_mm_cmpge_ps(_mm_loadu_ps(values + x + 12), zero));
        if (hits != 0) break;
    }
#endif
    for (; x < width; ++x)
        if (values[x] >= 0.0f) return x;
    return width;
}

}  // namespace analysis_detail

#endif
