// Internal helpers of the analysis steps: the lattice bounds of whole-plane
// loops, row access to the padded value arrays and the creation of a step's
// output plane.
#ifndef ORVISK_ANALYSIS_PLANE_LATTICE_H
#define ORVISK_ANALYSIS_PLANE_LATTICE_H

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BCGrid.h"

namespace analysis_detail {

// Whole-plane loops run over the owning grid's lattice, never past the
// plane's own array.
inline void lattice_size(const BCPlane* plane, int& width, int& height)
{
    width = plane->num_x;
    height = plane->num_y;
    if (plane->grid != nullptr) {
        width = std::min<int>(width, plane->grid->num_x);
        height = std::min<int>(height, plane->grid->num_y);
    }
    width = std::max(width, 0);
    height = std::max(height, 0);
}

// The lattice two planes of one step share: the smaller of their sizes.
inline void shared_lattice_size(const BCPlane* a, const BCPlane* b, int& width, int& height)
{
    int b_width, b_height;
    lattice_size(a, width, height);
    lattice_size(b, b_width, b_height);
    width = std::min(width, b_width);
    height = std::min(height, b_height);
}

// The lattice of two planes that must match sample for sample (heights and
// their labels); false when they differ.
inline bool matching_lattices(const BCPlane* a, const BCPlane* b, int& width, int& height)
{
    int b_width, b_height;
    lattice_size(a, width, height);
    lattice_size(b, b_width, b_height);
    return width == b_width && height == b_height;
}

inline const float* row(const BCPlane* plane, int y) { return plane->values() + plane->index(0, y); }
inline float* row(BCPlane* plane, int y) { return plane->values() + plane->index(0, y); }

// The named plane, or a copy of `source` given that name when there is none;
// null if the copy cannot be made. Without copy_samples the new plane is made
// like a copy (BCGrid::addPlaneLike), for a step that writes every sample.
inline BCPlane* find_or_copy_plane(BCGrid* grid, const BCPlane* source, const std::string& name,
                                   bool copy_samples = true)
{
    BCPlane* plane = grid->getPlaneByName(name);
    if (plane != nullptr) return plane;
    plane = copy_samples ? grid->addPlaneCopy(source) : grid->addPlaneLike(source);
    if (plane != nullptr) plane->setName(name);
    return plane;
}

inline BCPlane* find_or_make_output_plane(BCGrid* grid, const BCPlane* source, const std::string& name)
{
    return find_or_copy_plane(grid, source, name, false);
}

// The end of the program when a step cannot create its output plane.
[[noreturn]] inline void fail_to_create_plane(const char* step)
{
    fprintf(stderr, "%s(): Could not create new plane\n", step);
    exit(-1);
}

// After a bulk write of the whole width x height lattice: the state that one
// setValue per sample leaves.
inline void mark_all_written(BCPlane* plane, int width, int height)
{
    if (width > 0 && height > 0) plane->markWritten(0, 0, width - 1, height - 1);
}

}  // namespace analysis_detail

#endif
