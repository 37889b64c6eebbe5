/*
 * Walks a grid's linked list of planes to give statistics per plane, a quoted list of names, and a
 * way to bring one plane to the front. The summaries and names only read the list. Choosing a
 * channel relinks the existing planes without copying samples, so pointers to planes stay valid
 * while the order of later listings changes.
 */
#include "GridChannels.h"

#include <cmath>

#include "BCGrid.h"
#include "ReaderKit.h"

ChannelSummary summarizeChannel(const BCGrid& grid, const BCPlane& plane)
{
    ChannelSummary summary;
    summary.name = plane.name();
    summary.units = plane.units();
    summary.scale = plane.scale;
    summary.display_scale = plane.display_scale;
    summary.title = plane.channel_title;
    summary.blank = grid.blankCount();
    int nx, ny;
    plane.loopBounds(nx, ny);
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            const double height = plane.scaledValue(x, y);
            // A NaN accepted as the first height would stay as min and max, since every later
            // comparison with it is false.
            if (grid.isBlank(x, y) || !std::isfinite(height)) continue;
            // The first counted height seeds both extremes; otherwise heights 3 and 5 would keep
            // the default minimum 0.
            if (summary.counted == 0 || height < summary.min) summary.min = height;
            if (summary.counted == 0 || height > summary.max) summary.max = height;
            summary.sum += height;
            ++summary.counted;
        }
    if (summary.counted > 0) summary.mean = summary.sum / static_cast<double>(summary.counted);
    return summary;
}

std::vector<ChannelSummary> summarizeChannels(const BCGrid& grid)
{
    std::vector<ChannelSummary> summaries;
    for (const BCPlane* plane = grid.firstPlane(); plane != nullptr; plane = plane->next)
        summaries.push_back(summarizeChannel(grid, *plane));
    return summaries;
}

std::string quotedChannelNames(const BCGrid& grid)
{
    std::string names;
    for (const BCPlane* plane = grid.firstPlane(); plane != nullptr; plane = plane->next)
        names += (names.empty() ? "\"" : ", \"") + plane->name() + "\"";
    return names;
}

namespace {

// The link to the plane named `name`, or else to the first whose channel
// title it is; null when there is none.
BCPlane** channelLink(BCGrid& grid, const std::string& name)
{
    // Planes without a title hold an empty one, which an empty name would match in the second
    // pass.
    if (name.empty()) return nullptr;
    for (BCPlane** link = &grid.planes; *link != nullptr; link = &(*link)->next)
        if ((*link)->name() == name) return link;
    for (BCPlane** link = &grid.planes; *link != nullptr; link = &(*link)->next)
        if ((*link)->channel_title == name) return link;
    return nullptr;
}

}  // namespace

std::vector<std::string> channelPreferences(const std::string& list)
{
    std::vector<std::string> names;
    for (std::size_t start = 0;;) {
        const std::size_t comma = list.find(',', start);
        // For "Height, ,Phase" start goes 0, 7, 9 and the blank middle piece is dropped. After a
        // trailing comma start equals the list's size, which substr accepts.
        const std::string name = readerkit::trimmed(list.substr(start, comma == std::string::npos ? comma : comma - start));
        if (!name.empty()) names.push_back(name);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return names;
}

bool chooseChannel(BCGrid& grid, const std::string& name)
{
    // A name that holds commas is tried whole before it is read as a list.
    BCPlane** link = channelLink(grid, name);
    // List order decides, not plane order: "Phase,Height" picks Phase even where Height comes
    // first.
    if (link == nullptr)
        for (const std::string& preference : channelPreferences(name))
            if ((link = channelLink(grid, preference)) != nullptr) break;
    if (link == nullptr) return false;
    BCPlane* chosen = *link;
    *link = chosen->next;
    // The head is read after the unlinking: if the chosen plane was already first, an earlier read
    // would link it to itself.
    chosen->next = grid.planes;
    grid.planes = chosen;
    return true;
}
