// Connected-component labelling with growth: the fast labeller on the
// plane arrays and the plain flood fills it must match.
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
#include "row_threads.h"

using namespace analysis_detail;

namespace {

// The four side neighbours in the order the labelling and the dilation try
// them, then the four corner neighbours that 8-connected labelling adds.
constexpr int kNeighbourDx[8] = {-1, 1, 0, 0, -1, 1, -1, 1};
constexpr int kNeighbourDy[8] = {0, 0, -1, 1, -1, -1, 1, 1};

int neighbour_count(Connectivity connectivity) { return connectivity == Connectivity::eight ? 8 : 4; }

// Labelling written straight into the label plane's array, with one state
// byte per sample (background, object not yet labelled, object labelled).
// Gives the same planes as the per-sample flood fills and dilation passes of
// flood_fill_label and dilate_component.
class Labeller {
public:
    Labeller(BCPlane* labels, int width, int height, Connectivity connectivity, LabelScratch& scratch)
        : width_(width), height_(height), stride_(labels->stride()), corners_(connectivity == Connectivity::eight),
          label_(labels->values() + labels->index(0, 0)), state_(scratch.states), stack_(scratch.stack),
          stamp_(scratch.stamps), runs_(scratch.runs)
    {
        stack_.clear();
        state_.assign(static_cast<std::size_t>(stride_) * height, kBackground);
    }

    void read_mask(const BCPlane* mask)
    {
        const double scale = mask->scale;
        // With a scale that can neither underflow a float's product to zero
        // nor be zero, "value * scale != 0" is "value != 0".
        const double magnitude = std::fabs(scale);
        const bool plain = magnitude >= 1e-200 && magnitude <= 1e200;
        uint8_t* states = state_.data();
        for_row_halves(height_, static_cast<std::size_t>(width_) * height_, [&](int first_row, int end_row) {
            // The width as a local of the loop's own: stores of state bytes may
            // alias any member or capture, which would reload it for every
            // sample and keep the loops from being vectorised.
            const int width = width_;
            for (int y = first_row; y < end_row; ++y) {
                const float* in = row(mask, y);
                uint8_t* state = states + at(0, y);
                float* label = &label_[at(0, y)];
                if (plain) {
                    for (int x = 0; x < width; ++x) state[x] = in[x] != 0.0f ? kUnlabelled : kBackground;
                } else {
                    for (int x = 0; x < width; ++x)
                        state[x] = static_cast<double>(in[x]) * scale != 0.0 ? kUnlabelled : kBackground;
                }
                std::fill(label, label + width, -3.0f);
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
            if (!corners_) return;
            for (int ny = y - 1; ny <= y + 1; ny += 2)
                for (int nx = x - 1; nx <= x + 1; nx += 2)
                    if (nx >= 0 && ny >= 0 && nx < width_ && ny < height_) seed(nx, ny);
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

    std::size_t at(int x, int y) const { return static_cast<std::size_t>(y) * stride_ + x; }

    void seed(int x, int y)
    {
        if (state_[at(x, y)] == kUnlabelled) stack_.push_back({x, y});
    }

    // Spreads `label` from the stacked samples through the connected object
    // samples not labelled yet, a row run at a time; the runs are recorded.
    // Returns the smallest x-outer scan position (x * height + y) of the
    // samples labelled.
    int64_t spread(float label)
    {
        int64_t first = INT64_MAX;
        while (!stack_.empty()) {
            const pixel_position p = stack_.back();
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
            // Samples above and below the run touch it (and those one step
            // beyond either end, by a corner, when corners connect); each
            // stretch of them is one seed.
            const int from = corners_ ? std::max(left - 1, 0) : left;
            const int to = corners_ ? std::min(right + 1, width_ - 1) : right;
            for (int ny = p.y - 1; ny <= p.y + 1; ny += 2) {
                if (ny < 0 || ny >= height_) continue;
                const uint8_t* next = &state_[at(0, ny)];
                for (int x = from; x <= to; ++x) {
                    if (next[x] != kUnlabelled) continue;
                    stack_.push_back({x, ny});
                    while (x + 1 <= to && next[x + 1] == kUnlabelled) ++x;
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
    bool corners_;  // 8-connected objects
    float* label_;
    // One state per sample, the fill stack, the per-object stamps of the
    // candidate search, and the row runs of every object in labelling order
    // (for the renumbering).
    std::vector<uint8_t>& state_;
    std::vector<pixel_position>& stack_;
    std::vector<int32_t>& stamp_;
    std::vector<LabelScratch::Run>& runs_;
    int32_t highest_ = -1;
};

// The plain labelling: per-sample flood fills on the planes, then for every
// growth iteration a boundary snapshot and dilate_component for every label.
void label_by_flood_fills(BCPlane* mask, BCPlane* labels, int width, int height, float dilation,
                          Connectivity connectivity)
{
    for (int x = 0; x < width; ++x)
        for (int y = 0; y < height; ++y) labels->setValue(x, y, static_cast<float>(kBackgroundLabel));
    for (int x = 0; x < width; ++x) {
        flood_fill_label(mask, labels, x, 0, kBorderLabel, connectivity);
        flood_fill_label(mask, labels, x, height - 1, kBorderLabel, connectivity);
    }
    for (int y = 0; y < height; ++y) {
        flood_fill_label(mask, labels, 0, y, kBorderLabel, connectivity);
        flood_fill_label(mask, labels, width - 1, y, kBorderLabel, connectivity);
    }
    int highest = -1;
    for (int x = 0; x < width; ++x)
        for (int y = 0; y < height; ++y)
            if (mask->scaledValue(x, y) != 0.0 && labels->scaledValue(x, y) == kBackgroundLabel)
                flood_fill_label(mask, labels, x, y, ++highest, connectivity);
    for (int k = 0; static_cast<float>(k) < dilation; ++k) {
        std::vector<pixel_position> boundary;
        for (int x = 0; x < width; ++x) {
            for (int y = 0; y < height; ++y) {
                const double v = labels->scaledValue(x, y);
                for (int n = 0; n < 4; ++n) {
                    const int nx = x + kNeighbourDx[n], ny = y + kNeighbourDy[n];
                    if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
                    if (labels->scaledValue(nx, ny) != v) {
                        boundary.push_back({x, y});
                        break;
                    }
                }
            }
        }
        for (int label = 0; label <= highest; ++label) dilate_component(mask, labels, boundary, label);
    }
}

}  // namespace

void calculate_connected_components(BCGrid* grid, std::string mask_name, std::string label_name, float dilation,
                                    StepForm form, AnalysisScratch* scratch, Connectivity connectivity)
{
    if (grid == nullptr) return;
    BCPlane* mask = grid->getPlaneByName(mask_name);
    if (mask == nullptr) return;
    BCPlane* labels = find_or_make_output_plane(grid, mask, label_name);
    if (labels == nullptr) fail_to_create_plane("calculate_connected_components");
    int width, height;
    shared_lattice_size(mask, labels, width, height);
    labels->scale = 1.0;
    if (width == 0 || height == 0) return;
    if (form == StepForm::plain) {
        label_by_flood_fills(mask, labels, width, height, dilation, connectivity);
        return;
    }
    AnalysisScratch own;
    Labeller labeller(labels, width, height, connectivity, scratch != nullptr ? scratch->labels : own.labels);
    labeller.read_mask(mask);
    labeller.fill_border();
    labeller.label_objects();
    labeller.dilate(dilation, mask);
    mark_all_written(labels, width, height);
}

void flood_fill_label(BCPlane* mask, BCPlane* labels, int x, int y, double label, Connectivity connectivity)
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
        for (int n = 0; n < neighbour_count(connectivity); ++n) {
            const int nx = p.x + kNeighbourDx[n], ny = p.y + kNeighbourDy[n];
            if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
            if (mask->scaledValue(nx, ny) == 0.0 || labels->scaledValue(nx, ny) == label) continue;
            labels->setValue(nx, ny, stored);
            work.push_back({nx, ny});
        }
    }
}

void dilate_component(BCPlane* mask, BCPlane* labels, const std::vector<pixel_position>& boundary, double label)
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
