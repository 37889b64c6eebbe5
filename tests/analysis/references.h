// The steps in their straightforward form (per-sample setValue, insertion
// sort, flood fills on the planes, linear record search), which the fast
// forms must match bit for bit.
#ifndef ORVISK_TESTS_ANALYSIS_REFERENCES_H
#define ORVISK_TESTS_ANALYSIS_REFERENCES_H

#include <vector>

#include "BCGrid.h"
#include "segmentation.h"

// The literal filter: buffer of scaled doubles, insertion sort of nine values.
inline void reference_median(const BCPlane* source, BCPlane* destination)
{
    const int w = source->num_x, h = source->num_y;
    // Heights are scaled in double before they are compared, and narrowed to float only when
    // stored. The destination therefore receives values that already include the source's scale;
    // its own scale is left as it was.
    std::vector<double> buffer(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) buffer[static_cast<std::size_t>(y) * w + x] = source->value(x, y) * source->scale;
    // Border samples have no full 3 x 3 window, so they pass through scaled but unfiltered. The
    // corners are written by both loops, with the same value.
    for (int x = 0; x < w; ++x) {
        destination->setValue(x, 0, static_cast<float>(buffer[x]));
        destination->setValue(x, h - 1, static_cast<float>(buffer[static_cast<std::size_t>(h - 1) * w + x]));
    }
    for (int y = 0; y < h; ++y) {
        destination->setValue(0, y, static_cast<float>(buffer[static_cast<std::size_t>(y) * w]));
        destination->setValue(w - 1, y, static_cast<float>(buffer[static_cast<std::size_t>(y) * w + w - 1]));
    }
    for (int x = 1; x < w - 1; ++x) {
        for (int y = 1; y < h - 1; ++y) {
            double v[9];
            int n = 0;
            for (int i = -1; i <= 1; ++i)
                for (int j = -1; j <= 1; ++j) v[n++] = buffer[static_cast<std::size_t>(y + j) * w + x + i];
            // After the sort v[4] is the median of the nine. A lone spike of 10 among eight zeros
            // gives 0. At the corner of a square plateau four of the nine samples are 10, so v[4]
            // is 0 and the corner goes; on its straight edge six are, and it stays.
            for (int i = 1; i < 9; ++i) {
                const double key = v[i];
                int j = i - 1;
                while (j >= 0 && v[j] > key) {
                    v[j + 1] = v[j];
                    --j;
                }
                v[j + 1] = key;
            }
            destination->setValue(x, y, static_cast<float>(v[4]));
        }
    }
}

// The literal labelling: per-sample flood fills on the planes, a boundary
// snapshot per growth iteration and dilate_component for every label.
inline void reference_components(BCGrid* grid, float dilation)
{
    BCPlane* mask = grid->getPlaneByName("height_threshold");
    BCPlane* labels = grid->getPlaneByName("connected_components");
    if (labels == nullptr) {
        labels = grid->addPlaneCopy(mask);
        labels->setName("connected_components");
    }
    // With a scale of 1 scaledValue returns the labels as stored, which the comparisons with -3.0
    // below rely on. In a plane left by an earlier call the old labels are overwritten with -3,
    // meaning not yet labelled.
    labels->scale = 1.0;
    const int w = grid->num_x, h = grid->num_y;
    for (int x = 0; x < w; ++x)
        for (int y = 0; y < h; ++y) labels->setValue(x, y, -3.0f);
    // The fills from the border must come before the numbering: a sample they set to -1 no longer
    // equals -3, so the scan below does not start an object there.
    for (int x = 0; x < w; ++x) {
        flood_fill_label(mask, labels, x, 0, -1.0);
        flood_fill_label(mask, labels, x, h - 1, -1.0);
    }
    for (int y = 0; y < h; ++y) {
        flood_fill_label(mask, labels, 0, y, -1.0);
        flood_fill_label(mask, labels, w - 1, y, -1.0);
    }
    // The first object gets label 0, and later ones count up in the order of the column-by-column
    // scan. With no object the counter stays at -1 and the growth loop over labels does nothing.
    int counter = -1;
    for (int x = 0; x < w; ++x)
        for (int y = 0; y < h; ++y)
            if (mask->scaledValue(x, y) != 0.0 && labels->scaledValue(x, y) == -3.0)
                flood_fill_label(mask, labels, x, y, ++counter);
    const int dx[4] = {-1, 1, 0, 0}, dy[4] = {0, 0, -1, 1};
    // A fractional dilation rounds up to whole iterations: 1.5 runs k = 0 and 1, as 2.0 does.
    for (int k = 0; dilation > 0 && k < dilation; ++k) {
        std::vector<pixel_position> boundary;
        for (int x = 0; x < w; ++x) {
            for (int y = 0; y < h; ++y) {
                const double v = labels->scaledValue(x, y);
                for (int n = 0; n < 4; ++n) {
                    const int nx = x + dx[n], ny = y + dy[n];
                    if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
                    // Samples on both sides of a label change are listed, once each because of the
                    // break. The edge of the plane does not count as a change.
                    if (labels->scaledValue(nx, ny) != v) {
                        boundary.push_back({x, y});
                        break;
                    }
                }
            }
        }
        // Labels grow in ascending order from one snapshot, taken before any of them grew in this
        // iteration.
        for (int label = 0; label <= counter; ++label) dilate_component(mask, labels, boundary, label);
    }
}

// Literal volumes: x-outer scan, linear search for the record.
inline std::vector<component_record> reference_volumes(BCGrid* grid, const BCPlane* heights, const BCPlane* labels)
{
    std::vector<component_record> list;
    for (int x = 0; x < grid->num_x; ++x) {
        for (int y = 0; y < grid->num_y; ++y) {
            const double v = labels->scaledValue(x, y);
            if (v < 0) continue;
            component_record* r = nullptr;
            for (auto& e : list)
                if (e.label == v) {
                    r = &e;
                    break;
                }
            if (r == nullptr) {
                // push_back may move the records, so r is taken again after it and not kept beyond
                // this sample. Records end up in the order in which the scan first meets their
                // labels.
                list.push_back({static_cast<int>(v), 0.0});
                r = &list.back();
            }
            // Each sample stands for an area of 1 / (samples per unit in x times in y): at 2
            // samples per unit both ways it adds a quarter of its height. Dividing per sample, in
            // this scan order, settles the rounding of the sum.
            r->volume += heights->scaledValue(x, y) / (grid->samplesPerUnitX() * grid->samplesPerUnitY());
        }
    }
    return list;
}

#endif
