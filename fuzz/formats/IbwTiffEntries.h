// Feeds arbitrary bytes to the Igor wave, JPK and Park readers, which parse a
// whole file from memory, the way readFile hands them one: the content test of
// their table row first, then the reader. Shared by the fuzz targets and by
// the unit tests that replay the inputs they found.
#ifndef ORVISK_FUZZ_FORMATS_IBWTIFF_ENTRIES_H
#define ORVISK_FUZZ_FORMATS_IBWTIFF_ENTRIES_H

#include <cstddef>
#include <cstdint>

#include "BCGrid.h"
#include "IgorWave.h"
#include "JpkTiff.h"
#include "ParkTiff.h"

namespace ibwtiff_fuzz {

using Test = bool (*)(const unsigned char*, std::size_t);
using Read = int (*)(BCGrid&, const unsigned char*, std::size_t, const char*);

// What the reader returns, or -1 when its test does not take the bytes. Every
// plane left is walked, so that a wrong lattice shows.
inline int run(Test test, Read read, const uint8_t* data, std::size_t size)
{
    if (!test(data, size)) return -1;
    BCGrid grid;
    const int result = read(grid, data, size, "fuzz");
    for (BCPlane* plane = grid.firstPlane(); plane != nullptr; plane = plane->next) {
        plane->minValue();
        plane->maxValue();
    }
    return result;
}

inline int readIgor(const uint8_t* data, std::size_t size) { return run(isIgorWave, readIgorWave, data, size); }
inline int readJpk(const uint8_t* data, std::size_t size) { return run(isJpkTiff, readJpkTiff, data, size); }
inline int readPark(const uint8_t* data, std::size_t size) { return run(isParkTiff, readParkTiff, data, size); }

}  // namespace ibwtiff_fuzz

#endif
