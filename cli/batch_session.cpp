#include "batch_session.h"

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "GridChannels.h"
#include "ReaderKit.h"
#include "Topo/TopoFile.h"
#include "loading.h"
#include "output_file.h"
#include "reader_chatter.h"
#include "session.h"

namespace {

// The grid of a file, with the readers' own messages shown on standard error
// only when verbose; null when it cannot be read or holds no plane (then
// `reason` says why, when the readers know), or when `planes` planes of its
// lattice would not fit in memory (`refused` then says so, before the
// samples were read). `format` is the table row the file was taken for.
std::unique_ptr<BCGrid> read_grid(const char* path, bool verbose, int planes, std::string& reason,
                                  std::string& refused, const GridFormat*& format)
{
    LatticeReserve reserve(planes);
    TopoFile topo;
    auto loaded = std::make_unique<BCGrid>();
    try {
        const GridLoadResult result = loaded->load(path, topo);
        if (verbose) fputs(result.messages.text().c_str(), stderr);
        for (const std::string& words : result.messages.notices())
            fprintf(stderr, "%s: %s\n", readerkit::printable(path).c_str(), readerkit::printable(words).c_str());
        reason = result.reason();
        format = result.format;
        if (result.grid == nullptr || loaded->firstPlane() == nullptr) loaded.reset();
    } catch (const LatticeTooLarge& too_large) {
        refused = too_large.what();
        loaded.reset();
    }
    return loaded;
}

// ": <why>" for a file read_grid did not give.
std::string reason_words(const std::string& reason, const std::string& refused)
{
    return refused.empty() ? failure_words(reason) : ": " + readerkit::printable(refused);
}

}  // namespace

bool BatchSession::load_data(const char* path)
{
    if (verbose) fprintf(stderr, "Reading data file %s\n", path);
    std::string reason, refused;
    const GridFormat* format = nullptr;
    std::unique_ptr<BCGrid> loaded = read_grid(path, verbose, analysis_plane_reserve(), reason, refused, format);
    if (!loaded) {
        // Without the readers' plain reason, what kind of file it was not, as orvisk-info says it.
        load_problem = "cannot read the data file" + (reason.empty() && refused.empty()
                                                          ? ": " + unreadableWords(reason, format)
                                                          : reason_words(reason, refused));
        if (report_load_failures)
            fprintf(stderr, "Can't read data image %s%s\n", readerkit::printable(path).c_str(),
                    reason_words(reason, refused).c_str());
        return false;
    }
    if (!channel.empty() && !chooseChannel(*loaded, channel)) {
        channel_error =
            "--channel: no channel \"" + channel + "\" in the file; its channels are " + quotedChannelNames(*loaded);
        return false;
    }
    data_channel_title =
        loaded->firstPlane()->channel_title != data_channel ? loaded->firstPlane()->channel_title : std::string();
    if (verbose && !loaded->calibrated)
        fprintf(stderr,
                "Warning: %s is uncalibrated (no physical pixel size): lengths, areas and volumes "
                "are not in nm\n",
                path);
    if (verbose && loaded->blankCount() > 0)
        fprintf(stderr, "%s: %zu of %d samples are blank (no data), never part of an object\n", path,
                loaded->blankCount(), loaded->num_x * loaded->num_y);
    take_data(std::move(loaded));
    return true;
}

bool BatchSession::load_template(const char* path, bool rerun_pipeline, const char* shown_path)
{
    if (shown_path == nullptr) shown_path = path;
    if (verbose) fprintf(stderr, "Reading data file %s\n", shown_path);
    std::string reason, refused;
    const GridFormat* format = nullptr;
    std::unique_ptr<BCGrid> loaded = read_grid(path, verbose, 1, reason, refused, format);
    if (!loaded) {
        load_problem = "cannot read the template " + readerkit::printable(shown_path) + reason_words(reason, refused);
        if (report_load_failures)
            fprintf(stderr, "Can't read template image %s%s\n", readerkit::printable(shown_path).c_str(),
                    reason_words(reason, refused).c_str());
        return false;
    }
    take_template(std::move(loaded), template_name_of(shown_path));
    if (rerun_pipeline) run_pipeline();
    return true;
}

BatchMatchingHost::BatchMatchingHost(BatchSession& session, bool show_progress)
    : SessionMatchingHost(session), show_progress_(show_progress)
{
}

void BatchMatchingHost::set_component_progress(int comp_id, int comp_count)
{
    if (comp_id != comp_id_) temp_id_ = 0;  // a new object starts with no template tried
    comp_id_ = comp_id;
    comp_count_ = comp_count;
}

void BatchMatchingHost::set_template_progress(int temp_id, int temp_count)
{
    temp_id_ = temp_id;
    temp_count_ = temp_count;
}

void BatchMatchingHost::publish_progress()
{
    if (!show_progress_) return;
    const auto now = std::chrono::steady_clock::now();
    if (bar_drawn_ && now - last_drawn_ < std::chrono::milliseconds(100)) return;
    last_drawn_ = now;
    draw_bar(false);
}

bool BatchMatchingHost::track_progress()
{
    report_opened_ = true;
    started_ = std::chrono::steady_clock::now();
    return true;
}

bool BatchMatchingHost::done_tracking_progress()
{
    if (show_progress_ && bar_drawn_) draw_bar(true);
    return true;
}

namespace {

std::string clock_text(double seconds)
{
    const long total = static_cast<long>(seconds + 0.5);
    char text[32];
    if (total >= 3600)
        snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    else
        snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    return text;
}

}  // namespace

// Objects are done in order and each takes about the same time per template,
// so the fraction done is (finished objects + templates tried / templates) / objects.
void BatchMatchingHost::draw_bar(bool final_line)
{
    double fraction = 1.0;
    if (!final_line && comp_count_ > 0) {
        double within = 0.0;
        if (temp_count_ > 0 && temp_id_ > 0) within = (temp_id_ - 1.0) / temp_count_;
        fraction = std::min(1.0, ((comp_id_ > 0 ? comp_id_ - 1.0 : 0.0) + within) / comp_count_);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    constexpr int kWidth = 16;  // the whole line fits an 80-column terminal
    const int filled = static_cast<int>(fraction * kWidth);
    char bar[kWidth + 1];
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '-';
    bar[kWidth] = '\0';
    std::string left = "--:--";
    if (final_line)
        left = "0:00";
    else if (fraction > 0.0)
        left = clock_text(elapsed * (1.0 - fraction) / fraction);
    fprintf(stderr, "\rmatching [%s] object %d/%d template %d/%d %s elapsed ~%s left ", bar,
            final_line ? comp_count_ : comp_id_, comp_count_, final_line ? temp_count_ : temp_id_, temp_count_,
            clock_text(elapsed).c_str(), left.c_str());
    if (final_line) fputc('\n', stderr);
    fflush(stderr);
    bar_drawn_ = true;
}

// Out of memory in the middle of a run: no output may look finished.
void BatchMatchingHost::fatal_exit()
{
    remove_pending_outputs();
    _exit(1);
}

void BatchTemplateHost::load_template(const char* path)
{
    loaded_ = session_.load_template(path, true, final_file_.c_str());
}

void BatchTemplateHost::fatal_exit()
{
    remove_pending_outputs();
    _exit(1);
}
