// The application settings: every user-adjustable value and every value the control window shows
// is a linked variable, a static object named like its Tcl variable. They are constructed before
// main in the order below, which is also the order in which Tclvar_init attaches them and builds
// their widgets (check buttons, then sliders, then the template menu). The analysis settings take
// their name, default and range from the settings table (analysis/settings_table.h).
#ifndef ORVISK_APP_SETTINGS_H
#define ORVISK_APP_SETTINGS_H

#include "Tclvar.h"
#include "Tclvar_widgets.h"
#include "settings_table.h"

extern Tclvar_selector template_filename;         // a path written here loads a template
extern Tclvar_choice_list template_list;          // names of the loaded templates
extern Tclvar_selector template_preview;          // template shown in the preview window
extern Tclvar_float_with_scale height_threshold;  // analysis settings: see the settings table
extern Tclvar_float_with_scale dilation;
extern Tclvar_selector save_template_filename;  // output path of a template cut from the data
extern Tclvar_float min_norm_volume;
extern Tclvar_float max_norm_volume;
extern Tclvar_int_with_button quit;         // non-zero ends the program (or cancels a dialog)
extern Tclvar_int_with_button save_cancel;  // non-zero stops a matching run
extern Tclvar_int_with_button substrate_fit;
extern Tclvar_int_with_button median_filter;
extern Tclvar_int_with_button show_labels;     // number the objects in the Best Fit window
extern Tclvar_int_with_button show_scale_bar;  // scale bar in the data and Flattened windows
extern Tclvar_float_with_scale angle_step;
extern Tclvar_float_with_scale pixel_step;
extern Tclvar_float_with_scale frame;  // the movie frame shown, from 1 (1 .. 1 for an image)
extern Tclvar_int_with_button save;        // reset to 0 when a matching run ends
extern Tclvar_selector savefilename;       // a non-empty path starts a matching run
extern Tclvar_int_with_button comp_id;     // progress of a run: object being matched
extern Tclvar_int_with_button comp_count;  //   number of kept objects
extern Tclvar_int_with_button temp_id;     //   template being tried
extern Tclvar_int_with_button temp_count;  //   number of templates
extern Tclvar_selector level;              // analysis settings of the settings table
extern Tclvar_selector threshold_mode;
extern Tclvar_int_with_button refine;
extern Tclvar_float min_area_nm2;
extern Tclvar_float max_area_nm2;
extern Tclvar_float min_volume_nm3;
extern Tclvar_float max_volume_nm3;
extern Tclvar_float max_rms_nm;
extern Tclvar_selector connectivity;
extern Tclvar_selector threshold_direction;
extern Tclvar_selector split;
extern Tclvar_float split_prominence;
extern Tclvar_selector score;
extern Tclvar_selector no_match;
extern Tclvar_float scale_min;
extern Tclvar_float scale_max;
extern Tclvar_float scale_step;
extern Tclvar_selector threshold_nm;  // shown: the threshold height of the last run

// The check buttons' callback: passes the value on to calculate_all as a float.
void calculate_all_from_int(int value, void* user_data);
// The menus' callback: runs calculate_all.
void calculate_all_from_text(const char* value, void* user_data);

// The analysis settings as the control window holds them now.
PipelineSettings current_pipeline_settings();

#endif
