#include "shape_measures.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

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

double cross(const Point& o, const Point& a, const Point& b)
{
    return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// Convex hull, counter-clockwise, without collinear points (monotone chain),
// of points sorted by x, then y.
std::vector<Point> convex_hull_of_sorted(std::vector<Point>& points)
{
    points.erase(std::unique(points.begin(), points.end(),
                             [](const Point& a, const Point& b) { return a.x == b.x && a.y == b.y; }),
                 points.end());
    if (points.size() < 3) return points;
    std::vector<Point> hull(2 * points.size());
    std::size_t k = 0;
    for (const Point& p : points) {
        while (k >= 2 && cross(hull[k - 2], hull[k - 1], p) <= 0) --k;
        hull[k++] = p;
    }
    for (std::size_t i = points.size() - 1, lower = k + 1; i-- > 0;) {
        while (k >= lower && cross(hull[k - 2], hull[k - 1], points[i]) <= 0) --k;
        hull[k++] = points[i];
    }
    hull.resize(k - 1);
    return hull;
}

// The first and last sample of an object in one row, x from the box's left.
struct Span {
    int y, first, last;
};

// The corners of each row's first and last sample squares (x ± 0.5, y ± 0.5,
// in nm), sorted by x, then y: the points the hull is taken over. Placed by
// their x (a counting sort over the `keys` half-sample positions of the box)
// rows in order, so each x holds its corners with y rising.
void sorted_corners(const std::vector<Span>& spans, int x0, int keys, double dx, double dy,
                    std::vector<int>& at_key, std::vector<Point>& corners)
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
            const double cx = x0 + row[i] - 0.5;
            Point* out = &corners[static_cast<std::size_t>(at_key[static_cast<std::size_t>(row[i])])];
            at_key[static_cast<std::size_t>(row[i])] += 2;
            out[0] = {cx * dx, (s.y - 0.5) * dy};
            out[1] = {cx * dx, (s.y + 0.5) * dy};
        }
    }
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
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            const double dx = hull[j].x - hull[i].x, dy = hull[j].y - hull[i].y;
            const double d = dx * dx + dy * dy;
            if (d > best) {
                best = d;
                shape.feret_max = std::sqrt(d);
                shape.feret_max_angle = axis_angle(dx, dy);
            }
        }
    }
    double min_width = HUGE_VAL, min_area = HUGE_VAL;
    for (std::size_t i = 0; i < n; ++i) {
        const Point& a = hull[i];
        const Point& b = hull[(i + 1) % n];
        const double length = std::hypot(b.x - a.x, b.y - a.y);
        if (!(length > 0)) continue;
        const double ux = (b.x - a.x) / length, uy = (b.y - a.y) / length;
        double along_min = HUGE_VAL, along_max = -HUGE_VAL, across = 0;
        for (const Point& p : hull) {
            const double along = (p.x - a.x) * ux + (p.y - a.y) * uy;
            along_min = std::min(along_min, along);
            along_max = std::max(along_max, along);
            across = std::max(across, std::fabs((p.x - a.x) * uy - (p.y - a.y) * ux));
        }
        if (across < min_width) {
            min_width = across;
            shape.feret_min = across;
            shape.feret_min_angle = axis_angle(-uy, ux);  // across the edge
        }
        const double extent = along_max - along_min;
        if (extent * across < min_area) {
            min_area = extent * across;
            shape.rect_length = std::max(extent, across);
            shape.rect_width = std::min(extent, across);
        }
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

// Perimeter of the filled object by the Cauchy-Crofton formula over the four
// lattice directions: the crossings of the outline with the lattice lines of
// each direction, times their spacing and the angle the direction stands for.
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
    const double alpha = std::atan2(dy, dx);  // the diagonal's angle
    const double diagonal_spacing = dx * dy / std::hypot(dx, dy);
    return 0.5 * (alpha * dy * along_x + (kPi / 2 - alpha) * dx * along_y +
                  kPi / 4 * diagonal_spacing * static_cast<double>(rising + falling));
}

}  // namespace

std::vector<ObjectShape> measure_shapes(const BCPlane* heights, const BCPlane* labels,
                                        const std::vector<ObjectMeasurement>& objects, Connectivity connectivity)
{
    std::vector<ObjectShape> shapes;
    if (heights == nullptr || labels == nullptr || labels->grid == nullptr) return shapes;
    int width, height;
    if (!matching_lattices(heights, labels, width, height) || width < 1 || height < 1) return shapes;
    const BCGrid& grid = *labels->grid;
    const double step_x = width > 1 ? (grid.max_x - grid.min_x) / (width - 1) : 0.0;
    const double step_y = height > 1 ? (grid.max_y - grid.min_y) / (height - 1) : 0.0;
    // A lattice of one column or row has no spacing along it: take the other's.
    double dx = std::fabs(step_x), dy = std::fabs(step_y);
    if (!(dx > 0)) dx = dy > 0 ? dy : 1.0;
    if (!(dy > 0)) dy = dx;
    const double sample_area = dx * dy;
    const bool objects_diagonal = connectivity == Connectivity::eight;
    const double height_scale = heights->scale, label_scale = labels->scale;

    shapes.resize(objects.size());
    // Objects are measured apart from each other: half of them on a second
    // thread when the image repays it, each with its own scratch space.
    const auto measure_range = [&](int first, int end) {
        BoxMask mask;
        std::vector<float> values;
        std::vector<int> cells;  // the object's cells of the mask, in row order
        std::vector<Span> spans;
        std::vector<int> at_key;
        std::vector<Point> corners;
        for (std::size_t n = static_cast<std::size_t>(first); n < static_cast<std::size_t>(end); ++n) {
            const ObjectMeasurement& object = objects[n];
            ObjectShape& shape = shapes[n];
            if (object.samples == 0) continue;
            const int x0 = std::max(object.box_min_x, 0), y0 = std::max(object.box_min_y, 0);
            const int x1 = std::min(object.box_max_x, width - 1), y1 = std::min(object.box_max_y, height - 1);
            shape.box_min_x = grid.min_x + x0 * step_x;
            shape.box_max_x = grid.min_x + x1 * step_x;
            shape.box_min_y = grid.min_y + y0 * step_y;
            shape.box_max_y = grid.min_y + y1 * step_y;
            mask.reset(x1 - x0 + 1, y1 - y0 + 1);
            values.clear();
            cells.clear();
            spans.clear();
            const double label = object.label;
            // Labels stored unscaled compare as floats: the same test, without
            // a conversion per sample.
            const bool float_labels = label_scale == 1.0 && static_cast<double>(static_cast<float>(label)) == label;
            const float float_label = static_cast<float>(label);
            double sum = 0, sum_x = 0, sum_y = 0;
            for (int y = y0; y <= y1; ++y) {
                const float* label_row = row(labels, y);
                const float* height_row = row(heights, y);
                int first = -1, last = -1;
                for (int x = x0; x <= x1; ++x) {
                    if (float_labels ? label_row[x] != float_label : label_row[x] * label_scale != label) continue;
                    const int cell = mask.index(x - x0 + 1, y - y0 + 1);
                    mask.cells[static_cast<std::size_t>(cell)] = kObject;
                    cells.push_back(cell);
                    const double h = height_row[x] * height_scale;
                    values.push_back(static_cast<float>(h));
                    sum += h;
                    sum_x += x;
                    sum_y += y;
                    if (first < 0) first = x;
                    last = x;
                }
                if (first >= 0) spans.push_back({y, first - x0, last - x0});
            }
            const std::size_t count = values.size();
            if (count == 0) continue;

            // Height statistics, and the second moments of the samples' positions.
            const double mean = sum / count;
            const double mean_x = sum_x / count, mean_y = sum_y / count;
            double squares = 0, xx = 0, yy = 0, xy = 0, lowest = HUGE_VAL;
            for (const int cell : cells) {
                const int x = cell % mask.stride - 2 + x0, y = cell / mask.stride - 2 + y0;
                const double px = (x - mean_x) * dx, py = (y - mean_y) * dy;
                xx += px * px;
                yy += py * py;
                xy += px * py;
            }
            for (const float v : values) {
                squares += (v - mean) * (v - mean);
                lowest = std::min<double>(lowest, v);
            }
            shape.height_sd = std::sqrt(squares / count);
            const std::size_t middle = count / 2;
            std::nth_element(values.begin(), values.begin() + middle, values.end());
            const double upper = values[middle];
            if (count % 2 == 1) {
                shape.median_height = upper;
            } else {
                const double lower = *std::max_element(values.begin(), values.begin() + middle);
                shape.median_height = 0.5 * (lower + upper);
            }
            shape.volume_above_min = (sum - lowest * count) * sample_area;
            xx /= count;
            yy /= count;
            xy /= count;
            const double half_difference = 0.5 * (xx - yy);
            const double root = std::sqrt(half_difference * half_difference + xy * xy);
            const double major = 0.5 * (xx + yy) + root, minor = 0.5 * (xx + yy) - root;
            if (major > 0) {
                const double phi = 0.5 * std::atan2(2 * xy, xx - yy);
                shape.orientation = axis_angle(std::cos(phi), std::sin(phi));
                shape.eccentricity = std::sqrt(std::max(0.0, 1.0 - std::max(0.0, minor) / major));
            }

            // Outside, holes and the filled outline.
            const bool background_diagonal = !objects_diagonal;
            mask.fill_from(mask.index(0, 0), 0, kOutside, background_diagonal);
            for (std::size_t i = 0; i < mask.cells.size(); ++i) {
                if (mask.cells[i] != 0) continue;
                ++shape.holes;
                mask.fill_from(static_cast<int>(i), 0, kHole, background_diagonal);
            }
            std::size_t filled = 0;
            for (const uint8_t cell : mask.cells) filled += cell != kOutside && cell != kFence;
            shape.area_with_holes = filled * sample_area;
            shape.perimeter = crofton_perimeter(mask, dx, dy);
            const double area = count * sample_area;
            shape.circularity = shape.perimeter > 0 ? 4 * kPi * area / (shape.perimeter * shape.perimeter) : 0.0;

            // The ring: samples of the image outside the object (not in its
            // holes) that touch it, sides or corners; marked from the object's
            // cells (the fence is never outside), then summed in row order.
            const int stride = mask.stride;
            for (const int cell : cells)
                for (const int step : {-stride - 1, -stride, -stride + 1, -1, 1, stride - 1, stride, stride + 1})
                    if (mask.cells[static_cast<std::size_t>(cell + step)] == kOutside)
                        mask.cells[static_cast<std::size_t>(cell + step)] = kRing;
            double ring_sum = 0;
            std::size_t ring_count = 0;
            for (int my = std::max(0, 1 - y0); my < mask.height && y0 + my - 1 < height; ++my) {
                const int y = y0 + my - 1;
                const float* height_row = row(heights, y);
                for (int mx = std::max(0, 1 - x0); mx < mask.width && x0 + mx - 1 < width; ++mx) {
                    if (mask.at(mx, my) != kRing) continue;
                    ring_sum += height_row[x0 + mx - 1] * height_scale;
                    ++ring_count;
                }
            }
            const double base = ring_count > 0 ? ring_sum / ring_count : lowest;
            shape.volume_above_local = (sum - base * count) * sample_area;

            sorted_corners(spans, x0, x1 - x0 + 2, dx, dy, at_key, corners);
            calipers(convex_hull_of_sorted(corners), shape);
        }
    };
    for_row_halves(static_cast<int>(objects.size()), static_cast<std::size_t>(width) * static_cast<std::size_t>(height),
                   measure_range);
    return shapes;
}
