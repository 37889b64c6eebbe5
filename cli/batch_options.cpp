/*
 * Turns the batch program's command line into a BatchOptions and prints the usage text that
 * describes it. parse_batch_options walks the arguments with getopt_long over a table built from
 * fixed entries, the rows of kSettingRows and the movie options, and offers each code in turn to
 * the handlers until one claims it. A handler that refuses a value returns false with the message
 * in `error`. Checks that depend on several options wait for finish_options, after the loop. A new
 * settings row gets its option and usage line by itself; a new fixed option needs a code, a table
 * entry, a handler case and usage text. getopt keeps its state in globals, so two threads must not
 * parse at once.
 */
#include "batch_options.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "GridChannels.h"
#include "template_fit.h"
#include "threshold_modes.h"

namespace {

// Right only while kSettingRows is an array whose size is visible here; through a pointer the
// division would give a wrong count.
constexpr std::size_t kSettingCount = sizeof kSettingRows / sizeof kSettingRows[0];

// Codes for options without a short letter. They start at 1000, above any character, so they
// cannot collide with codes such as 'v' or 't', and refused_option can tell a letter from a long
// option by its being under 128.
enum LongOnly {
    kSubstratePoints = 1000,
    kObjects,
    kMakeTemplate,
    kSavePlane,
    kPng,
    kScaleBar,
    kColourBar,
    kRobustShading,
    kLabels,
    kReference,
    kVersion,
    kFilesFrom,
    kExt,
    kShard,
    kSkipExisting,
    kFailures,
    kSummary,
    kRecord,
    kConfig,
    kMerge,
    kForce,
    kChannel,
    kHtml,
    kScales,
    kPreset,
    // Must stay last: row i of the settings table has the code kFirstSetting + i. With the list as
    // it stands this is 1025, so row 3 is 1028; an enumerator added after it would share a code
    // with a setting.
    kFirstSetting,  // the analysis settings follow, in table order
};

// The option of every analysis setting: its name with '-' for '_'.
const std::string& setting_option(std::size_t index)
{
    // Built on the first call and never changed afterwards, so the references returned and the
    // c_str() pointers kept in the option table stay valid until the program ends. The index is
    // not checked and must be below kSettingCount.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        for (const SettingRow& row : kSettingRows) {
            std::string name = row.name;
            // The row height_threshold, for example, becomes --height-threshold.
            std::replace(name.begin(), name.end(), '_', '-');
            all.push_back(name);
        }
        return all;
    }();
    return names[index];
}

// The table for getopt_long, built once and shared by later calls. getopt_long also accepts a
// shortened name that fits one option only, so a new entry can make a short form ambiguous: --ver
// fits both --verbose and --version and is refused.
const option* long_options()
{
    static const std::vector<option> options = [] {
        std::vector<option> all = {
            {"template", required_argument, nullptr, 't'},
            {"report", required_argument, nullptr, 'o'},
            {"objects", required_argument, nullptr, kObjects},
        };
        for (std::size_t i = 0; i < kSettingCount; ++i) {
            // The entry stores only the pointer to the name, which is why setting_option returns a
            // reference to a lasting string and not a temporary. The code carries the row index,
            // which parse_batch_options recovers by subtracting kFirstSetting.
            all.push_back({setting_option(i).c_str(), required_argument, nullptr, kFirstSetting + static_cast<int>(i)});
        }
        all.insert(all.end(), {
                                  {"substrate-points", required_argument, nullptr, kSubstratePoints},
                                  {"make-template", required_argument, nullptr, kMakeTemplate},
                                  {"save-plane", required_argument, nullptr, kSavePlane},
                                  {"png", required_argument, nullptr, kPng},
                                  {"scale-bar", no_argument, nullptr, kScaleBar},
                                  {"colour-bar", no_argument, nullptr, kColourBar},
                                  {"robust-shading", no_argument, nullptr, kRobustShading},
                                  {"labels", no_argument, nullptr, kLabels},
                                  {"reference", no_argument, nullptr, kReference},
                                  {"jobs", required_argument, nullptr, 'j'},
                                  {"files-from", required_argument, nullptr, kFilesFrom},
                                  {"ext", required_argument, nullptr, kExt},
                                  {"shard", required_argument, nullptr, kShard},
                                  {"skip-existing", no_argument, nullptr, kSkipExisting},
                                  {"failures", required_argument, nullptr, kFailures},
                                  {"summary", required_argument, nullptr, kSummary},
                                  {"record", required_argument, nullptr, kRecord},
                                  {"config", required_argument, nullptr, kConfig},
                                  {"merge", no_argument, nullptr, kMerge},
                                  {"force", no_argument, nullptr, kForce},
                                  {"channel", required_argument, nullptr, kChannel},
                                  {"html", required_argument, nullptr, kHtml},
                                  {"scales", required_argument, nullptr, kScales},
                                  {"preset", required_argument, nullptr, kPreset},
                                  {"verbose", no_argument, nullptr, 'v'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {"version", no_argument, nullptr, kVersion},
                              });
        // Both calls must return the same container, or begin and end would not belong together.
        all.insert(all.end(), movie_long_options().begin(), movie_long_options().end());
        // The all-zero entry marks the end for getopt_long and for the name search in
        // parse_batch_options, so nothing may be added after it.
        all.push_back({nullptr, 0, nullptr, 0});
        return all;
    }();
    return options.data();
}

// Whole text as a finite double (strtod, C locale).
bool parse_double(const char* text, double& value)
{
    if (*text == '\0') return false;
    char* end = nullptr;
    // strtod sets errno on a range error but never clears it; an ERANGE left by an earlier call
    // would refuse a good number.
    errno = 0;
    value = std::strtod(text, &end);
    // "1.5nm" fails because the text does not end at the number, 1e999 because of ERANGE, and
    // "inf" and "nan", which strtod reads without complaint, because of isfinite. `value` has been
    // overwritten even when the result is false, so callers must not use it then.
    return end != text && *end == '\0' && errno != ERANGE && std::isfinite(value);
}

// Whole text as a decimal int. `value` is left alone when the text is refused. Leading blanks
// pass, as strtol skips them, but trailing ones do not.
bool parse_int(const char* text, int& value)
{
    if (*text == '\0') return false;
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text, &end, 10);
    // long may be wider than int: with a 64-bit long, 3000000000 parses without ERANGE and only
    // the INT_MAX comparison stops it. Without that test the cast below would change the number.
    if (end == text || *end != '\0' || errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) return false;
    value = static_cast<int>(parsed);
    return true;
}

// Comma-separated integers, exactly `count` of them.
bool parse_int_list(const std::string& text, std::size_t count, std::vector<int>& values)
{
    values.clear();
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        // An empty item, as in "1,,2" or after the comma ending "1,2,", reaches parse_int as an
        // empty string and is refused. In the second case start equals the text's length, which
        // substr allows.
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        int value;
        if (!parse_int(item.c_str(), value)) return false;
        values.push_back(value);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // The count is compared only after the whole text is read, so too many items are refused just
    // as too few are. After a false result `values` may hold some of the numbers.
    return values.size() == count;
}

// A float setting within [low, high] after narrowing.
bool parse_setting(const char* option_name, const char* text, float low, float high, float& setting, std::string& error)
{
    double value;
    if (!parse_double(text, value)) {
        error = std::string("--") + option_name + ": \"" + text + "\" is not a number";
        return false;
    }
    // The range is tested on the narrowed value because that is the one stored. With the six
    // significant digits the usage text speaks of, 0.99999999 becomes 1 and passes a minimum of 1.
    const float narrowed = narrow_like_linked_float(value);
    // Put as a negated "inside" test so that a NaN would also count as outside.
    if (!(narrowed >= low && narrowed <= high)) {
        char range[96];
        snprintf(range, sizeof range, " lies outside %g .. %g", low, high);
        error = std::string("--") + option_name + ": " + text + range;
        return false;
    }
    setting = narrowed;
    return true;
}

// Takes exactly "0" or "1"; "01", "on" and "true" are refused, and the setting then keeps its
// value.
bool parse_switch(const char* option_name, const char* text, int& setting, std::string& error)
{
    if (std::strcmp(text, "0") != 0 && std::strcmp(text, "1") != 0) {
        error = std::string("--") + option_name + ": expected 0 or 1, not \"" + text + "\"";
        return false;
    }
    // The text is known to be a single digit here, so the subtraction gives 0 or 1.
    setting = text[0] - '0';
    return true;
}

// "a, b, c or d" for the names of a Choice.
std::string choice_list(const SettingRow& row, const char* last_separator)
{
    std::string list;
    for (std::size_t i = 0; i < row.choice_count; ++i) {
        // Only the gap before the last name gets last_separator. With three names and " or ", i =
        // 1 gives ", " and i = 2 gives " or ", so the list reads "a, b or c"; passing ", " gives a
        // plain list for the usage text.
        if (i > 0) list += i + 1 == row.choice_count ? last_separator : ", ";
        list += row.choices[i];
    }
    return list;
}

// Stores the position of the name in row.choices, not the name, so the order of a row's choices
// gives the stored numbers their meaning. A negative index means the name is not among them.
bool parse_choice(const SettingRow& row, const char* option_name, const char* text, int& setting, std::string& error)
{
    const int index = setting_choice_index(row, text);
    if (index >= 0) {
        setting = index;
        return true;
    }
    error = std::string("--") + option_name + ": expected " + choice_list(row, " or ") + ", not \"" + text + "\"";
    return false;
}

// Reads one setting as its row prescribes. The row holds a pointer to the member of
// PipelineSettings it fills: `number` for a float, `flag` for an int, which switches and choices
// share. `kind` decides which of the two is used.
bool parse_table_setting(const SettingRow& row, const char* option_name, const char* text, PipelineSettings& settings,
                         std::string& error)
{
    switch (row.kind) {
        case SettingKind::Number:
            // The range of such a row depends on a mode whose option may come later on the command
            // line. Every finite number is let through for now; finish_options tests the height
            // threshold once the mode is settled.
            if (range_waits_for_the_mode(row))
                return parse_setting(option_name, text, -HUGE_VALF, HUGE_VALF, settings.*row.number, error);
            return parse_setting(option_name, text, row.minimum, row.maximum, settings.*row.number, error);
        case SettingKind::Switch:
            return parse_switch(option_name, text, settings.*row.flag, error);
        case SettingKind::Choice:
            return parse_choice(row, option_name, text, settings.*row.flag, error);
    }
    return false;
}

// "LO:HI:STEP" into the three size settings (checked once all options are read).
bool take_scales(const char* text, PipelineSettings& settings, std::string& error)
{
    const std::string all = text;
    const std::size_t first = all.find(':');
    // For "0.85:1.15:0.05" first is 4 and second is 9, so the parts are characters 0 to 3, 5 to 8
    // and from 10 on. A missing first colon makes second npos as well, so one test covers both. A
    // third colon stays in the last part, where parse_double refuses it.
    const std::size_t second = first == std::string::npos ? std::string::npos : all.find(':', first + 1);
    double values[3];
    if (second == std::string::npos || !parse_double(all.substr(0, first).c_str(), values[0]) ||
        !parse_double(all.substr(first + 1, second - first - 1).c_str(), values[1]) ||
        !parse_double(all.substr(second + 1).c_str(), values[2])) {
        error = std::string("--scales: expected LO:HI:STEP, not \"") + text + "\"";
        return false;
    }
    // Written only after all three parts have parsed, so a refused text changes no setting. They
    // are narrowed as in parse_setting, so the values equal those of the three single options.
    settings.scale_min = narrow_like_linked_float(values[0]);
    settings.scale_max = narrow_like_linked_float(values[1]);
    settings.scale_step = narrow_like_linked_float(values[2]);
    return true;
}

// Empty when the size settings make a range of 1 .. kMaxScaleCount sizes,
// else what is wrong with it.
std::string scale_range_problem(const PipelineSettings& settings)
{
    // The tests run in this order so that count() is reached only with LO above 0, HI not below LO
    // and a positive STEP. They are negated comparisons, so a NaN fails them too. LO equal to HI
    // passes as a range of a single size.
    const double low = settings.scale_min, high = settings.scale_max, step = settings.scale_step;
    char text[160];
    if (!(low > 0.0))
        snprintf(text, sizeof text, "--scales: LO %g is not above 0", low);
    else if (!(low <= high))
        snprintf(text, sizeof text, "--scales: LO %g is above HI %g", low, high);
    else if (!(step > 0.0))
        snprintf(text, sizeof text, "--scales: STEP %g is not above 0", step);
    else if (ScaleRange{low, high, step}.count() > kMaxScaleCount)
        snprintf(text, sizeof text, "--scales: %g:%g:%g makes %d sizes, more than %d", low, high, step,
                 ScaleRange{low, high, step}.count(), kMaxScaleCount);
    else
        return std::string();
    return text;
}

// NAME=FILE with both parts non-empty; the first '=' separates them.
bool split_assignment(const char* option_name, const char* text, std::string& name, std::string& file,
                      std::string& error)
{
    const char* equals = std::strchr(text, '=');
    if (equals == nullptr || equals == text || equals[1] == '\0') {
        error = std::string("--") + option_name + ": expected NAME=FILE, not \"" + text + "\"";
        return false;
    }
    // Only the first '=' splits, so the file name may hold more of them: "data=a=b.png" gives the
    // name data and the file a=b.png.
    name.assign(text, equals);
    file.assign(equals + 1);
    return true;
}

// "K/N" with 0 <= K < N.
bool parse_shard(const char* text, unsigned& index, unsigned& count)
{
    const char* slash = std::strchr(text, '/');
    if (slash == nullptr) return false;
    int k, n;
    // Everything after the first slash must be one integer, so "1/2/3" fails on "2/3".
    if (!parse_int(std::string(text, slash).c_str(), k) || !parse_int(slash + 1, n)) return false;
    // With N = 4, K runs from 0 to 3; "4/4" and "0/0" are refused. index and count are written
    // only after this test, so a refused text leaves the caller's values alone and the casts never
    // meet a negative number.
    if (n < 1 || k < 0 || k >= n) return false;
    index = static_cast<unsigned>(k);
    count = static_cast<unsigned>(n);
    return true;
}

// A non-empty file name for an option.
bool take_file(const char* option_name, const char* text, std::string& file, std::string& error)
{
    if (*text == '\0') {
        error = std::string("--") + option_name + ": empty file name";
        return false;
    }
    file = text;
    return true;
}

}  // namespace

// Stands outside the unnamed namespaces so that other files can use it. A const object at
// namespace scope is local to its file unless an extern declaration comes before it, so the header
// must keep declaring it.
const char* const kBatchUsageLine = "[options] DATA...";

namespace {

// Matching sizes, levelling points, templates cut from the data, planes and pictures.
const char kUsageMatchingAndPictures[] =
    "      --scales LO:HI:STEP    fit each template at the sizes LO, LO+STEP, ... HI\n"
    "                             (factors of its pixel size, at most 41 sizes),\n"
    "                             e.g. 0.85:1.15:0.05; sets the three scale settings\n"
    "      --substrate-points X0,Y0,X1,Y1,X2,Y2\n"
    "                             the three levelling points in data samples\n"
    "                             (default: the triangle the interactive program seeds)\n"
    "      --make-template X,Y=FILE\n"
    "                             after the first analysis, cut the kept object at\n"
    "                             sample (X,Y) into FILE (KVLA) and load it as a\n"
    "                             template; repeatable\n"
    "      --save-plane NAME=FILE write plane NAME of the data grid at the end: KVLA\n"
    "                             text, or the binary DSBB grid when FILE ends in .grd\n"
    "      --png VIEW=FILE        write window VIEW (data, flattened, bestfit) as PNG\n"
    "      --scale-bar            draw the scale bar into the data and flattened PNGs,\n"
    "                             as the windows do with show_scale_bar\n"
    "      --colour-bar           draw a colour bar with the heights and their unit\n"
    "                             into the data and flattened PNGs\n"
    "      --robust-shading       shade the flattened PNG's objects from the 1st to the\n"
    "                             99th percentile of their heights, not the whole range\n"
    "      --labels               number the objects in the bestfit PNG, as the\n"
    "                             window does with show_labels\n"
    "      --reference            run every step in its plain form (slow; the same\n"
    "                             results, for checking the fast forms)\n";

// Runs over many files: names, jobs, selections, records and reports.
const char kUsageArchives[] =
    "Output files of each data file may hold {name} (its base name without the\n"
    "extension) and {dir} (its folder); with several data files they must.\n"
    "  -j, --jobs N               data files analysed at a time (default: one per\n"
    "                             processor); the results do not depend on it\n"
    "      --files-from FILE      read data paths from FILE, one a line (- for stdin)\n"
    "      --ext LIST             search folders only for these extensions (grd,spm)\n"
    "      --shard K/N            analyse every N-th data file from the K-th (0-based)\n"
    "      --skip-existing        pass over data files whose outputs all exist\n"
    "      --failures FILE        write the paths of the data files that failed\n"
    "      --summary FILE         write one row per data file, failed ones too:\n"
    "                             counts, density, sizes, classes and roughness\n"
    "      --record FILE          write the run's settings, inputs and checksums as\n"
    "                             JSON (default with several data files: REPORT.run.json)\n"
    "      --config FILE          take the settings of such a record (options win)\n"
    "      --html DIR             write a report to view in a browser into the folder\n"
    "                             DIR: index.html, a page per file, objects by class,\n"
    "                             histograms\n"
    "      --preset NAME          start from a named settings file (--config and\n"
    "                             options win): classic (the defaults) or real-scan\n"
    "                             (automatic levelling and threshold, specks left out)\n"
    "      --force                match even when a template's size makes the run\n"
    "                             implausibly long\n"
    "      --merge                join the reports PART.csv... into --report, in input\n"
    "                             order; their headers must agree\n";

// Movies: frames, drift and tracks.
const char kUsageMovies[] =
    "A movie (.asd) given alone as DATA is analysed frame by frame, over the\n"
    "processors, its rows (objects, report, summary) in frame order with Frame and\n"
    "Time_s in front; --png and --save-plane FILE must hold {frame}:\n"
    "      --frames A:B[:STEP]    only frames A to B (from 1), every STEP-th; A: to the end\n"
    "      --drift                each frame's shift against the one before (phase\n"
    "                             correlation); Drift_x_nm, Drift_y_nm columns (since\n"
    "                             the first frame analysed)\n"
    "      --track FILE           link the objects from frame to frame (optimal\n"
    "                             assignment, after the drift): a row per object per frame\n"
    "      --tracks FILE          a row per track: frames, lifetime, path, speed, and\n"
    "                             with --report the template most of its objects match\n"
    "      --track-max-step NM    no link longer than NM per frame (default: none)\n"
    "      --track-gap N          a track may miss N frames and go on (default 0)\n"
    "      --track-edge-gap N     a track last seen at the image border may miss N\n"
    "                             frames, then takes back only an object at the border\n"
    "      --track-reach MODE     a gap's reach: linear (step x frames, the default) or\n"
    "                             diffusive (step x square root of the frames)\n"
    "      --track-max-height-change NM\n"
    "                             no link between objects whose highest points\n"
    "                             differ by more than NM (default: no limit)\n"
    "      --save-plane NAME=FILE as for images, once per frame; with --drift the\n"
    "                             frame moved back by its summed drift (interpolated)\n";

// The rest: messages, help and what the exit status says.
const char kUsageEnd[] =
    "  -v, --verbose              print what is read and written\n"
    "  -h, --help                 this text\n"
    "      --version              the program version\n"
    "Setting values are rounded to 6 significant digits, as the control window\n"
    "holds them. Exit status: 0 done, 1 a file could not be read or written,\n"
    "2 usage error.\n";

// One line per setting of the settings table: its option, help, range and default.
void print_setting_options(FILE* stream)
{
    // Lines come out in table order, so moving a row moves its usage line along with its option
    // code.
    for (std::size_t i = 0; i < kSettingCount; ++i) {
        const SettingRow& row = kSettingRows[i];
        const char* value = row.kind == SettingKind::Switch ? " 0|1" : row.kind == SettingKind::Choice ? " NAME" : " F";
        const std::string option = "--" + setting_option(i) + value;
        // Names shorter than 22 characters are padded to line up the help; longer ones push it to
        // the right. The help goes through %s, so a percent sign in it prints as it is.
        fprintf(stream, "      %-22s %s", option.c_str(), row.help);
        if (setting_is_bounded(row)) {
            fprintf(stream, ", %g .. %g", static_cast<double>(row.minimum), static_cast<double>(row.maximum));
        }
        if (row.kind == SettingKind::Choice) {
            // The default of a choice is held as a number, the index of the name, so it is cast
            // back to int to look the name up.
            fprintf(stream, ": %s (default %s)\n", choice_list(row, ", ").c_str(),
                    setting_choice_name(row, static_cast<int>(row.default_value)));
        } else {
            fprintf(stream, " (default %g)\n", static_cast<double>(row.default_value));
        }
    }
}

}  // namespace

// Prints to the stream the caller picks. The program name is inserted twice, for the usual form
// and for --merge. The settings lines are generated between the fixed texts, so ranges and
// defaults shown there follow the table.
void print_batch_usage(FILE* stream, const char* program)
{
    fprintf(stream,
            "Usage: %s [options] DATA...\n"
            "   or: %s --merge PART.csv... -o ALL.csv\n"
            "Runs the analysis of the interactive program on each data file without any\n"
            "window and writes what is asked for. DATA is a file or a folder, searched\n"
            "recursively for files in a format the program reads (sorted path order).\n"
            "  -t, --template FILE        load a template; repeatable, in template order\n"
            "  -o, --report FILE          run the matching and write the CSV report to FILE;\n"
            "                             with several data files one report with a first\n"
            "                             column File, or one per file when FILE holds {name}\n"
            "      --channel NAME[,NAME]  analyse the first of the named channels each data\n"
            "                             file has (a plane's name, or its channel's own\n"
            "                             name such as \"Height Sensor\") instead of its\n"
            "                             first plane; orvisk-info lists them\n"
            "      --objects FILE         write one row of measurements per kept object to\n"
            "                             FILE; several data files as for --report\n",
            program, program);
    print_setting_options(stream);
    // fputs and not fprintf: these texts hold no placeholders to fill, and a percent sign in them
    // stays a plain character.
    for (const char* part : {kUsageMatchingAndPictures, kUsageArchives, kUsageMovies, kUsageEnd}) fputs(part, stream);
}

namespace {

// The options that only switch something on; false for any other.
bool take_switch(int c, BatchOptions& options)
{
    // False here means "not one of these" and is no error: none of these options takes a value, so
    // nothing can be refused. The caller goes on to take_name.
    switch (c) {
        case 'v':
            options.verbose = true;
            return true;
        case kReference:
            options.analysis.form = StepForm::plain;
            return true;
        case kSkipExisting:
            options.skip_existing = true;
            return true;
        case kForce:
            options.force = true;
            return true;
        case kMerge:
            options.merge = true;
            return true;
        case kScaleBar:
            options.png_scale_bar = true;
            return true;
        case kLabels:
            options.png_labels = true;
            return true;
        case kColourBar:
            options.png_colour_bar = true;
            return true;
        case kRobustShading:
            options.png_robust_shading = true;
            return true;
        default:
            return false;
    }
}

// A value that may not be empty.
bool take_nonempty(const char* what, const char* value, std::string& into, std::string& error)
{
    if (*value == '\0') {
        // `what` comes with its dashes, unlike the option_name of take_file, and the comparison
        // with "--channel" depends on that spelling to choose the right noun.
        error = std::string(what) + ": empty " + (std::strcmp(what, "--channel") == 0 ? "channel" : "file") + " name";
        return false;
    }
    into = value;
    return true;
}

// The options that name a file, a channel or extensions. False on a usage
// error; `taken` says whether `c` was one of them.
bool take_name(int c, const char* option, const char* value, BatchOptions& options, std::string& error, bool& taken)
{
    // Set first and undone only in the default case, which returns true. A false result therefore
    // means a refused value and nothing else, and the caller looks at `taken` only after a true
    // one.
    taken = true;
    switch (c) {
        case 't':
            // Appended, so repeated -t options keep their order on the command line. The single
            // file names below are overwritten instead: the last one given counts.
            options.templates.emplace_back(value);
            return true;
        case 'o':
            return take_nonempty("--report", value, options.report, error);
        // The name is written out because -o is also a short option, and for short options
        // getopt_long does not set the index that `option` is looked up with.
        case kObjects:
            return take_nonempty("--objects", value, options.objects, error);
        case kChannel:
            // A text that yields no channel preference is replaced by "" so that take_nonempty
            // refuses it with its usual message. Otherwise the text is stored as typed, not as the
            // parsed list.
            return take_nonempty("--channel", channelPreferences(value).empty() ? "" : value, options.channel, error);
        case kFilesFrom:
            return take_file(option, value, options.data.files_from, error);
        case kFailures:
            return take_file(option, value, options.failures, error);
        case kSummary:
            return take_file(option, value, options.summary, error);
        case kRecord:
            return take_file(option, value, options.record, error);
        case kConfig:
            return take_file(option, value, options.config, error);
        case kHtml:
            return take_file(option, value, options.html, error);
        case kPreset:
            options.preset = value;
            // Looked up at once, so that an unknown name ends as a usage error listing the
            // presets. Only the path is kept here; no setting changes at this point.
            options.preset_file = preset_file(value);
            if (options.preset_file.empty())
                error = std::string("--preset: no preset \"") + value + "\"; the presets are " + preset_names();
            return !options.preset_file.empty();
        case kExt:
            options.data.extensions = parse_extension_list(value);
            if (options.data.extensions.empty()) error = std::string("--ext: no extension in \"") + value + "\"";
            return !options.data.extensions.empty();
        default:
            taken = false;
            return true;
    }
}

// Six integers in the order X0,Y0,X1,Y1,X2,Y2. All of them are checked before anything is stored,
// so a refused list leaves the points as they were.
bool take_substrate_points(const char* value, BatchOptions& options, std::string& error)
{
    std::vector<int> v;
    if (!parse_int_list(value, 6, v)) {
        error = std::string("--substrate-points: expected six integers X0,Y0,X1,Y1,X2,Y2, not \"") + value + "\"";
        return false;
    }
    for (int coordinate : v) {
        // The limit holds on both sides of zero, so negative coordinates are allowed down to
        // -kFarthestPoint.
        if (coordinate < -kFarthestPoint || coordinate > kFarthestPoint) {
            error = std::string("--substrate-points: ") + std::to_string(coordinate) + " lies outside " +
                    std::to_string(-kFarthestPoint) + " .. " + std::to_string(kFarthestPoint);
            return false;
        }
    }
    options.substrate_points = {{v[0], v[1]}, {v[2], v[3]}, {v[4], v[5]}};
    // Marks the points as the user's own, which their values alone could not show.
    options.substrate_points_given = true;
    return true;
}

// The options whose values are checked: jobs, shard, points, cuts, planes
// and pictures. False on a usage error; `taken` says whether `c` was one.
bool take_value(int c, const char* option, const char* value, BatchOptions& options, std::string& error, bool& taken)
{
    // Follows the same rule as in take_name: false is a usage error, and the default case returns
    // true with `taken` cleared.
    taken = true;
    std::string name, file;
    std::vector<int> v;
    int jobs = 0;
    switch (c) {
        case 'j':
            // parse_int must come first: `jobs` is set only when it succeeds. The range also makes
            // the cast to unsigned below harmless.
            if (!parse_int(value, jobs) || jobs < 1 || jobs > 1024) {
                error = std::string("--jobs: expected 1 .. 1024, not \"") + value + "\"";
                return false;
            }
            options.jobs = static_cast<unsigned>(jobs);
            return true;
        case kShard:
            if (parse_shard(value, options.shard_index, options.shard_count)) return true;
            error = std::string("--shard: expected K/N with 0 <= K < N, not \"") + value + "\"";
            return false;
        case kSubstratePoints:
            return take_substrate_points(value, options, error);
        // The loop in parse_batch_options notes only the name "scales" in `given`. The three
        // settings it stands for are added here, under the names setting_option would give them.
        case kScales:
            // A record given with --config does not override them either.
            options.given.insert({"scale-min", "scale-max", "scale-step"});
            return take_scales(value, options.settings, error);
        case kMakeTemplate:
            if (!split_assignment(option, value, name, file, error)) return false;
            // The left side of '=' is itself a list: "120,80=tip.txt" is first split into "120,80"
            // and tip.txt, then into the numbers 120 and 80.
            if (!parse_int_list(name, 2, v)) {
                error = std::string("--make-template: expected X,Y=FILE, not \"") + value + "\"";
                return false;
            }
            options.template_cuts.push_back({v[0], v[1], file});
            return true;
        case kSavePlane:
            if (!split_assignment(option, value, name, file, error)) return false;
            // Unlike the VIEW of --png, the plane name is not compared with a list here.
            options.planes.push_back({name, file});
            return true;
        case kPng:
            if (!split_assignment(option, value, name, file, error)) return false;
            if (name != "data" && name != "flattened" && name != "bestfit") {
                error = "--png: VIEW is data, flattened or bestfit, not \"" + name + "\"";
                return false;
            }
            options.pngs.push_back({name, file});
            return true;
        default:
            taken = false;
            return true;
    }
}

// What getopt could not take: an option without its value, or an unknown one.
std::string refused_option(int c, char** argv)
{
    // The option string starts with ':', so getopt_long returns ':' for a missing value and '?'
    // for an unknown option. A value can be missing only at the end of the line, so the word just
    // before optind is the option itself.
    if (c == ':') return std::string("option ") + argv[optind - 1] + " needs a value";
    // An unknown letter is taken from optopt and not from argv: in a group such as -xv, optind has
    // not yet moved past the word, and argv[optind - 1] would be the one before it. For an unknown
    // long option optopt is 0, and the whole word is shown below.
    if (optopt > 0 && optopt < 128) return std::string("unknown option -") + static_cast<char>(optopt);
    return std::string("unknown option ") + argv[optind - 1];
}

// The checks once every option is read, and the DATA arguments.
bool finish_options(int argc, char** argv, BatchOptions& options, std::string& error)
{
    // Can be decided only now, since the mode and the threshold may come in either order on the
    // command line.
    if (!height_threshold_fits_mode(options.settings)) {
        const SettingRow& row = setting_row("height_threshold");
        char text[128];
        snprintf(text, sizeof text, "--height-threshold: %g lies outside %g .. %g",
                 static_cast<double>(options.settings.height_threshold), static_cast<double>(row.minimum),
                 static_cast<double>(row.maximum));
        error = text;
        return false;
    }
    // Runs whether or not --scales was given, as the single scale options can form a bad range
    // too. On success it assigns an empty string, so `error` is clear from here on.
    error = scale_range_problem(options.settings);
    if (!error.empty()) return false;
    // GNU getopt_long moves the arguments that are not options to the end of argv as it goes, so
    // data files may stand between options. Whatever follows "--" lands here too, even if it
    // starts with a dash.
    for (int i = optind; i < argc; ++i) options.data.arguments.emplace_back(argv[i]);
    // A list given with --files-from counts as data, so the command line itself need not name a
    // file. With --merge these same arguments are the reports to join.
    if (options.data.arguments.empty() && options.data.files_from.empty()) {
        error = options.merge ? "no report to merge given" : "no data file given";
        return false;
    }
    if (options.merge && options.report.empty()) {
        error = "--merge: the joined report needs --report FILE";
        return false;
    }
    return true;
}

}  // namespace

// Fills `options` in the order of the command line, so a later option replaces an earlier one
// where only one value is kept. On UsageError `error` holds the message, and `options` may be
// partly filled and should not be run. Help and Version end the loop at once: what follows them is
// not read, and the final checks are skipped.
ParseOutcome parse_batch_options(int argc, char** argv, BatchOptions& options, std::string& error)
{
    // Stops getopt from printing its own messages; refused_option words them instead.
    opterr = 0;
    optind = 0;  // full re-initialisation, so the parser can run more than once
    int index = 0;
    int c;
    const option* const options_list = long_options();
    while ((c = getopt_long(argc, argv, ":t:o:vhj:", options_list, &index)) != -1) {
        // Means something only after a long option: a short one leaves index as it was, so this
        // may name an earlier option or the first entry. Handlers reachable by a short letter must
        // write their option name out.
        const char* current_option = options_list[index].name;
        // Found by code and not through index, so that -t is noted as "template" just like
        // --template. `given` thus holds the long name of what the user typed, whichever form was
        // used.
        for (const option* known = options_list; known->name != nullptr; ++known) {
            if (known->val == c) options.given.insert(known->name);
        }
        // Has to come before the settings test, which has no upper limit: a movie code above
        // kFirstSetting would otherwise index kSettingRows beyond its end. The test relies on
        // movie codes running without gaps from kFirstMovieOption, one for each entry of
        // movie_long_options().
        if (c >= kFirstMovieOption && c < kFirstMovieOption + static_cast<int>(movie_long_options().size())) {
            if (!take_movie_option(c, optarg, options.movie, error)) return ParseOutcome::UsageError;
            continue;
        }
        // Undoes the addition in long_options: code 1028 less 1025 is row 3. The fixed codes all
        // lie below kFirstSetting and go on to the handlers further down.
        if (c >= kFirstSetting) {
            if (!parse_table_setting(kSettingRows[c - kFirstSetting], current_option, optarg, options.settings, error))
                return ParseOutcome::UsageError;
            continue;
        }
        if (c == 'h') return ParseOutcome::Help;
        if (c == kVersion) return ParseOutcome::Version;
        if (take_switch(c, options)) continue;
        bool taken = false;
        if (!take_name(c, current_option, optarg, options, error, taken)) return ParseOutcome::UsageError;
        if (taken) continue;
        if (!take_value(c, current_option, optarg, options, error, taken)) return ParseOutcome::UsageError;
        if (taken) continue;
        // What no handler claimed, such as the ':' and '?' of getopt_long, ends here as a usage
        // error.
        error = refused_option(c, argv);
        return ParseOutcome::UsageError;
    }
    return finish_options(argc, argv, options, error) ? ParseOutcome::Run : ParseOutcome::UsageError;
}

namespace {

// The folders presets are looked for in: the installed data folder, found
// from the program's own place, then the source tree's (a build run in place).
std::vector<std::string> preset_folders()
{
    std::vector<std::string> folders;
    std::error_code failed;
    // On Linux this link leads to the running program's file, wherever it was started from. If it
    // cannot be read, the error code is set instead of an exception thrown, and only the source
    // folder is searched.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failed);
    // Joined to the folder of the program, so an installation can be moved as a whole. That holds
    // while ORVISK_DATA_FROM_BIN is a relative path, as operator/ drops the left side when the
    // right is absolute.
    if (!failed) folders.push_back((self.parent_path() / ORVISK_DATA_FROM_BIN / "presets").string());
    folders.push_back(ORVISK_SOURCE_PRESETS);
    return folders;
}

// Lower-case ASCII letters, digits and '-' only: "real-scan" passes, while "Real", "a.b", "../x"
// and the empty name do not. Since neither '.' nor '/' is allowed, the caller can append ".json"
// and get a file directly in the folder.
bool preset_word(const std::string& name)
{
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

}  // namespace

// The path of the named preset, or an empty string when there is none. The folders are tried in
// the order of preset_folders, so an installed preset hides one of the same name in the source
// tree.
std::string preset_file(const std::string& name)
{
    // Only a plain word: a name cannot lead the search out of the folders.
    if (!preset_word(name)) return std::string();
    for (const std::string& folder : preset_folders()) {
        const std::string path = folder + "/" + name + ".json";
        std::error_code failed;
        // The form with an error code returns false for a missing folder or file instead of
        // throwing, and the search goes on with the next folder.
        if (std::filesystem::is_regular_file(path, failed)) return path;
    }
    return std::string();
}

// The presets found, for the message about an unknown one. The set sorts the names and merges
// duplicates, so a preset present in both folders is listed once.
std::string preset_names()
{
    std::set<std::string> names;
    for (const std::string& folder : preset_folders()) {
        std::error_code failed;
        // A folder that cannot be opened sets `failed` and its loop does not run at all. An error
        // while stepping on ends that folder only; the names found so far are kept.
        for (std::filesystem::directory_iterator entry(folder, failed), end; !failed && entry != end;
             entry.increment(failed)) {
            const std::filesystem::path path = entry->path();
            // The same word test as in preset_file, so a file whose name that function would
            // refuse is not offered.
            if (path.extension() == ".json" && preset_word(path.stem().string())) names.insert(path.stem().string());
        }
    }
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
    return list.empty() ? "none (none installed)" : list;
}
