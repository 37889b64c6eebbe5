/*
 * Carries object identities from frame to frame by pricing each possible continuation of a live
 * track and solving the frame as one assignment problem. border_pieces flood-fills the border
 * label into sightings, which a caller can hand to add_frame beside the measured objects.
 * add_frame drops expired tracks, builds the cost table, calls optimal_assignment and writes the
 * links into alive_, which lasts between calls. Frames must come in rising order, since spans are
 * counted from a track's last frame.
 */
#include "movie_tracks.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "BCGrid.h"
#include "measurements.h"
#include "segmentation.h"

// Rows enter one at a time along a shortest augmenting path, so rows placed earlier may be moved.
// For costs {1, 2} and {1, 5} the first row takes column 0, then the second pushes it to column 1,
// for a total of 3 instead of 6. The table must be rectangular, as the first row sets the column
// count.
std::vector<int> optimal_assignment(const std::vector<std::vector<double>>& cost, double forbidden)
{
    const std::size_t rows = cost.size();
    const std::size_t columns = rows == 0 ? 0 : cost[0].size();
    std::vector<int> result(rows, -1);
    if (rows == 0 || columns == 0) return result;
    // Square it with forbidden entries; the potentials method (1-based) below.
    const std::size_t n = std::max(rows, columns);
    auto at = [&](std::size_t r, std::size_t c) {
        return r < rows && c < columns ? std::min(cost[r][c], forbidden) : forbidden;
    };
    const double infinity = std::numeric_limits<double>::infinity();
    std::vector<double> u(n + 1, 0.0), v(n + 1, 0.0), least(n + 1);
    // Index 0 stands for nothing: match[c] == 0 marks a free column, and column 0 is the virtual
    // start that holds the row being placed.
    std::vector<std::size_t> match(n + 1, 0), way(n + 1, 0);
    std::vector<char> used(n + 1);
    for (std::size_t r = 1; r <= n; ++r) {
        match[0] = r;
        std::size_t column = 0;
        std::fill(least.begin(), least.end(), infinity);
        std::fill(used.begin(), used.end(), 0);
        do {
            used[column] = 1;
            const std::size_t row = match[column];
            double delta = infinity;
            std::size_t next = 0;
            for (std::size_t c = 1; c <= n; ++c) {
                if (used[c]) continue;
                const double reduced = at(row - 1, c - 1) - u[row] - v[c];
                if (reduced < least[c]) {
                    least[c] = reduced;
                    way[c] = column;
                }
                if (least[c] < delta) {
                    delta = least[c];
                    next = c;
                }
            }
            // Shifting both potentials by delta keeps matched pairs at reduced cost zero and
            // brings the edge to the next column to zero, while no reduced cost turns negative.
            for (std::size_t c = 0; c <= n; ++c) {
                if (used[c]) {
                    u[match[c]] += delta;
                    v[c] -= delta;
                } else {
                    least[c] -= delta;
                }
            }
            column = next;
        } while (match[column] != 0);
        // Walks the path back to column 0, handing each column the row of the one before it; the
        // new row, parked in match[0], lands last.
        do {
            const std::size_t previous = way[column];
            match[column] = match[previous];
            column = previous;
        } while (column != 0);
    }
    for (std::size_t c = 1; c <= n; ++c) {
        const std::size_t r = match[c];
        // Padding rows and columns, and real pairs matched at the forbidden cost, leave the row at
        // -1.
        if (r >= 1 && r <= rows && c <= columns && cost[r - 1][c - 1] < forbidden)
            result[r - 1] = static_cast<int>(c - 1);
    }
    return result;
}

std::vector<TrackPoint> border_pieces(const BCPlane& labels, Connectivity connectivity)
{
    std::vector<TrackPoint> pieces;
    const BCGrid* grid = labels.grid;
    const int nx = grid->num_x, ny = grid->num_y;
    if (nx < 3 || ny < 3) return pieces;
    double dx, dy;
    sample_spacing(grid, dx, dy);
    // The outermost rows and columns are all border region whatever they
    // hold; the pieces are what it reaches inside them.
    auto inside = [&](int x, int y) { return x >= 1 && y >= 1 && x <= nx - 2 && y <= ny - 2; };
    auto border = [&](int x, int y) { return labels.value(x, y) * labels.scale == kBorderLabel; };
    std::vector<char> seen(static_cast<std::size_t>(nx) * ny, 0);
    std::vector<std::pair<int, int>> stack;
    const int steps = connectivity == Connectivity::eight ? 8 : 4;
    const int step_x[8] = {1, -1, 0, 0, 1, 1, -1, -1}, step_y[8] = {0, 0, 1, -1, 1, -1, 1, -1};
    auto piece_from = [&](int x0, int y0) {
        const std::size_t first = static_cast<std::size_t>(y0) * nx + x0;
        if (seen[first] || !border(x0, y0)) return;
        seen[first] = 1;
        stack.assign(1, {x0, y0});
        double sum_x = 0.0, sum_y = 0.0, count = 0.0;
        while (!stack.empty()) {
            const auto [x, y] = stack.back();
            stack.pop_back();
            sum_x += x;
            sum_y += y;
            count += 1.0;
            for (int k = 0; k < steps; ++k) {
                const int u = x + step_x[k], v = y + step_y[k];
                if (!inside(u, v)) continue;
                const std::size_t i = static_cast<std::size_t>(v) * nx + u;
                if (seen[i] || !border(u, v)) continue;
                seen[i] = 1;
                stack.push_back({u, v});
            }
        }
        // The mean index becomes a grid coordinate: samples at x = 1, 2, 3 with min_x 100 and dx 5
        // give 110. Height keeps its NaN default.
        pieces.push_back({grid->min_x + sum_x / count * dx, grid->min_y + sum_y / count * dy, true});
    };
    // Every piece touches the ring just inside the outermost samples.
    for (int x = 1; x <= nx - 2; ++x) piece_from(x, 1);
    // Each side starts past the corner already visited; where the interior is one sample thick,
    // seen stops repeats.
    for (int y = 2; y <= ny - 2; ++y) piece_from(nx - 2, y);
    for (int x = nx - 3; x >= 1; --x) piece_from(x, ny - 2);
    for (int y = ny - 3; y >= 2; --y) piece_from(1, y);
    return pieces;
}

std::vector<long> MovieTracker::add_frame(long frame, const std::vector<TrackPoint>& objects,
                                          const std::vector<TrackPoint>& sightings)
{
    // Tracks that missed more frames than the gap allows end here.
    const int edge_gap = std::max(settings_.gap, settings_.edge_gap);
    alive_.erase(std::remove_if(alive_.begin(), alive_.end(),
                                [&](const Alive& a) {
                                    // A difference of one means no frame was missed, hence the +
                                    // 1: with a gap of 2, a track last seen in frame 10 is kept at
                                    // frame 13 and removed at 14.
                                    return frame - a.last_frame > (a.last.at_edge ? edge_gap : settings_.gap) + 1;
                                }),
                 alive_.end());
    // A link is worth its squared length; longer than the step allows (the
    // step times the frames it spans) it is forbidden.
    const double forbidden = 1e15;  // beyond any squared step in nm
    const std::size_t columns = objects.size() + sightings.size();
    auto column = [&](std::size_t c) -> const TrackPoint& {
        return c < objects.size() ? objects[c] : sightings[c - objects.size()];
    };
    std::vector<std::vector<double>> cost(alive_.size(), std::vector<double>(columns, forbidden));
    for (std::size_t t = 0; t < alive_.size(); ++t) {
        const double span = static_cast<double>(frame - alive_[t].last_frame);
        // Beyond the gap only the border's allowance links, from the border to the border.
        const bool beyond_gap = span > settings_.gap + 1;
        const double per_frame = settings_.max_step > 0 ? settings_.max_step : std::numeric_limits<double>::infinity();
        // With max_step 50 and a span of 4 frames, the linear reach is 200 and the square-root
        // reach 100.
        const double reach = per_frame * (beyond_gap || settings_.diffusive ? std::sqrt(span) : span);
        for (std::size_t o = 0; o < columns; ++o) {
            // The track's own end needs no test, because tracks last seen off the border were
            // erased above once past the gap.
            if (beyond_gap && !column(o).at_edge) continue;
            const double dx = column(o).x - alive_[t].last.x, dy = column(o).y - alive_[t].last.y;
            const double length = std::sqrt(dx * dx + dy * dy);
            // A gap costs a little more than a link of the same length, so a
            // track seen in the last frame wins a tie.
            if (length > reach) continue;
            // A NaN height on either side makes the comparison false, so the pair passes.
            if (settings_.max_height_change > 0 &&
                std::fabs(column(o).height - alive_[t].height) > settings_.max_height_change)
                continue;
            cost[t][o] = dx * dx + dy * dy + (span - 1) * 1e-9;
        }
    }
    const std::vector<int> linked = optimal_assignment(cost, forbidden);
    std::vector<long> ids(objects.size(), 0);
    for (std::size_t t = 0; t < alive_.size(); ++t) {
        if (linked[t] < 0) continue;
        const std::size_t o = static_cast<std::size_t>(linked[t]);
        // A sighting moves the track's position and last frame but not its height, so the next
        // object is compared with the last one measured.
        if (o < objects.size()) {
            ids[o] = alive_[t].id;
            alive_[t].height = objects[o].height;
        }
        alive_[t].last_frame = frame;
        alive_[t].last = column(o);
    }
    // New tracks are appended only after the links are applied, since linked is indexed by the old
    // positions in alive_.
    for (std::size_t o = 0; o < objects.size(); ++o) {
        if (ids[o] != 0) continue;
        ids[o] = next_id_++;
        alive_.push_back({ids[o], frame, objects[o], objects[o].height});
    }
    return ids;
}
