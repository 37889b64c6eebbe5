// Command line of orvisk-batch: what to load, the analysis settings and what
// to write. Settings are narrowed the way the control window's linked floats
// hold them, so a batch run and an interactive run agree to the last digit.
#ifndef ORVISK_CLI_BATCH_OPTIONS_H
#define ORVISK_CLI_BATCH_OPTIONS_H

#include <cstdio>
#include <string>
#include <vector>

#include "analysis_types.h"

struct TemplateCutRequest {
    int x;  // data sample coordinates of the object to cut out
    int y;
    std::string file;
};

struct NamedOutput {
    std::string name;  // plane name, or view name (data, flattened, bestfit)
    std::string file;
};

struct BatchOptions {
    std::string data_file;
    std::vector<std::string> templates;
    std::string report;  // empty: no matching run
    std::string objects;  // empty: no object table
    PipelineSettings settings;
    bool substrate_points_given = false;
    std::vector<SubstratePoint> substrate_points;
    std::vector<TemplateCutRequest> template_cuts;
    std::vector<NamedOutput> planes;
    std::vector<NamedOutput> pngs;
    AnalysisOptions analysis;
    bool verbose = false;
};

enum class ParseOutcome { Run, Help, Version, UsageError };

// Parses the arguments into `options`. On UsageError `error` holds one line
// (without the newline) saying what was wrong.
ParseOutcome parse_batch_options(int argc, char** argv, BatchOptions& options, std::string& error);

// The value a linked float holds after the control window set it from text:
// the number narrowed to float, printed with "%g" and read back.
float narrow_like_linked_float(double value);

void print_batch_usage(FILE* stream, const char* program);

#endif
