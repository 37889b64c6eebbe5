// Igor binary waves (.ibw) as Asylum Research instruments write them.
#ifndef ORVISK_GRID_IGORWAVE_H
#define ORVISK_GRID_IGORWAVE_H

#include <cstddef>

class BCGrid;

// Bytes the longest header checksum covers: enough to recognise a wave.
constexpr std::size_t kIgorWaveHeaderBytes = 384;

// True when the bytes begin with an Igor binary wave header: a version of 1,
// 2, 3 or 5 whose header words sum to 0 (the first kIgorWaveHeaderBytes bytes
// are enough).
bool isIgorWave(const unsigned char* data, std::size_t size);

// Reads a 2-D or 3-D wave from the whole file's bytes into the grid, one plane
// per layer (heights in nm where the channel is a length): 0, or -1 with a
// one-line message.
int readIgorWave(BCGrid& grid, const unsigned char* data, std::size_t size, const char* name);

#endif
