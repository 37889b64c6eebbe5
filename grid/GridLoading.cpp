// Loading a height file into a grid: the format is chosen by the file's first
// four bytes (the magic), compared byte for byte; anything unknown goes to the
// raster image importer.
#include <cstdio>
#include <cstring>
#include <memory>

#include "BCGrid.h"
#include "GridFormats.h"
#include "Topo/TopoFile.h"

namespace {

struct FileCloser {
    void operator()(FILE* file) const
    {
        if (file != nullptr) fclose(file);
    }
};

int readSpipOrRhk(BCGrid& grid, FILE* file, const char*, const char* name, TopoFile& topo)
{
    char second[4];
    if (fread(second, 1, 4, file) < 4) {
        perror("BCGrid::readFile: Could not get 2nd magic number!");
        return -1;
    }
    if (memcmp(second, "form", 4) == 0) {
        grid.last_format = "SPIP";
        return grid.ReadSPIPFile(file, name);
    }
    grid.last_format = "RHK text";
    return grid.readAsciiRHKFile(topo, file, name);
}

int readHamburgOrNanoscope(BCGrid& grid, FILE* file, const char*, const char* name, TopoFile&)
{
    if (grid.readHamburgFile(file, name) == 0) {
        grid.last_format = "Hamburg";
        return 0;
    }
    if (fseek(file, 0, SEEK_SET) != 0) return -1;
    grid.last_format = "Nanoscope";
    return grid.readBinaryNanoscopeFile(file, name, 0);
}

// Detection order: the first entry whose four bytes match wins.
const GridFormat kGridFormats[] = {
    {"DSBB", "DSBB binary grid",
     [](BCGrid& g, FILE* f, const char*, const char* n, TopoFile&) { return g.readBinaryFile(f, n); }},
    {"DSAA", "DSAA text grid",
     [](BCGrid& g, FILE* f, const char*, const char* n, TopoFile&) { return g.readTextFile(f, n); }},
    {"KVLA", "KVLA native text grid",
     [](BCGrid& g, FILE* f, const char*, const char* n, TopoFile&) { return g.readKVLAFile(f, n); }},
    {"file", "SPIP or RHK text", readSpipOrRhk},
    {"KVLB", "KVLB native binary grid",
     [](BCGrid& g, FILE* f, const char*, const char* n, TopoFile&) { return g.readKVLBFile(f, n); }},
    {"Data", "Nanoscope without header",
     [](BCGrid& g, FILE* f, const char*, const char* n, TopoFile&) {
         return g.readNanoscopeFileWithoutHeader(f, n);
     }},
    {"\\*Fi", "Hamburg or Nanoscope", readHamburgOrNanoscope},
    {"?*Fi", "Nanoscope text",
     [](BCGrid& g, FILE* f, const char*, const char* n, TopoFile&) {
         return g.readBinaryNanoscopeFile(f, n, 1);
     }},
    {"#R3.", "Topo",
     [](BCGrid& g, FILE* f, const char*, const char* n, TopoFile& t) { return g.readTopoFile(t, f, n); }},
    {"#R4.", "Topo",
     [](BCGrid& g, FILE* f, const char*, const char* n, TopoFile& t) { return g.readTopoFile(t, f, n); }},
    {"#R5.", "Topo",
     [](BCGrid& g, FILE* f, const char*, const char* n, TopoFile& t) { return g.readTopoFile(t, f, n); }},
    {"WSxM", "Nanotec WSxM",
     [](BCGrid& g, FILE*, const char* p, const char* n, TopoFile&) { return g.readNanotecFile(p, n, 0); }},
    {"STM_", "Nanotec STM_IMG",
     [](BCGrid& g, FILE*, const char* p, const char* n, TopoFile&) { return g.readNanotecFile(p, n, 1); }},
};

}  // namespace

const GridFormat* findGridFormat(const char magic[4])
{
    for (const GridFormat& format : kGridFormats)
        if (memcmp(format.magic, magic, 4) == 0) return &format;
    return nullptr;
}

int BCGrid::readFile(FILE* file, const char* path, TopoFile& topo)
{
    char magic[5] = {};
    if (fread(magic, 1, 4, file) < 4) {
        perror("BCGrid::readFile: Could not get magic number!");
        return -1;
    }
    const std::string name = baseName(path);
    if (const GridFormat* format = findGridFormat(magic)) {
        last_format = format->description;
        return format->read(*this, file, path, name.c_str(), topo);
    }
    // The image library opens the file itself; this handle stays with loadFile.
    last_format = "raster image";
    if (readFileMagick(path, name.c_str(), this) == 0) return 0;
    fprintf(stderr, "Error! BCGrid::readFile: Unable to load file \n    Bad magic number (%s)!\n", magic);
    return -1;
}

BCGrid* BCGrid::loadFile(const char* path, TopoFile& topo)
{
    if (path == nullptr) return this;
    const bool plain = planes == nullptr || (planes->next == nullptr && planes->name() == kEmptyPlaneName);
    if (plain) {
        std::unique_ptr<FILE, FileCloser> file(fopen(path, "rb"));
        if (!file) {
            fprintf(stderr, "Error! BCGrid::loadFile: Could not open input file \"%s\"!\n", path);
            return nullptr;
        }
        if (readFile(file.get(), path, topo) == -1) {
            fprintf(stderr, "Error! BCGrid::loadFile: Could not read data from \"%s\"!\n", path);
            return nullptr;
        }
        factors_stale = 1;
        return this;
    }

    auto loaded = std::make_unique<BCGrid>(num_x, num_y, min_x, max_x, min_y, max_y, 1);
    if (loaded->loadFile(path, topo) == nullptr) return nullptr;
    if (loaded->planes == nullptr) {
        factors_stale = 1;
        return this;
    }
    if (loaded->num_x != num_x || loaded->num_y != num_y ||
        loaded->max_x - loaded->min_x != max_x - min_x ||
        loaded->max_y - loaded->min_y != max_y - min_y) {
        return loaded.release();  // another lattice: the caller owns the new grid
    }
    const std::string unique = findUniquePlaneName(loaded->planes->name());
    addPlaneCopy(loaded->planes)->setName(unique);
    factors_stale = 1;
    return this;
}
