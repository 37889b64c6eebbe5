#include "TopoFile.h"

TopoFile::TopoFile()
{
    initForConversionToTopo(1.0, 0.0);
}

TopoFile::~TopoFile() = default;

void TopoFile::initForConversionToTopo(double z_scale_value, double z_offset_value)
{
    z_scale = z_scale_value;
    z_offset = z_offset_value;
    layers = 1;
}
