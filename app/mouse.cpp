// Mouse input: dragging substrate points in the data window (every event
// re-runs the pipeline) and cutting a template out of the data with a left
// click on an object in the Flattened window.
#include <GL/freeglut.h>

#include <cstdio>

#include "callbacks.h"
#include "orvisk_app.h"
#include "template_hosts.h"

namespace {

// 0: no drag; 1: the nearest substrate point follows the mouse.
int drag_action = 0;

int grid_x(int x) { return grid_x_of_window(x); }

int grid_y(int y) { return grid_y_of_window(y); }

}  // namespace

// Compares squared distances, which rank the same as true ones, and returns false only when the
// list is empty. The strict test lets the earlier point win a tie: with points at (0,0) and
// (10,0), a call for (5,0) finds 25 twice and moves the first.
bool move_nearest_substrate_point(int gx, int gy)
{
    std::vector<SubstratePoint>& points = analysis_state.substrate_points;
    double best = 1e50;
    SubstratePoint* nearest = nullptr;
    for (SubstratePoint& p : points) {
        const double dx = static_cast<double>(gx) - p.x;
        const double dy = static_cast<double>(gy) - p.y;
        const double d = dy * dy + dx * dx;
        if (d < best) {
            best = d;
            nearest = &p;
        }
    }
    if (nearest == nullptr) return false;
    nearest->x = gx;
    nearest->y = gy;
    return true;
}

void mouse_data_window(int button, int state, int x, int y)
{
    const int gx = grid_x(x);
    const int gy = grid_y(y);
    if (button == GLUT_LEFT_BUTTON) {
        if (state == GLUT_DOWN) {
            // Below three points a left press adds one at the mouse; the move below then finds
            // distance 0, so the drag starts without displacing another point.
            if (analysis_state.substrate_points.size() < 3) {
                analysis_state.substrate_points.push_back(SubstratePoint{gx, gy});
            }
            move_nearest_substrate_point(gx, gy);
            drag_action = 1;
        } else {
            drag_action = 0;
        }
    } else if (button == GLUT_MIDDLE_BUTTON) {
        drag_action = 0;
    } else if (button == GLUT_RIGHT_BUTTON) {
        if (state == GLUT_DOWN) {
            // A right press never adds a point; with an empty list the move changes nothing.
            drag_action = 1;
            move_nearest_substrate_point(gx, gy);
        } else {
            drag_action = 0;
        }
    }
    calculate_all(0, nullptr);
}

void motion_data_window(int x, int y)
{
    publish_cursor_readout(CursorView::data, grid_x(x), grid_y(y));
    if (drag_action == 1) {
        // No point is remembered between events, the nearest is sought afresh: from (10,10), a
        // jump to (30,10) moves a point at (32,10), since 4 is less than 400.
        move_nearest_substrate_point(grid_x(x), grid_y(y));
    } else if (drag_action != 0) {
        fprintf(stderr, "Internal Error: Unknown drag action (%d)\n", drag_action);
    }
    calculate_all(0, nullptr);
}

void mouse_flattened_window(int button, int state, int x, int y)
{
    // Acting on the press alone gives one cut per click.
    if (button == GLUT_LEFT_BUTTON && state == GLUT_DOWN) {
        make_template_from_component_at(grid_x(x), grid_y(y));
    }
}
