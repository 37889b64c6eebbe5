// A height grid: a num_x by num_y sampling lattice over the physical rectangle
// (min_x, min_y)..(max_x, max_y), owning an ordered list of named planes.
// Extents are node centres: the sample spacing is (max - min) / (n - 1).
#ifndef ORVISK_GRID_BCGRID_H
#define ORVISK_GRID_BCGRID_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "BCPlane.h"
#include "ReaderKit.h"

class TopoFile;
class BCGrid;
struct GridFormat;
struct NanoscopeImageHeader;
struct HamburgHeader;

// Name of the placeholder plane that makes a grid count as empty for loadFile.
extern const char* const kEmptyPlaneName;

// Text after the last slash; without a slash, after the last backslash; the
// whole path when that text is empty or there is no separator.
std::string baseName(const std::string& path);

// What a load gives back in place of printing: the grid read, the format it
// was read as and, on failure, the plain reason; with the readers' detailed
// messages in either case.
struct GridLoadResult {
    // What loadFile returns: the loading grid, another grid (a file of another
    // lattice merged into a grid with planes; the caller owns it) or null.
    BCGrid* grid = nullptr;
    // The table row the file was read as, also when its reader then failed;
    // null when the file could not be opened or held no magic.
    const GridFormat* format = nullptr;
    // The readers' messages in order, and the reason they gave (a phrase that
    // follows "it", empty when they know no plain reason).
    readerkit::Messages messages{readerkit::Messages::Mode::Collect};
    const std::string& reason() const { return messages.reason(); }
};

// Why a file could not be read, in the words that follow "cannot read FILE: ":
// "it " and the readers' reason when they know one, else what kind of file
// it was not ("not a readable DSBB binary grid file" for a file whose magic
// was known, "not a height file of a format orvisk reads").
std::string unreadableWords(const std::string& reason, const GridFormat* format);

class BCGrid {
public:
    BCGrid();
    BCGrid(int16_t nx, int16_t ny, double minx, double maxx, double miny, double maxy, int flag);
    virtual ~BCGrid();
    BCGrid(const BCGrid&) = delete;
    BCGrid& operator=(const BCGrid&) = delete;

    // Loading (format detection by the first four bytes, see GridFormats.h).
    // loadFile returns this grid, another grid (merge of a different lattice)
    // or null; readFile 0 or -1. Both set *recognised (when given) to the table
    // row the file was read as, also when its reader then failed; null when
    // the file could not be opened or held no magic.
    // These print the readers' messages as they come; load keeps them in its
    // result and prints nothing.
    BCGrid* loadFile(const char* path, TopoFile& topo, const GridFormat** recognised = nullptr);
    int readFile(FILE* file, const char* path, TopoFile& topo, const GridFormat** recognised = nullptr);
    GridLoadResult load(const char* path, TopoFile& topo);

    // Where this grid's readers and writers send their messages: the sink of
    // the load in progress, else one that prints at once.
    readerkit::Messages& messages() { return messages_ != nullptr ? *messages_ : printing_; }
    // While alive, the grid's readers and writers send their messages to `sink`.
    class MessagesTo {
    public:
        MessagesTo(BCGrid& grid, readerkit::Messages& sink) : grid_(grid), before_(grid.messages_)
        {
            grid.messages_ = &sink;
        }
        ~MessagesTo() { grid_.messages_ = before_; }
        MessagesTo(const MessagesTo&) = delete;
        MessagesTo& operator=(const MessagesTo&) = delete;

    private:
        BCGrid& grid_;
        readerkit::Messages* before_;
    };

    BCPlane* addNewPlane(const std::string& name, const std::string& units, int timed);
    BCPlane* addPlaneCopy(const BCPlane* plane);
    // What addPlaneCopy(plane) leaves, for a caller that writes every sample
    // of the lattice next: the samples are not copied (they read 0, or what a
    // retired plane left there, until written). A source of another lattice,
    // or with timestamps set, is copied in full.
    BCPlane* addPlaneLike(const BCPlane* plane);
    // Deletes the named plane but keeps its sample block for the next plane
    // addPlaneLike makes, which then needs no fresh memory (one block is
    // kept; an older one is freed).
    void retirePlane(const std::string& name);
    // True for an untimed plane of this grid's lattice: such a plane can stand
    // in for a new copy of another one (see recyclePlaneAsCopy).
    bool isPlainLatticePlane(const BCPlane* plane) const;
    // Turns `plane`, a plain lattice plane of this grid, into what
    // addPlaneCopy(source) followed by a rename to the plane's name would
    // leave, samples excepted (the caller writes them): moved to the tail of
    // the list with the source's state (BCPlane::copyStateFrom). Cheaper than
    // deleting and allocating anew.
    void recyclePlaneAsCopy(BCPlane* plane, const BCPlane* source);
    BCPlane* getPlaneByName(const std::string& name) const;
    void deletePlane(const std::string& name);
    std::string findUniquePlaneName(const std::string& name) const;
    BCPlane* firstPlane() const { return planes; }
    int setGridSize(int nx, int ny);
    double samplesPerUnitX();
    double samplesPerUnitY();

    // Native grid formats; file positioned behind the 4-byte magic.
    int readTextFile(FILE* file, const char* name);
    int readBinaryFile(FILE* file, const char* name);
    int readKVLAFile(FILE* file, const char* name);
    int readKVLBFile(FILE* file, const char* name);
    int writeKVLAFile(FILE* file, BCPlane* plane);
    // Binary "DSBB" grid of doubles (lossless).
    int writeBinaryFile(FILE* file, BCPlane* plane);

    // Vendor formats; each is defined in its format's unit.
    int readTopoFile(TopoFile& topo, FILE* file, const char* name);
    int readBinaryNanoscopeFile(FILE* file, const char* name, int text_values);
    int parseNanoscopeFileHeader(FILE* file, NanoscopeImageHeader& first);
    int readNanoscopeFileWithoutHeader(FILE* file, const char* name);
    int ReadSPIPFile(FILE* file, const char* name);
    int readAsciiRHKFile(TopoFile& topo, FILE* file, const char* name);
    int readHamburgFile(FILE* file, const char* name);
    int parseHamburgFileHeader(FILE* file, HamburgHeader& header);
    int readNanotecFile(const char* path, const char* name, int binary);
    // Gwyddion (.gwy) and Nanonis (.sxm) files, read whole from memory (bytes
    // from the first of the file): one plane per channel, named by its title.
    int readGwyddionData(const unsigned char* data, std::size_t size, const char* name);
    int readNanonisData(const unsigned char* data, std::size_t size, const char* name);

    int16_t num_x = 3;
    int16_t num_y = 3;
    double min_x = -1.0;
    double max_x = 1.0;
    double min_y = -1.0;
    double max_y = 1.0;
    double x_factor = 1.0;
    double y_factor = 1.0;
    BCPlane* planes = nullptr;
    int factors_stale = 1;
    // Rotation of the scan frame in degrees as the instrument states it (the
    // Nanonis SCAN_ANGLE); the lattice is not rotated. 0 when a file says none.
    double scan_angle = 0.0;
    int flag = 1;
    // False when the file gives no physical pixel size (a raster image, a
    // wave or field whose lateral unit is no length): the extents are then
    // pixels or the grid's own, not nm. Loading a file sets it anew.
    bool calibrated = true;
    // Lattice samples the file leaves blank (no data; Surfer's 1.70141e38),
    // one byte per sample, x fastest from y = 0; empty when there are none.
    // Readers store a blank as the lowest real height of its plane; the
    // threshold step never counts one as part of an object.
    std::vector<unsigned char> blank_mask;
    // A mask of another lattice (left by a resize) marks nothing.
    bool isBlank(int x, int y) const
    {
        const std::size_t nx = num_x > 0 ? static_cast<std::size_t>(num_x) : 0;
        const std::size_t ny = num_y > 0 ? static_cast<std::size_t>(num_y) : 0;
        const std::size_t at = static_cast<std::size_t>(x) + nx * static_cast<std::size_t>(y);
        return blank_mask.size() == nx * ny && blank_mask[at] != 0;
    }
    std::size_t blankCount() const;

private:
    BCPlane* appendPlane(BCPlane* plane);

    ValueBlock spare_values_;  // of the last retired plane
    readerkit::Messages printing_;
    readerkit::Messages* messages_ = nullptr;
};

// Where a plane's readers and writers send their messages: its grid's sink,
// or (a plane outside any grid) one that prints at once.
readerkit::Messages& messagesOf(BCPlane& plane);

// Raster image import through the image library: 0 on success, -1 on failure.
int readFileMagick(const char* path, const char* name, BCGrid* grid);

#endif
