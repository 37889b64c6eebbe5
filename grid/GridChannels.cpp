#include "GridChannels.h"

#include <cmath>

#include "BCGrid.h"

ChannelSummary summarizeChannel(const BCGrid& grid, const BCPlane& plane)
{
    ChannelSummary summary;
    summary.name = plane.name();
    summary.units = plane.units();
    summary.scale = plane.scale;
    summary.blank = grid.blankCount();
    int nx, ny;
    plane.loopBounds(nx, ny);
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            const double height = plane.scaledValue(x, y);
            if (grid.isBlank(x, y) || !std::isfinite(height)) continue;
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

bool chooseChannel(BCGrid& grid, const std::string& name)
{
    BCPlane** link = &grid.planes;
    while (*link != nullptr && (*link)->name() != name) link = &(*link)->next;
    BCPlane* chosen = *link;
    if (chosen == nullptr) return false;
    *link = chosen->next;
    chosen->next = grid.planes;
    grid.planes = chosen;
    return true;
}
