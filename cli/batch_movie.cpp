// A movie run: frames handed to workers one at a time (each worker reads its
// frames through its own handle on the file), results taken in frame order as
// they finish, so memory holds a few frames whatever the movie's length.
#include "batch_movie.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "Asd.h"
#include "BCGrid.h"
#include "GridChannels.h"
#include "GridFormats.h"
#include "batch_options.h"
#include "batch_run.h"
#include "measurements.h"
#include "movie_drift.h"
#include "movie_tracks.h"
#include "pipeline.h"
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
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{frame}", std::to_string(frame)},
                                     {"{name}", name}})
        for (std::size_t at = pattern.find(key); at != std::string::npos; at = pattern.find(key, at + value.size()))
            pattern.replace(at, key.size(), value);
    return pattern;
}

// Writes plane `name` of the analysed frame ("labels": Object_ID + 1 on each
// kept object) to `path`, in the format its extension names; "" or why not.
std::string save_frame_plane(BCGrid& grid, const std::string& name, const std::string& path)
{
    BCPlane* plane = name == "labels" ? make_label_plane(&grid) : grid.getPlaneByName(name);
    if (plane == nullptr) return "the frame has no plane \"" + name + "\"";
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

struct FrameResult {
    long frame = 0;  // from 1
    bool done = false;
    std::string error;
    FrameShift shift;  // against the frame analysed before it
    std::vector<ObjectMeasurement> objects;
    std::string rows;  // object table rows, no Frame columns
};

// The heights of the analysed channel of one frame, x fastest.
bool frame_heights(const AsdMovie& movie, long index, const std::string& channel, std::vector<float>& out)
{
    BCGrid grid;
    readerkit::Messages quiet(readerkit::Messages::Mode::Collect);
    BCGrid::MessagesTo into(grid, quiet);
    if (movie.readFrame(index, grid) != 0) return false;
    if (!channel.empty() && !chooseChannel(grid, channel)) return false;
    const BCPlane* plane = grid.firstPlane();
    out.resize(static_cast<std::size_t>(grid.num_x) * grid.num_y);
    for (int y = 0; y < grid.num_y; ++y)
        for (int x = 0; x < grid.num_x; ++x)
            out[static_cast<std::size_t>(y) * grid.num_x + x] = static_cast<float>(plane->value(x, y));
    return true;
}

void analyse_frame(const AsdMovie& movie, const BatchOptions& options, const std::string& path, long index,
                   long previous, FrameResult& result)
{
    auto grid = std::make_unique<BCGrid>();
    readerkit::Messages said(readerkit::Messages::Mode::Collect);
    {
        BCGrid::MessagesTo into(*grid, said);
        if (movie.readFrame(index, *grid) != 0) {
            result.error = "frame " + std::to_string(index + 1) + " could not be read";
            return;
        }
    }
    if (!options.channel.empty() && !chooseChannel(*grid, options.channel)) {
        result.error = "no channel \"" + options.channel + "\" (channels: " + quotedChannelNames(*grid) + ")";
        return;
    }
    const int width = grid->num_x, height = grid->num_y;
    // The analysed channel as read, for the drift against the frame before.
    std::vector<float> later;
    if (options.movie.drift && previous >= 0) {
        const BCPlane* plane = grid->firstPlane();
        later.resize(static_cast<std::size_t>(width) * height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                later[static_cast<std::size_t>(y) * width + x] = static_cast<float>(plane->value(x, y));
    }
    AnalysisSession session;
    session.settings = options.settings;
    session.state.options = options.analysis;
    session.state.options.row_threads = false;  // the frames keep the cores busy
    session.state.options.lean = true;
    session.state.options.keep = {"flat", "thresholded_components"};
    for (const NamedOutput& plane : options.planes) session.state.options.keep.push_back(plane.name);
    session.take_data(std::move(grid));
    session.state.substrate_points = options.substrate_points_given
                                         ? options.substrate_points
                                         : seed_substrate_points(static_cast<unsigned>(width), static_cast<unsigned>(height));
    session.run_pipeline();
    BCGrid& analysed = *session.grid;
    result.objects = measure_objects(analysed.getPlaneByName("flat"), analysed.getPlaneByName("thresholded_components"),
                                     session.state.kept_components,
                                     static_cast<Connectivity>(session.settings.connectivity));
    ObjectTableOptions table;
    table.max_rms = session.settings.max_rms_nm;
    char* text = nullptr;
    std::size_t length = 0;
    FILE* memory = open_memstream(&text, &length);
    if (memory == nullptr) {
        result.error = "out of memory";
        return;
    }
    write_object_table_rows(memory, table, result.objects, {}, {});
    fclose(memory);
    result.rows.assign(text, length);
    free(text);
    for (const NamedOutput& plane : options.planes) {
        const std::string why = save_frame_plane(analysed, plane.name, frame_output(plane.file, index + 1, path));
        if (!why.empty()) {
            result.error = why;
            return;
        }
    }
    if (options.movie.drift && previous >= 0) {
        std::vector<float> earlier;
        if (!frame_heights(movie, previous, options.channel, earlier)) {
            result.error = "frame " + std::to_string(index + 1) + " could not be read for its drift";
            return;
        }
        result.shift = estimate_frame_shift(earlier, later, width, height);
    }
    result.done = true;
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
};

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
    if (!options.report.empty() || !options.templates.empty()) {
        fprintf(stderr, "%s: %s: template matching of movies is not offered; use --objects, --track, --tracks\n",
                program_name, shown.c_str());
        return kUsageError;
    }
    if (!options.pngs.empty() || !options.template_cuts.empty() || !options.summary.empty()) {
        fprintf(stderr, "%s: %s: --png, --make-template and --summary are not offered for movies\n", program_name,
                shown.c_str());
        return kUsageError;
    }
    for (const NamedOutput& plane : options.planes)
        if (plane.file.find("{frame}") == std::string::npos) {
            fprintf(stderr, "%s: --save-plane %s=%s: a movie's planes need {frame} in their file names\n",
                    program_name, plane.name.c_str(), readerkit::printable(plane.file).c_str());
            return kUsageError;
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
    const MovieOptions& movie = options.movie;
    const long frames = first_handle->frames();
    const long last = movie.last == 0 ? frames : movie.last;
    if (movie.first > frames || last > frames) {
        fprintf(stderr, "%s: --frames: %s has frames 1 to %ld\n", program_name, shown.c_str(), frames);
        return kUsageError;
    }
    std::vector<long> chosen;
    for (long k = movie.first; k <= last; k += movie.step) chosen.push_back(k);
    const double frame_time = first_handle->frameTimeSeconds();
    const AsdHeader& header = first_handle->header();
    const double pixel_x = header.range_x_nm / header.nx, pixel_y = header.range_y_nm / header.ny;

    TableFile objects, track, tracks;
    for (auto [table, name] : {std::pair<TableFile*, const std::string*>{&objects, &options.objects},
                               {&track, &movie.track},
                               {&tracks, &movie.tracks}}) {
        if (!name->empty() && !table->open(*name)) {
            fprintf(stderr, "%s: cannot write %s: %s\n", program_name, readerkit::printable(*name).c_str(),
                    strerror(errno));
            return kFileError;
        }
    }
    const std::string drift_columns = movie.drift ? "Drift_x_nm,Drift_y_nm," : "";
    if (objects.file != nullptr)
        fprintf(objects.file, "Frame,Time_s,%s%s", drift_columns.c_str(), kObjectTableHeader);  // the header ends its line
    if (track.file != nullptr)
        fprintf(track.file, "Frame,Time_s,Object_ID,Track_ID,X_nm,Y_nm,%sX_corrected_nm,Y_corrected_nm\n",
                drift_columns.c_str());

    // Workers take frames in order; the main thread writes them in order.
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    const unsigned workers =
        static_cast<unsigned>(std::min<std::size_t>(options.jobs != 0 ? options.jobs : hardware, chosen.size()));
    std::vector<FrameResult> results(chosen.size());
    std::atomic<std::size_t> next{0};
    std::mutex lock;
    std::condition_variable finished;
    const std::size_t window = 4 * static_cast<std::size_t>(workers) + 4;  // frames ahead of the writer
    std::size_t written = 0;
    auto work = [&](std::unique_ptr<AsdMovie> handle) {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= chosen.size()) return;
            {
                std::unique_lock<std::mutex> hold(lock);
                finished.wait(hold, [&] { return i < written + window; });
            }
            FrameResult result;
            result.frame = chosen[i];
            try {
                analyse_frame(*handle, options, path, chosen[i] - 1, i > 0 ? chosen[i - 1] - 1 : -1, result);
            } catch (const std::bad_alloc&) {
                result.error = "out of memory";
            }
            std::lock_guard<std::mutex> hold(lock);
            results[i] = std::move(result);
            results[i].done = results[i].error.empty();
            if (!results[i].done && results[i].error.empty()) results[i].error = "failed";
            finished.notify_all();
        }
    };
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < workers; ++w) {
        readerkit::Messages quiet(readerkit::Messages::Mode::Collect);
        std::unique_ptr<AsdMovie> handle = w == 0 ? std::move(first_handle) : AsdMovie::open(path.c_str(), quiet);
        if (!handle) break;
        pool.emplace_back(work, std::move(handle));
    }

    int status = kDone;
    double drift_x = 0.0, drift_y = 0.0;
    MovieTracker tracker({movie.max_step_nm, movie.gap});
    std::map<long, TrackTally> tallies;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        FrameResult result;
        {
            std::unique_lock<std::mutex> hold(lock);
            finished.wait(hold, [&] { return results[i].frame != 0; });
            result = std::move(results[i]);
            results[i].frame = -1;  // taken
            ++written;
            finished.notify_all();
        }
        const double time_s = (result.frame - 1) * frame_time;
        if (!result.error.empty()) {
            fprintf(stderr, "%s: %s: frame %ld: %s\n", program_name, shown.c_str(), result.frame, result.error.c_str());
            status = kFileError;
            continue;
        }
        drift_x += result.shift.dx * pixel_x;
        drift_y += result.shift.dy * pixel_y;
        char lead[128];
        if (movie.drift)
            snprintf(lead, sizeof lead, "%ld,%.6g,%.6g,%.6g,", result.frame, time_s, drift_x, drift_y);
        else
            snprintf(lead, sizeof lead, "%ld,%.6g,", result.frame, time_s);
        if (objects.file != nullptr)
            for (const std::string& row : split_csv_records(result.rows)) fprintf(objects.file, "%s%s", lead, row.c_str());
        if (options.verbose)
            fprintf(stderr, "%s: frame %ld: %zu objects%s\n", shown.c_str(), result.frame, result.objects.size(),
                    movie.drift ? (", drift " + std::to_string(drift_x) + ", " + std::to_string(drift_y) + " nm").c_str()
                                : "");
        if (track.file == nullptr && tracks.file == nullptr) continue;
        std::vector<TrackPoint> points;
        for (const ObjectMeasurement& m : result.objects) points.push_back({m.x_nm - drift_x, m.y_nm - drift_y});
        const std::vector<long> ids = tracker.add_frame(result.frame, points);
        for (std::size_t o = 0; o < ids.size(); ++o) {
            const ObjectMeasurement& m = result.objects[o];
            if (track.file != nullptr) {
                fprintf(track.file, "%ld,%.6g,%zu,%ld,%.6g,%.6g,", result.frame, time_s, o, ids[o], m.x_nm, m.y_nm);
                if (movie.drift) fprintf(track.file, "%.6g,%.6g,", drift_x, drift_y);
                fprintf(track.file, "%.6g,%.6g\n", points[o].x, points[o].y);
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
        }
    }
    for (std::thread& thread : pool) thread.join();

    if (tracks.file != nullptr) {
        fprintf(tracks.file,
                "Track_ID,First_frame,Last_frame,Frames,Lifetime_s,Path_length_nm,Net_displacement_nm,"
                "Mean_speed_nm_s,Best_template\n");
        for (const auto& [id, t] : tallies) {
            const double lifetime = (t.last - t.first) * frame_time;
            const double net = std::hypot(t.end.x - t.start.x, t.end.y - t.start.y);
            fprintf(tracks.file, "%ld,%ld,%ld,%ld,%.6g,%.6g,%.6g,%.6g,\n", id, t.first, t.last, t.count, lifetime,
                    t.path, net, lifetime > 0 ? t.path / lifetime : 0.0);
        }
    }
    for (TableFile* table : {&objects, &track, &tracks})
        if (!table->finish()) {
            fprintf(stderr, "%s: cannot write %s\n", program_name, readerkit::printable(table->path).c_str());
            status = kFileError;
        }
    return status;
}
