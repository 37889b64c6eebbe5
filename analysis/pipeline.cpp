#include "pipeline.h"

#include "filters.h"
#include "flatten.h"
#include "segmentation.h"

std::vector<SubstratePoint> seed_substrate_points(unsigned width, unsigned height)
{
    return {
        {static_cast<int>(width >> 3), static_cast<int>(height >> 3)},
        {static_cast<int>(width >> 1), static_cast<int>((7 * height) >> 3)},
        {static_cast<int>((7 * width) >> 3), static_cast<int>(height >> 3)},
    };
}

void run_pipeline(BCGrid* grid, const PipelineSettings& settings, AnalysisState& state)
{
    const StepForm form = state.options.form;
    AnalysisScratch* scratch = &state.scratch;
    state.source_plane_name = settings.substrate_fit != 0 ? "substrate" : "data";
    calculate_flatten(grid, state.source_plane_name, "flat", state.substrate_points);
    const char* threshold_source = "flat";
    if (settings.median_filter != 0) {
        calculate_median_filter(grid, "flat", "median_filter", form);
        threshold_source = "median_filter";
    }
    calculate_height_threshold(grid, threshold_source, "height_threshold", settings.height_threshold, form);
    calculate_connected_components(grid, "height_threshold", "connected_components", settings.dilation, form,
                                   scratch);
    calculate_component_volumes(grid, "flat", "connected_components", state.component_list, form, scratch);
    calculate_thresholded_components(grid, "connected_components", state.component_list,
                                     static_cast<double>(settings.min_norm_volume),
                                     static_cast<double>(settings.max_norm_volume), "thresholded_components",
                                     state.kept_components, form);
}
