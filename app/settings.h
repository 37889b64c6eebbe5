// The application settings: every user-adjustable value and every value the control window shows
// is a linked variable, a static object named like its Tcl variable. They are constructed before
// main in the order below, which is also the order in which Tclvar_init attaches them and builds
// their widgets (check buttons, then sliders, then the template menu).
#ifndef ORVISK_APP_SETTINGS_H
#define ORVISK_APP_SETTINGS_H

#include "Tclvar.h"
#include "Tclvar_widgets.h"

extern Tclvar_selector template_filename;         // a path written here loads a template
extern Tclvar_choice_list template_list;          // names of the loaded templates
extern Tclvar_selector template_preview;          // template shown in the preview window
extern Tclvar_float_with_scale height_threshold;  // fraction of the height range, 0 - 1
extern Tclvar_float_with_scale dilation;          // dilation passes, 0 - 5
extern Tclvar_selector save_template_filename;    // output path of a template cut from the data
extern Tclvar_float min_norm_volume;              // kept normalised volume range
extern Tclvar_float max_norm_volume;
extern Tclvar_int_with_button quit;           // non-zero ends the program (or cancels a dialog)
extern Tclvar_int_with_button save_cancel;    // non-zero stops a matching run
extern Tclvar_int_with_button substrate_fit;  // level the de-lined plane (1) or the raw data (0)
extern Tclvar_int_with_button median_filter;  // run the median filter step
extern Tclvar_int_with_button show_labels;    // number the objects in the Best Fit window
extern Tclvar_float_with_scale angle_step;    // rotation step of the matching, degrees
extern Tclvar_float_with_scale pixel_step;    // offset step of the matching, pixels
extern Tclvar_int_with_button save;           // reset to 0 when a matching run ends
extern Tclvar_selector savefilename;          // a non-empty path starts a matching run
extern Tclvar_int_with_button comp_id;        // progress of a run: object being matched
extern Tclvar_int_with_button comp_count;     //   number of kept objects
extern Tclvar_int_with_button temp_id;        //   template being tried
extern Tclvar_int_with_button temp_count;     //   number of templates

// The check buttons' callback: passes the value on to calculate_all as a float.
void calculate_all_from_int(int value, void* user_data);

#endif
