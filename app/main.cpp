// orvisk [-v] [datafile]: the interactive program. Start-up, the wait for a
// data file, the GLUT main loop with its idle poll of the Tcl side, and the
// once-only exit clean-up. --help and --version answer before anything starts.
#include <GL/freeglut.h>
#include <magick/MagickCore.h>
#include <tk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "BCPlane.h"
#include "ReaderKit.h"
#include "Tclvar.h"
#include "Tclvar_widgets.h"
#include "callbacks.h"
#include "format_filters.h"
#include "orvisk_app.h"
#include "orvisk_version.h"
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
const char* const version_string = ORVISK_VERSION;
Tcl_Interp* interpreter = nullptr;
AnalysisState analysis_state;
std::vector<BCGrid*> templates;
BCGrid* preview_template = nullptr;

namespace {

bool cleaned_up = false;

// The wait for a data file sleeps in Tcl until an event comes (a dialog, a
// click, a script's timer), so it answers at once; this bounds the time
// between two polls of the linked variables. Waking more often costs the
// notifier thread measurable processor time.
constexpr int kWaitPollMs = 100;

[[noreturn]] void print_usage(const char* program_name)
{
    fprintf(stderr, "Usage: %s [-v] [-maxwindow size] [datafile]\n", program_name);
    fprintf(stderr, "     -v: Verbose mode, print out lots of info along the way\n");
    fprintf(stderr, "     datafile: Names of zero or one data files to load\n");
    exit(-1);
}

const char* base_name(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

void print_help(const char* program)
{
    printf(
        "Usage: %s [-v] [datafile]\n"
        "The interactive program of Orvisk: a Tk control window and the OpenGL image\n"
        "windows of one height file (the data, Flattened and Best Fit windows). Without\n"
        "a datafile the control window asks for one.\n"
        "\n"
        "  -v         verbose mode: print what is read and saved\n"
        "  --help     print this text and exit\n"
        "  --version  print the version and exit\n"
        "\n"
        "Any other argument beginning with '-', or a second datafile, prints the usage\n"
        "text and ends the program with exit status 255.\n"
        "\n"
        "The control scripts vell_widgets.tcl and orvisk.tcl are looked for beside the\n"
        "program, then in %s relative to the program's folder, then in the\n"
        "current directory.\n",
        program, ORVISK_DATA_FROM_BIN);
}

// --help and --version answer wherever they stand, before any file is read.
void answer_help_or_version(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            print_help(base_name(argv[0]));
            exit(0);
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            printf("%s %s\n", base_name(argv[0]), version_string);
            exit(0);
        }
    }
}

// The folders searched for the control scripts before the current directory:
// the program's own (a build tree keeps copies there), then the installed data
// folder, found relative to the program so that an installed tree can move.
std::vector<std::string> script_folders()
{
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return {};
    const std::filesystem::path dir =
        std::filesystem::path(std::string(exe, static_cast<std::size_t>(n))).parent_path();
    return {dir.string(), (dir / ORVISK_DATA_FROM_BIN).lexically_normal().string()};
}

std::string script_path(const char* file_name)
{
    for (const std::string& folder : script_folders()) {
        const std::string candidate = folder + "/" + file_name;
        if (access(candidate.c_str(), R_OK) == 0) return candidate;
    }
    return file_name;
}

// After a failed "source": names every place searched when the script is in none.
void report_missing_script(const char* file_name)
{
    if (script_path(file_name) != file_name || access(file_name, R_OK) == 0) return;
    std::string places;
    for (const std::string& folder : script_folders()) places += folder + ", ";
    char cwd[4096];
    places += getcwd(cwd, sizeof cwd) != nullptr ? std::string("the current directory ") + cwd
                                                 : std::string("the current directory");
    fprintf(stderr, "orvisk: %s not found; looked in %s\n", file_name, places.c_str());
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

// The program cannot go on without a plane it asked for.
static void exit_without_plane()
{
    readerkit::say("BCPlane::BCPlane(): new failed!\n");
    exit(-1);
}

void exit_after_failure()
{
    cleanup_at_exit();
    exit(-1);
}

bool eval_tcl(const char* command, const char* shown)
{
    if (Tcl_Eval(interpreter, command) == TCL_OK) return true;
    fprintf(stderr, "Tcl_Eval(%s) failed: %s\n", shown ? shown : command, Tcl_GetStringResult(interpreter));
    return false;
}

void process_pending_tcl_events()
{
    while (Tcl_DoOneEvent(TCL_DONT_WAIT) != 0) {}
}

void poll_linked_variables()
{
    if (Tclvar_mainloop() != 0) fprintf(stderr, "Tclvar Mainloop failed\n");
}

int main(int argc, char** argv)
{
    answer_help_or_version(argc, argv);
    setPlaneAllocationFailureHandler(exit_without_plane);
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
    const struct {
        std::string command;
        const char* script;  // the script it sources, if any
    } startup_commands[] = {
        {source_command("vell_widgets.tcl"), "vell_widgets.tcl"},
        {std::string("label .versionlabel -text Orvisk_v:") + version_string, nullptr},
        {"pack .versionlabel", nullptr},
        {"package require http", nullptr},
        {"set thanks_text {Say Thank You!}", nullptr},
        {"button .thankyouware -textvariable thanks_text"
         " -command {set thanks_text {Paid for by Velbrant}}",
         nullptr},
        {"pack .thankyouware", nullptr},
        {height_formats_command(), nullptr},
        {source_command("orvisk.tcl"), "orvisk.tcl"},
    };
    for (const auto& startup : startup_commands) {
        if (!eval_tcl(startup.command.c_str())) {
            if (startup.script != nullptr) report_missing_script(startup.script);
            return -1;
        }
    }

    if (Tclvar_init(interpreter) != 0) {
        fprintf(stderr, "Can't do init!\n");
        return -1;
    }
    // The script words the program's widgets now that they exist.
    if (command_exists("::orvisk::controls_attached") && !eval_tcl("::orvisk::controls_attached")) {
        return -1;
    }
    if (!eval_tcl("wm geometry . +10+10")) return -1;

    Tclvar_selector data_filename("data_filename", nullptr, nullptr, "", load_data_file, nullptr);

    if (data_grid != nullptr) announce_data_loaded(data_file_path.c_str());
    if (data_grid == nullptr) {
        if (!eval_tcl("ask_user_for_data_filename")) exit_after_failure();
        do {
            Tcl_TimerToken wake_up = Tcl_CreateTimerHandler(
                kWaitPollMs, [](ClientData) {}, nullptr);
            Tcl_DoOneEvent(0);
            Tcl_DeleteTimerHandler(wake_up);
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
    image_zoom = zoom_to_fit_screen();
    create_image_windows();
    if (!allocate_image_buffers()) exit_after_failure();

    calculate_all(0, nullptr);

    register_window_callbacks();
    glutIdleFunc(idle_poll);
    glutMainLoop();

    cleanup_at_exit();
    return 0;
}
