// NT-MDT .mdt files.
#ifndef ORVISK_GRID_MDT_H
#define ORVISK_GRID_MDT_H

#include <cstddef>

class BCGrid;

// True when the bytes begin with the magic 01 B0 93 FF.
bool isMdtFile(const unsigned char* data, std::size_t size);

// Reads every image frame (classic scanned frames and two-dimensional MDA
// frames) of the whole file's bytes into the grid, one plane per frame named
// by the file, those of the first image's lattice; other frames are skipped.
// 0, or -1 with a one-line message.
int readMdtFile(BCGrid& grid, const unsigned char* data, std::size_t size, const char* name);

#endif
