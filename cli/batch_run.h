// An orvisk-batch run over its data files: every file analysed as the
// interactive program would, several at a time, outputs written whole or not
// at all, the report rows in input order whatever the order files finish in.
#ifndef ORVISK_CLI_BATCH_RUN_H
#define ORVISK_CLI_BATCH_RUN_H

#include <string>
#include <vector>

#include "batch_options.h"

constexpr int kDone = 0;
constexpr int kFileError = 1;
constexpr int kUsageError = 2;

// The program name in messages ("orvisk-batch").
extern const char* program_name;

// Prints the message, the usage line and the pointer to --help; kUsageError.
int usage_error(const std::string& message);

// Analyses the data files; the exit status. `command_line` goes into the record.
int run_batch(BatchOptions& options, const std::vector<std::string>& command_line);

// --merge: joins the reports named as DATA into options.report.
int merge_batch_reports(const BatchOptions& options);

#endif
