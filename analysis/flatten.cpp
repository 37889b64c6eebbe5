/*
 * Levels an image by subtracting the plane that passes exactly through three substrate points.
 * calculate_flatten takes each point's height from mean_height_in_disk, solves for the two slopes,
 * then has level_row subtract the plane one row at a time. The source's scale is applied on
 * reading, so the destination holds plain heights.
 */
#include "flatten.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "plane_lattice.h"
#include "row_scans.h"
#include "row_threads.h"

using namespace analysis_detail;

namespace {

ORVISK_ROW_KERNEL void level_row(const float* in, float* out, int width, double scale, const double* column_term,
                                 double row_term)
{
    for (int x = 0; x < width; ++x) {
        const double h = static_cast<double>(in[x]) * scale;
        out[x] = static_cast<float>(h - (column_term[x] + row_term));
    }
}

}  // namespace

double mean_height_in_disk(const BCPlane* plane, int cx, int cy, double radius)
{
    // The negated >= turns away a NaN radius together with the negative ones.
    if (plane == nullptr || !(radius >= 0.0)) return 0.0;
    int width, height;
    lattice_size(plane, width, height);
    // Offsets that cannot reach the grid add nothing, so the loops are
    // clipped to it; the visiting order of the remaining samples is unchanged.
    const double reach = std::min(radius, static_cast<double>(std::max(width, height)) + 1.0);
    // The cap on reach keeps this cast in range even for an infinite radius.
    const long long r = static_cast<long long>(reach);
    // These bounds keep cx + dx and cy + dy on the grid: with cx = 2, width = 100 and r = 5, dx
    // runs from -2 to 5.
    const long long dx_lo = std::max(-r, -static_cast<long long>(cx));
    const long long dx_hi = std::min(r, static_cast<long long>(width) - 1 - cx);
    const long long dy_lo = std::max(-r, -static_cast<long long>(cy));
    const long long dy_hi = std::min(r, static_cast<long long>(height) - 1 - cy);
    const double limit = radius * radius;
    double sum = 0.0;
    unsigned count = 0;
    for (long long dx = dx_lo; dx <= dx_hi; ++dx) {
        for (long long dy = dy_lo; dy <= dy_hi; ++dy) {
            if (static_cast<double>(dx * dx + dy * dy) > limit) continue;
            sum += plane->scaledValue(static_cast<int>(cx + dx), static_cast<int>(cy + dy));
            ++count;
        }
    }
    return count == 0 ? 0.0 : sum / count;
}

void calculate_flatten(BCGrid* grid, std::string source_name, std::string destination_name,
                       const std::vector<SubstratePoint>& substrate_points)
{
    if (grid == nullptr) return;
    BCPlane* source = grid->getPlaneByName(source_name);
    if (source == nullptr) return;
    if (substrate_points.size() != 3) return;
    double px[3], py[3], pz[3];
    for (int k = 0; k < 3; ++k) {
        px[k] = substrate_points[k].x;
        py[k] = substrate_points[k].y;
        pz[k] = mean_height_in_disk(source, substrate_points[k].x, substrate_points[k].y, substrate_point_radius);
    }
    // Twice the signed area of the points' triangle, so zero when they lie on one line or two of
    // them coincide.
    const double det = (py[0] - py[2]) * (px[1] - px[0]) + (py[1] - py[0]) * (px[2] - px[0]);
    // Without a level plane the destination stays a copy of the source.
    BCPlane* destination = det == 0.0 ? find_or_copy_plane(grid, source, destination_name)
                                      : find_or_make_output_plane(grid, source, destination_name);
    if (destination == nullptr) fail_to_create_plane("calculate_flatten");
    if (det == 0.0) return;
    // The slopes below divide by px[2] - px[0]. A nonzero det means the three x values are not all
    // equal, so swapping points 1 and 2 gives a usable divisor.
    if (px[2] == px[0]) {
        std::swap(px[1], px[2]);
        std::swap(py[1], py[2]);
        std::swap(pz[1], pz[2]);
    }
    // Eliminates a to find b first. Points (0,0), (10,0), (0,10) with heights 1, 3, 5 are swapped
    // above, giving k = 0, b = 4 / 10 = 0.4 and a = 2 / 10 = 0.2.
    const double k = (px[1] - px[0]) / (px[2] - px[0]);
    const double b = ((pz[1] - pz[0]) + (pz[0] - pz[2]) * k) / ((py[1] - py[0]) + (py[0] - py[2]) * k);
    const double a = ((pz[2] - pz[0]) - (py[2] - py[0]) * b) / (px[2] - px[0]);

    int width, height;
    shared_lattice_size(source, destination, width, height);
    const double source_scale = source->scale;
    // The levelled values are heights already; read back unscaled.
    destination->scale = 1.0;
    // z0 + a * (x - x0) is the same for every row.
    std::vector<double> column_term(static_cast<std::size_t>(width));
    for (int x = 0; x < width; ++x) column_term[x] = pz[0] + a * (static_cast<double>(x) - px[0]);
    for_row_halves(height, static_cast<std::size_t>(width) * height, [&](int first_row, int end_row) {
        for (int y = first_row; y < end_row; ++y)
            level_row(row(source, y), row(destination, y), width, source_scale, column_term.data(),
                      b * (static_cast<double>(y) - py[0]));
    });
    // level_row stores straight into the rows, bypassing setValue, so the plane is marked once
    // they are all done.
    mark_all_written(destination, width, height);
}
