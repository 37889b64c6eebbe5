#include "batch_job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <sstream>

#include "GridFormats.h"
#include "batch_session.h"
#include "image_buffer.h"
#include "image_summary.h"
#include "matching.h"
#include "measurements.h"
#include "output_file.h"
#include "pipeline.h"
#include "reader_chatter.h"
#include "render.h"
#include "ReaderKit.h"
#include "report_table.h"
#include "row_threads.h"
#include "settings_table.h"
#include "surface_fit.h"
#include "template_cut.h"

namespace {

bool exists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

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
    // "labels" is made on request: Object_ID + 1 on each kept object, 0 elsewhere.
    BCPlane* plane = request.name == "labels" ? make_label_plane(&grid) : grid.getPlaneByName(request.name);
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

}  // namespace

void draw_view(const std::string& view, const BatchOptions& options, AnalysisSession& session, image_buffer& buffer)
{
    BCGrid& grid = *session.grid;
    if (view == "data") {
        BCPlane* source = grid.getPlaneByName(session.state.source_plane_name);
        fill_plane_grey(source, buffer);
        if (options.png_scale_bar) draw_scale_bar(buffer, sample_spacing_nm(grid));
        if (options.png_colour_bar && source != nullptr)
            draw_colour_bar(buffer, plane_grey_range(source), source->units());
        // The substrate points level the image only in three-point levelling.
        if (static_cast<LevelMode>(session.settings.level) == LevelMode::ThreePoint)
            draw_substrate_crosses(buffer, session.state.substrate_points);
    } else if (view == "flattened") {
        // The window stays black until levelling and segmentation have run.
        BCPlane* flat = grid.getPlaneByName("flat");
        BCPlane* mask = grid.getPlaneByName("height_threshold");
        BCPlane* labels = grid.getPlaneByName("thresholded_components");
        // The robust range is looked for only when asked for.
        const grey_range robust = options.png_robust_shading ? robust_flattened_range(flat, mask, labels) : grey_range();
        if (session.state.substrate_points.size() == 3)
            fill_flattened_colours(flat, mask, labels, buffer, options.png_robust_shading ? &robust : nullptr);
        if (options.png_scale_bar) draw_scale_bar(buffer, sample_spacing_nm(grid));
        if (options.png_colour_bar && flat != nullptr)
            draw_colour_bar(buffer, options.png_robust_shading ? robust : plane_grey_range(flat), flat->units());
    } else {
        fill_plane_grey(grid.getPlaneByName("splat"), buffer);
        if (options.png_labels)
            draw_object_numbers(buffer, grid.getPlaneByName("thresholded_components"), session.state.kept_components);
    }
}

std::vector<std::string> planes_of_view(const std::string& view)
{
    if (view == "data") return {"data", "substrate"};
    if (view == "flattened") return {"flat", "height_threshold", "thresholded_components"};
    return {"splat", "thresholded_components"};
}

namespace {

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
    if (session.verbose && rows == nullptr)
        fprintf(stderr, "Save CSV file %s\n", readerkit::printable(final_path).c_str());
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
    if (!written || !(text << written.rdbuf()) || written.bad()) {
        // Never a report that silently lost its rows.
        reason = "cannot write report " + final_path + ": its rows could not be read back";
        return false;
    }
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
bool write_objects(BatchSession& session, const FileJob& job, const std::vector<ObjectMeasurement>& measurements,
                   FileOutputs& outputs, std::string* rows, std::string& reason)
{
    std::vector<std::string> names;
    for (const BCGrid* t : session.templates)
        names.push_back(t->firstPlane() != nullptr ? t->firstPlane()->name() : std::string());
    ObjectTableOptions table;
    table.max_rms = session.settings.max_rms_nm;
    table.height_unit = levelled_height_unit(session.grid.get());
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
void report_threshold(const BatchSession& session, const std::string& raw_prefix)
{
    const PipelineSettings& settings = session.settings;
    const std::string prefix = readerkit::printable(raw_prefix);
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

// A data file's rows kept by an earlier run; false when they are missing or
// cut short (the file is then analysed again).
bool read_stored_rows(const std::string& path, std::string& rows)
{
    if (path.empty()) return true;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    rows = text.str();
    return !in.bad() && (rows.empty() || rows.back() == '\n');
}

// Passes over a file whose outputs all exist, taking its combined rows from
// the row stores. False when it has to be analysed.
bool skip_done_file(const FileJob& job, FileOutcome& outcome)
{
    if (!all_outputs_exist(job)) return false;
    std::string rows, object_rows, summary_row;
    if (!read_stored_rows(job.report_rows_file, rows) || !read_stored_rows(job.object_rows_file, object_rows) ||
        !read_stored_rows(job.summary_rows_file, summary_row))
        return false;
    outcome.skipped = true;
    outcome.record.status = "skipped";
    outcome.record.report_rows = split_csv_records(rows).size();
    // A store of rows in a unit other than nm names it on a first line.
    static const std::string kUnitsLine = "#units ";
    if (object_rows.compare(0, kUnitsLine.size(), kUnitsLine) == 0) {
        const std::size_t end = object_rows.find('\n');
        outcome.record.height_unit = object_rows.substr(kUnitsLine.size(), end - kUnitsLine.size());
        object_rows.erase(0, end + 1);
    }
    outcome.rows = std::move(rows);
    outcome.object_rows = std::move(object_rows);
    outcome.summary_row = std::move(summary_row);
    return true;
}

// Keeps a data file's combined rows in their store, renamed into place with
// its other outputs.
bool store_rows(const std::string& path, const std::string& rows, FileOutputs& outputs, std::string& reason)
{
    if (path.empty()) return true;
    PendingOutput& output = outputs.add(path);
    FILE* file = output.stream();
    if (file == nullptr || fwrite(rows.data(), 1, rows.size(), file) != rows.size()) {
        reason = "cannot write " + path + ": " + (output.error().empty() ? strerror(errno) : output.error());
        return false;
    }
    return true;
}

// One data file from its loading to its outputs. Each step returns false
// after fail() has said why the file stops.
class FileJobRun {
public:
    FileJobRun(const RunContext& run, const FileJob& job, FileOutcome& outcome)
        : run_(run), job_(job), options_(*run.options), outcome_(outcome), record_(outcome.record)
    {
    }

    void run()
    {
        // Row passes outside the pipeline (plane ranges, cuts) follow the run's choice too.
        const analysis_detail::RowHelperChoice row_threads(options_.analysis.row_threads);
        record_.path = job_.path;
        record_.position = job_.position;
        record_.status = "failed";
        if (options_.skip_existing && skip_done_file(job_, outcome_)) return;
        record_.sha256 = sha256_of_file(job_.path);
        const bool done = load() && analyse() && match() && write_outputs();
        summarise(done);
        if (!done) return;
        record_.status = "done";
        keep_rows();
    }

private:
    // Says why the file stops (nothing for an empty reason: the loader said it).
    void fail(const std::string& reason, int status = kFileError)
    {
        if (!reason.empty()) {
            if (run_.many)
                fprintf(stderr, "%s: %s: %s\n", program_name, readerkit::printable(job_.path).c_str(),
                        readerkit::printable(reason).c_str());
            else if (status != kUsageError)
                fprintf(stderr, "%s: %s\n", program_name, readerkit::printable(reason).c_str());
        }
        record_.reason = reason.empty() ? "cannot read the data file" : reason;
        outcome_.status = status;
    }

    bool load();
    bool cuts_inside();
    bool analyse();
    bool match();
    bool write_outputs();
    void summarise(bool done);
    const ImageSummary& image_summary();
    bool write_report_page();
    void warn_if_implausible() const;
    const std::vector<ObjectMeasurement>& measured();
    void keep_rows();
    std::string object_store_text() const;

    const RunContext& run_;
    const FileJob& job_;
    const BatchOptions& options_;
    FileOutcome& outcome_;
    FileRecord& record_;
    BatchSession session_;
    FileOutputs outputs_;
    std::string reason_;
    std::optional<std::vector<ObjectMeasurement>> measurements_;
    std::optional<ImageSummary> summary_;
};

// The data file, its templates (in a run over one file) and substrate points.
bool FileJobRun::load()
{
    session_.settings = options_.settings;
    session_.verbose = options_.verbose;
    session_.state.options = options_.analysis;
    session_.matching_threads = run_.matching_threads;
    session_.channel = options_.channel;
    // Over many files the line names the data file first, so the session
    // says nothing itself.
    session_.report_load_failures = !run_.many;
    if (!session_.load_data(job_.path.c_str())) {
        if (!session_.channel_error.empty()) {
            if (!run_.many)
                fprintf(stderr, "%s: %s\n", program_name, readerkit::printable(session_.channel_error).c_str());
            fail(session_.channel_error, kUsageError);
        } else {
            fail(run_.many ? session_.load_problem : "");
            record_.reason = session_.load_problem;
        }
        return false;
    }
    record_.loaded = true;
    record_.channel = session_.data_channel;
    record_.channel_title = session_.data_channel_title;
    record_.calibrated = session_.grid->calibrated;
    record_.blank_samples = session_.grid->blankCount();
    if (!cuts_inside()) return false;
    const int width = session_.grid->num_x, height = session_.grid->num_y;
    session_.state.substrate_points =
        options_.substrate_points_given
            ? options_.substrate_points
            : seed_substrate_points(static_cast<unsigned>(width), static_cast<unsigned>(height));
    record_.substrate_points = session_.state.substrate_points;
    if (run_.many) {
        session_.templates = run_.templates;
        return true;
    }
    for (const std::string& path : options_.templates) {
        if (!session_.load_template(path.c_str(), false)) {
            fail("");
            record_.reason = session_.load_problem;
            return false;
        }
    }
    return true;
}

// Every --make-template point lies on the data.
bool FileJobRun::cuts_inside()
{
    const int width = session_.grid->num_x, height = session_.grid->num_y;
    for (const TemplateCutRequest& cut : job_.cuts) {
        if (cut.x < 0 || cut.y < 0 || cut.x >= width || cut.y >= height) {
            char message[160];
            snprintf(message, sizeof message, "--make-template: sample (%d,%d) lies outside the %d x %d data", cut.x,
                     cut.y, width, height);
            if (!run_.many) {
                usage_error(message);
                fail(message, kUsageError);
            } else {
                fail(message);
            }
            return false;
        }
    }
    return true;
}

// The pipeline, then the template cuts.
bool FileJobRun::analyse()
{
    plan_lean_run(job_, options_, session_.state.options);
    session_.run_pipeline();
    record_.objects_kept = session_.state.kept_components.size();
    record_.threshold_height = session_.state.threshold_height;
    record_.height_unit = levelled_height_unit(session_.grid.get());
    if (options_.verbose) report_threshold(session_, run_.many ? job_.path + ": " : std::string());
    if (options_.preset.empty() || options_.preset == "classic") warn_if_implausible();
    for (const TemplateCutRequest& cut : job_.cuts) {
        if (!cut_template(session_, cut, outputs_, reason_)) {
            fail(reason_);
            return false;
        }
    }
    return true;
}

// A run with the start-up settings that went wrong on a real scan, as such
// runs do: many objects below the levelled surface, or a threshold under its
// zero. One line names the preset made for real scans.
void FileJobRun::warn_if_implausible() const
{
    const AnalysisState& state = session_.state;
    const std::size_t kept = state.kept_components.size();
    const auto negative = static_cast<std::size_t>(std::count_if(
        state.kept_components.begin(), state.kept_components.end(),
        [](const component_record& object) { return object.volume < 0.0; }));
    const bool below_zero = static_cast<ThresholdDirection>(session_.settings.threshold_direction) ==
                                ThresholdDirection::above &&
                            state.threshold_height < 0.0;
    char why[160];
    if (kept > 0 && 4 * negative > kept)
        snprintf(why, sizeof why, "%zu of %zu objects have a negative volume", negative, kept);
    else if (below_zero)
        snprintf(why, sizeof why, "the threshold %.4g %s lies below the levelled zero", state.threshold_height,
                 record_.height_unit.c_str());
    else
        return;
    fprintf(stderr, "%s: %s%s: the settings may not suit this scan; try --preset real-scan\n", program_name,
            run_.many ? (readerkit::printable(job_.path) + ": ").c_str() : "", why);
}

// The matching run, unless its templates are too large or too costly.
bool FileJobRun::match()
{
    if (options_.report.empty()) return true;
    const std::string oversized = oversized_template(*session_.grid, session_.templates, session_.settings.pixel_step);
    if (!oversized.empty()) {
        fail("cannot match: " + oversized);
        return false;
    }
    if (!options_.force) {
        const std::string implausible =
            implausible_matching(*session_.grid, session_.templates, session_.state.kept_components.size(),
                                 session_.settings.pixel_step, session_.settings.angle_step);
        if (!implausible.empty()) {
            fail(implausible + "; --force matches all the same");
            return false;
        }
    }
    const bool combined = job_.report.empty();
    const bool show_progress = !run_.many && isatty(STDERR_FILENO) != 0;
    if (!run_matching(session_, combined ? run_.combined_report : job_.report, outputs_, &job_.path,
                      combined ? &outcome_.rows : nullptr, record_.report_rows, show_progress, reason_)) {
        outcome_.rows_lost = combined;
        fail(reason_);
        return false;
    }
    if (!combined) record_.report_rows = 0;  // rows of its own report, not of a shared one
    return true;
}

// The object table, planes and pictures, all renamed into place together.
bool FileJobRun::write_outputs()
{
    // Cuts and the matching run leave planes of their own behind; the run
    // after them puts the pipeline's planes back as the windows show them.
    // Without either it would repeat the first run to the bit.
    if (!job_.cuts.empty() || !options_.report.empty()) session_.run_pipeline();
    bool written = true;
    if (!options_.objects.empty()) {
        const bool combined = job_.objects.empty();
        written =
            write_objects(session_, job_, measured(), outputs_, combined ? &outcome_.object_rows : nullptr, reason_);
    }
    for (auto plane = job_.planes.begin(); written && plane != job_.planes.end(); ++plane)
        written = save_plane(*session_.grid, *plane, outputs_, session_.verbose, reason_);
    for (auto png = job_.pngs.begin(); written && png != job_.pngs.end(); ++png)
        written = save_png(options_, session_, *png, outputs_, reason_);
    if (written && !job_.html_page.empty()) written = write_report_page();
    if (written) written = outputs_.commit_all(reason_);
    if (!written) fail(reason_);
    return written;
}

// The kept objects measured once for the object table and the summary, after
// the last pipeline run.
const std::vector<ObjectMeasurement>& FileJobRun::measured()
{
    if (!measurements_) {
        BCGrid& grid = *session_.grid;
        measurements_ =
            measure_objects(grid.getPlaneByName("flat"), grid.getPlaneByName("thresholded_components"),
                            session_.state.kept_components, static_cast<Connectivity>(session_.settings.connectivity));
    }
    return *measurements_;
}

// What the per-image summary says of an analysed file, after the last pipeline run.
const ImageSummary& FileJobRun::image_summary()
{
    if (summary_) return *summary_;
    ImageSummary summary = summarise_image(job_.path, *session_.grid, session_.settings, session_.state,
                                           session_.data_channel, measured(), options_.templates.size());
    summary_ = std::move(summary);
    return *summary_;
}

// The file's row of the per-image summary: what it measured, or why it failed.
void FileJobRun::summarise(bool done)
{
    if (options_.summary.empty()) return;
    ImageSummary failed;
    if (!done) {
        failed.file = job_.path;
        failed.status = "failed";
        failed.reason = record_.reason;
    }
    const ImageSummary& summary = done ? image_summary() : failed;
    char* text = nullptr;
    std::size_t length = 0;
    FILE* memory = open_memstream(&text, &length);
    if (memory == nullptr) throw std::bad_alloc();
    write_summary_row(memory, summary, options_.templates.size());
    const bool written = fclose(memory) == 0;
    if (written) outcome_.summary_row.assign(text, length);
    free(text);
    if (!written) throw std::bad_alloc();
}

// The file's page of the HTML report with its pictures, renamed into place
// with its other outputs.
bool FileJobRun::write_report_page()
{
    BCGrid& grid = *session_.grid;
    FileReportInput input;
    input.order = job_.order;
    input.flat = grid.getPlaneByName("flat");
    input.labels = grid.getPlaneByName("thresholded_components");
    input.measurements = &measured();
    input.matches = &session_.state.matches;
    for (const BCGrid* t : session_.templates)
        input.template_names.push_back(t->firstPlane() != nullptr ? t->firstPlane()->name() : std::string());
    input.table.max_rms = session_.settings.max_rms_nm;
    input.height_unit = levelled_height_unit(&grid);
    input.table.height_unit = input.height_unit;
    input.summary = image_summary();
    input.roughness = true;
    // Each worker's files are mostly of one size: their pictures and maps reuse its memory.
    thread_local ReportScratch scratch;
    input.scratch = &scratch;
    FileReport report = build_file_report(input);
    for (const ReportPicture& picture : report.pictures) {
        const std::string path = options_.html + "/" + picture.file;
        PendingOutput& output = outputs_.add(path);
        output.skip_sync();  // the run syncs the report's folder once at its end
        if (!output.ok()) {
            reason_ = "cannot write " + path + ": " + output.error();
            return false;
        }
        int failed, error;
        {
            ReaderChatter chatter(session_.verbose);
            errno = 0;
            failed = write_picture_png(picture.pixels, output.temp_path().c_str());
            error = errno;
        }
        if (failed != 0) {
            reason_ = "cannot write " + path + system_words(error);
            return false;
        }
    }
    PendingOutput& page = outputs_.add(job_.html_page);
    page.skip_sync();
    FILE* file = page.stream();
    if (file == nullptr || fwrite(report.page_html.data(), 1, report.page_html.size(), file) != report.page_html.size()) {
        reason_ = "cannot write " + job_.html_page + ": " + (page.error().empty() ? strerror(errno) : page.error());
        return false;
    }
    keep_report_picture(report.pictures, scratch);
    outcome_.report = std::make_shared<ReportFile>(std::move(report.entry));
    return true;
}

// The file's object rows as their store keeps them: behind a line naming
// their unit when it is not nm.
std::string FileJobRun::object_store_text() const
{
    const std::string& unit = record_.height_unit;
    if (unit.empty() || unit == "nm") return outcome_.object_rows;
    return "#units " + unit + "\n" + outcome_.object_rows;
}

// The file's combined rows kept for a resumed run, after its outputs, so a
// store never stands for outputs not written.
void FileJobRun::keep_rows()
{
    FileOutputs stores;
    if (!store_rows(job_.report_rows_file, outcome_.rows, stores, reason_) ||
        !store_rows(job_.object_rows_file, object_store_text(), stores, reason_) ||
        !store_rows(job_.summary_rows_file, outcome_.summary_row, stores, reason_) || !stores.commit_all(reason_)) {
        fprintf(stderr, "%s: %s\n", program_name, readerkit::printable(reason_).c_str());
        outcome_.store_failed = true;
    }
}

}  // namespace

void process_file(const RunContext& run, const FileJob& job, FileOutcome& outcome)
{
    FileJobRun(run, job, outcome).run();
}
