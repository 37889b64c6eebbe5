// A movie run: frames handed to workers one at a time (each worker reads its
// frames through its own handle on the file), results taken in frame order as
// they finish, so memory holds a few frames whatever the movie's length.
#include "batch_movie.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "Asd.h"
#include "BCGrid.h"
#include "GridChannels.h"
#include "GridFormats.h"
#include "batch_job.h"
#include "batch_options.h"
#include "batch_run.h"
#include "image_buffer.h"
#include "image_summary.h"
#include "loading.h"
#include "matching.h"
#include "measurements.h"
#include "movie_drift.h"
#include "movie_tracks.h"
#include "pipeline.h"
#include "render.h"
#include "report_table.h"
#include "session.h"

namespace {

// The output name for one frame: {frame} is the frame's number (from 1),
// {name} the movie's base name without its extension.
std::string frame_output(std::string pattern, long frame, const std::string& movie_path)
{
    std::string name = baseName(movie_path);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{frame}", std::to_string(frame)}, {"{name}", name}})
        for (std::size_t at = pattern.find(key); at != std::string::npos; at = pattern.find(key, at + value.size()))
            pattern.replace(at, key.size(), value);
    return pattern;
}

// Writes plane `name` of the analysed frame ("labels": Object_ID + 1 on each
// kept object) to `path`, in the format its extension names; "" or why not.
std::string write_frame_plane(BCGrid& grid, BCPlane* plane, const std::string& path)
{
    plane->minValue();
    plane->maxValue();
    const std::string part = path + ".part";
    readerkit::FileHandle file = readerkit::openFile(part.c_str(), "wb");
    if (!file) return "cannot write " + path + ": " + strerror(errno);
    int failed;
    {
        readerkit::MessageHold quiet;
        failed = gridWriterFor(path).write(grid, file.get(), plane);
    }
    if (failed != 0 || readerkit::closeFile(file) != 0 || rename(part.c_str(), path.c_str()) != 0) {
        remove(part.c_str());
        return "cannot write " + path;
    }
    return "";
}

std::string save_frame_plane(BCGrid& grid, const std::string& name, const std::string& path)
{
    BCPlane* plane = name == "labels" ? make_label_plane(&grid) : grid.getPlaneByName(name);
    if (plane == nullptr) return "the frame has no plane \"" + name + "\"";
    return write_frame_plane(grid, plane, path);
}

// Writes the named view of the analysed frame as a PNG to `path`; "" or why not.
std::string save_frame_png(const BatchOptions& options, AnalysisSession& session, const std::string& view,
                           const std::string& path)
{
    image_buffer buffer(static_cast<unsigned>(session.grid->num_x), static_cast<unsigned>(session.grid->num_y));
    if (!buffer.pixels) return "cannot write " + path + ": out of memory";
    draw_view(view, options, session, buffer);
    const std::string part = path + ".part";
    int failed;
    {
        readerkit::MessageHold quiet;
        failed = write_buffer_png(buffer, part.c_str());
    }
    if (failed != 0 || rename(part.c_str(), path.c_str()) != 0) {
        remove(part.c_str());
        return "cannot write " + path;
    }
    return "";
}

// Planes whose samples are labels or flags: shifted by whole samples, never blended.
bool holds_labels(const std::string& name)
{
    return name == "labels" || name == "thresholded_components" || name == "height_threshold";
}

// Moves the plane's contents by (-dx, -dy) samples, so that what the frame
// shows at (x + dx, y + dy) comes to (x, y): the frame as the first frame
// analysed saw the stage. Heights are interpolated bilinearly between the
// four samples around the point; label planes take the nearest sample.
// Points beyond the frame take the nearest edge sample.
void shift_plane(BCPlane& plane, int nx, int ny, double dx, double dy, bool labels)
{
    std::vector<double> before(static_cast<std::size_t>(nx) * ny);
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) before[static_cast<std::size_t>(y) * nx + x] = plane.value(x, y);
    auto at = [&](int x, int y) {
        x = std::clamp(x, 0, nx - 1);
        y = std::clamp(y, 0, ny - 1);
        return before[static_cast<std::size_t>(y) * nx + x];
    };
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            const double sx = x + dx, sy = y + dy;
            double value;
            if (labels) {
                value = at(static_cast<int>(std::lround(sx)), static_cast<int>(std::lround(sy)));
            } else {
                const double fx = std::floor(sx), fy = std::floor(sy);
                const double tx = sx - fx, ty = sy - fy;
                const int x0 = static_cast<int>(fx), y0 = static_cast<int>(fy);
                value = (1 - ty) * ((1 - tx) * at(x0, y0) + tx * at(x0 + 1, y0)) +
                        ty * ((1 - tx) * at(x0, y0 + 1) + tx * at(x0 + 1, y0 + 1));
            }
            plane.setValue(x, y, static_cast<float>(value));
        }
}

// Objects whose box comes this many samples or fewer from the frame's border
// are at the edge for --track-edge-gap: the next step may take them out of view.
constexpr int kEdgeZone = 4;

struct FrameResult {
    long frame = 0;  // from 1
    bool done = false;
    std::string error;
    FrameShift shift;  // against the frame analysed before it
    std::vector<ObjectMeasurement> objects;
    std::vector<TrackPoint> border;  // with tracking, the pieces at the border, not kept (nm)
    std::vector<long> matched;  // each object's Match as a template index, -1 for none
    std::string rows;           // object table rows, no Frame columns
    std::string report_header;  // the matching report's header line
    std::string report_rows;    // its rows, no Frame columns
    std::string summary_row;    // the frame's row of the summary
    // With --drift, the analysed frame whose planes are saved once the summed drift is known.
    std::unique_ptr<BCGrid> planes;
};

// The templates one worker matches with: its own copies, read once.
struct WorkerTemplates {
    std::vector<std::unique_ptr<BCGrid>> owned;
    std::vector<BCGrid*> list;
    std::vector<std::string> names;
};

// Reads every --template; false with the reason of the first that cannot be read.
bool read_templates(const BatchOptions& options, WorkerTemplates& out, std::string& why)
{
    for (const std::string& path : options.templates) {
        AnalysisSession reader;
        readerkit::Messages said(readerkit::Messages::Mode::Collect);
        if (!reader.load_template(path.c_str(), template_name_of(path), false, &said)) {
            why = "Can't read template image " + readerkit::printable(path);
            return false;
        }
        out.names.push_back(template_name_of(path));
        for (auto& grid : reader.owned_templates) {
            out.list.push_back(grid.get());
            out.owned.push_back(std::move(grid));
        }
    }
    return true;
}

// A text written to a memory stream by `write`.
template <typename Write>
std::string written_text(Write write)
{
    char* text = nullptr;
    std::size_t length = 0;
    FILE* memory = open_memstream(&text, &length);
    if (memory == nullptr) throw std::bad_alloc();
    write(memory);
    fclose(memory);
    std::string result(text, length);
    free(text);
    return result;
}

// A frame's matching run: quiet, never cancelled; a fault the matching cannot
// go on from ends the report short, and the frame fails.
class FrameMatchingHost : public SessionMatchingHost {
public:
    using SessionMatchingHost::SessionMatchingHost;
    void fatal_exit() override {}
};

// The matching run of one frame into a temporary beside the report; its
// header and rows taken out. "" or why not.
std::string match_frame(const BatchOptions& options, AnalysisSession& session, long frame, FrameResult& result)
{
    const std::string oversized = oversized_template(*session.grid, session.templates, session.settings.pixel_step);
    if (!oversized.empty()) return "cannot match: " + oversized;
    if (!options.force) {
        const std::string implausible =
            implausible_matching(*session.grid, session.templates, session.state.kept_components.size(),
                                 session.settings.pixel_step, session.settings.angle_step);
        if (!implausible.empty()) return implausible + "; --force matches all the same";
    }
    const std::string temporary = options.report + ".frame" + std::to_string(frame) + "." + std::to_string(getpid());
    FrameMatchingHost host(session);
    bool complete;
    {
        readerkit::MessageHold quiet;
        complete = write_matching_report(temporary.c_str(), session.grid.get(), session.state, session.templates, host);
    }
    std::string text;
    if (complete) {
        std::ifstream written(temporary, std::ios::binary);
        std::ostringstream read;
        complete = written && (read << written.rdbuf()) && !written.bad();
        text = read.str();
    }
    remove(temporary.c_str());
    if (!complete) return "cannot write report " + options.report;
    std::vector<std::string> records = split_csv_records(text);
    if (records.empty()) return "cannot write report " + options.report;
    result.report_header = records[0];
    for (std::size_t r = 1; r < records.size(); ++r) result.report_rows += records[r];
    return "";
}

// The heights of a grid's first plane, x fastest.
void plane_heights(const BCGrid& grid, std::vector<float>& out)
{
    const BCPlane* plane = grid.firstPlane();
    out.resize(static_cast<std::size_t>(grid.num_x) * grid.num_y);
    for (int y = 0; y < grid.num_y; ++y)
        for (int x = 0; x < grid.num_x; ++x)
            out[static_cast<std::size_t>(y) * grid.num_x + x] = static_cast<float>(plane->value(x, y));
}

// The heights of the analysed channel of one frame, x fastest.
bool frame_heights(const AsdMovie& movie, long index, const std::string& channel, std::vector<float>& out)
{
    BCGrid grid;
    readerkit::Messages quiet(readerkit::Messages::Mode::Collect);
    BCGrid::MessagesTo into(grid, quiet);
    if (movie.readFrame(index, grid) != 0) return false;
    if (!channel.empty() && !chooseChannel(grid, channel)) return false;
    plane_heights(grid, out);
    return true;
}

// The frame a worker prepared for the drift last: the next frame of its run of
// frames compares with it without reading and preparing it again.
// `spare` and `heights` are storage reused from frame to frame.
struct DriftCache {
    long index = -1;
    PreparedFrame frame;
    PreparedFrame spare;
    std::vector<float> heights;
};

// The frame's grid, its chosen channel first; null with the error in `result`.
std::unique_ptr<BCGrid> read_frame(const AsdMovie& movie, const BatchOptions& options, long index,
                                   FrameResult& result)
{
    auto grid = std::make_unique<BCGrid>();
    readerkit::Messages said(readerkit::Messages::Mode::Collect);
    {
        BCGrid::MessagesTo into(*grid, said);
        if (movie.readFrame(index, *grid) != 0) {
            result.error = "frame " + std::to_string(index + 1) + " could not be read";
            return nullptr;
        }
    }
    if (!options.channel.empty() && !chooseChannel(*grid, options.channel)) {
        result.error = "no channel \"" + options.channel + "\" (channels: " + quotedChannelNames(*grid) + ")";
        return nullptr;
    }
    return grid;
}

// The frame's shift against the frame before it (`previous`, -1 for none),
// from the analysed channel as read; the frame is kept prepared for the next
// one. "" or why not.
std::string estimate_drift(const AsdMovie& movie, const BatchOptions& options, const BCGrid& grid, long index,
                           long previous, DriftCache& cache, FrameResult& result)
{
    const int width = grid.num_x, height = grid.num_y;
    PreparedFrame later = std::move(cache.spare);
    plane_heights(grid, cache.heights);
    prepare_frame(cache.heights, width, height, later);
    if (previous >= 0) {
        if (cache.index != previous) {
            if (!frame_heights(movie, previous, options.channel, cache.heights))
                return "frame " + std::to_string(index + 1) + " could not be read for its drift";
            prepare_frame(cache.heights, width, height, cache.frame);
        }
        result.shift = estimate_frame_shift_jointly(cache.frame, later);
    }
    cache.spare = std::move(cache.frame);
    cache.frame = std::move(later);
    cache.index = index;
    return "";
}

// The session analysing one frame on this worker's thread with its templates,
// keeping the planes the outputs need.
void start_frame_session(AnalysisSession& session, const BatchOptions& options, const WorkerTemplates& templates,
                         std::unique_ptr<BCGrid> grid)
{
    const bool matching = !options.report.empty();
    const unsigned width = static_cast<unsigned>(grid->num_x), height = static_cast<unsigned>(grid->num_y);
    session.settings = options.settings;
    session.state.options = options.analysis;
    session.state.options.row_threads = false;  // the frames keep the cores busy
    session.matching_threads = 1;
    session.templates = templates.list;
    // The matching run reruns the pipeline and makes planes of its own: it keeps every plane.
    session.state.options.lean = !matching;
    session.state.options.keep = {"flat", "thresholded_components"};
    for (const NamedOutput& plane : options.planes) session.state.options.keep.push_back(plane.name);
    for (const NamedOutput& png : options.pngs)
        for (const std::string& name : planes_of_view(png.name)) session.state.options.keep.push_back(name);
    session.take_data(std::move(grid));
    session.state.substrate_points =
        options.substrate_points_given ? options.substrate_points : seed_substrate_points(width, height);
    session.run_pipeline();
}

// The frame's measurements, each object's template, and its rows of the object
// table and the summary.
void tabulate_frame(const BatchOptions& options, const WorkerTemplates& templates, const std::string& path,
                    const std::string& channel, AnalysisSession& session, FrameResult& result)
{
    BCGrid& analysed = *session.grid;
    result.objects =
        measure_objects(analysed.getPlaneByName("flat"), analysed.getPlaneByName("thresholded_components"),
                        session.state.kept_components, static_cast<Connectivity>(session.settings.connectivity));
    if (!options.movie.track.empty() || !options.movie.tracks.empty())
        result.border = border_pieces(*analysed.getPlaneByName("thresholded_components"),
                                      static_cast<Connectivity>(session.settings.connectivity));
    ObjectTableOptions table;
    table.max_rms = session.settings.max_rms_nm;
    if (!options.report.empty()) {
        std::map<int, const ObjectMatch*> match_of;
        for (const ObjectMatch& match : session.state.matches) match_of.emplace(match.label, &match);
        for (const ObjectMeasurement& m : result.objects) {
            const auto found = match_of.find(m.label);
            result.matched.push_back(
                found != match_of.end() ? matched_template(*found->second, table, templates.list.size()) : -1);
        }
    }
    result.rows = written_text([&](FILE* memory) {
        write_object_table_rows(memory, table, result.objects, session.state.matches, templates.names);
    });
    if (!options.summary.empty()) {
        const ImageSummary summary = summarise_image(path, analysed, session.settings, session.state, channel,
                                                     result.objects, templates.list.size());
        result.summary_row =
            written_text([&](FILE* memory) { write_summary_row(memory, summary, templates.list.size()); });
    }
}

// The frame's pictures and planes ("" or why not); with --drift its planes
// are kept in `result` to be saved once the summed drift is known.
std::string save_frame_outputs(const BatchOptions& options, const std::string& path, long frame,
                               AnalysisSession& session, FrameResult& result)
{
    for (const NamedOutput& png : options.pngs) {
        const std::string why = save_frame_png(options, session, png.name, frame_output(png.file, frame, path));
        if (!why.empty()) return why;
    }
    if (options.movie.drift && !options.planes.empty()) {
        // The labels plane is made now, while the objects are at hand.
        for (const NamedOutput& plane : options.planes)
            if (plane.name == "labels") {
                BCPlane* labels = make_label_plane(session.grid.get());
                if (labels != nullptr) labels->setName("labels");
            }
        result.planes = std::move(session.grid);
        return "";
    }
    for (const NamedOutput& plane : options.planes) {
        const std::string why = save_frame_plane(*session.grid, plane.name, frame_output(plane.file, frame, path));
        if (!why.empty()) return why;
    }
    return "";
}

void analyse_frame(const AsdMovie& movie, const BatchOptions& options, const WorkerTemplates& templates,
                   const std::string& path, long index, long previous, DriftCache& cache, FrameResult& result)
{
    std::unique_ptr<BCGrid> grid = read_frame(movie, options, index, result);
    if (!grid) return;
    const std::string channel = grid->firstPlane()->name();
    // The drift first: a frame whose analysis fails below has still moved
    // with the stage, and the frames after it are placed by its shift.
    if (options.movie.drift) {
        result.error = estimate_drift(movie, options, *grid, index, previous, cache, result);
        if (!result.error.empty()) return;
    }
    AnalysisSession session;
    start_frame_session(session, options, templates, std::move(grid));
    if (!options.report.empty()) {
        const std::string why = match_frame(options, session, index + 1, result);
        if (!why.empty()) {
            result.error = why;
            return;
        }
        // The pipeline's planes back as they were before the matching run.
        session.run_pipeline();
    }
    tabulate_frame(options, templates, path, channel, session, result);
    result.error = save_frame_outputs(options, path, index + 1, session, result);
    if (!result.error.empty()) return;
    result.done = true;
}

// The --save-plane planes of a frame analysed with --drift, each moved back by
// the summed drift (dx, dy samples) and written; "" or why not.
std::string save_shifted_planes(const BatchOptions& options, BCGrid& grid, double dx, double dy, long frame,
                                const std::string& path)
{
    std::vector<std::string> shifted;
    for (const NamedOutput& request : options.planes) {
        BCPlane* plane = grid.getPlaneByName(request.name);
        if (plane == nullptr) return "the frame has no plane \"" + request.name + "\"";
        if (std::find(shifted.begin(), shifted.end(), request.name) == shifted.end()) {
            shift_plane(*plane, grid.num_x, grid.num_y, dx, dy, holds_labels(request.name));
            shifted.push_back(request.name);
        }
        const std::string why = write_frame_plane(grid, plane, frame_output(request.file, frame, path));
        if (!why.empty()) return why;
    }
    return "";
}

// A table written beside its final name and renamed into place at the end.
struct TableFile {
    std::string path, part;
    FILE* file = nullptr;
    bool open(const std::string& name)
    {
        path = name;
        part = name + ".part";
        file = fopen(part.c_str(), "w");
        return file != nullptr;
    }
    bool finish()
    {
        if (file == nullptr) return true;
        const bool ok = ferror(file) == 0 && fclose(file) == 0 && rename(part.c_str(), path.c_str()) == 0;
        file = nullptr;
        if (!ok) remove(part.c_str());
        return ok;
    }
    ~TableFile()
    {
        if (file != nullptr) {
            fclose(file);
            remove(part.c_str());
        }
    }
};

struct TrackTally {
    long first = 0, last = 0, count = 0;
    double path = 0.0;
    TrackPoint start, end;
    std::map<long, long> votes;  // frames matched to each template
};

// The template most of the track's objects matched; the earlier loaded on a tie; "" for none.
std::string majority_template(const TrackTally& tally, const std::vector<std::string>& names)
{
    long best = -1, most = 0;
    for (const auto& [index, count] : tally.votes)
        if (count > most) {
            best = index;
            most = count;
        }
    return best >= 0 && static_cast<std::size_t>(best) < names.size() ? names[static_cast<std::size_t>(best)] : "";
}

// The movie's output tables, written beside their final names; the headers
// with the Frame and Time_s columns (and the drift's) in front.
struct MovieTables {
    TableFile objects, track, tracks, report, summary;
    std::string drift_columns;
    bool report_header_written = false;

    // False after a message when a table cannot be created.
    bool open(const BatchOptions& options, const MovieOptions& movie, const std::vector<std::string>& template_names)
    {
        for (auto [table, name] : {std::pair<TableFile*, const std::string*>{&objects, &options.objects},
                                   {&track, &movie.track},
                                   {&tracks, &movie.tracks},
                                   {&report, &options.report},
                                   {&summary, &options.summary}}) {
            if (!name->empty() && !table->open(*name)) {
                fprintf(stderr, "%s: cannot write %s: %s\n", program_name, readerkit::printable(*name).c_str(),
                        strerror(errno));
                return false;
            }
        }
        drift_columns = movie.drift ? "Drift_x_nm,Drift_y_nm," : "";
        if (objects.file != nullptr)
            fprintf(objects.file, "Frame,Time_s,%s%s", drift_columns.c_str(),
                    kObjectTableHeader);  // the header ends its line
        if (track.file != nullptr)
            fprintf(track.file, "Frame,Time_s,Object_ID,Track_ID,X_nm,Y_nm,%sX_corrected_nm,Y_corrected_nm\n",
                    drift_columns.c_str());
        if (summary.file != nullptr) {
            fprintf(summary.file, "Frame,Time_s,%s", drift_columns.c_str());
            write_summary_header(summary.file, template_names);
        }
        return true;
    }

    // A frame's rows, each behind `lead` (its Frame, Time_s and drift cells).
    void write_rows(const FrameResult& result, const char* lead)
    {
        if (objects.file != nullptr)
            for (const std::string& row : split_csv_records(result.rows))
                fprintf(objects.file, "%s%s", lead, row.c_str());
        if (report.file != nullptr) {
            if (!report_header_written) {
                fprintf(report.file, "Frame,Time_s,%s%s", drift_columns.c_str(), result.report_header.c_str());
                report_header_written = true;
            }
            for (const std::string& row : split_csv_records(result.report_rows))
                fprintf(report.file, "%s%s", lead, row.c_str());
        }
        if (summary.file != nullptr) fprintf(summary.file, "%s%s", lead, result.summary_row.c_str());
    }

    // Renames every table into place; false after a message for each that fails.
    bool finish(const std::map<long, TrackTally>& tallies, double frame_time,
                const std::vector<std::string>& template_names)
    {
        if (tracks.file != nullptr) {
            fprintf(tracks.file,
                    "Track_ID,First_frame,Last_frame,Frames,Lifetime_s,Path_length_nm,Net_displacement_nm,"
                    "Mean_speed_nm_s,Best_template\n");
            for (const auto& [id, t] : tallies) {
                const double lifetime = (t.last - t.first) * frame_time;
                const double net = std::hypot(t.end.x - t.start.x, t.end.y - t.start.y);
                fprintf(tracks.file, "%ld,%ld,%ld,%ld,%.6g,%.6g,%.6g,%.6g,%s\n", id, t.first, t.last, t.count,
                        lifetime, t.path, net, lifetime > 0 ? t.path / lifetime : 0.0,
                        csv_field(majority_template(t, template_names)).c_str());
            }
        }
        if (report.file != nullptr && !report_header_written) {
            // No frame analysed: the header alone, as matching an image without objects writes it.
            fprintf(report.file, "Frame,Time_s,%s%s", drift_columns.c_str(), kMatchingReportHeader);
        }
        bool ok = true;
        for (TableFile* table : {&objects, &track, &tracks, &report, &summary})
            if (!table->finish()) {
                fprintf(stderr, "%s: cannot write %s\n", program_name, readerkit::printable(table->path).c_str());
                ok = false;
            }
        return ok;
    }
};

// The usage errors of a movie's options, said in one line: kDone when there is none.
int check_movie_options(const BatchOptions& options, const std::string& shown)
{
    if (!options.template_cuts.empty()) {
        fprintf(stderr, "%s: %s: --make-template is not offered for movies\n", program_name, shown.c_str());
        return kUsageError;
    }
    if (!options.templates.empty() && options.report.empty()) {
        fprintf(stderr, "%s: %s: templates of a movie are matched into a report: give --report\n", program_name,
                shown.c_str());
        return kUsageError;
    }
    for (const auto& [list, option] :
         {std::pair<const std::vector<NamedOutput>*, const char*>{&options.planes, "--save-plane"},
          {&options.pngs, "--png"}})
        for (const NamedOutput& output : *list)
            if (output.file.find("{frame}") == std::string::npos) {
                fprintf(stderr, "%s: %s %s=%s: a movie's %s need {frame} in their file names\n", program_name, option,
                        output.name.c_str(), readerkit::printable(output.file).c_str(),
                        list == &options.planes ? "planes" : "pictures");
                return kUsageError;
            }
    return kDone;
}

// The frames analysed, from 1: --frames, else the frame setting alone (the
// frame the interactive program shows), else all. Empty after a message when
// they are not in the movie.
std::vector<long> chosen_frames(const BatchOptions& options, long frames, const std::string& shown)
{
    MovieOptions movie = options.movie;
    if (!movie.frames_given && options.given.count("frame") != 0) {
        movie.first = movie.last = std::lround(options.settings.frame);
        movie.step = 1;
    }
    const long last = movie.last == 0 ? frames : movie.last;
    std::vector<long> chosen;
    if (movie.first > frames || last > frames) {
        fprintf(stderr, "%s: %s: %s has frames 1 to %ld\n", program_name,
                options.movie.frames_given ? "--frames" : "--frame", shown.c_str(), frames);
        return chosen;
    }
    for (long k = movie.first; k <= last; k += movie.step) chosen.push_back(k);
    return chosen;
}

// Workers that analyse the chosen frames, each with its own handle on the
// movie and its own templates, taking runs of consecutive frames (so that the
// drift prepares most frames once) no further than a window ahead of the
// frame the writer takes next.
class FramePool {
public:
    FramePool(const BatchOptions& options, const std::string& path, const std::vector<long>& chosen)
        : options_(options), path_(path), chosen_(chosen), results_(chosen.size())
    {
    }
    ~FramePool()
    {
        for (std::thread& thread : pool_) thread.join();
    }
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // Starts the workers: the first with the handle and templates the run opened.
    void start(std::unique_ptr<AsdMovie> first_handle, WorkerTemplates first_templates)
    {
        const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
        const unsigned workers = static_cast<unsigned>(
            std::min<std::size_t>(options_.jobs != 0 ? options_.jobs : hardware, chosen_.size()));
        window_ = 4 * static_cast<std::size_t>(workers) + 4;
        auto shared_templates = std::make_shared<WorkerTemplates>(std::move(first_templates));
        for (unsigned w = 0; w < workers; ++w) {
            readerkit::Messages quiet(readerkit::Messages::Mode::Collect);
            std::unique_ptr<AsdMovie> handle = w == 0 ? std::move(first_handle) : AsdMovie::open(path_.c_str(), quiet);
            if (!handle) break;
            auto templates = shared_templates;
            if (w > 0) {
                templates = std::make_shared<WorkerTemplates>();
                std::string why;
                if (!read_templates(options_, *templates, why)) break;
            }
            pool_.emplace_back([this, h = std::move(handle), templates]() mutable { work(*h, *templates); });
        }
    }

    // The result of the i-th chosen frame, once a worker has it.
    FrameResult take(std::size_t i)
    {
        std::unique_lock<std::mutex> hold(lock_);
        finished_.wait(hold, [&] { return results_[i].frame != 0; });
        FrameResult result = std::move(results_[i]);
        results_[i].frame = -1;  // taken
        ++written_;
        finished_.notify_all();
        return result;
    }

private:
    static constexpr std::size_t kRunLength = 8;

    void work(const AsdMovie& handle, const WorkerTemplates& templates)
    {
        DriftCache cache;
        for (;;) {
            const std::size_t first = next_.fetch_add(kRunLength);
            if (first >= chosen_.size()) return;
            for (std::size_t i = first; i < std::min(first + kRunLength, chosen_.size()); ++i) {
                {
                    std::unique_lock<std::mutex> hold(lock_);
                    finished_.wait(hold, [&] { return i < written_ + window_; });
                }
                FrameResult result;
                result.frame = chosen_[i];
                try {
                    analyse_frame(handle, options_, templates, path_, chosen_[i] - 1,
                                  i > 0 ? chosen_[i - 1] - 1 : -1, cache, result);
                } catch (const std::bad_alloc&) {
                    result.error = "out of memory";
                }
                std::lock_guard<std::mutex> hold(lock_);
                results_[i] = std::move(result);
                results_[i].done = results_[i].error.empty();
                finished_.notify_all();
            }
        }
    }

    const BatchOptions& options_;
    const std::string& path_;
    const std::vector<long>& chosen_;
    std::vector<FrameResult> results_;
    std::vector<std::thread> pool_;
    std::atomic<std::size_t> next_{0};
    std::mutex lock_;
    std::condition_variable finished_;
    std::size_t window_ = 4;
    std::size_t written_ = 0;
};

// Links a frame's objects to the tracks (positions corrected for the drift),
// writes their rows of the track table and adds them to the tracks' tallies.
void track_frame(const FrameResult& result, double time_s, double drift_x, double drift_y, bool drift, int nx,
                 int ny, MovieTracker& tracker, FILE* track_table, std::map<long, TrackTally>& tallies)
{
    std::vector<TrackPoint> points;
    for (const ObjectMeasurement& m : result.objects)
        points.push_back({m.x_nm - drift_x, m.y_nm - drift_y,
                          m.box_min_x <= kEdgeZone || m.box_min_y <= kEdgeZone || m.box_max_x >= nx - 1 - kEdgeZone ||
                              m.box_max_y >= ny - 1 - kEdgeZone,
                          m.max_height});
    std::vector<TrackPoint> sightings = result.border;
    for (TrackPoint& p : sightings) {
        p.x -= drift_x;
        p.y -= drift_y;
    }
    const std::vector<long> ids = tracker.add_frame(result.frame, points, sightings);
    for (std::size_t o = 0; o < ids.size(); ++o) {
        const ObjectMeasurement& m = result.objects[o];
        if (track_table != nullptr) {
            fprintf(track_table, "%ld,%.6g,%zu,%ld,%.6g,%.6g,", result.frame, time_s, o, ids[o], m.x_nm, m.y_nm);
            if (drift) fprintf(track_table, "%.6g,%.6g,", drift_x, drift_y);
            fprintf(track_table, "%.6g,%.6g\n", points[o].x, points[o].y);
        }
        TrackTally& t = tallies[ids[o]];
        if (t.count == 0) {
            t.first = result.frame;
            t.start = points[o];
        } else {
            t.path += std::hypot(points[o].x - t.end.x, points[o].y - t.end.y);
        }
        t.last = result.frame;
        t.end = points[o];
        ++t.count;
        if (o < result.matched.size() && result.matched[o] >= 0) ++t.votes[result.matched[o]];
    }
}

}  // namespace

bool is_movie_file(const std::string& path)
{
    if (!hasAsdExtension(path.c_str())) return false;
    readerkit::FileHandle file = readerkit::openForReading(path.c_str());
    return file && isAsdStream(file.get());
}

int run_movie(const BatchOptions& options, const std::string& path)
{
    const std::string shown = readerkit::printable(path);
    if (const int refused = check_movie_options(options, shown); refused != kDone) return refused;
    WorkerTemplates first_templates;
    std::string unreadable;
    if (!read_templates(options, first_templates, unreadable)) {
        fprintf(stderr, "%s\n", unreadable.c_str());
        return kFileError;
    }
    readerkit::Messages log(readerkit::Messages::Mode::Collect);
    std::unique_ptr<AsdMovie> first_handle = AsdMovie::open(path.c_str(), log);
    if (!first_handle) {
        const std::string reason = log.reason().empty() ? "" : ": it " + readerkit::printable(log.reason());
        fprintf(stderr, "%s: cannot read %s%s\n", program_name, shown.c_str(), reason.c_str());
        return kFileError;
    }
    // A cut movie says how many whole frames it holds, in one line.
    fputs(log.errors().c_str(), stderr);
    const std::vector<long> chosen = chosen_frames(options, first_handle->frames(), shown);
    if (chosen.empty()) return kUsageError;
    const MovieOptions& movie = options.movie;
    const double frame_time = first_handle->frameTimeSeconds();
    const AsdHeader header = first_handle->header();
    const double pixel_x = header.range_x_nm / header.nx, pixel_y = header.range_y_nm / header.ny;
    const std::vector<std::string> template_names = first_templates.names;
    MovieTables tables;
    if (!tables.open(options, movie, template_names)) return kFileError;

    // Workers take frames in order; this thread writes them in order.
    FramePool frames(options, path, chosen);
    frames.start(std::move(first_handle), std::move(first_templates));
    int status = kDone;
    double drift_x = 0.0, drift_y = 0.0;
    MovieTracker tracker({movie.max_step_nm, movie.gap, movie.edge_gap, movie.diffusive, movie.max_height_change_nm});
    std::map<long, TrackTally> tallies;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        const FrameResult result = frames.take(i);
        const double time_s = (result.frame - 1) * frame_time;
        // A frame that failed after its drift was estimated still moved the stage.
        drift_x += result.shift.dx * pixel_x;
        drift_y += result.shift.dy * pixel_y;
        if (!result.error.empty()) {
            fprintf(stderr, "%s: %s: frame %ld: %s\n", program_name, shown.c_str(), result.frame, result.error.c_str());
            status = kFileError;
            if (tables.summary.file != nullptr) {
                // The summary says which frames failed, and why, as it does for files.
                ImageSummary failed;
                failed.file = path;
                failed.status = "failed";
                failed.reason = result.error;
                fprintf(tables.summary.file, "%ld,%.6g,", result.frame, time_s);
                if (movie.drift) fprintf(tables.summary.file, "%.6g,%.6g,", drift_x, drift_y);
                write_summary_row(tables.summary.file, failed, template_names.size());
            }
            continue;
        }
        char lead[128];
        if (movie.drift)
            snprintf(lead, sizeof lead, "%ld,%.6g,%.6g,%.6g,", result.frame, time_s, drift_x, drift_y);
        else
            snprintf(lead, sizeof lead, "%ld,%.6g,", result.frame, time_s);
        tables.write_rows(result, lead);
        if (result.planes) {
            // The frame moved back by the drift summed since the first frame analysed.
            const std::string why =
                save_shifted_planes(options, *result.planes, drift_x / pixel_x, drift_y / pixel_y, result.frame, path);
            if (!why.empty()) {
                fprintf(stderr, "%s: %s: frame %ld: %s\n", program_name, shown.c_str(), result.frame, why.c_str());
                status = kFileError;
            }
        }
        if (options.verbose)
            fprintf(stderr, "%s: frame %ld: %zu objects%s\n", shown.c_str(), result.frame, result.objects.size(),
                    movie.drift
                        ? (", drift " + std::to_string(drift_x) + ", " + std::to_string(drift_y) + " nm").c_str()
                        : "");
        if (tables.track.file != nullptr || tables.tracks.file != nullptr)
            track_frame(result, time_s, drift_x, drift_y, movie.drift, header.nx, header.ny, tracker,
                        tables.track.file, tallies);
    }
    if (!tables.finish(tallies, frame_time, template_names)) status = kFileError;
    return status;
}
