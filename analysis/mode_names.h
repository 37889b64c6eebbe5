// The names of the levelling and threshold modes and of the other choice
// settings, in the order of their enumerations (LevelMode in surface_fit.h,
// ThresholdMode in threshold_modes.h, the rest in analysis_types.h), and the
// lookups between a name and its value.
#ifndef ORVISK_ANALYSIS_MODE_NAMES_H
#define ORVISK_ANALYSIS_MODE_NAMES_H

#include <cstddef>
#include <string>

inline constexpr const char* kLevelModeNames[] = {"three-point", "plane", "poly2", "auto", "local"};
inline constexpr const char* kThresholdModeNames[] = {"fraction", "nm", "sigma", "otsu"};
// Samples of an object touch by a side (4) or also by a corner (8).
inline constexpr const char* kConnectivityNames[] = {"4", "8"};
// Objects stand above the threshold, or (pits and holes) lie below it.
inline constexpr const char* kThresholdDirectionNames[] = {"above", "below"};
inline constexpr const char* kSplitModeNames[] = {"off", "watershed"};
// What a fit is ranked by (FitScore in template_fit.h).
inline constexpr const char* kScoreNames[] = {"sum", "normalised"};
// Whether an object may be left without a match.
inline constexpr const char* kNoMatchNames[] = {"off", "auto"};

// Sets `mode` to the value whose name is `text`; false (mode untouched) when
// no name matches.
template <typename Mode, std::size_t N>
bool parse_mode_name(const std::string& text, const char* const (&names)[N], Mode& mode)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (text == names[i]) {
            mode = static_cast<Mode>(i);
            return true;
        }
    }
    return false;
}

// The name of `mode`, or the first name for a value outside the table.
template <typename Mode, std::size_t N>
const char* mode_name(const char* const (&names)[N], Mode mode)
{
    const std::size_t i = static_cast<std::size_t>(mode);
    return i < N ? names[i] : names[0];
}

#endif
