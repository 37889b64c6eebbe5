// Running a program of the project as a user runs it: a real process with its
// own standard streams (captured in files of a test folder, so standard error
// is not a terminal), its exit status, and a signal to it while it runs.
#ifndef ORVISK_TESTS_PROGRAMRUN_H
#define ORVISK_TESTS_PROGRAMRUN_H

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TempDir.h"

extern char** environ;

struct Outcome {
    int status = -1;  // exit status; -1 when killed by a signal
    int signal = 0;   // the signal that ended it
    std::string out;
    std::string err;
};

// Bounds on one run: wall-clock seconds (SIGALRM ends it), address space and
// file size in bytes; 0 leaves a bound off. Address space is not bounded in
// a sanitizer build, whose shadow memory needs terabytes of it.
struct RunLimits {
    unsigned seconds = 0;
    rlim_t memory = 0;
    rlim_t file_size = 0;
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSpaceBounded = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSpaceBounded = false;
#else
constexpr bool kAddressSpaceBounded = true;
#endif
#else
constexpr bool kAddressSpaceBounded = true;
#endif

// The uid of an unprivileged user to run as, for tests of permissions that
// root would pass over.
constexpr uid_t kNobody = 65534;

// Starts the program; standard input from `input`. When `as_nobody` and the
// test runs as root, the program runs as the unprivileged user.
inline pid_t start_program(const char* program, const TempDir& dir, const std::vector<std::string>& args,
                           const std::string& input = "/dev/null", bool as_nobody = false, const RunLimits& limits = {})
{
    const std::string out_path = dir.file("stdout.txt"), err_path = dir.file("stderr.txt");
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const bool drop = as_nobody && geteuid() == 0;

    const pid_t pid = fork();
    if (pid != 0) return pid;
    const int in = open(input.c_str(), O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    if (drop && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(127);
    auto bound = [](int resource, rlim_t value) {
        const struct rlimit limit = {value, value};
        return value == 0 || setrlimit(resource, &limit) == 0;
    };
    if (!bound(RLIMIT_AS, kAddressSpaceBounded ? limits.memory : 0) || !bound(RLIMIT_FSIZE, limits.file_size))
        _exit(127);
    if (limits.seconds != 0) alarm(limits.seconds);  // the alarm outlives execve
    execve(program, argv.data(), environ);
    _exit(127);
}

inline Outcome finish_program(pid_t pid, const TempDir& dir)
{
    Outcome outcome;
    int wait_status = 0;
    if (pid > 0 && waitpid(pid, &wait_status, 0) == pid) {
        if (WIFEXITED(wait_status)) outcome.status = WEXITSTATUS(wait_status);
        if (WIFSIGNALED(wait_status)) outcome.signal = WTERMSIG(wait_status);
    }
    outcome.out = readWholeFile(dir.file("stdout.txt"));
    outcome.err = readWholeFile(dir.file("stderr.txt"));
    return outcome;
}

inline Outcome run_program(const char* program, const TempDir& dir, const std::vector<std::string>& args,
                           const std::string& input = "/dev/null", bool as_nobody = false, const RunLimits& limits = {})
{
    return finish_program(start_program(program, dir, args, input, as_nobody, limits), dir);
}

#endif
