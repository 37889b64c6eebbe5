// The compiled part of the Python module orvisk: height files read into grids,
// grids made from numpy arrays and written as templates, and the analysis of
// orvisk-batch run on them. The pure-Python layer (orvisk/__init__.py) gives
// it its public names, docstrings and conveniences.
//
// Arrays: row 0 of an array is the top row of the pictures, that is the
// grid's y = num_y - 1 (the pictures put y = 0 at the bottom); column 0 is
// x = 0. A plane whose scale is 1 is handed out as a read-only float32 view of
// its samples (negative row stride, no copy) that keeps the grid alive; any
// other plane as a float64 copy of its heights (value times scale).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <unistd.h>

#include "Asd.h"
#include "BCGrid.h"
#include "GridFormats.h"
#include "html_report.h"
#include "utc_time.h"
#include "image_summary.h"
#include "orvisk_version.h"
#include "render.h"
#include "ReaderKit.h"
#include "Topo/TopoFile.h"
#include "loading.h"
#include "matching.h"
#include "measurements.h"
#include "roughness.h"
#include "session.h"
#include "setting_values.h"
#include "settings_table.h"

namespace py = pybind11;

namespace {

// A read that failed: the programs' one line, and what the readers said.
struct ReadFailure : std::runtime_error {
    ReadFailure(const std::string& line, std::string said, std::string why)
        : std::runtime_error(line), details(std::move(said)), words(std::move(why))
    {
    }
    std::string details;
    std::string words;  // why, in the words that follow "cannot read FILE: "
};

// The read failure of `path` as orvisk-info words it: the plain reason when
// the readers know one, else what kind of file it was not.
ReadFailure read_failure(const std::string& what, const std::string& path, const readerkit::Messages& messages,
                         const GridFormat* format, std::string said)
{
    const std::string words = unreadableWords(messages.reason(), format);
    return ReadFailure("cannot read " + what + path + ": " + words, std::move(said), words);
}

// What the readers said while a file was read here (they print nothing): their
// standard-error lines, without trailing newlines, go into the exception or,
// for a file that reads, to the caller's warnings.
std::string said_text(const readerkit::Messages& messages)
{
    std::string text = messages.errors();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Text of the readers as Python text: bytes that are not UTF-8 (a Latin-1
// title, a path) come out as U+FFFD, never as an error or an empty text.
py::str readable_text(const std::string& text)
{
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (decoded == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

// A grid as Python holds it: shared with the arrays that view its planes.
struct PyGrid {
    std::shared_ptr<BCGrid> grid;
    std::string format;    // the format table's name, "array" for one made from numpy
    std::string path;      // as given; empty for one made from numpy
    std::string messages;  // what the reader said about a file it read
};

// Whether a plane holds calibrated heights on a calibrated lattice: the grid
// knows its pixel size in nm (raster images and unit-less files do not), and
// the plane says its unit (some instruments write arbitrary units).
bool plane_is_calibrated(const PyGrid& owner, const BCPlane& plane)
{
    const std::string& units = plane.units();
    return owner.grid->calibrated && !units.empty() && units != "AU";
}

BCPlane* plane_named(const BCGrid& grid, const std::string& name)
{
    BCPlane* plane = grid.getPlaneByName(name);
    if (plane == nullptr) throw py::key_error(name);
    return plane;
}

// The samples of `plane` as an array (see the opening comment); `owner` is
// kept alive by a view.
py::array plane_array(const BCPlane& plane, const BCGrid& grid, py::handle owner)
{
    const py::ssize_t nx = grid.num_x, ny = grid.num_y;
    if (plane.scale == 1.0) {
        const float* top = plane.values() + plane.index(0, grid.num_y - 1);
        py::array view(
            py::dtype::of<float>(), {ny, nx},
            {-static_cast<py::ssize_t>(plane.stride() * sizeof(float)), static_cast<py::ssize_t>(sizeof(float))}, top,
            owner);
        py::detail::array_proxy(view.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
        return view;
    }
    py::array_t<double> copy({ny, nx});
    auto out = copy.mutable_unchecked<2>();
    for (py::ssize_t r = 0; r < ny; ++r)
        for (py::ssize_t c = 0; c < nx; ++c)
            out(r, c) = plane.scaledValue(static_cast<int>(c), static_cast<int>(ny - 1 - r));
    return copy;
}

PyGrid read_grid(const std::string& path)
{
    PyGrid owner;
    owner.path = path;
    auto grid = std::make_shared<BCGrid>();
    std::string said;
    bool read = false;
    const GridFormat* format = nullptr;
    std::optional<ReadFailure> failure;
    {
        py::gil_scoped_release unlocked;
        LatticeReserve reserve(1);  // refuses a lattice of which not even one plane fits
        TopoFile topo;
        const GridLoadResult result = grid->load(path.c_str(), topo);
        read = result.grid != nullptr && grid->firstPlane() != nullptr;
        format = result.format;
        said = said_text(result.messages);
        if (!read) failure = read_failure("", path, result.messages, format, said);
    }
    if (failure) throw *failure;
    owner.grid = std::move(grid);
    owner.format = format != nullptr ? format->name : "";
    owner.messages = said;
    return owner;
}

// A movie held open: its frames read one at a time on demand.
struct PyMovie {
    std::shared_ptr<AsdMovie> movie;
    std::string path;
    std::string messages;  // what the reader said on opening (a cut movie says how many frames)
};

PyMovie open_movie(const std::string& path)
{
    PyMovie owner;
    owner.path = path;
    readerkit::Messages said(readerkit::Messages::Mode::Collect);
    std::unique_ptr<AsdMovie> movie;
    {
        py::gil_scoped_release unlocked;
        movie = AsdMovie::open(path.c_str(), said);
    }
    if (!movie) throw read_failure("", path, said, nullptr, said_text(said));
    owner.movie = std::move(movie);
    owner.messages = said_text(said);
    return owner;
}

// Frame `index` (from 0) as a grid, one plane per channel.
PyGrid movie_frame(const PyMovie& owner, long index)
{
    if (index < 0 || index >= owner.movie->frames())
        throw py::index_error("frame " + std::to_string(index) + " of a movie of " +
                              std::to_string(owner.movie->frames()) + " frames");
    PyGrid frame;
    frame.path = owner.path;
    frame.format = "high-speed AFM movie";
    auto grid = std::make_shared<BCGrid>();
    readerkit::Messages said(readerkit::Messages::Mode::Collect);
    int result;
    {
        py::gil_scoped_release unlocked;
        BCGrid::MessagesTo into(*grid, said);
        result = owner.movie->readFrame(index, *grid);
    }
    if (result != 0)
        throw ReadFailure("cannot read frame " + std::to_string(index + 1) + " of " + owner.path +
                              (said.reason().empty() ? std::string() : ": it " + said.reason()),
                          said_text(said), said.reason().empty() ? std::string() : "it " + said.reason());
    frame.grid = std::move(grid);
    return frame;
}

// A height array (rows as the pictures show them) as a one-plane grid of
// nanometres with the given pixel size; the lattice starts at (0, 0).
std::unique_ptr<BCGrid> grid_from_array(py::array_t<double, py::array::forcecast> heights, double pixel_x,
                                        double pixel_y, const std::string& name)
{
    if (heights.ndim() != 2) throw py::value_error("the height array must have two dimensions");
    const py::ssize_t ny = heights.shape(0), nx = heights.shape(1);
    if (nx < 2 || ny < 2 || nx > readerkit::kMaxSide || ny > readerkit::kMaxSide)
        throw py::value_error("the height array must be 2 .. " + std::to_string(readerkit::kMaxSide) +
                              " samples along each side");
    if (!(pixel_x > 0.0 && pixel_y > 0.0 && std::isfinite(pixel_x) && std::isfinite(pixel_y)))
        throw py::value_error("the pixel size must be positive and finite");
    const std::string too_large =
        latticeMemoryProblem(static_cast<int>(nx), static_cast<int>(ny), 1, memoryRoom());
    if (!too_large.empty()) throw LatticeTooLarge(too_large);
    auto grid = std::make_unique<BCGrid>(static_cast<int16_t>(nx), static_cast<int16_t>(ny), 0.0, (nx - 1) * pixel_x,
                                         0.0, (ny - 1) * pixel_y, 1);
    BCPlane* plane = grid->addNewPlane(name, "nm", 0);
    if (plane == nullptr) throw std::bad_alloc();
    auto in = heights.unchecked<2>();
    for (py::ssize_t r = 0; r < ny; ++r)
        for (py::ssize_t c = 0; c < nx; ++c)
            plane->setValue(static_cast<int>(c), static_cast<int>(ny - 1 - r), static_cast<float>(in(r, c)));
    return grid;
}

// A copy of one plane of `source` as the only plane of a grid of the same lattice.
std::unique_ptr<BCGrid> grid_of_plane(const BCGrid& source, const BCPlane& plane)
{
    auto grid = std::make_unique<BCGrid>(source.num_x, source.num_y, source.min_x, source.max_x, source.min_y,
                                         source.max_y, source.flag);
    if (grid->addPlaneCopy(&plane) == nullptr) throw std::bad_alloc();
    return grid;
}

void write_grid(const std::string& path, py::array_t<double, py::array::forcecast> heights, double pixel_x,
                double pixel_y, bool binary)
{
    std::unique_ptr<BCGrid> grid = grid_from_array(heights, pixel_x, pixel_y, "data");
    BCPlane* plane = grid->firstPlane();
    plane->minValue();  // the KVLA header carries the plane's range
    plane->maxValue();
    py::gil_scoped_release unlocked;
    readerkit::Messages messages(readerkit::Messages::Mode::Collect);
    BCGrid::MessagesTo to(*grid, messages);
    readerkit::FileHandle file = readerkit::openFile(path.c_str(), "wb");
    const int error = errno;
    bool written =
        file && findGridFormat(binary ? "DSBB" : "KVLA")->write(*grid, file.get(), plane) == 0;
    written = readerkit::closeFile(file) == 0 && written;
    const std::string said = said_text(messages);
    if (!written) {
        py::gil_scoped_acquire locked;
        if (!file && said.empty()) {
            errno = error;
            PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
            throw py::error_already_set();
        }
        throw py::value_error("cannot write " + path + (said.empty() ? "" : ": " + said));
    }
}

// ------------------------------------------------------------------ settings

// The names of a Choice setting; none for the other kinds.
std::vector<std::string> choice_names(const SettingRow& row)
{
    std::vector<std::string> names;
    for (std::size_t i = 0; row.choices != nullptr && i < row.choice_count; ++i) names.push_back(row.choices[i]);
    return names;
}

py::list settings_table()
{
    py::list rows;
    for (const SettingRow& row : kSettingRows) {
        const std::vector<std::string> choices = choice_names(row);
        const char* kind = row.kind == SettingKind::Number   ? "number"
                           : row.kind == SettingKind::Switch ? "switch"
                                                             : "choice";
        py::dict entry;
        entry["name"] = row.name;
        entry["kind"] = kind;
        entry["default"] = row.kind == SettingKind::Number ? py::cast(row.default_value)
                                                           : py::cast(static_cast<int>(row.default_value));
        entry["minimum"] = row.minimum;
        entry["maximum"] = row.maximum;
        entry["help"] = row.help;
        entry["choices"] = choices;
        rows.append(entry);
    }
    return rows;
}

// The settings of a run: the table's defaults with the given values (numbers
// already; the Python layer turns choice names into indices).
PipelineSettings settings_from(const py::dict& given)
{
    PipelineSettings settings;
    for (const auto& item : given) {
        const std::string name = py::str(item.first);
        const SettingRow* found = nullptr;
        for (const SettingRow& row : kSettingRows)
            if (name == row.name) found = &row;
        if (found == nullptr) throw py::type_error("analyse() got an unexpected keyword argument '" + name + "'");
        const double value = py::cast<double>(item.second);
        if (!set_setting_value(*found, value, settings)) {
            char text[128];
            snprintf(text, sizeof text, ": %g is not a value it can take (%g .. %g)", value, found->minimum,
                     found->maximum);
            throw py::value_error(name + text);
        }
    }
    if (!height_threshold_fits_mode(settings)) {
        const SettingRow& row = setting_row("height_threshold");
        char text[160];
        snprintf(text, sizeof text, "height_threshold: %g is not a value it can take (%g .. %g) in fraction mode",
                 static_cast<double>(settings.height_threshold), row.minimum, row.maximum);
        throw py::value_error(text);
    }
    return settings;
}

// The height the last run thresholded at, in the levelled heights' unit (any
// threshold mode); NaN before a run.
double threshold_height_of(const AnalysisSession& session) { return session.state.threshold_height; }

// ------------------------------------------------------------------ analysis

// The matching host of a Python call: calls `progress` (object, objects,
// template, templates) as the run goes, and stops the run at the next
// template on Ctrl-C or when the callback raises, and within a search on
// Ctrl-C; the error is raised when the run is over. Out of memory stops the
// run as well.
class PythonMatchingHost : public SessionMatchingHost {
public:
    PythonMatchingHost(AnalysisSession& session, py::object progress)
        : SessionMatchingHost(session), progress_(std::move(progress))
    {
    }
    void set_component_progress(int id, int count) override
    {
        object_ = id;
        objects_ = count;
        template_ = 0;
    }
    void set_template_progress(int id, int count) override
    {
        template_ = id;
        templates_ = count;
    }
    void publish_progress() override
    {
        if (stopped_) return;
        py::gil_scoped_acquire locked;
        try {
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            if (!progress_.is_none()) progress_(object_, objects_, template_, templates_);
        } catch (py::error_already_set& error) {
            error_.emplace(std::move(error));
            stopped_ = true;
        }
    }
    bool cancel_requested() override { return stopped_; }
    // Ctrl-C within a search: the GIL only for the look at the signals.
    bool interrupted() override
    {
        if (stopped_) return true;
        py::gil_scoped_acquire locked;
        if (PyErr_CheckSignals() != 0) {
            error_.emplace();
            stopped_ = true;
        }
        return stopped_;
    }
    void fatal_exit() override
    {
        out_of_memory_ = true;
        stopped_ = true;
    }

    // With the GIL held: raises what stopped the run.
    void raise_if_stopped()
    {
        if (error_) {
            py::error_already_set error = std::move(*error_);
            error_.reset();
            throw error;
        }
        if (out_of_memory_) throw std::bad_alloc();
    }

private:
    py::object progress_;
    int object_ = 0, objects_ = 0, template_ = 0, templates_ = 0;
    bool stopped_ = false;
    bool out_of_memory_ = false;
    std::optional<py::error_already_set> error_;
};

struct PyAnalysis {
    std::shared_ptr<AnalysisSession> session;
    std::string report;
    double threshold_height = 0.0;
};

// A temporary file of the report that could not be made, written or read
// back: OSError with the system's error number.
struct ReportFileError : std::runtime_error {
    ReportFileError(int number, const std::string& text) : std::runtime_error(text), error(number) {}
    int error;
};

// The report through a private temporary file, as orvisk-batch writes it.
// What the writer says goes into the error when the file fails.
std::string matching_report(AnalysisSession& session, PythonMatchingHost& host)
{
    const char* given = std::getenv("TMPDIR");
    const std::string folder = given != nullptr && *given != '\0' ? given : "/tmp";
    std::string path = folder + "/orvisk-report-XXXXXX";
    const int descriptor = mkstemp(path.data());
    if (descriptor < 0) {
        const int error = errno;
        throw ReportFileError(error, "cannot make a temporary file for the report in " + folder + ": " +
                                         std::strerror(error));
    }
    close(descriptor);
    bool written;
    int error;
    std::string said;
    {
        readerkit::MessageHold hold;
        errno = 0;
        written = write_matching_report(path.c_str(), session.grid.get(), session.state, session.templates, host);
        error = errno;
        said = hold.held().text();
    }
    std::string text;
    if (written) {
        readerkit::FileHandle file = readerkit::openFile(path.c_str(), "rb");
        written = static_cast<bool>(file);
        if (file) {
            char chunk[65536];
            std::size_t n;
            while ((n = fread(chunk, 1, sizeof chunk, file.get())) > 0) text.append(chunk, n);
            written = ferror(file.get()) == 0;
        }
        if (!written) error = errno;
    }
    remove(path.c_str());
    if (!written) {
        while (!said.empty() && said.back() == '\n') said.pop_back();
        throw ReportFileError(error, said.empty() ? "cannot write the report to " + path + ": " + std::strerror(error)
                                                  : said);
    }
    return text;
}

PyAnalysis analyse(py::object data, const std::string& channel, const py::list& templates,
                   const py::dict& given_settings, std::optional<std::vector<std::pair<int, int>>> points, bool force,
                   unsigned threads, py::object progress)
{
    auto session = std::make_shared<AnalysisSession>();
    session->settings = settings_from(given_settings);
    session->matching_threads = threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency());

    if (py::isinstance<py::str>(data)) {
        const std::string path = py::cast<std::string>(data);
        std::string said;
        bool read;
        std::optional<ReadFailure> failure;
        {
            py::gil_scoped_release unlocked;
            readerkit::Messages messages(readerkit::Messages::Mode::Collect);
            read = session->load_data(path.c_str(), &messages);
            said = said_text(messages);
            if (!read) failure = read_failure("", path, messages, nullptr, said);
        }
        if (failure) throw *failure;
    } else {
        const PyGrid& owner = py::cast<const PyGrid&>(data);
        const BCPlane* plane = channel.empty() ? owner.grid->firstPlane() : plane_named(*owner.grid, channel);
        LatticeReserve reserve(analysis_plane_reserve());
        session->take_data(grid_of_plane(*owner.grid, *plane));
    }
    for (const py::handle entry : templates) {
        const auto pair = py::cast<py::tuple>(entry);
        const std::string name = py::cast<std::string>(pair[1]);
        if (py::isinstance<py::str>(pair[0])) {
            const std::string path = py::cast<std::string>(pair[0]);
            std::string said;
            bool read;
            std::optional<ReadFailure> failure;
            {
                py::gil_scoped_release unlocked;
                readerkit::Messages messages(readerkit::Messages::Mode::Collect);
                read = session->load_template(path.c_str(), name, false, &messages);
                said = said_text(messages);
                if (!read) failure = read_failure("template ", path, messages, nullptr, said);
            }
            if (failure) throw *failure;
        } else {
            const PyGrid& owner = py::cast<const PyGrid&>(pair[0]);
            session->take_template(grid_of_plane(*owner.grid, *owner.grid->firstPlane()), name);
        }
    }
    const int width = session->grid->num_x, height = session->grid->num_y;
    if (points) {
        if (points->size() != 3) throw py::value_error("substrate_points: three (x, y) samples are needed");
        for (const auto& point : *points) {
            if (point.first < 0 || point.second < 0 || point.first >= width || point.second >= height)
                throw py::value_error("substrate_points: sample (" + std::to_string(point.first) + "," +
                                      std::to_string(point.second) + ") lies outside the " + std::to_string(width) +
                                      " x " + std::to_string(height) + " data");
            session->state.substrate_points.push_back({point.first, point.second});
        }
    } else {
        session->seed_substrate_points();
    }

    PyAnalysis result;
    PythonMatchingHost host(*session, std::move(progress));
    std::string oversized, implausible;
    {
        py::gil_scoped_release unlocked;
        session->run_pipeline();
        oversized = oversized_template(*session->grid, session->templates, session->settings.pixel_step);
        if (oversized.empty() && !force)
            implausible = implausible_matching(*session->grid, session->templates,
                                               session->state.kept_components.size(), session->settings.pixel_step,
                                               session->settings.angle_step);
        if (oversized.empty() && implausible.empty()) {
            result.report = matching_report(*session, host);
            session->run_pipeline();
            result.threshold_height = threshold_height_of(*session);
        }
    }
    if (!oversized.empty()) throw py::value_error("cannot match: " + oversized);
    if (!implausible.empty()) throw py::value_error(implausible + "; force=True matches all the same");
    host.raise_if_stopped();
    result.session = std::move(session);
    return result;
}

// The objects of the last run, measured as orvisk-batch --objects measures
// them, with the template names and the table's options.
struct ObjectTableParts {
    std::vector<ObjectMeasurement> measurements;
    std::vector<std::string> names;
    ObjectTableOptions options;
};

ObjectTableParts object_table_parts(const AnalysisSession& session)
{
    ObjectTableParts parts;
    const BCGrid& grid = *session.grid;
    parts.measurements = measure_objects(grid.getPlaneByName("flat"), grid.getPlaneByName("thresholded_components"),
                                         session.state.kept_components,
                                         static_cast<Connectivity>(session.settings.connectivity));
    for (const BCGrid* t : session.templates)
        parts.names.push_back(t->firstPlane() != nullptr ? t->firstPlane()->name() : std::string());
    parts.options.max_rms = session.settings.max_rms_nm;
    parts.options.height_unit = levelled_height_unit(session.grid.get());
    return parts;
}

// The table as orvisk-batch --objects writes it for one file.
std::string object_table_text(const AnalysisSession& session)
{
    const ObjectTableParts parts = object_table_parts(session);
    char* text = nullptr;
    std::size_t length = 0;
    FILE* memory = open_memstream(&text, &length);
    if (memory == nullptr) throw std::bad_alloc();
    write_object_table_header(memory, parts.options);
    write_object_table_rows(memory, parts.options, parts.measurements, session.state.matches, parts.names);
    const bool written = fclose(memory) == 0;
    std::string table(text != nullptr ? text : "", written ? length : 0);
    free(text);
    if (!written) throw std::bad_alloc();
    return table;
}

// The table's columns by their lower-case names, in its order, with the
// full values: integers as int32 arrays, numbers as float64 arrays (NaN where
// the table leaves a fit's cell empty), names as lists of str ("" there).
py::dict object_table_columns(const AnalysisSession& session)
{
    const ObjectTableParts parts = object_table_parts(session);
    std::vector<std::string> names;
    std::string header = kObjectTableHeader;
    header.pop_back();  // the line end
    for (std::size_t start = 0;;) {
        const std::size_t comma = header.find(',', start);
        std::string name = header.substr(start, comma - start);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        names.push_back(name);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // Each column's kind, from a row with both fits present.
    ObjectMatch probe;
    probe.best.present = probe.second.present = true;
    const std::vector<TableCell> kinds = object_table_cells(parts.options, ObjectMeasurement(), probe, {"t"});
    std::unordered_map<int, const ObjectMatch*> match_of;
    for (const ObjectMatch& match : session.state.matches) match_of.emplace(match.label, &match);
    const ObjectMatch unmatched;
    const py::ssize_t n = static_cast<py::ssize_t>(parts.measurements.size());
    std::vector<py::array_t<int>> integers(names.size());
    std::vector<py::array_t<double>> reals(names.size());
    std::vector<py::list> texts(names.size());
    for (std::size_t c = 0; c < names.size(); ++c) {
        if (kinds[c].kind == TableCell::Kind::integer) integers[c] = py::array_t<int>(n);
        if (kinds[c].kind == TableCell::Kind::real) reals[c] = py::array_t<double>(n);
    }
    for (py::ssize_t r = 0; r < n; ++r) {
        const ObjectMeasurement& m = parts.measurements[static_cast<std::size_t>(r)];
        const auto found = match_of.find(m.label);
        const std::vector<TableCell> cells =
            object_table_cells(parts.options, m, found != match_of.end() ? *found->second : unmatched, parts.names);
        for (std::size_t c = 0; c < names.size(); ++c) {
            const TableCell& cell = cells[c];
            switch (kinds[c].kind) {
                case TableCell::Kind::integer:
                    integers[c].mutable_at(r) = static_cast<int>(cell.integer);
                    break;
                case TableCell::Kind::real:
                    reals[c].mutable_at(r) = cell.kind == TableCell::Kind::real ? cell.real : std::nan("");
                    break;
                case TableCell::Kind::text:
                    texts[c].append(readable_text(cell.text));
                    break;
            }
        }
    }
    py::dict columns;
    for (std::size_t c = 0; c < names.size(); ++c) {
        switch (kinds[c].kind) {
            case TableCell::Kind::integer:
                columns[py::str(names[c])] = integers[c];
                break;
            case TableCell::Kind::real:
                columns[py::str(names[c])] = reals[c];
                break;
            case TableCell::Kind::text:
                columns[py::str(names[c])] = texts[c];
                break;
        }
    }
    return columns;
}

// Writes `text` to a temporary file beside `path` and renames it into place.
void write_report_file(const std::string& path, const std::string& text)
{
    const std::string temporary = path + ".part";
    {
        std::ofstream out(temporary, std::ios::binary);
        out << text;
        out.close();
        if (!out) throw std::runtime_error("cannot write " + path);
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot write " + path);
}

// orvisk-batch --summary's table of analyses already made: `entries` holds
// (file name as shown, analysis or the reason it failed) pairs in the
// table's order; the template columns are those of the first analysis.
std::string summary_table_text(const py::list& entries)
{
    std::vector<std::string> names;
    for (const py::handle entry : entries) {
        const auto pair = py::cast<py::tuple>(entry);
        if (py::isinstance<PyAnalysis>(pair[1])) {
            names = object_table_parts(*py::cast<const PyAnalysis&>(pair[1]).session).names;
            break;
        }
    }
    char* text = nullptr;
    std::size_t length = 0;
    FILE* memory = open_memstream(&text, &length);
    if (memory == nullptr) throw std::bad_alloc();
    try {
        write_summary_header(memory, names);
        for (const py::handle entry : entries) {
            const auto pair = py::cast<py::tuple>(entry);
            const std::string name = py::cast<std::string>(pair[0]);
            if (py::isinstance<PyAnalysis>(pair[1])) {
                const PyAnalysis& analysis = py::cast<const PyAnalysis&>(pair[1]);
                AnalysisSession& session = *analysis.session;
                const ObjectTableParts parts = object_table_parts(session);
                write_summary_row(memory,
                                  summarise_image(name, *session.grid, session.settings, session.state,
                                                  session.data_channel, parts.measurements, parts.names.size()),
                                  names.size());
            } else {
                ImageSummary failed;
                failed.file = name;
                failed.status = "failed";
                failed.reason = py::cast<std::string>(pair[1]);
                write_summary_row(memory, failed, names.size());
            }
        }
    } catch (...) {
        fclose(memory);
        free(text);
        throw;
    }
    const bool written = fclose(memory) == 0;
    std::string table(text != nullptr ? text : "", written ? length : 0);
    free(text);
    if (!written) throw std::bad_alloc();
    return table;
}

// orvisk-batch --html's report of analyses already made: `entries` holds
// (file name as shown, analysis) pairs in the report's order.
void write_html_report(const std::string& folder, const py::list& entries)
{
    std::error_code made;
    std::filesystem::create_directories(folder + "/files", made);
    if (made) throw std::runtime_error("cannot write " + folder + ": " + made.message());
    std::vector<ReportFile> files;
    ReportRun run;
    run.started = utc_time_now();
    run.version = ORVISK_VERSION;
    for (std::size_t order = 0; order < entries.size(); ++order) {
        const auto pair = py::cast<py::tuple>(entries[order]);
        const std::string name = py::cast<std::string>(pair[0]);
        const PyAnalysis& analysis = py::cast<const PyAnalysis&>(pair[1]);
        AnalysisSession& session = *analysis.session;
        BCGrid& grid = *session.grid;
        const ObjectTableParts parts = object_table_parts(session);
        FileReportInput input;
        input.order = order;
        input.flat = grid.getPlaneByName("flat");
        input.labels = grid.getPlaneByName("thresholded_components");
        input.measurements = &parts.measurements;
        input.matches = &session.state.matches;
        input.template_names = parts.names;
        input.table = parts.options;
        input.summary = summarise_image(name, grid, session.settings, session.state, "", parts.measurements,
                                        parts.names.size());
        input.height_unit = levelled_height_unit(&grid);
        input.roughness = true;
        if (order == 0) {
            run.template_names = parts.names;
            for (const SettingRow& row : kSettingRows) {
                std::string value;
                if (row.kind == SettingKind::Number) {
                    char text[32];
                    snprintf(text, sizeof text, "%g", static_cast<double>(session.settings.*row.number));
                    value = text;
                } else if (row.kind == SettingKind::Choice) {
                    value = setting_choice_name(row, session.settings.*row.flag);
                } else {
                    value = std::to_string(session.settings.*row.flag);
                }
                run.settings.emplace_back(row.name, value);
            }
        }
        FileReport report = build_file_report(input);
        for (const ReportPicture& picture : report.pictures) {
            const std::string path = folder + "/" + picture.file, temporary = path + ".part";
            if (write_picture_png(picture.pixels, temporary.c_str()) != 0 ||
                std::rename(temporary.c_str(), path.c_str()) != 0)
                throw std::runtime_error("cannot write " + path);
        }
        write_report_file(folder + "/" + report.entry.page, report.page_html);
        files.push_back(std::move(report.entry));
    }
    run.finished = utc_time_now();
    for (const auto& page : build_run_pages(run, files)) write_report_file(folder + "/" + page.first, page.second);
}

}  // namespace


PYBIND11_MODULE(_orvisk, m)
{
    m.doc() = "The compiled part of orvisk; use the package orvisk.";
    // The exception object lives as long as the module holds it.
    static PyObject* read_error = py::exception<ReadFailure>(m, "ReadError", PyExc_OSError).ptr();
    // A failed read raises ReadError, a lattice refused for its size
    // MemoryError, a report file that failed OSError with its errno; their
    // texts may hold a file's bytes that are not UTF-8.
    py::register_exception_translator([](std::exception_ptr raised) {
        try {
            if (raised) std::rethrow_exception(raised);
        } catch (const ReadFailure& failed) {
            // The one line as the message, the readers' own lines in `details`.
            py::object error = py::reinterpret_borrow<py::object>(read_error)(readable_text(failed.what()));
            error.attr("details") = readable_text(failed.details);
            error.attr("reason") = readable_text(failed.words);
            PyErr_SetObject(read_error, error.ptr());
        } catch (const LatticeTooLarge& refused) {
            PyErr_SetObject(PyExc_MemoryError, readable_text(refused.what()).ptr());
        } catch (const ReportFileError& failed) {
            PyErr_SetObject(PyExc_OSError, py::make_tuple(failed.error, readable_text(failed.what())).ptr());
        }
    });

    py::class_<PyGrid>(m, "Grid")
        .def_readonly("format", &PyGrid::format)
        .def_readonly("path", &PyGrid::path)
        .def_property_readonly("messages", [](const PyGrid& g) { return readable_text(g.messages); })
        .def_property_readonly("lattice",
                               [](const PyGrid& g) {
                                   const BCGrid& grid = *g.grid;
                                   return py::make_tuple(grid.num_x, grid.num_y, grid.min_x, grid.max_x, grid.min_y,
                                                         grid.max_y);
                               })
        .def_property_readonly(
            "planes",
            [](const PyGrid& g) {
                py::list planes;
                for (const BCPlane* p = g.grid->firstPlane(); p != nullptr; p = p->next)
                    planes.append(py::make_tuple(p->name(), p->units(), p->scale, plane_is_calibrated(g, *p)));
                return planes;
            })
        .def("array", [](py::object self, const std::string& name) {
            const PyGrid& g = py::cast<const PyGrid&>(self);
            return plane_array(*plane_named(*g.grid, name), *g.grid, self);
        });

    m.def("read", &read_grid, py::arg("path"));
    py::class_<PyMovie>(m, "Movie")
        .def_readonly("path", &PyMovie::path)
        .def_property_readonly("messages", [](const PyMovie& m) { return readable_text(m.messages); })
        .def_property_readonly("frames", [](const PyMovie& m) { return m.movie->frames(); })
        .def_property_readonly("stated_frames", [](const PyMovie& m) { return m.movie->header().stated_frames; })
        .def_property_readonly("frame_time_s", [](const PyMovie& m) { return m.movie->frameTimeSeconds(); })
        .def("frame", &movie_frame, py::arg("index"));
    m.def("open_movie", &open_movie, py::arg("path"));
    m.def("is_movie", [](const std::string& path) {
        if (!hasAsdExtension(path.c_str())) return false;
        readerkit::FileHandle file = readerkit::openForReading(path.c_str());
        return file && isAsdStream(file.get());
    });
    m.def(
        "from_array",
        [](py::array_t<double, py::array::forcecast> heights, double pixel_x, double pixel_y, const std::string& name) {
            PyGrid owner;
            owner.grid = grid_from_array(heights, pixel_x, pixel_y, name);
            owner.format = "array";
            return owner;
        },
        py::arg("heights"), py::arg("pixel_x"), py::arg("pixel_y"), py::arg("name"));
    m.def("write_grid", &write_grid, py::arg("path"), py::arg("heights"), py::arg("pixel_x"), py::arg("pixel_y"),
          py::arg("binary"));
    m.def("settings_table", &settings_table);
    m.def(
        "roughness",
        [](py::array_t<double, py::array::forcecast> heights, py::object objects) {
            std::unique_ptr<BCGrid> grid = grid_from_array(heights, 1.0, 1.0, "flat");
            BCPlane* labels = nullptr;
            if (!objects.is_none()) {
                auto mask = py::array_t<bool, py::array::forcecast>::ensure(objects);
                if (!mask || mask.ndim() != 2 || mask.shape(0) != heights.shape(0) ||
                    mask.shape(1) != heights.shape(1))
                    throw py::value_error("the object mask must have the heights' shape");
                labels = grid->addNewPlane("labels", "", 0);
                if (labels == nullptr) throw std::bad_alloc();
                auto in = mask.unchecked<2>();
                const py::ssize_t ny = mask.shape(0), nx = mask.shape(1);
                for (py::ssize_t r = 0; r < ny; ++r)
                    for (py::ssize_t c = 0; c < nx; ++c)
                        labels->setValue(static_cast<int>(c), static_cast<int>(ny - 1 - r), in(r, c) ? 0.0f : -3.0f);
            }
            const ImageRoughness r = measure_roughness(grid->firstPlane(), labels);
            py::dict result;
            for (const auto& [suffix, part] : {std::pair<const char*, const Roughness*>{"", &r.whole},
                                               std::pair<const char*, const Roughness*>{"_substrate", &r.substrate}}) {
                const std::pair<const char*, double> values[] = {{"Sa", part->sa},   {"Sq", part->sq},
                                                                 {"Sp", part->sp},   {"Sv", part->sv},
                                                                 {"Sz", part->sz},   {"Ssk", part->ssk},
                                                                 {"Sku", part->sku}};
                for (const auto& [name, value] : values) result[py::str(std::string(name) + suffix)] = value;
            }
            return result;
        },
        py::arg("heights"), py::arg("objects") = py::none());

    py::class_<PyAnalysis>(m, "Analysis")
        .def_readonly("report", &PyAnalysis::report)
        .def_readonly("threshold_height", &PyAnalysis::threshold_height)
        .def_property_readonly("substrate_points",
                               [](const PyAnalysis& a) {
                                   py::list points;
                                   for (const SubstratePoint& p : a.session->state.substrate_points)
                                       points.append(py::make_tuple(p.x, p.y));
                                   return points;
                               })
        .def_property_readonly("object_table", [](const PyAnalysis& a) { return object_table_text(*a.session); })
        .def_property_readonly("object_columns",
                               [](const PyAnalysis& a) { return object_table_columns(*a.session); })
        .def_property_readonly("plane_names",
                               [](const PyAnalysis& a) {
                                   py::list names;
                                   for (const BCPlane* p = a.session->grid->firstPlane(); p != nullptr; p = p->next)
                                       names.append(p->name());
                                   return names;
                               })
        .def("array", [](py::object self, const std::string& name) {
            const PyAnalysis& a = py::cast<const PyAnalysis&>(self);
            return plane_array(*plane_named(*a.session->grid, name), *a.session->grid, self);
        });
    m.def("analyse", &analyse, py::arg("data"), py::arg("channel"), py::arg("templates"), py::arg("settings"),
          py::arg("substrate_points"), py::arg("force"), py::arg("threads"), py::arg("progress"));
    m.def("summary_table", &summary_table_text, py::arg("entries"));
    m.def("write_html", &write_html_report, py::arg("folder"), py::arg("entries"));
}
