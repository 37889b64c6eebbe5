/*
 * Runs the analysis chain over named planes of one grid, each step reading planes that earlier
 * steps left and passing its numbers on through the AnalysisState. The order is fixed by those
 * dependencies, and in a lean run done_reading gives up each plane right after its last reader. A
 * step that starts reading an earlier plane therefore needs the matching done_reading call moved
 * behind it.
 */
#include "pipeline.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "filters.h"
#include "flatten.h"
#include "measurements.h"
#include "plane_lattice.h"
#include "row_threads.h"
#include "segmentation.h"
#include "splitting.h"
#include "surface_fit.h"
#include "threshold_modes.h"

// For 100 x 100 samples the points are (12, 12), (50, 87) and (87, 12).
std::vector<SubstratePoint> seed_substrate_points(unsigned width, unsigned height)
{
    return {
        {static_cast<int>(width >> 3), static_cast<int>(height >> 3)},
        {static_cast<int>(width >> 1), static_cast<int>((7 * height) >> 3)},
        {static_cast<int>((7 * width) >> 3), static_cast<int>(height >> 3)},
    };
}

const std::vector<std::string> kPipelinePlanes = {
    "data", "substrate", "flat", "median_filter", "height_threshold", "connected_components", "thresholded_components",
};

namespace {

// In a lean run, gives up a plane the chain has finished reading.
void done_reading(BCGrid* grid, const AnalysisOptions& options, const std::string& name)
{
    if (grid == nullptr || !options.lean) return;
    // Names listed in options.keep survive a lean run, for callers that still want the plane
    // afterwards.
    if (std::find(options.keep.begin(), options.keep.end(), name) != options.keep.end()) return;
    grid->retirePlane(name);
}

// Turns the levelled plane upside down, so that pits and holes below the
// zero are thresholded, labelled and measured as objects with positive depths.
void turn_upside_down(BCGrid* grid, const char* name)
{
    BCPlane* plane = grid != nullptr ? grid->getPlaneByName(name) : nullptr;
    if (plane == nullptr) return;
    int width, height;
    analysis_detail::lattice_size(plane, width, height);
    // Only the stored values change sign, the scale stays, so a stored -3 becomes 3.
    for (int y = 0; y < height; ++y) {
        float* values = analysis_detail::row(plane, y);
        for (int x = 0; x < width; ++x) values[x] = -values[x];
    }
    analysis_detail::mark_all_written(plane, width, height);
}

}  // namespace

StepForm default_step_form()
{
    // The environment is read once, on the first call, so later changes to it have no effect;
    // anything but exactly "1" selects the fast form.
    static const StepForm form = [] {
        const char* plain = std::getenv("ORVISK_PLAIN");
        return plain != nullptr && std::strcmp(plain, "1") == 0 ? StepForm::plain : StepForm::fast;
    }();
    return form;
}

void run_pipeline(BCGrid* grid, const PipelineSettings& settings, AnalysisState& state)
{
    // A named local, so that it lasts until the whole chain has returned; a temporary would be
    // destroyed at once.
    const analysis_detail::RowHelperChoice row_threads(state.options.row_threads);
    const StepForm form = state.options.form;
    AnalysisScratch* scratch = &state.scratch;
    const auto level = static_cast<LevelMode>(settings.level);
    const auto mode = static_cast<ThresholdMode>(settings.threshold_mode);
    state.source_plane_name = settings.substrate_fit != 0 ? "substrate" : "data";
    // Stays NaN when there is no plane to threshold, so a height from an earlier run is not
    // mistaken for this one's.
    state.threshold_height = std::numeric_limits<double>::quiet_NaN();
    // Gives up the source that was not chosen. Nothing below makes the substrate plane, so with
    // the fit on it must exist before the call.
    done_reading(grid, state.options, settings.substrate_fit != 0 ? "data" : "substrate");
    if (level == LevelMode::ThreePoint) {
        calculate_flatten(grid, state.source_plane_name, "flat", state.substrate_points);
    } else {
        calculate_surface_level(grid, state.source_plane_name, "flat", level, mode, settings.height_threshold,
                                &state.levelling);
    }
    done_reading(grid, state.options, state.source_plane_name);
    // Done after levelling and before the first reader of the levelled plane, so that filter,
    // threshold, splitting and volumes all work on the same orientation.
    if (static_cast<ThresholdDirection>(settings.threshold_direction) == ThresholdDirection::below)
        turn_upside_down(grid, "flat");
    const auto connectivity = static_cast<Connectivity>(settings.connectivity);
    const char* threshold_source = "flat";
    // The filtered plane serves the threshold only; splitting and volumes go on reading the
    // unfiltered heights in "flat".
    if (settings.median_filter != 0) {
        calculate_median_filter(grid, "flat", "median_filter", form);
        threshold_source = "median_filter";
    }
    BCPlane* thresholded = grid != nullptr ? grid->getPlaneByName(threshold_source) : nullptr;
    if (mode == ThresholdMode::Fraction) {
        calculate_height_threshold(grid, threshold_source, "height_threshold", settings.height_threshold, form);
        // The extremes the step has just read, so nothing of the plane changes here.
        if (thresholded != nullptr) {
            const double low = thresholded->minValue(), high = thresholded->maxValue();
            // With extremes -2 and 8 and a fraction of 0.25, the height recorded is 0.5.
            state.threshold_height = low + (high - low) * settings.height_threshold;
        }
    } else if (thresholded != nullptr) {
        state.threshold_height = threshold_height(thresholded, mode, settings.height_threshold);
        calculate_height_threshold_at(grid, threshold_source, "height_threshold", state.threshold_height, form);
    }
    // Not earlier, because the extremes or the threshold height above are read from this plane
    // when the filter is on.
    if (settings.median_filter != 0) done_reading(grid, state.options, "median_filter");
    calculate_connected_components(grid, "height_threshold", "connected_components", settings.dilation, form, scratch,
                                   connectivity);
    done_reading(grid, state.options, "height_threshold");
    // Sits between labelling and volumes, so that component_list is measured on the labels as
    // splitting leaves them.
    if (static_cast<SplitMode>(settings.split) == SplitMode::watershed)
        split_touching_objects(grid, "flat", "connected_components", settings.split_prominence, connectivity);
    calculate_component_volumes(grid, "flat", "connected_components", state.component_list, form, scratch);
    done_reading(grid, state.options, "flat");
    calculate_thresholded_components(
        grid, "connected_components", state.component_list, static_cast<double>(settings.min_norm_volume),
        static_cast<double>(settings.max_norm_volume), "thresholded_components", state.kept_components, form);
    done_reading(grid, state.options, "connected_components");
    // The steps above are handed the grid pointer as it is, but here it is dereferenced, hence the
    // test.
    if (grid != nullptr)
        apply_size_limits(grid->getPlaneByName("thresholded_components"), state.kept_components,
                          size_limits_of(settings));
}
