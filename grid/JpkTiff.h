// JPK image files (.jpk, .jpk-qi-image), TIFFs with private scaling tags.
#ifndef ORVISK_GRID_JPKTIFF_H
#define ORVISK_GRID_JPKTIFF_H

#include <cstddef>

class BCGrid;

// True when the bytes are a TIFF whose first directory holds JPK grid lengths.
bool isJpkTiff(const unsigned char* data, std::size_t size);

// Reads every data page of the whole file's bytes into the grid, one plane per
// channel (heights in nm): 0, or -1 with a one-line message.
int readJpkTiff(BCGrid& grid, const unsigned char* data, std::size_t size, const char* name);

#endif
