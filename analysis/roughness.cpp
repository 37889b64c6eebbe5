#include "roughness.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "BCGrid.h"
#include "plane_lattice.h"
#include "segmentation.h"

using namespace analysis_detail;

namespace {

// Central moments of the samples `take` accepts, in two passes over the rows:
// the mean first, so the higher sums do not lose digits to a large offset.
template <typename Take>
Roughness moments(const BCPlane* heights, int width, int height, Take take)
{
    Roughness r;
    const double scale = heights->scale;
    double sum = 0;
    std::size_t count = 0;
    for (int y = 0; y < height; ++y) {
        const float* values = row(heights, y);
        for (int x = 0; x < width; ++x) {
            if (!take(x, y)) continue;
            sum += values[x] * scale;
            ++count;
        }
    }
    if (count == 0) return r;
    r.samples = count;
    r.mean = sum / count;
    double absolute = 0, second = 0, third = 0, fourth = 0;
    double highest = -HUGE_VAL, lowest = HUGE_VAL;
    for (int y = 0; y < height; ++y) {
        const float* values = row(heights, y);
        for (int x = 0; x < width; ++x) {
            if (!take(x, y)) continue;
            const double z = values[x] * scale - r.mean;
            const double z2 = z * z;
            absolute += std::fabs(z);
            second += z2;
            third += z2 * z;
            fourth += z2 * z2;
            highest = std::max(highest, z);
            lowest = std::min(lowest, z);
        }
    }
    const double n = static_cast<double>(count);
    r.sa = absolute / n;
    r.sq = std::sqrt(second / n);
    r.sp = highest;
    r.sv = -lowest;
    r.sz = r.sp + r.sv;
    if (r.sq > 0) {
        r.ssk = third / n / (r.sq * r.sq * r.sq);
        r.sku = fourth / n / (second / n * (second / n));
    }
    return r;
}

}  // namespace

ImageRoughness measure_roughness(const BCPlane* heights, const BCPlane* labels)
{
    ImageRoughness result;
    if (heights == nullptr) return result;
    int width, height;
    lattice_size(heights, width, height);
    result.whole = moments(heights, width, height, [](int, int) { return true; });
    int label_width = 0, label_height = 0;
    if (labels != nullptr) lattice_size(labels, label_width, label_height);
    if (labels == nullptr || label_width != width || label_height != height) {
        result.substrate = result.whole;
        return result;
    }
    const double label_scale = labels->scale;
    result.substrate = moments(heights, width, height, [&](int x, int y) {
        const double label = row(labels, y)[x] * label_scale;
        return label == kBackgroundLabel || label == kRemovedLabel;
    });
    return result;
}
