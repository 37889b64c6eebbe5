// Hamburg height files: a Nanoscope-like header of backslash keys, then one
// square image of 16-bit samples.
#ifndef ORVISK_GRID_HAMBURG_H
#define ORVISK_GRID_HAMBURG_H

#include <cstdint>

struct HamburgHeader {
    double scan_size = -1.0;  // nm; the image is square
    double x_offset = 0.0;    // nm, x of the image centre
    double y_offset = 0.0;    // nm, y of the image centre
    int32_t x_count = 0;
    int32_t y_count = 0;
    double z_sensitivity = -1.0;
    int32_t data_offset = -1;  // header length and byte offset of the samples
    int32_t data_length = 0;   // read, not used
    char scan_units[12] = {};
    int32_t image_type = -1;  // 0 height (nm), 1 current (nA), 2 arbitrary units
};

// The value stored for a raw sample, by the header's image type.
double convertHamburgValue(int16_t sample, const HamburgHeader& header);

namespace readerkit {
class Messages;
}

namespace readHamburgFile {
// Parses a terminated header text into `header`: 0, or -1 with a message to
// `log` (printed at once without one).
int parse(HamburgHeader& header, char* text, readerkit::Messages& log);
int parse(HamburgHeader& header, char* text);
}  // namespace readHamburgFile

#endif
