// Builds the control window as the program does at start-up: the widget script, the version
// label and the thank-you button, the application script, then the settings attached with
// Tclvar_init, and the script's wording of the program's widgets. The thank-you button only changes its text here (no network in tests).
#ifndef ORVISK_TESTS_CONTROL_WINDOW_SUPPORT_H
#define ORVISK_TESTS_CONTROL_WINDOW_SUPPORT_H

#include <tcl.h>

#include <cstdio>
#include <string>

#include "Tclvar.h"
#include "format_filters.h"
#include "orvisk_version.h"

// Runs the start-up commands; `before_init` is evaluated after the scripts and before
// Tclvar_init (tests use it to play a script that presets variables). False on any failure.
inline bool start_control_window(Tcl_Interp* interp, const std::string& scripts_dir,
                                 const std::string& before_init = "")
{
    const std::string commands[] = {
        "source {" + scripts_dir + "/vell_widgets.tcl}",
        "label .versionlabel -text Orvisk_v:" ORVISK_VERSION,
        "pack .versionlabel",
        "package require http",
        "set thanks_text {Say Thank You!}",
        "button .thankyouware -textvariable thanks_text -command {set thanks_text {Paid for by "
        "Velbrant}}",
        "pack .thankyouware",
        height_formats_command(),
        "source {" + scripts_dir + "/orvisk.tcl}",
        before_init,
    };
    for (const std::string& command : commands) {
        if (Tcl_EvalEx(interp, command.c_str(), -1, TCL_EVAL_GLOBAL) != TCL_OK) {
            std::fprintf(stderr, "Tcl_Eval(%s) failed: %s\n", command.c_str(), Tcl_GetStringResult(interp));
            return false;
        }
    }
    if (Tclvar_init(interp) != 0) {
        std::fprintf(stderr, "Can't do init!\n");
        return false;
    }
    return Tcl_Eval(interp, "::orvisk::controls_attached") == TCL_OK &&
           Tcl_Eval(interp, "wm geometry . +10+10") == TCL_OK;
}

#endif
