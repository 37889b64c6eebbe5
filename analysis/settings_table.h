// The analysis settings in one table: each row gives a setting's name, kind, default, accepted
// range, one line saying what it does, and the field of PipelineSettings that carries it. The
// control window's linked variables, orvisk-batch's options and --help text, and the defaults
// of PipelineSettings are all taken from here; docs/batch.md is checked against it by a test.
//
// A new setting is a new field of PipelineSettings (its default taken with setting_default), a
// new row below, and its use: the step that reads it; in app/settings.cpp the control window's
// linked variable and its line in current_pipeline_settings; the row of docs/batch.md's table
// (the batch tests print it). orvisk-batch's option and --help line come from the row.
#ifndef ORVISK_ANALYSIS_SETTINGS_TABLE_H
#define ORVISK_ANALYSIS_SETTINGS_TABLE_H

#include <cmath>
#include <stdexcept>

struct PipelineSettings;

enum class SettingKind {
    Number,  // a float within [minimum, maximum], held as the control window's linked floats are
    Switch,  // 0 or 1
};

struct SettingRow {
    // The Tcl variable of the control window; the batch option is the same name with '-' in
    // place of '_'.
    const char* name;
    SettingKind kind;
    float default_value;
    // Number: the slider's range, or -HUGE_VALF .. HUGE_VALF for a value typed in freely.
    float minimum;
    float maximum;
    // What the setting does, lower case, without the range or default (those are added).
    const char* help;
    float PipelineSettings::*number;  // the field of a Number, else null
    int PipelineSettings::*flag;      // the field of a Switch, else null
};

constexpr float setting_default(const char* name);

// The analysis settings with their defaults.
struct PipelineSettings {
    float height_threshold = setting_default("height_threshold");
    float dilation = setting_default("dilation");
    float min_norm_volume = setting_default("min_norm_volume");
    float max_norm_volume = setting_default("max_norm_volume");
    int substrate_fit = static_cast<int>(setting_default("substrate_fit"));
    int median_filter = static_cast<int>(setting_default("median_filter"));
    float angle_step = setting_default("angle_step");
    float pixel_step = setting_default("pixel_step");
};

// In the order of orvisk-batch's --help text.
inline constexpr SettingRow kSettingRows[] = {
    {"height_threshold", SettingKind::Number, 0.4f, 0.0f, 1.0f, "fraction of the height range",
     &PipelineSettings::height_threshold, nullptr},
    {"dilation", SettingKind::Number, 0.0f, 0.0f, 5.0f, "dilation passes",
     &PipelineSettings::dilation, nullptr},
    {"min_norm_volume", SettingKind::Number, 0.0f, -HUGE_VALF, HUGE_VALF,
     "lowest kept normalised volume", &PipelineSettings::min_norm_volume, nullptr},
    {"max_norm_volume", SettingKind::Number, 1.0f, -HUGE_VALF, HUGE_VALF,
     "highest kept normalised volume", &PipelineSettings::max_norm_volume, nullptr},
    {"substrate_fit", SettingKind::Switch, 1.0f, 0.0f, 1.0f,
     "level the de-lined plane (1) or the raw data", nullptr, &PipelineSettings::substrate_fit},
    {"median_filter", SettingKind::Switch, 1.0f, 0.0f, 1.0f,
     "3 x 3 median filter before thresholding", nullptr, &PipelineSettings::median_filter},
    {"angle_step", SettingKind::Number, 10.0f, 1.0f, 90.0f, "rotation step in degrees",
     &PipelineSettings::angle_step, nullptr},
    {"pixel_step", SettingKind::Number, 5.0f, 0.25f, 5.0f, "offset step in data pixels",
     &PipelineSettings::pixel_step, nullptr},
};

namespace settings_table_detail {
constexpr bool same_name(const char* a, const char* b)
{
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}
}  // namespace settings_table_detail

// The row of setting `name`; a name without a row stops the compilation where it is used in a
// constant expression (as every default of PipelineSettings is, below).
constexpr const SettingRow& setting_row(const char* name)
{
    for (const SettingRow& row : kSettingRows) {
        if (settings_table_detail::same_name(row.name, name)) return row;
    }
    throw std::invalid_argument("no analysis setting of that name");
}

constexpr float setting_default(const char* name) { return setting_row(name).default_value; }

// True when a Number setting is held to a range (has a slider).
constexpr bool setting_is_bounded(const SettingRow& row)
{
    return row.kind == SettingKind::Number && row.minimum > -HUGE_VALF && row.maximum < HUGE_VALF;
}

// The defaults, looked up at compile time: a field whose name has no row does not build.
inline constexpr PipelineSettings kDefaultPipelineSettings{};

#endif
