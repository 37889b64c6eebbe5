#include "output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

namespace {

// The temporary files not yet renamed or removed. A dedicated thread waits
// for the signals (blocked everywhere else), so it can take the lock like any
// other thread: a rename and the clean-up never overlap.
std::mutex pending_lock;
std::set<std::string>& pending_paths()
{
    static std::set<std::string>* paths = new std::set<std::string>;  // outlives every thread
    return *paths;
}
mode_t creation_mask = 022;

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t cleanup_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : kCleanupSignals) sigaddset(&set, signal_number);
    return set;
}

void wait_for_signals()
{
    const sigset_t set = cleanup_signal_set();
    int signal_number = 0;
    while (sigwait(&set, &signal_number) != 0) {}
    {
        std::lock_guard<std::mutex> hold(pending_lock);
        for (const std::string& path : pending_paths()) unlink(path.c_str());
        pending_paths().clear();
        // Ends the process as the signal would have, with the lock held so no
        // output is renamed into place meanwhile.
        std::signal(signal_number, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signal_number);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        raise(signal_number);
    }
    _exit(128 + signal_number);
}

std::string system_reason(int error_number) { return std::strerror(error_number); }

}  // namespace

void install_output_cleanup()
{
    creation_mask = umask(0);
    umask(creation_mask);
    const sigset_t set = cleanup_signal_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by every later thread
    // Past a file size limit a write fails (and the output is given up) in
    // place of the signal ending the run with a cut temporary file.
    std::signal(SIGXFSZ, SIG_IGN);
    std::thread(wait_for_signals).detach();
}

void remove_pending_outputs()
{
    std::lock_guard<std::mutex> hold(pending_lock);
    for (const std::string& path : pending_paths()) unlink(path.c_str());
    pending_paths().clear();
}

PendingOutput::PendingOutput(std::string final_path) : final_path_(std::move(final_path))
{
    const std::size_t slash = final_path_.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : final_path_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? final_path_ : final_path_.substr(slash + 1);
    if (base.empty()) {
        error_ = system_reason(EISDIR);
        return;
    }
    // A rename would put a plain file in the place of a folder, a device or a
    // pipe; only regular files (or nothing) are replaced.
    struct stat existing;
    if (lstat(final_path_.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode)) {
        error_ = S_ISDIR(existing.st_mode) ? system_reason(EISDIR) : "not a regular file";
        return;
    }
    // A short name of its own, so that any legal final name has a temporary
    // one; the lock on it tells a later run that its writer is still alive.
    std::string pattern = folder + kTemporaryPrefix + "XXXXXX" + kTemporarySuffix;
    std::lock_guard<std::mutex> hold(pending_lock);
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        std::string name = pattern;
        fd = mkostemps(name.data(), static_cast<int>(std::strlen(kTemporarySuffix)), O_CLOEXEC);
        if (fd < 0) {
            error_ = system_reason(errno);
            return;
        }
        // Another run clearing stale files took the lock first: it removes this
        // one. It may also have removed it and let go just before the lock was
        // taken here: the name then no longer leads to this file.
        struct stat mine, named;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &mine) != 0 || lstat(name.c_str(), &named) != 0 ||
            mine.st_dev != named.st_dev || mine.st_ino != named.st_ino) {
            close(fd);
            fd = -1;
            continue;
        }
        pattern = name;
    }
    if (fd < 0) {
        error_ = system_reason(EWOULDBLOCK);
        return;
    }
    fchmod(fd, 0666 & ~creation_mask);  // what fopen would have given the file
    lock_fd_ = fd;
    temp_path_ = pattern;
    pending_paths().insert(temp_path_);
}

PendingOutput::~PendingOutput() { discard(); }

FILE* PendingOutput::stream()
{
    if (stream_ == nullptr && ok()) {
        stream_ = fopen(temp_path_.c_str(), "w");
        if (stream_ == nullptr) error_ = system_reason(errno);
    }
    return stream_;
}

bool PendingOutput::commit()
{
    if (!ok()) return false;
    bool written = true;
    if (stream_ != nullptr) {
        written = fflush(stream_) == 0 && ferror(stream_) == 0;
        if (!written) error_ = system_reason(errno != 0 ? errno : EIO);
        if (fclose(stream_) != 0 && written) {
            written = false;
            error_ = system_reason(errno);
        }
        stream_ = nullptr;
    }
    if (written && sync_) {
        // On disk before the name says it is complete.
        const int fd = open(temp_path_.c_str(), O_RDONLY);
        if (fd < 0 || fsync(fd) != 0) {
            written = false;
            error_ = system_reason(errno);
        }
        if (fd >= 0) close(fd);
    }
    if (written) {
        std::lock_guard<std::mutex> hold(pending_lock);
        if (rename(temp_path_.c_str(), final_path_.c_str()) == 0) {
            pending_paths().erase(temp_path_);
            temp_path_.clear();
            release_lock();
            return true;
        }
        error_ = system_reason(errno);
    }
    discard();
    return false;
}

void PendingOutput::discard()
{
    if (stream_ != nullptr) {
        fclose(stream_);
        stream_ = nullptr;
    }
    if (temp_path_.empty()) return;
    std::lock_guard<std::mutex> hold(pending_lock);
    unlink(temp_path_.c_str());
    pending_paths().erase(temp_path_);
    temp_path_.clear();
    release_lock();
}

void PendingOutput::release_lock()
{
    if (lock_fd_ >= 0) close(lock_fd_);
    lock_fd_ = -1;
}

namespace {

// ".orvisk-Ab12Cd.part": the name PendingOutput gives its temporary files.
bool is_temporary_name(const char* name)
{
    const std::size_t length = std::strlen(name), prefix = std::strlen(kTemporaryPrefix),
                      suffix = std::strlen(kTemporarySuffix);
    return length == prefix + 6 + suffix && std::strncmp(name, kTemporaryPrefix, prefix) == 0 &&
           std::strcmp(name + length - suffix, kTemporarySuffix) == 0;
}

}  // namespace

std::size_t remove_stale_temporaries(const std::string& folder)
{
    DIR* listing = opendir(folder.empty() ? "." : folder.c_str());
    if (listing == nullptr) return 0;
    std::size_t removed = 0;
    while (const struct dirent* entry = readdir(listing)) {
        if (!is_temporary_name(entry->d_name)) continue;
        const std::string path = (folder.empty() ? std::string() : folder + "/") + entry->d_name;
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat info;
        // Unlocked: its writer is gone.
        if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            unlink(path.c_str()) == 0)
            ++removed;
        close(fd);
    }
    closedir(listing);
    return removed;
}
