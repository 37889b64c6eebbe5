// orvisk-batch [options] DATAFILE: the analysis of the interactive program
// without any window. It loads the data file and the templates as the program
// does, runs the same pipeline with the same (narrowed) settings, optionally
// cuts templates out of the data and runs the matching, and writes the report,
// planes of the data grid and PNG pictures of the three image windows.
//
// Exit status: 0 done; 1 a file could not be read or written (one line names
// it); 2 usage error (with the usage text).
#include <magick/MagickCore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "batch_options.h"
#include "batch_session.h"
#include "fit_kernel.h"
#include "image_buffer.h"
#include "measurements.h"
#include "orvisk_version.h"
#include "pipeline.h"
#include "render.h"
#include "surface_fit.h"
#include "template_cut.h"

namespace {

constexpr int kDone = 0;
constexpr int kFileError = 1;
constexpr int kUsageError = 2;

const char* program_name = "orvisk-batch";

int usage_error(const std::string& message)
{
    fprintf(stderr, "%s: %s\nUsage: %s [options] DATAFILE\nTry '%s --help' for the options.\n",
            program_name, message.c_str(), program_name, program_name);
    return kUsageError;
}

bool ends_with(const std::string& text, const char* suffix)
{
    const std::size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// True when both paths name one existing file (the same inode on one device).
bool same_file(const std::string& a, const std::string& b)
{
    struct stat first, second;
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// An output that names one of the inputs would destroy it (the report run
// removes an existing file first), so such a command line is refused.
bool overwrites_an_input(const BatchOptions& options, std::string& message)
{
    std::vector<std::string> outputs;
    if (!options.report.empty()) outputs.push_back(options.report);
    if (!options.objects.empty()) outputs.push_back(options.objects);
    for (const TemplateCutRequest& cut : options.template_cuts) outputs.push_back(cut.file);
    for (const NamedOutput& plane : options.planes) outputs.push_back(plane.file);
    for (const NamedOutput& png : options.pngs) outputs.push_back(png.file);
    std::vector<std::string> inputs{options.data_file};
    inputs.insert(inputs.end(), options.templates.begin(), options.templates.end());
    for (const std::string& output : outputs) {
        for (const std::string& input : inputs) {
            if (same_file(output, input)) {
                message = "output " + output + " would overwrite the input " + input;
                return true;
            }
        }
    }
    return false;
}

bool is_directory(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Writes one plane: the binary "DSBB" grid (doubles) for a ".grd" file name,
// else the "KVLA" text grid with the plane's current value range.
bool save_plane(BCGrid& grid, const NamedOutput& request)
{
    BCPlane* plane = grid.getPlaneByName(request.name);
    if (plane == nullptr) {
        std::string names;
        for (BCPlane* p = grid.firstPlane(); p != nullptr; p = p->next)
            names += (names.empty() ? "" : ", ") + p->name();
        fprintf(stderr, "%s: cannot write %s: the data grid has no plane \"%s\" (it has %s)\n",
                program_name, request.file.c_str(), request.name.c_str(), names.c_str());
        return false;
    }
    const bool binary = ends_with(request.file, ".grd");
    FILE* file = fopen(request.file.c_str(), binary ? "wb" : "w");
    if (file == nullptr) {
        fprintf(stderr, "%s: cannot write %s: %s\n", program_name, request.file.c_str(),
                strerror(errno));
        return false;
    }
    plane->minValue();  // the KVLA header carries the plane's current range
    plane->maxValue();
    const int status = binary ? grid.writeBinaryFile(file, plane) : grid.writeKVLAFile(file, plane);
    const bool closed = fclose(file) == 0;
    if (status != 0 || !closed) {
        fprintf(stderr, "%s: cannot write %s\n", program_name, request.file.c_str());
        return false;
    }
    return true;
}

// Fills a buffer the way the named window's display callback does.
void draw_view(const std::string& view, BatchSession& session, image_buffer& buffer)
{
    BCGrid& grid = *session.grid;
    if (view == "data") {
        fill_plane_grey(grid.getPlaneByName(session.state.source_plane_name), buffer);
        draw_substrate_crosses(buffer, session.state.substrate_points);
    } else if (view == "flattened") {
        // The window stays black until levelling and segmentation have run.
        if (session.state.substrate_points.size() == 3)
            fill_flattened_colours(grid.getPlaneByName("flat"),
                                   grid.getPlaneByName("height_threshold"),
                                   grid.getPlaneByName("thresholded_components"), buffer);
    } else {
        fill_plane_grey(grid.getPlaneByName("splat"), buffer);
    }
}

bool save_png(BatchSession& session, const NamedOutput& request)
{
    image_buffer buffer(static_cast<unsigned>(session.grid->num_x),
                        static_cast<unsigned>(session.grid->num_y));
    if (!buffer.pixels) {
        fprintf(stderr, "%s: cannot write %s: out of memory\n", program_name, request.file.c_str());
        return false;
    }
    draw_view(request.name, session, buffer);
    if (write_buffer_png(buffer, request.file.c_str()) != 0) {
        fprintf(stderr, "%s: cannot write %s\n", program_name, request.file.c_str());
        return false;
    }
    return true;
}

// The kept object under (x, y), as a click in the Flattened window would cut it.
bool cut_template(BatchSession& session, const TemplateCutRequest& request)
{
    if (is_directory(request.file)) {
        fprintf(stderr, "%s: cannot write %s: %s\n", program_name, request.file.c_str(),
                strerror(EISDIR));
        return false;
    }
    BatchTemplateHost host(session, request.file);
    if (make_template_from_component_at(request.x, request.y, session.grid.get(), host)) {
        if (host.loaded()) return true;
        fprintf(stderr, "%s: cannot read back template %s\n", program_name, request.file.c_str());
        return false;
    }
    const BCPlane* labels = session.grid->getPlaneByName("thresholded_components");
    if (labels == nullptr || labels->scaledValue(request.x, request.y) < 0) {
        fprintf(stderr, "%s: no template written to %s: no kept object at sample (%d,%d)\n",
                program_name, request.file.c_str(), request.x, request.y);
    } else {
        fprintf(stderr, "%s: cannot write template %s\n", program_name, request.file.c_str());
    }
    return false;
}

bool run_matching(BatchSession& session, const std::string& report)
{
    if (is_directory(report)) {
        fprintf(stderr, "%s: cannot write %s: %s\n", program_name, report.c_str(),
                strerror(EISDIR));
        return false;
    }
    BatchMatchingHost host(session, isatty(STDERR_FILENO) != 0);
    write_matching_report(report.c_str(), session.grid.get(), session.state, session.templates,
                          host);
    if (!host.report_opened()) {
        fprintf(stderr, "%s: cannot write report %s\n", program_name, report.c_str());
        return false;
    }
    return true;
}

// The threshold height, and how the automatic levelling ended, on standard error.
void report_threshold(const BatchSession& session)
{
    const PipelineSettings& settings = session.settings;
    const std::string text = threshold_height_text(session.grid.get(), session.state);
    fprintf(stderr, "Threshold %s (%s mode)\n", text.empty() ? "none" : text.c_str(),
            setting_choice_name(setting_row("threshold_mode"), settings.threshold_mode));
    if (static_cast<LevelMode>(settings.level) == LevelMode::Auto) {
        const AutoLevelInfo& info = session.state.levelling;
        fprintf(stderr, "Levelling auto: %d refits, %zu samples masked from %g above the surface%s\n",
                info.passes, info.masked, info.mask_height, info.settled ? "" : " (not settled)");
    }
}

// One row of measurements per kept object, with the fits of the last matching run.
bool write_objects(BatchSession& session, const std::string& path)
{
    if (is_directory(path)) {
        fprintf(stderr, "%s: cannot write %s: %s\n", program_name, path.c_str(), strerror(EISDIR));
        return false;
    }
    FILE* file = fopen(path.c_str(), "w");
    if (file == nullptr) {
        fprintf(stderr, "%s: cannot write %s: %s\n", program_name, path.c_str(), strerror(errno));
        return false;
    }
    BCGrid& grid = *session.grid;
    const std::vector<ObjectMeasurement> measurements =
        measure_objects(grid.getPlaneByName("flat"), grid.getPlaneByName("thresholded_components"),
                        session.state.kept_components);
    std::vector<std::string> names;
    for (const BCGrid* t : session.templates)
        names.push_back(t->firstPlane() != nullptr ? t->firstPlane()->name() : std::string());
    ObjectTableOptions table;
    table.max_rms = session.settings.max_rms_nm;
    write_object_table_header(file, table);
    write_object_table_rows(file, table, measurements, session.state.matches, names);
    const bool written = !ferror(file);
    if (fclose(file) != 0 || !written) {
        fprintf(stderr, "%s: cannot write %s\n", program_name, path.c_str());
        return false;
    }
    return true;
}

int run(const BatchOptions& options)
{
    std::string clash;
    if (overwrites_an_input(options, clash)) return usage_error(clash);

    BatchSession session;
    session.settings = options.settings;
    session.verbose = options.verbose;
    session.state.options = options.analysis;
    // The fit's error kernel has its own switch: its plain form is the one
    // the vector form is checked against.
    analysis_detail::use_vector_fit_kernel(options.analysis.form == StepForm::fast);

    if (!session.load_data(options.data_file.c_str())) return kFileError;
    const int width = session.grid->num_x, height = session.grid->num_y;
    for (const TemplateCutRequest& cut : options.template_cuts) {
        if (cut.x < 0 || cut.y < 0 || cut.x >= width || cut.y >= height) {
            char message[160];
            snprintf(message, sizeof message,
                     "--make-template: sample (%d,%d) lies outside the %d x %d data", cut.x, cut.y,
                     width, height);
            return usage_error(message);
        }
    }
    session.state.substrate_points =
        options.substrate_points_given
            ? options.substrate_points
            : seed_substrate_points(static_cast<unsigned>(width), static_cast<unsigned>(height));

    for (const std::string& path : options.templates)
        if (!session.load_template(path.c_str(), false)) return kFileError;

    session.run_pipeline();
    if (options.verbose) report_threshold(session);
    for (const TemplateCutRequest& cut : options.template_cuts)
        if (!cut_template(session, cut)) return kFileError;
    if (!options.report.empty() && !run_matching(session, options.report)) return kFileError;
    session.run_pipeline();

    if (!options.objects.empty() && !write_objects(session, options.objects)) return kFileError;
    for (const NamedOutput& plane : options.planes)
        if (!save_plane(*session.grid, plane)) return kFileError;
    for (const NamedOutput& png : options.pngs)
        if (!save_png(session, png)) return kFileError;
    return kDone;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') {
        const char* slash = std::strrchr(argv[0], '/');
        program_name = slash != nullptr ? slash + 1 : argv[0];
    }
    BatchOptions options;
    std::string error;
    switch (parse_batch_options(argc, argv, options, error)) {
        case ParseOutcome::Help: print_batch_usage(stdout, program_name); return kDone;
        case ParseOutcome::Version: printf("%s %s\n", program_name, ORVISK_VERSION); return kDone;
        case ParseOutcome::UsageError: return usage_error(error);
        case ParseOutcome::Run: break;
    }
    // Genesis applies the image library's resource limits to raster data files.
    MagickCoreGenesis(argv[0], MagickFalse);
    const int status = run(options);
    MagickCoreTerminus();
    return status;
}
