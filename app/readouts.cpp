// What the control window shows about the data: the status line (file,
// lattice, sample spacing, objects found and kept), the height ranges behind
// the colour bar and the threshold in nm, the cursor read-out of the image
// windows, and failures in a dialog. The program only sets Tcl variables in
// the ::orvisk namespace; orvisk.tcl decides how they look.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <unistd.h>

#include "measurements.h"
#include "orvisk_app.h"
#include "render.h"
#include "settings.h"

std::string data_file_path;

namespace {

void set_orvisk_variable(const char* name, const std::string& value)
{
    if (interpreter == nullptr) return;
    const std::string full = std::string("::orvisk::") + name;
    Tcl_SetVar(interpreter, full.c_str(), value.c_str(), TCL_GLOBAL_ONLY);
}

std::string format(const char* pattern, double a, double b)
{
    char text[128];
    std::snprintf(text, sizeof text, pattern, a, b);
    return text;
}

std::string file_name_of(const std::string& path)
{
    const std::string::size_type slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Stored range of a plane ("low high").
std::string stored_range(const char* plane_name)
{
    BCPlane* plane = data_grid != nullptr ? data_grid->getPlaneByName(plane_name) : nullptr;
    if (plane == nullptr) return "";
    return format("%.9g %.9g", plane->minValue(), plane->maxValue());
}

std::string height_units(const BCPlane* plane) { return plane->units().empty() ? std::string("nm") : plane->units(); }

// The sample the mouse last pointed at, and in which window.
struct CursorPlace {
    bool shown = false;
    CursorView view = CursorView::data;
    int gx = 0, gy = 0;
};
CursorPlace last_cursor;

// The plane a window shows now: the data window shows the levelling's source,
// which the scan-line correction switch chooses.
const char* plane_shown_in(CursorView view)
{
    switch (view) {
        case CursorView::flattened:
            return "flat";
        case CursorView::best_fit:
            return "splat";
        case CursorView::data:
            break;
    }
    return analysis_state.source_plane_name.c_str();
}

// The shape of the kept object at a sample, measured once for each label
// between pipeline runs: "" when the sample is of no kept object.
struct ObjectReadout {
    int label = -1;
    std::string text;
} object_readout;

std::string kept_object_text(int gx, int gy)
{
    const BCPlane* labels = data_grid->getPlaneByName("thresholded_components");
    if (labels == nullptr) return "";
    const double value = labels->scaledValue(gx, gy);
    if (!(value >= 0.0)) return "";
    const int label = static_cast<int>(value);
    if (label == object_readout.label) return object_readout.text;
    for (const component_record& kept : analysis_state.kept_components) {
        if (kept.label != label) continue;
        const std::vector<ObjectMeasurement> measured =
            measure_objects(data_grid->getPlaneByName("flat"), labels, {kept},
                            static_cast<Connectivity>(current_pipeline_settings().connectivity));
        if (measured.empty()) return "";
        const ObjectMeasurement& m = measured[0];
        object_readout.label = label;
        object_readout.text = format("; object %.0f: area %.4g nm\u00b2", label, m.area);
        object_readout.text += format(", Feret %.4g \u2013 %.4g nm", m.shape.feret_min, m.shape.feret_max);
        object_readout.text += format(", circularity %.3g, aspect %.3g", m.shape.circularity, m.shape.aspect_ratio);
        return object_readout.text;
    }
    return "";
}

void write_cursor_readout()
{
    BCPlane* plane = last_cursor.shown ? data_grid->getPlaneByName(plane_shown_in(last_cursor.view)) : nullptr;
    const int gx = last_cursor.gx, gy = last_cursor.gy;
    if (plane == nullptr || gx < 0 || gy < 0 || gx >= data_grid->num_x || gy >= data_grid->num_y) {
        set_orvisk_variable("cursor", "");
        return;
    }
    std::string text = format("x %.4g nm (%.0f px)", data_grid->min_x + gx * sample_spacing_x(), gx);
    text += format(", y %.4g nm (%.0f px)", data_grid->min_y + gy * sample_spacing_y(), gy);
    text += format(", height %.6g", plane->scaledValue(gx, gy), 0) + " " + height_units(plane);
    text += kept_object_text(gx, gy);
    set_orvisk_variable("cursor", text);
}

}  // namespace

bool command_exists(const char* name)
{
    if (interpreter == nullptr) return false;
    const std::string command = std::string("info commands ") + name;
    return Tcl_Eval(interpreter, command.c_str()) == TCL_OK && Tcl_GetStringResult(interpreter)[0] != '\0';
}

bool eval_words(std::initializer_list<const char*> words)
{
    std::vector<const char*> list(words);
    char* merged = Tcl_Merge(static_cast<int>(list.size()), list.data());
    const std::string command(merged);
    Tcl_Free(merged);
    return eval_tcl(command.c_str());
}

void show_error_dialog(const std::string& title, const std::string& text)
{
    if (interpreter == nullptr) return;
    if (command_exists("::orvisk::show_message")) {
        eval_words({"::orvisk::show_message", "error", title.c_str(), text.c_str()});
    } else {
        eval_words(
            {"tk_messageBox", "-type", "ok", "-icon", "error", "-title", title.c_str(), "-message", text.c_str()});
    }
}

std::string why_unreadable(const std::string& reason)
{
    if (!reason.empty()) return "it " + reason;
    return "not a height file that Orvisk reads, or damaged";
}

double sample_spacing_x() { return data_grid != nullptr ? sample_spacing_nm(*data_grid) : 0.0; }

double sample_spacing_y()
{
    if (data_grid == nullptr || data_grid->num_y < 2) return 0.0;
    return (data_grid->max_y - data_grid->min_y) / (data_grid->num_y - 1);
}

void publish_data_status()
{
    if (interpreter == nullptr || data_grid == nullptr) return;
    std::string status = file_name_of(data_file_path);
    if (movie_frame_count() > 0)
        status += format(", frame %.0f of %.0f", static_cast<double>(movie_frame_shown()),
                         static_cast<double>(movie_frame_count()));
    status += format(" \u2014 %.0f \u00d7 %.0f samples", data_grid->num_x, data_grid->num_y);
    status += format(", %.4g \u00d7 %.4g nm per pixel", sample_spacing_x(), sample_spacing_y());
    status += format(" \u2014 %.0f objects found, %.0f kept", static_cast<double>(analysis_state.component_list.size()),
                     static_cast<double>(analysis_state.kept_components.size()));
    set_orvisk_variable("status", status);
    set_orvisk_variable("flat_range", stored_range("flat"));
    object_readout = ObjectReadout();  // the objects may have changed
    if (last_cursor.shown) write_cursor_readout();
}

void publish_cursor_readout(CursorView view, int gx, int gy)
{
    last_cursor = {true, view, gx, gy};
    if (interpreter == nullptr || data_grid == nullptr) return;
    write_cursor_readout();
}

void announce_data_loaded(const char* path)
{
    if (command_exists("::orvisk::data_loaded")) eval_words({"::orvisk::data_loaded", path});
    // The frame slider spans the movie's frames (none for an image).
    const std::string frames = std::to_string(movie_frame_count());
    if (command_exists("::orvisk::movie_frames")) eval_words({"::orvisk::movie_frames", frames.c_str()});
}
