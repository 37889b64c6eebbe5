#include "batch_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "batch_session.h"
#include "data_inputs.h"
#include "GridFormats.h"
#include "fit_kernel.h"
#include "image_buffer.h"
#include "matching.h"
#include "measurements.h"
#include "output_file.h"
#include "pipeline.h"
#include "reader_chatter.h"
#include "render.h"
#include "ReaderKit.h"
#include "report_table.h"
#include "row_threads.h"
#include "run_record.h"
#include "settings_table.h"
#include "surface_fit.h"
#include "template_cut.h"

const char* program_name = "orvisk-batch";

int usage_error(const std::string& message)
{
    fprintf(stderr, "%s: %s\nUsage: %s %s\nTry '%s --help' for the options.\n", program_name, message.c_str(),
            program_name, kBatchUsageLine, program_name);
    return kUsageError;
}

namespace {

bool exists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// One data file and the names of its outputs, placeholders filled in.
struct FileJob {
    std::string path;
    std::size_t position = 0;  // in the whole input
    std::string report;        // its own report; empty when its rows go to the combined one
    std::string objects;       // its own object table; empty when its rows go to the combined one
    std::vector<TemplateCutRequest> cuts;
    std::vector<NamedOutput> planes;
    std::vector<NamedOutput> pngs;

    std::vector<std::string> outputs() const
    {
        std::vector<std::string> all;
        if (!report.empty()) all.push_back(report);
        if (!objects.empty()) all.push_back(objects);
        for (const TemplateCutRequest& cut : cuts) all.push_back(cut.file);
        for (const NamedOutput& plane : planes) all.push_back(plane.file);
        for (const NamedOutput& png : pngs) all.push_back(png.file);
        return all;
    }
};

// What every job reads and nothing changes while they run.
struct RunContext {
    const BatchOptions* options = nullptr;
    bool many = false;               // a run over several data files
    std::string combined_report;     // the one report of a run over many files
    std::string combined_objects;    // the one object table of a run over many files
    std::vector<BCGrid*> templates;  // loaded once (many files)
    unsigned matching_threads = 1;   // of each file's matching run
};

struct FileOutcome {
    int status = kDone;
    bool skipped = false;
    std::string rows;         // its report rows with the File column (combined report)
    std::string object_rows;  // its object table rows with the File column (combined table)
    FileRecord record;
};

// The outputs of one data file: all renamed into place when the file is done,
// all removed when it fails.
class FileOutputs {
public:
    PendingOutput& add(const std::string& final_path)
    {
        outputs_.push_back(std::make_unique<PendingOutput>(final_path));
        return *outputs_.back();
    }
    bool commit_all(std::string& reason)
    {
        for (auto& output : outputs_) {
            if (!output->commit()) {
                reason = "cannot write " + output->final_path() + ": " + output->error();
                return false;
            }
        }
        return true;
    }

private:
    std::vector<std::unique_ptr<PendingOutput>> outputs_;
};

// ": File too large" after a failed write, when a system call said why.
std::string system_words(int error) { return error != 0 ? std::string(": ") + strerror(error) : std::string(); }

// Writes one plane: the binary "DSBB" grid (doubles) for a ".grd" file name,
// else the "KVLA" text grid with the plane's current value range.
bool save_plane(BCGrid& grid, const NamedOutput& request, FileOutputs& outputs, bool verbose, std::string& reason)
{
    BCPlane* plane = grid.getPlaneByName(request.name);
    if (plane == nullptr) {
        std::string names;
        for (BCPlane* p = grid.firstPlane(); p != nullptr; p = p->next)
            names += (names.empty() ? "" : ", ") + p->name();
        reason = "cannot write " + request.file + ": the data grid has no plane \"" + request.name + "\" (it has " +
                 names + ")";
        return false;
    }
    PendingOutput& output = outputs.add(request.file);
    FILE* file = output.stream();
    if (file == nullptr) {
        reason = "cannot write " + request.file + ": " + output.error();
        return false;
    }
    plane->minValue();  // the KVLA header carries the plane's current range
    plane->maxValue();
    const GridFormat& writer = gridWriterFor(request.file);
    int failed, error;
    {
        ReaderChatter chatter(verbose);  // the writer's own messages, shown with -v
        errno = 0;
        failed = writer.write(grid, file, plane);
        error = errno;
    }
    if (failed != 0) {
        reason = "cannot write " + request.file + system_words(error);
        return false;
    }
    return true;
}

// Fills a buffer the way the named window's display callback does.
void draw_view(const std::string& view, const BatchOptions& options, BatchSession& session, image_buffer& buffer)
{
    BCGrid& grid = *session.grid;
    if (view == "data") {
        fill_plane_grey(grid.getPlaneByName(session.state.source_plane_name), buffer);
        if (options.png_scale_bar) draw_scale_bar(buffer, sample_spacing_nm(grid));
        draw_substrate_crosses(buffer, session.state.substrate_points);
    } else if (view == "flattened") {
        // The window stays black until levelling and segmentation have run.
        if (session.state.substrate_points.size() == 3)
            fill_flattened_colours(grid.getPlaneByName("flat"), grid.getPlaneByName("height_threshold"),
                                   grid.getPlaneByName("thresholded_components"), buffer);
        if (options.png_scale_bar) draw_scale_bar(buffer, sample_spacing_nm(grid));
    } else {
        fill_plane_grey(grid.getPlaneByName("splat"), buffer);
        if (options.png_labels)
            draw_object_numbers(buffer, grid.getPlaneByName("thresholded_components"), session.state.kept_components);
    }
}

// The planes draw_view reads for a view.
std::vector<std::string> planes_of_view(const std::string& view)
{
    if (view == "data") return {"data", "substrate"};
    if (view == "flattened") return {"flat", "height_threshold", "thresholded_components"};
    return {"splat", "thresholded_components"};
}

// A job that only writes results after its one pipeline run has the run give
// up the planes nothing reads afterwards, so it holds a few planes at a time
// instead of all of them. Cuts and matching rerun the pipeline, and a plane
// asked for that the run does not make lists the grid's planes in its
// message: those jobs keep every plane.
void plan_lean_run(const FileJob& job, const BatchOptions& options, AnalysisOptions& analysis)
{
    analysis.lean = false;
    analysis.keep.clear();
    if (!job.cuts.empty() || !options.report.empty()) return;
    std::vector<std::string> keep = {"flat", "thresholded_components"};  // the object table and the height unit
    for (const NamedOutput& plane : job.planes) {
        if (std::find(kPipelinePlanes.begin(), kPipelinePlanes.end(), plane.name) == kPipelinePlanes.end()) return;
        if (plane.name == "median_filter" && options.settings.median_filter == 0) return;  // not made
        keep.push_back(plane.name);
    }
    for (const NamedOutput& png : job.pngs)
        for (const std::string& name : planes_of_view(png.name)) keep.push_back(name);
    analysis.lean = true;
    analysis.keep = std::move(keep);
}

bool save_png(const BatchOptions& options, BatchSession& session, const NamedOutput& request, FileOutputs& outputs,
              std::string& reason)
{
    image_buffer buffer(static_cast<unsigned>(session.grid->num_x), static_cast<unsigned>(session.grid->num_y));
    if (!buffer.pixels) {
        reason = "cannot write " + request.file + ": out of memory";
        return false;
    }
    PendingOutput& output = outputs.add(request.file);
    if (!output.ok()) {
        reason = "cannot write " + request.file + ": " + output.error();
        return false;
    }
    draw_view(request.name, options, session, buffer);
    int failed, error;
    {
        ReaderChatter chatter(session.verbose);  // the writer's own messages, shown with -v
        errno = 0;
        failed = write_buffer_png(buffer, output.temp_path().c_str());
        error = errno;
    }
    if (failed != 0) {
        reason = "cannot write " + request.file + system_words(error);
        return false;
    }
    return true;
}

// The kept object under (x, y), as a click in the Flattened window would cut it.
bool cut_template(BatchSession& session, const TemplateCutRequest& request, FileOutputs& outputs, std::string& reason)
{
    PendingOutput& output = outputs.add(request.file);
    if (!output.ok()) {
        reason = "cannot write template " + request.file + ": " + output.error();
        return false;
    }
    BatchTemplateHost host(session, output.temp_path(), request.file);
    if (make_template_from_component_at(request.x, request.y, session.grid.get(), host)) {
        if (host.loaded()) return true;
        reason = "cannot read back template " + request.file;
        return false;
    }
    const BCPlane* labels = session.grid->getPlaneByName("thresholded_components");
    if (labels == nullptr || labels->scaledValue(request.x, request.y) < 0) {
        reason = "no template written to " + request.file + ": no kept object at sample (" + std::to_string(request.x) +
                 "," + std::to_string(request.y) + ")";
    } else {
        reason = "cannot write template " + request.file;
    }
    return false;
}

// The matching run into a temporary file beside `final_path`. With `rows`
// the file's rows are taken out, behind the File column, and the file removed.
bool run_matching(BatchSession& session, const std::string& final_path, FileOutputs& outputs,
                  const std::string* data_path, std::string* rows, std::size_t& row_count, bool show_progress,
                  std::string& reason)
{
    // Rows for the combined report pass through a temporary file of their own.
    std::unique_ptr<PendingOutput> own;
    if (rows != nullptr) own = std::make_unique<PendingOutput>(final_path);
    PendingOutput& output = own ? *own : outputs.add(final_path);
    if (!output.ok()) {
        reason = "cannot write report " + final_path + ": " + output.error();
        return false;
    }
    if (session.verbose && rows == nullptr) fprintf(stderr, "Save CSV file %s\n", final_path.c_str());
    BatchMatchingHost host(session, show_progress);
    bool complete;
    int error;
    {
        ReaderChatter chatter(session.verbose);  // the report writer's own messages, shown with -v
        errno = 0;
        complete = write_matching_report(output.temp_path().c_str(), session.grid.get(), session.state,
                                         session.templates, host);
        error = errno;
    }
    if (!complete || !host.report_opened()) {
        reason = "cannot write report " + final_path + (complete ? std::string() : system_words(error));
        return false;
    }
    std::ifstream written(output.temp_path(), std::ios::binary);
    std::ostringstream text;
    text << written.rdbuf();
    const std::vector<std::string> records = split_csv_records(text.str());
    row_count = records.empty() ? 0 : records.size() - 1;
    if (rows != nullptr) {
        const std::string file_field = csv_field(*data_path) + ",";
        for (std::size_t r = 1; r < records.size(); ++r) *rows += file_field + records[r];
    }
    return true;
}

// One row of measurements per kept object, with the fits of the last matching
// run: into its own file, or (with `rows`) behind the File column for the
// combined table.
bool write_objects(BatchSession& session, const FileJob& job, FileOutputs& outputs, std::string* rows,
                   std::string& reason)
{
    BCGrid& grid = *session.grid;
    const std::vector<ObjectMeasurement> measurements = measure_objects(
        grid.getPlaneByName("flat"), grid.getPlaneByName("thresholded_components"), session.state.kept_components);
    std::vector<std::string> names;
    for (const BCGrid* t : session.templates)
        names.push_back(t->firstPlane() != nullptr ? t->firstPlane()->name() : std::string());
    ObjectTableOptions table;
    table.max_rms = session.settings.max_rms_nm;
    if (rows != nullptr) {
        table.file_column = true;
        table.file = job.path;
        char* text = nullptr;
        std::size_t length = 0;
        FILE* memory = open_memstream(&text, &length);
        if (memory == nullptr) {
            reason = "cannot write the object table: out of memory";
            return false;
        }
        write_object_table_rows(memory, table, measurements, session.state.matches, names);
        const bool written = fclose(memory) == 0;
        if (written) rows->assign(text, length);
        free(text);
        if (!written) reason = "cannot write the object table: out of memory";
        return written;
    }
    PendingOutput& output = outputs.add(job.objects);
    FILE* file = output.stream();
    if (file == nullptr) {
        reason = "cannot write " + job.objects + ": " + output.error();
        return false;
    }
    write_object_table_header(file, table);
    write_object_table_rows(file, table, measurements, session.state.matches, names);
    if (ferror(file) != 0) {
        reason = "cannot write " + job.objects;
        return false;
    }
    return true;
}

// The threshold height, and how the automatic levelling ended, on standard
// error (behind the data file's name in a run over many files).
void report_threshold(const BatchSession& session, const std::string& prefix)
{
    const PipelineSettings& settings = session.settings;
    const std::string text = threshold_height_text(session.grid.get(), session.state);
    fprintf(stderr, "%sThreshold %s (%s mode)\n", prefix.c_str(), text.empty() ? "none" : text.c_str(),
            setting_choice_name(setting_row("threshold_mode"), settings.threshold_mode));
    const auto level = static_cast<LevelMode>(settings.level);
    if (level == LevelMode::Auto || level == LevelMode::Local) {
        const AutoLevelInfo& info = session.state.levelling;
        fprintf(stderr, "%sLevelling %s: %d refits, %zu samples masked from %g above the surface%s\n", prefix.c_str(),
                level_mode_name(level), info.passes, info.masked, info.mask_height,
                info.settled ? "" : " (not settled)");
    }
}

bool all_outputs_exist(const FileJob& job)
{
    const std::vector<std::string> outputs = job.outputs();
    return !outputs.empty() && std::all_of(outputs.begin(), outputs.end(), exists);
}

// Analyses one data file. Returns the exit status of this file alone; every
// failure is reported on one line, with the data file's name in a run over
// many files. A single data file keeps the messages and order of old.
void process_file(const RunContext& run, const FileJob& job, FileOutcome& outcome)
{
    const BatchOptions& options = *run.options;
    FileRecord& record = outcome.record;
    record.path = job.path;
    record.position = job.position;
    record.status = "failed";
    auto fail = [&](const std::string& reason, int status = kFileError) {
        if (!reason.empty()) {
            if (run.many)
                fprintf(stderr, "%s: %s: %s\n", program_name, job.path.c_str(), reason.c_str());
            else if (status != kUsageError)
                fprintf(stderr, "%s: %s\n", program_name, reason.c_str());
        }
        record.reason = reason.empty() ? "cannot read the data file" : reason;
        outcome.status = status;
    };
    if (options.skip_existing && all_outputs_exist(job)) {
        outcome.skipped = true;
        record.status = "skipped";
        return;
    }
    record.sha256 = sha256_of_file(job.path);

    BatchSession session;
    session.settings = options.settings;
    session.verbose = options.verbose;
    session.state.options = options.analysis;
    session.matching_threads = run.matching_threads;
    session.channel = options.channel;
    // Over many files the line names the data file first, so the session
    // says nothing itself.
    session.report_load_failures = !run.many;
    if (!session.load_data(job.path.c_str())) {
        if (!session.channel_error.empty()) {
            if (!run.many) fprintf(stderr, "%s: %s\n", program_name, session.channel_error.c_str());
            fail(session.channel_error, kUsageError);
        } else {
            fail(run.many ? session.load_problem : "");
            record.reason = session.load_problem;
        }
        return;
    }
    record.loaded = true;
    record.channel = session.data_channel;
    record.calibrated = session.grid->calibrated;
    record.blank_samples = session.grid->blankCount();
    const int width = session.grid->num_x, height = session.grid->num_y;
    for (const TemplateCutRequest& cut : job.cuts) {
        if (cut.x < 0 || cut.y < 0 || cut.x >= width || cut.y >= height) {
            char message[160];
            snprintf(message, sizeof message, "--make-template: sample (%d,%d) lies outside the %d x %d data", cut.x,
                     cut.y, width, height);
            if (!run.many) {
                usage_error(message);
                fail(message, kUsageError);
            } else {
                fail(message);
            }
            return;
        }
    }
    session.state.substrate_points =
        options.substrate_points_given
            ? options.substrate_points
            : seed_substrate_points(static_cast<unsigned>(width), static_cast<unsigned>(height));
    record.substrate_points = session.state.substrate_points;

    if (run.many) {
        session.templates = run.templates;
    } else {
        for (const std::string& path : options.templates) {
            if (!session.load_template(path.c_str(), false)) {
                fail("");
                record.reason = session.load_problem;
                return;
            }
        }
    }

    plan_lean_run(job, options, session.state.options);
    session.run_pipeline();
    record.objects_kept = session.state.kept_components.size();
    record.threshold_height = session.state.threshold_height;
    record.height_unit = levelled_height_unit(session.grid.get());
    if (options.verbose) report_threshold(session, run.many ? job.path + ": " : std::string());
    if (run.many && session.state.kept_components.empty()) {
        fail("no objects kept");
        return;
    }
    FileOutputs outputs;
    std::string reason;
    for (const TemplateCutRequest& cut : job.cuts) {
        if (!cut_template(session, cut, outputs, reason)) {
            fail(reason);
            return;
        }
    }
    if (!options.report.empty()) {
        const std::string oversized = oversized_template(*session.grid, session.templates, session.settings.pixel_step);
        if (!oversized.empty()) {
            fail("cannot match: " + oversized);
            return;
        }
    }
    if (!options.report.empty() && !options.force) {
        const std::string implausible = implausible_matching(*session.grid, session.templates,
                                                             session.settings.pixel_step, session.settings.angle_step);
        if (!implausible.empty()) {
            fail(implausible + "; --force matches all the same");
            return;
        }
    }
    if (!options.report.empty()) {
        const bool combined = job.report.empty();
        const bool show_progress = !run.many && isatty(STDERR_FILENO) != 0;
        if (!run_matching(session, combined ? run.combined_report : job.report, outputs, &job.path,
                          combined ? &outcome.rows : nullptr, record.report_rows, show_progress, reason)) {
            fail(reason);
            return;
        }
        if (!combined) record.report_rows = 0;  // rows of its own report, not of a shared one
    }
    // Cuts and the matching run leave planes of their own behind; the run
    // after them puts the pipeline's planes back as the windows show them.
    // Without either it would repeat the first run to the bit.
    if (!job.cuts.empty() || !options.report.empty()) session.run_pipeline();
    if (!options.objects.empty()) {
        const bool combined = job.objects.empty();
        if (!write_objects(session, job, outputs, combined ? &outcome.object_rows : nullptr, reason)) {
            fail(reason);
            return;
        }
    }
    for (const NamedOutput& plane : job.planes) {
        if (!save_plane(*session.grid, plane, outputs, session.verbose, reason)) {
            fail(reason);
            return;
        }
    }
    for (const NamedOutput& png : job.pngs) {
        if (!save_png(options, session, png, outputs, reason)) {
            fail(reason);
            return;
        }
    }
    if (!outputs.commit_all(reason)) {
        fail(reason);
        return;
    }
    record.status = "done";
}

// True when both paths name one existing file (the same inode on one device).
using FileIdentity = std::pair<dev_t, ino_t>;
bool identity_of(const std::string& path, FileIdentity& identity)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return false;
    identity = {info.st_dev, info.st_ino};
    return true;
}

// An output that names an input would destroy it, and two outputs of one name
// would overwrite each other, so such a command line is refused.
bool outputs_clash(const std::vector<FileJob>& jobs, const BatchOptions& options,
                   const std::vector<std::string>& run_outputs, std::string& message)
{
    std::map<FileIdentity, std::string> inputs;
    FileIdentity identity;
    for (const std::string& input : options.templates)
        if (identity_of(input, identity)) inputs.emplace(identity, input);
    for (const FileJob& job : jobs)
        if (identity_of(job.path, identity)) inputs.emplace(identity, job.path);

    std::map<std::string, std::string> written;    // output -> the data file it belongs to
    std::map<FileIdentity, std::string> existing;  // an existing output -> its name
    auto check = [&](const std::string& output, const std::string& owner) {
        // Only a regular file is ever replaced: a device, FIFO, folder or
        // symbolic link at an output path stays as it is.
        struct stat info;
        if (lstat(output.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
            message = "output " + readerkit::printable(output) + " is not a regular file";
            return false;
        }
        if (identity_of(output, identity)) {
            const auto input = inputs.find(identity);
            if (input != inputs.end()) {
                message = "output " + output + " would overwrite the input " + input->second;
                return false;
            }
            const auto same = existing.emplace(identity, output);
            if (!same.second && same.first->second != output) {
                message = "outputs " + same.first->second + " and " + output + " are one file";
                return false;
            }
        }
        const auto earlier = written.emplace(output, owner);
        if (!earlier.second) {
            message = "output " + output + " is written for both " + earlier.first->second + " and " + owner;
            return false;
        }
        return true;
    };
    for (const std::string& output : run_outputs)
        if (!check(output, "the run")) return false;
    for (const FileJob& job : jobs)
        for (const std::string& output : job.outputs())
            if (!check(output, job.path)) return false;
    return true;
}

// Templates named on the command line, loaded once for every data file.
bool load_shared_templates(const BatchOptions& options, BatchSession& holder, std::vector<TemplateRecord>& records)
{
    holder.verbose = options.verbose;
    for (const std::string& path : options.templates) {
        if (!holder.load_template(path.c_str(), false)) return false;
        const BCGrid& grid = *holder.owned_templates.back();
        TemplateRecord t;
        t.file = path;
        t.name = template_name_of(path);
        t.sha256 = sha256_of_file(path);
        t.width = grid.num_x;
        t.height = grid.num_y;
        t.pixel_x = grid.num_x > 1 ? (grid.max_x - grid.min_x) / (grid.num_x - 1) : 0.0;
        t.pixel_y = grid.num_y > 1 ? (grid.max_y - grid.min_y) / (grid.num_y - 1) : 0.0;
        records.push_back(t);
    }
    return true;
}

// The thresholds of the files done, for the summary: "threshold 1.2 .. 3.4 nm; ",
// one unit only (files in other units are left out), "" when none is known.
class ThresholdSpan {
public:
    void add(const FileRecord& file)
    {
        if (std::isnan(file.threshold_height)) return;
        if (unit_.empty()) unit_ = file.height_unit;
        if (file.height_unit != unit_) return;
        low_ = std::min(low_, file.threshold_height);
        high_ = std::max(high_, file.threshold_height);
    }
    std::string text() const
    {
        if (unit_.empty()) return std::string();
        char span[96];
        if (low_ == high_)
            snprintf(span, sizeof span, "threshold %.4g %s; ", low_, unit_.c_str());
        else
            snprintf(span, sizeof span, "threshold %.4g .. %.4g %s; ", low_, high_, unit_.c_str());
        return span;
    }

private:
    std::string unit_;
    double low_ = HUGE_VAL, high_ = -HUGE_VAL;
};

std::string seconds_text(double seconds)
{
    char text[32];
    snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

// Writes a whole small output (list, record, merged report) in one go.
bool write_whole(const std::string& path, const std::string& text)
{
    PendingOutput output(path);
    FILE* file = output.stream();
    if (file == nullptr || fwrite(text.data(), 1, text.size(), file) != text.size() || !output.commit()) {
        fprintf(stderr, "%s: cannot write %s: %s\n", program_name, path.c_str(),
                output.error().empty() ? strerror(EIO) : output.error().c_str());
        return false;
    }
    return true;
}

}  // namespace

int run_batch(BatchOptions& options, const std::vector<std::string>& command_line)
{
    RunRecord record;
    record.started = utc_time_now();
    record.command_line = command_line;
    record.options = &options;
    std::error_code ignored;
    record.working_folder = std::filesystem::current_path(ignored).string();
    const auto start = std::chrono::steady_clock::now();

    if (!options.config.empty()) {
        std::string error;
        if (!apply_run_record(options.config, options, error)) {
            fprintf(stderr, "%s: %s\n", program_name, error.c_str());
            return kFileError;
        }
    }
    std::vector<std::string> paths;
    std::string error;
    if (!collect_data_files(options.data, paths, error)) {
        fprintf(stderr, "%s: %s\n", program_name, error.c_str());
        return kFileError;
    }
    const bool many =
        paths.size() > 1 || !options.data.files_from.empty() ||
        std::any_of(options.data.arguments.begin(), options.data.arguments.end(), [](const std::string& a) {
            std::error_code e;
            return std::filesystem::is_directory(a, e);
        });
    if (paths.empty()) {
        fprintf(stderr, "%s: no data file found\n", program_name);
        return kFileError;
    }
    record.input_count = paths.size();

    RunContext run;
    run.options = &options;
    run.many = many;
    const bool per_file_report = !options.report.empty() && (!many || has_output_placeholder(options.report));
    if (many && !per_file_report) run.combined_report = options.report;
    const bool per_file_objects = !options.objects.empty() && (!many || has_output_placeholder(options.objects));
    if (many && !per_file_objects) run.combined_objects = options.objects;
    if (many) {
        auto needs_placeholder = [](const std::string& option, const std::string& file) {
            if (has_output_placeholder(file)) return false;
            usage_error(option + ": " + file + " would be written for every data file; put {name} or {dir} in it");
            return true;
        };
        for (const TemplateCutRequest& cut : options.template_cuts)
            if (needs_placeholder("--make-template", cut.file)) return kUsageError;
        for (const NamedOutput& plane : options.planes)
            if (needs_placeholder("--save-plane", plane.file)) return kUsageError;
        for (const NamedOutput& png : options.pngs)
            if (needs_placeholder("--png", png.file)) return kUsageError;
    }

    std::vector<FileJob> jobs;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i % options.shard_count != options.shard_index) continue;
        FileJob job;
        job.path = paths[i];
        job.position = i;
        if (per_file_report) job.report = expand_output_name(options.report, job.path);
        if (per_file_objects) job.objects = expand_output_name(options.objects, job.path);
        for (TemplateCutRequest cut : options.template_cuts) {
            cut.file = expand_output_name(cut.file, job.path);
            job.cuts.push_back(cut);
        }
        for (NamedOutput plane : options.planes) {
            plane.file = expand_output_name(plane.file, job.path);
            job.planes.push_back(plane);
        }
        for (NamedOutput png : options.pngs) {
            png.file = expand_output_name(png.file, job.path);
            job.pngs.push_back(png);
        }
        jobs.push_back(job);
    }
    std::string record_path = options.record;
    if (record_path.empty() && !run.combined_report.empty()) record_path = run.combined_report + ".run.json";
    std::vector<std::string> run_outputs;
    for (const std::string* output : {&run.combined_report, &run.combined_objects, &options.failures, &record_path})
        if (!output->empty()) run_outputs.push_back(*output);
    std::string clash;
    if (!outputs_clash(jobs, options, run_outputs, clash)) return usage_error(clash);

    // The fit's error kernel has its own switch: its plain form is the one
    // the vector form is checked against. Set before any job starts.
    analysis_detail::use_vector_fit_kernel(options.analysis.form == StepForm::fast);

    // Files at a time: as asked, else one per processor; never more than files.
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    unsigned jobs_wanted = options.jobs;
    if (jobs_wanted == 0) jobs_wanted = processors;
    const unsigned workers =
        static_cast<unsigned>(std::min<std::size_t>(jobs_wanted, std::max<std::size_t>(jobs.size(), 1)));
    record.jobs = jobs_wanted;
    // The processors the files at a time leave over go to each file's matching.
    run.matching_threads = std::max(1u, processors / workers);
    // With a file on every processor, each file's row passes stay on its own thread.
    analysis_detail::use_row_helper(workers < processors);

    BatchSession template_holder;
    if (many) {
        if (!load_shared_templates(options, template_holder, record.templates)) return kFileError;
        run.templates = template_holder.templates;
    } else {
        for (const std::string& path : options.templates) {
            TemplateRecord t;
            t.file = path;
            t.name = template_name_of(path);
            t.sha256 = sha256_of_file(path);
            record.templates.push_back(t);
        }
    }

    std::unique_ptr<PendingOutput> combined;
    if (!run.combined_report.empty()) {
        combined = std::make_unique<PendingOutput>(run.combined_report);
        FILE* file = combined->stream();
        if (file == nullptr) {
            fprintf(stderr, "%s: cannot write %s: %s\n", program_name, run.combined_report.c_str(),
                    combined->error().c_str());
            return kFileError;
        }
        if (options.verbose) fprintf(stderr, "Save CSV file %s\n", run.combined_report.c_str());
        fputs(combined_report_header().c_str(), file);
    }
    std::unique_ptr<PendingOutput> combined_objects;
    if (!run.combined_objects.empty()) {
        combined_objects = std::make_unique<PendingOutput>(run.combined_objects);
        FILE* file = combined_objects->stream();
        if (file == nullptr) {
            fprintf(stderr, "%s: cannot write %s: %s\n", program_name, run.combined_objects.c_str(),
                    combined_objects->error().c_str());
            return kFileError;
        }
        ObjectTableOptions table;
        table.file_column = true;
        write_object_table_header(file, table);
    }

    // Workers take the next file; this thread writes each file's rows as soon
    // as every earlier file is done, so the report keeps the input order.
    std::vector<FileOutcome> outcomes(jobs.size());
    std::vector<char> finished(jobs.size(), 0);
    std::mutex lock;
    std::condition_variable progress;
    std::size_t next_job = 0;
    auto work = [&] {
        while (true) {
            std::size_t index;
            {
                std::lock_guard<std::mutex> hold(lock);
                if (next_job >= jobs.size()) return;
                index = next_job++;
            }
            FileOutcome outcome;
            // Out of memory ends this file with one line; the others go on.
            try {
                process_file(run, jobs[index], outcome);
            } catch (const std::bad_alloc&) {
                outcome.rows.clear();
                outcome.status = kFileError;
                outcome.record.reason = "out of memory";
                fprintf(stderr, "%s: %s%sout of memory\n", program_name,
                        run.many ? readerkit::printable(jobs[index].path).c_str() : "", run.many ? ": " : "");
            }
            {
                std::lock_guard<std::mutex> hold(lock);
                outcomes[index] = std::move(outcome);
                finished[index] = 1;
            }
            progress.notify_all();
        }
    };
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) threads.emplace_back(work);

    std::size_t done = 0, failed = 0, skipped = 0, objects = 0;
    ThresholdSpan thresholds;
    int status = kDone;
    std::string failure_list;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        std::unique_lock<std::mutex> hold(lock);
        progress.wait(hold, [&] { return finished[i] != 0; });
        FileOutcome outcome = std::move(outcomes[i]);
        hold.unlock();
        if (combined && !outcome.rows.empty()) fputs(outcome.rows.c_str(), combined->stream());
        if (combined_objects && !outcome.object_rows.empty())
            fputs(outcome.object_rows.c_str(), combined_objects->stream());
        if (outcome.skipped) {
            ++skipped;
        } else if (outcome.status != kDone) {
            ++failed;
            failure_list += outcome.record.path + "\n";
            status = std::max(status, outcome.status);
        } else {
            ++done;
            objects += outcome.record.objects_kept;
            thresholds.add(outcome.record);
        }
        if (!outcome.rows.empty()) outcome.rows.clear();
        record.files.push_back(std::move(outcome.record));
    }
    for (std::thread& thread : threads) thread.join();

    if (combined && !combined->commit()) {
        fprintf(stderr, "%s: cannot write %s: %s\n", program_name, run.combined_report.c_str(),
                combined->error().c_str());
        status = std::max(status, kFileError);
    }
    if (combined_objects && !combined_objects->commit()) {
        fprintf(stderr, "%s: cannot write %s: %s\n", program_name, run.combined_objects.c_str(),
                combined_objects->error().c_str());
        status = std::max(status, kFileError);
    }
    if (!options.failures.empty() && !write_whole(options.failures, failure_list))
        status = std::max(status, kFileError);
    record.finished = utc_time_now();
    if (!record_path.empty() && !write_whole(record_path, run_record_json(record)))
        status = std::max(status, kFileError);
    if (many) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        fprintf(stderr, "%s: %zu data files: %zu done, %zu failed, %zu skipped; %zu objects kept; %s%s\n", program_name,
                jobs.size(), done, failed, skipped, objects, thresholds.text().c_str(), seconds_text(seconds).c_str());
    }
    return status;
}

int merge_batch_reports(const BatchOptions& options)
{
    std::vector<std::string> paths;
    for (const std::string& path : options.data.arguments) paths.push_back(path);
    std::vector<ReportPart> parts;
    std::string error;
    for (const std::string& path : paths) {
        ReportPart part;
        part.path = path;
        if (!read_part_positions(part, error)) {
            fprintf(stderr, "%s: %s\n", program_name, error.c_str());
            return kFileError;
        }
        parts.push_back(part);
    }
    for (const std::string& path : paths) {
        FileIdentity part, out;
        if (identity_of(path, part) && identity_of(options.report, out) && part == out)
            return usage_error("output " + options.report + " would overwrite the input " + path);
    }
    std::string merged;
    if (!merge_reports(parts, merged, error)) {
        fprintf(stderr, "%s: %s\n", program_name, error.c_str());
        return kFileError;
    }
    return write_whole(options.report, merged) ? kDone : kFileError;
}
