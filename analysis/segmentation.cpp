// The height threshold, component volumes and the volume filter, each with
// its plain form beside the fast one. The labelling is in labelling.cpp.
#include "segmentation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "plane_lattice.h"
#include "row_scans.h"
#include "row_threads.h"

using namespace analysis_detail;

namespace {

// Labels at or above this are looked up by linear search instead of the
// label-to-record index.
constexpr double kIndexedLabelLimit = 1 << 26;

ORVISK_ROW_KERNEL void threshold_row(const float* in, float* out, int width, float threshold)
{
    for (int x = 0; x < width; ++x) out[x] = in[x] >= threshold ? 1.0f : 0.0f;
}

// Integral, non-negative label value small enough for direct indexing.
inline bool indexable_label(double v, std::size_t& slot)
{
    if (!(v >= 0.0) || v >= kIndexedLabelLimit) return false;
    const std::size_t whole = static_cast<std::size_t>(v);
    if (static_cast<double>(whole) != v) return false;
    slot = whole;
    return true;
}

// The object samples (non-negative labels) of the lattice in x-outer, y-inner
// order, by a counting sort on x done on two threads: the upper and the lower
// rows first count their object samples per column, then each half writes its
// samples straight to their places (a column's samples of the upper rows
// before those of the lower ones, rows in order within each).
const std::vector<VolumeScratch::Sample>& gather_object_samples(const BCPlane* labels, const BCPlane* heights,
                                                                int width, int height, VolumeScratch& scratch)
{
    const double label_scale = labels->scale;
    const std::size_t samples = static_cast<std::size_t>(width) * height;
    // for_row_halves splits at this row whether or not it runs two threads;
    // each row's counters follow the half it lies in, so a pass run on one
    // thread fills them the same.
    const int middle = height / 2;
    std::vector<uint32_t>* place = scratch.column_place;
    place[0].assign(static_cast<std::size_t>(width), 0);
    place[1].assign(static_cast<std::size_t>(width), 0);
    for_row_halves(height, samples, [&](int first_row, int end_row) {
        // The width as a local of the loop's own: the counters could alias a
        // captured int, which would keep the loops from being vectorised.
        const int w = width;
        for (int y = first_row; y < end_row; ++y) {
            uint32_t* count = place[y < middle ? 0 : 1].data();
            const float* l = row(labels, y);
            if (label_scale == 1.0) {
                for (int x = 0; x < w; ++x) count[x] += l[x] >= 0.0f ? 1u : 0u;
            } else {
                for (int x = 0; x < w; ++x) count[x] += static_cast<double>(l[x]) * label_scale >= 0.0 ? 1u : 0u;
            }
        }
    });
    // Counts become the places where each half's samples of a column start.
    uint32_t next = 0;
    for (int x = 0; x < width; ++x) {
        const uint32_t upper = place[0][x], lower = place[1][x];
        place[0][x] = next;
        place[1][x] = next + upper;
        next += upper + lower;
    }
    scratch.gathered.resize(next);
    VolumeScratch::Sample* out = scratch.gathered.data();
    for_row_halves(height, samples, [&](int first_row, int end_row) {
        const int w = width;
        for (int y = first_row; y < end_row; ++y) {
            uint32_t* at = place[y < middle ? 0 : 1].data();
            const float* l = row(labels, y);
            const float* h = row(heights, y);
            if (label_scale == 1.0) {
                // Objects cover a small part of the image: skip runs of negative labels.
                for (int x = next_non_negative(l, 0, w); x < w; x = next_non_negative(l, x + 1, w))
                    out[at[x]++] = {l[x], h[x]};
                continue;
            }
            for (int x = 0; x < w; ++x)
                if (static_cast<double>(l[x]) * label_scale >= 0.0) out[at[x]++] = {l[x], h[x]};
        }
    });
    return scratch.gathered;
}

// A new record for a label value that matches none: its label is the value
// cut to an int (saturating).
std::size_t append_record(std::vector<component_record>& component_list, double v)
{
    const int label = v < 2147483647.0 ? static_cast<int>(v) : 2147483647;
    component_list.push_back({label, 0.0});
    return component_list.size() - 1;
}

// The fast volume sums over the gathered samples. slot[label] = position in
// the list of the first record with that label, or -1: the record a
// front-to-back search would find. A run of samples with one label value adds
// up in a local sum (kept in a register), in the same order as the plain
// scan, and goes back to its record at the end of the run.
void sum_volumes_by_columns(const std::vector<VolumeScratch::Sample>& samples, double label_scale, double height_scale,
                            double area, std::vector<component_record>& component_list, std::vector<int>& slot)
{
    slot.clear();
    const std::size_t count = samples.size();
    for (std::size_t i = 0; i < count;) {
        const float label_value = samples[i].label;
        const double v = static_cast<double>(label_value) * label_scale;
        std::size_t record = SIZE_MAX;
        std::size_t s;
        if (indexable_label(v, s)) {
            if (s < slot.size() && slot[s] >= 0) record = static_cast<std::size_t>(slot[s]);
        } else if (v >= kIndexedLabelLimit) {
            for (std::size_t r = 0; r < component_list.size(); ++r)
                if (component_list[r].label == v) {
                    record = r;
                    break;
                }
        }
        // Otherwise a fractional value, which matches no record.
        if (record == SIZE_MAX) {
            record = append_record(component_list, v);
            const int label = component_list[record].label;
            if (static_cast<double>(label) < kIndexedLabelLimit) {
                const std::size_t k = static_cast<std::size_t>(label);
                if (k >= slot.size()) slot.resize(std::max(k + 1, slot.size() * 2), -1);
                if (slot[k] < 0) slot[k] = static_cast<int>(record);
            }
        }
        double sum = component_list[record].volume;
        do {
            sum += static_cast<double>(samples[i].height) * height_scale / area;
            ++i;
        } while (i < count && samples[i].label == label_value);
        component_list[record].volume = sum;
    }
}

// The plain volume sums: an x-outer scan, each sample added to the first
// record with its label (found by linear search) or to a new one.
void sum_volumes_by_scan(const BCPlane* labels, const BCPlane* heights, int width, int height, double area,
                         std::vector<component_record>& component_list)
{
    for (int x = 0; x < width; ++x) {
        for (int y = 0; y < height; ++y) {
            const double v = labels->scaledValue(x, y);
            if (v < 0.0) continue;
            std::size_t record = 0;
            while (record < component_list.size() && component_list[record].label != v) ++record;
            if (record == component_list.size()) record = append_record(component_list, v);
            component_list[record].volume += heights->scaledValue(x, y) / area;
        }
    }
}

// The labels the volume filter rejects: a flag per indexable label, the
// others listed.
struct RejectedLabels {
    std::vector<uint8_t> indexed;
    std::vector<int> unindexed;

    bool empty() const { return indexed.empty() && unindexed.empty(); }
    void add(int label)
    {
        std::size_t s;
        if (indexable_label(label, s)) {
            if (s >= indexed.size()) indexed.resize(s + 1, 0);
            indexed[s] = 1;
        } else {
            unindexed.push_back(label);
        }
    }
    bool contains(double v) const
    {
        std::size_t s;
        if (indexable_label(v, s)) return s < indexed.size() && indexed[s];
        return !unindexed.empty() && std::find(unindexed.begin(), unindexed.end(), v) != unindexed.end();
    }
};

// Splits the records at vmin + (vmax - vmin) * fraction for both fractions:
// the kept ones in list order, the labels of the others.
void select_by_volume(const std::vector<component_record>& component_list, double lower_fraction, double upper_fraction,
                      std::vector<component_record>& kept_components, RejectedLabels& rejected)
{
    double vmin = component_list.front().volume;
    double vmax = vmin;
    for (const component_record& r : component_list) {
        if (r.volume < vmin) vmin = r.volume;
        if (r.volume > vmax) vmax = r.volume;
    }
    const double lower = vmin + (vmax - vmin) * lower_fraction;
    const double upper = vmin + (vmax - vmin) * upper_fraction;
    for (const component_record& r : component_list) {
        if (lower <= r.volume && r.volume <= upper)
            kept_components.push_back(r);
        else
            rejected.add(r.label);
    }
}

// The volume filter's output plane as a fresh copy of the label plane at the
// tail of the list would be, its values still to be copied when
// `copy_values` comes back true. A plain lattice plane of that name is
// recycled rather than deleted and allocated anew.
BCPlane* prepare_filter_output(BCGrid* grid, const BCPlane* labels, const std::string& output_name, bool& copy_values)
{
    BCPlane* output = grid->getPlaneByName(output_name);
    copy_values = true;
    if (output == labels) {
        copy_values = false;  // same name: relabel in place
        return output;
    }
    if (grid->isPlainLatticePlane(labels) && grid->isPlainLatticePlane(output)) {
        grid->recyclePlaneAsCopy(output, labels);
        return output;
    }
    if (output != nullptr) grid->deletePlane(output_name);
    if (grid->isPlainLatticePlane(labels)) {
        output = grid->addPlaneLike(labels);
        if (output != nullptr) output->setName(output_name);
    } else {
        output = grid->addPlaneCopy(labels);
        if (output != nullptr) output->setName(output_name);
        copy_values = false;
    }
    if (output == nullptr) fail_to_create_plane("calculate_thresholded_components");
    return output;
}

// Copies the labels into the output (when asked) and sets every rejected
// object's samples to -4, in one pass by rows; then marks the rectangle of
// the relabelled samples written.
void copy_and_reject(const BCPlane* labels, BCPlane* output, bool copy_values, const RejectedLabels& rejected)
{
    int width, height;
    lattice_size(output, width, height);
    const double scale = labels->scale;
    const float stored = static_cast<float>(kRejectedLabel);
    const bool any_rejected = !rejected.empty();
    // With scale 1 only non-negative labels can be rejected ones.
    const bool skip_negative = scale == 1.0 && rejected.unindexed.empty();
    struct Box {
        int min_x, max_x, min_y, max_y;
    } boxes[2] = {{width, -1, height, -1}, {width, -1, height, -1}};
    for_row_halves(height, static_cast<std::size_t>(width) * height, [&](int first_row, int end_row) {
        Box& box = boxes[first_row == 0 ? 0 : 1];
        for (int y = first_row; y < end_row; ++y) {
            const float* in = row(labels, y);
            float* out = row(output, y);
            if (copy_values) std::copy(in, in + width, out);
            if (!any_rejected) continue;
            for (int x = skip_negative ? next_non_negative(out, 0, width) : 0; x < width;
                 x = skip_negative ? next_non_negative(out, x + 1, width) : x + 1) {
                if (!rejected.contains(static_cast<double>(out[x]) * scale)) continue;
                out[x] = stored;
                box.min_x = std::min(box.min_x, x);
                box.max_x = std::max(box.max_x, x);
                box.min_y = std::min(box.min_y, y);
                box.max_y = y;
            }
        }
    });
    const int min_x = std::min(boxes[0].min_x, boxes[1].min_x), max_x = std::max(boxes[0].max_x, boxes[1].max_x);
    const int min_y = std::min(boxes[0].min_y, boxes[1].min_y), max_y = std::max(boxes[0].max_y, boxes[1].max_y);
    if (max_x >= 0) output->markWritten(min_x, min_y, max_x, max_y);
}

}  // namespace

namespace {

// Mask 1.0 where the source's height is at or above the threshold, else 0.0;
// 0.0 also where the grid's file left the sample blank.
void write_height_mask(const BCGrid* grid, const BCPlane* source, BCPlane* destination, double threshold, StepForm form)
{
    const double scale = source->scale;
    int width, height;
    lattice_size(source, width, height);
    destination->scale = 1.0;
    if (form == StepForm::plain) {
        for (int x = 0; x < width; ++x)
            for (int y = 0; y < height; ++y)
                destination->setValue(x, y,
                                      source->scaledValue(x, y) >= threshold && !grid->isBlank(x, y) ? 1.0f : 0.0f);
        return;
    }
    // Unscaled, "double(v) >= threshold" is "v >= the smallest float not
    // below the threshold".
    float float_threshold = static_cast<float>(threshold);
    if (static_cast<double>(float_threshold) < threshold)
        float_threshold = std::nextafter(float_threshold, std::numeric_limits<float>::infinity());
    for_row_halves(height, static_cast<std::size_t>(width) * height, [&](int first_row, int end_row) {
        for (int y = first_row; y < end_row; ++y) {
            const float* in = row(source, y);
            float* out = row(destination, y);
            if (scale == 1.0) {
                threshold_row(in, out, width, float_threshold);
            } else {
                for (int x = 0; x < width; ++x) out[x] = static_cast<double>(in[x]) * scale >= threshold ? 1.0f : 0.0f;
            }
        }
    });
    // Samples the file left blank hold made-up heights: never part of an object.
    if (!grid->blank_mask.empty())
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if (grid->isBlank(x, y)) row(destination, y)[x] = 0.0f;
    mark_all_written(destination, width, height);
}

}  // namespace

void calculate_height_threshold(BCGrid* grid, std::string source_name, std::string destination_name,
                                float height_threshold, StepForm form)
{
    if (grid == nullptr) return;
    BCPlane* source = grid->getPlaneByName(source_name);
    if (source == nullptr) return;
    BCPlane* destination = find_or_make_output_plane(grid, source, destination_name);
    if (destination == nullptr) fail_to_create_plane("calculate_height_threshold");
    if (form == StepForm::fast) refresh_extremes(source);
    const double low = source->minValue();
    const double high = source->maxValue();
    write_height_mask(grid, source, destination, low + (high - low) * height_threshold, form);
}

void calculate_height_threshold_at(BCGrid* grid, const std::string& source_name, const std::string& destination_name,
                                   double threshold, StepForm form)
{
    if (grid == nullptr) return;
    BCPlane* source = grid->getPlaneByName(source_name);
    if (source == nullptr) return;
    BCPlane* destination = find_or_make_output_plane(grid, source, destination_name);
    if (destination == nullptr) fail_to_create_plane("calculate_height_threshold");
    write_height_mask(grid, source, destination, threshold, form);
}

void calculate_component_volumes(BCGrid* grid, std::string height_name, std::string label_name,
                                 std::vector<component_record>& component_list, StepForm form, AnalysisScratch* scratch)
{
    component_list.clear();
    if (grid == nullptr) return;
    const BCPlane* heights = grid->getPlaneByName(height_name);
    const BCPlane* labels = grid->getPlaneByName(label_name);
    if (heights == nullptr || labels == nullptr) return;
    const double area = grid->samplesPerUnitX() * grid->samplesPerUnitY();
    int width, height;
    shared_lattice_size(labels, heights, width, height);
    if (form == StepForm::plain) {
        sum_volumes_by_scan(labels, heights, width, height, area, component_list);
        return;
    }
    AnalysisScratch own;
    VolumeScratch& buffers = scratch != nullptr ? scratch->volumes : own.volumes;
    sum_volumes_by_columns(gather_object_samples(labels, heights, width, height, buffers), labels->scale,
                           heights->scale, area, component_list, buffers.slot);
}

void calculate_thresholded_components(BCGrid* grid, std::string label_name,
                                      const std::vector<component_record>& component_list, double lower_fraction,
                                      double upper_fraction, std::string output_name,
                                      std::vector<component_record>& kept_components, StepForm form)
{
    kept_components.clear();
    if (grid == nullptr) return;
    BCPlane* labels = grid->getPlaneByName(label_name);
    if (labels == nullptr) return;
    // Without objects the output is still made (a copy of the empty labels),
    // so every plane the pipeline promises is there.
    RejectedLabels rejected;
    if (!component_list.empty())
        select_by_volume(component_list, lower_fraction, upper_fraction, kept_components, rejected);
    if (form == StepForm::plain) {
        // A new copy of the label plane, every rejected object relabelled.
        BCPlane* output = labels;
        if (output_name != label_name) {
            grid->deletePlane(output_name);
            output = grid->addPlaneCopy(labels);
            if (output == nullptr) fail_to_create_plane("calculate_thresholded_components");
            output->setName(output_name);
        }
        for (const component_record& r : component_list)
            if (rejected.contains(r.label)) relabel_plane(output, r.label, kRejectedLabel);
        return;
    }
    bool copy_values = false;
    BCPlane* output = prepare_filter_output(grid, labels, output_name, copy_values);
    copy_and_reject(labels, output, copy_values, rejected);
}
