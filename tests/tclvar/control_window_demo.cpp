// Shows the control window with every setting at its default, for screenshots and for trying the
// scripts by hand: control_window_demo SCRIPTS_DIR [SECONDS [SCRIPT]]. SCRIPT is Tcl evaluated
// once the window is up (for example "track_progress" to show the progress of a run). Prints the
// X id of the main window once it is on screen, then services events until Quit or until SECONDS
// have passed.
#include <tcl.h>
#include <tk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "callbacks.h"
#include "control_window_support.h"
#include "settings.h"

void calculate_all(float, void*) {}

void show_frame(float, void*) {}

void load_template_file(const char* path, void*) { std::fprintf(stderr, "load_template_file(%s)\n", path); }

void show_template_preview(const char* name, void*) { std::fprintf(stderr, "show_template_preview(%s)\n", name); }

void write_matching_report(const char* path, void*) { std::fprintf(stderr, "write_matching_report(%s)\n", path); }

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "Usage: %s scripts_dir [seconds]\n", argv[0]);
        return 2;
    }
    const double seconds = argc > 2 ? std::atof(argv[2]) : 30.0;
    Tcl_FindExecutable(argv[0]);
    Tcl_Interp* interp = Tcl_CreateInterp();
    if (Tcl_Init(interp) != TCL_OK || Tk_Init(interp) != TCL_OK) {
        std::fprintf(stderr, "%s\n", Tcl_GetStringResult(interp));
        return 1;
    }
    if (!start_control_window(interp, argv[1])) {
        return 1;
    }
    if (argc > 3 && Tcl_Eval(interp, argv[3]) != TCL_OK) {
        std::fprintf(stderr, "Tcl_Eval(%s) failed: %s\n", argv[3], Tcl_GetStringResult(interp));
    }
    Tcl_Eval(interp, "update");
    Tcl_Eval(interp, "winfo id .");
    std::printf("%s\n", Tcl_GetStringResult(interp));
    std::fflush(stdout);

    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (quit == 0 && std::chrono::steady_clock::now() < end) {
        while (Tcl_DoOneEvent(TCL_DONT_WAIT) != 0) {}
        Tclvar_mainloop();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}
