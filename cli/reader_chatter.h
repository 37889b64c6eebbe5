// What the file writers print while a file is written is held back, so that a
// command-line program prints one line per failed output and its standard
// output carries results only. The held text is shown on standard error with
// -v. Only the writing thread's messages are held: jobs side by side keep
// their own lines. (A load keeps its readers' messages in its GridLoadResult.)
#ifndef ORVISK_CLI_READER_CHATTER_H
#define ORVISK_CLI_READER_CHATTER_H

#include <cstdio>
#include <memory>
#include <string>

#include "ReaderKit.h"

class ReaderChatter {
public:
    // Holds back the readers' messages until release(); with `pass_on` the
    // held text goes to standard error then.
    explicit ReaderChatter(bool pass_on) : pass_on_(pass_on), hold_(std::make_unique<readerkit::MessageHold>()) {}
    ReaderChatter(const ReaderChatter&) = delete;
    ReaderChatter& operator=(const ReaderChatter&) = delete;
    ~ReaderChatter() { release(); }

    // Ends the hold and shows the held text when asked to.
    void release()
    {
        if (!hold_) return;
        if (pass_on_) fputs(hold_->held().text().c_str(), stderr);
        hold_.reset();
    }

private:
    bool pass_on_;
    std::unique_ptr<readerkit::MessageHold> hold_;
};

// ": it is cut short: 4,096 of 131,072 sample bytes" when the load knows in
// plain words why it failed, else "".
inline std::string failure_words(const std::string& reason)
{
    return reason.empty() ? std::string() : ": it " + readerkit::printable(reason);
}

#endif
