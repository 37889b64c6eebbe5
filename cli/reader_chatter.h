// What the format readers print while a file loads (their detailed messages
// and vendor chatter, on either stream) is held back, so that a command-line
// program prints one line per failed file and its standard output carries
// results only. The held text is shown on standard error with -v.
#ifndef ORVISK_CLI_READER_CHATTER_H
#define ORVISK_CLI_READER_CHATTER_H

#include <unistd.h>

#include <cstdio>
#include <string>

class ReaderChatter {
public:
    // Holds back both streams until release(); with `pass_on` the held text
    // goes to standard error then.
    explicit ReaderChatter(bool pass_on) : pass_on_(pass_on)
    {
        fflush(stdout);
        fflush(stderr);
        held_ = tmpfile();
        if (held_ == nullptr) return;
        saved_out_ = dup(STDOUT_FILENO);
        saved_err_ = dup(STDERR_FILENO);
        if (saved_out_ < 0 || saved_err_ < 0 || dup2(fileno(held_), STDOUT_FILENO) < 0 ||
            dup2(fileno(held_), STDERR_FILENO) < 0) {
            release();
        }
    }
    ReaderChatter(const ReaderChatter&) = delete;
    ReaderChatter& operator=(const ReaderChatter&) = delete;
    ~ReaderChatter() { release(); }

    // Puts both streams back and shows the held text when asked to.
    void release()
    {
        if (held_ == nullptr) return;
        fflush(stdout);
        fflush(stderr);
        if (saved_out_ >= 0) dup2(saved_out_, STDOUT_FILENO), close(saved_out_);
        if (saved_err_ >= 0) dup2(saved_err_, STDERR_FILENO), close(saved_err_);
        saved_out_ = saved_err_ = -1;
        if (pass_on_ && fseek(held_, 0, SEEK_SET) == 0) {
            char chunk[4096];
            std::size_t n;
            while ((n = fread(chunk, 1, sizeof chunk, held_)) > 0) fwrite(chunk, 1, n, stderr);
        }
        fclose(held_);
        held_ = nullptr;
    }

private:
    bool pass_on_;
    FILE* held_ = nullptr;
    int saved_out_ = -1;
    int saved_err_ = -1;
};

#endif
