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

#include "plane_access.h"

using namespace analysis_detail;

namespace {

// The four neighbours in the order the labelling and the dilation try them.
constexpr int kNeighbourDx[4] = {-1, 1, 0, 0};
constexpr int kNeighbourDy[4] = {0, 0, -1, 1};

// Labels at or above this are looked up by linear search instead of the
// label-to-record index.
constexpr double kIndexedLabelLimit = 1 << 26;

// Everything but the values that addPlaneCopy gives a copy of `source`.
void copy_plane_state(BCPlane* plane, const BCPlane* source)
{
    plane->setUnits(source->units());
    plane->min_value = source->min_value;
    plane->max_value = source->max_value;
    plane->recorded_min = source->recorded_min;
    plane->recorded_max = source->recorded_max;
    plane->scale = source->scale;
    plane->minmax_stale = 1;
    plane->modified = 1;
    const bool traced = source->changed_min_x != -1 && source->changed_max_x != -1 &&
                        source->changed_min_y != -1 && source->changed_max_y != -1;
    if (traced) {
        plane->changed_min_x = source->changed_min_x;
        plane->changed_max_x = source->changed_max_x;
        plane->changed_min_y = source->changed_min_y;
        plane->changed_max_y = source->changed_max_y;
    } else {
        plane->resetChangedRect();
    }
}

// A plain plane of the grid's size can stand for a fresh copy of another such
// plane once its values are copied: it is cheaper to reuse than to delete and
// allocate anew.
bool plain_grid_plane(const BCGrid* grid, const BCPlane* plane)
{
    return !plane->is_timed && plane->num_x == grid->num_x && plane->num_y == grid->num_y;
}

// Moves the plane to the tail of the grid's list, where a newly added copy
// would be, and gives it the copy's state (values excepted).
void recycle_as_copy(BCGrid* grid, BCPlane* plane, const BCPlane* source)
{
    BCPlane** link = &grid->planes;
    while (*link != plane) link = &(*link)->next;
    *link = plane->next;
    plane->next = nullptr;
    link = &grid->planes;
    while (*link != nullptr) link = &(*link)->next;
    *link = plane;
    copy_plane_state(plane, source);
}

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

// Labelling written straight into the label plane's array, with one state
// byte per sample (background, object not yet labelled, object labelled).
// Gives the same planes as the per-sample flood fills and dilation passes of
// flood_fill_label and dilate_component.
class Labeller {
public:
    Labeller(BCPlane* labels, int width, int height)
        : width_(width), height_(height), stride_(labels->stride()),
          label_(labels->values() + labels->index(0, 0))
    {
        state_.assign(static_cast<std::size_t>(stride_) * height, kBackground);
    }

    void read_mask(const BCPlane* mask)
    {
        const double scale = mask->scale;
        // With a scale that can neither underflow a float's product to zero
        // nor be zero, "value * scale != 0" is "value != 0".
        const double magnitude = std::fabs(scale);
        const bool plain = magnitude >= 1e-200 && magnitude <= 1e200;
        // The state array is thread-local: the other half's thread reaches it
        // through this pointer.
        uint8_t* states = state_.data();
        for_row_halves(height_, static_cast<std::size_t>(width_) * height_, [&](int first_row, int end_row) {
            for (int y = first_row; y < end_row; ++y) {
                const float* in = row(mask, y);
                uint8_t* state = states + at(0, y);
                float* label = &label_[at(0, y)];
                if (plain) {
                    for (int x = 0; x < width_; ++x) state[x] = in[x] != 0.0f ? kUnlabelled : kBackground;
                } else {
                    for (int x = 0; x < width_; ++x)
                        state[x] = static_cast<double>(in[x]) * scale != 0.0 ? kUnlabelled : kBackground;
                }
                std::fill(label, label + width_, -3.0f);
            }
        });
    }

    // Every outermost sample gets -1 whatever its mask; -1 spreads from there
    // through the object samples.
    void fill_border()
    {
        runs_.clear();
        auto start = [&](int x, int y) {
            const std::size_t i = at(x, y);
            label_[i] = -1.0f;
            state_[i] = kLabelled;
            if (x > 0) seed(x - 1, y);
            if (x + 1 < width_) seed(x + 1, y);
            if (y > 0) seed(x, y - 1);
            if (y + 1 < height_) seed(x, y + 1);
        };
        for (int x = 0; x < width_; ++x) {
            start(x, 0);
            start(x, height_ - 1);
        }
        for (int y = 0; y < height_; ++y) {
            start(0, y);
            start(width_ - 1, y);
        }
        spread(-1.0f);
    }

    // Objects are numbered in x-outer, y-inner order of their first sample.
    // They are found by rows (provisional numbers, each with the x-outer scan
    // position of its first sample) and renumbered in that order.
    void label_objects()
    {
        std::vector<int64_t> first;
        std::vector<std::size_t> object_start;
        runs_.clear();
        for (int y = 0; y < height_; ++y) {
            const uint8_t* state = &state_[at(0, y)];
            const uint8_t* end = state + width_;
            for (const uint8_t* p = state; (p = static_cast<const uint8_t*>(std::memchr(p, kUnlabelled, end - p)));) {
                const int x = static_cast<int>(p - state);
                object_start.push_back(runs_.size());
                stack_.push_back({x, y});
                first.push_back(spread(static_cast<float>(first.size())));
                ++p;
            }
        }
        object_start.push_back(runs_.size());
        highest_ = static_cast<int32_t>(first.size()) - 1;
        std::vector<int32_t> order(first.size());
        for (std::size_t k = 0; k < order.size(); ++k) order[k] = static_cast<int32_t>(k);
        std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return first[a] < first[b]; });
        for (std::size_t k = 0; k < order.size(); ++k) {
            const std::size_t object = static_cast<std::size_t>(order[k]);
            if (object == k) continue;
            const float final_label = static_cast<float>(k);
            for (std::size_t n = object_start[object]; n < object_start[object + 1]; ++n) {
                float* line = &label_[at(0, runs_[n].y)];
                std::fill(line + runs_[n].first, line + runs_[n].last + 1, final_label);
            }
        }
    }

    void dilate(float dilation, BCPlane* mask_plane)
    {
        if (!(dilation > 0.0f) || highest_ < 0) return;
        const std::size_t labels = static_cast<std::size_t>(highest_) + 1;
        std::vector<std::vector<uint32_t>> members(labels);
        for (int y = 0; y < height_; ++y)
            for (int x = 0; x < width_; ++x) {
                const float l = label_[at(x, y)];
                if (l >= 0.0f) members[static_cast<std::size_t>(l)].push_back(static_cast<uint32_t>(at(x, y)));
            }
        std::vector<std::vector<uint32_t>> candidates(labels);
        std::vector<uint32_t> grown;
        for (int k = 0; static_cast<float>(k) < dilation; ++k) {
            for (auto& list : candidates) list.clear();
            collect_candidates(members, candidates);
            for (std::size_t l = 0; l < labels; ++l) {
                const std::vector<uint32_t>& cand = candidates[l];
                if (cand.empty() || members[l].empty()) continue;
                bool contact = false;
                for (uint32_t i : cand) {
                    const float current = label_[i];
                    if (current == -3.0f) continue;
                    contact = true;
                    if (current >= 0.0f) remove(members[static_cast<std::size_t>(current)]);
                }
                if (contact) {
                    remove(members[l]);
                    continue;
                }
                for (uint32_t i : cand) {
                    label_[i] = static_cast<float>(l);
                    members[l].push_back(i);
                    grown.push_back(i);
                }
            }
        }
        for (uint32_t i : grown)
            mask_plane->setValue(static_cast<int>(i % stride_), static_cast<int>(i / stride_), 1.0f);
    }

private:
    static constexpr uint8_t kBackground = 0;
    static constexpr uint8_t kUnlabelled = 1;
    static constexpr uint8_t kLabelled = 2;

    struct Position {
        int x;
        int y;
    };

    std::size_t at(int x, int y) const { return static_cast<std::size_t>(y) * stride_ + x; }

    void seed(int x, int y)
    {
        if (state_[at(x, y)] == kUnlabelled) stack_.push_back({x, y});
    }

    // Spreads `label` from the stacked samples through the 4-connected object
    // samples not labelled yet, a row run at a time; the runs are recorded.
    // Returns the smallest x-outer scan position (x * height + y) of the
    // samples labelled.
    int64_t spread(float label)
    {
        int64_t first = INT64_MAX;
        while (!stack_.empty()) {
            const Position p = stack_.back();
            stack_.pop_back();
            uint8_t* state = &state_[at(0, p.y)];
            if (state[p.x] != kUnlabelled) continue;
            int left = p.x, right = p.x;
            while (left > 0 && state[left - 1] == kUnlabelled) --left;
            while (right + 1 < width_ && state[right + 1] == kUnlabelled) ++right;
            std::fill(state + left, state + right + 1, kLabelled);
            float* line = &label_[at(0, p.y)];
            std::fill(line + left, line + right + 1, label);
            runs_.push_back({p.y, left, right});
            first = std::min(first, static_cast<int64_t>(left) * height_ + p.y);
            // Samples above and below the run touch it; each stretch of them
            // is one seed.
            for (int ny = p.y - 1; ny <= p.y + 1; ny += 2) {
                if (ny < 0 || ny >= height_) continue;
                const uint8_t* next = &state_[at(0, ny)];
                for (int x = left; x <= right; ++x) {
                    if (next[x] != kUnlabelled) continue;
                    stack_.push_back({x, ny});
                    while (x + 1 <= right && next[x + 1] == kUnlabelled) ++x;
                }
            }
        }
        return first;
    }

    // The boundary snapshot, split per object: the samples of another label
    // next to an object's samples are its candidates. Within one growth
    // iteration an object's samples change only when it is removed, so these
    // lists are the candidates that growing each object meets. Their order
    // does not matter: the contact test and the growth treat them as a set.
    void collect_candidates(const std::vector<std::vector<uint32_t>>& members,
                            std::vector<std::vector<uint32_t>>& candidates)
    {
        stamp_.assign(state_.size(), -1);
        for (std::size_t l = 0; l < members.size(); ++l) {
            const float own = static_cast<float>(l);
            auto consider = [&](std::size_t n) {
                if (label_[n] == own || stamp_[n] == static_cast<int32_t>(l)) return;
                stamp_[n] = static_cast<int32_t>(l);
                candidates[l].push_back(static_cast<uint32_t>(n));
            };
            for (uint32_t i : members[l]) {
                const int x = static_cast<int>(i % stride_), y = static_cast<int>(i / stride_);
                if (x > 0) consider(i - 1);
                if (x + 1 < width_) consider(i + 1);
                if (y > 0) consider(i - stride_);
                if (y + 1 < height_) consider(i + stride_);
            }
        }
    }

    void remove(std::vector<uint32_t>& members)
    {
        for (uint32_t i : members) label_[i] = -2.0f;
        members.clear();
    }

    int width_;
    int height_;
    int stride_;
    float* label_;
    // Reused between calls: the labelling runs on every pipeline run.
    static thread_local std::vector<uint8_t> state_;
    static thread_local std::vector<Position> stack_;
    static thread_local std::vector<int32_t> stamp_;
    // The row runs of every object in labelling order, for the renumbering.
    struct Run {
        int y;
        int first;
        int last;
    };
    static thread_local std::vector<Run> runs_;
    int32_t highest_ = -1;
};

thread_local std::vector<uint8_t> Labeller::state_;
thread_local std::vector<Labeller::Position> Labeller::stack_;
thread_local std::vector<int32_t> Labeller::stamp_;
thread_local std::vector<Labeller::Run> Labeller::runs_;

}  // namespace

void calculate_height_threshold(BCGrid* grid, std::string source_name, std::string destination_name,
                                float height_threshold)
{
    if (grid == nullptr) return;
    BCPlane* source = grid->getPlaneByName(source_name);
    if (source == nullptr) return;
    BCPlane* destination = find_or_copy_plane(grid, source, destination_name);
    if (destination == nullptr) {
        fprintf(stderr, "calculate_height_threshold(): Could not create new plane\n");
        exit(-1);
    }
    refresh_extremes(source);
    const double low = source->minValue();
    const double high = source->maxValue();
    const double threshold = low + (high - low) * height_threshold;
    const double scale = source->scale;
    int width, height;
    lattice_size(source, width, height);
    destination->scale = 1.0;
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
                for (int x = 0; x < width; ++x)
                    out[x] = static_cast<double>(in[x]) * scale >= threshold ? 1.0f : 0.0f;
            }
        }
    });
    mark_all_written(destination, width, height);
}

void calculate_connected_components(BCGrid* grid, std::string mask_name, std::string label_name,
                                    float dilation)
{
    if (grid == nullptr) return;
    BCPlane* mask = grid->getPlaneByName(mask_name);
    if (mask == nullptr) return;
    BCPlane* labels = find_or_copy_plane(grid, mask, label_name);
    if (labels == nullptr) {
        fprintf(stderr, "calculate_connected_components(): Could not create new plane\n");
        exit(-1);
    }
    int width, height;
    shared_lattice_size(mask, labels, width, height);
    labels->scale = 1.0;
    if (width == 0 || height == 0) return;
    Labeller labeller(labels, width, height);
    labeller.read_mask(mask);
    labeller.fill_border();
    labeller.label_objects();
    labeller.dilate(dilation, mask);
    mark_all_written(labels, width, height);
}

void flood_fill_label(BCPlane* mask, BCPlane* labels, int x, int y, double label)
{
    if (mask == nullptr || labels == nullptr) return;
    int width, height;
    lattice_size(labels, width, height);
    const float stored = static_cast<float>(label);
    labels->setValue(x, y, stored);
    std::vector<pixel_position> work{{x, y}};
    while (!work.empty()) {
        const pixel_position p = work.back();
        work.pop_back();
        for (int n = 0; n < 4; ++n) {
            const int nx = p.x + kNeighbourDx[n], ny = p.y + kNeighbourDy[n];
            if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
            if (mask->scaledValue(nx, ny) == 0.0 || labels->scaledValue(nx, ny) == label) continue;
            labels->setValue(nx, ny, stored);
            work.push_back({nx, ny});
        }
    }
}

void dilate_component(BCPlane* mask, BCPlane* labels, const std::vector<pixel_position>& boundary,
                      double label)
{
    if (mask == nullptr || labels == nullptr) return;
    int width, height;
    lattice_size(labels, width, height);
    std::vector<pixel_position> candidates;
    candidates.reserve(boundary.size() / 10 + 1);
    for (const pixel_position& p : boundary) {
        if (labels->scaledValue(p.x, p.y) == label) continue;
        for (int n = 0; n < 4; ++n) {
            const int nx = p.x + kNeighbourDx[n], ny = p.y + kNeighbourDy[n];
            if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
            if (labels->scaledValue(nx, ny) == label) {
                candidates.push_back(p);
                break;
            }
        }
    }
    bool contact = false;
    for (const pixel_position& p : candidates) {
        const double current = labels->scaledValue(p.x, p.y);
        if (current == kBackgroundLabel) continue;
        contact = true;
        if (current >= 0.0) relabel_plane(labels, current, kRemovedLabel);
    }
    if (contact) {
        relabel_plane(labels, label, kRemovedLabel);
        return;
    }
    for (const pixel_position& p : candidates) {
        mask->setValue(p.x, p.y, 1.0f);
        labels->setValue(p.x, p.y, static_cast<float>(label));
    }
}

void relabel_plane(BCPlane* plane, double old_value, double new_value)
{
    if (plane == nullptr) return;
    int width, height;
    lattice_size(plane, width, height);
    const double scale = plane->scale;
    const float stored = static_cast<float>(new_value);
    int min_x = width, max_x = -1, min_y = height, max_y = -1;
    for (int y = 0; y < height; ++y) {
        float* values = row(plane, y);
        for (int x = 0; x < width; ++x) {
            if (static_cast<double>(values[x]) * scale != old_value) continue;
            values[x] = stored;
            min_x = std::min(min_x, x);
            max_x = std::max(max_x, x);
            min_y = std::min(min_y, y);
            max_y = y;
        }
    }
    if (max_x >= 0) plane->markWritten(min_x, min_y, max_x, max_y);
}

void calculate_component_volumes(BCGrid* grid, std::string height_name, std::string label_name,
                                 std::vector<component_record>& component_list)
{
    component_list.clear();
    if (grid == nullptr) return;
    const BCPlane* heights = grid->getPlaneByName(height_name);
    const BCPlane* labels = grid->getPlaneByName(label_name);
    if (heights == nullptr || labels == nullptr) return;
    const double kx = grid->samplesPerUnitX();
    const double ky = grid->samplesPerUnitY();
    const double area = kx * ky;
    int width, height;
    shared_lattice_size(labels, heights, width, height);
    const double label_scale = labels->scale;
    const double height_scale = heights->scale;

    // Each record sums its samples in x-outer, y-inner order. The object
    // samples are gathered in one pass by rows, then put in column order by a
    // counting sort on x (rows stay in order within a column).
    struct Sample {
        float label;
        float height;
        int x;
    };
    static thread_local std::vector<uint32_t> column_start;
    static thread_local std::vector<Sample> by_rows[2];
    static thread_local std::vector<Sample> gathered;
    // Thread-local buffers, reached from the second half's thread by pointer.
    std::vector<Sample>* halves = by_rows;
    halves[0].clear();
    halves[1].clear();
    for_row_halves(height, static_cast<std::size_t>(width) * height, [&](int first_row, int end_row) {
        std::vector<Sample>& out = halves[first_row == 0 ? 0 : 1];
        for (int y = first_row; y < end_row; ++y) {
            const float* l = row(labels, y);
            const float* h = row(heights, y);
            if (label_scale == 1.0) {
                // Objects cover a small part of the image: skip runs of negative labels.
                for (int x = next_non_negative(l, 0, width); x < width; x = next_non_negative(l, x + 1, width))
                    out.push_back({l[x], h[x], x});
                continue;
            }
            for (int x = 0; x < width; ++x)
                if (static_cast<double>(l[x]) * label_scale >= 0.0) out.push_back({l[x], h[x], x});
        }
    });
    column_start.assign(static_cast<std::size_t>(width) + 1, 0);
    for (const std::vector<Sample>& half : by_rows)
        for (const Sample& sample : half) ++column_start[sample.x + 1];
    for (int x = 0; x < width; ++x) column_start[x + 1] += column_start[x];
    gathered.resize(column_start[width]);
    for (const std::vector<Sample>& half : by_rows)
        for (const Sample& sample : half) gathered[column_start[sample.x]++] = sample;

    // slot[label] = position in the list of the first record with that label,
    // or -1: the record a front-to-back search would find. Runs of samples of
    // one record add up in a local sum, in the same order.
    std::vector<int> slot;
    std::size_t current = SIZE_MAX;
    double sum = 0.0;
    auto flush = [&] {
        if (current != SIZE_MAX) component_list[current].volume = sum;
    };
    for (const Sample& sample : gathered) {
        const double v = static_cast<double>(sample.label) * label_scale;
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
            flush();
            current = SIZE_MAX;
            const int label = v < 2147483647.0 ? static_cast<int>(v) : 2147483647;
            component_list.push_back({label, 0.0});
            record = component_list.size() - 1;
            if (static_cast<double>(label) < kIndexedLabelLimit) {
                const std::size_t k = static_cast<std::size_t>(label);
                if (k >= slot.size()) slot.resize(std::max(k + 1, slot.size() * 2), -1);
                if (slot[k] < 0) slot[k] = static_cast<int>(record);
            }
        }
        if (record != current) {
            flush();
            current = record;
            sum = component_list[record].volume;
        }
        sum += static_cast<double>(sample.height) * height_scale / area;
    }
    flush();
}

void calculate_thresholded_components(BCGrid* grid, std::string label_name,
                                      const std::vector<component_record>& component_list,
                                      double lower_fraction, double upper_fraction,
                                      std::string output_name,
                                      std::vector<component_record>& kept_components)
{
    kept_components.clear();
    if (component_list.empty() || grid == nullptr) return;
    const BCPlane* labels = grid->getPlaneByName(label_name);
    if (labels == nullptr) return;

    double vmin = component_list.front().volume;
    double vmax = vmin;
    for (const component_record& r : component_list) {
        if (r.volume < vmin) vmin = r.volume;
        if (r.volume > vmax) vmax = r.volume;
    }
    const double lower = vmin + (vmax - vmin) * lower_fraction;
    const double upper = vmin + (vmax - vmin) * upper_fraction;
    std::vector<uint8_t> rejected;
    std::vector<int> rejected_unindexed;
    for (const component_record& r : component_list) {
        if (lower <= r.volume && r.volume <= upper) {
            kept_components.push_back(r);
            continue;
        }
        std::size_t s;
        if (indexable_label(r.label, s)) {
            if (s >= rejected.size()) rejected.resize(s + 1, 0);
            rejected[s] = 1;
        } else {
            rejected_unindexed.push_back(r.label);
        }
    }

    // The output is a fresh copy of the label plane at the tail of the list;
    // its values are copied below, in the same pass that relabels.
    BCPlane* output = grid->getPlaneByName(output_name);
    bool copy_values = true;
    if (output == labels) {
        copy_values = false;  // same name: relabel in place
    } else if (plain_grid_plane(grid, labels) && output != nullptr && plain_grid_plane(grid, output)) {
        recycle_as_copy(grid, output, labels);
    } else {
        if (output != nullptr) grid->deletePlane(output_name);
        if (plain_grid_plane(grid, labels)) {
            output = grid->addNewPlane(output_name, labels->units(), 0);
            if (output != nullptr) copy_plane_state(output, labels);
        } else {
            output = grid->addPlaneCopy(labels);
            if (output != nullptr) output->setName(output_name);
            copy_values = false;
        }
        if (output == nullptr) {
            fprintf(stderr, "calculate_thresholded_components(): Could not create new plane\n");
            exit(-1);
        }
    }

    // Copy and relabel every rejected object to -4 in one pass.
    int width, height;
    lattice_size(output, width, height);
    const double scale = labels->scale;
    const float stored = static_cast<float>(kRejectedLabel);
    const bool any_rejected = !rejected.empty() || !rejected_unindexed.empty();
    // With scale 1 only non-negative labels can be rejected ones.
    const bool skip_negative = scale == 1.0 && rejected_unindexed.empty();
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
                const double v = static_cast<double>(out[x]) * scale;
                std::size_t s;
                bool hit;
                if (indexable_label(v, s)) {
                    hit = s < rejected.size() && rejected[s];
                } else {
                    hit = !rejected_unindexed.empty() &&
                          std::find(rejected_unindexed.begin(), rejected_unindexed.end(), v) !=
                              rejected_unindexed.end();
                }
                if (!hit) continue;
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
