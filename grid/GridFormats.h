// The table of file formats that readFile recognises by their first four
// bytes, in detection order. Adding a format is adding a reader unit and a
// line to the table in GridLoading.cpp.
#ifndef ORVISK_GRID_GRIDFORMATS_H
#define ORVISK_GRID_GRIDFORMATS_H

#include <cstdio>

class BCGrid;
class TopoFile;

struct GridFormat {
    char magic[5];            // the first four bytes of the file
    const char* description;  // for users, e.g. "DSBB binary grid"
    // Called with the file positioned behind the magic, the full path and
    // the base name; returns what the reader returns (-1 on failure).
    int (*read)(BCGrid& grid, FILE* file, const char* path, const char* name, TopoFile& topo);
};

// The table entry for these four bytes, or null (a raster image, if any).
const GridFormat* findGridFormat(const char magic[4]);

#endif
