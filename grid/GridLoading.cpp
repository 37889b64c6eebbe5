// Loading a height file into a grid: the format is chosen by the file's first
// four bytes (the magic), compared byte for byte, and for a few formats by a
// look at the content; anything unknown goes to the raster image importer.
#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "Asd.h"
#include "BCGrid.h"
#include "GridFormats.h"
#include "IgorWave.h"
#include "JpkTiff.h"
#include "Mdt.h"
#include "Nid.h"
#include "ParkTiff.h"
#include "ReaderKit.h"
#include "Topo/TopoFile.h"

namespace {

// A pipe or device is read from a copy in memory, a stream with no file
// descriptor: the readers that open the file again by its name cannot read it.
bool refuseHeldStream(BCGrid& g, FILE* f, const char* path)
{
    if (fileno(f) >= 0) return false;
    g.messages().say("Error! \"%s\" is not a regular file; this format is read from files only\n", path);
    return true;
}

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
int readWsxm(BCGrid& g, FILE* f, const char* p, const char* n, TopoFile&)
{
    return refuseHeldStream(g, f, p) ? -1 : g.readNanotecFile(p, n, 0);
}
int readStmImg(BCGrid& g, FILE* f, const char* p, const char* n, TopoFile&)
{
    return refuseHeldStream(g, f, p) ? -1 : g.readNanotecFile(p, n, 1);
}
int readGwyddionData(BCGrid& g, const unsigned char* data, std::size_t size, const char* n)
{
    return g.readGwyddionData(data, size, n);
}
int readNanonisData(BCGrid& g, const unsigned char* data, std::size_t size, const char* n)
{
    return g.readNanonisData(data, size, n);
}
// The image library opens the file itself; the stream stays with loadFile.
int readRaster(BCGrid& g, FILE* f, const char* p, const char* n, TopoFile&)
{
    return refuseHeldStream(g, f, p) ? -1 : readFileMagick(p, n, &g);
}

// Readers that parse a whole file in memory, and the content tests of their
// rows (up to readerkit::kMaxWholeFile bytes).
using MemoryReader = int (*)(BCGrid&, const unsigned char*, std::size_t, const char*);
using MemoryTest = bool (*)(const unsigned char*, std::size_t);

template <MemoryReader Read>
int readInMemory(BCGrid& g, FILE* f, const char*, const char* n, TopoFile&)
{
    // Read from the open stream, so a pipe held in memory reads the same way.
    std::vector<unsigned char> bytes;
    if (fseek(f, 0, SEEK_SET) != 0 ||
        readerkit::readWholeStream(f, readerkit::kMaxWholeFile, bytes) != readerkit::WholeFile::Read) {
        g.messages().say("BCGrid::readFile: %s could not be read whole (at most %zu bytes)\n", n, readerkit::kMaxWholeFile);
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
    if (want > readerkit::kMaxWholeFile) return false;
    std::vector<unsigned char> bytes(want);
    return readerkit::readExact(file, bytes.data(), want) && Test(bytes.data(), want);
}

int readAsd(BCGrid& g, FILE* f, const char*, const char* n, TopoFile&) { return readAsdFile(g, f, n); }

int writeDsbb(BCGrid& g, FILE* f, BCPlane* p) { return g.writeBinaryFile(f, p); }
int writeKvla(BCGrid& g, FILE* f, BCPlane* p) { return g.writeKVLAFile(f, p); }

// Detection order: the first row whose magic (and second magic) match wins.
const GridFormat kGridFormats[] = {
    {"DSBB binary grid", {"DSBB"}, nullptr, ".grd", "Surfer grids DSAA/DSBB", false, readDsbb, nullptr, writeDsbb},
    {"DSAA text grid", {"DSAA"}, nullptr, ".grd .dat", "Surfer grids DSAA/DSBB", false, readDsaa},
    {"KVLA native text grid", {"KVLA"}, nullptr, ".kvla .kvl", "KVLA/KVLB grids", false, readKvla, nullptr,
     writeKvla},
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
    {"Gwyddion", {"GWYP"}, nullptr, ".gwy", "Gwyddion", false, readInMemory<readGwyddionData>},
    {"Nanonis SXM", {":NAN"}, nullptr, ".sxm", "Nanonis", false, readInMemory<readNanonisData>},
    {"JPK image",
     {"MM\0*", "II*\0"},
     nullptr,
     ".jpk .jpk-qi-image",
     "JPK",
     false,
     readInMemory<readJpkTiff>,
     claimsInMemory<isJpkTiff, 0>},
    {"Park TIFF",
     {"II*\0", "MM\0*"},
     nullptr,
     ".tif .tiff",
     "Park",
     false,
     readInMemory<readParkTiff>,
     claimsInMemory<isParkTiff, 0>},
    {"Nanosurf NID",
     {"[Dat"},
     nullptr,
     ".nid .ezd",
     "Nanosurf",
     false,
     readInMemory<readNidFile>,
     claimsInMemory<isNidFile, kNidProbeBytes>},
    {"NT-MDT", {"\x01\xB0\x93\xFF"}, nullptr, ".mdt", "NT-MDT", false, readInMemory<readMdtFile>},
    {"Igor binary wave",
     {},
     nullptr,
     ".ibw",
     "Igor binary waves",
     false,
     readInMemory<readIgorWave>,
     claimsInMemory<isIgorWave, kIgorWaveHeaderBytes>},
    {"high-speed AFM movie",
     {},
     nullptr,
     ".asd",
     "High-speed AFM movies",
     false,
     readAsd,
     isAsdStream,
     nullptr,
     ".asd"},
    {"raster image", {}, nullptr, ".png .tif .tiff .jpg .jpeg .gif .bmp .pgm .ppm", "Raster images", false, readRaster},
};
constexpr std::size_t kGridFormatCount = sizeof kGridFormats / sizeof kGridFormats[0];

bool hasMagic(const GridFormat& format, const char magic[4])
{
    for (const char* own : format.magics)
        if (own != nullptr && memcmp(own, magic, 4) == 0) return true;
    return false;
}

// A loaded lattice must hold 1..32767 samples per side, with finite extents
// whose spacing is a usable pixel size (not beyond any scan).
bool latticeIsSane(BCGrid& g, const char* path)
{
    if (!readerkit::sideInRange(g.num_x, 1) || !readerkit::sideInRange(g.num_y, 1)) {
        g.messages().say("Error! BCGrid::loadFile: \"%s\" has a %d x %d lattice (1 to %ld samples per side)\n", path,
                         g.num_x, g.num_y, readerkit::kMaxSide);
        g.messages().giveReason("has a " + std::to_string(g.num_x) + " x " + std::to_string(g.num_y) +
                                " lattice, not 1 to " + std::to_string(readerkit::kMaxSide) + " samples per side");
        return false;
    }
    const double spans[2] = {g.max_x - g.min_x, g.max_y - g.min_y};
    const int counts[2] = {g.num_x, g.num_y};
    for (int k = 0; k < 2; ++k) {
        const double pixel = counts[k] > 1 ? std::fabs(spans[k]) / (counts[k] - 1) : 0.0;
        // 1e12 nm is a kilometre: no probe scans that far.
        if (!std::isfinite(spans[k]) || !std::isfinite(pixel) || pixel > 1e12) {
            g.messages().say(
                "Error! BCGrid::loadFile: \"%s\" has extents x %g .. %g, y %g .. %g nm, "
                "which give no usable pixel size\n",
                path, g.min_x, g.max_x, g.min_y, g.max_y);
            g.messages().giveReason("has extents that give no usable pixel size");
            return false;
        }
    }
    return true;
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

enum class Detection { Chosen, NoMagic, NoSecondMagic };

// Reads the magic (and a second one when its row needs it) and chooses the row
// a load tries first: null when only the raster importer is left.
// True when the row takes files of any name, or the path ends in its ending.
bool nameFits(const GridFormat& format, const char* path)
{
    if (format.name_ending == nullptr) return true;
    if (path == nullptr) return false;
    const std::size_t n = strlen(path), m = strlen(format.name_ending);
    if (n < m) return false;
    for (std::size_t i = 0; i < m; ++i)
        if (tolower(static_cast<unsigned char>(path[n - m + i])) != tolower(static_cast<unsigned char>(format.name_ending[i])))
            return false;
    return true;
}

Detection chooseRow(FILE* file, const char* path, char magic[4], const GridFormat*& row)
{
    row = nullptr;
    if (fread(magic, 1, 4, file) < 4) return Detection::NoMagic;
    const GridFormat* const end = kGridFormats + kGridFormatCount;
    row = findGridFormat(magic);
    if (row != nullptr && row->second_magic != nullptr) {
        char second[4];
        if (fread(second, 1, 4, file) < 4) return Detection::NoSecondMagic;
        while (row != end && hasMagic(*row, magic) && !secondMagicMatches(*row, second)) ++row;
        if (row == end || !hasMagic(*row, magic)) row = nullptr;
    }
    // A row whose content test refuses the file gives way to the next row
    // with the same magic; rows known by content alone come after the magics.
    while (row != nullptr && !claimedBy(*row, file))
        row = row + 1 != end && hasMagic(row[1], magic) ? row + 1 : nullptr;
    for (const GridFormat* other = kGridFormats; row == nullptr && other != end - 1; ++other)
        if (other->magics[0] == nullptr && other->claims != nullptr && nameFits(*other, path) && claimedBy(*other, file))
            row = other;
    return Detection::Chosen;
}

}  // namespace

GridFormatTable gridFormats() { return {kGridFormats, kGridFormatCount}; }

const GridFormat* detectGridFormat(FILE* file, const char* path)
{
    char magic[4];
    const GridFormat* row = nullptr;
    if (fseek(file, 0, SEEK_SET) != 0 || chooseRow(file, path, magic, row) != Detection::Chosen) return nullptr;
    return row != nullptr ? row : &kGridFormats[kGridFormatCount - 1];
}

const GridFormat& gridWriterFor(const std::string& path)
{
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.rfind('/');
    const std::string extension =
        dot == std::string::npos || (slash != std::string::npos && dot < slash) ? std::string() : path.substr(dot);
    for (const GridFormat& format : kGridFormats) {
        if (format.write == nullptr || extension.empty()) continue;
        const std::string patterns = std::string(" ") + format.patterns + " ";
        if (patterns.find(" " + extension + " ") != std::string::npos) return format;
    }
    return *findGridFormat("KVLA");
}

const GridFormat* findGridFormat(const char magic[4])
{
    for (const GridFormat& format : kGridFormats)
        if (hasMagic(format, magic)) return &format;
    return nullptr;
}

int BCGrid::readFile(FILE* file, const char* path, TopoFile& topo, const GridFormat** recognised)
{
    readerkit::Messages& log = messages();
    const GridFormat* unused = nullptr;
    const GridFormat*& format = recognised != nullptr ? *recognised : unused;
    format = nullptr;
    calibrated = true;
    blank_mask.clear();
    char magic[5] = {};
    errno = 0;  // a reason printed later is one a system call gave in this load
    const GridFormat* row = nullptr;
    switch (chooseRow(file, path, magic, row)) {
        case Detection::NoMagic:
            log.error("BCGrid::readFile: Could not get magic number!");
            return -1;
        case Detection::NoSecondMagic:
            log.error("BCGrid::readFile: Could not get 2nd magic number!");
            return -1;
        case Detection::Chosen:
            break;
    }
    const std::string name = baseName(path);
    const GridFormat* const end = kGridFormats + kGridFormatCount;
    // A reader that is only tried (another follows for the same magic) says
    // nothing when a later one reads the file; when all fail, all is said.
    readerkit::Messages tried(readerkit::Messages::Mode::Collect);
    for (; row != nullptr; ++row) {
        format = row;
        const bool passes_on = row->refusal_passes_on && row + 1 != end && hasMagic(row[1], magic);
        log.clearReason();
        if (!passes_on && tried.pieces().empty()) return row->read(*this, file, path, name.c_str(), topo);
        readerkit::Messages said(readerkit::Messages::Mode::Collect);
        int result;
        {
            MessagesTo keep(*this, said);
            result = row->read(*this, file, path, name.c_str(), topo);
        }
        if (result == 0 || !passes_on) {
            if (result != 0) tried.passTo(log);
            said.passTo(log);
            log.giveReason(said.reason());
            return result;
        }
        said.passTo(tried);
    }
    format = end - 1;
    if (format->read(*this, file, path, name.c_str(), topo) == 0) return 0;
    log.say("Error! BCGrid::readFile: Unable to load file \n    Bad magic number (%s)!\n",
            readerkit::printable(magic).c_str());
    if (memcmp(magic, "DSRB", 4) == 0) log.giveReason("is a Surfer 7 grid, which is not supported");
    return -1;
}

namespace {

// The loading itself: loadFile's work, with every message going to the
// grid's sink (see BCGrid::messages).
BCGrid* loadInto(BCGrid& grid, const char* path, TopoFile& topo, const GridFormat** recognised)
{
    readerkit::Messages& log = grid.messages();
    if (recognised != nullptr) *recognised = nullptr;
    if (path == nullptr) return &grid;
    log.clearReason();
    const std::string shown = readerkit::printable(path);
    const bool plain =
        grid.planes == nullptr || (grid.planes->next == nullptr && grid.planes->name() == kEmptyPlaneName);
    if (plain) {
        // What the path is comes first: a folder is refused, and a FIFO opens
        // without waiting for a writer.
        struct stat status;
        if (stat(path, &status) == 0 && S_ISDIR(status.st_mode)) {
            log.say("Error! BCGrid::loadFile: \"%s\" is a folder, not a file\n", shown.c_str());
            // A folder met in a search that could not be listed says why.
            DIR* listing = opendir(path);
            const int reason = errno;
            if (listing != nullptr) closedir(listing);
            log.giveReason(listing != nullptr ? std::string("is a folder, not a file")
                                              : std::string("is a folder that cannot be read: ") + strerror(reason));
            return nullptr;
        }
        readerkit::FileHandle file = readerkit::openForReading(path);
        if (!file) {
            const int reason = errno;
            log.say("Error! BCGrid::loadFile: Could not open input file \"%s\"!\n", shown.c_str());
            log.giveReason(std::string("cannot be opened: ") + strerror(reason));
            return nullptr;
        }
        // A pipe or device cannot tell its length: its bytes are held in
        // memory (up to a cap), so every count its header claims is checked
        // against the bytes really there.
        std::vector<unsigned char> held;
        if (fstat(fileno(file.get()), &status) == 0 && !S_ISREG(status.st_mode)) {
            const readerkit::WholeFile got = readerkit::readWholeStream(file.get(), readerkit::kMaxHeldStream, held);
            if (got != readerkit::WholeFile::Read || held.empty()) {
                const char* what = got == readerkit::WholeFile::TooLarge ? "a stream too large to hold"
                                   : got == readerkit::WholeFile::Read   ? "empty"
                                                                         : "not readable";
                log.say("Error! BCGrid::loadFile: \"%s\" is %s\n", shown.c_str(), what);
                log.giveReason(std::string("is ") + what);
                return nullptr;
            }
            file.reset(fmemopen(held.data(), held.size(), "rb"));
            if (!file) return nullptr;
        }
        if (grid.readFile(file.get(), path, topo, recognised) == -1) {
            log.say("Error! BCGrid::loadFile: Could not read data from \"%s\"!\n", shown.c_str());
            return nullptr;
        }
        if (grid.planes != nullptr && !latticeIsSane(grid, shown.c_str())) return nullptr;
        grid.factors_stale = 1;
        return &grid;
    }

    auto loaded = std::make_unique<BCGrid>(grid.num_x, grid.num_y, grid.min_x, grid.max_x, grid.min_y, grid.max_y, 1);
    BCGrid::MessagesTo same(*loaded, log);
    if (loadInto(*loaded, path, topo, recognised) == nullptr) return nullptr;
    if (loaded->planes == nullptr) {
        grid.factors_stale = 1;
        return &grid;
    }
    if (loaded->num_x != grid.num_x || loaded->num_y != grid.num_y ||
        loaded->max_x - loaded->min_x != grid.max_x - grid.min_x ||
        loaded->max_y - loaded->min_y != grid.max_y - grid.min_y) {
        return loaded.release();  // another lattice: the caller owns the new grid
    }
    const std::string unique = grid.findUniquePlaneName(loaded->planes->name());
    grid.addPlaneCopy(loaded->planes)->setName(unique);
    grid.factors_stale = 1;
    return &grid;
}

}  // namespace

BCGrid* BCGrid::loadFile(const char* path, TopoFile& topo, const GridFormat** recognised)
{
    return loadInto(*this, path, topo, recognised);
}

GridLoadResult BCGrid::load(const char* path, TopoFile& topo)
{
    GridLoadResult result;
    MessagesTo into(*this, result.messages);
    result.grid = loadInto(*this, path, topo, &result.format);
    return result;
}

std::string unreadableWords(const std::string& reason, const GridFormat* format)
{
    if (!reason.empty()) return "it " + reason;
    if (format != nullptr && format->magics[0] != nullptr) return std::string("not a readable ") + format->name + " file";
    return "not a height file of a format orvisk reads";
}
