// The Tcl side of the two long operations that run inside a callback: the
// matching run (change callback of savefilename) and the template cut (left
// click in the Flattened window). Both keep the control window alive by
// handling pending Tcl events between objects and templates.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "Tclvar.h"
#include "callbacks.h"
#include "matching.h"
#include "orvisk_app.h"
#include "settings.h"
#include "template_cut.h"
#include "template_hosts.h"

namespace {

class TclMatchingHost : public MatchingHost {
public:
    void set_component_progress(int id, int count) override
    {
        comp_id = id;
        comp_count = count;
    }
    void set_template_progress(int id, int count) override
    {
        temp_id = id;
        temp_count = count;
    }
    void publish_progress() override { poll_linked_variables(); }
    void process_pending_events() override { process_pending_tcl_events(); }
    bool cancel_requested() override { return save_cancel != 0; }
    double pixel_step() override { return ::pixel_step; }
    double angle_step() override { return ::angle_step; }
    bool refine() override { return ::refine != 0; }
    // A size range the control window holds that is no range matches at the one size 1.
    MatchScoring scoring() override { return match_scoring(current_pipeline_settings()); }
    bool track_progress() override { return eval_tcl("track_progress"); }
    bool done_tracking_progress() override { return eval_tcl("done_tracking_progress"); }
    void reset_save() override { save = 0; }
    void rerun_pipeline() override { calculate_all(0, nullptr); }
    void fatal_exit() override { exit_after_failure(); }
    bool verbose() const override { return ::verbose; }
    void show_failure(const std::string& text) override { show_error_dialog("Report", text); }
    // Objects are fitted ahead on every processor while the run yields to Tk.
    unsigned matching_threads() const override { return std::max(1u, std::thread::hardware_concurrency()); }
};

class TclTemplateHost : public TemplateHost {
public:
    bool ask_for_file_name() override { return eval_tcl("ask_user_for_save_template_filename"); }
    void process_pending_events() override { process_pending_tcl_events(); }
    bool publish_variables() override { return Tclvar_mainloop() == 0; }
    bool quit_requested() override { return quit != 0; }
    void clear_quit() override { quit = 0; }
    std::string file_name() override
    {
        // The selector keeps only the first 127 bytes of a text; the path is
        // read whole from Tcl so that a long path is not cut short.
        const char* full = Tcl_GetVar(interpreter, "save_template_filename", TCL_GLOBAL_ONLY);
        return full != nullptr ? std::string(full) : std::string(save_template_filename.value());
    }
    void load_template(const char* path) override { load_template_file(path, nullptr); }
    void fatal_exit() override { exit_after_failure(); }
    void show_failure(const std::string& text) override { show_error_dialog("Template", text); }
};

// Number of long operations under way (a template cut may be asked for from
// inside a matching run's event processing).
int long_operations = 0;

struct LongOperation {
    LongOperation() { ++long_operations; }
    ~LongOperation() { --long_operations; }
    LongOperation(const LongOperation&) = delete;
    LongOperation& operator=(const LongOperation&) = delete;
};

// A template whose pixel size does not fit the data's, or steps that make the
// search very long, would hold the program for hours: the user is asked first.
bool user_accepts_implausible_run()
{
    if (data_grid == nullptr) return true;
    const std::string reason = implausible_matching(*data_grid, templates, analysis_state.kept_components.size(),
                                                    ::pixel_step, ::angle_step);
    if (reason.empty()) return true;
    Tcl_SetVar(interpreter, "matching_doubt", (reason + ". Run the matching all the same?").c_str(), TCL_GLOBAL_ONLY);
    if (Tcl_Eval(interpreter,
                 "tk_messageBox -parent . -type yesno -icon warning "
                 "-title {Long matching run} -message $matching_doubt") != TCL_OK)
        return false;
    return std::string(Tcl_GetStringResult(interpreter)) == "yes";
}

}  // namespace

bool long_operation_running() { return long_operations > 0; }

void write_matching_report(const char* path, void*)
{
    const LongOperation running;
    if (path != nullptr && path[0] != '\0' && !user_accepts_implausible_run()) {
        save = 0;
        return;
    }
    TclMatchingHost host;
    write_matching_report(path, data_grid, analysis_state, templates, host);
}

bool make_template_from_component_at(int x, int y)
{
    const LongOperation running;
    TclTemplateHost host;
    return make_template_from_component_at(x, y, data_grid, host);
}
