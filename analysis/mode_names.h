// Names of an enumeration's values in a table indexed by the value, as the
// levelling and threshold modes keep them.
#ifndef ORVISK_ANALYSIS_MODE_NAMES_H
#define ORVISK_ANALYSIS_MODE_NAMES_H

#include <cstddef>
#include <string>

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
