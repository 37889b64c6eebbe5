#include "batch_plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "batch_run.h"
#include "data_inputs.h"
#include "output_file.h"
#include "ReaderKit.h"

namespace {

// The folder beside a combined output that keeps each data file's rows of it.
std::string row_store_folder(const std::string& combined)
{
    const std::size_t slash = combined.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : combined.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? combined : combined.substr(slash + 1);
    return folder + "." + base + ".rows";
}

// The name by which two spellings of one output ("out/./a", "out//a",
// "x/../out/a") compare equal: absolute, folders resolved as far as they exist.
std::string normal_output_name(const std::string& output)
{
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(output, error);
    if (error) return output;
    const std::filesystem::path normal = std::filesystem::weakly_canonical(absolute, error);
    return error ? absolute.lexically_normal().string() : normal.string();
}

// An output that names an input would destroy it, and two outputs of one name
// would overwrite each other, so such a command line is refused.
bool outputs_clash(const std::vector<FileJob>& jobs, const BatchOptions& options,
                   const std::vector<std::string>& run_outputs, std::string& message)
{
    std::map<FileIdentity, std::string> inputs;
    FileIdentity identity;
    for (const std::string& input : options.templates)
        if (identity_of(input, identity)) inputs.emplace(identity, input);
    for (const FileJob& job : jobs)
        if (identity_of(job.path, identity)) inputs.emplace(identity, job.path);

    // output, by its normalised absolute name -> (its name as given, the data file it belongs to)
    std::map<std::string, std::pair<std::string, std::string>> written;
    std::map<FileIdentity, std::string> existing;  // an existing output -> its name
    auto check = [&](const std::string& output, const std::string& owner) {
        // Only a regular file is ever replaced: a device, FIFO, folder or
        // symbolic link at an output path stays as it is.
        struct stat info;
        if (lstat(output.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
            message = "output " + readerkit::printable(output) + " is not a regular file";
            return false;
        }
        if (identity_of(output, identity)) {
            const auto input = inputs.find(identity);
            if (input != inputs.end()) {
                message = "output " + output + " would overwrite the input " + input->second;
                return false;
            }
            const auto same = existing.emplace(identity, output);
            if (!same.second && same.first->second != output) {
                message = "outputs " + same.first->second + " and " + output + " are one file";
                return false;
            }
        }
        const auto earlier = written.emplace(normal_output_name(output), std::make_pair(output, owner));
        if (!earlier.second && earlier.first->second.first != output) {
            message = "outputs " + earlier.first->second.first + " and " + output + " are one file";
            return false;
        }
        if (!earlier.second) {
            message = "output " + output + " is written for both " + earlier.first->second.second + " and " + owner;
            return false;
        }
        return true;
    };
    for (const std::string& output : run_outputs)
        if (!check(output, "the run")) return false;
    for (const FileJob& job : jobs)
        for (const std::string& output : job.outputs())
            if (!check(output, job.path)) return false;
    return true;
}

std::string folder_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

// Which outputs are combined (one for the run) and which belong to each
// file; per-file outputs must tell the files apart. False after a usage error.
bool plan_outputs(const BatchOptions& options, bool many, RunContext& run)
{
    const bool per_file_report = !options.report.empty() && (!many || has_output_placeholder(options.report));
    if (many && !per_file_report) run.combined_report = options.report;
    const bool per_file_objects = !options.objects.empty() && (!many || has_output_placeholder(options.objects));
    if (many && !per_file_objects) run.combined_objects = options.objects;
    if (options.skip_existing && !run.combined_report.empty()) run.report_store = row_store_folder(run.combined_report);
    if (options.skip_existing && !run.combined_objects.empty())
        run.objects_store = row_store_folder(run.combined_objects);
    run.combined_summary = options.summary;
    if (options.skip_existing && !run.combined_summary.empty())
        run.summary_store = row_store_folder(run.combined_summary);
    if (!many) return true;
    auto needs_placeholder = [](const std::string& option, const std::string& file) {
        if (has_output_placeholder(file)) return false;
        usage_error(option + ": " + file + " would be written for every data file; put {name} or {dir} in it");
        return true;
    };
    for (const TemplateCutRequest& cut : options.template_cuts)
        if (needs_placeholder("--make-template", cut.file)) return false;
    for (const NamedOutput& plane : options.planes)
        if (needs_placeholder("--save-plane", plane.file)) return false;
    for (const NamedOutput& png : options.pngs)
        if (needs_placeholder("--png", png.file)) return false;
    return true;
}

// The job of the data file at `position`, its outputs' names filled in.
FileJob plan_job(const BatchOptions& options, const RunContext& run, const std::string& path, std::size_t position)
{
    FileJob job;
    job.path = path;
    job.position = position;
    if (!options.report.empty() && run.combined_report.empty()) job.report = expand_output_name(options.report, path);
    if (!options.objects.empty() && run.combined_objects.empty())
        job.objects = expand_output_name(options.objects, path);
    for (TemplateCutRequest cut : options.template_cuts) {
        cut.file = expand_output_name(cut.file, path);
        job.cuts.push_back(cut);
    }
    for (NamedOutput plane : options.planes) {
        plane.file = expand_output_name(plane.file, path);
        job.planes.push_back(plane);
    }
    for (NamedOutput png : options.pngs) {
        png.file = expand_output_name(png.file, path);
        job.pngs.push_back(png);
    }
    const std::string key = sha256_of_text(path).substr(0, 20) + ".csv";
    if (!run.report_store.empty()) job.report_rows_file = run.report_store + "/" + key;
    if (!run.objects_store.empty()) job.object_rows_file = run.objects_store + "/" + key;
    if (!run.summary_store.empty()) job.summary_rows_file = run.summary_store + "/" + key;
    return job;
}

// A run over several files (or a folder, or a list) has combined outputs
// and names each file in its messages.
bool is_many(const BatchOptions& options, const std::vector<std::string>& paths)
{
    return paths.size() > 1 || !options.data.files_from.empty() ||
           std::any_of(options.data.arguments.begin(), options.data.arguments.end(), [](const std::string& a) {
               std::error_code e;
               return std::filesystem::is_directory(a, e);
           });
}

}  // namespace

// True when both paths name one existing file (the same inode on one device).
bool identity_of(const std::string& path, FileIdentity& identity)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return false;
    identity = {info.st_dev, info.st_ino};
    return true;
}

int plan_run(BatchOptions& options, RunPlan& plan)
{
    std::string error;
    // A preset's settings first: --config and the command line win over them.
    if (!options.preset_file.empty() && !apply_run_record(options.preset_file, options, error)) {
        fprintf(stderr, "%s: %s\n", program_name, readerkit::printable(error).c_str());
        return kFileError;
    }
    if (!options.config.empty() && !apply_run_record(options.config, options, error)) {
        fprintf(stderr, "%s: %s\n", program_name, readerkit::printable(error).c_str());
        return kFileError;
    }
    std::vector<std::string> paths;
    if (!collect_data_files(options.data, paths, error, &plan.passed_over)) {
        fprintf(stderr, "%s: %s\n", program_name, readerkit::printable(error).c_str());
        return kFileError;
    }
    if (options.verbose)
        for (const std::string& other : plan.passed_over)
            fprintf(stderr, "%s: %s: not a height file, skipped\n", program_name, readerkit::printable(other).c_str());
    const bool many = is_many(options, paths);
    if (paths.empty()) {
        fprintf(stderr, "%s: no data file found\n", program_name);
        return kFileError;
    }
    plan.input_count = paths.size();
    RunContext& run = plan.run;
    run.options = &options;
    run.many = many;
    if (!plan_outputs(options, many, run)) return kUsageError;
    for (std::size_t i = 0; i < paths.size(); ++i)
        if (i % options.shard_count == options.shard_index) plan.jobs.push_back(plan_job(options, run, paths[i], i));
    plan.record_path = options.record;
    if (plan.record_path.empty() && !run.combined_report.empty()) plan.record_path = run.combined_report + ".run.json";
    for (const std::string* output :
         {&run.combined_report, &run.combined_objects, &run.combined_summary, &options.failures, &plan.record_path})
        if (!output->empty()) plan.run_outputs.push_back(*output);
    std::string clash;
    if (!outputs_clash(plan.jobs, options, plan.run_outputs, clash)) return usage_error(clash);
    return kDone;
}

// Clears the temporary files a killed run left beside the outputs and makes
// the row stores' folders. False with one line said when a store cannot be made.
bool prepare_output_folders(const RunPlan& plan)
{
    const RunContext& run = plan.run;
    std::set<std::string> folders;
    for (const std::string& output : plan.run_outputs) folders.insert(folder_of(output));
    for (const FileJob& job : plan.jobs)
        for (const std::string& output : job.outputs()) folders.insert(folder_of(output));
    for (const std::string& folder : folders) {
        const std::size_t removed = remove_stale_temporaries(folder);
        if (removed != 0)
            fprintf(stderr, "%s: removed %zu temporary file%s left in %s by an interrupted run\n", program_name,
                    removed, removed == 1 ? "" : "s", readerkit::printable(folder.empty() ? "." : folder).c_str());
    }
    for (const std::string* store : {&run.report_store, &run.objects_store, &run.summary_store}) {
        if (store->empty() || mkdir(store->c_str(), 0777) == 0 || errno == EEXIST) continue;
        fprintf(stderr, "%s: cannot write %s: %s\n", program_name, readerkit::printable(*store).c_str(),
                strerror(errno));
        return false;
    }
    return true;
}

// Templates named on the command line, loaded once for every data file.
bool load_shared_templates(const BatchOptions& options, BatchSession& holder, std::vector<TemplateRecord>& records)
{
    holder.verbose = options.verbose;
    for (const std::string& path : options.templates) {
        if (!holder.load_template(path.c_str(), false)) return false;
        const BCGrid& grid = *holder.owned_templates.back();
        TemplateRecord t;
        t.file = path;
        t.name = template_name_of(path);
        t.sha256 = sha256_of_file(path);
        t.width = grid.num_x;
        t.height = grid.num_y;
        t.pixel_x = grid.num_x > 1 ? (grid.max_x - grid.min_x) / (grid.num_x - 1) : 0.0;
        t.pixel_y = grid.num_y > 1 ? (grid.max_y - grid.min_y) / (grid.num_y - 1) : 0.0;
        records.push_back(t);
    }
    return true;
}
