// Scratch object for one load of a Topo file: the parsed header and the raw
// samples of every layer. loadFile passes one through to the readers that use
// it (the Topo reader and the RHK text reader).
//
// A Topo file starts with the text "#R<major>.<minor># <L>": L bytes of header
// (text, then a binary part at byte 256, laid out by release), then for each
// layer y_points rows of x_points unsigned 16-bit little-endian samples, the
// top row first (it becomes plane row num_y - 1). Heights are raw * z_scale +
// z_offset; extents are node centres in nanometres after the xy unit factor.
#ifndef ORVISK_GRID_TOPO_TOPOFILE_H
#define ORVISK_GRID_TOPO_TOPOFILE_H

#include <cstdint>
#include <cstdio>
#include <vector>

class BCGrid;
namespace readerkit {
class Messages;
}

class TopoFile {
public:
    TopoFile();
    ~TopoFile();
    TopoFile(const TopoFile&) = delete;
    TopoFile& operator=(const TopoFile&) = delete;

    // Gives the object a default single-layer header (release 4.00, 2112
    // bytes, heights in nm) with this z conversion.
    void initForConversionToTopo(double z_scale_value, double z_offset_value);

    // Reads and parses the header from the start of the file: 1, or -1.
    int ParseHeader(FILE* file);
    // Parses a whole header of `length` bytes (copied unless it is the
    // object's own buffer): 0, or -1.
    int parseHeader(const char* buffer, long length);
    // Copies the fields of the binary header (the header from byte 256 on,
    // `available` bytes of it) by the layout of `release`: 0, or -1.
    int getInfo(const char* binary_header, long available);
    // Scans "#R<major>.<minor># <length>" from a terminated text: 0, or -1.
    int parseReleaseString(const char* text, int32_t& release_value, int32_t& header_length) const;
    // Reads the samples of every layer from data_offset on: 0, or -1.
    int ParseData(FILE* file);
    // One CPlane per layer named after `name` (then name2, name3, ...): 0, or -1.
    int copyToGrid(BCGrid& grid, const char* name);

    // Where the parsing steps send their messages (a load's sink); without
    // one they print at once.
    void sendMessagesTo(readerkit::Messages* sink) { messages_ = sink; }

    int32_t release = 0;
    int32_t data_offset = 0;
    char release_text[16] = {};
    char text_field_20[20] = {};
    char text_field_40[40] = {};
    int32_t y_points = 0;
    int32_t x_points = 0;
    double x_min = 0.0;
    double x_max = 0.0;
    double y_min = 0.0;
    double y_max = 0.0;
    double z_scale = 1.0;
    double z_offset = 0.0;
    int32_t z_units_type = 0;
    int32_t xy_units_type = 0;
    char z_units_name[10] = {};
    char xy_units_name[10] = {};
    int32_t layers = 0;
    int16_t data_valid = 0;
    std::vector<char> header;
    std::vector<uint16_t> samples;
    int16_t header_valid = 0;
    int16_t release5_value_1 = 0;
    int16_t release5_value_2 = 0;

private:
    // Set once a header came from a file; only such a header is "loaded".
    bool header_from_file_ = false;
    readerkit::Messages* messages_ = nullptr;
    readerkit::Messages& log() const;
};

#endif
