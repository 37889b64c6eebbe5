// libFuzzer target: arbitrary bytes through the raster image importer.
#include <magick/MagickCore.h>

#include <cstddef>
#include <cstdint>

#include "FuzzEntries.h"

// The library is started here first with image sides capped at 1024 pixels
// (the importer's own start keeps a lower cap): decoders refuse an input that
// claims a huge image instead of clearing its pixels, so the time goes to
// parsing inputs rather than to memset.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    MagickCoreGenesis("orvisk", MagickFalse);
    SetMagickResourceLimit(WidthResource, 1024);
    SetMagickResourceLimit(HeightResource, 1024);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    fuzzentry::readRaster(data, size);
    return 0;
}
