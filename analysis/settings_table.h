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
#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "mode_names.h"

struct PipelineSettings;

enum class SettingKind {
    Number,  // a float within [minimum, maximum], held as the control window's linked floats are
    Switch,  // 0 or 1
    Choice,  // one of a list of names, held as its index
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
    int PipelineSettings::*flag;      // the field of a Switch or a Choice, else null
    // Choice: the names, in index order (the default is an index).
    const char* const* choices = nullptr;
    std::size_t choice_count = 0;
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
    int level = static_cast<int>(setting_default("level"));                    // a LevelMode
    int threshold_mode = static_cast<int>(setting_default("threshold_mode"));  // a ThresholdMode
    float min_area_nm2 = setting_default("min_area_nm2");
    float max_area_nm2 = setting_default("max_area_nm2");
    float min_volume_nm3 = setting_default("min_volume_nm3");
    float max_volume_nm3 = setting_default("max_volume_nm3");
    int refine = static_cast<int>(setting_default("refine"));
    float max_rms_nm = setting_default("max_rms_nm");
    int connectivity = static_cast<int>(setting_default("connectivity"));                // a Connectivity
    int threshold_direction = static_cast<int>(setting_default("threshold_direction"));  // a ThresholdDirection
    int split = static_cast<int>(setting_default("split"));                              // a SplitMode
    float split_prominence = setting_default("split_prominence");
    int score = static_cast<int>(setting_default("score"));        // a FitScore
    int no_match = static_cast<int>(setting_default("no_match"));  // 0 off, 1 auto
    float scale_min = setting_default("scale_min");
    float scale_max = setting_default("scale_max");
    float scale_step = setting_default("scale_step");
    float frame = setting_default("frame");  // of a movie, from 1
};

// In the order of orvisk-batch's --help text.
inline constexpr SettingRow kSettingRows[] = {
    {"level", SettingKind::Choice, 0.0f, 0.0f, 0.0f, "levelling", nullptr, &PipelineSettings::level, kLevelModeNames,
     std::size(kLevelModeNames)},
    {"height_threshold", SettingKind::Number, 0.4f, 0.0f, 1.0f, "object threshold in the threshold mode's unit",
     &PipelineSettings::height_threshold, nullptr},
    {"threshold_mode", SettingKind::Choice, 0.0f, 0.0f, 0.0f, "threshold unit", nullptr,
     &PipelineSettings::threshold_mode, kThresholdModeNames, std::size(kThresholdModeNames)},
    {"dilation", SettingKind::Number, 0.0f, 0.0f, 5.0f, "dilation passes", &PipelineSettings::dilation, nullptr},
    {"min_norm_volume", SettingKind::Number, 0.0f, -HUGE_VALF, HUGE_VALF, "lowest kept normalised volume",
     &PipelineSettings::min_norm_volume, nullptr},
    {"max_norm_volume", SettingKind::Number, 1.0f, -HUGE_VALF, HUGE_VALF, "highest kept normalised volume",
     &PipelineSettings::max_norm_volume, nullptr},
    {"substrate_fit", SettingKind::Switch, 1.0f, 0.0f, 1.0f, "level the de-lined plane (1) or the raw data", nullptr,
     &PipelineSettings::substrate_fit},
    {"median_filter", SettingKind::Switch, 1.0f, 0.0f, 1.0f, "3 x 3 median filter before thresholding", nullptr,
     &PipelineSettings::median_filter},
    {"angle_step", SettingKind::Number, 10.0f, 1.0f, 90.0f, "rotation step in degrees", &PipelineSettings::angle_step,
     nullptr},
    {"pixel_step", SettingKind::Number, 5.0f, 0.25f, 5.0f, "offset step in data pixels", &PipelineSettings::pixel_step,
     nullptr},
    {"min_area_nm2", SettingKind::Number, 0.0f, -HUGE_VALF, HUGE_VALF, "least object area in nm^2, 0: none",
     &PipelineSettings::min_area_nm2, nullptr},
    {"max_area_nm2", SettingKind::Number, 0.0f, -HUGE_VALF, HUGE_VALF, "largest object area in nm^2, 0: none",
     &PipelineSettings::max_area_nm2, nullptr},
    {"min_volume_nm3", SettingKind::Number, 0.0f, -HUGE_VALF, HUGE_VALF, "least object volume in nm^3, 0: none",
     &PipelineSettings::min_volume_nm3, nullptr},
    {"max_volume_nm3", SettingKind::Number, 0.0f, -HUGE_VALF, HUGE_VALF, "largest object volume in nm^3, 0: none",
     &PipelineSettings::max_volume_nm3, nullptr},
    {"refine", SettingKind::Switch, 0.0f, 0.0f, 1.0f, "refine fits to 1 degree and 1 pixel", nullptr,
     &PipelineSettings::refine},
    {"max_rms_nm", SettingKind::Number, 0.0f, -HUGE_VALF, HUGE_VALF, "largest RMS misfit of a match in nm, 0: none",
     &PipelineSettings::max_rms_nm, nullptr},
    {"connectivity", SettingKind::Choice, 0.0f, 0.0f, 0.0f, "object samples touch by a side (4) or a corner too (8)",
     nullptr, &PipelineSettings::connectivity, kConnectivityNames, std::size(kConnectivityNames)},
    {"threshold_direction", SettingKind::Choice, 0.0f, 0.0f, 0.0f,
     "objects above the threshold, or pits below it (depths counted positive)", nullptr,
     &PipelineSettings::threshold_direction, kThresholdDirectionNames, std::size(kThresholdDirectionNames)},
    {"split", SettingKind::Choice, 0.0f, 0.0f, 0.0f, "split touching objects", nullptr, &PipelineSettings::split,
     kSplitModeNames, std::size(kSplitModeNames)},
    {"split_prominence", SettingKind::Number, 0.3f, -HUGE_VALF, HUGE_VALF,
     "least height in nm a peak stands out by to become its own object", &PipelineSettings::split_prominence,
     nullptr},
    {"score", SettingKind::Choice, 0.0f, 0.0f, 0.0f, "what fits are ranked by", nullptr, &PipelineSettings::score,
     kScoreNames, std::size(kScoreNames)},
    {"no_match", SettingKind::Choice, 0.0f, 0.0f, 0.0f, "leave Match empty when no template explains an object",
     nullptr, &PipelineSettings::no_match, kNoMatchNames, std::size(kNoMatchNames)},
    {"scale_min", SettingKind::Number, 1.0f, -HUGE_VALF, HUGE_VALF, "smallest template size tried (--scales LO)",
     &PipelineSettings::scale_min, nullptr},
    {"scale_max", SettingKind::Number, 1.0f, -HUGE_VALF, HUGE_VALF, "largest template size tried (--scales HI)",
     &PipelineSettings::scale_max, nullptr},
    {"scale_step", SettingKind::Number, 0.125f, -HUGE_VALF, HUGE_VALF, "step between template sizes (--scales STEP)",
     &PipelineSettings::scale_step, nullptr},
    {"frame", SettingKind::Number, 1.0f, 1.0f, 100000.0f,
     "movie frame shown (from 1); in orvisk-batch without --frames, the one frame analysed", &PipelineSettings::frame,
     nullptr},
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

// The name of a Choice setting's value; the first name for an index outside the list.
constexpr const char* setting_choice_name(const SettingRow& row, int index)
{
    return index >= 0 && static_cast<std::size_t>(index) < row.choice_count ? row.choices[index] : row.choices[0];
}

// The index of a Choice setting's name; -1 for a text that is none of them.
inline int setting_choice_index(const SettingRow& row, std::string_view name)
{
    for (std::size_t i = 0; i < row.choice_count; ++i)
        if (name == row.choices[i]) return static_cast<int>(i);
    return -1;
}

// The defaults, looked up at compile time: a field whose name has no row does not build.
inline constexpr PipelineSettings kDefaultPipelineSettings{};

#endif
