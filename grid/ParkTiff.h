// Park Systems AFM TIFFs: the measurement in private tags beside a preview.
#ifndef ORVISK_GRID_PARKTIFF_H
#define ORVISK_GRID_PARKTIFF_H

#include <cstddef>

class BCGrid;

// True when the bytes are a TIFF whose first directory holds the Park magic
// and a known version.
bool isParkTiff(const unsigned char* data, std::size_t size);

// Reads the image of the whole file's bytes into the grid, one plane (heights
// in nm): 0, or -1 with a one-line message.
int readParkTiff(BCGrid& grid, const unsigned char* data, std::size_t size, const char* name);

#endif
