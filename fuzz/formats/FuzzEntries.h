// One entry per reader family, from raw bytes: the libFuzzer targets call them,
// and the unit tests replay the inputs that once failed through the same code.
// Stream readers read from memory, positioned as readFile leaves them; the
// readers that open a path get a temporary file. Every plane a reader leaves
// is walked, so that a wrong lattice shows.
#ifndef ORVISK_FUZZ_FORMATS_FUZZENTRIES_H
#define ORVISK_FUZZ_FORMATS_FUZZENTRIES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "Asd.h"
#include "BCGrid.h"
#include "GridFormats.h"
#include "IbwTiffEntries.h"
#include "Mdt.h"
#include "Nid.h"
#include "Topo/TopoFile.h"

namespace fuzzentry {

class MemoryStream {
public:
    MemoryStream(const uint8_t* data, std::size_t size) : bytes_(reinterpret_cast<const char*>(data), size)
    {
        if (!bytes_.empty()) file_ = fmemopen(bytes_.data(), bytes_.size(), "rb");
    }
    ~MemoryStream()
    {
        if (file_ != nullptr) fclose(file_);
    }
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;
    FILE* get() const { return file_; }

private:
    std::string bytes_;
    FILE* file_ = nullptr;
};

class TemporaryFile {
public:
    TemporaryFile(const uint8_t* data, std::size_t size, const char* suffix)
    {
        // In $TMPDIR when set: tools/fuzz.sh points it at memory (/dev/shm),
        // where making and removing a file costs a fraction of a disk's.
        const char* folder = getenv("TMPDIR");
        std::string pattern = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") +
                              "/orvisk-fuzz-XXXXXX";
        const int fd = mkstemp(&pattern[0]);
        if (fd < 0) return;
        std::size_t written = 0;
        while (written < size) {
            const ssize_t n = write(fd, data + written, size - written);
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        close(fd);
        path_ = pattern + suffix;
        if (rename(pattern.c_str(), path_.c_str()) != 0) {
            unlink(pattern.c_str());
            path_.clear();
        }
    }
    ~TemporaryFile()
    {
        if (!path_.empty()) unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const char* path() const { return path_.empty() ? nullptr : path_.c_str(); }

private:
    std::string path_;
};

inline void touchPlanes(BCGrid& grid)
{
    for (BCPlane* plane = grid.firstPlane(); plane != nullptr; plane = plane->next) {
        plane->minValue();
        plane->maxValue();
    }
}

// Runs read(grid, topo, stream) over the bytes in memory; -1 for no bytes.
template <typename Read>
int withStream(const uint8_t* data, std::size_t size, Read read)
{
    MemoryStream stream(data, size);
    if (stream.get() == nullptr) return -1;
    BCGrid grid;
    TopoFile topo;
    const int result = read(grid, topo, stream.get());
    touchPlanes(grid);
    return result;
}

// Each returns what the reader returns (-1 when the input is refused).
inline int readSpip(const uint8_t* data, std::size_t size)
{
    return withStream(data, size, [](BCGrid& grid, TopoFile&, FILE* file) { return grid.ReadSPIPFile(file, "fuzz"); });
}

inline int readRhk(const uint8_t* data, std::size_t size)
{
    return withStream(
        data, size, [](BCGrid& grid, TopoFile& topo, FILE* file) { return grid.readAsciiRHKFile(topo, file, "fuzz"); });
}

// The four native grids: the magic picks the reader (the first byte when the
// input has none of the four), which reads from behind the magic.
inline int readNative(const uint8_t* data, std::size_t size)
{
    return withStream(data, size, [data, size](BCGrid& grid, TopoFile&, FILE* file) {
        static const char* const kMagics[] = {"DSAA", "DSBB", "KVLA", "KVLB"};
        int which = data[0] % 4;
        for (int i = 0; i < 4; ++i)
            if (size >= 4 && memcmp(data, kMagics[i], 4) == 0) which = i;
        if (fseek(file, 4, SEEK_SET) != 0) return -1;
        switch (which) {
            case 0:
                return grid.readTextFile(file, "fuzz.grd");
            case 1:
                return grid.readBinaryFile(file, "fuzz.grd");
            case 2:
                return grid.readKVLAFile(file, "fuzz.kvla");
            default:
                return grid.readKVLBFile(file, "fuzz.kvlb");
        }
    });
}

// Topo: positioned behind the four-byte magic.
inline int readTopo(const uint8_t* data, std::size_t size)
{
    return withStream(data, size, [](BCGrid& grid, TopoFile& topo, FILE* file) {
        char magic[4];
        if (fread(magic, 1, 4, file) != 4) return -1;
        return grid.readTopoFile(topo, file, "fuzz.tpo");
    });
}

// Nanoscope: "Data" files without header, "?*Fi" text samples behind the
// magic, anything else as binary samples from offset 0.
inline int readNanoscope(const uint8_t* data, std::size_t size)
{
    return withStream(data, size, [data, size](BCGrid& grid, TopoFile&, FILE* file) {
        if (size >= 4 && std::memcmp(data, "Data", 4) == 0) {
            fseek(file, 4, SEEK_SET);
            return grid.readNanoscopeFileWithoutHeader(file, "fuzz.dat");
        }
        if (size >= 4 && std::memcmp(data, "?*Fi", 4) == 0) {
            fseek(file, 4, SEEK_SET);
            return grid.readBinaryNanoscopeFile(file, "fuzz.001", 1);
        }
        return grid.readBinaryNanoscopeFile(file, "fuzz.001", 0);
    });
}

// Hamburg first, then Nanoscope on a refusal, as readFile does for "\*Fi".
// The last byte picks the image type the file name gives.
inline int readHamburg(const uint8_t* data, std::size_t size)
{
    static const char* const kNames[] = {"image1", "image6", "image7", "image4"};
    const char* name = size > 0 ? kNames[data[size - 1] % 4] : kNames[0];
    return withStream(data, size, [name](BCGrid& grid, TopoFile&, FILE* file) {
        fseek(file, 4, SEEK_SET);
        if (grid.readHamburgFile(file, name) == 0) return 0;
        if (fseek(file, 0, SEEK_SET) != 0) return -1;
        return grid.readBinaryNanoscopeFile(file, name, 0);
    });
}

inline int readNanotec(const uint8_t* data, std::size_t size)
{
    TemporaryFile file(data, size, ".top");
    if (file.path() == nullptr) return -1;
    BCGrid grid;
    const int binary = size >= 4 && memcmp(data, "STM_", 4) == 0;
    return grid.readNanotecFile(file.path(), "fuzz", binary);
}

inline int readRaster(const uint8_t* data, std::size_t size)
{
    TemporaryFile file(data, size, "");
    if (file.path() == nullptr) return -1;
    BCGrid grid;
    return readFileMagick(file.path(), "fuzz", &grid);
}

// The Gwyddion and Nanonis readers take the whole file from memory.
inline int readGwyddion(const uint8_t* data, std::size_t size)
{
    BCGrid grid;
    return grid.readGwyddionData(data, size, "fuzz");
}

inline int readNanonis(const uint8_t* data, std::size_t size)
{
    BCGrid grid;
    return grid.readNanonisData(data, size, "fuzz");
}

// High-speed AFM movies: the row's content test, then the first frame as a
// load reads it and up to three more frames as a movie's reader does.
inline int readAsd(const uint8_t* data, std::size_t size)
{
    return withStream(data, size, [](BCGrid& grid, TopoFile&, FILE* file) {
        if (!isAsdStream(file)) return -1;
        if (readAsdFile(grid, file, "fuzz.asd") != 0) return -1;
        readerkit::Messages quiet(readerkit::Messages::Mode::Collect);
        AsdHeader header;
        if (!readAsdHeader(file, "fuzz.asd", header, quiet)) return -1;
        const AsdMovie movie(file, false, header, "fuzz.asd");
        for (long k = 1; k < movie.frames() && k < 4; ++k)
            if (movie.readFrame(k, grid) != 0) return -1;
        return 0;
    });
}

// Nanosurf and NT-MDT files are read whole from memory, after their row's test.
inline int readNid(const uint8_t* data, std::size_t size)
{
    if (!isNidFile(data, size)) return -1;
    BCGrid grid;
    const int result = readNidFile(grid, data, size, "fuzz.nid");
    touchPlanes(grid);
    return result;
}

inline int readMdt(const uint8_t* data, std::size_t size)
{
    if (!isMdtFile(data, size)) return -1;
    BCGrid grid;
    const int result = readMdtFile(grid, data, size, "fuzz.mdt");
    touchPlanes(grid);
    return result;
}

// The name a loaded input is given: the file-name pattern of the table row
// the input's last byte picks, so that rows which also read the name (a movie
// must end in ".asd", a Hamburg image's name gives its type) are reached too.
inline std::string nameForLoad(const uint8_t* data, std::size_t size)
{
    const GridFormatTable table = gridFormats();
    const GridFormat& row = table.rows[size > 0 ? data[size - 1] % table.count : 0];
    std::string pattern = row.patterns;
    pattern = pattern.substr(0, pattern.find(' '));
    if (pattern.find('[') != std::string::npos) return "fuzz.001";
    if (!pattern.empty() && pattern[0] == '*') return "fuzz" + pattern.substr(1);
    return "fuzz" + pattern;
}

// The real loading entry point, as the programs call it, on the bytes as a
// file (in $TMPDIR, memory under tools/fuzz.sh): detection through the format
// table, the chosen reader, its fallbacks and the lattice checks. With
// ORVISK_FUZZ_FORMAT set to a row's name, only inputs that detection gives to
// that row are loaded, so one format can be fuzzed through the whole path.
inline int readLoad(const uint8_t* data, std::size_t size)
{
    TemporaryFile file(data, size, nameForLoad(data, size).c_str());
    if (file.path() == nullptr) return -1;
    static const char* const only = getenv("ORVISK_FUZZ_FORMAT");
    if (only != nullptr && *only != '\0') {
        FILE* stream = fopen(file.path(), "rb");
        if (stream == nullptr) return -1;
        const GridFormat* row = detectGridFormat(stream, file.path());
        fclose(stream);
        if (row == nullptr || strcmp(row->name, only) != 0) return -1;
    }
    BCGrid grid;
    TopoFile topo;
    GridLoadResult loaded = grid.load(file.path(), topo);
    if (loaded.grid == nullptr) return -1;
    touchPlanes(*loaded.grid);
    if (loaded.grid != &grid) delete loaded.grid;
    return 0;
}

// Every fuzz target by name: fuzz/formats/families.txt lists the same names
// (the build makes fuzz_<name> for each, tools/fuzz.sh runs them), and the
// unit tests replay the inputs a target found through its entry here.
struct Family {
    const char* name;
    int (*read)(const uint8_t* data, std::size_t size);
};

inline const Family* families(std::size_t& count)
{
    static const Family kFamilies[] = {
        {"load", readLoad},
        {"native", readNative},
        {"topo", readTopo},
        {"nanoscope", readNanoscope},
        {"hamburg", readHamburg},
        {"spip", readSpip},
        {"rhk", readRhk},
        {"nanotec", readNanotec},
        {"raster", readRaster},
        {"gwyddion", readGwyddion},
        {"nanonis", readNanonis},
        {"igor", ibwtiff_fuzz::readIgor},
        {"jpk", ibwtiff_fuzz::readJpk},
        {"park", ibwtiff_fuzz::readPark},
        {"asd", readAsd},
        {"nid", readNid},
        {"mdt", readMdt},
    };
    count = sizeof kFamilies / sizeof kFamilies[0];
    return kFamilies;
}

// The entry of the target named `name`, or null.
inline const Family* findFamily(const std::string& name)
{
    std::size_t count = 0;
    const Family* all = families(count);
    for (std::size_t i = 0; i < count; ++i)
        if (name == all[i].name) return &all[i];
    return nullptr;
}

}  // namespace fuzzentry

#endif
