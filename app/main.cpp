// orvisk [-v] [datafile]: the interactive program. Start-up, the wait for a
// data file, the GLUT main loop with its idle poll of the Tcl side, and the
// once-only exit clean-up.
#include <GL/freeglut.h>
#include <magick/MagickCore.h>
#include <tk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Tclvar.h"
#include "Tclvar_widgets.h"
#include "callbacks.h"
#include "format_filters.h"
#include "orvisk_app.h"
#include "pipeline.h"
#include "settings.h"

bool verbose = false;
BCGrid* data_grid = nullptr;
unsigned image_width = 640, image_height = 480;
unsigned flattened_width = 512, flattened_height = 512;
unsigned best_fit_width = 0, best_fit_height = 0;
int data_window = -1, flattened_window = -1, best_fit_window = -1, preview_window = -1;
std::unique_ptr<image_buffer> data_buffer, flattened_buffer, best_fit_buffer;
std::unique_ptr<image_buffer> preview_buffer;
const char* const version_string = "01.04";
Tcl_Interp* interpreter = nullptr;
AnalysisState analysis_state;
std::vector<BCGrid*> templates;
BCGrid* preview_template = nullptr;

namespace {

bool cleaned_up = false;

[[noreturn]] void print_usage(const char* program_name)
{
    fprintf(stderr, "Usage: %s [-v] [-maxwindow size] [datafile]\n", program_name);
    fprintf(stderr, "     -v: Verbose mode, print out lots of info along the way\n");
    fprintf(stderr, "     datafile: Names of zero or one data files to load\n");
    exit(-1);
}

// The control scripts are installed beside the program; a program run from
// elsewhere (a build tree without them) looks in the current directory.
std::string script_path(const char* file_name)
{
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = '\0';
        std::string dir(exe);
        const std::string::size_type slash = dir.rfind('/');
        if (slash != std::string::npos) {
            const std::string candidate = dir.substr(0, slash + 1) + file_name;
            if (access(candidate.c_str(), R_OK) == 0) return candidate;
        }
    }
    return file_name;
}

// "source <path>" with the path as one list-quoted word, so that spaces,
// brackets or dollar signs in the installation directory stay plain text.
std::string source_command(const char* file_name)
{
    const std::string path = script_path(file_name);
    const char* words[] = {"source", path.c_str()};
    char* merged = Tcl_Merge(2, words);
    std::string command(merged);
    Tcl_Free(merged);
    return command;
}

void idle_poll()
{
    process_pending_tcl_events();
    poll_linked_variables();
    usleep(10000);
    if (quit != 0) {
        cleanup_at_exit();
        exit(0);
    }
}

}  // namespace

void cleanup_at_exit()
{
    if (cleaned_up) return;
    cleaned_up = true;
    fputs("Cleanly ", stdout);
    fputs("Exiting\n", stdout);
    fflush(stdout);
    data_buffer.reset();
    flattened_buffer.reset();
    best_fit_buffer.reset();
    preview_buffer.reset();
}

void exit_after_failure()
{
    cleanup_at_exit();
    exit(-1);
}

bool eval_tcl(const char* command, const char* shown)
{
    if (Tcl_Eval(interpreter, command) == TCL_OK) return true;
    fprintf(stderr, "Tcl_Eval(%s) failed: %s\n", shown ? shown : command,
            Tcl_GetStringResult(interpreter));
    return false;
}

void process_pending_tcl_events()
{
    while (Tcl_DoOneEvent(TCL_DONT_WAIT) != 0) {
    }
}

void poll_linked_variables()
{
    if (Tclvar_mainloop() != 0) fprintf(stderr, "Tclvar Mainloop failed\n");
}

int main(int argc, char** argv)
{
    MagickCoreGenesis(argv[0], MagickFalse);

    int data_file_count = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-v") == 0) {
            verbose = true;
        } else if (argv[i][0] == '-') {
            print_usage(argv[0]);
        } else {
            if (data_file_count == 0) load_data_file(argv[i], nullptr);
            ++data_file_count;
        }
    }
    if (data_file_count > 1) print_usage(argv[0]);

    atexit(cleanup_at_exit);

    Tcl_FindExecutable(argv[0]);
    interpreter = Tcl_CreateInterp();
    if (Tcl_Init(interpreter) == TCL_ERROR) {
        fprintf(stderr, "Tcl_Init failed: %s\n", Tcl_GetStringResult(interpreter));
        return -1;
    }
    if (Tk_Init(interpreter) == TCL_ERROR) {
        fprintf(stderr, "Tk_Init failed: %s\n", Tcl_GetStringResult(interpreter));
        return -1;
    }
    if (Tk_MainWindow(interpreter) == nullptr) {
        fprintf(stderr, "%s\n", Tcl_GetStringResult(interpreter));
        return -1;
    }

    // The thank-you button only changes its text: this build sends nothing
    // over the network.
    const std::string startup_commands[] = {
        source_command("vell_widgets.tcl"),
        std::string("label .versionlabel -text Orvisk_v:") + version_string,
        "pack .versionlabel",
        "package require http",
        "set thanks_text {Say Thank You!}",
        "button .thankyouware -textvariable thanks_text"
        " -command {set thanks_text {Paid for by Velbrant}}",
        "pack .thankyouware",
        height_formats_command(),
        source_command("orvisk.tcl"),
    };
    for (const std::string& command : startup_commands) {
        if (!eval_tcl(command.c_str())) return -1;
    }

    if (Tclvar_init(interpreter) != 0) {
        fprintf(stderr, "Can't do init!\n");
        return -1;
    }
    if (!eval_tcl("wm geometry . +10+10")) return -1;

    Tclvar_selector data_filename("data_filename", nullptr, nullptr, "", load_data_file, nullptr);

    if (data_grid == nullptr) {
        if (!eval_tcl("ask_user_for_data_filename")) exit_after_failure();
        do {
            process_pending_tcl_events();
            poll_linked_variables();
        } while (data_grid == nullptr && quit == 0);
        if (quit != 0) {
            cleanup_at_exit();
            exit(0);
        }
    }

    flattened_width = best_fit_width = image_width;
    flattened_height = best_fit_height = image_height;
    analysis_state.substrate_points = seed_substrate_points(image_width, image_height);

    template_preview.setCallback(show_template_preview, nullptr);

    glutInit(&argc, argv);
    glutInitDisplayMode(GLUT_RGBA | GLUT_DOUBLE | GLUT_DEPTH);
    create_image_windows();
    if (!allocate_image_buffers()) exit_after_failure();

    calculate_all(0, nullptr);

    register_window_callbacks();
    glutIdleFunc(idle_poll);
    glutMainLoop();

    cleanup_at_exit();
    return 0;
}
