#include "settings.h"

#include "callbacks.h"

// One translation unit, so the definitions below are constructed in exactly this order.
Tclvar_selector template_filename("template_filename", nullptr, nullptr, "", load_template_file);
Tclvar_choice_list template_list;
Tclvar_selector template_preview("template_preview", "", &template_list, "none",
                                 show_template_preview);
Tclvar_float_with_scale height_threshold("height_threshold", "", 0.0f, 1.0f, 0.4f, calculate_all);
Tclvar_float_with_scale dilation("dilation", "", 0.0f, 5.0f, 0.0f, calculate_all);
Tclvar_selector save_template_filename("save_template_filename", nullptr, nullptr, "");
Tclvar_float min_norm_volume("min_norm_volume", 0.0f, calculate_all);
Tclvar_float max_norm_volume("max_norm_volume", 1.0f, calculate_all);
Tclvar_int_with_button quit("quit", nullptr, 0);
Tclvar_int_with_button save_cancel("save_cancel", nullptr, 0);
Tclvar_int_with_button substrate_fit("substrate_fit", "", 1, calculate_all_from_int);
Tclvar_int_with_button median_filter("median_filter", "", 1, calculate_all_from_int);
Tclvar_int_with_button show_labels("show_labels", "", 0, calculate_all_from_int);
Tclvar_float_with_scale angle_step("angle_step", "", 1.0f, 90.0f, 10.0f);
Tclvar_float_with_scale pixel_step("pixel_step", "", 0.25f, 5.0f, 5.0f);
Tclvar_int_with_button save("save", nullptr, 0);
Tclvar_selector savefilename("savefilename", nullptr, nullptr, "", write_matching_report);
Tclvar_int_with_button comp_id("comp_id", nullptr, 0);
Tclvar_int_with_button comp_count("comp_count", nullptr, 0);
Tclvar_int_with_button temp_id("temp_id", nullptr, 0);
Tclvar_int_with_button temp_count("temp_count", nullptr, 0);

void calculate_all_from_int(int value, void*) { calculate_all(static_cast<float>(value), nullptr); }
