#include "matching.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <cstdio>
#include <cstring>
#include <utility>

#include "ReaderKit.h"
#include "fit_refine.h"
#include "measurements.h"
#include "settings_table.h"
#include "template_fit.h"

const char* const kMatchingReportHeader =
    "Object_ID,X,Y,Volume,Best_template,Best_error,Best_angle,Second_best_template,"
    "Second_best_error,Second_best_angle\n";

std::string csv_field(const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

namespace {

constexpr double kNoFit = 1.0e10;

void write_name_field(FILE* file, const std::string& name) { fputs(csv_field(name).c_str(), file); }

std::string template_name(const std::vector<BCGrid*>& templates, std::size_t k)
{
    if (k >= templates.size() || templates[k] == nullptr) return std::string();
    const BCPlane* plane = templates[k]->firstPlane();
    return plane != nullptr ? plane->name() : std::string();
}

const BCPlane* template_plane(const std::vector<BCGrid*>& templates, std::size_t k)
{
    if (k >= templates.size() || templates[k] == nullptr) return nullptr;
    return templates[k]->firstPlane();
}

struct Fit {
    double error = kNoFit;  // the summed error of the pose
    std::size_t index = 0;
    double angle = 0.0;
    double x = 0.0;
    double y = 0.0;
    double score = kNoFit;  // what the run ranks by: the error, or the normalised score
    double scale = 1.0;
};

// One template's fit to the object in `subset` at (cx, cy). A classic run
// keeps to search_best_fit; the others search with their score and sizes and
// add the summed error of the winning pose.
Fit fit_template(const BCPlane* subset, double cx, double cy, const std::vector<BCGrid*>& templates, std::size_t k,
                 double pixel_step, double angle_step, const MatchScoring& scoring, double object_energy,
                 StepForm form, SearchStop* stop)
{
    Fit fit;
    fit.index = k;
    const BCPlane* templ = template_plane(templates, k);
    if (scoring.classic()) {
        fit.error = search_best_fit(subset, cx, cy, templ, pixel_step, angle_step, fit.x, fit.y, fit.angle, form, stop);
        fit.score = fit.error;
        return fit;
    }
    const FitScoring by{scoring.score, object_energy};
    const ScaledFit found = search_scaled_fit(subset, cx, cy, templ, pixel_step, angle_step, by, scoring.scales, form, stop);
    fit.score = found.score;
    fit.x = found.x;
    fit.y = found.y;
    fit.angle = found.angle;
    fit.scale = found.scale;
    fit.error = scoring.score == FitScore::sum ? found.score : 0.0;
    if (scoring.score != FitScore::sum && templ != nullptr) {
        double tx, ty;
        height_weighted_centroid(tx, ty, templ);
        fit.error = pose_score(subset, fit.x, fit.y, fit.angle, fit.scale, templ, tx, ty, FitScoring());
    }
    return fit;
}

// Replaces any file at `path` by a new, empty one (or, `in_place`, empties
// the file there, the same file). Null when that fails:
// `fatal` tells whether the run must end (the old file stays) or merely
// stop (the new one cannot be opened).
readerkit::FileHandle create_report_file(const char* path, bool& fatal, bool in_place)
{
    fatal = false;
    // Only a regular file is ever replaced: a device, FIFO, folder or link at
    // the path stays as it is.
    struct stat status;
    if (lstat(path, &status) == 0 && !S_ISREG(status.st_mode)) {
        readerkit::say("Cannot write CSV file %s: it is not a regular file\n", path);
        return nullptr;
    }
    if (!in_place && readerkit::openFile(path, "r")) {
        if (remove(path) != 0) {
            const int error = errno;
            readerkit::say("Error: could not delete existing logfile %s\n", path);
            readerkit::say("   Reason: %s\n", strerror(error));
            fatal = true;
            return nullptr;
        }
    }
    readerkit::FileHandle file = readerkit::openFile(path, "w");
    if (!file) readerkit::say("Cannot open CSV file for writing: %s\n", path);
    return file;
}

// The plane "splat" (a copy of "flat" on first use) cleared to zero and
// unscaled; null when it cannot be made.
BCPlane* cleared_splat_plane(BCGrid* grid, const BCPlane* flat)
{
    BCPlane* splat = grid->getPlaneByName("splat");
    if (splat == nullptr) {
        splat = grid->addPlaneCopy(flat);
        if (splat == nullptr) return nullptr;
        splat->setName("splat");
    }
    for (int x = 0; x < grid->num_x; ++x)
        for (int y = 0; y < grid->num_y; ++y) splat->setValue(x, y, 0.0f);
    splat->scale = 1.0;
    return splat;
}

// The stop of one run's searches: set once the host says it is interrupted
// (asked at most ten times a second, on the run's own thread) or the run
// ends; the searches of every thread read it.
class RunStop : public SearchStop {
public:
    explicit RunStop(MatchingHost& host) : host_(host), run_thread_(std::this_thread::get_id()) {}

    bool requested() override
    {
        if (stopped_.load(std::memory_order_relaxed)) return true;
        if (std::this_thread::get_id() != run_thread_) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now - asked_ < std::chrono::milliseconds(100)) return false;
        asked_ = now;
        if (host_.interrupted()) stop();
        return stopped();
    }
    void stop() { stopped_.store(true, std::memory_order_relaxed); }
    bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

private:
    MatchingHost& host_;
    const std::thread::id run_thread_;
    std::chrono::steady_clock::time_point asked_ = std::chrono::steady_clock::now();
    std::atomic<bool> stopped_{false};
};

// Fits of every template to every kept object, worked out ahead of the run on
// threads of their own, from copies of the planes and with the steps as the
// run starts. The run takes a fit from here only when the object, its
// centroid, the templates and the steps are still the ones it was made for;
// whatever the host changed meanwhile (the interactive program's events) is
// fitted in the run itself as before. So the report never depends on the
// number of threads, and progress and cancel stay with the run. The run's
// own thread is one of the fitting threads: it fits each object that no
// worker has taken yet when it comes to it, and while it waits for one a
// worker has, it fits the next object no one has taken ahead as a worker
// would; so a run asked for N threads keeps N busy, never N + 1.
class FitsAhead {
public:
    FitsAhead(const BCGrid& grid, const std::vector<component_record>& objects, const std::vector<BCGrid*>& templates,
              double pixel_step, double angle_step, unsigned workers, StepForm form, const MatchScoring& scoring,
              RunStop& stop)
        : planes_(grid.num_x, grid.num_y, grid.min_x, grid.max_x, grid.min_y, grid.max_y, grid.flag), objects_(objects),
          templates_(templates), pixel_step_(pixel_step), angle_step_(angle_step), form_(form), scoring_(scoring),
          done_(objects.size()), stop_run_(stop)
    {
        flat_ = planes_.addPlaneCopy(grid.getPlaneByName("flat"));
        labels_ = planes_.addPlaneCopy(grid.getPlaneByName("thresholded_components"));
        if (flat_ == nullptr || labels_ == nullptr) return;
        for (unsigned t = 0; t < workers; ++t) {
            try {
                workers_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;  // fewer threads; the run fits what none took
            }
        }
    }
    ~FitsAhead()
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stop_ = true;
        }
        stop_run_.stop();  // searches still going are of no use now
        for (std::thread& worker : workers_) worker.join();
    }

    // The fit of template k to object n, waiting for it, when it was made for
    // these inputs; false when the run must fit it itself (the object was
    // not taken by a worker yet: now it never will be).
    bool take(std::size_t n, const component_record& object, double cx, double cy,
              const std::vector<BCGrid*>& templates, std::size_t k, double pixel_step, double angle_step, Fit& fit)
    {
        if (workers_.empty() || n >= objects_.size() || objects_[n].label != object.label ||
            objects_[n].volume != object.volume || templates != templates_ || pixel_step != pixel_step_ ||
            angle_step != angle_step_)
            return false;
        std::unique_lock<std::mutex> hold(lock_);
        if (n >= next_) {
            for (; next_ <= n; ++next_) done_[next_].abandoned = true;
            return false;
        }
        Ahead& ahead = done_[n];
        const auto ready = [&] { return ahead.fits.size() > k || ahead.abandoned; };
        // The wait asks the run's stop now and then, as a search would.
        while (!ready()) {
            if (!stop_ && next_ < done_.size()) {
                hold.unlock();
                help();
                hold.lock();
                if (stop_run_.requested()) return false;
                continue;
            }
            if (ready_.wait_for(hold, std::chrono::milliseconds(50), ready)) break;
            if (stop_run_.requested()) return false;
        }
        if (ahead.abandoned || ahead.cx != cx || ahead.cy != cy) return false;
        fit = ahead.fits[k];
        return true;
    }

private:
    struct Ahead {
        double cx = 0.0, cy = 0.0;
        std::vector<Fit> fits;  // templates 0 .. size-1 done
        bool abandoned = false;
    };

    // A worker that runs out of memory gives up, and no worker takes another
    // object: the run fits the one it held and those not taken itself.
    void work()
    {
        std::size_t n = objects_.size();
        try {
            BCGrid own(planes_.num_x, planes_.num_y, planes_.min_x, planes_.max_x, planes_.min_y, planes_.max_y,
                       planes_.flag);
            BCPlane* subset = own.addPlaneCopy(flat_);
            while (fit_next(subset, n)) {
            }
        } catch (const std::bad_alloc&) {
            give_up(n);
        }
    }

    // One object fitted ahead on the run's own thread, with a subset plane
    // of its own (made on first use).
    void help()
    {
        std::size_t n = objects_.size();
        try {
            if (helper_planes_ == nullptr) {
                helper_planes_ = std::make_unique<BCGrid>(planes_.num_x, planes_.num_y, planes_.min_x, planes_.max_x,
                                                          planes_.min_y, planes_.max_y, planes_.flag);
                helper_subset_ = helper_planes_->addPlaneCopy(flat_);
            }
            if (helper_subset_ == nullptr) throw std::bad_alloc();
            fit_next(helper_subset_, n);
        } catch (const std::bad_alloc&) {
            give_up(n);
        }
    }

    void give_up(std::size_t n)
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (n < done_.size()) done_[n].abandoned = true;
        for (; next_ < done_.size(); ++next_) done_[next_].abandoned = true;
        ready_.notify_all();
    }

    // Takes the next object no one has taken and fits every template to it;
    // false when none is left. `n` is the one in hand.
    bool fit_next(BCPlane* subset, std::size_t& n)
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (stop_ || next_ >= objects_.size()) return false;
            n = next_++;
        }
        double cx = 0.0, cy = 0.0;
        extract_component_subset(flat_, labels_, objects_[n].label, subset);
        height_weighted_centroid(cx, cy, subset);
        const double energy = scoring_.score == FitScore::normalised ? plane_energy(subset) : 0.0;
        {
            std::lock_guard<std::mutex> hold(lock_);
            done_[n].cx = cx;
            done_[n].cy = cy;
        }
        for (std::size_t k = 0; k < templates_.size(); ++k) {
            const Fit trial = fit_template(subset, cx, cy, templates_, k, pixel_step_, angle_step_, scoring_,
                                           energy, form_, &stop_run_);
            std::lock_guard<std::mutex> hold(lock_);
            if (stop_ || stop_run_.stopped()) {
                done_[n].abandoned = true;
                break;
            }
            done_[n].fits.push_back(trial);
            ready_.notify_all();
        }
        return true;
    }

    BCGrid planes_;  // copies of "flat" and the labels as the run starts
    const BCPlane* flat_ = nullptr;
    const BCPlane* labels_ = nullptr;
    const std::vector<component_record> objects_;
    const std::vector<BCGrid*> templates_;
    const double pixel_step_, angle_step_;
    const StepForm form_;
    const MatchScoring scoring_;
    std::mutex lock_;
    std::condition_variable ready_;
    std::vector<Ahead> done_;
    std::size_t next_ = 0;
    bool stop_ = false;
    RunStop& stop_run_;
    std::unique_ptr<BCGrid> helper_planes_;  // the run thread's own subset plane
    BCPlane* helper_subset_ = nullptr;
    std::vector<std::thread> workers_;
};

// Fits every template to the object in "subset" centred at (cx, cy), keeping
// the best and second-best fit. Yields to the host before every template;
// false when the host asks to cancel. Takes fits made ahead where it can.
bool fit_every_template(BCGrid* grid, const std::vector<BCGrid*>& templates, MatchingHost& host, double cx, double cy,
                        Fit& best, Fit& second, FitsAhead* ahead, std::size_t n, const component_record& object,
                        StepForm form, const MatchScoring& scoring, double object_energy, RunStop& stop)
{
    for (std::size_t k = 0; k < templates.size(); ++k) {
        host.set_template_progress(static_cast<int>(k + 1), static_cast<int>(templates.size()));
        host.publish_progress();
        host.process_pending_events();
        if (host.cancel_requested() || stop.stopped()) return false;
        const double pixel_step = host.pixel_step();
        const double angle_step = host.angle_step();
        Fit trial;
        trial.index = k;
        if (ahead == nullptr || !ahead->take(n, object, cx, cy, templates, k, pixel_step, angle_step, trial)) {
            trial = fit_template(grid->getPlaneByName("subset"), cx, cy, templates, k, pixel_step, angle_step, scoring,
                                 object_energy, form, &stop);
        }
        if (stop.stopped()) return false;
        if (trial.score < best.score) {
            second = best;
            best = trial;
        } else if (trial.score < second.score) {
            second = trial;
        }
    }
    return true;
}

// The finer search around the best and the second-best pose; the two change
// places when the second one ends up the better.
void refine_fits(const BCPlane* subset, const std::vector<BCGrid*>& templates, MatchingHost& host, Fit& best,
                 Fit& second, const MatchScoring& scoring, double object_energy, StepForm form)
{
    const int angle_span = refine_angle_span(host.angle_step());
    const int offset_span = refine_offset_span(host.pixel_step());
    for (Fit* fit : {&best, &second}) {
        if (!(fit->error < kNoFit)) continue;
        const BCPlane* templ = template_plane(templates, fit->index);
        if (scoring.classic()) {
            fit->error = refine_fit(subset, templ, fit->error, angle_span, offset_span, fit->x, fit->y, fit->angle);
            fit->score = fit->error;
            continue;
        }
        ScaledFit pose{fit->score, fit->x, fit->y, fit->angle, fit->scale};
        refine_scaled_fit(subset, templ, FitScoring{scoring.score, object_energy}, angle_span, offset_span, pose, form);
        fit->score = pose.score;
        fit->x = pose.x;
        fit->y = pose.y;
        fit->angle = pose.angle;
        if (scoring.score == FitScore::sum) {
            fit->error = pose.score;
        } else if (templ != nullptr) {
            double tx, ty;
            height_weighted_centroid(tx, ty, templ);
            fit->error = pose_score(subset, fit->x, fit->y, fit->angle, fit->scale, templ, tx, ty, FitScoring());
        }
    }
    if (second.score < best.score) std::swap(best, second);
}

// The normalised score of a fit's pose, whatever the run ranked by.
double normalised_score_of(const BCPlane* subset, const std::vector<BCGrid*>& templates, const Fit& fit,
                           const MatchScoring& scoring, double object_energy)
{
    if (scoring.score == FitScore::normalised) return fit.score;
    const BCPlane* templ = template_plane(templates, fit.index);
    if (templ == nullptr || subset == nullptr) return 1.0;
    double tx, ty;
    height_weighted_centroid(tx, ty, templ);
    const FitScoring by{FitScore::normalised, object_energy > 0.0 ? object_energy : plane_energy(subset)};
    return pose_score(subset, fit.x, fit.y, fit.angle, fit.scale, templ, tx, ty, by);
}

TemplateMatch template_match(const Fit& fit, bool present, const BCPlane* subset, const std::vector<BCGrid*>& templates)
{
    TemplateMatch match;
    match.present = present;
    if (!present) return match;
    match.index = fit.index;
    match.error = fit.error;
    match.angle = fit.angle;
    match.x = fit.x;
    match.y = fit.y;
    match.score = fit.score;
    match.scale = fit.scale;
    // A scaled template's samples weigh scale^2 data samples each.
    match.rms = rms_height_difference(subset, template_plane(templates, fit.index), fit.error / (fit.scale * fit.scale));
    return match;
}

// Matches every kept object (re-read after each yield) and writes its report
// line and its best fit into "splat". Stops early when the host cancels.
void match_kept_objects(FILE* file, BCGrid* grid, AnalysisState& state, const std::vector<BCGrid*>& templates,
                        MatchingHost& host)
{
    RunStop stop(host);
    std::unique_ptr<FitsAhead> ahead;
    const unsigned threads = host.matching_threads();
    const MatchScoring scoring = host.scoring();
    if (threads > 1 && state.kept_components.size() > 1 && !templates.empty()) {
        ahead = std::make_unique<FitsAhead>(*grid, state.kept_components, templates, host.pixel_step(),
                                            host.angle_step(), threads - 1, state.options.form, scoring, stop);
    }
    for (std::size_t n = 0; n < state.kept_components.size(); ++n) {
        host.set_component_progress(static_cast<int>(n + 1), static_cast<int>(state.kept_components.size()));
        host.publish_progress();
        host.process_pending_events();
        // The events may have re-run the pipeline and shortened the list.
        if (n >= state.kept_components.size()) break;
        const component_record object = state.kept_components[n];

        BCPlane* subset = grid->getPlaneByName("subset");
        extract_component_subset(grid->getPlaneByName("flat"), grid->getPlaneByName("thresholded_components"),
                                 object.label, subset);
        double cx = 0.0, cy = 0.0;
        height_weighted_centroid(cx, cy, subset);
        const double energy = scoring.score == FitScore::normalised ? plane_energy(subset) : 0.0;

        Fit best, second;
        if (!fit_every_template(grid, templates, host, cx, cy, best, second, ahead.get(), n, object,
                                state.options.form, scoring, energy, stop))
            return;
        const bool with_templates = !templates.empty();
        const BCPlane* fitted = grid->getPlaneByName("subset");
        if (with_templates && host.refine())
            refine_fits(fitted, templates, host, best, second, scoring, energy, state.options.form);
        ObjectMatch match;
        match.label = object.label;
        match.best = template_match(best, with_templates, fitted, templates);
        match.second = template_match(second, templates.size() > 1 && second.score < kNoFit, fitted, templates);
        if (with_templates && scoring.no_match_auto)
            match.no_match = no_template_explains(normalised_score_of(fitted, templates, best, scoring, energy));
        state.matches.push_back(match);

        write_report_line(file, object.label, cx, cy, object.volume, with_templates,
                          template_name(templates, best.index), best.error, best.angle,
                          template_name(templates, second.index), second.error, second.angle);
        BCPlane* splat_plane = grid->getPlaneByName("splat");
        if (with_templates) {
            splat_template_into_plane(template_plane(templates, best.index), splat_plane, best.x, best.y, best.angle,
                                      best.scale);
        } else {
            splat_template_into_plane(grid->getPlaneByName("subset"), splat_plane, cx, cy, 0.0);
        }
    }
}

// Closes the report; when a write or the close failed (a full disk, a file
// size limit) the cut file is removed and false returned.
bool finish_report(readerkit::FileHandle& report, const char* path)
{
    const bool written = !ferror(report.get());
    const int saved = errno;
    const bool closed = readerkit::closeFile(report) == 0;
    if (written && closed) return true;
    const int error = written ? errno : saved;
    readerkit::say("Cannot write CSV file %s: %s\n", path, strerror(error));
    remove(path);
    errno = error;  // the caller may name the reason in its own words
    return false;
}

}  // namespace

namespace {

double pixel_along(double low, double high, int samples) { return samples > 1 ? (high - low) / (samples - 1) : 1.0; }

// Poses of one search: angles times offsets (the centre and the four
// quadrants' multiples of the step within the half extents, in data pixels).
double search_poses(double half_w, double half_h, double pixel_step, double angle_step)
{
    const double per_axis_w = std::floor(half_w / pixel_step), per_axis_h = std::floor(half_h / pixel_step);
    return std::ceil(360.0 / angle_step) * (1.0 + 4.0 * per_axis_w * per_axis_h);
}

std::string number_text(double value)
{
    char text[32];
    snprintf(text, sizeof text, "%g", value);
    return text;
}

}  // namespace

std::size_t matching_memory_limit()
{
    constexpr std::size_t kHardCap = std::size_t{4} << 30;
    const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return kHardCap;
    const double quarter = static_cast<double>(pages) * static_cast<double>(page_size) / 4.0;
    return quarter < static_cast<double>(kHardCap) ? static_cast<std::size_t>(quarter) : kHardCap;
}

std::string oversized_template(const BCGrid& data, const std::vector<BCGrid*>& templates, double pixel_step)
{
    const double lx = pixel_along(data.min_x, data.max_x, data.num_x);
    const double ly = pixel_along(data.min_y, data.max_y, data.num_y);
    const double limit = static_cast<double>(matching_memory_limit());
    for (std::size_t k = 0; k < templates.size(); ++k) {
        if (template_plane(templates, k) == nullptr) continue;
        const BCGrid& t = *templates[k];
        const double gx = pixel_along(t.min_x, t.max_x, t.num_x), gy = pixel_along(t.min_y, t.max_y, t.num_y);
        const double wide = std::fabs((t.num_x - 1) * gx / lx) + 1.0, high = std::fabs((t.num_y - 1) * gy / ly) + 1.0;
        const std::string sizes = " (pixel size " + number_text(gx) + " x " + number_text(gy) + " nm, the data's " +
                                  number_text(lx) + " x " + number_text(ly) + " nm)";
        const std::string name = "template " + template_name(templates, k);
        const double side = static_cast<double>(readerkit::kMaxSide);
        if (!(wide <= side && high <= side))
            return name + " is " + number_text(std::ceil(wide)) + " x " + number_text(std::ceil(high)) +
                   " data pixels" + sizes + ", too large to match";
        // The search walks offsets within half the template, clipped to the
        // data; each offset holds its pose and its error at every angle.
        if (!(pixel_step > 0.0)) continue;
        const double half_w = std::min(std::fabs(gx * (t.num_x / 2) / lx), static_cast<double>(data.num_x));
        const double half_h = std::min(std::fabs(gy * (t.num_y / 2) / ly), static_cast<double>(data.num_y));
        const double offsets = 1.0 + 4.0 * std::floor(half_w / pixel_step) * std::floor(half_h / pixel_step);
        constexpr double kBytesPerOffset = 2 * sizeof(double) + 8 * sizeof(double);
        if (!(offsets * kBytesPerOffset <= limit))
            return name + ": its search needs " + number_text(std::ceil(offsets * kBytesPerOffset / 1048576.0)) +
                   " MiB, more than the " + number_text(std::floor(limit / 1048576.0)) + " MiB allowed" + sizes;
    }
    return std::string();
}

double matching_seconds_per_unit()
{
    static std::once_flag measured;
    static double seconds = 0.0;
    std::call_once(measured, [] {
        // A round object on a 96 x 96 lattice against a 24 x 24 dome, at
        // steps that give 12 angles of 169 offsets; repeated until 20 ms pass.
        BCGrid data(96, 96, 0.0, 95.0, 0.0, 95.0, 1);
        BCGrid templ(24, 24, 0.0, 23.0, 0.0, 23.0, 1);
        BCPlane* heights = data.addNewPlane("data", "nm", 0);
        BCPlane* dome = templ.addNewPlane("dome", "nm", 0);
        for (int y = 0; y < 96; ++y)
            for (int x = 0; x < 96; ++x)
                heights->setValue(x, y, static_cast<float>(std::max(0.0, 20.0 - std::hypot(x - 48.0, y - 48.0))));
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 24; ++x)
                dome->setValue(x, y, static_cast<float>(std::max(0.0, 10.0 - std::hypot(x - 12.0, y - 12.0))));
        constexpr double kPixelStep = 2.0, kAngleStep = 30.0;
        const double units = search_poses(12.0, 12.0, kPixelStep, kAngleStep) * 24.0 * 24.0;
        const auto start = std::chrono::steady_clock::now();
        double elapsed = 0.0;
        int runs = 0;
        do {
            double x, y, angle;
            search_best_fit(heights, 48.0, 48.0, dome, kPixelStep, kAngleStep, x, y, angle);
            ++runs;
            elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        } while (elapsed < 0.02);
        seconds = elapsed / (runs * units);
    });
    return seconds;
}

double matching_seconds_estimate(const BCGrid& data, const std::vector<BCGrid*>& templates, std::size_t objects,
                                 double pixel_step, double angle_step)
{
    if (objects == 0 || !(pixel_step > 0.0) || !(angle_step > 0.0)) return 0.0;
    const double lx = pixel_along(data.min_x, data.max_x, data.num_x);
    const double ly = pixel_along(data.min_y, data.max_y, data.num_y);
    double units = 0.0;
    for (std::size_t k = 0; k < templates.size(); ++k) {
        if (template_plane(templates, k) == nullptr) continue;
        const BCGrid& t = *templates[k];
        const double gx = pixel_along(t.min_x, t.max_x, t.num_x), gy = pixel_along(t.min_y, t.max_y, t.num_y);
        const double half_w = std::min(std::fabs(gx * (t.num_x / 2) / lx), static_cast<double>(data.num_x));
        const double half_h = std::min(std::fabs(gy * (t.num_y / 2) / ly), static_cast<double>(data.num_y));
        units += search_poses(half_w, half_h, pixel_step, angle_step) * t.num_x * t.num_y;
    }
    if (units == 0.0) return 0.0;
    return static_cast<double>(objects) * units * matching_seconds_per_unit();
}

std::string implausible_matching(const BCGrid& data, const std::vector<BCGrid*>& templates, std::size_t objects,
                                 double pixel_step, double angle_step)
{
    const double lx = pixel_along(data.min_x, data.max_x, data.num_x);
    const double ly = pixel_along(data.min_y, data.max_y, data.num_y);
    for (std::size_t k = 0; k < templates.size(); ++k) {
        const BCPlane* plane = template_plane(templates, k);
        if (plane == nullptr || pixel_step <= 0.0 || angle_step <= 0.0) continue;
        const BCGrid& t = *templates[k];
        const double gx = pixel_along(t.min_x, t.max_x, t.num_x), gy = pixel_along(t.min_y, t.max_y, t.num_y);
        const double wide = (t.num_x - 1) * gx / lx + 1.0, high = (t.num_y - 1) * gy / ly + 1.0;
        const std::string sizes = " (pixel size " + number_text(gx) + " x " + number_text(gy) + ", the data's " +
                                  number_text(lx) + " x " + number_text(ly) + ")";
        const std::string name = "template " + template_name(templates, k) + " is " + number_text(std::ceil(wide)) +
                                 " x " + number_text(std::ceil(high)) + " data pixels" + sizes;
        if (!(wide <= data.num_x && high <= data.num_y))
            return name + ", larger than the " + std::to_string(data.num_x) + " x " + std::to_string(data.num_y) +
                   " data";
        const double half_w = gx * (t.num_x / 2) / lx, half_h = gy * (t.num_y / 2) / ly;
        const double cost = search_poses(half_w, half_h, pixel_step, angle_step);
        const double usual =
            search_poses(half_w, half_h, kDefaultPipelineSettings.pixel_step, kDefaultPipelineSettings.angle_step);
        if (!(cost <= kImplausibleCost * usual))
            return name + ": its search would take " + number_text(std::round(cost / usual)) +
                   " times as long as at the default steps";
    }
    // However plausible each template, all of them on every object may take
    // longer than anyone waits: the largest template is named.
    const double seconds = matching_seconds_estimate(data, templates, objects, pixel_step, angle_step);
    if (!(seconds <= kMatchingSecondsLimit)) {
        std::size_t largest = 0;
        for (std::size_t k = 1; k < templates.size(); ++k)
            if (templates[k] != nullptr && (templates[largest] == nullptr ||
                                            static_cast<double>(templates[k]->num_x) * templates[k]->num_y >
                                                static_cast<double>(templates[largest]->num_x) * templates[largest]->num_y))
                largest = k;
        const BCGrid& t = *templates[largest];
        return "matching " + std::to_string(objects) + (objects == 1 ? " object" : " objects") + " against " +
               std::to_string(templates.size()) + (templates.size() == 1 ? " template" : " templates") +
               " (the largest, " + template_name(templates, largest) + ", " + std::to_string(t.num_x) + " x " +
               std::to_string(t.num_y) + " samples) would take about " + number_text(std::ceil(seconds)) +
               " s on one processor here, more than the " + number_text(kMatchingSecondsLimit) + " s allowed";
    }
    return std::string();
}

void write_report_line(FILE* file, int label, double x, double y, double volume, bool with_templates,
                       const std::string& best_name, double best_error, double best_angle,
                       const std::string& second_name, double second_error, double second_angle)
{
    fprintf(file, "%d,%lg,%lg,%lg", label, x, y, volume);
    if (with_templates) {
        fputc(',', file);
        write_name_field(file, best_name);
        fprintf(file, ",%lg,%lg,", best_error, best_angle);
        write_name_field(file, second_name);
        fprintf(file, ",%lg,%lg", second_error, second_angle);
    }
    fputc('\n', file);
}

bool write_matching_report(const char* path, BCGrid* grid, AnalysisState& state, const std::vector<BCGrid*>& templates,
                           MatchingHost& host)
{
    if (path == nullptr || path[0] == '\0') return true;
    if (host.verbose()) fprintf(stderr, "Save CSV file %s\n", path);
    state.matches.clear();
    if (grid != nullptr) {
        const std::string oversized = oversized_template(*grid, templates, host.pixel_step());
        if (!oversized.empty()) {
            readerkit::say("Cannot match: %s\n", oversized.c_str());
            host.reset_save();
            return false;
        }
    }

    bool fatal = false;
    readerkit::FileHandle report = create_report_file(path, fatal, host.report_in_place());
    FILE* file = report.get();
    if (file == nullptr) {
        host.show_failure(std::string("Can't write the report ") + path + ": " + std::strerror(errno));
        if (fatal)
            host.fatal_exit();
        else
            host.reset_save();
        return false;
    }
    fputs(kMatchingReportHeader, file);
    if (!host.track_progress()) return finish_report(report, path);

    // Without levelled heights there is nothing to match: the report keeps the
    // header alone and the run ends normally.
    const BCPlane* flat = grid != nullptr ? grid->getPlaneByName("flat") : nullptr;
    BCPlane* subset = flat != nullptr ? grid->addPlaneCopy(flat) : nullptr;
    if (subset != nullptr) {
        subset->setName("subset");
        if (cleared_splat_plane(grid, flat) == nullptr) {
            fprintf(stderr, "Cannot create splat plane\n");
            host.show_failure("Cannot create splat plane");
            report.reset();
            host.fatal_exit();
            return false;
        }
        match_kept_objects(file, grid, state, templates, host);
        grid->deletePlane("subset");
    }

    if (!host.done_tracking_progress()) return finish_report(report, path);
    const bool written = finish_report(report, path);
    host.reset_save();
    host.rerun_pipeline();
    return written;
}

MatchScoring match_scoring(const PipelineSettings& settings)
{
    MatchScoring scoring;
    scoring.score = settings.score == 1 ? FitScore::normalised : FitScore::sum;
    scoring.no_match_auto = settings.no_match == 1;
    ScaleRange scales;
    scales.low = settings.scale_min;
    scales.high = settings.scale_max;
    scales.step = settings.scale_step;
    const int count = scales.count();
    if (count >= 1 && count <= kMaxScaleCount) scoring.scales = scales;
    return scoring;
}

bool no_template_explains(double best_normalised_score) { return !(best_normalised_score <= kNoMatchScore); }
