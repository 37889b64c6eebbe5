// calculate_all: re-runs the analysis from levelling to the volume filter with
// the current settings, then asks the three image windows to redraw.
#include "callbacks.h"
#include "orvisk_app.h"
#include "pipeline.h"
#include "settings.h"

void calculate_all(float, void*)
{
    PipelineSettings settings;
    settings.height_threshold = height_threshold;
    settings.dilation = dilation;
    settings.min_norm_volume = min_norm_volume;
    settings.max_norm_volume = max_norm_volume;
    settings.substrate_fit = substrate_fit;
    settings.median_filter = median_filter;
    settings.angle_step = angle_step;
    settings.pixel_step = pixel_step;
    run_pipeline(data_grid, settings, analysis_state);
    redisplay_data_window();
    redisplay_flattened_window();
    redisplay_best_fit_window();
}
