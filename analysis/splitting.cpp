#include "splitting.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "plane_lattice.h"
#include "segmentation.h"

using namespace analysis_detail;

namespace {

// The heights smoothed by the binomial filter 1 4 6 4 1 (over 16) along
// rows and then columns, the lattice's edge samples repeated beyond it.
std::vector<float> smoothed(const BCPlane* heights, int width, int height)
{
    const double scale = heights->scale;
    std::vector<double> along(static_cast<std::size_t>(width) * height);
    constexpr double kTaps[5] = {1.0 / 16, 4.0 / 16, 6.0 / 16, 4.0 / 16, 1.0 / 16};
    for (int y = 0; y < height; ++y) {
        const float* values = row(heights, y);
        for (int x = 0; x < width; ++x) {
            double sum = 0;
            for (int k = -2; k <= 2; ++k) sum += kTaps[k + 2] * values[std::clamp(x + k, 0, width - 1)] * scale;
            along[static_cast<std::size_t>(y) * width + x] = sum;
        }
    }
    std::vector<float> result(along.size());
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            double sum = 0;
            for (int k = -2; k <= 2; ++k)
                sum += kTaps[k + 2] * along[static_cast<std::size_t>(std::clamp(y + k, 0, height - 1)) * width + x];
            result[static_cast<std::size_t>(y) * width + x] = static_cast<float>(sum);
        }
    }
    return result;
}

int find_root(std::vector<int32_t>& parent, int32_t i)
{
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

}  // namespace

void split_touching_objects(BCGrid* grid, const std::string& height_name, const std::string& label_name,
                            double prominence, Connectivity connectivity)
{
    if (grid == nullptr) return;
    const BCPlane* heights = grid->getPlaneByName(height_name);
    BCPlane* labels = grid->getPlaneByName(label_name);
    if (heights == nullptr || labels == nullptr) return;
    int width, height;
    if (!matching_lattices(heights, labels, width, height) || width == 0 || height == 0) return;

    const std::vector<float> surface = smoothed(heights, width, height);
    const double label_scale = labels->scale;
    std::vector<float> label_of(surface.size());
    std::vector<int32_t> samples;
    for (int y = 0; y < height; ++y) {
        const float* values = row(labels, y);
        for (int x = 0; x < width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            label_of[i] = static_cast<float>(values[x] * label_scale);
            if (label_of[i] >= 0.0f) samples.push_back(static_cast<int32_t>(i));
        }
    }
    if (samples.empty()) return;
    // Highest first; equal heights in sample order, so the result does not
    // depend on the sort.
    std::sort(samples.begin(), samples.end(), [&](int32_t a, int32_t b) {
        return surface[a] > surface[b] || (surface[a] == surface[b] && a < b);
    });

    // Flooding from the peaks down: each sample joins the basins of its
    // neighbours already reached; a basin whose peak stands less than the
    // prominence over this saddle joins the highest basin there.
    std::vector<int32_t> parent(surface.size(), -1);
    const bool corners = connectivity == Connectivity::eight;
    std::vector<int32_t> met;
    for (const int32_t s : samples) {
        const int x = s % width, y = s / width;
        met.clear();
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                if ((dx == 0 && dy == 0) || (!corners && dx != 0 && dy != 0)) continue;
                const int nx = x + dx, ny = y + dy;
                if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
                const int32_t n = ny * width + nx;
                if (parent[n] < 0 || label_of[n] != label_of[s]) continue;
                const int32_t root = find_root(parent, n);
                if (std::find(met.begin(), met.end(), root) == met.end()) met.push_back(root);
            }
        }
        if (met.empty()) {
            parent[s] = s;  // a new peak: the root is the peak's own sample
            continue;
        }
        // The basin of the highest peak (the first reached among equals).
        int32_t highest = met[0];
        for (const int32_t root : met)
            if (surface[root] > surface[highest] || (surface[root] == surface[highest] && root < highest))
                highest = root;
        parent[s] = highest;
        for (const int32_t root : met)
            if (root != highest && surface[root] - surface[s] < prominence) parent[root] = highest;
    }

    // Parts numbered in the labeller's order: x outer, y inner.
    std::vector<int32_t> number(surface.size(), -1);
    int32_t next = 0;
    for (int x = 0; x < width; ++x) {
        for (int y = 0; y < height; ++y) {
            const int32_t i = y * width + x;
            if (parent[i] < 0) continue;
            const int32_t root = find_root(parent, i);
            if (number[root] < 0) number[root] = next++;
            row(labels, y)[x] = static_cast<float>(number[root] / label_scale);
        }
    }
    mark_all_written(labels, width, height);
}
