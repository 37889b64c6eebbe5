#include "segmentation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// A plane copy (same class, values, extremes, scale and changed rectangle as
// addPlaneCopy) given the name; plain planes of the grid's size are copied
// row by row instead of sample by sample.
BCPlane* add_named_copy(BCGrid* grid, const BCPlane* source, const std::string& name)
{
    if (source->is_timed || source->num_x != grid->num_x || source->num_y != grid->num_y) {
        BCPlane* plane = grid->addPlaneCopy(source);
        if (plane != nullptr) plane->setName(name);
        return plane;
    }
    BCPlane* plane = grid->addNewPlane(name, source->units(), 0);
    if (plane == nullptr) return nullptr;
    int width, height;
    lattice_size(source, width, height);
    for (int y = 0; y < height; ++y) std::copy(row(source, y), row(source, y) + width, row(plane, y));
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
    return plane;
}

// Integral, non-negative label value small enough for direct indexing.
inline bool indexable_label(double v, std::size_t& slot)
{
    if (!(v >= 0.0) || v >= kIndexedLabelLimit) return false;
    const double whole = std::floor(v);
    if (whole != v) return false;
    slot = static_cast<std::size_t>(whole);
    return true;
}

// Labelling on compact work arrays (row-major, index y * width + x); the label
// plane is written once at the end. Gives the same planes as the per-sample
// flood fills and dilation passes.
class Labeller {
public:
    Labeller(int width, int height)
        : width_(width), height_(height),
          mask_(static_cast<std::size_t>(width) * height),
          label_(static_cast<std::size_t>(width) * height, -3)
    {
    }

    void read_mask(const BCPlane* plane)
    {
        const double scale = plane->scale;
        for (int y = 0; y < height_; ++y) {
            const float* in = row(plane, y);
            uint8_t* out = &mask_[static_cast<std::size_t>(y) * width_];
            for (int x = 0; x < width_; ++x) out[x] = static_cast<double>(in[x]) * scale != 0.0;
        }
    }

    void fill_border()
    {
        auto start = [&](int x, int y) {
            int32_t& l = label_[at(x, y)];
            if (l == -1) return;
            l = -1;
            stack_.push_back({x, y});
        };
        for (int x = 0; x < width_; ++x) {
            start(x, 0);
            start(x, height_ - 1);
        }
        for (int y = 0; y < height_; ++y) {
            start(0, y);
            start(width_ - 1, y);
        }
        spread(-1);
    }

    void label_objects()
    {
        highest_ = -1;
        for (int x = 0; x < width_; ++x) {
            for (int y = 0; y < height_; ++y) {
                const std::size_t i = at(x, y);
                if (!mask_[i] || label_[i] != -3) continue;
                ++highest_;
                label_[i] = highest_;
                stack_.push_back({x, y});
                spread(highest_);
            }
        }
    }

    void dilate(float dilation, BCPlane* mask_plane)
    {
        if (!(dilation > 0.0f) || highest_ < 0) return;
        const std::size_t labels = static_cast<std::size_t>(highest_) + 1;
        std::vector<std::vector<uint32_t>> members(labels);
        for (std::size_t i = 0; i < label_.size(); ++i)
            if (label_[i] >= 0) members[label_[i]].push_back(static_cast<uint32_t>(i));
        std::vector<std::vector<uint32_t>> candidates(labels);
        std::vector<uint32_t> grown;
        for (int k = 0; static_cast<float>(k) < dilation; ++k) {
            for (auto& list : candidates) list.clear();
            collect_candidates(candidates);
            for (std::size_t l = 0; l < labels; ++l) {
                const std::vector<uint32_t>& cand = candidates[l];
                if (cand.empty() || members[l].empty()) continue;
                bool contact = false;
                for (uint32_t i : cand) {
                    const int32_t current = label_[i];
                    if (current == -3) continue;
                    contact = true;
                    if (current >= 0) remove(members[current]);
                }
                if (contact) {
                    remove(members[l]);
                    continue;
                }
                for (uint32_t i : cand) {
                    label_[i] = static_cast<int32_t>(l);
                    members[l].push_back(i);
                    grown.push_back(i);
                }
            }
        }
        for (uint32_t i : grown)
            mask_plane->setValue(static_cast<int>(i % width_), static_cast<int>(i / width_), 1.0f);
    }

    void write(BCPlane* plane) const
    {
        for (int y = 0; y < height_; ++y) {
            const int32_t* in = &label_[static_cast<std::size_t>(y) * width_];
            float* out = row(plane, y);
            for (int x = 0; x < width_; ++x) out[x] = static_cast<float>(in[x]);
        }
        mark_all_written(plane, width_, height_);
    }

private:
    struct Position {
        int x;
        int y;
    };

    std::size_t at(int x, int y) const { return static_cast<std::size_t>(y) * width_ + x; }

    // Depth-first spread of `label` from the stacked samples through non-zero
    // mask samples that do not carry it yet.
    void spread(int32_t label)
    {
        while (!stack_.empty()) {
            const Position p = stack_.back();
            stack_.pop_back();
            const std::size_t i = at(p.x, p.y);
            if (p.x > 0 && mask_[i - 1] && label_[i - 1] != label) {
                label_[i - 1] = label;
                stack_.push_back({p.x - 1, p.y});
            }
            if (p.x + 1 < width_ && mask_[i + 1] && label_[i + 1] != label) {
                label_[i + 1] = label;
                stack_.push_back({p.x + 1, p.y});
            }
            if (p.y > 0 && mask_[i - width_] && label_[i - width_] != label) {
                label_[i - width_] = label;
                stack_.push_back({p.x, p.y - 1});
            }
            if (p.y + 1 < height_ && mask_[i + width_] && label_[i + width_] != label) {
                label_[i + width_] = label;
                stack_.push_back({p.x, p.y + 1});
            }
        }
    }

    // The boundary snapshot, split per object: every sample (in x-outer,
    // y-inner order) with a 4-neighbour of another label joins the candidate
    // list of each object label among those neighbours. Within one growth
    // iteration an object's samples change only when it is removed, so these
    // lists are the candidates that growing each object meets.
    void collect_candidates(std::vector<std::vector<uint32_t>>& candidates) const
    {
        for (int x = 0; x < width_; ++x) {
            for (int y = 0; y < height_; ++y) {
                const std::size_t i = at(x, y);
                const int32_t own = label_[i];
                int32_t seen[4];
                int count = 0;
                for (int n = 0; n < 4; ++n) {
                    const int nx = x + kNeighbourDx[n], ny = y + kNeighbourDy[n];
                    if (nx < 0 || ny < 0 || nx >= width_ || ny >= height_) continue;
                    const int32_t other = label_[at(nx, ny)];
                    if (other == own || other < 0) continue;
                    if (std::find(seen, seen + count, other) != seen + count) continue;
                    seen[count++] = other;
                    candidates[other].push_back(static_cast<uint32_t>(i));
                }
            }
        }
    }

    void remove(std::vector<uint32_t>& members)
    {
        for (uint32_t i : members) label_[i] = -2;
        members.clear();
    }

    int width_;
    int height_;
    std::vector<uint8_t> mask_;
    std::vector<int32_t> label_;
    std::vector<Position> stack_;
    int32_t highest_ = -1;
};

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
    const double low = source->minValue();
    const double high = source->maxValue();
    const double threshold = low + (high - low) * height_threshold;
    const double scale = source->scale;
    int width, height;
    lattice_size(source, width, height);
    destination->scale = 1.0;
    for (int y = 0; y < height; ++y) {
        const float* in = row(source, y);
        float* out = row(destination, y);
        for (int x = 0; x < width; ++x)
            out[x] = static_cast<double>(in[x]) * scale >= threshold ? 1.0f : 0.0f;
    }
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
    lattice_size(mask, width, height);
    labels->scale = 1.0;
    Labeller labeller(width, height);
    labeller.read_mask(mask);
    labeller.fill_border();
    labeller.label_objects();
    labeller.dilate(dilation, mask);
    labeller.write(labels);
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
    lattice_size(labels, width, height);
    int height_width, height_height;
    lattice_size(heights, height_width, height_height);
    width = std::min(width, height_width);
    height = std::min(height, height_height);
    const double label_scale = labels->scale;
    const double height_scale = heights->scale;
    const float* label_values = labels->values();
    const float* height_values = heights->values();
    const std::size_t label_stride = static_cast<std::size_t>(labels->stride());
    const std::size_t height_stride = static_cast<std::size_t>(heights->stride());
    // slot[label] = position in the list of the first record with that label,
    // or -1: the record a front-to-back search would find.
    std::vector<int> slot;
    for (int x = 0; x < width; ++x) {
        std::size_t li = labels->index(x, 0);
        std::size_t hi = heights->index(x, 0);
        for (int y = 0; y < height; ++y, li += label_stride, hi += height_stride) {
            const double v = static_cast<double>(label_values[li]) * label_scale;
            if (!(v >= 0.0)) continue;
            component_record* record = nullptr;
            std::size_t s;
            if (indexable_label(v, s)) {
                if (s < slot.size() && slot[s] >= 0) record = &component_list[slot[s]];
            } else if (v < kIndexedLabelLimit) {
                // A fractional value matches no record: a new one every time.
            } else {
                for (component_record& r : component_list)
                    if (r.label == v) {
                        record = &r;
                        break;
                    }
            }
            if (record == nullptr) {
                const int label = v < 2147483647.0 ? static_cast<int>(v) : 2147483647;
                component_list.push_back({label, 0.0});
                if (static_cast<double>(label) < kIndexedLabelLimit) {
                    const std::size_t k = static_cast<std::size_t>(label);
                    if (k >= slot.size()) slot.resize(std::max(k + 1, slot.size() * 2), -1);
                    if (slot[k] < 0) slot[k] = static_cast<int>(component_list.size() - 1);
                }
                record = &component_list.back();
            }
            record->volume += static_cast<double>(height_values[hi]) * height_scale / area;
        }
    }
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
    BCPlane* output = grid->getPlaneByName(output_name);
    if (output != labels) {
        if (output != nullptr) grid->deletePlane(output_name);
        output = add_named_copy(grid, labels, output_name);
        if (output == nullptr) {
            fprintf(stderr, "calculate_thresholded_components(): Could not create new plane\n");
            exit(-1);
        }
    }
    double vmin = component_list.front().volume;
    double vmax = vmin;
    for (const component_record& r : component_list) {
        if (r.volume < vmin) vmin = r.volume;
        if (r.volume > vmax) vmax = r.volume;
    }
    const double lower = vmin + (vmax - vmin) * lower_fraction;
    const double upper = vmin + (vmax - vmin) * upper_fraction;

    // Every rejected label goes to -4 in one pass over the plane.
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
    if (rejected.empty() && rejected_unindexed.empty()) return;
    int width, height;
    lattice_size(output, width, height);
    const double scale = output->scale;
    const float stored = static_cast<float>(kRejectedLabel);
    int min_x = width, max_x = -1, min_y = height, max_y = -1;
    for (int y = 0; y < height; ++y) {
        float* values = row(output, y);
        for (int x = 0; x < width; ++x) {
            const double v = static_cast<double>(values[x]) * scale;
            std::size_t s;
            bool hit;
            if (indexable_label(v, s)) {
                hit = s < rejected.size() && rejected[s];
            } else {
                hit = std::find(rejected_unindexed.begin(), rejected_unindexed.end(), v) !=
                      rejected_unindexed.end();
            }
            if (!hit) continue;
            values[x] = stored;
            min_x = std::min(min_x, x);
            max_x = std::max(max_x, x);
            min_y = std::min(min_y, y);
            max_y = y;
        }
    }
    if (max_x >= 0) output->markWritten(min_x, min_y, max_x, max_y);
}
