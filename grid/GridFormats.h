// The table of height-file formats: the one place that says which formats
// exist, how each is recognised, in which order they are tried, their typical
// file names and which reader takes them. The loader, the file dialogs,
// orvisk-info and the README's format table all follow it.
//
// A format is recognised by the first four bytes of the file (its magic),
// compared byte for byte; rows are tried in table order. A row with a second
// magic needs the next four bytes too ("" takes any four). The last row has no
// magic: the raster importer takes every file no other row claims.
// Some formats are told by their content: a row with a content test takes a
// file only when the test says so (a TIFF row whose test fails gives way to
// the next row with the same magic, in the end to the raster importer), and a
// row with a test but no magic is asked about every file no magic selects.
//
// Adding a format: write its reader (one file per family in grid/, with its
// CMake entry), then add one row here, in GridLoading.cpp.
#ifndef ORVISK_GRID_GRIDFORMATS_H
#define ORVISK_GRID_GRIDFORMATS_H

#include <cstddef>
#include <cstdio>
#include <string>

class BCGrid;
class BCPlane;
class TopoFile;

struct GridFormat {
    // What a load reports it read the file as (orvisk-info prints it).
    const char* name;
    // Four-byte magics that select the row (up to three, null-padded); none
    // for the raster importer.
    const char* magics[3];
    // Bytes 5..8 that must follow, "" for any four bytes, null when the row
    // needs no more than the magic.
    const char* second_magic;
    // Typical file-name patterns for file dialogs, blank-separated Tk glob
    // patterns (".grd", "*1", ".[0-9][0-9][0-9]"); the name never selects a reader.
    const char* patterns;
    // The file-dialog family the row's patterns are offered under.
    const char* dialog_family;
    // True when a refusal by this reader passes the file on to the next row
    // with the same magic (the Hamburg reader gives way to Nanoscope).
    bool refusal_passes_on;
    // Called with the file behind the magic (behind both magics when there is
    // a second), the full path and the base name; returns what the reader
    // returns (0, or -1 on failure).
    int (*read)(BCGrid& grid, FILE* file, const char* path, const char* name, TopoFile& topo);
    // Content test, called with the stream at any position (it is left at the
    // byte behind the magic): true when the file is of this format, also when
    // it is damaged, so that its reader reports the damage; null when the
    // magic alone decides.
    bool (*claims)(FILE* file) = nullptr;
    // Writes one plane of the grid in this format (0, or -1 after a message);
    // null for a format the programs only read.
    int (*write)(BCGrid& grid, FILE* file, BCPlane* plane) = nullptr;
    // For a format with no magic that its content cannot tell alone: the
    // file-name ending (any case) a file must have before the content test is
    // asked; null when the content decides.
    const char* name_ending = nullptr;
};

// The rows in detection order, the raster importer last.
struct GridFormatTable {
    const GridFormat* rows;
    std::size_t count;
    const GridFormat* begin() const { return rows; }
    const GridFormat* end() const { return rows + count; }
};
GridFormatTable gridFormats();

// The row a load of this stream would try first, told by the magics and the
// rows' content tests without reading the file: the raster row when no other
// row claims it (the image library then decides); null when the stream holds
// no magic. The stream is read from its start and left anywhere. `path` is
// the file's name, for the rows that also ask for a name ending.
const GridFormat* detectGridFormat(FILE* file, const char* path = nullptr);

// The writer for an output named `path`: the writable row whose file-name
// patterns hold its extension, the KVLA text grid for any other name.
const GridFormat& gridWriterFor(const std::string& path);

// The first row selected by these four bytes alone, or null (then the file
// goes to the raster importer).
const GridFormat* findGridFormat(const char magic[4]);

#endif
