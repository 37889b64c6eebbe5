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
    std::string units;   // of the heights
    double scale = 1.0;  // height = stored value * scale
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

// Makes the named plane the grid's first, the others keeping their order.
// False, the grid left alone, when no plane has that name.
bool chooseChannel(BCGrid& grid, const std::string& name);

#endif
