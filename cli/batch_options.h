// Command line of orvisk-batch: what to load, the analysis settings and what
// to write. Settings are narrowed the way the control window's linked floats
// hold them, so a batch run and an interactive run agree to the last digit.
#ifndef ORVISK_CLI_BATCH_OPTIONS_H
#define ORVISK_CLI_BATCH_OPTIONS_H

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "analysis_types.h"
#include "movie_options.h"
#include "data_inputs.h"
#include "setting_values.h"

struct TemplateCutRequest {
    int x;  // data sample coordinates of the object to cut out
    int y;
    std::string file;
};

// Substrate points may lie outside the image, as a drag can put them, but not
// so far that pixel arithmetic around them overflows.
constexpr int kFarthestPoint = 1000000;

struct NamedOutput {
    std::string name;  // plane name, or view name (data, flattened, bestfit)
    std::string file;
};

struct BatchOptions {
    DataSearch data;      // the DATA arguments, --files-from and --ext
    std::string channel;  // --channel: the plane analysed as "data"; empty: the first
    std::vector<std::string> templates;
    std::string report;   // empty: no matching run
    std::string objects;  // empty: no object table
    PipelineSettings settings;
    bool substrate_points_given = false;
    std::vector<SubstratePoint> substrate_points;
    std::vector<TemplateCutRequest> template_cuts;
    std::vector<NamedOutput> planes;
    std::vector<NamedOutput> pngs;
    bool png_scale_bar = false;  // the windows' scale bar in the data and flattened PNGs
    bool png_labels = false;     // the object numbers in the bestfit PNG
    bool png_colour_bar = false;      // a colour bar in the data and flattened PNGs
    bool png_robust_shading = false;  // the flattened PNG shaded over its objects' 1-99 % heights
    AnalysisOptions analysis;
    bool verbose = false;

    unsigned jobs = 0;         // files at a time; 0: one per processor
    unsigned shard_index = 0;  // --shard K/N: every N-th data file from the K-th
    unsigned shard_count = 1;
    bool skip_existing = false;
    bool force = false;    // run implausibly costly matchings all the same
    std::string failures;  // list of the data files that failed
    std::string summary;   // one row per data file: counts, sizes, classes, roughness
    std::string record;    // provenance record; empty: beside a combined report
    std::string config;    // record whose settings the run starts from
    std::string html;      // folder of the HTML report; empty: none
    std::string preset;       // --preset: the name of an installed settings file
    std::string preset_file;  // its path; --config and the command line win over it
    bool merge = false;    // the DATA arguments are reports to join into --report
    MovieOptions movie;  // --frames, --drift, --track, --tracks, --track-max-step, --track-gap
    // Long names of the options given, so that --config does not override them.
    std::set<std::string> given;
};

enum class ParseOutcome { Run, Help, Version, UsageError };

// Parses the arguments into `options`. On UsageError `error` holds one line
// (without the newline) saying what was wrong.
ParseOutcome parse_batch_options(int argc, char** argv, BatchOptions& options, std::string& error);

void print_batch_usage(FILE* stream, const char* program);

// The settings file of the preset `name` (a word of letters, digits and
// '-'), looked for in the installed data folder and then in the source tree's
// presets/; "" when there is none.
std::string preset_file(const std::string& name);
// The names of the presets there are, sorted, separated by ", ".
std::string preset_names();

// The command line's shape, for usage errors.
extern const char* const kBatchUsageLine;

#endif
