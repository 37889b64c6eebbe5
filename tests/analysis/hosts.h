// Hosts for the matching run and the template cut that record what the run
// asks of them, for the tests.
#ifndef ORVISK_TESTS_ANALYSIS_HOSTS_H
#define ORVISK_TESTS_ANALYSIS_HOSTS_H

#include <functional>
#include <string>
#include <vector>

#include "Topo/TopoFile.h"
#include "matching.h"
#include "template_cut.h"

// The fields set the answers the run will get, and calls keeps what it did in order. Only methods
// that push to calls leave a trace; the plain queries do not.
struct RecordingMatchingHost : MatchingHost {
    std::vector<std::string> calls;
    int comp_id = 0, comp_count = 0, temp_id = 0, temp_count = 0;
    int cancel_at_component = 0;  // cancel when this comp_id is reached (0: never)
    double pixel = 5.0, angle = 10.0;
    bool refining = false;
    bool track_ok = true, done_ok = true, verbose_flag = false;
    unsigned threads = 1;
    bool in_place = false;
    std::function<void()> on_events;

    bool report_in_place() const override { return in_place; }

    void set_component_progress(int id, int count) override
    {
        // cancel_requested() reads this id, so a cancel can take effect only after the run has
        // reported its progress.
        comp_id = id;
        comp_count = count;
        calls.push_back("component " + std::to_string(id) + "/" + std::to_string(count));
    }
    void set_template_progress(int id, int count) override
    {
        temp_id = id;
        temp_count = count;
        calls.push_back("template " + std::to_string(id) + "/" + std::to_string(count));
    }
    void publish_progress() override { calls.push_back("publish"); }
    void process_pending_events() override
    {
        calls.push_back("events");
        // The hook runs in the middle of a run, so a test can change the host's answers at that
        // point.
        if (on_events) on_events();
    }
    // With cancel_at_component 3 this is false for components 1 and 2 and stays true from 3 on.
    bool cancel_requested() override { return cancel_at_component != 0 && comp_id >= cancel_at_component; }
    double pixel_step() override { return pixel; }
    double angle_step() override { return angle; }
    bool refine() override { return refining; }
    bool track_progress() override
    {
        calls.push_back("track_progress");
        // Set track_ok to false to see how the run reacts when tracking cannot start.
        return track_ok;
    }
    bool done_tracking_progress() override
    {
        calls.push_back("done_tracking_progress");
        return done_ok;
    }
    void reset_save() override { calls.push_back("save=0"); }
    void rerun_pipeline() override { calls.push_back("pipeline"); }
    // Only records the call and returns, so the code under test carries on after it.
    void fatal_exit() override { calls.push_back("fatal"); }
    bool verbose() const override { return verbose_flag; }
    unsigned matching_threads() const override { return threads; }
    MatchScoring scores;
    MatchScoring scoring() override { return scores; }

    bool called(const std::string& what) const
    {
        // Matches a whole entry: "component 1/3" is found, "component" alone is not.
        for (const auto& c : calls)
            if (c == what) return true;
        return false;
    }
};

// Answers the file-name request with `path` (or with quit), loads written
// templates through the grid loader into `templates` (owned by the caller).
struct RecordingTemplateHost : TemplateHost {
    std::string path;
    bool answer_quit = false;
    bool ask_ok = true;
    bool quit = false;
    std::vector<std::string> calls;
    std::vector<BCGrid*>* templates = nullptr;
    std::function<void()> on_events;

    bool ask_for_file_name() override
    {
        calls.push_back("ask");
        // The quit flag and the return value are independent, so a test can combine a quit with a
        // successful request.
        if (answer_quit) quit = true;
        return ask_ok;
    }
    void process_pending_events() override
    {
        calls.push_back("events");
        if (on_events) on_events();
    }
    bool publish_variables() override
    {
        calls.push_back("publish");
        return true;
    }
    bool quit_requested() override { return quit; }
    // Leaves no entry in calls; a test sees it only through the quit flag.
    void clear_quit() override { quit = false; }
    std::string file_name() override { return path; }
    void load_template(const char* file) override
    {
        calls.push_back(std::string("load ") + file);
        // Without a target vector the load is recorded but no file is read.
        if (templates == nullptr) return;
        TopoFile topo;
        auto* grid = new BCGrid();
        // loadFile signals success by returning the grid itself. After any other result the grid
        // is deleted here, and the vector stays as it was.
        if (grid->loadFile(file, topo) != grid) {
            delete grid;
            return;
        }
        // The plane is named after the file without its directory, so tests can look for it
        // whatever folder they write to.
        grid->firstPlane()->setName(baseName(file));
        // The vector holds raw pointers, so from here on the test has to delete the grid.
        templates->push_back(grid);
    }
    void fatal_exit() override { calls.push_back("fatal"); }
};

#endif
