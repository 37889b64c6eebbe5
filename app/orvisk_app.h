// Program-wide state of the interactive program and the operations its parts
// call on each other. Everything runs on the one GUI thread: GLUT callbacks
// inside glutMainLoop, Tcl traces (hence all setting callbacks) inside calls
// into the interpreter.
#ifndef ORVISK_APP_ORVISK_APP_H
#define ORVISK_APP_ORVISK_APP_H

#include <tcl.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "BCGrid.h"
#include "analysis_types.h"
#include "image_buffer.h"

extern bool verbose;
// The data file, loaded once; null until then. Owns the pipeline's planes.
extern BCGrid* data_grid;
extern unsigned image_width, image_height;
extern unsigned flattened_width, flattened_height;
extern unsigned best_fit_width, best_fit_height;
// GLUT window ids, -1 while a window does not exist.
extern int data_window, flattened_window, best_fit_window, preview_window;
extern std::unique_ptr<image_buffer> data_buffer, flattened_buffer, best_fit_buffer;
extern std::unique_ptr<image_buffer> preview_buffer;
extern Tcl_Interp* interpreter;
// Substrate points, component lists and the levelling source plane.
extern AnalysisState analysis_state;
// Loaded templates in load order (never removed); the preview shows one.
extern std::vector<BCGrid*> templates;
extern BCGrid* preview_template;

// Once-only exit clean-up (also registered with atexit).
void cleanup_at_exit();
// Clean-up, then exit status -1.
[[noreturn]] void exit_after_failure();

// Evaluates a command; on failure prints "Tcl_Eval(<shown>) failed: <result>"
// (shown defaults to the command) and returns false.
bool eval_tcl(const char* command, const char* shown = nullptr);
// Handles every pending Tcl event without waiting.
void process_pending_tcl_events();
// Publishes program-side changes of the linked variables; reports a failure.
void poll_linked_variables();

// The path of the data file shown, as it was given.
extern std::string data_file_path;

// True when a Tcl command or procedure of that name exists.
bool command_exists(const char* name);
// Evaluates the words as one command, each word quoted as a list element.
bool eval_words(std::initializer_list<const char*> words);
// Shows a failure in a dialog of the control window (::orvisk::show_message,
// else tk_messageBox); the console message is the caller's.
void show_error_dialog(const std::string& title, const std::string& text);
// Why a file could not be loaded: the load's reason ("it cannot be opened: No
// such file or directory", "it is cut short: ..."), else that its contents
// were not understood.
std::string why_unreadable(const std::string& reason);
// Distance between neighbouring samples of the data grid in nm (0 without data).
double sample_spacing_x();
double sample_spacing_y();
// Read-outs of the control window: the status line and the height ranges
// (after each pipeline run), the value under the cursor in an image window
// (grid sample gx, gy of the plane that window shows), and the news of a new
// data file. After each pipeline run the cursor read-out is given again for
// the sample last pointed at, so a switch of the shown plane (scan-line
// correction on or off, a new file) shows under a resting mouse too.
enum class CursorView { data, flattened, best_fit };
void publish_data_status();
void publish_cursor_readout(CursorView view, int gx, int gy);
void announce_data_loaded(const char* path);
// True while a matching run or a template cut is going on (their nested event
// loops may deliver a new data file, which must wait).
bool long_operation_running();

// The frames of the movie loaded (0 for an image) and the one shown (from 1).
long movie_frame_count();
long movie_frame_shown();
// Steps the movie shown by `steps` frames (keys of the image windows).
void step_movie_frame(int steps);

// Loading (change callbacks of data_filename, template_filename, template_preview).
void load_data_file(const char* path, void* user_data);

// Windows and drawing.
// Zoom of the data, Flattened and Best Fit windows: n >= 1 shows each sample
// as n x n pixels, n <= -2 shows every |n|-th sample.
extern int image_zoom;
unsigned zoomed_size(unsigned samples);
int grid_x_of_window(int x);
int grid_y_of_window(int y);
// The zoom that fits the image windows on the screen beside the control window.
int zoom_to_fit_screen();
void change_zoom(int steps);
// After a new data file: buffers and windows take the new lattice.
void resize_image_windows();
void create_image_windows();
bool allocate_image_buffers();
void register_window_callbacks();
void open_preview_window(const char* title, unsigned width, unsigned height);
void close_preview_window();
void redisplay_data_window();
void redisplay_flattened_window();
void redisplay_best_fit_window();

// Mouse callbacks.
void mouse_data_window(int button, int state, int x, int y);
void motion_data_window(int x, int y);
void mouse_flattened_window(int button, int state, int x, int y);
bool move_nearest_substrate_point(int gx, int gy);

#endif
