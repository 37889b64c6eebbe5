// Raster images of any format the image library decodes.
#include <cstdio>

#include "BCGrid.h"

// TODO: raster import arrives with the vendor-format work.
int readFileMagick(const char*, const char*, BCGrid*)
{
    return -1;
}
