#include "shape_measures.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "BCGrid.h"
#include "measurements.h"
#include "plane_lattice.h"
#include "row_threads.h"

using namespace analysis_detail;

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Point {
    double x, y;
};

// A corner of the sample squares in half-sample steps: sample (x, y) has
// its corners at (2x ± 1, 2y ± 1). Whole numbers, so the hull's turns are
// decided exactly, whatever the sample spacing.
struct Corner {
    long long x, y;
};

long long cross(const Corner& o, const Corner& a, const Corner& b)
{
    return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// Convex hull, counter-clockwise, without collinear points (monotone chain),
// of at least three distinct points sorted by x, then y.
void convex_hull_of_sorted(const std::vector<Corner>& points, std::vector<Corner>& hull)
{
    hull.clear();  // a stack: never more than the points and one
    for (const Corner& p : points) {
        while (hull.size() >= 2 && cross(hull[hull.size() - 2], hull.back(), p) <= 0) hull.pop_back();
        hull.push_back(p);
    }
    for (std::size_t i = points.size() - 1, lower = hull.size() + 1; i-- > 0;) {
        while (hull.size() >= lower && cross(hull[hull.size() - 2], hull.back(), points[i]) <= 0) hull.pop_back();
        hull.push_back(points[i]);
    }
    hull.pop_back();  // the first point again
}

// The hull's vertices in physical units (nm), in the same order.
void physical_corners(const std::vector<Corner>& hull, double dx, double dy, std::vector<Point>& points)
{
    points.resize(hull.size());
    for (std::size_t i = 0; i < hull.size(); ++i)
        points[i] = {static_cast<double>(hull[i].x) * 0.5 * dx, static_cast<double>(hull[i].y) * 0.5 * dy};
}

// The first and last sample of an object in one row, x from the box's left.
struct Span {
    int y, first, last;
};

// The corners of each row's first and last sample squares, sorted by x, then
// y, without repeats: the points the hull is taken over. Placed by their x (a
// counting sort over the `keys` half-sample positions of the box) rows in
// order, so each x holds its corners with y rising.
void sorted_corners(const std::vector<Span>& spans, int x0, int keys, std::vector<int>& at_key,
                    std::vector<Corner>& corners)
{
    // Key k stands for x = x0 + k - 0.5; a row's distinct keys, rising.
    const auto row_keys = [](const Span& s, int out[4]) {
        int n = 0;
        out[n++] = s.first;
        out[n++] = s.first + 1;
        if (s.last > s.first + 1) out[n++] = s.last;
        if (s.last > s.first) out[n++] = s.last + 1;
        return n;
    };
    at_key.assign(static_cast<std::size_t>(keys) + 1, 0);
    int row[4];
    for (const Span& s : spans)
        for (int i = 0, n = row_keys(s, row); i < n; ++i) at_key[static_cast<std::size_t>(row[i]) + 1] += 2;
    for (int k = 0; k < keys; ++k) at_key[static_cast<std::size_t>(k) + 1] += at_key[static_cast<std::size_t>(k)];
    corners.resize(static_cast<std::size_t>(at_key[static_cast<std::size_t>(keys)]));
    for (const Span& s : spans) {
        for (int i = 0, n = row_keys(s, row); i < n; ++i) {
            const long long cx = 2LL * (x0 + row[i]) - 1;
            Corner* out = &corners[static_cast<std::size_t>(at_key[static_cast<std::size_t>(row[i])])];
            at_key[static_cast<std::size_t>(row[i])] += 2;
            out[0] = {cx, 2LL * s.y - 1};
            out[1] = {cx, 2LL * s.y + 1};
        }
    }
    corners.erase(std::unique(corners.begin(), corners.end(),
                              [](const Corner& a, const Corner& b) { return a.x == b.x && a.y == b.y; }),
                  corners.end());
}

// Degrees in the report's sense of an undirected axis along (vx, vy) in
// sample order (y as stored): 0 along +x, positive towards -y, in [0, 180).
double axis_angle(double vx, double vy)
{
    double degrees = std::atan2(-vy, vx) * 180.0 / kPi;
    if (degrees < 0) degrees += 180.0;
    if (degrees >= 180.0) degrees -= 180.0;
    // -0 and rounding just under 180 both read as 0.
    return degrees == 0.0 || degrees > 180.0 - 1e-9 ? 0.0 : degrees;
}

// Caliper diameters and the smallest-area enclosing rectangle of a convex
// polygon (counter-clockwise, at least three vertices).
void calipers(const std::vector<Point>& hull, ObjectShape& shape)
{
    const std::size_t n = hull.size();
    double best = -1;
    std::size_t best_i = 0, best_j = 0;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            const double dx = hull[j].x - hull[i].x, dy = hull[j].y - hull[i].y;
            const double d = dx * dx + dy * dy;
            if (d > best) {
                best = d;
                best_i = i;
                best_j = j;
            }
        }
    }
    if (best >= 0) {
        shape.feret_max = std::sqrt(best);
        shape.feret_max_angle = axis_angle(hull[best_j].x - hull[best_i].x, hull[best_j].y - hull[best_i].y);
    }
    double min_width = HUGE_VAL, min_area = HUGE_VAL, width_ux = 0, width_uy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Point& a = hull[i];
        const Point& b = hull[(i + 1) % n];
        const double length = std::hypot(b.x - a.x, b.y - a.y);
        if (!(length > 0)) continue;
        const double ux = (b.x - a.x) / length, uy = (b.y - a.y) / length;
        double along_min = HUGE_VAL, along_max = -HUGE_VAL, across = 0;
        std::size_t k = 0;
#if defined(__SSE2__)
        // Two vertices a step. The extremes of numbers are the same in any
        // order (the lowest along may be -0 or +0; the extent is not).
        const __m128d sign = _mm_set1_pd(-0.0), vux = _mm_set1_pd(ux), vuy = _mm_set1_pd(uy);
        const __m128d ax = _mm_set1_pd(a.x), ay = _mm_set1_pd(a.y);
        __m128d lows = _mm_set1_pd(HUGE_VAL), highs = _mm_set1_pd(-HUGE_VAL), widest = _mm_setzero_pd();
        for (; k + 2 <= n; k += 2) {
            const __m128d first = _mm_loadu_pd(&hull[k].x), second = _mm_loadu_pd(&hull[k + 1].x);
            const __m128d px = _mm_sub_pd(_mm_unpacklo_pd(first, second), ax);
            const __m128d py = _mm_sub_pd(_mm_unpackhi_pd(first, second), ay);
            const __m128d along = _mm_add_pd(_mm_mul_pd(px, vux), _mm_mul_pd(py, vuy));
            const __m128d off = _mm_andnot_pd(sign, _mm_sub_pd(_mm_mul_pd(px, vuy), _mm_mul_pd(py, vux)));
            lows = _mm_min_pd(along, lows);
            highs = _mm_max_pd(along, highs);
            widest = _mm_max_pd(off, widest);
        }
        double lanes[2];
        _mm_storeu_pd(lanes, lows);
        along_min = std::min(lanes[0], lanes[1]);
        _mm_storeu_pd(lanes, highs);
        along_max = std::max(lanes[0], lanes[1]);
        _mm_storeu_pd(lanes, widest);
        across = std::max(lanes[0], lanes[1]);
#endif
        for (; k < n; ++k) {
            const Point& p = hull[k];
            const double along = (p.x - a.x) * ux + (p.y - a.y) * uy;
            along_min = std::min(along_min, along);
            along_max = std::max(along_max, along);
            across = std::max(across, std::fabs((p.x - a.x) * uy - (p.y - a.y) * ux));
        }
        if (across < min_width) {
            min_width = across;
            width_ux = ux;
            width_uy = uy;
        }
        const double extent = along_max - along_min;
        if (extent * across < min_area) {
            min_area = extent * across;
            shape.rect_length = std::max(extent, across);
            shape.rect_width = std::min(extent, across);
        }
    }
    if (min_width < HUGE_VAL) {
        shape.feret_min = min_width;
        shape.feret_min_angle = axis_angle(-width_uy, width_ux);  // across the edge
    }
    shape.aspect_ratio = shape.rect_width > 0 ? shape.rect_length / shape.rect_width : 1.0;
}

constexpr uint8_t kObject = 1, kOutside = 2, kHole = 3, kRing = 4, kFence = 255;

// One object's box with a margin of one sample: 1 for the object's samples;
// after `mark_outside`, 2 for the background reachable from the margin. A
// fence of kFence cells rings it, so a fill steps to neighbours unchecked.
struct BoxMask {
    int width = 0, height = 0;  // with the margin, without the fence
    int stride = 0;
    std::vector<uint8_t> cells;
    std::vector<int> stack;

    void reset(int box_width, int box_height)
    {
        width = box_width + 2;
        height = box_height + 2;
        stride = width + 2;
        cells.assign(static_cast<std::size_t>(stride) * (height + 2), 0);
        for (int x = 0; x < stride; ++x) cells[x] = cells[static_cast<std::size_t>(height + 1) * stride + x] = kFence;
        for (int y = 1; y <= height; ++y)
            cells[static_cast<std::size_t>(y) * stride] = cells[y * stride + stride - 1] = kFence;
    }
    int index(int x, int y) const { return (y + 1) * stride + x + 1; }
    uint8_t& at(int x, int y) { return cells[static_cast<std::size_t>(index(x, y))]; }

    // Flood-fills the background that touches the margin with `value`,
    // stepping to 4 neighbours, and to the diagonal ones too when `diagonal`.
    void fill_from(int start, uint8_t from, uint8_t value, bool diagonal)
    {
        const int sides[4] = {-1, 1, -stride, stride};
        const int corners[4] = {-stride - 1, -stride + 1, stride - 1, stride + 1};
        stack.clear();
        cells[static_cast<std::size_t>(start)] = value;
        stack.push_back(start);
        while (!stack.empty()) {
            const int here = stack.back();
            stack.pop_back();
            for (const int step : sides) {
                const int next = here + step;
                if (cells[static_cast<std::size_t>(next)] != from) continue;
                cells[static_cast<std::size_t>(next)] = value;
                stack.push_back(next);
            }
            if (!diagonal) continue;
            for (const int step : corners) {
                const int next = here + step;
                if (cells[static_cast<std::size_t>(next)] != from) continue;
                cells[static_cast<std::size_t>(next)] = value;
                stack.push_back(next);
            }
        }
    }
};

// Perimeter by the Cauchy-Crofton formula over the four lattice directions:
// the crossings of the outline with the lattice lines of each direction
// (pairs of neighbours along x, along y and along the two diagonals of which
// one is in the filled object and the other not), times their spacing and
// the angle the direction stands for.
double crofton_perimeter(long along_x, long along_y, long rising, long falling, double dx, double dy)
{
    const double alpha = std::atan2(dy, dx);  // the diagonal's angle
    const double diagonal_spacing = dx * dy / std::hypot(dx, dy);
    return 0.5 * (alpha * dy * along_x + (kPi / 2 - alpha) * dx * along_y +
                  kPi / 4 * diagonal_spacing * static_cast<double>(rising + falling));
}

// The crossings of the filled object's outline in a mask after its fills.
double crofton_perimeter(BoxMask& mask, double dx, double dy)
{
    long along_x = 0, along_y = 0, rising = 0, falling = 0;
    // Rows of cells compared with their neighbours, counts summed without
    // branches (the loops vectorise).
    const int w = mask.width;
    for (int y = 0; y < mask.height; ++y) {
        const uint8_t* here = &mask.cells[static_cast<std::size_t>(mask.index(0, y))];
        const uint8_t* below = here + mask.stride;
        long row_x = 0, row_y = 0, row_rising = 0, row_falling = 0;
        for (int x = 0; x + 1 < w; ++x) row_x += (here[x] != kOutside) != (here[x + 1] != kOutside);
        if (y + 1 < mask.height) {
            for (int x = 0; x < w; ++x) row_y += (here[x] != kOutside) != (below[x] != kOutside);
            for (int x = 0; x + 1 < w; ++x) row_rising += (here[x] != kOutside) != (below[x + 1] != kOutside);
            for (int x = 1; x < w; ++x) row_falling += (here[x] != kOutside) != (below[x - 1] != kOutside);
        }
        along_x += row_x;
        along_y += row_y;
        rising += row_rising;
        falling += row_falling;
    }
    return crofton_perimeter(along_x, along_y, rising, falling, dx, dy);
}

// The plain form's median from `values`, the upper and lower middle values
// found by nth_element.
double median_by_selection(float* begin, float* end)
{
    const std::size_t count = static_cast<std::size_t>(end - begin), middle = count / 2;
    std::nth_element(begin, begin + middle, end);
    const double upper = begin[middle];
    if (count % 2 == 1) return upper;
    const double lower = *std::max_element(begin, begin + middle);
    return 0.5 * (lower + upper);
}

// Sums over an object's samples in row order take four lanes, sample i
// going to lane i % 4, the lanes added as (0 + 1) + (2 + 3): the fast form
// sums four samples a step, the plain one sample by sample, to the same bits.
struct LaneSum {
    double lane[4] = {0, 0, 0, 0};
    std::size_t next = 0;

    void add(double value) { lane[next++ % 4] += value; }
    // Adds values[0] * scale to values[count - 1] * scale, four a step.
    void add_scaled(const float* values, int count, double scale)
    {
        int i = 0;
        for (; i < count && next % 4 != 0; ++i) add(values[i] * scale);
        double sums[4] = {lane[0], lane[1], lane[2], lane[3]};
        const int steps = (count - i) / 4;
        for (int step = 0; step < steps; ++step, i += 4)
            for (int k = 0; k < 4; ++k) sums[k] += values[i + k] * scale;
        for (int k = 0; k < 4; ++k) lane[k] = sums[k];
        next += static_cast<std::size_t>(steps) * 4;
        for (; i < count; ++i) add(values[i] * scale);
    }
    double total() const { return (lane[0] + lane[1]) + (lane[2] + lane[3]); }
};

// Median, standard deviation and volume above the lowest sample from the
// object's heights (`values` in row order, reordered here) and their sum;
// returns the lowest height.
double finish_heights(std::vector<float>& values, double sum, double sample_area, ObjectShape& shape)
{
    const std::size_t count = values.size();
    const double mean = sum / count;
    LaneSum squares;
    double lowest = HUGE_VAL;
    for (const float v : values) {
        squares.add((v - mean) * (v - mean));
        lowest = std::min<double>(lowest, v);
    }
    shape.height_sd = std::sqrt(squares.total() / count);
    shape.median_height = median_by_selection(values.data(), values.data() + count);
    shape.volume_above_min = (sum - lowest * count) * sample_area;
    return lowest;
}

// Whole-number sums over the samples' columns and rows: exact in any order.
struct PositionSums {
    long long count = 0, x = 0, y = 0, xx = 0, yy = 0, xy = 0;

    void add(long long column, long long line)
    {
        ++count;
        x += column;
        y += line;
        xx += column * column;
        yy += line * line;
        xy += column * line;
    }
    // Columns first to last of one row.
    void add_run(long long line, long long first, long long last)
    {
        const auto squares_to = [](long long m) { return m * (m + 1) * (2 * m + 1) / 6; };  // 0² + ... + m²
        const long long length = last - first + 1, columns = (first + last) * length / 2;
        count += length;
        x += columns;
        y += line * length;
        xx += squares_to(last) - squares_to(first - 1);
        yy += line * line * length;
        xy += line * columns;
    }
};

struct HeightSums {
    double sum, lowest;
};

// Scales the heights copied from a plane in place (as stored as floats in
// the plain form's list) and sums them, four lanes a step, as LaneSum does;
// with their lowest value (either zero's sign when that is 0).
HeightSums scale_heights(float* values, std::size_t count, double scale)
{
    double sum[4] = {0, 0, 0, 0};
    std::size_t i = 0;
    if (scale == 1.0) {
        for (; i + 4 <= count; i += 4)
            for (int k = 0; k < 4; ++k) sum[k] += values[i + k];
    } else {
        for (; i + 4 <= count; i += 4) {
            for (int k = 0; k < 4; ++k) {
                const double h = values[i + k] * scale;
                values[i + k] = static_cast<float>(h);
                sum[k] += h;
            }
        }
    }
    LaneSum tail;
    for (int k = 0; k < 4; ++k) tail.lane[k] = sum[k];
    tail.next = i;
    for (; i < count; ++i) {
        const double h = values[i] * scale;
        values[i] = static_cast<float>(h);
        tail.add(h);
    }
    // The lowest of the stored values, NaN left out (v < low fails for it).
    float low = HUGE_VALF;
    i = 0;
#if defined(__SSE2__)
    __m128 lows = _mm_set1_ps(HUGE_VALF);
    for (; i + 4 <= count; i += 4) lows = _mm_min_ps(_mm_loadu_ps(values + i), lows);  // (v < low) ? v : low
    float lanes[4];
    _mm_storeu_ps(lanes, lows);
    for (const float v : lanes) low = v < low ? v : low;
#endif
    for (; i < count; ++i) low = values[i] < low ? values[i] : low;
    return {tail.total(), low};
}

// The sum of (v - mean)² over the values, four lanes a step, as LaneSum does.
double sum_squared_deviations(const float* values, std::size_t count, double mean)
{
    double squares[4] = {0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4)
        for (int k = 0; k < 4; ++k) squares[k] += (values[i + k] - mean) * (values[i + k] - mean);
    LaneSum total;
    for (int k = 0; k < 4; ++k) total.lane[k] = squares[k];
    total.next = i;
    for (; i < count; ++i) total.add((values[i] - mean) * (values[i] - mean));
    return total.total();
}

// The median of many heights without sorting them all: a bracket of the
// middle ranks is taken from every k-th height (selected among those few);
// one pass counts the heights below the bracket and copies out those in it.
// Those are counted in buckets of equal height steps across the bracket, and
// only the buckets holding the middle ranks are selected from. The middle
// values are the same whatever finds them, but for zero, whose sign could
// come from either of +0 and -0: then, as for few heights or a bracket that
// missed the middle ranks, the plain form's selection runs on all.
struct MedianBracket {
    static constexpr std::size_t kFewest = 64;
    std::vector<float> sample, chosen;
    std::vector<uint32_t> counts;
    std::unique_ptr<float[]> picked;
    std::size_t picked_room = 0;

    // Sets shape.height_sd and shape.median_height from the `count` values
    // (at least kFewest, no NaN) with the given mean; may reorder them.
    void measure(float* values, std::size_t count, double mean, ObjectShape& shape)
    {
        // About count^(2/3) samples, the bracket three standard
        // deviations of the sample's middle rank to either side.
        const double n = static_cast<double>(count);
        const std::size_t step = std::max<std::size_t>(2, static_cast<std::size_t>(std::cbrt(n)));
        const std::size_t m = count / step;
        sample.resize(m);
        for (std::size_t i = 0; i < m; ++i) sample[i] = values[i * step + step / 2];
        const std::size_t reach = static_cast<std::size_t>(1.5 * std::sqrt(static_cast<double>(m))) + 1;
        const std::size_t high_rank = std::min(m - 1, m / 2 + reach), low_rank = m / 2 > reach ? m / 2 - reach : 0;
        std::nth_element(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(high_rank), sample.end());
        const float high = sample[high_rank];
        std::nth_element(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(low_rank),
                         sample.begin() + static_cast<std::ptrdiff_t>(high_rank));
        const float low = low_rank < high_rank ? sample[low_rank] : high;
        if (picked_room < count) {
            picked.reset(new float[count]);
            picked_room = count;
        }
        float* out = picked.get();
        shape.height_sd = std::sqrt(sum_squared_deviations(values, count, mean) / count);
        std::size_t below = 0, in = 0, i = 0;
#if defined(__SSE2__)
        // Four a step; most steps hold no height of the bracket (neighbours
        // in a row are of similar height).
        const __m128 lows = _mm_set1_ps(low), highs = _mm_set1_ps(high);
        for (; i + 4 <= count; i += 4) {
            const __m128 v = _mm_loadu_ps(values + i);
            const int under = _mm_movemask_ps(_mm_cmplt_ps(v, lows));
            const int inside = _mm_movemask_ps(_mm_and_ps(_mm_cmpge_ps(v, lows), _mm_cmple_ps(v, highs)));
            below += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(under)));
            if (inside == 0) continue;
            for (int k = 0; k < 4; ++k) {
                out[in] = values[i + k];
                in += (inside >> k) & 1;
            }
        }
#endif
        for (; i < count; ++i) {
            const float v = values[i];
            below += v < low;
            out[in] = v;
            in += v >= low && v <= high;
        }
        // The ranks of the middle values: middle - 1 (for an even count) and middle.
        const std::size_t middle = count / 2, first_rank = count % 2 == 0 ? middle - 1 : middle;
        float lower, upper;
        if (below <= first_rank && below + in > middle &&
            middle_values(out, in, low, high, first_rank - below, middle - below, lower, upper) && upper != 0.0f &&
            lower != 0.0f) {
            shape.median_height =
                count % 2 == 1 ? static_cast<double>(upper) : 0.5 * (static_cast<double>(lower) + upper);
            return;
        }
        shape.median_height = median_by_selection(values, values + count);
    }

    // The values of ranks `first` and `second` (first or first + 1) among
    // the `count` values (from `low` to `high`); false when the buckets
    // cannot be laid out (an infinite bound, or a range too small for a double).
    bool middle_values(float* values, std::size_t count, float low, float high, std::size_t first,
                       std::size_t second, float& lower, float& upper)
    {
        const std::size_t buckets = std::max<std::size_t>(1, std::min<std::size_t>(4096, count / 4));
        if (!std::isfinite(low) || !std::isfinite(high)) return false;
        const double per_height = high > low ? buckets / (static_cast<double>(high) - low) : 0.0;
        if (!(per_height < HUGE_VAL)) return false;
        const double last = static_cast<double>(buckets - 1);
        // Rising with the height, as every step of it rounds monotonically.
        const auto bucket = [&](float v) {
            return static_cast<int>(std::min((static_cast<double>(v) - low) * per_height, last));
        };
        // Four tallies, value i counted in tally i % 4: neighbours in a row,
        // often of one bucket, then never wait for each other's counts.
        counts.assign(4 * buckets, 0);
        std::size_t i = 0;
        for (; i + 4 <= count; i += 4)
            for (int k = 0; k < 4; ++k) ++counts[4 * static_cast<std::size_t>(bucket(values[i + k])) + k];
        for (; i < count; ++i) ++counts[4 * static_cast<std::size_t>(bucket(values[i]))];
        for (std::size_t b = 0; b < buckets; ++b)
            counts[b] = counts[4 * b] + counts[4 * b + 1] + counts[4 * b + 2] + counts[4 * b + 3];
        std::size_t first_bucket = 0, second_bucket = 0, before_first = 0, before = 0;
        for (std::size_t b = 0;; ++b) {
            if (before <= first && before + counts[b] > first) {
                first_bucket = b;
                before_first = before;
            }
            if (before + counts[b] > second) {
                second_bucket = b;
                break;
            }
            before += counts[b];
        }
        chosen.clear();
        const int from = static_cast<int>(first_bucket), to = static_cast<int>(second_bucket);
        chosen.resize(count);
        std::size_t kept = 0;
        for (i = 0; i < count; ++i) {
            const int b = bucket(values[i]);
            chosen[kept] = values[i];
            kept += b >= from && b <= to;
        }
        chosen.resize(kept);
        const auto upper_at = chosen.begin() + static_cast<std::ptrdiff_t>(second - before_first);
        std::nth_element(chosen.begin(), upper_at, chosen.end());
        upper = *upper_at;
        lower = second == first ? upper : *std::max_element(chosen.begin(), upper_at);
        return true;
    }
};

// Orientation and eccentricity from the second central moments of the
// samples' physical positions, each computed exactly in whole numbers (as
// count² times the moment) and rounded once.
void finish_moments(const PositionSums& p, double dx, double dy, ObjectShape& shape)
{
    __extension__ typedef __int128 Wide;
    const Wide n = p.count;
    const double n2 = static_cast<double>(p.count) * static_cast<double>(p.count);
    const double xx = static_cast<double>(n * p.xx - static_cast<Wide>(p.x) * p.x) / n2 * (dx * dx);
    const double yy = static_cast<double>(n * p.yy - static_cast<Wide>(p.y) * p.y) / n2 * (dy * dy);
    const double xy = static_cast<double>(n * p.xy - static_cast<Wide>(p.x) * p.y) / n2 * (dx * dy);
    const double half_difference = 0.5 * (xx - yy);
    const double root = std::sqrt(half_difference * half_difference + xy * xy);
    const double major = 0.5 * (xx + yy) + root, minor = 0.5 * (xx + yy) - root;
    if (major > 0) {
        const double phi = 0.5 * std::atan2(2 * xy, xx - yy);
        shape.orientation = axis_angle(std::cos(phi), std::sin(phi));
        shape.eccentricity = std::sqrt(std::max(0.0, 1.0 - std::max(0.0, minor) / major));
    }
}

// What every object's measurement reads: the planes, their lattice and the
// sample spacing.
struct Lattice {
    const BCPlane* heights;
    const BCPlane* labels;
    int width, height;
    double min_x, min_y, step_x, step_y;
    double dx, dy, sample_area;
    double height_scale, label_scale;
    bool objects_diagonal;
};

// The object's box clipped to the lattice, and its physical corners in `shape`.
void clip_box(const Lattice& at, const ObjectMeasurement& object, ObjectShape& shape, int& x0, int& y0, int& x1,
              int& y1)
{
    x0 = std::max(object.box_min_x, 0);
    y0 = std::max(object.box_min_y, 0);
    x1 = std::min(object.box_max_x, at.width - 1);
    y1 = std::min(object.box_max_y, at.height - 1);
    shape.box_min_x = at.min_x + x0 * at.step_x;
    shape.box_max_x = at.min_x + x1 * at.step_x;
    shape.box_min_y = at.min_y + y0 * at.step_y;
    shape.box_max_y = at.min_y + y1 * at.step_y;
}

// Whether the object's label compares as a float: labels stored unscaled,
// the label a float's value. The same test, without a conversion per sample.
bool compares_as_float(const Lattice& at, double label)
{
    return at.label_scale == 1.0 && static_cast<double>(static_cast<float>(label)) == label;
}

// ---- The plain form: a mask of the object's box, filled from its margin.

struct PlainScratch {
    BoxMask mask;
    std::vector<float> values;
    std::vector<int> cells;  // the object's cells of the mask, in row order
    std::vector<Span> spans;
    std::vector<int> at_key;
    std::vector<Corner> corners, hull;
    std::vector<Point> points;
};

void measure_plain(const Lattice& at, const ObjectMeasurement& object, ObjectShape& shape, PlainScratch& scratch)
{
    if (object.samples == 0) return;
    int x0, y0, x1, y1;
    clip_box(at, object, shape, x0, y0, x1, y1);
    BoxMask& mask = scratch.mask;
    std::vector<float>& values = scratch.values;
    std::vector<int>& cells = scratch.cells;
    std::vector<Span>& spans = scratch.spans;
    mask.reset(x1 - x0 + 1, y1 - y0 + 1);
    values.clear();
    cells.clear();
    spans.clear();
    const double label = object.label, label_scale = at.label_scale;
    const bool float_labels = compares_as_float(at, label);
    const float float_label = static_cast<float>(label);
    LaneSum sum;
    PositionSums positions;
    for (int y = y0; y <= y1; ++y) {
        const float* label_row = row(at.labels, y);
        const float* height_row = row(at.heights, y);
        int first = -1, last = -1;
        for (int x = x0; x <= x1; ++x) {
            if (float_labels ? label_row[x] != float_label : label_row[x] * label_scale != label) continue;
            const int cell = mask.index(x - x0 + 1, y - y0 + 1);
            mask.cells[static_cast<std::size_t>(cell)] = kObject;
            cells.push_back(cell);
            const double h = height_row[x] * at.height_scale;
            values.push_back(static_cast<float>(h));
            sum.add(h);
            positions.add(x, y);
            if (first < 0) first = x;
            last = x;
        }
        if (first >= 0) spans.push_back({y, first - x0, last - x0});
    }
    const std::size_t count = values.size();
    if (count == 0) return;
    const double dx = at.dx, dy = at.dy;

    const double lowest = finish_heights(values, sum.total(), at.sample_area, shape);
    finish_moments(positions, dx, dy, shape);

    // Outside, holes and the filled outline.
    const bool background_diagonal = !at.objects_diagonal;
    mask.fill_from(mask.index(0, 0), 0, kOutside, background_diagonal);
    for (std::size_t i = 0; i < mask.cells.size(); ++i) {
        if (mask.cells[i] != 0) continue;
        ++shape.holes;
        mask.fill_from(static_cast<int>(i), 0, kHole, background_diagonal);
    }
    std::size_t filled = 0;
    for (const uint8_t cell : mask.cells) filled += cell != kOutside && cell != kFence;
    shape.area_with_holes = filled * at.sample_area;
    shape.perimeter = crofton_perimeter(mask, dx, dy);
    const double area = count * at.sample_area;
    shape.circularity = shape.perimeter > 0 ? 4 * kPi * area / (shape.perimeter * shape.perimeter) : 0.0;

    // The ring: samples of the image outside the object (not in its holes)
    // that touch it, sides or corners; marked from the object's cells (the
    // fence is never outside), then summed in row order in four lanes.
    const int stride = mask.stride;
    for (const int cell : cells)
        for (const int step : {-stride - 1, -stride, -stride + 1, -1, 1, stride - 1, stride, stride + 1})
            if (mask.cells[static_cast<std::size_t>(cell + step)] == kOutside)
                mask.cells[static_cast<std::size_t>(cell + step)] = kRing;
    LaneSum ring;
    for (int my = std::max(0, 1 - y0); my < mask.height && y0 + my - 1 < at.height; ++my) {
        const int y = y0 + my - 1;
        const float* height_row = row(at.heights, y);
        for (int mx = std::max(0, 1 - x0); mx < mask.width && x0 + mx - 1 < at.width; ++mx) {
            if (mask.at(mx, my) != kRing) continue;
            ring.add(height_row[x0 + mx - 1] * at.height_scale);
        }
    }
    const double base = ring.next > 0 ? ring.total() / ring.next : lowest;
    shape.volume_above_local = (sum.total() - base * count) * at.sample_area;

    sorted_corners(spans, x0, x1 - x0 + 2, scratch.at_key, scratch.corners);
    convex_hull_of_sorted(scratch.corners, scratch.hull);
    physical_corners(scratch.hull, dx, dy, scratch.points);
    calipers(scratch.points, shape);
}

// ---- The fast form: the object as runs of samples along its rows. One scan
// of the box finds the runs; the holes, the outline's crossings, the ring and
// the hull's corners all come from the runs, in the same order and with the
// same arithmetic as the plain form, so the numbers are the same to the bit.

// Columns first to last (inclusive) of a row y.
struct Run {
    int y, first, last;
};

// One step along a row: a run opens at x where the object starts and is
// stored, ending at x - 1, where it stops. `start` is the open run's first
// column, -1 outside a run; returns the new one.
inline int follow_run(bool in, int x, int y, int start, std::vector<Run>& runs)
{
    if (in && start < 0) return x;
    if (!in && start >= 0) {
        runs.push_back({y, start, x - 1});
        return -1;
    }
    return start;
}

// Appends the runs of samples of `label` in columns x0 to x1 of a label row.
void float_label_runs(const float* labels, int x0, int x1, int y, float label, std::vector<Run>& runs)
{
    int start = -1;
    int x = x0;
#if defined(__SSE2__)
    // Sixteen samples a step: most steps are all outside or all inside.
    const __m128 key = _mm_set1_ps(label);
    for (; x + 16 <= x1 + 1; x += 16) {
        const unsigned inside = static_cast<unsigned>(_mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(labels + x), key))) |
                                static_cast<unsigned>(_mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(labels + x + 4), key)))
                                    << 4 |
                                static_cast<unsigned>(_mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(labels + x + 8), key)))
                                    << 8 |
                                static_cast<unsigned>(_mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(labels + x + 12), key)))
                                    << 12;
        // Where the labels change: bit i when sample x + i differs from the one before.
        unsigned changes = (inside ^ (inside << 1 | (start < 0 ? 0u : 1u))) & 0xFFFFu;
        for (; changes != 0; changes &= changes - 1) {
            const int i = __builtin_ctz(changes);
            start = follow_run((inside >> i) & 1u, x + i, y, start, runs);
        }
    }
#endif
    for (; x <= x1; ++x) start = follow_run(labels[x] == label, x, y, start, runs);
    if (start >= 0) runs.push_back({y, start, x1});
}

// The same for labels compared after scaling.
void scaled_label_runs(const float* labels, double scale, int x0, int x1, int y, double label, std::vector<Run>& runs)
{
    int start = -1;
    for (int x = x0; x <= x1; ++x) start = follow_run(labels[x] * scale == label, x, y, start, runs);
    if (start >= 0) runs.push_back({y, start, x1});
}

// Samples in both run lists (each rising, apart), the second shifted by `shift` columns.
long common_samples(const Run* a, const Run* a_end, const Run* b, const Run* b_end, int shift)
{
    long common = 0;
    while (a != a_end && b != b_end) {
        const int lo = std::max(a->first, b->first + shift), hi = std::min(a->last, b->last + shift);
        if (hi >= lo) common += hi - lo + 1;
        if (a->last < b->last + shift)
            ++a;
        else
            ++b;
    }
    return common;
}

// A stretch of background between two runs of one row, `node` its part in
// the union of background stretches.
struct Gap {
    int first, last, node;
};

// The most heights a thread's scratch space keeps between calls.
constexpr std::size_t kKeptScratch = std::size_t(1) << 22;

struct FastScratch {
    std::vector<Run> runs, filled;       // the object's runs; with its holes filled
    std::vector<int> row_runs, row_fill;  // index of each box row's first run, and one past the last row
    std::vector<Gap> gaps, row_gaps;     // the rows' inner gaps; one row's gaps with the outside at either end
    std::vector<int> gap_rows;           // index of each box row's first gap
    std::vector<int> parent;             // union-find over the gaps' nodes, node 0 the outside
    std::vector<uint8_t> counted;        // roots of holes already counted
    std::vector<Gap> next_row_gaps;
    std::vector<Run> near;  // the widened runs of three rows, for the ring
    std::unique_ptr<float[]> values;  // the heights
    std::size_t values_room = 0;
    MedianBracket median;
    std::vector<Corner> levels, hull, turned;  // hull of the transposed corners; turned back
    std::vector<Point> points;
};

int find_root(std::vector<int>& parent, int node)
{
    while (parent[static_cast<std::size_t>(node)] != node) {
        parent[static_cast<std::size_t>(node)] = parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(node)])];
        node = parent[static_cast<std::size_t>(node)];
    }
    return node;
}

void join(std::vector<int>& parent, int a, int b)
{
    a = find_root(parent, a);
    b = find_root(parent, b);
    if (a == b) return;
    // The smaller node stays root, so the outside (0) is always its own root.
    if (a < b)
        parent[static_cast<std::size_t>(b)] = a;
    else
        parent[static_cast<std::size_t>(a)] = b;
}

// The background stretches of box row r with the outside (node 0) at either
// end, unbounded.
void background_of_row(const FastScratch& s, int r, std::vector<Gap>& out)
{
    constexpr int kFar = 1 << 30;
    out.clear();
    const int run_begin = s.row_runs[static_cast<std::size_t>(r)], run_end = s.row_runs[static_cast<std::size_t>(r) + 1];
    if (run_begin == run_end) {
        out.push_back({-kFar, kFar, 0});
        return;
    }
    out.push_back({-kFar, s.runs[static_cast<std::size_t>(run_begin)].first - 1, 0});
    for (int g = s.gap_rows[static_cast<std::size_t>(r)]; g < s.gap_rows[static_cast<std::size_t>(r) + 1]; ++g)
        out.push_back(s.gaps[static_cast<std::size_t>(g)]);
    out.push_back({s.runs[static_cast<std::size_t>(run_end) - 1].last + 1, kFar, 0});
}

// Holes: the gaps of background between runs that no chain of background
// (stepping to sides, and to corners too when `diagonal`) links with the
// outside. Fills `filled` (the runs with the holes' gaps closed; left as it
// is when no row has a gap, the runs then being the filled runs) and returns
// the number of holes.
int fill_holes(FastScratch& s, int rows, bool diagonal)
{
    s.gaps.clear();
    s.gap_rows.assign(static_cast<std::size_t>(rows) + 1, 0);
    for (int r = 0; r < rows; ++r) {
        s.gap_rows[static_cast<std::size_t>(r)] = static_cast<int>(s.gaps.size());
        for (int i = s.row_runs[static_cast<std::size_t>(r)]; i + 1 < s.row_runs[static_cast<std::size_t>(r) + 1]; ++i) {
            const int node = static_cast<int>(s.gaps.size()) + 1;
            s.gaps.push_back({s.runs[static_cast<std::size_t>(i)].last + 1,
                              s.runs[static_cast<std::size_t>(i) + 1].first - 1, node});
        }
    }
    s.gap_rows[static_cast<std::size_t>(rows)] = static_cast<int>(s.gaps.size());
    if (s.gaps.empty()) {
        return 0;  // the filled runs are the runs
    }
    s.parent.resize(s.gaps.size() + 1);
    for (std::size_t i = 0; i < s.parent.size(); ++i) s.parent[i] = static_cast<int>(i);
    // The rows just outside the box are all background, open to the outside.
    for (const int r : {0, rows - 1})
        for (int g = s.gap_rows[static_cast<std::size_t>(r)]; g < s.gap_rows[static_cast<std::size_t>(r) + 1]; ++g)
            join(s.parent, 0, s.gaps[static_cast<std::size_t>(g)].node);
    const int reach = diagonal ? 1 : 0;
    background_of_row(s, 0, s.row_gaps);
    for (int r = 0; r + 1 < rows; ++r) {
        background_of_row(s, r + 1, s.next_row_gaps);
        const Gap* a = s.row_gaps.data();
        const Gap* a_end = a + s.row_gaps.size();
        const Gap* b = s.next_row_gaps.data();
        const Gap* b_end = b + s.next_row_gaps.size();
        while (a != a_end && b != b_end) {
            if (a->first <= b->last + reach && b->first <= a->last + reach && (a->node | b->node) != 0)
                join(s.parent, a->node, b->node);
            if (a->last < b->last)
                ++a;
            else
                ++b;
        }
        std::swap(s.row_gaps, s.next_row_gaps);
    }
    // Count the holes (each root other than the outside once) and close them.
    int holes = 0;
    s.counted.assign(s.parent.size(), 0);
    for (const Gap& gap : s.gaps) {
        const int root = find_root(s.parent, gap.node);
        if (root == 0 || s.counted[static_cast<std::size_t>(root)]) continue;
        s.counted[static_cast<std::size_t>(root)] = 1;
        ++holes;
    }
    s.filled.clear();
    s.row_fill.assign(static_cast<std::size_t>(rows) + 1, 0);
    for (int r = 0; r < rows; ++r) {
        s.row_fill[static_cast<std::size_t>(r)] = static_cast<int>(s.filled.size());
        const int run_begin = s.row_runs[static_cast<std::size_t>(r)], run_end = s.row_runs[static_cast<std::size_t>(r) + 1];
        for (int i = run_begin; i < run_end; ++i) {
            const Run& run = s.runs[static_cast<std::size_t>(i)];
            const bool joins_previous =
                i > run_begin &&
                find_root(s.parent, s.gaps[static_cast<std::size_t>(s.gap_rows[static_cast<std::size_t>(r)] + i - run_begin - 1)].node) != 0;
            if (joins_previous)
                s.filled.back().last = run.last;
            else
                s.filled.push_back(run);
        }
    }
    s.row_fill[static_cast<std::size_t>(rows)] = static_cast<int>(s.filled.size());
    return holes;
}

// How many rows ahead of its turn a box row's labels and heights are fetched.
constexpr int kAhead = 16;

// Fetches the first rows of an object's box, labels and heights, before its
// turn: the rows that `measure_fast` does not fetch ahead itself, and for
// small boxes all of them, while the object before is measured.
void fetch_box(const Lattice& at, const ObjectMeasurement& object)
{
    if (object.samples == 0) return;
    const int x0 = std::max(object.box_min_x, 0), x1 = std::min(object.box_max_x, at.width - 1);
    const int y0 = std::max(object.box_min_y, 0), y1 = std::min(object.box_max_y, at.height - 1);
    for (int y = y0; y <= std::min(y1, y0 + 4 * kAhead - 1); ++y) {
        const float* labels = row(at.labels, y);
        const float* heights = row(at.heights, y);
        for (int x = x0; x <= x1 + 15; x += 16) {
            __builtin_prefetch(labels + std::min(x, x1));
            __builtin_prefetch(heights + std::min(x, x1));
        }
    }
}

// The object's runs and heights from a scan of its box: into s.runs,
// s.row_runs and s.values; returns the number of heights.
std::size_t collect_box(const Lattice& at, const ObjectMeasurement& object, int x0, int y0, int x1, int y1,
                        FastScratch& s)
{
    const int rows = y1 - y0 + 1;
    s.runs.clear();
    s.row_runs.resize(static_cast<std::size_t>(rows) + 1);
    // Room for the heights (not cleared), grown if the box holds more than counted.
    const auto reserve = [](std::unique_ptr<float[]>& buffer, std::size_t& room, std::size_t needed, std::size_t kept) {
        if (needed <= room) return;
        std::unique_ptr<float[]> larger(new float[needed]);
        if (kept > 0) std::memcpy(larger.get(), buffer.get(), kept * sizeof(float));
        buffer = std::move(larger);
        room = needed;
    };
    reserve(s.values, s.values_room, object.samples, 0);
    std::size_t count = 0;
    const double label = object.label;
    const bool float_labels = compares_as_float(at, label);
    // The rows' runs, and their heights copied out in row order. The box's
    // rows lie a plane's row apart: the labels of a row some rows ahead, and
    // its heights where this row has samples, are fetched ahead of their turn.
    int near_first = x0, near_last = x1;
    for (int y = y0; y <= y1; ++y) {
        if (y + kAhead <= y1) {
            const float* ahead = row(at.labels, y + kAhead);
            for (int x = x0; x <= x1 + 15; x += 16) __builtin_prefetch(ahead + std::min(x, x1));
            const float* heights_ahead = row(at.heights, y + kAhead);
            for (int x = near_first; x <= near_last + 15; x += 16) __builtin_prefetch(heights_ahead + std::min(x, near_last));
        }
        const std::size_t row_begin = s.runs.size();
        s.row_runs[static_cast<std::size_t>(y - y0)] = static_cast<int>(row_begin);
        if (float_labels)
            float_label_runs(row(at.labels, y), x0, x1, y, static_cast<float>(label), s.runs);
        else
            scaled_label_runs(row(at.labels, y), at.label_scale, x0, x1, y, label, s.runs);
        if (s.runs.size() == row_begin) continue;
        near_first = std::max(x0, s.runs[row_begin].first - 8);
        near_last = std::min(x1, s.runs.back().last + 8);
        const float* height_row = row(at.heights, y);
        for (std::size_t i = row_begin; i < s.runs.size(); ++i) {
            const std::size_t length = static_cast<std::size_t>(s.runs[i].last - s.runs[i].first + 1);
            if (count + length > s.values_room) reserve(s.values, s.values_room, 2 * (count + length), count);
            std::memcpy(s.values.get() + count, height_row + s.runs[i].first, length * sizeof(float));
            count += length;
        }
    }
    s.row_runs[static_cast<std::size_t>(rows)] = static_cast<int>(s.runs.size());
    return count;
}

// The measurements from the object's runs (s.runs, in row order, with
// s.row_runs over the rows y0 to y1 of its clipped box) and its `count`
// heights in the same order (reordered here).
void measure_runs(const Lattice& at, int y0, int y1, float* values, std::size_t count, ObjectShape& shape,
                  FastScratch& s)
{
    const int rows = y1 - y0 + 1;
    PositionSums positions;
    for (const Run& run : s.runs) positions.add_run(run.y, run.first, run.last);

    const HeightSums heights = scale_heights(values, count, at.height_scale);
    double lowest = heights.lowest;
    if (lowest == 0) {
        // Which zero (+0 or -0) comes first in row order, as the plain form finds it.
        lowest = HUGE_VAL;
        for (std::size_t i = 0; i < count; ++i) lowest = std::min<double>(lowest, values[i]);
    }
    const double sum = heights.sum;
    const double mean = sum / count;
    // A NaN among the heights (or infinities of both signs): no order to bracket in.
    if (sum == sum && count >= MedianBracket::kFewest) {
        s.median.measure(values, count, mean, shape);
    } else {
        shape.height_sd = std::sqrt(sum_squared_deviations(values, count, mean) / count);
        shape.median_height = median_by_selection(values, values + count);
    }
    shape.volume_above_min = (sum - lowest * count) * at.sample_area;
    const double dx = at.dx, dy = at.dy;
    finish_moments(positions, dx, dy, shape);

    // Holes, the filled area and the filled outline's crossings: each filled
    // run meets two lines along x; along y and the diagonals, a sample and
    // its neighbour in the next row cross unless both are filled.
    shape.holes = fill_holes(s, rows, !at.objects_diagonal);
    const bool gaps = !s.gaps.empty();
    const std::vector<Run>& filled_runs = gaps ? s.filled : s.runs;
    const std::vector<int>& row_fill = gaps ? s.row_fill : s.row_runs;
    long filled = 0, down = 0, down_right = 0, down_left = 0;
    for (int r = 0; r < rows; ++r) {
        const Run* here = filled_runs.data() + row_fill[static_cast<std::size_t>(r)];
        const Run* here_end = filled_runs.data() + row_fill[static_cast<std::size_t>(r) + 1];
        for (const Run* run = here; run != here_end; ++run) filled += run->last - run->first + 1;
        if (r + 1 == rows) break;
        const Run* below = here_end;
        const Run* below_end = filled_runs.data() + row_fill[static_cast<std::size_t>(r) + 2];
        down += common_samples(here, here_end, below, below_end, 0);
        down_right += common_samples(here, here_end, below, below_end, -1);
        down_left += common_samples(here, here_end, below, below_end, 1);
    }
    shape.area_with_holes = static_cast<std::size_t>(filled) * at.sample_area;
    shape.perimeter = crofton_perimeter(2 * static_cast<long>(filled_runs.size()), 2 * filled - 2 * down,
                                        2 * filled - 2 * down_right, 2 * filled - 2 * down_left, dx, dy);
    const double area = count * at.sample_area;
    shape.circularity = shape.perimeter > 0 ? 4 * kPi * area / (shape.perimeter * shape.perimeter) : 0.0;

    // The ring: in each row, the samples next to a run of that row or the
    // rows beside it (sides or corners), less the filled ones, summed in row
    // order in four lanes.
    LaneSum ring;
    for (int y = std::max(y0 - 1, 0); y <= std::min(y1 + 1, at.height - 1); ++y) {
        // The widened runs of rows y - 1 to y + 1 (each row's rising), merged by their starts.
        s.near.clear();
        const Run* next[3];
        const Run* end[3];
        for (int k = 0; k < 3; ++k) {
            const int r = y - 1 + k - y0;
            const bool inside = r >= 0 && r < rows;
            next[k] = s.runs.data() + (inside ? s.row_runs[static_cast<std::size_t>(r)] : 0);
            end[k] = s.runs.data() + (inside ? s.row_runs[static_cast<std::size_t>(r) + 1] : 0);
        }
        for (;;) {
            int pick = -1;
            for (int k = 0; k < 3; ++k)
                if (next[k] != end[k] && (pick < 0 || next[k]->first < next[pick]->first)) pick = k;
            if (pick < 0) break;
            s.near.push_back({y, next[pick]->first - 1, next[pick]->last + 1});
            ++next[pick];
        }
        if (s.near.empty()) continue;
        const Run* fill = nullptr;
        const Run* fill_end = nullptr;
        if (y >= y0 && y <= y1) {
            fill = filled_runs.data() + row_fill[static_cast<std::size_t>(y - y0)];
            fill_end = filled_runs.data() + row_fill[static_cast<std::size_t>(y - y0) + 1];
        }
        const float* height_row = row(at.heights, y);
        std::size_t i = 0;
        while (i < s.near.size()) {
            // One stretch of the union of the widened runs.
            int first = s.near[i].first, last = s.near[i].last;
            for (++i; i < s.near.size() && s.near[i].first <= last + 1; ++i) last = std::max(last, s.near[i].last);
            first = std::max(first, 0);
            last = std::min(last, at.width - 1);
            int x = first;
            while (x <= last) {
                while (fill != fill_end && fill->last < x) ++fill;
                if (fill != fill_end && fill->first <= x) {
                    x = fill->last + 1;
                    continue;
                }
                const int end = fill != fill_end ? std::min(last, fill->first - 1) : last;
                ring.add_scaled(height_row + x, end - x + 1, at.height_scale);
                x = end + 1;
            }
        }
    }
    const double base = ring.next > 0 ? ring.total() / ring.next : lowest;
    shape.volume_above_local = (sum - base * count) * at.sample_area;

    // The hull: of the corners of the sample squares, only the leftmost and
    // the rightmost at each row boundary can be its vertices. Those come
    // sorted by y, so the monotone chain runs on them transposed (x and y
    // swapped, sorted by the swapped x); the hull is turned back, reversed
    // (transposing mirrors) and started at the corner lowest in x, then y, as
    // the plain form's is.
    s.levels.clear();
    for (int r = 0; r < rows; ++r) {
        const int run_begin = s.row_runs[static_cast<std::size_t>(r)], run_end = s.row_runs[static_cast<std::size_t>(r) + 1];
        if (run_begin == run_end) continue;
        const long long left = 2LL * s.runs[static_cast<std::size_t>(run_begin)].first - 1;
        const long long right = 2LL * s.runs[static_cast<std::size_t>(run_end) - 1].last + 1;
        const long long top = 2LL * (y0 + r) - 1;
        if (!s.levels.empty() && s.levels.back().x == top) {
            Corner& low = s.levels[s.levels.size() - 2];
            low.y = std::min(low.y, left);
            s.levels.back().y = std::max(s.levels.back().y, right);
        } else {
            s.levels.push_back({top, left});
            s.levels.push_back({top, right});
        }
        s.levels.push_back({top + 2, left});
        s.levels.push_back({top + 2, right});
    }
    convex_hull_of_sorted(s.levels, s.hull);
    std::size_t start = 0;
    for (std::size_t i = 1; i < s.hull.size(); ++i)
        if (s.hull[i].y < s.hull[start].y || (s.hull[i].y == s.hull[start].y && s.hull[i].x < s.hull[start].x)) start = i;
    s.turned.resize(s.hull.size());
    for (std::size_t i = 0; i < s.hull.size(); ++i) {
        const Corner& c = s.hull[(start + s.hull.size() - i) % s.hull.size()];
        s.turned[i] = {c.y, c.x};
    }
    physical_corners(s.turned, dx, dy, s.points);
    calipers(s.points, shape);
}

void measure_fast(const Lattice& at, const ObjectMeasurement& object, ObjectShape& shape, FastScratch& s)
{
    if (object.samples == 0) return;
    int x0, y0, x1, y1;
    clip_box(at, object, shape, x0, y0, x1, y1);
    if (y1 < y0 || x1 < x0) return;
    const std::size_t count = collect_box(at, object, x0, y0, x1, y1, s);
    if (count == 0) return;
    measure_runs(at, y0, y1, s.values.get(), count, shape, s);
}

// The objects in an order whose first half (of measure_shapes' split) has
// about as many box samples as the second: the largest boxes first, each to
// the half with fewer samples so far while it has room.
std::vector<std::size_t> balanced_order(const std::vector<ObjectMeasurement>& objects)
{
    const std::size_t n = objects.size(), room_first = n / 2;
    std::vector<std::size_t> by_size(n);
    std::vector<double> box(n);
    for (std::size_t i = 0; i < n; ++i) {
        by_size[i] = i;
        const ObjectMeasurement& o = objects[i];
        box[i] = o.samples == 0 ? 0.0 : (o.box_max_x - o.box_min_x + 1.0) * (o.box_max_y - o.box_min_y + 1.0);
    }
    std::stable_sort(by_size.begin(), by_size.end(), [&](std::size_t a, std::size_t b) { return box[a] > box[b]; });
    std::vector<std::size_t> first, second;
    double first_work = 0, second_work = 0;
    for (const std::size_t i : by_size) {
        const bool to_first = first.size() < room_first && (second.size() == n - room_first || first_work <= second_work);
        (to_first ? first : second).push_back(i);
        (to_first ? first_work : second_work) += box[i];
    }
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

}  // namespace

std::vector<ObjectShape> measure_shapes(const BCPlane* heights, const BCPlane* labels,
                                        const std::vector<ObjectMeasurement>& objects, Connectivity connectivity,
                                        StepForm form)
{
    std::vector<ObjectShape> shapes;
    if (heights == nullptr || labels == nullptr || labels->grid == nullptr) return shapes;
    int width, height;
    if (!matching_lattices(heights, labels, width, height) || width < 1 || height < 1) return shapes;
    const BCGrid& grid = *labels->grid;
    Lattice at;
    at.heights = heights;
    at.labels = labels;
    at.width = width;
    at.height = height;
    at.min_x = grid.min_x;
    at.min_y = grid.min_y;
    at.step_x = width > 1 ? (grid.max_x - grid.min_x) / (width - 1) : 0.0;
    at.step_y = height > 1 ? (grid.max_y - grid.min_y) / (height - 1) : 0.0;
    // A lattice of one column or row has no spacing along it: take the other's.
    at.dx = std::fabs(at.step_x);
    at.dy = std::fabs(at.step_y);
    if (!(at.dx > 0)) at.dx = at.dy > 0 ? at.dy : 1.0;
    if (!(at.dy > 0)) at.dy = at.dx;
    at.sample_area = at.dx * at.dy;
    at.height_scale = heights->scale;
    at.label_scale = labels->scale;
    at.objects_diagonal = connectivity == Connectivity::eight;

    shapes.resize(objects.size());
    // Objects are measured apart from each other: about half the work on a
    // second thread when the image repays it, each with its own scratch space.
    const std::vector<std::size_t> order = balanced_order(objects);
    const auto measure_range = [&](int first, int end) {
        PlainScratch plain;
        // The fast form's scratch space stays with its thread from one image
        // to the next (fresh pages cost more than the measuring of small
        // objects), unless an object made it large.
        static thread_local FastScratch fast;
        for (int i = first; i < end; ++i) {
            const std::size_t n = order[static_cast<std::size_t>(i)];
            if (form == StepForm::plain) {
                measure_plain(at, objects[n], shapes[n], plain);
            } else {
                if (i + 1 < end) fetch_box(at, objects[order[static_cast<std::size_t>(i) + 1]]);
                measure_fast(at, objects[n], shapes[n], fast);
            }
        }
        if (fast.values_room > kKeptScratch) fast = FastScratch();
    };
    for_row_halves(static_cast<int>(objects.size()), static_cast<std::size_t>(width) * static_cast<std::size_t>(height),
                   measure_range);
    return shapes;
}
