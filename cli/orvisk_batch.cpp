// orvisk-batch [options] DATA...: the analysis of the interactive program
// without any window. It loads each data file and the templates as the
// program does, runs the same pipeline with the same (narrowed) settings,
// optionally cuts templates out of the data and runs the matching, and writes
// the report, planes of the data grid and PNG pictures of the three image
// windows. Several data files run side by side (-j); --merge joins reports.
//
// Exit status: 0 done; 1 a file could not be read or written (one line names
// it); 2 usage error (with the usage text).
#include <magick/MagickCore.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "batch_options.h"
#include "batch_run.h"
#include "orvisk_version.h"
#include "output_file.h"
#include "ReaderKit.h"

int main(int argc, char** argv)
{
    if (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') {
        const char* slash = std::strrchr(argv[0], '/');
        program_name = slash != nullptr ? slash + 1 : argv[0];
    }
    BatchOptions options;
    std::string error;
    switch (parse_batch_options(argc, argv, options, error)) {
        case ParseOutcome::Help:
            print_batch_usage(stdout, program_name);
            return kDone;
        case ParseOutcome::Version:
            printf("%s %s\n", program_name, ORVISK_VERSION);
            return kDone;
        case ParseOutcome::UsageError:
            return usage_error(error);
        case ParseOutcome::Run:
            break;
    }
    // Before any thread starts: the signals that remove unfinished outputs.
    install_output_cleanup();
    if (options.merge) return merge_batch_reports(options);
    // Genesis applies the image library's resource limits to raster data files.
    MagickCoreGenesis(argv[0], MagickFalse);
    int status = kFileError;
    try {
        status = run_batch(options, std::vector<std::string>(argv, argv + argc));
    } catch (const std::bad_alloc&) {
        remove_pending_outputs();
        fprintf(stderr, "%s: out of memory\n", program_name);
    } catch (const std::exception& e) {
        remove_pending_outputs();
        fprintf(stderr, "%s: %s\n", program_name, readerkit::printable(e.what()).c_str());
    }
    MagickCoreTerminus();
    return status;
}
