/*
 * Takes a double through three steps: round it as the control window would, test the rounded value
 * against its row, then write it through the row's member pointer.
 */
#include "setting_values.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "threshold_modes.h"

float narrow_like_linked_float(double value)
{
    char text[64];
    // "%g" keeps six significant digits, so 0.1234567 is held as 0.123457.
    snprintf(text, sizeof text, "%g", static_cast<double>(static_cast<float>(value)));
    return static_cast<float>(std::strtod(text, nullptr));
}

bool set_setting_value(const SettingRow& row, double value, PipelineSettings& settings)
{
    const float held = narrow_like_linked_float(value);
    // A Choice's range is its list of names; its row's minimum and maximum say nothing.
    const float highest = row.kind == SettingKind::Choice ? static_cast<float>(row.choice_count) - 1.0f : row.maximum;
    // NaN fails either test, as isfinite rejects it and its comparisons are false.
    const bool in_range = range_waits_for_the_mode(row) ? std::isfinite(held) : held >= row.minimum && held <= highest;
    if (!in_range) return false;
    if (row.kind == SettingKind::Number) {
        settings.*row.number = held;
        return true;
    }
    // The range check has already made this cast to int well defined; 0.5 becomes 0, differs and
    // is refused.
    if (held != static_cast<float>(static_cast<int>(held))) return false;
    settings.*row.flag = static_cast<int>(held);
    return true;
}

// Compares addresses, so a copy of the row is not recognised.
bool range_waits_for_the_mode(const SettingRow& row) { return &row == &setting_row("height_threshold"); }

bool height_threshold_fits_mode(const PipelineSettings& settings)
{
    if (static_cast<ThresholdMode>(settings.threshold_mode) != ThresholdMode::Fraction) return true;
    const SettingRow& row = setting_row("height_threshold");
    return settings.height_threshold >= row.minimum && settings.height_threshold <= row.maximum;
}
