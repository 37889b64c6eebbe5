#include "batch_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "batch_job.h"
#include "batch_movie.h"
#include "batch_plan.h"
#include "html_report.h"
#include "image_summary.h"
#include "measurements.h"
#include "orvisk_version.h"
#include "output_file.h"
#include "ReaderKit.h"
#include "report_table.h"
#include "run_record.h"
#include "utc_time.h"
#include "settings_table.h"

const char* program_name = "orvisk-batch";

int usage_error(const std::string& message)
{
    fprintf(stderr, "%s: %s\nUsage: %s %s\nTry '%s --help' for the options.\n", program_name,
            readerkit::printable(message).c_str(), program_name, kBatchUsageLine, program_name);
    return kUsageError;
}

namespace {

// The thresholds of the files done, for the summary: "threshold 1.2 .. 3.4 nm; ",
// one unit only (files in other units are left out), "" when none is known.
class ThresholdSpan {
public:
    void add(const FileRecord& file)
    {
        if (std::isnan(file.threshold_height)) return;
        if (unit_.empty()) unit_ = file.height_unit;
        if (file.height_unit != unit_) return;
        low_ = std::min(low_, file.threshold_height);
        high_ = std::max(high_, file.threshold_height);
    }
    std::string text() const
    {
        if (unit_.empty()) return std::string();
        char span[96];
        if (low_ == high_)
            snprintf(span, sizeof span, "threshold %.4g %s; ", low_, unit_.c_str());
        else
            snprintf(span, sizeof span, "threshold %.4g .. %.4g %s; ", low_, high_, unit_.c_str());
        return span;
    }

private:
    std::string unit_;
    double low_ = HUGE_VAL, high_ = -HUGE_VAL;
};

std::string seconds_text(double seconds)
{
    char text[32];
    snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

// Writes a whole small output (list, record, merged report) in one go.
bool write_whole(const std::string& path, const std::string& text)
{
    PendingOutput output(path);
    FILE* file = output.stream();
    if (file == nullptr || fwrite(text.data(), 1, text.size(), file) != text.size() || !output.commit()) {
        fprintf(stderr, "%s: cannot write %s: %s\n", program_name, readerkit::printable(path).c_str(),
                output.error().empty() ? strerror(EIO) : output.error().c_str());
        return false;
    }
    return true;
}

// The run's combined report and object table: headers first, each file's
// rows in input order, renamed into place at the end only when complete.
class CombinedOutputs {
public:
    // False after one line said why an output cannot be opened.
    bool open(const RunContext& run, bool verbose)
    {
        if (!run.combined_report.empty()) {
            report_ = std::make_unique<PendingOutput>(run.combined_report);
            if (!start(*report_)) return false;
            if (verbose) fprintf(stderr, "Save CSV file %s\n", readerkit::printable(run.combined_report).c_str());
            fputs(combined_report_header().c_str(), report_->stream());
        }
        if (!run.combined_objects.empty()) {
            objects_ = std::make_unique<PendingOutput>(run.combined_objects);
            if (!start(*objects_)) return false;
            // Its header names the unit of the first file's values: written
            // with that file's rows.
        }
        if (!run.combined_summary.empty()) {
            summary_ = std::make_unique<PendingOutput>(run.combined_summary);
            if (!start(*summary_)) return false;
            template_count_ = run.options->templates.size();
            std::vector<std::string> names;
            for (const std::string& path : run.options->templates) names.push_back(template_name_of(path));
            write_summary_header(summary_->stream(), names);
        }
        return true;
    }

    void add(const FileOutcome& outcome)
    {
        if (report_ && !outcome.rows.empty()) fputs(outcome.rows.c_str(), report_->stream());
        if (objects_) add_object_rows(outcome);
        if (!summary_) return;
        if (!outcome.summary_row.empty()) {
            fputs(outcome.summary_row.c_str(), summary_->stream());
            return;
        }
        // A file that ended before it could say more (out of memory) still has its row.
        ImageSummary failed;
        failed.file = outcome.record.path;
        failed.status = "failed";
        failed.reason = outcome.record.reason;
        write_summary_row(summary_->stream(), failed, template_count_);
    }

    // Commits both, or (with rows lost) keeps the earlier files; false when
    // either is not written.
    bool finish(std::size_t rows_lost)
    {
        bool written = true;
        if (objects_ && objects_unit_.empty()) write_objects_header("nm");
        for (auto* output : {&report_, &objects_, &summary_}) {
            if (!*output) continue;
            const std::string path = readerkit::printable((*output)->final_path());
            if (rows_lost != 0) {
                (*output)->discard();
                fprintf(stderr, "%s: %s not written: the rows of %zu data file%s could not be written\n", program_name,
                        path.c_str(), rows_lost, rows_lost == 1 ? "" : "s");
                written = false;
            } else if (!(*output)->commit()) {
                fprintf(stderr, "%s: cannot write %s: %s\n", program_name, path.c_str(), (*output)->error().c_str());
                written = false;
            }
        }
        return written;
    }

private:
    void write_objects_header(const std::string& unit)
    {
        objects_unit_ = unit;
        ObjectTableOptions table;
        table.file_column = true;
        table.height_unit = unit;
        write_object_table_header(objects_->stream(), table);
    }

    // A file analysed in another unit than the table's first keeps its rows,
    // with a line saying their columns' names do not fit them.
    void add_object_rows(const FileOutcome& outcome)
    {
        const std::string& unit = outcome.record.height_unit;
        if (!unit.empty() && objects_unit_.empty()) write_objects_header(unit);
        if (outcome.object_rows.empty()) return;
        if (objects_unit_.empty()) write_objects_header("nm");
        if (!unit.empty() && unit != objects_unit_)
            fprintf(stderr, "%s: %s: values in %s, the combined object table's columns in %s\n", program_name,
                    readerkit::printable(outcome.record.path).c_str(), readerkit::printable(unit).c_str(),
                    readerkit::printable(objects_unit_).c_str());
        fputs(outcome.object_rows.c_str(), objects_->stream());
    }

    static bool start(PendingOutput& output)
    {
        if (output.stream() != nullptr) return true;
        fprintf(stderr, "%s: cannot write %s: %s\n", program_name, readerkit::printable(output.final_path()).c_str(),
                output.error().c_str());
        return false;
    }

    std::unique_ptr<PendingOutput> report_;
    std::unique_ptr<PendingOutput> objects_;
    std::unique_ptr<PendingOutput> summary_;
    std::string objects_unit_;  // of the object table's header, once written
    std::size_t template_count_ = 0;
};

// The files' outcomes summed up for the summary line, the failure list and
// the exit status.
struct Tally {
    std::size_t done = 0, failed = 0, skipped = 0, objects = 0, rows_lost = 0, empty = 0;
    ThresholdSpan thresholds;
    int status = kDone;
    std::string failure_list;

    void add(const FileOutcome& outcome)
    {
        if (outcome.store_failed) status = std::max(status, kFileError);
        if (outcome.skipped) {
            ++skipped;
        } else if (outcome.rows_lost) {
            ++rows_lost;
            status = std::max(status, kFileError);
        } else if (outcome.status != kDone) {
            ++failed;
            failure_list += outcome.record.path + "\n";
            status = std::max(status, outcome.status);
        } else {
            ++done;
            if (outcome.record.objects_kept == 0) ++empty;
            objects += outcome.record.objects_kept;
            thresholds.add(outcome.record);
        }
    }

    void print(std::size_t files, std::size_t passed_over, double seconds) const
    {
        std::string more = rows_lost != 0 ? ", " + std::to_string(rows_lost) + " not written" : std::string();
        if (empty != 0) more += ", " + std::to_string(empty) + " with no objects";
        if (passed_over != 0)
            more += "; " + std::to_string(passed_over) + (passed_over == 1 ? " other file" : " other files") +
                    " skipped";
        fprintf(stderr, "%s: %zu data files: %zu done, %zu failed, %zu skipped%s; %zu objects kept; %s%s\n",
                program_name, files, done, failed, skipped, more.c_str(), objects, thresholds.text().c_str(),
                seconds_text(seconds).c_str());
    }
};

// A file's line of the HTML report's index: its page, or why it has none.
ReportFile report_entry(const FileJob& job, const FileOutcome& outcome)
{
    if (outcome.report && outcome.status == kDone && !outcome.skipped && !outcome.rows_lost) return *outcome.report;
    if (outcome.skipped) {
        struct stat info;
        const bool page = stat(job.html_page.c_str(), &info) == 0;
        return unanalysed_report_file(job.order, job.path, "skipped", "", page ? report_page_name(job.order) : "");
    }
    return unanalysed_report_file(job.order, job.path, outcome.rows_lost ? "not written" : "failed",
                                  outcome.record.reason, "");
}

// The HTML report's run pages and its copy of the run record, once every
// file is done.
bool write_html_report(const BatchOptions& options, const RunRecord& record, const std::vector<ReportFile>& files,
                       std::size_t not_written)
{
    ReportRun run;
    run.started = record.started;
    run.finished = record.finished;
    run.version = ORVISK_VERSION;
    for (const SettingRow& row : kSettingRows) {
        std::string value;
        if (row.kind == SettingKind::Number) {
            char text[32];
            snprintf(text, sizeof text, "%g", static_cast<double>(options.settings.*row.number));
            value = text;
        } else if (row.kind == SettingKind::Choice) {
            value = setting_choice_name(row, options.settings.*row.flag);
        } else {
            value = std::to_string(options.settings.*row.flag);
        }
        run.settings.emplace_back(row.name, value);
    }
    for (const TemplateRecord& t : record.templates) run.template_names.push_back(t.name);
    run.not_written = not_written;
    run.record = "run.json";
    // The files' pages and pictures were renamed into place unsynced; one
    // sync of the file system puts them all on disk before the index names them.
    const int folder = open(options.html.c_str(), O_RDONLY | O_DIRECTORY);
    if (folder >= 0) {
        syncfs(folder);
        close(folder);
    }
    bool written = write_whole(options.html + "/run.json", run_record_json(record));
    for (const auto& page : build_run_pages(run, files))
        written = write_whole(options.html + "/" + page.first, page.second) && written;
    return written;
}

// Runs the jobs on `workers` threads; this thread hands each file's rows to
// the combined outputs as soon as every earlier file is done, so they keep
// the input order.
void run_jobs(const RunPlan& plan, unsigned workers, CombinedOutputs& combined, Tally& tally, RunRecord& record,
              std::vector<ReportFile>* report_files)
{
    const std::vector<FileJob>& jobs = plan.jobs;
    std::vector<FileOutcome> outcomes(jobs.size());
    std::vector<char> finished(jobs.size(), 0);
    std::mutex lock;
    std::condition_variable progress;
    std::size_t next_job = 0;
    auto work = [&] {
        while (true) {
            std::size_t index;
            {
                std::lock_guard<std::mutex> hold(lock);
                if (next_job >= jobs.size()) return;
                index = next_job++;
            }
            FileOutcome outcome;
            // Out of memory ends this file with one line; the others go on.
            try {
                process_file(plan.run, jobs[index], outcome);
            } catch (const std::bad_alloc&) {
                outcome.rows.clear();
                outcome.object_rows.clear();
                outcome.status = kFileError;
                outcome.record.reason = "out of memory";
                fprintf(stderr, "%s: %s%sout of memory\n", program_name,
                        plan.run.many ? readerkit::printable(jobs[index].path).c_str() : "", plan.run.many ? ": " : "");
            }
            {
                std::lock_guard<std::mutex> hold(lock);
                outcomes[index] = std::move(outcome);
                finished[index] = 1;
            }
            progress.notify_all();
        }
    };
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) threads.emplace_back(work);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        std::unique_lock<std::mutex> hold(lock);
        progress.wait(hold, [&] { return finished[i] != 0; });
        FileOutcome outcome = std::move(outcomes[i]);
        hold.unlock();
        combined.add(outcome);
        tally.add(outcome);
        if (report_files != nullptr) report_files->push_back(report_entry(jobs[i], outcome));
        record.files.push_back(std::move(outcome.record));
    }
    for (std::thread& thread : threads) thread.join();
}

// The templates of the record; in a run over many files loaded once here.
bool take_templates(const BatchOptions& options, RunContext& run, BatchSession& holder, RunRecord& record)
{
    if (run.many) {
        if (!load_shared_templates(options, holder, record.templates)) return false;
        run.templates = holder.templates;
        return true;
    }
    for (const std::string& path : options.templates) {
        TemplateRecord t;
        t.file = path;
        t.name = template_name_of(path);
        t.sha256 = sha256_of_file(path);
        record.templates.push_back(t);
    }
    return true;
}

// Files at a time: as asked, else one per processor; never more than files.
// The processors they leave over go to each file's matching.
unsigned plan_workers(BatchOptions& options, RunPlan& plan, RunRecord& record)
{
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    const unsigned wanted = options.jobs != 0 ? options.jobs : processors;
    const unsigned workers =
        static_cast<unsigned>(std::min<std::size_t>(wanted, std::max<std::size_t>(plan.jobs.size(), 1)));
    record.jobs = wanted;
    plan.run.matching_threads = std::max(1u, processors / workers);
    // With a file on every processor, each file's row passes stay on its own thread.
    if (workers >= processors) options.analysis.row_threads = false;
    return workers;
}

}  // namespace

int run_batch(BatchOptions& options, const std::vector<std::string>& command_line)
{
    RunRecord record;
    record.started = utc_time_now();
    record.command_line = command_line;
    record.options = &options;
    std::error_code ignored;
    record.working_folder = std::filesystem::current_path(ignored).string();
    const auto start = std::chrono::steady_clock::now();

    // A movie is analysed frame by frame on its own; the movie options ask for one.
    const bool one_movie = options.data.arguments.size() == 1 && options.data.files_from.empty() &&
                           is_movie_file(options.data.arguments[0]);
    if (one_movie) return run_movie(options, options.data.arguments[0]);
    if (options.movie.given()) return usage_error("--frames, --drift, --track and --tracks need one movie (.asd) as DATA");

    RunPlan plan;
    const int planned = plan_run(options, plan);
    if (planned != kDone) return planned;
    if (!prepare_output_folders(plan)) return kFileError;
    record.input_count = plan.input_count;
    const unsigned workers = plan_workers(options, plan, record);
    BatchSession template_holder;
    if (!take_templates(options, plan.run, template_holder, record)) return kFileError;
    CombinedOutputs combined;
    if (!combined.open(plan.run, options.verbose)) return kFileError;

    Tally tally;
    std::vector<ReportFile> report_files;
    run_jobs(plan, workers, combined, tally, record, options.html.empty() ? nullptr : &report_files);
    // Combined outputs short of some files' rows never replace the earlier ones.
    const bool combined_written = combined.finish(tally.rows_lost);
    int status = combined_written ? tally.status : std::max(tally.status, kFileError);
    if (!options.failures.empty() && !write_whole(options.failures, tally.failure_list))
        status = std::max(status, kFileError);
    record.finished = utc_time_now();
    // The record beside a combined report describes it: none without it.
    const bool record_stands = combined_written || !options.record.empty();
    if (!plan.record_path.empty() && record_stands && !write_whole(plan.record_path, run_record_json(record)))
        status = std::max(status, kFileError);
    if (!options.html.empty() && !write_html_report(options, record, report_files, tally.rows_lost))
        status = std::max(status, kFileError);
    if (plan.run.many)
        tally.print(plan.jobs.size(), plan.passed_over.size(),
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return status;
}

namespace {

bool merge_parts(const BatchOptions& options)
{
    std::vector<ReportPart> parts;
    std::string error;
    std::map<FileIdentity, std::string> seen;
    FileIdentity identity;
    for (const std::string& path : options.data.arguments) {
        if (identity_of(path, identity)) {
            const auto earlier = seen.emplace(identity, path);
            if (!earlier.second) {
                fprintf(stderr, "%s: %s and %s are one part, given twice\n", program_name,
                        readerkit::printable(earlier.first->second).c_str(), readerkit::printable(path).c_str());
                return false;
            }
        }
        ReportPart part;
        part.path = path;
        if (!read_part_positions(part, error)) {
            fprintf(stderr, "%s: %s\n", program_name, readerkit::printable(error).c_str());
            return false;
        }
        parts.push_back(part);
    }
    std::string merged;
    if (!merge_reports(parts, merged, error)) {
        fprintf(stderr, "%s: %s\n", program_name, readerkit::printable(error).c_str());
        return false;
    }
    return write_whole(options.report, merged);
}

}  // namespace

int merge_batch_reports(const BatchOptions& options)
{
    // Only a regular file is replaced, as in an analysis run.
    struct stat info;
    if (lstat(options.report.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
        return usage_error("output " + readerkit::printable(options.report) + " is not a regular file");
    FileIdentity part, out;
    for (const std::string& path : options.data.arguments)
        if (identity_of(path, part) && identity_of(options.report, out) && part == out)
            return usage_error("output " + readerkit::printable(options.report) + " would overwrite the input " +
                               readerkit::printable(path));
    try {
        return merge_parts(options) ? kDone : kFileError;
    } catch (const std::bad_alloc&) {
        fprintf(stderr, "%s: out of memory\n", program_name);
        return kFileError;
    }
}
