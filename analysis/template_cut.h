// Cutting a kept object out of the levelled heights as a "KVLA" template file,
// which is then loaded as a template.
#ifndef ORVISK_ANALYSIS_TEMPLATE_CUT_H
#define ORVISK_ANALYSIS_TEMPLATE_CUT_H

#include <string>

#include "BCGrid.h"

class TemplateHost {
public:
    virtual ~TemplateHost() = default;

    // Asks the user for the output file name (ask_user_for_save_template_filename).
    // On failure the host prints its own "Tcl_Eval(%s) failed: %s\n" line and
    // returns false; the cut then ends the program through fatal_exit.
    virtual bool ask_for_file_name() = 0;
    // Handles every pending event without waiting.
    virtual void process_pending_events() = 0;
    // Publishes the linked variables (Tclvar_mainloop); false on failure.
    virtual bool publish_variables() = 0;
    // The cancel answer of the file dialogue (quit), and its reset to 0.
    virtual bool quit_requested() = 0;
    virtual void clear_quit() = 0;
    // The chosen path (save_template_filename).
    virtual std::string file_name() = 0;
    // Loads the written file as a template (load_template_file), which also
    // re-runs the pipeline.
    virtual void load_template(const char* path) = 0;
    // Runs the exit clean-up and ends the program with status -1. A host that
    // returns (a test) makes the cut return false.
    virtual void fatal_exit() = 0;
    // Shows a failure to the user besides its console line (the interactive
    // program opens a dialog).
    virtual void show_failure(const std::string& text) { (void)text; }
};

// Makes a template of the kept object under sample (x, y) of the data grid.
// True when the file was written and loaded.
bool make_template_from_component_at(int x, int y, BCGrid* grid, TemplateHost& host);

#endif
