/*
 * Builds the program's linked variables as static objects before main and gathers the analysis
 * settings among them into one PipelineSettings value. Small helpers look up a row of the settings
 * table by name and turn it into a slider, a typed number, a check button or a menu, so name and
 * default come from the table. Many of the variables carry a callback that leads to calculate_all,
 * directly or through the two adapters that fit its signature. Menus hold text, which is turned
 * back into an index when the settings are gathered.
 */
#include "settings.h"

#include <cstring>

#include "callbacks.h"
#include "settings_table.h"

namespace {

// The linked variable of an analysis setting, named, ranged and started as its table row says.
Tclvar_float_with_scale slider(const char* name, Tclvar_float_callback callback = nullptr)
{
    // The lookup happens during static construction, so the table must already be usable before
    // main starts.
    const SettingRow& row = setting_row(name);
    return Tclvar_float_with_scale(row.name, "", row.minimum, row.maximum, row.default_value, callback);
}

// Only the name and default are handed over: unlike a slider, the variable is not given the row's
// minimum and maximum.
Tclvar_float typed_in(const char* name, Tclvar_float_callback callback)
{
    const SettingRow& row = setting_row(name);
    return Tclvar_float(row.name, row.default_value, callback);
}

Tclvar_int_with_button check_button(const char* name, Tclvar_int_callback callback)
{
    const SettingRow& row = setting_row(name);
    // The cast drops any fraction, so a default of 1.0 starts the button at 1.
    return Tclvar_int_with_button(row.name, "", static_cast<int>(row.default_value), callback);
}

// The menu of a choice setting: a menubutton offering the row's names.
Tclvar_selector menu(const char* name, Tclvar_choice_list* list)
{
    const SettingRow& row = setting_row(name);
    // Entries go in by table order, the same order choice_index searches, so a name's position is
    // its index.
    for (std::size_t i = 0; i < row.choice_count; ++i) list->addEntry(row.choices[i]);
    // The default of a choice row is an index; it is translated to a name here because the
    // selector holds text.
    return Tclvar_selector(row.name, "", list, setting_choice_name(row, static_cast<int>(row.default_value)),
                           calculate_all_from_text);
}

// The index of the name a choice setting's menu holds; the default for a text
// that is not one of its names (written by a script).
int choice_index(const char* name, const Tclvar_selector& selector)
{
    const SettingRow& row = setting_row(name);
    // The comparison is exact, including case. With choices a, b and c, a selector holding "b"
    // fails at i = 0, matches at i = 1 and gives 1.
    for (std::size_t i = 0; i < row.choice_count; ++i)
        if (std::strcmp(selector.value(), row.choices[i]) == 0) return static_cast<int>(i);
    return static_cast<int>(row.default_value);
}

// These lists must stay above the selectors below: menu() adds entries to them during static
// construction, and a list defined later would not be constructed yet.
Tclvar_choice_list level_choices;
Tclvar_choice_list threshold_mode_choices;
Tclvar_choice_list connectivity_choices;
Tclvar_choice_list threshold_direction_choices;
Tclvar_choice_list split_choices;
Tclvar_choice_list score_choices;
Tclvar_choice_list no_match_choices;

}  // namespace

// One translation unit, so the definitions below are constructed in exactly this order.
Tclvar_selector template_filename("template_filename", nullptr, nullptr, "", load_template_file);
Tclvar_choice_list template_list;
Tclvar_selector template_preview("template_preview", "", &template_list, "none", show_template_preview);
Tclvar_float_with_scale height_threshold = slider("height_threshold", calculate_all);
Tclvar_float_with_scale dilation = slider("dilation", calculate_all);
Tclvar_selector save_template_filename("save_template_filename", nullptr, nullptr, "");
Tclvar_float min_norm_volume = typed_in("min_norm_volume", calculate_all);
Tclvar_float max_norm_volume = typed_in("max_norm_volume", calculate_all);
Tclvar_int_with_button quit("quit", nullptr, 0);
Tclvar_int_with_button save_cancel("save_cancel", nullptr, 0);
Tclvar_int_with_button substrate_fit = check_button("substrate_fit", calculate_all_from_int);
Tclvar_int_with_button median_filter = check_button("median_filter", calculate_all_from_int);
Tclvar_int_with_button show_labels("show_labels", "", 0, calculate_all_from_int);
Tclvar_int_with_button show_scale_bar("show_scale_bar", "", 1, calculate_all_from_int);
// No callback is given for the two steps, so moving these sliders does not run calculate_all; the
// matching host reads them when asked.
Tclvar_float_with_scale angle_step = slider("angle_step");
Tclvar_float_with_scale pixel_step = slider("pixel_step");
Tclvar_float_with_scale frame = slider("frame", show_frame);
Tclvar_int_with_button save("save", nullptr, 0);
// The change callback runs the whole matching inside the write to this variable.
Tclvar_selector savefilename("savefilename", nullptr, nullptr, "", write_matching_report);
Tclvar_int_with_button comp_id("comp_id", nullptr, 0);
Tclvar_int_with_button comp_count("comp_count", nullptr, 0);
Tclvar_int_with_button temp_id("temp_id", nullptr, 0);
Tclvar_int_with_button temp_count("temp_count", nullptr, 0);
Tclvar_selector level = menu("level", &level_choices);
Tclvar_selector threshold_mode = menu("threshold_mode", &threshold_mode_choices);
Tclvar_int_with_button refine = check_button("refine", nullptr);
Tclvar_float min_area_nm2 = typed_in("min_area_nm2", calculate_all);
Tclvar_float max_area_nm2 = typed_in("max_area_nm2", calculate_all);
Tclvar_float min_volume_nm3 = typed_in("min_volume_nm3", calculate_all);
Tclvar_float max_volume_nm3 = typed_in("max_volume_nm3", calculate_all);
// Passed without a callback, unlike the area and volume limits above, so a new value waits until
// the settings are next gathered.
Tclvar_float max_rms_nm = typed_in("max_rms_nm", nullptr);
Tclvar_selector threshold_nm("threshold_nm", nullptr, nullptr, "");
Tclvar_selector connectivity = menu("connectivity", &connectivity_choices);
Tclvar_selector threshold_direction = menu("threshold_direction", &threshold_direction_choices);
Tclvar_selector split = menu("split", &split_choices);
Tclvar_float split_prominence = typed_in("split_prominence", calculate_all);
Tclvar_selector score = menu("score", &score_choices);
Tclvar_selector no_match = menu("no_match", &no_match_choices);
Tclvar_float scale_min = typed_in("scale_min", nullptr);
Tclvar_float scale_max = typed_in("scale_max", nullptr);
Tclvar_float scale_step = typed_in("scale_step", nullptr);

void calculate_all_from_int(int value, void*) { calculate_all(static_cast<float>(value), nullptr); }

// The chosen text is not passed on; choice_index reads it from the selector itself.
void calculate_all_from_text(const char*, void*) { calculate_all(0.0f, nullptr); }

// The analysis settings as the control window holds them now.
PipelineSettings current_pipeline_settings()
{
    // The result is a copy, so a later change in the control window does not reach a caller that
    // already holds one.
    PipelineSettings settings;
    settings.height_threshold = height_threshold;
    settings.dilation = dilation;
    settings.min_norm_volume = min_norm_volume;
    settings.max_norm_volume = max_norm_volume;
    settings.substrate_fit = substrate_fit;
    settings.median_filter = median_filter;
    settings.angle_step = angle_step;
    settings.pixel_step = pixel_step;
    // The name given here selects the table row and must be the one the selector was built with,
    // or its text would be compared with another setting's choices.
    settings.level = choice_index("level", level);
    settings.threshold_mode = choice_index("threshold_mode", threshold_mode);
    settings.min_area_nm2 = min_area_nm2;
    settings.max_area_nm2 = max_area_nm2;
    settings.min_volume_nm3 = min_volume_nm3;
    settings.max_volume_nm3 = max_volume_nm3;
    settings.refine = refine;
    settings.max_rms_nm = max_rms_nm;
    settings.connectivity = choice_index("connectivity", connectivity);
    settings.threshold_direction = choice_index("threshold_direction", threshold_direction);
    settings.split = choice_index("split", split);
    settings.split_prominence = split_prominence;
    settings.score = choice_index("score", score);
    settings.no_match = choice_index("no_match", no_match);
    // The three values are copied as they stand, without checking that they form a range.
    settings.scale_min = scale_min;
    settings.scale_max = scale_max;
    settings.scale_step = scale_step;
    settings.frame = frame;
    return settings;
}
