// The file-dialog filters of the control window, taken from the format table:
// the program sets ::orvisk::height_formats before orvisk.tcl builds its
// dialogs, so the dialogs offer exactly the table's families and patterns.
#ifndef ORVISK_APP_FORMAT_FILTERS_H
#define ORVISK_APP_FORMAT_FILTERS_H

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "GridFormats.h"

// One {label {pattern ...}} pair per dialog family, in the order the table
// first names each family; a family's patterns in table order, each once.
// Labels and patterns hold no braces or backslashes, so braces quote them.
inline std::string height_format_families()
{
    std::vector<std::pair<std::string, std::vector<std::string>>> families;
    for (const GridFormat& format : gridFormats()) {
        auto family = families.begin();
        while (family != families.end() && family->first != format.dialog_family) ++family;
        if (family == families.end()) family = families.insert(families.end(), {format.dialog_family, {}});
        std::istringstream patterns(format.patterns);
        for (std::string pattern; patterns >> pattern;) {
            bool known = false;
            for (const std::string& have : family->second) known = known || have == pattern;
            if (!known) family->second.push_back(pattern);
        }
    }
    std::string list;
    for (const auto& family : families) {
        std::string patterns;
        for (const std::string& pattern : family.second) patterns += (patterns.empty() ? "" : " ") + pattern;
        list += (list.empty() ? "{{" : " {{") + family.first + "} {" + patterns + "}}";
    }
    return list;
}

// The Tcl command that hands the families to the scripts.
inline std::string height_formats_command()
{
    return "namespace eval ::orvisk {variable height_formats {" + height_format_families() + "}}";
}

#endif
