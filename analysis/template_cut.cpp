/*
 * Turns the labelled object under one picked sample into a height template on disk and hands its
 * path to the host. The label is read first, then the host asks for a file name and runs pending
 * events, so planes are looked up again before use. Matching heights go into a scratch plane of
 * the grid while their bounding box grows; that box is then copied into a small grid of its own,
 * written out and loaded.
 */
#include "template_cut.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "ReaderKit.h"
#include "plane_lattice.h"

using namespace analysis_detail;

namespace {

// Assigns both pointers even on failure, so a null grid leaves both null. Success requires both
// planes.
bool find_component_planes(BCGrid* grid, BCPlane*& flat, BCPlane*& labels)
{
    flat = grid != nullptr ? grid->getPlaneByName("flat") : nullptr;
    labels = grid != nullptr ? grid->getPlaneByName("thresholded_components") : nullptr;
    if (flat != nullptr && labels != nullptr) return true;
    fprintf(stderr, "make_template_from_component_at(): Can't find component plane\n");
    return false;
}

}  // namespace

bool make_template_from_component_at(int x, int y, BCGrid* grid, TemplateHost& host)
{
    BCPlane* flat;
    BCPlane* labels;
    if (!find_component_planes(grid, flat, labels)) return false;
    const int width = grid->num_x;
    const int height = grid->num_y;
    // A position off the lattice is on no object.
    if (x < 0 || y < 0 || x >= width || y >= height || x >= labels->num_x || y >= labels->num_y) return false;
    // The label truncated towards zero; negative ones (and NaN) are no object.
    const double picked = labels->scaledValue(x, y);
    // The upper limit is 2^31, which keeps the cast to int within range.
    if (!(picked > -1.0 && picked < 2147483648.0)) return false;
    const int label = static_cast<int>(picked);

    if (!host.ask_for_file_name()) {
        host.fatal_exit();
        return false;
    }
    host.process_pending_events();
    // A failed publish is only reported; the cut goes on.
    if (!host.publish_variables()) fprintf(stderr, "Tclvar Mainloop failed\n");
    // The cancel flag is cleared once seen, or the next cut would find it still set.
    if (host.quit_requested()) {
        host.clear_quit();
        return false;
    }

    // The events may have re-run the pipeline, which recreates the label plane.
    if (!find_component_planes(grid, flat, labels)) return false;
    BCPlane* cut = find_or_copy_plane(grid, flat, "temp_splat");
    if (cut == nullptr) {
        fprintf(stderr, "make_template_from_component_at(): Can't create splat plane\n");
        host.fatal_exit();
        return false;
    }
    int lattice_width, lattice_height;
    lattice_size(cut, lattice_width, lattice_height);
    // Only samples present in all the planes are visited, and none beyond the width and height
    // taken on entry.
    const int w = std::min({width, lattice_width, flat->num_x, labels->num_x});
    const int h = std::min({height, lattice_height, flat->num_y, labels->num_y});
    // Minima start at the last sample and maxima at 0, so any hit tightens both: with width 100, a
    // lone hit in column 40 turns 99 and 0 into 40 and 40.
    unsigned min_x = static_cast<unsigned>(width - 1), max_x = 0;
    unsigned min_y = static_cast<unsigned>(height - 1), max_y = 0;
    bool found = false;
    // The heights stored below are already scaled, so a scale of 1 lets them read back unchanged.
    cut->scale = 1.0;
    for (int cx = 0; cx < w; ++cx) {
        for (int cy = 0; cy < h; ++cy) {
            if (labels->scaledValue(cx, cy) == label) {
                cut->setValue(cx, cy, static_cast<float>(flat->scaledValue(cx, cy)));
                const unsigned ux = static_cast<unsigned>(cx), uy = static_cast<unsigned>(cy);
                if (ux < min_x) min_x = ux;
                if (ux > max_x) max_x = ux;
                if (uy < min_y) min_y = uy;
                if (uy > max_y) max_y = uy;
                found = true;
            } else {
                // Zeroing the rest keeps neighbouring objects inside the box out of the template.
                cut->setValue(cx, cy, 0.0f);
            }
        }
    }
    // The object vanished while the file name was asked for: nothing to cut.
    if (!found) return false;

    // Both ends are inclusive: columns 40 to 49 make 10 samples.
    const unsigned cut_width = max_x - min_x + 1;
    const unsigned cut_height = max_y - min_y + 1;
    const double kx = grid->samplesPerUnitX();
    const double ky = grid->samplesPerUnitY();
    // The extents are the positions of the first and last sample, not outer edges: at 2 samples
    // per unit, columns 40 to 49 span 20 to 24.5 past the grid's minimum.
    auto templ = std::make_unique<BCGrid>(static_cast<int16_t>(cut_width), static_cast<int16_t>(cut_height),
                                          grid->min_x + min_x / kx, grid->min_x + max_x / kx, grid->min_y + min_y / ky,
                                          grid->min_y + max_y / ky, 1);
    BCPlane* plane = templ->addNewPlane("data", flat->units(), 0);
    if (plane == nullptr) {
        fprintf(stderr, "make_template_from_component_at(): Can't create save plane\n");
        return false;
    }
    for (unsigned c = 0; c < cut_width; ++c)
        for (unsigned r = 0; r < cut_height; ++r)
            plane->setValue(
                static_cast<int>(c), static_cast<int>(r),
                static_cast<float>(cut->scaledValue(static_cast<int>(min_x + c), static_cast<int>(min_y + r))));

    const std::string path = host.file_name();
    readerkit::FileHandle file = readerkit::openFile(path.c_str(), "w");
    if (!file) {
        // Saved at once, since the fprintf below may change errno.
        const int error = errno;
        fprintf(stderr, "make_template_from_component_at(): Can't open output file\n");
        host.show_failure("Can't write the template " + path + ": " + std::strerror(error));
        templ->deletePlane("data");
        return false;
    }
    if (templ->writeKVLAFile(file.get(), plane) != 0) {
        fprintf(stderr, "make_template_from_component_at(): Can't save plane\n");
        host.show_failure("Can't write the template " + path);
        file.reset();
        templ->deletePlane("data");
        return false;
    }
    // The handle is released before the load, which opens the same path.
    file.reset();
    templ->deletePlane("data");
    // Loading re-runs the pipeline, so no plane pointer is used after this call.
    host.load_template(path.c_str());
    return true;
}
