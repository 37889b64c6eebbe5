// Outputs written whole or not at all. Each output goes to a temporary file in
// its own folder (".orvisk-XXXXXX.part", locked while its writer lives) and is
// renamed over the final path only
// once it is complete and closed, so an interrupted run never leaves a file
// that looks finished and never harms the file it would have replaced.
//
// install_output_cleanup() makes SIGINT and SIGTERM remove every temporary
// file still open, then end the process as the signal would have.
#ifndef ORVISK_CLI_OUTPUT_FILE_H
#define ORVISK_CLI_OUTPUT_FILE_H

#include <cstddef>
#include <cstdio>
#include <string>

constexpr const char* kTemporaryPrefix = ".orvisk-";
constexpr const char* kTemporarySuffix = ".part";

class PendingOutput {
public:
    // Creates the temporary file beside `final_path`; ok() tells whether that
    // worked, error() gives the system's reason when it did not.
    explicit PendingOutput(std::string final_path);
    // Removes the temporary file unless it was committed.
    ~PendingOutput();
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;

    bool ok() const { return !temp_path_.empty(); }
    const std::string& final_path() const { return final_path_; }
    // Where writers that take a path write (they may replace the file).
    const std::string& temp_path() const { return temp_path_; }
    const std::string& error() const { return error_; }

    // A stream on the temporary file, opened on first use ("w" or "wb" alike
    // on this platform); null when it cannot be opened.
    FILE* stream();

    // Flushes, syncs and closes the stream (if one was opened) and renames
    // the file to the final path. False with error() set when any of that
    // fails; the temporary file is then removed.
    bool commit();
    // Removes the temporary file.
    void discard();
    // commit() then renames without syncing the file first: for the many
    // small files of a report, whose folder the run syncs once at its end.
    void skip_sync() { sync_ = false; }

private:
    void release_lock();

    std::string final_path_;
    std::string temp_path_;
    std::string error_;
    FILE* stream_ = nullptr;
    int lock_fd_ = -1;  // open on the temporary file, holding its lock
    bool sync_ = true;
};

// Installs the SIGINT/SIGTERM handlers that remove pending temporary files.
void install_output_cleanup();

// Removes every pending temporary file now (before an abrupt exit).
void remove_pending_outputs();

// Removes the temporary files in `folder` (empty: the working folder) that a
// killed run left behind: those no live writer holds locked. Returns how many.
std::size_t remove_stale_temporaries(const std::string& folder);

#endif
