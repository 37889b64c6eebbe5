// Nanosurf .nid files (easyScan 2, C3000, Flex, CoreAFM).
#ifndef ORVISK_GRID_NID_H
#define ORVISK_GRID_NID_H

#include <cstddef>

class BCGrid;

// Bytes enough to recognise a file: its first line and the next two.
constexpr std::size_t kNidProbeBytes = 64;

// True when the bytes begin with the line "[DataSet]" (CR LF or LF).
bool isNidFile(const unsigned char* data, std::size_t size);

// Reads every image channel of the whole file's bytes into the grid, the
// default height channel first (heights in nm): 0, or -1 with a one-line
// message (a file of spectra only is refused as holding no image).
int readNidFile(BCGrid& grid, const unsigned char* data, std::size_t size, const char* name);

#endif
