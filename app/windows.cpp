// The image windows: the data window (levelling source and substrate
// crosses), "Flattened" (segmentation colour code), "Best Fit" (the matching
// run's fits, optionally numbered) and the template preview. Each display
// recomputes its buffer from the planes and draws it with glDrawPixels in
// OpenGL's default normalised coordinates; redraw requests are coalesced.
#include <GL/freeglut.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "orvisk_app.h"
#include "render.h"
#include "settings.h"

namespace {

bool data_redisplay_pending = false;
bool flattened_redisplay_pending = false;
bool best_fit_redisplay_pending = false;

void draw_buffer(const image_buffer& buffer)
{
    glRasterPos2f(-1, -1);
    glDrawPixels(static_cast<GLsizei>(buffer.width), static_cast<GLsizei>(buffer.height), GL_RGBA,
                 GL_UNSIGNED_BYTE, buffer.pixels.get());
}

void draw_plane_grey(BCPlane* plane, image_buffer* buffer)
{
    if (plane == nullptr || buffer == nullptr || !buffer->pixels) return;
    fill_plane_grey(plane, *buffer);
    draw_buffer(*buffer);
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

BCPlane* data_plane(const char* name)
{
    return data_grid != nullptr ? data_grid->getPlaneByName(name) : nullptr;
}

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
    if (data_grid != nullptr) {
        draw_plane_grey(data_plane(analysis_state.source_plane_name.c_str()), data_buffer.get());
    }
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
    if (analysis_state.substrate_points.size() == 3 && flat && mask && labels &&
        flattened_buffer && flattened_buffer->pixels) {
        fill_flattened_colours(flat, mask, labels, *flattened_buffer);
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
                      static_cast<float>((c.y - 7) / (best_fit_height - 1.0) * 2 - 1),
                      text.c_str());
        }
    }
    end_frame("myDataDisplayFunc");
    best_fit_redisplay_pending = false;
}

void myPreviewDisplayFunc()
{
    begin_frame();
    if (preview_template != nullptr && preview_buffer) {
        draw_plane_grey(preview_template->firstPlane(), preview_buffer.get());
    }
    end_frame("myPreviewDisplayFunc");
}

void reshape_data_window(int, int)
{
    glutReshapeWindow(static_cast<int>(image_width), static_cast<int>(image_height));
    redisplay_data_window();
}

void reshape_flattened_window(int, int)
{
    glutReshapeWindow(static_cast<int>(flattened_width), static_cast<int>(flattened_height));
    redisplay_flattened_window();
}

void reshape_best_fit_window(int, int)
{
    glutReshapeWindow(static_cast<int>(best_fit_width), static_cast<int>(best_fit_height));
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

void redisplay_data_window()
{
    request_redisplay(data_window, data_redisplay_pending);
}

void redisplay_flattened_window()
{
    request_redisplay(flattened_window, flattened_redisplay_pending);
}

void redisplay_best_fit_window()
{
    request_redisplay(best_fit_window, best_fit_redisplay_pending);
}

void create_image_windows()
{
    glutSetOption(GLUT_ACTION_ON_WINDOW_CLOSE, GLUT_ACTION_CONTINUE_EXECUTION);
    data_window =
        create_window("Original or Substrate-Fit Image", 175, 10, image_width, image_height);
    flattened_window = create_window("Flattened", static_cast<int>(image_width) + 190, 10,
                                     flattened_width, flattened_height);
    best_fit_window = create_window("Best Fit", static_cast<int>(image_width) + 190,
                                    static_cast<int>(image_height) + 70, best_fit_width,
                                    best_fit_height);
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

    glutSetWindow(flattened_window);
    glutDisplayFunc(display_flattened_window);
    glutReshapeFunc(reshape_flattened_window);
    glutWindowStatusFunc(ignore_window_status);
    glutMouseFunc(mouse_flattened_window);

    glutSetWindow(data_window);
    glutDisplayFunc(display_data_window);
    glutReshapeFunc(reshape_data_window);
    glutWindowStatusFunc(data_window_status);
    glutMotionFunc(motion_data_window);
    glutMouseFunc(mouse_data_window);
}

void open_preview_window(const char* title, unsigned width, unsigned height)
{
    glutInitWindowPosition(175, static_cast<int>(image_height) + 70);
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
