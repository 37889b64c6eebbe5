#include "matching.h"

#include <cerrno>
#include <cstdio>
#include <utility>

#include "fit_refine.h"
#include "measurements.h"
#include "template_fit.h"

const char* const kMatchingReportHeader =
    "Object_ID,X,Y,Volume,Best_template,Best_error,Best_angle,Second_best_template,"
    "Second_best_error,Second_best_angle\n";

namespace {

constexpr double kNoFit = 1.0e10;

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
    double error = kNoFit;
    std::size_t index = 0;
    double angle = 0.0;
    double x = 0.0;
    double y = 0.0;
};

// Replaces any file at `path` by a new, empty one. Null when that fails:
// `fatal` tells whether the run must end (the old file stays) or merely
// stop (the new one cannot be opened).
FILE* create_report_file(const char* path, bool& fatal)
{
    fatal = false;
    FILE* existing = fopen(path, "r");
    if (existing != nullptr) {
        fclose(existing);
        if (remove(path) != 0) {
            fprintf(stderr, "Error: could not delete existing logfile %s\n", path);
            perror("   Reason");
            fatal = true;
            return nullptr;
        }
    }
    FILE* file = fopen(path, "w");
    if (file == nullptr) fprintf(stderr, "Cannot open CSV file for writing: %s\n", path);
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

// Fits every template to the object in "subset" centred at (cx, cy), keeping
// the best and second-best fit. Yields to the host before every template;
// false when the host asks to cancel.
bool fit_every_template(BCGrid* grid, const std::vector<BCGrid*>& templates, MatchingHost& host, double cx,
                        double cy, Fit& best, Fit& second)
{
    for (std::size_t k = 0; k < templates.size(); ++k) {
        host.set_template_progress(static_cast<int>(k + 1), static_cast<int>(templates.size()));
        host.publish_progress();
        host.process_pending_events();
        if (host.cancel_requested()) return false;
        const double pixel_step = host.pixel_step();
        const double angle_step = host.angle_step();
        Fit trial;
        trial.index = k;
        trial.error = search_best_fit(grid->getPlaneByName("subset"), cx, cy, template_plane(templates, k),
                                      pixel_step, angle_step, trial.x, trial.y, trial.angle);
        if (trial.error < best.error) {
            second = best;
            best = trial;
        } else if (trial.error < second.error) {
            second = trial;
        }
    }
    return true;
}

// The finer search around the best and the second-best pose; the two change
// places when the second one ends up the better.
void refine_fits(const BCPlane* subset, const std::vector<BCGrid*>& templates, MatchingHost& host, Fit& best,
                 Fit& second)
{
    const int angle_span = refine_angle_span(host.angle_step());
    const int offset_span = refine_offset_span(host.pixel_step());
    for (Fit* fit : {&best, &second}) {
        if (!(fit->error < kNoFit)) continue;
        fit->error = refine_fit(subset, template_plane(templates, fit->index), fit->error, angle_span,
                                offset_span, fit->x, fit->y, fit->angle);
    }
    if (second.error < best.error) std::swap(best, second);
}

TemplateMatch template_match(const Fit& fit, bool present, const BCPlane* subset,
                             const std::vector<BCGrid*>& templates)
{
    TemplateMatch match;
    match.present = present;
    if (!present) return match;
    match.index = fit.index;
    match.error = fit.error;
    match.angle = fit.angle;
    match.x = fit.x;
    match.y = fit.y;
    match.rms = rms_height_difference(subset, template_plane(templates, fit.index), fit.error);
    return match;
}

// Matches every kept object (re-read after each yield) and writes its report
// line and its best fit into "splat". Stops early when the host cancels.
void match_kept_objects(FILE* file, BCGrid* grid, AnalysisState& state, const std::vector<BCGrid*>& templates,
                        MatchingHost& host)
{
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

        Fit best, second;
        if (!fit_every_template(grid, templates, host, cx, cy, best, second)) return;
        const bool with_templates = !templates.empty();
        const BCPlane* fitted = grid->getPlaneByName("subset");
        if (with_templates && host.refine()) refine_fits(fitted, templates, host, best, second);
        ObjectMatch match;
        match.label = object.label;
        match.best = template_match(best, with_templates, fitted, templates);
        match.second = template_match(second, templates.size() > 1 && second.error < kNoFit, fitted, templates);
        state.matches.push_back(match);

        write_report_line(file, object.label, cx, cy, object.volume, with_templates,
                          template_name(templates, best.index), best.error, best.angle,
                          template_name(templates, second.index), second.error, second.angle);
        BCPlane* splat_plane = grid->getPlaneByName("splat");
        if (with_templates) {
            splat_template_into_plane(template_plane(templates, best.index), splat_plane, best.x, best.y,
                                      best.angle);
        } else {
            splat_template_into_plane(grid->getPlaneByName("subset"), splat_plane, cx, cy, 0.0);
        }
    }
}

}  // namespace

void write_csv_name_field(FILE* file, const std::string& name)
{
    if (name.find_first_of(",\"\r\n") == std::string::npos) {
        fputs(name.c_str(), file);
        return;
    }
    fputc('"', file);
    for (char c : name) {
        if (c == '"') fputc('"', file);
        fputc(c, file);
    }
    fputc('"', file);
}

void write_report_line(FILE* file, int label, double x, double y, double volume, bool with_templates,
                       const std::string& best_name, double best_error, double best_angle,
                       const std::string& second_name, double second_error, double second_angle)
{
    fprintf(file, "%d,%lg,%lg,%lg", label, x, y, volume);
    if (with_templates) {
        fputc(',', file);
        write_csv_name_field(file, best_name);
        fprintf(file, ",%lg,%lg,", best_error, best_angle);
        write_csv_name_field(file, second_name);
        fprintf(file, ",%lg,%lg", second_error, second_angle);
    }
    fputc('\n', file);
}

void write_matching_report(const char* path, BCGrid* grid, AnalysisState& state,
                           const std::vector<BCGrid*>& templates, MatchingHost& host)
{
    if (path == nullptr || path[0] == '\0') return;
    if (host.verbose()) fprintf(stderr, "Save CSV file %s\n", path);
    state.matches.clear();

    bool fatal = false;
    FILE* file = create_report_file(path, fatal);
    if (file == nullptr) {
        if (fatal)
            host.fatal_exit();
        else
            host.reset_save();
        return;
    }
    fputs(kMatchingReportHeader, file);
    if (!host.track_progress()) {
        fclose(file);
        return;
    }

    // Without levelled heights there is nothing to match: the report keeps the
    // header alone and the run ends normally.
    const BCPlane* flat = grid != nullptr ? grid->getPlaneByName("flat") : nullptr;
    BCPlane* subset = flat != nullptr ? grid->addPlaneCopy(flat) : nullptr;
    if (subset != nullptr) {
        subset->setName("subset");
        if (cleared_splat_plane(grid, flat) == nullptr) {
            fprintf(stderr, "Cannot create splat plane\n");
            fclose(file);
            host.fatal_exit();
            return;
        }
        match_kept_objects(file, grid, state, templates, host);
        grid->deletePlane("subset");
    }

    if (!host.done_tracking_progress()) {
        fclose(file);
        return;
    }
    fclose(file);
    host.reset_save();
    host.rerun_pipeline();
}
