#include "setting_values.h"

#include <cstdio>
#include <cstdlib>

float narrow_like_linked_float(double value)
{
    char text[64];
    snprintf(text, sizeof text, "%g", static_cast<double>(static_cast<float>(value)));
    return static_cast<float>(std::strtod(text, nullptr));
}

bool set_setting_value(const SettingRow& row, double value, PipelineSettings& settings)
{
    const float held = narrow_like_linked_float(value);
    if (!(held >= row.minimum && held <= row.maximum)) return false;
    if (row.kind == SettingKind::Number) {
        settings.*row.number = held;
        return true;
    }
    if (held != static_cast<float>(static_cast<int>(held))) return false;
    settings.*row.flag = static_cast<int>(held);
    return true;
}
