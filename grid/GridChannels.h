// The channels of a loaded height file, as orvisk-info lists them and the
// programs pick one: every plane of the grid is a channel, in the order its
// reader made them; the first is the one analysed unless another is chosen.
#ifndef ORVISK_GRID_GRIDCHANNELS_H
#define ORVISK_GRID_GRIDCHANNELS_H

#include <cstddef>
#include <string>
#include <vector>

class BCGrid;
class BCPlane;

struct ChannelSummary {
    std::string name;
    std::string title;   // the channel's own name when the plane's differs ("Height Sensor"), else ""
    std::string units;   // of the heights
    double scale = 1.0;          // value in `units` = stored value * scale
    double display_scale = 1.0;  // drawing's stretch of a layer not in nm
    // Of the heights over the samples that are neither blank nor NaN or
    // infinite (`counted` of them); all 0 when there is none.
    double min = 0.0;
    double max = 0.0;
    double mean = 0.0;
    double sum = 0.0;
    std::size_t counted = 0;
    std::size_t blank = 0;  // samples the file left blank (BCGrid::blank_mask)
};

ChannelSummary summarizeChannel(const BCGrid& grid, const BCPlane& plane);
// One summary per plane, in the grid's order.
std::vector<ChannelSummary> summarizeChannels(const BCGrid& grid);

// The plane names, each in double quotes, separated by ", " (for messages).
std::string quotedChannelNames(const BCGrid& grid);

// The names of a comma-separated preference list, blanks around them cut,
// empty ones left out.
std::vector<std::string> channelPreferences(const std::string& list);

// Makes the chosen plane the grid's first, the others keeping their order.
// `name` is a plane's name or its channel title ("Height Sensor"), or a
// comma-separated list of such names of which the first the file has is
// chosen. False, the grid left alone, when the file has none of them.
bool chooseChannel(BCGrid& grid, const std::string& name);

#endif
