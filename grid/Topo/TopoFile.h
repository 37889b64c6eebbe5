// Scratch object for one load of a Topo file: the parsed header and the raw
// samples of every layer. loadFile passes one through to the readers that use
// it (the Topo reader and the RHK text reader).
#ifndef ORVISK_GRID_TOPO_TOPOFILE_H
#define ORVISK_GRID_TOPO_TOPOFILE_H

#include <cstdint>
#include <vector>

class BCGrid;

class TopoFile {
public:
    TopoFile();
    ~TopoFile();
    TopoFile(const TopoFile&) = delete;
    TopoFile& operator=(const TopoFile&) = delete;

    // Gives the object a default single-layer header with this z conversion.
    void initForConversionToTopo(double z_scale_value, double z_offset_value);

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
};

#endif
