// Loading the data file and templates (any number), and the template preview
// window. A new data file replaces the shown one in place: planes, substrate
// points, window sizes; the templates stay. A file that cannot be read leaves
// everything as it was and says why in a dialog.
#include <tcl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "Asd.h"
#include "Topo/TopoFile.h"
#include "callbacks.h"
#include "loading.h"
#include "orvisk_app.h"
#include "pipeline.h"
#include "settings.h"

namespace {

// Loads any supported height file into a new grid; null when unreadable, and
// then `reason` says why when the readers know. The readers' messages go to
// the console.
BCGrid* load_grid(const char* path, std::string& reason)
{
    TopoFile topo;
    BCGrid* grid = new BCGrid();
    const GridLoadResult result = grid->load(path, topo);
    readerkit::Messages console;
    result.messages.passTo(console);
    reason = result.reason();
    if (result.grid != grid) delete grid;
    return result.grid;
}

// Tcl holds texts as UTF-8 and gives a file name whose bytes are not valid in
// the system's encoding one character per stray byte: such a name goes back
// to the system in that encoding, or byte for byte when only that names a file.
std::string system_path(const char* tcl_text)
{
    auto convert = [tcl_text](Tcl_Encoding encoding) {
        Tcl_DString native;
        Tcl_UtfToExternalDString(encoding, tcl_text, -1, &native);
        std::string path(Tcl_DStringValue(&native), static_cast<std::size_t>(Tcl_DStringLength(&native)));
        Tcl_DStringFree(&native);
        return path;
    };
    const std::string path = convert(nullptr);
    if (access(path.c_str(), F_OK) == 0) return path;
    Tcl_Encoding bytes = Tcl_GetEncoding(nullptr, "iso8859-1");
    if (bytes == nullptr) return path;
    const std::string byte_path = convert(bytes);
    Tcl_FreeEncoding(bytes);
    return access(byte_path.c_str(), F_OK) == 0 ? byte_path : path;
}

// The movie of the data file, open for its other frames; null for an image.
std::unique_ptr<AsdMovie> data_movie;
long shown_frame = 0;  // from 0

std::unique_ptr<AsdMovie> open_movie(const std::string& path)
{
    if (!hasAsdExtension(path.c_str())) return nullptr;
    {
        readerkit::FileHandle file = readerkit::openForReading(path.c_str());
        if (!file || !isAsdStream(file.get())) return nullptr;
    }
    readerkit::Messages quiet(readerkit::Messages::Mode::Collect);
    return AsdMovie::open(path.c_str(), quiet);
}

}  // namespace

long movie_frame_count() { return data_movie ? data_movie->frames() : 0; }

long movie_frame_shown() { return shown_frame + 1; }

void step_movie_frame(int steps)
{
    if (!data_movie) return;
    frame = static_cast<float>(std::clamp(shown_frame + 1 + steps, 1L, data_movie->frames()));
    // The poll hands the value to Tcl, whose write runs show_frame.
}

void show_frame(float value, void*)
{
    if (!data_movie || data_grid == nullptr) {
        if (value != 1.0f) frame = 1.0f;
        return;
    }
    const long count = data_movie->frames();
    const double wanted =
        std::isfinite(value) ? std::clamp<double>(std::round(value), 1.0, static_cast<double>(count)) : 1.0;
    const long index = static_cast<long>(wanted) - 1;
    if (static_cast<double>(value) != wanted) frame = static_cast<float>(wanted);  // the slider shows the frame taken
    if (index == shown_frame) return;
    if (long_operation_running()) {
        // The matching run works on the frame shown; the slider goes back to it.
        frame = static_cast<float>(shown_frame + 1);
        return;
    }
    auto grid = std::make_unique<BCGrid>();
    readerkit::Messages said(readerkit::Messages::Mode::Collect);
    int failed;
    {
        BCGrid::MessagesTo into(*grid, said);
        failed = data_movie->readFrame(index, *grid);
    }
    if (failed != 0 || grid->firstPlane() == nullptr) {
        fprintf(stderr, "Can't read frame %ld of %s\n", index + 1, data_file_path.c_str());
        frame = static_cast<float>(shown_frame + 1);
        return;
    }
    prepare_data_planes(*grid);
    BCGrid* previous = data_grid;
    data_grid = grid.release();
    delete previous;
    shown_frame = index;
    if (verbose) fprintf(stderr, "Showing frame %ld of %ld\n", index + 1, count);
    calculate_all(0, nullptr);
}

void load_data_file(const char* path, void*)
{
    if (path == nullptr || path[0] == '\0') return;
    if (long_operation_running()) {
        show_error_dialog("Can't open data", std::string("A new data file can be opened when the matching run or "
                                                         "template cut has finished:\n") +
                                                 path);
        return;
    }
    if (verbose) fprintf(stderr, "Reading data file %s\n", path);
    std::string reason;
    BCGrid* grid = load_grid(path, reason);
    if (grid == nullptr || grid->firstPlane() == nullptr) {
        fprintf(stderr, "Can't read data image %s\n", path);
        delete grid;
        show_error_dialog("Can't open data",
                          std::string("Can't read data image ") + path + "\n(" + why_unreadable(reason) + ")");
        return;
    }
    prepare_data_planes(*grid);
    BCGrid* previous = data_grid;
    data_grid = grid;
    data_file_path = path;
    // A movie opens on its first frame.
    data_movie = open_movie(path);
    shown_frame = 0;
    frame = 1.0f;
    image_width = static_cast<unsigned>(grid->num_x);
    image_height = static_cast<unsigned>(grid->num_y);
    if (previous != nullptr) {
        analysis_state.substrate_points = seed_substrate_points(image_width, image_height);
        resize_image_windows();
        delete previous;
        calculate_all(0, nullptr);
    }
    redisplay_data_window();
    redisplay_flattened_window();
    announce_data_loaded(path);
}

void load_template_file(const char* path, void*)
{
    if (path == nullptr || path[0] == '\0') return;
    if (verbose) fprintf(stderr, "Reading data file %s\n", path);
    std::string reason;
    BCGrid* grid = load_grid(system_path(path).c_str(), reason);
    if (grid == nullptr || grid->firstPlane() == nullptr) {
        fprintf(stderr, "Can't read template image %s\n", path);
        delete grid;
        show_error_dialog("Can't load template",
                          std::string("Can't read template image ") + path + "\n(" + why_unreadable(reason) + ")");
        return;
    }
    const std::string name = template_name_of(path);
    template_list.addEntry(name.c_str());
    grid->firstPlane()->setName(name);
    templates.push_back(grid);
    template_preview.setCallback(show_template_preview, nullptr);
    template_preview = name.c_str();
    calculate_all(0, nullptr);
}

void show_template_preview(const char* name, void*)
{
    close_preview_window();
    if (name == nullptr || name[0] == '\0' || std::string(name) == "none") return;
    preview_template = nullptr;
    for (BCGrid* grid : templates) {
        if (grid->firstPlane() != nullptr && grid->firstPlane()->name() == name) {
            preview_template = grid;
            break;
        }
    }
    if (preview_template == nullptr) return;
    // Before the image windows exist (a template chosen while waiting for the
    // data file) there is no GLUT to open a window with.
    if (data_window == -1) return;
    const unsigned width = static_cast<unsigned>(preview_template->num_x);
    const unsigned height = static_cast<unsigned>(preview_template->num_y);
    preview_buffer = std::make_unique<image_buffer>(width, height);
    if (!preview_buffer->pixels) {
        fprintf(stderr, "Out of memory when allocating image!\n");
        fprintf(stderr, "  (Image is %u by %u)\n", width, height);
        exit_after_failure();
    }
    open_preview_window(name, width, height);
}
