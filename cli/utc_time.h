// The time now in UTC as ISO 8601 ("2026-12-18T05:21:55Z"), as run records
// and reports give their start and end.
#ifndef ORVISK_CLI_UTC_TIME_H
#define ORVISK_CLI_UTC_TIME_H

#include <ctime>
#include <string>

inline std::string utc_time_now()
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

#endif
