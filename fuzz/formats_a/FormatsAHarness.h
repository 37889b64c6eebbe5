// Feeds arbitrary bytes to the Topo, Nanoscope and Hamburg readers through a
// memory stream, the way readFile hands them an open file. Shared by the fuzz
// targets and by the unit test that replays the inputs they found.
#ifndef ORVISK_FUZZ_FORMATS_A_HARNESS_H
#define ORVISK_FUZZ_FORMATS_A_HARNESS_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "BCGrid.h"
#include "Topo/TopoFile.h"

namespace formats_a_fuzz {

// Every plane the reader left is walked, so that a wrong lattice shows.
inline void touchPlanes(BCGrid& grid)
{
    for (BCPlane* plane = grid.firstPlane(); plane != nullptr; plane = plane->next) {
        plane->minValue();
        plane->maxValue();
    }
}

template <typename Read>
void withStream(const uint8_t* data, std::size_t size, Read read)
{
    if (size == 0) return;
    std::vector<char> bytes(data, data + size);
    FILE* file = fmemopen(bytes.data(), bytes.size(), "rb");
    if (file == nullptr) return;
    BCGrid grid;
    TopoFile topo;
    read(grid, topo, file);
    touchPlanes(grid);
    fclose(file);
}

// Topo: positioned behind the four-byte magic, as readFile leaves it.
inline void readTopo(const uint8_t* data, std::size_t size)
{
    withStream(data, size, [](BCGrid& grid, TopoFile& topo, FILE* file) {
        char magic[4];
        if (fread(magic, 1, 4, file) == 4) grid.readTopoFile(topo, file, "fuzz.tpo");
    });
}

// Nanoscope: "Data" files without header, "?*Fi" text samples behind the
// magic, anything else as binary samples from offset 0.
inline void readNanoscope(const uint8_t* data, std::size_t size)
{
    withStream(data, size, [size, data](BCGrid& grid, TopoFile&, FILE* file) {
        if (size >= 4 && std::memcmp(data, "Data", 4) == 0) {
            fseek(file, 4, SEEK_SET);
            grid.readNanoscopeFileWithoutHeader(file, "fuzz.dat");
        } else if (size >= 4 && std::memcmp(data, "?*Fi", 4) == 0) {
            fseek(file, 4, SEEK_SET);
            grid.readBinaryNanoscopeFile(file, "fuzz.001", 1);
        } else {
            grid.readBinaryNanoscopeFile(file, "fuzz.001", 0);
        }
    });
}

// Hamburg first, then Nanoscope on a refusal, as readFile does for "\*Fi".
// The last byte picks the image type the file name gives.
inline void readHamburg(const uint8_t* data, std::size_t size)
{
    static const char* const kNames[] = {"image1", "image6", "image7", "image4"};
    const char* name = size > 0 ? kNames[data[size - 1] % 4] : kNames[0];
    withStream(data, size, [name](BCGrid& grid, TopoFile&, FILE* file) {
        fseek(file, 4, SEEK_SET);
        if (grid.readHamburgFile(file, name) == 0) return;
        if (fseek(file, 0, SEEK_SET) == 0) grid.readBinaryNanoscopeFile(file, name, 0);
    });
}

}  // namespace formats_a_fuzz

#endif
