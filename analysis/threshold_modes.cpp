/*
 * Turns a threshold mode and its setting into one height, either from a list of heights or from a
 * plane. For a plane, the fraction and fixed-height modes are answered directly, while the two
 * statistical modes first gather the finite samples and pass them to the list version, which hands
 * Otsu's mode to the histogram search. Nothing is kept between calls.
 */
#include "threshold_modes.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "mode_names.h"
#include "plane_lattice.h"
#include "row_scans.h"

using namespace analysis_detail;

namespace {

constexpr int kOtsuBins = 1024;

}  // namespace

bool parse_threshold_mode(const std::string& text, ThresholdMode& mode)
{
    return parse_mode_name(text, kThresholdModeNames, mode);
}

const char* threshold_mode_name(ThresholdMode mode) { return mode_name(kThresholdModeNames, mode); }

double otsu_threshold(const std::vector<double>& heights)
{
    if (heights.empty()) return 0.0;
    const auto [low_it, high_it] = std::minmax_element(heights.begin(), heights.end());
    const double low = *low_it, high = *high_it;
    // Equal heights stop here, since a zero bin width would make the division below meaningless.
    if (!(high > low)) return low;

    // Counts and sums of the heights per bin, so the class means are those of
    // the heights and not of the bin centres.
    const double width = (high - low) / kOtsuBins;
    std::vector<double> count(kOtsuBins, 0.0), sum(kOtsuBins, 0.0);
    for (double h : heights) {
        // The highest sample divides out to about 1024, one past the end, so it is clamped into
        // bin 1023.
        const int bin = std::min(kOtsuBins - 1, static_cast<int>((h - low) / width));
        count[bin] += 1.0;
        sum[bin] += h;
    }
    const double total_count = static_cast<double>(heights.size());
    double total_sum = 0.0;
    for (double s : sum) total_sum += s;

    double best = -1.0;
    int first = 0, last = 0;
    double lower_count = 0.0, lower_sum = 0.0;
    // Stops one bin short, because a split after the last bin leaves no upper class.
    for (int k = 0; k + 1 < kOtsuBins; ++k) {
        lower_count += count[k];
        lower_sum += sum[k];
        const double upper_count = total_count - lower_count;
        if (lower_count == 0.0 || upper_count == 0.0) continue;
        const double difference = lower_sum / lower_count - (total_sum - lower_sum) / upper_count;
        // Raw counts serve as class weights; dividing by the squared total would scale every split
        // alike and not move the maximum.
        const double between = lower_count * upper_count * difference * difference;
        // An empty bin adds zero to both running sums, so exact equality detects the tie. For
        // heights 0, 0, 10, 10 the splits 0 to 1022 all score 400, and the result is (0 + 1022 +
        // 2) * 0.5 * 10 / 1024 = 5.
        if (between > best) {
            best = between;
            first = last = k;
        } else if (between == best && last == k - 1) {
            last = k;  // an empty bin leaves the split's variance unchanged
        }
    }
    // The split after bin k lies at low + (k + 1) * width.
    return low + (first + last + 2) * 0.5 * width;
}

double threshold_of_heights(const std::vector<double>& heights, ThresholdMode mode, double value)
{
    if (heights.empty()) return 0.0;
    switch (mode) {
        case ThresholdMode::Fraction: {
            const auto [low, high] = std::minmax_element(heights.begin(), heights.end());
            return *low + (*high - *low) * value;
        }
        case ThresholdMode::Nm:
            return value;
        // Population deviation, dividing by n: heights 1 and 3 with value 1 give 2 + 1 = 3.
        case ThresholdMode::Sigma: {
            double sum = 0.0;
            for (double h : heights) sum += h;
            const double mean = sum / heights.size();
            double squares = 0.0;
            for (double h : heights) squares += (h - mean) * (h - mean);
            return mean + value * std::sqrt(squares / heights.size());
        }
        case ThresholdMode::Otsu:
            return otsu_threshold(heights);
    }
    return value;
}

std::vector<double> finite_heights(const BCPlane* plane)
{
    std::vector<double> heights;
    if (plane == nullptr) return heights;
    int width, height;
    lattice_size(plane, width, height);
    // Widening before the multiplication keeps the product out of int range limits.
    heights.reserve(static_cast<std::size_t>(width) * height);
    const double scale = plane->scale;
    for (int y = 0; y < height; ++y) {
        const float* values = row(plane, y);
        for (int x = 0; x < width; ++x) {
            const double h = static_cast<double>(values[x]) * scale;
            // A NaN would upset the min/max comparisons and the conversion to a bin index.
            if (std::isfinite(h)) heights.push_back(h);
        }
    }
    return heights;
}

double threshold_height(BCPlane* plane, ThresholdMode mode, double value)
{
    if (plane == nullptr) return 0.0;
    switch (mode) {
        case ThresholdMode::Fraction: {
            refresh_extremes(plane);
            const double low = plane->minValue();
            const double high = plane->maxValue();
            return low + (high - low) * value;
        }
        case ThresholdMode::Nm:
            return value;
        case ThresholdMode::Sigma:
        case ThresholdMode::Otsu:
            // A plane without finite samples yields an empty list and so 0.
            return threshold_of_heights(finite_heights(plane), mode, value);
    }
    return value;
}
