// Setting values as the control window holds them, so that a value given to
// orvisk-batch, read from a run record or passed from Python gives the same
// numbers as the same value typed into the control window.
#ifndef ORVISK_ANALYSIS_SETTING_VALUES_H
#define ORVISK_ANALYSIS_SETTING_VALUES_H

#include "settings_table.h"

// The value a linked float holds after the control window set it from text:
// the number narrowed to float, printed with "%g" and read back.
float narrow_like_linked_float(double value);

// Sets the row's field to `value` as held by the control window: a Number
// narrowed and within its range, any other kind an index within its range
// (0 or 1 for a Switch). False, the settings untouched, when it is not a
// value the setting can take.
bool set_setting_value(const SettingRow& row, double value, PipelineSettings& settings);

// The height threshold's range holds for fractions only; other threshold
// modes read any finite number, so its range is checked once the mode is
// known, by height_threshold_fits_mode (true when it holds).
bool range_waits_for_the_mode(const SettingRow& row);
bool height_threshold_fits_mode(const PipelineSettings& settings);

#endif
