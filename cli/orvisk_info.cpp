// orvisk-info [--json] FILE...: tells what is in height files, without any
// window. For each file: the recognised format, the lattice, the extents (or
// that the file gives no physical size), the blank samples, and every channel
// (plane) with its units, scale and value range, the default one marked.
// --json prints the same as one JSON object per file (an array for several).
// Exit status 1 when any file cannot be read; 2 for a usage error.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include <nlohmann/json.hpp>

#include "Asd.h"
#include "BCGrid.h"
#include "GridChannels.h"
#include "GridFormats.h"
#include "ReaderKit.h"
#include "reader_chatter.h"
#include "Topo/TopoFile.h"
#include "orvisk_version.h"

namespace {

// Set by run() while it reads the options, before the first load() looks at it.
bool verbose = false;

using json = nlohmann::ordered_json;

const char* const kUsage = "Usage: orvisk-info [-v] [--json] FILE...\n";

// What load() hands to the describe functions. Either `grid` is set, with at least one plane, or
// `error` says why not; `format` may be null in either case, which formatName() covers.
struct LoadedFile {
    std::unique_ptr<BCGrid> grid;  // null when the file could not be read
    std::unique_ptr<AsdMovie> movie;  // for a movie: its frames (the grid holds the first)
    const GridFormat* format = nullptr;
    std::string error;  // one line: why it could not be read
    std::vector<std::string> left_out;  // data of the file the load left out
};

// Loads the file. Whatever the readers print is held and shown on standard
// error with -v only, so standard output carries the listing or the JSON alone.
LoadedFile load(const char* path)
{
    LoadedFile loaded;
    // A lattice of which not even one plane fits is refused before its samples are read.
    LatticeReserve reserve(1);
    TopoFile topo;
    auto grid = std::make_unique<BCGrid>();
    const GridLoadResult result = grid->load(path, topo);
    loaded.format = result.format;
    // Shown before the result is checked, so -v also gives the readers' messages for a file that
    // fails.
    if (verbose) fputs(result.messages.text().c_str(), stderr);
    // A grid without planes counts as unreadable. describeJson() calls firstPlane()->name()
    // without a test and relies on this.
    if (result.grid == nullptr || grid->firstPlane() == nullptr) {
        // Made printable here once, as the same text goes to standard error and into the JSON
        // object.
        loaded.error = readerkit::printable(unreadableWords(result.reason(), loaded.format));
        return loaded;
    }
    loaded.grid = std::move(grid);
    loaded.left_out = result.messages.notices();
    // The movie is opened separately, after the grid has loaded, and only if the name and the
    // recognised format both point to one. Otherwise `movie` stays null, and both describe
    // functions then leave out the frame details.
    if (hasAsdExtension(path) && loaded.format != nullptr && loaded.format->name_ending != nullptr) {
        // A cut movie's line is among the readers' messages (-v); the listing
        // gives its whole and stated frames.
        readerkit::Messages quiet(readerkit::Messages::Mode::Collect);
        loaded.movie = AsdMovie::open(path, quiet);
    }
    return loaded;
}

// Joins the channels as "kind (units)", with the comma put before each one but the first: kinds A
// and B in nm and V give "A (nm), B (V)".
std::string channelKinds(const AsdHeader& header)
{
    std::string kinds;
    for (const AsdChannel& channel : header.channels)
        kinds += (kinds.empty() ? "" : ", ") + channel.kind + " (" + channel.units + ")";
    return kinds;
}

const char* formatName(const LoadedFile& loaded) { return loaded.format != nullptr ? loaded.format->name : "unknown"; }

// Needs a loaded grid, which it dereferences at once; run() calls it only when there is one.
void describeText(const char* path, const LoadedFile& loaded)
{
    const BCGrid& grid = *loaded.grid;
    const char* xy_units = grid.calibrated ? "nm" : "(uncalibrated)";
    printf("%s\n", readerkit::printable(path).c_str());
    printf("  format:  %s\n", formatName(loaded));
    printf("  lattice: %d x %d samples\n", grid.num_x, grid.num_y);
    printf("  x:       %g .. %g %s\n", grid.min_x, grid.max_x, xy_units);
    printf("  y:       %g .. %g %s\n", grid.min_y, grid.max_y, xy_units);
    if (loaded.movie) {
        const AsdHeader& h = loaded.movie->header();
        printf("  frames:  %ld (%ld stated), %g s each, the first shown\n", loaded.movie->frames(), h.stated_frames,
               loaded.movie->frameTimeSeconds());
        printf("  movie:   version %d, channels %s, A/D range code 0x%08X, %d bits, scan direction %d\n", h.version,
               channelKinds(h).c_str(), h.ad_code, h.ad_bits, h.scan_direction);
    }
    // The count is taken once and serves as the condition too, so a grid without blanks gets no
    // line.
    if (const std::size_t blank = grid.blankCount())
        printf("  blank:   %zu of %d samples (no data)\n", blank, grid.num_x * grid.num_y);
    for (const std::string& words : loaded.left_out) printf("  left out: %s\n", readerkit::printable(words).c_str());
    // The planes form a linked list whose head is the default channel, hence the comparison with
    // firstPlane() below.
    for (BCPlane* plane = grid.firstPlane(); plane != nullptr; plane = plane->next) {
        // These are the stored values; the heights printed beside them are the same values times
        // the plane's scale. Stored 10 .. 40 with scale 0.5 gives heights 5 .. 20.
        const double lo = plane->minValue(), hi = plane->maxValue();
        // Stays empty when the display scale is 1, so its %s adds nothing to the line.
        char drawn[64] = "";
        if (plane->display_scale != 1.0) snprintf(drawn, sizeof drawn, ", display scale %g", plane->display_scale);
        // The title is shown only when it says more than the name: an empty one, or one equal to
        // the name, is dropped.
        const std::string title =
            plane->channel_title.empty() || plane->channel_title == plane->name()
                ? std::string()
                : " (channel \"" + readerkit::printable(plane->channel_title) + "\")";
        printf("  plane \"%s\"%s%s: units %s, scale %g%s, stored %g .. %g, heights %g .. %g %s\n", plane->name().c_str(),
               title.c_str(), plane == grid.firstPlane() ? " (default)" : "", plane->units().c_str(), plane->scale, drawn, lo,
               hi, lo * plane->scale, hi * plane->scale, plane->units().c_str());
    }
}

// Unlike describeText(), also takes a file that failed to load, so the output has one object for
// each FILE, in the order of the arguments.
json describeJson(const char* path, const LoadedFile& loaded)
{
    // A failed file has just these two keys; the presence of "error" tells it from a file that was
    // read.
    if (!loaded.grid) return {{"file", path}, {"error", loaded.error}};
    const BCGrid& grid = *loaded.grid;
    json planes = json::array();
    // The per-channel figures come from summarizeChannels(), which adds the mean, the sum and the
    // sample counts that the text listing doesn't print per plane.
    for (const ChannelSummary& channel : summarizeChannels(grid)) {
        planes.push_back({{"name", channel.name},
                          {"title", channel.title.empty() ? channel.name : channel.title},
                          {"units", channel.units},
                          {"scale", channel.scale},
                          {"display_scale", channel.display_scale},
                          {"min", channel.min},
                          {"max", channel.max},
                          {"mean", channel.mean},
                          {"sum", channel.sum},
                          {"samples", channel.counted},
                          {"blank", channel.blank}});
    }
    // The ordered_json type keeps the keys in the order written here. For an uncalibrated grid
    // "xy_units" is empty, while the extents are still given.
    json described = {{"file", path},
            {"format", formatName(loaded)},
            {"calibrated", grid.calibrated},
            {"nx", grid.num_x},
            {"ny", grid.num_y},
            {"x_min", grid.min_x},
            {"x_max", grid.max_x},
            {"y_min", grid.min_y},
            {"y_max", grid.max_y},
            {"xy_units", grid.calibrated ? "nm" : ""},
            {"scan_angle", grid.scan_angle},
            {"blank", grid.blankCount()},
            {"default_channel", grid.firstPlane()->name()},
            {"planes", planes}};
    // These keys are added only for a movie, so a reader of the JSON must expect them to be absent
    // for other files.
    if (loaded.movie) {
        const AsdHeader& h = loaded.movie->header();
        json channels = json::array();
        for (const AsdChannel& channel : h.channels) channels.push_back({{"kind", channel.kind}, {"units", channel.units}});
        described["frames"] = loaded.movie->frames();
        described["stated_frames"] = h.stated_frames;
        described["frame_time_s"] = loaded.movie->frameTimeSeconds();
        described["movie_channels"] = channels;
        described["asd_version"] = h.version;
        described["ad_range_code"] = h.ad_code;
        described["ad_bits"] = h.ad_bits;
        described["scan_direction"] = h.scan_direction;
    }
    return described;
}

// Returns the exit status for a usage error, so that run() can report the problem and leave in one
// statement.
int usage_error(const char* problem)
{
    fprintf(stderr, "orvisk-info: %s\n%s", problem, kUsage);
    return 2;
}

}  // namespace

// Reads the options, then loads and describes the files one after another. Returns the exit
// status; exceptions are left to main().
int run(int argc, char** argv)
{
    // Options come before the files; "--" ends them, so a file may begin with '-'.
    bool as_json = false;
    // Ends up as the index of the first FILE: with "-v --json a b" it is 3. Reading stops at the
    // first argument that doesn't begin with '-', so anything after that is taken as a file name.
    int first = 1;
    for (; first < argc && argv[first][0] == '-'; ++first) {
        if (std::strcmp(argv[first], "--") == 0) {
            // The break skips the loop's own ++first, so "--" has to be stepped over here or it
            // would be read as a file.
            ++first;
            break;
        }
        if (std::strcmp(argv[first], "--json") == 0) {
            as_json = true;
            continue;
        }
        // Acts as soon as it is met: options after it aren't checked and no file is loaded.
        // --version does the same.
        if (std::strcmp(argv[first], "--help") == 0) {
            printf(
                "%s"
                "Tells what is in height files of scanning probe microscopes: for each FILE\n"
                "the recognised format, the lattice, the x and y extents (in nm, or\n"
                "\"uncalibrated\" when the file gives no physical size), the samples left\n"
                "blank, and every channel with its units, scale and value range; the\n"
                "channel marked (default) is the one orvisk-batch analyses without --channel.\n"
                "For a movie (.asd), also its whole frames, the frame time and its channels;\n"
                "the channels listed are those of the first frame.\n"
                "\n"
                "  -v         also show the readers' own messages\n"
                "  --json     print one JSON object per FILE (an array for several FILEs)\n"
                "  --help     print this text and exit\n"
                "  --version  print the version and exit\n"
                "  --         end of options (for a FILE that begins with '-')\n"
                "\n"
                "Exit status: 0 every file was read, 1 a file could not be read (one line\n"
                "names it), 2 usage error.\n",
                kUsage);
            return 0;
        }
        if (std::strcmp(argv[first], "-v") == 0) {
            verbose = true;
            continue;
        }
        if (std::strcmp(argv[first], "--version") == 0) {
            printf("orvisk-info %s\n", ORVISK_VERSION);
            return 0;
        }
        // The temporary string lives until the call returns, so the pointer from c_str() stays
        // valid inside usage_error().
        return usage_error((std::string("unknown option ") + argv[first]).c_str());
    }
    // Also reached when "--" is the last argument.
    if (first >= argc) return usage_error("no file given");
    // Once set to 1 it stays 1: a failed file doesn't stop the loop, and later good files don't
    // clear the status.
    int status = 0;
    json described = json::array();
    for (int i = first; i < argc; ++i) {
        // Lives for one pass of the loop, so the grid and movie of one file are freed before the
        // next is loaded.
        const LoadedFile loaded = load(argv[i]);
        if (!loaded.grid) {
            // Printed with --json too, in addition to the error object on standard output.
            fprintf(stderr, "orvisk-info: cannot read %s: %s\n", readerkit::printable(argv[i]).c_str(),
                    loaded.error.c_str());
            status = 1;
        }
        // JSON objects are collected and printed after the loop, since the array needs them all;
        // text is printed file by file.
        if (as_json)
            described.push_back(describeJson(argv[i], loaded));
        else if (loaded.grid)
            describeText(argv[i], loaded);
    }
    if (as_json) {
        // argc - first is the number of FILEs. With "--json a" it is 3 - 2 = 1 and the bare object
        // is shown; with two or more, the whole array.
        const json& shown = argc - first == 1 ? described[0] : described;
        printf("%s\n", shown.dump(2).c_str());
    }
    return status;
}

int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        // Caught ahead of std::exception, its base class, and reported with a fixed text that
        // needs no string to be built while memory is short.
        fprintf(stderr, "orvisk-info: out of memory\n");
    } catch (const std::exception& e) {
        fprintf(stderr, "orvisk-info: %s\n", readerkit::printable(e.what()).c_str());
    }
    // Reached only after one of the handlers, so an exception ends with the same status as an
    // unreadable file.
    return 1;
}
