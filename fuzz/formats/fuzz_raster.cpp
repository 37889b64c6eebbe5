// libFuzzer target: arbitrary bytes through the raster image importer.
#include <cstddef>
#include <cstdint>

#include "FuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    fuzzentry::readRaster(data, size);
    return 0;
}
