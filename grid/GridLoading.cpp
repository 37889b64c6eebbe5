// Loading a height file into a grid: the format is chosen by the file's first
// four bytes (the magic), compared byte for byte, and for a few formats by a
// look at the content; anything unknown goes to the raster image importer.
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "BCGrid.h"
#include "GridFormats.h"
#include "IgorWave.h"
#include "JpkTiff.h"
#include "ParkTiff.h"
#include "ReaderKit.h"
#include "Topo/TopoFile.h"

namespace {

int readDsbb(BCGrid& g, FILE* f, const char*, const char* n, TopoFile&) { return g.readBinaryFile(f, n); }
int readDsaa(BCGrid& g, FILE* f, const char*, const char* n, TopoFile&) { return g.readTextFile(f, n); }
int readKvla(BCGrid& g, FILE* f, const char*, const char* n, TopoFile&) { return g.readKVLAFile(f, n); }
int readKvlb(BCGrid& g, FILE* f, const char*, const char* n, TopoFile&) { return g.readKVLBFile(f, n); }
int readSpip(BCGrid& g, FILE* f, const char*, const char* n, TopoFile&) { return g.ReadSPIPFile(f, n); }
int readRhk(BCGrid& g, FILE* f, const char*, const char* n, TopoFile& t) { return g.readAsciiRHKFile(t, f, n); }
int readNanoscopeType7(BCGrid& g, FILE* f, const char*, const char* n, TopoFile&)
{
    return g.readNanoscopeFileWithoutHeader(f, n);
}
int readHamburg(BCGrid& g, FILE* f, const char*, const char* n, TopoFile&) { return g.readHamburgFile(f, n); }
// Reached when the Hamburg reader has refused the file, and at once for the
// "\*EC" and "\*Fo" headers that only Nanoscope writes: Nanoscope reads it
// from its first byte.
int readNanoscope(BCGrid& g, FILE* f, const char*, const char* n, TopoFile&)
{
    if (fseek(f, 0, SEEK_SET) != 0) return -1;
    return g.readBinaryNanoscopeFile(f, n, 0);
}
int readNanoscopeText(BCGrid& g, FILE* f, const char*, const char* n, TopoFile&)
{
    return g.readBinaryNanoscopeFile(f, n, 1);
}
int readTopo(BCGrid& g, FILE* f, const char*, const char* n, TopoFile& t) { return g.readTopoFile(t, f, n); }
// The Nanotec reader opens the file itself (the text header in text mode).
int readWsxm(BCGrid& g, FILE*, const char* p, const char* n, TopoFile&) { return g.readNanotecFile(p, n, 0); }
int readStmImg(BCGrid& g, FILE*, const char* p, const char* n, TopoFile&) { return g.readNanotecFile(p, n, 1); }
// These readers take the whole file into memory from its path.
int readGwyddion(BCGrid& g, FILE*, const char* p, const char* n, TopoFile&) { return g.readGwyddionFile(p, n); }
int readNanonis(BCGrid& g, FILE*, const char* p, const char* n, TopoFile&) { return g.readNanonisFile(p, n); }
// The image library opens the file itself; the stream stays with loadFile.
int readRaster(BCGrid& g, FILE*, const char* p, const char* n, TopoFile&) { return readFileMagick(p, n, &g); }

// Readers that parse a whole file in memory, and the content tests of their
// rows. A file larger than this is no scan any instrument writes.
constexpr std::size_t kMaxMemoryFile = std::size_t{1} << 30;
using MemoryReader = int (*)(BCGrid&, const unsigned char*, std::size_t, const char*);
using MemoryTest = bool (*)(const unsigned char*, std::size_t);

template <MemoryReader Read>
int readInMemory(BCGrid& g, FILE*, const char* p, const char* n, TopoFile&)
{
    std::vector<unsigned char> bytes;
    if (readerkit::readWholeFile(p, kMaxMemoryFile, bytes) != readerkit::WholeFile::Read) {
        fprintf(stderr, "BCGrid::readFile: %s could not be read whole (at most %zu bytes)\n", n, kMaxMemoryFile);
        return -1;
    }
    return Read(g, bytes.data(), bytes.size(), n);
}

// Tests the first `prefix` bytes of the stream (0: all of it, up to the cap).
template <MemoryTest Test, std::size_t prefix>
bool claimsInMemory(FILE* file)
{
    const long size = readerkit::streamSize(file);
    if (size < 0 || fseek(file, 0, SEEK_SET) != 0) return false;
    std::size_t want = static_cast<std::size_t>(size);
    if (prefix != 0 && want > prefix) want = prefix;
    if (want > kMaxMemoryFile) return false;
    std::vector<unsigned char> bytes(want);
    return readerkit::readExact(file, bytes.data(), want) && Test(bytes.data(), want);
}

// Detection order: the first row whose magic (and second magic) match wins.
const GridFormat kGridFormats[] = {
    {"DSBB binary grid", {"DSBB"}, nullptr, ".grd", "Surfer grids DSAA/DSBB", false, readDsbb},
    {"DSAA text grid", {"DSAA"}, nullptr, ".grd .dat", "Surfer grids DSAA/DSBB", false, readDsaa},
    {"KVLA native text grid", {"KVLA"}, nullptr, ".kvla .kvl", "KVLA/KVLB grids", false, readKvla},
    {"SPIP", {"file"}, "form", ".bcr .bcrf", "SPIP", false, readSpip},
    {"RHK text", {"file"}, "", ".txt", "RHK text export", false, readRhk},
    {"KVLB native binary grid", {"KVLB"}, nullptr, ".kvlb", "KVLA/KVLB grids", false, readKvlb},
    {"Nanoscope without header", {"Data"}, nullptr, ".[0-9][0-9][0-9]", "Nanoscope", false, readNanoscopeType7},
    {"Hamburg", {"\\*Fi"}, nullptr, "*1 *2 *3 *5 *6 *7", "Hamburg", true, readHamburg},
    {"Nanoscope", {"\\*Fi", "\\*EC", "\\*Fo"}, nullptr, ".spm .[0-9][0-9][0-9]", "Nanoscope", false, readNanoscope},
    {"Nanoscope text", {"?*Fi"}, nullptr, ".[0-9][0-9][0-9] .txt", "Nanoscope", false, readNanoscopeText},
    {"Topo", {"#R3.", "#R4.", "#R5."}, nullptr, ".tfr", "Topo", false, readTopo},
    {"Nanotec WSxM", {"WSxM"}, nullptr, ".top .stp .cur .ch1 .f1", "WSxM", false, readWsxm},
    {"Nanotec STM_IMG", {"STM_"}, nullptr, "", "WSxM", false, readStmImg},
    {"Gwyddion", {"GWYP"}, nullptr, ".gwy", "Gwyddion", false, readGwyddion},
    {"Nanonis SXM", {":NAN"}, nullptr, ".sxm", "Nanonis", false, readNanonis},
    {"JPK image", {"MM\0*", "II*\0"}, nullptr, ".jpk .jpk-qi-image", "JPK", false, readInMemory<readJpkTiff>,
     claimsInMemory<isJpkTiff, 0>},
    {"Park TIFF", {"II*\0", "MM\0*"}, nullptr, ".tif .tiff", "Park", false, readInMemory<readParkTiff>,
     claimsInMemory<isParkTiff, 0>},
    {"Igor binary wave", {}, nullptr, ".ibw", "Igor binary waves", false, readInMemory<readIgorWave>,
     claimsInMemory<isIgorWave, kIgorWaveHeaderBytes>},
    {"raster image", {}, nullptr, ".png .tif .tiff .jpg .jpeg .gif .bmp .pgm .ppm", "Raster images", false,
     readRaster},
};
constexpr std::size_t kGridFormatCount = sizeof kGridFormats / sizeof kGridFormats[0];

bool hasMagic(const GridFormat& format, const char magic[4])
{
    for (const char* own : format.magics)
        if (own != nullptr && memcmp(own, magic, 4) == 0) return true;
    return false;
}

bool secondMagicMatches(const GridFormat& format, const char second[4])
{
    return format.second_magic[0] == '\0' || memcmp(format.second_magic, second, 4) == 0;
}

// True when the row has no content test or its test takes the file; the
// stream is put back where it was.
bool claimedBy(const GridFormat& format, FILE* file)
{
    if (format.claims == nullptr) return true;
    const long here = ftell(file);
    const bool claimed = format.claims(file);
    return fseek(file, here, SEEK_SET) == 0 && claimed;
}

}  // namespace

GridFormatTable gridFormats() { return {kGridFormats, kGridFormatCount}; }

const GridFormat* findGridFormat(const char magic[4])
{
    for (const GridFormat& format : kGridFormats)
        if (hasMagic(format, magic)) return &format;
    return nullptr;
}

int BCGrid::readFile(FILE* file, const char* path, TopoFile& topo, const GridFormat** recognised)
{
    const GridFormat* unused = nullptr;
    const GridFormat*& format = recognised != nullptr ? *recognised : unused;
    format = nullptr;
    calibrated = true;
    blank_mask.clear();
    char magic[5] = {};
    if (fread(magic, 1, 4, file) < 4) {
        perror("BCGrid::readFile: Could not get magic number!");
        return -1;
    }
    const std::string name = baseName(path);
    const GridFormat* const end = kGridFormats + kGridFormatCount;
    const GridFormat* row = findGridFormat(magic);
    if (row != nullptr && row->second_magic != nullptr) {
        char second[4];
        if (fread(second, 1, 4, file) < 4) {
            perror("BCGrid::readFile: Could not get 2nd magic number!");
            return -1;
        }
        while (row != end && hasMagic(*row, magic) && !secondMagicMatches(*row, second)) ++row;
        if (row == end || !hasMagic(*row, magic)) row = nullptr;
    }
    // A row whose content test refuses the file gives way to the next row
    // with the same magic; rows known by content alone come after the magics.
    while (row != nullptr && !claimedBy(*row, file)) row = row + 1 != end && hasMagic(row[1], magic) ? row + 1 : nullptr;
    for (const GridFormat* other = kGridFormats; row == nullptr && other != end - 1; ++other)
        if (other->magics[0] == nullptr && other->claims != nullptr && claimedBy(*other, file)) row = other;
    for (; row != nullptr; ++row) {
        format = row;
        const int result = row->read(*this, file, path, name.c_str(), topo);
        if (result == 0 || !row->refusal_passes_on || row + 1 == end || !hasMagic(row[1], magic)) return result;
    }
    format = end - 1;
    if (format->read(*this, file, path, name.c_str(), topo) == 0) return 0;
    fprintf(stderr, "Error! BCGrid::readFile: Unable to load file \n    Bad magic number (%s)!\n", magic);
    return -1;
}

BCGrid* BCGrid::loadFile(const char* path, TopoFile& topo, const GridFormat** recognised)
{
    if (recognised != nullptr) *recognised = nullptr;
    if (path == nullptr) return this;
    const bool plain = planes == nullptr || (planes->next == nullptr && planes->name() == kEmptyPlaneName);
    if (plain) {
        readerkit::FileHandle file = readerkit::openFile(path, "rb");
        if (!file) {
            fprintf(stderr, "Error! BCGrid::loadFile: Could not open input file \"%s\"!\n", path);
            return nullptr;
        }
        if (readFile(file.get(), path, topo, recognised) == -1) {
            fprintf(stderr, "Error! BCGrid::loadFile: Could not read data from \"%s\"!\n", path);
            return nullptr;
        }
        factors_stale = 1;
        return this;
    }

    auto loaded = std::make_unique<BCGrid>(num_x, num_y, min_x, max_x, min_y, max_y, 1);
    if (loaded->loadFile(path, topo, recognised) == nullptr) return nullptr;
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
