// calculate_all: re-runs the analysis from levelling to the volume filter with
// the current settings, updates the control window's read-outs, then asks
// the three image windows to redraw.
#include "callbacks.h"
#include "measurements.h"
#include "orvisk_app.h"
#include "pipeline.h"
#include "settings.h"

void calculate_all(float, void*)
{
    run_pipeline(data_grid, current_pipeline_settings(), analysis_state);
    threshold_nm = threshold_height_text(data_grid, analysis_state).c_str();
    publish_data_status();
    redisplay_data_window();
    redisplay_flattened_window();
    redisplay_best_fit_window();
}
