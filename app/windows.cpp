// The image windows: the data window (levelling source and substrate
// crosses), "Flattened" (segmentation colour code), "Best Fit" (the matching
// run's fits, optionally numbered) and the template preview. Each display
// recomputes its buffer from the planes and draws it with glDrawPixels in
// OpenGL's default normalised coordinates; redraw requests are coalesced.
// The three main windows share one zoom and sit to the right of the control
// window in their fixed arrangement: data and Flattened side by side, Best
// Fit under Flattened, the preview under the data window.
#include <GL/freeglut.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "orvisk_app.h"
#include "render.h"
#include "settings.h"
#include "surface_fit.h"

int image_zoom = 1;

namespace {

bool data_redisplay_pending = false;
bool flattened_redisplay_pending = false;
bool best_fit_redisplay_pending = false;

// Left edge of the image windows: beside the control window (which the
// program puts at x = 10), not over it.
int windows_left = 175;
constexpr int kGap = 15;

float pixel_zoom(int zoom) { return zoom >= 1 ? static_cast<float>(zoom) : 1.0f / static_cast<float>(-zoom); }

void draw_buffer(const image_buffer& buffer, int zoom = image_zoom)
{
    glPixelZoom(pixel_zoom(zoom), pixel_zoom(zoom));
    glRasterPos2f(-1, -1);
    glDrawPixels(static_cast<GLsizei>(buffer.width), static_cast<GLsizei>(buffer.height), GL_RGBA, GL_UNSIGNED_BYTE,
                 buffer.pixels.get());
}

void draw_plane_grey(BCPlane* plane, image_buffer* buffer, int zoom = image_zoom)
{
    if (plane == nullptr || buffer == nullptr || !buffer->pixels) return;
    fill_plane_grey(plane, *buffer);
    draw_buffer(*buffer, zoom);
}

void add_scale_bar(image_buffer& buffer)
{
    if (show_scale_bar != 0) draw_scale_bar(buffer, sample_spacing_x());
}

void draw_text(float x, float y, const char* text)
{
    glRasterPos2f(x, y);
    for (const char* c = text; *c != '\0'; ++c) {
        glutBitmapCharacter(GLUT_BITMAP_TIMES_ROMAN_10, static_cast<unsigned char>(*c));
    }
}

void begin_frame()
{
    glDrawBuffer(GL_BACK);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
}

void end_frame(const char* name)
{
    if (glGetError() != GL_NO_ERROR) fprintf(stderr, "%s(): OpenGL error detected\n", name);
    glutSwapBuffers();
}

BCPlane* data_plane(const char* name) { return data_grid != nullptr ? data_grid->getPlaneByName(name) : nullptr; }

void draw_substrate_point_crosses()
{
    const double sx = 2.0 / image_width;
    const double sy = 2.0 / image_height;
    glColor3f(1, 0, 0);
    glBegin(GL_LINES);
    for (const SubstratePoint& p : analysis_state.substrate_points) {
        const double cx = p.x * sx - 1;
        const double cy = p.y * sy - 1;
        const double ax = sx * substrate_point_radius;
        const double ay = sy * substrate_point_radius;
        glVertex2d(cx - ax, cy);
        glVertex2d(cx + ax, cy);
        glVertex2d(cx, cy - ay);
        glVertex2d(cx, cy + ay);
    }
    glEnd();
}

void display_data_window()
{
    begin_frame();
    BCPlane* source = data_plane(analysis_state.source_plane_name.c_str());
    if (source != nullptr && data_buffer && data_buffer->pixels) {
        fill_plane_grey(source, *data_buffer);
        add_scale_bar(*data_buffer);
        draw_buffer(*data_buffer);
    }
    // The substrate points level the image only in three-point levelling.
    if (static_cast<LevelMode>(current_pipeline_settings().level) == LevelMode::ThreePoint)
        draw_substrate_point_crosses();
    end_frame("myDataDisplayFunc");
    data_redisplay_pending = false;
}

void display_flattened_window()
{
    begin_frame();
    BCPlane* flat = data_plane("flat");
    BCPlane* mask = data_plane("height_threshold");
    BCPlane* labels = data_plane("thresholded_components");
    if (analysis_state.substrate_points.size() == 3 && flat && mask && labels && flattened_buffer &&
        flattened_buffer->pixels) {
        fill_flattened_colours(flat, mask, labels, *flattened_buffer);
        add_scale_bar(*flattened_buffer);
        draw_buffer(*flattened_buffer);
    }
    end_frame("myDataDisplayFunc");
    flattened_redisplay_pending = false;
}

void display_best_fit_window()
{
    begin_frame();
    draw_plane_grey(data_plane("splat"), best_fit_buffer.get());
    BCPlane* labels = data_plane("thresholded_components");
    if (show_labels != 0 && labels != nullptr) {
        glColor3f(1, 1, 1);
        for (const component_record& record : analysis_state.kept_components) {
            const centroid c = component_centroid(labels, record.label);
            const std::string text = std::to_string(record.label);
            draw_text(static_cast<float>((c.x - 7) / (best_fit_width - 1.0) * 2 - 1),
                      static_cast<float>((c.y - 7) / (best_fit_height - 1.0) * 2 - 1), text.c_str());
        }
    }
    end_frame("myDataDisplayFunc");
    best_fit_redisplay_pending = false;
}

void myPreviewDisplayFunc()
{
    begin_frame();
    if (preview_template != nullptr && preview_buffer) {
        draw_plane_grey(preview_template->firstPlane(), preview_buffer.get(), 1);
    }
    end_frame("myPreviewDisplayFunc");
}

// A reshape callback replaces GLUT's default one, so it also sets the viewport
// that the normalised coordinates of the crosses and labels map onto.
void reshape_to(unsigned width, unsigned height)
{
    const int w = static_cast<int>(zoomed_size(width));
    const int h = static_cast<int>(zoomed_size(height));
    glViewport(0, 0, w, h);
    glutReshapeWindow(w, h);
}

void reshape_data_window(int, int)
{
    reshape_to(image_width, image_height);
    redisplay_data_window();
}

void reshape_flattened_window(int, int)
{
    reshape_to(flattened_width, flattened_height);
    redisplay_flattened_window();
}

void reshape_best_fit_window(int, int)
{
    reshape_to(best_fit_width, best_fit_height);
    redisplay_best_fit_window();
}

// '+' (or '=') and '-' in any of the three windows zoom all three; ',' and '.' (or '<' and '>')
// step through a movie's frames.
void zoom_keys(unsigned char key, int, int)
{
    if (key == '+' || key == '=') change_zoom(1);
    if (key == '-' || key == '_') change_zoom(-1);
    if (key == ',' || key == '<') step_movie_frame(-1);
    if (key == '.' || key == '>') step_movie_frame(1);
}

// Left and right arrows step through a movie's frames; Home and End go to its first and last.
void frame_keys(int key, int, int)
{
    if (key == GLUT_KEY_LEFT) step_movie_frame(-1);
    if (key == GLUT_KEY_RIGHT) step_movie_frame(1);
    if (key == GLUT_KEY_HOME) step_movie_frame(-static_cast<int>(std::min(movie_frame_count(), 1L << 30)));
    if (key == GLUT_KEY_END) step_movie_frame(static_cast<int>(std::min(movie_frame_count(), 1L << 30)));
}

// The cursor read-out: the value under the mouse in the plane each window shows.
void data_window_cursor(int x, int y)
{
    publish_cursor_readout(CursorView::data, grid_x_of_window(x), grid_y_of_window(y));
}

void flattened_window_cursor(int x, int y)
{
    publish_cursor_readout(CursorView::flattened, grid_x_of_window(x), grid_y_of_window(y));
}

void best_fit_window_cursor(int x, int y)
{
    publish_cursor_readout(CursorView::best_fit, grid_x_of_window(x), grid_y_of_window(y));
}

struct WindowPlace {
    int x, y;
};

// Data at the left edge, Flattened to its right, Best Fit under Flattened,
// the preview under the data window.
WindowPlace data_place() { return {windows_left, 10}; }
WindowPlace flattened_place() { return {windows_left + static_cast<int>(zoomed_size(image_width)) + kGap, 10}; }
WindowPlace best_fit_place() { return {flattened_place().x, static_cast<int>(zoomed_size(image_height)) + 70}; }
WindowPlace preview_place() { return {windows_left, static_cast<int>(zoomed_size(image_height)) + 70}; }

// Sizes and places the three windows for the current lattice and zoom.
void arrange_image_windows()
{
    const struct {
        int window;
        WindowPlace place;
        unsigned width, height;
    } windows[] = {
        {data_window, data_place(), image_width, image_height},
        {flattened_window, flattened_place(), flattened_width, flattened_height},
        {best_fit_window, best_fit_place(), best_fit_width, best_fit_height},
    };
    for (const auto& w : windows) {
        if (w.window == -1) continue;
        glutSetWindow(w.window);
        glutPositionWindow(w.place.x, w.place.y);
        reshape_to(w.width, w.height);
    }
    if (preview_window != -1) {
        glutSetWindow(preview_window);
        glutPositionWindow(preview_place().x, preview_place().y);
    }
    redisplay_data_window();
    redisplay_flattened_window();
    redisplay_best_fit_window();
}

void data_window_status(int state)
{
    if (state == GLUT_FULLY_RETAINED || state == GLUT_PARTIALLY_RETAINED) display_data_window();
}

void ignore_window_status(int) {}

// Closing one of the three image windows ends the program (the clean-up runs
// through atexit); during the exit itself freeglut may destroy windows again,
// which must not exit twice.
bool exiting = false;
void close_main_window()
{
    if (exiting) return;
    exiting = true;
    exit(0);
}

// The preview is just a view: closing it forgets the window and its buffer.
void preview_window_closed()
{
    preview_window = -1;
    preview_buffer.reset();
}

void request_redisplay(int window, bool& pending)
{
    if (pending || window == -1) return;
    glutSetWindow(window);
    pending = true;
    glutPostRedisplay();
}

int create_window(const char* title, int x, int y, unsigned width, unsigned height)
{
    glutInitWindowPosition(x, y);
    glutInitWindowSize(static_cast<int>(width), static_cast<int>(height));
    const int id = glutCreateWindow(title);
    glutCloseFunc(close_main_window);
    return id;
}

bool allocate(std::unique_ptr<image_buffer>& buffer, unsigned width, unsigned height)
{
    buffer = std::make_unique<image_buffer>(width, height);
    if (buffer->pixels) return true;
    fprintf(stderr, "Out of memory when allocating image!\n");
    fprintf(stderr, "  (Image is %u by %u)\n", width, height);
    return false;
}

}  // namespace

void redisplay_data_window() { request_redisplay(data_window, data_redisplay_pending); }

void redisplay_flattened_window() { request_redisplay(flattened_window, flattened_redisplay_pending); }

void redisplay_best_fit_window() { request_redisplay(best_fit_window, best_fit_redisplay_pending); }

unsigned zoomed_size(unsigned samples)
{
    if (image_zoom >= 1) return samples * static_cast<unsigned>(image_zoom);
    const unsigned n = static_cast<unsigned>(-image_zoom);
    return std::max(1u, (samples + n - 1) / n);
}

int grid_x_of_window(int x)
{
    if (image_zoom >= 1) return x >= 0 ? x / image_zoom : -((-x + image_zoom - 1) / image_zoom);
    return x * -image_zoom;
}

// GLUT counts window rows from the top, grids from the bottom.
int grid_y_of_window(int y) { return static_cast<int>(static_cast<double>(image_height) - 1 - grid_x_of_window(y)); }

int zoom_to_fit_screen()
{
    // The control window's width, once its widgets have been laid out.
    int control_width = 0;
    if (interpreter != nullptr && eval_tcl("update idletasks; winfo reqwidth .")) {
        control_width = std::atoi(Tcl_GetStringResult(interpreter));
    }
    windows_left = 10 + control_width + kGap;
    const int screen_width = glutGet(GLUT_SCREEN_WIDTH);
    const int screen_height = glutGet(GLUT_SCREEN_HEIGHT);
    if (screen_width <= 0 || screen_height <= 0) return 1;
    // Two windows side by side, two above each other with the title-bar gap.
    const int room_x = screen_width - windows_left - kGap - 10;
    const int room_y = screen_height - 70 - 10;
    int shrink = 1;
    while (shrink < 64) {
        const double width = std::ceil(static_cast<double>(image_width) / shrink);
        const double height = std::ceil(static_cast<double>(image_height) / shrink);
        if (2 * width <= room_x && 2 * height <= room_y) break;
        ++shrink;
    }
    return shrink == 1 ? 1 : -shrink;
}

void change_zoom(int steps)
{
    int zoom = image_zoom;
    for (; steps > 0; --steps) zoom = zoom == -2 ? 1 : zoom + 1;
    for (; steps < 0; ++steps) zoom = zoom == 1 ? -2 : zoom - 1;
    // Up to 16 times, and no window beyond 8192 pixels (GL's usual limit).
    if (zoom > 16 || zoom < -64) return;
    const int previous = image_zoom;
    image_zoom = zoom;
    if (zoomed_size(std::max(image_width, image_height)) > 8192) {
        image_zoom = previous;
        return;
    }
    arrange_image_windows();
}

void resize_image_windows()
{
    flattened_width = best_fit_width = image_width;
    flattened_height = best_fit_height = image_height;
    if (data_window == -1) return;
    if (!allocate_image_buffers()) exit_after_failure();
    arrange_image_windows();
}

void create_image_windows()
{
    glutSetOption(GLUT_ACTION_ON_WINDOW_CLOSE, GLUT_ACTION_CONTINUE_EXECUTION);
    const WindowPlace data = data_place();
    const WindowPlace flattened = flattened_place();
    const WindowPlace best_fit = best_fit_place();
    data_window = create_window("Original or Substrate-Fit Image", data.x, data.y, zoomed_size(image_width),
                                zoomed_size(image_height));
    flattened_window = create_window("Flattened", flattened.x, flattened.y, zoomed_size(flattened_width),
                                     zoomed_size(flattened_height));
    best_fit_window =
        create_window("Best Fit", best_fit.x, best_fit.y, zoomed_size(best_fit_width), zoomed_size(best_fit_height));
}

bool allocate_image_buffers()
{
    return allocate(best_fit_buffer, best_fit_width, best_fit_height) &&
           allocate(flattened_buffer, flattened_width, flattened_height) &&
           allocate(data_buffer, image_width, image_height);
}

void register_window_callbacks()
{
    glutSetWindow(best_fit_window);
    glutDisplayFunc(display_best_fit_window);
    glutReshapeFunc(reshape_best_fit_window);
    glutWindowStatusFunc(ignore_window_status);
    glutKeyboardFunc(zoom_keys);
    glutSpecialFunc(frame_keys);
    glutPassiveMotionFunc(best_fit_window_cursor);

    glutSetWindow(flattened_window);
    glutDisplayFunc(display_flattened_window);
    glutReshapeFunc(reshape_flattened_window);
    glutWindowStatusFunc(ignore_window_status);
    glutMouseFunc(mouse_flattened_window);
    glutKeyboardFunc(zoom_keys);
    glutSpecialFunc(frame_keys);
    glutPassiveMotionFunc(flattened_window_cursor);

    glutSetWindow(data_window);
    glutDisplayFunc(display_data_window);
    glutReshapeFunc(reshape_data_window);
    glutWindowStatusFunc(data_window_status);
    glutMotionFunc(motion_data_window);
    glutMouseFunc(mouse_data_window);
    glutKeyboardFunc(zoom_keys);
    glutSpecialFunc(frame_keys);
    glutPassiveMotionFunc(data_window_cursor);
}

void open_preview_window(const char* title, unsigned width, unsigned height)
{
    glutInitWindowPosition(preview_place().x, preview_place().y);
    glutInitWindowSize(static_cast<int>(width), static_cast<int>(height));
    preview_window = glutCreateWindow(title);
    glutDisplayFunc(myPreviewDisplayFunc);
    glutCloseFunc(preview_window_closed);
}

void close_preview_window()
{
    if (preview_window != -1) {
        const int window = preview_window;
        preview_window = -1;
        glutDestroyWindow(window);
    }
    preview_buffer.reset();
}
