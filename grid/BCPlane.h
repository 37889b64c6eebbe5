// Planes of a height grid: one 32-bit float per lattice point, kept in a padded
// power-of-two array that the analysis and drawing code index directly.
//
// Padded layout: W = smallest power of two >= num_x (1 below 2), H likewise for
// num_y; the data block is centred, the odd padding cell on the high side.
// Sample (x, y) lives at pad_x_low + x + W * (pad_y_low + y); y = 0 is the
// lowest-addressed data row. Heights in `units` are value * scale.
#ifndef ORVISK_GRID_BCPLANE_H
#define ORVISK_GRID_BCPLANE_H

#include <cstdint>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "PlaneStorage.h"

class BCGrid;

// Vendor header records, defined by their format units.
struct NanoscopeImageHeader;
struct HamburgHeader;
struct NanotecHeader;

class BCPlane {
public:
    virtual ~BCPlane();

    // Virtual operations, in the order the data model fixes.
    virtual int clear();
    virtual void setTime(int x, int y, long sec_value, long usec_value) = 0;
    virtual void setValue(int x, int y, float value);
    virtual void computeMinMax();

    float value(int x, int y) const { return values_.data()[index(x, y)]; }
    double scaledValue(int x, int y) const { return value(x, y) * scale; }
    double minValue();
    double maxValue();

    const std::string& name() const { return name_; }
    const std::string& units() const { return units_; }
    void setName(const std::string& name) { name_ = name; }
    void setUnits(const std::string& units) { units_ = units; }

    int setGridSize(int nx, int ny);
    // The lattice a whole-plane loop (and a reader) walks: the owning grid's,
    // never past the plane's own array (a failed resize leaves it smaller);
    // a plane without a grid walks its own.
    void loopBounds(int& nx, int& ny) const;

    // Direct access to the padded array for bulk readers and writers.
    int stride() const { return pad_x_low + num_x + pad_x_high; }
    int paddedHeight() const { return pad_y_low + num_y + pad_y_high; }
    std::size_t index(int x, int y) const
    {
        return static_cast<std::size_t>(pad_x_low + x) +
               static_cast<std::size_t>(stride()) * static_cast<std::size_t>(pad_y_low + y);
    }
    float* values() { return values_.data(); }
    const float* values() const { return values_.data(); }

    // Bulk writes that leave the same state (changed rectangle, stale min/max,
    // modified flag) as one setValue per sample of the given rectangle.
    void markWritten(int x0, int y0, int x1, int y1);
    // Stores `count` samples into row y from column x0 on, leaving what as
    // many setValue calls would; with zero_times also what their
    // setTime(x, y, 0, 0) calls would (nothing while no time is set).
    void setRow(int x0, int y, const float* samples, int count, bool zero_times = false);
    void resetChangedRect();

    // Gives this plane everything a copy of `source` takes apart from the
    // samples, the name, the lattice, the owning grid and the list link:
    // units, extremes, recorded range, scale and display scale, the changed
    // rectangle, and the stale and modified flags of freshly copied samples;
    // its channel title is cleared (a copy is no channel of the file). The copy
    // constructor takes these through the same call.
    void copyStateFrom(const BCPlane& source);

    // Hands the sample block over; the plane is left without samples and is
    // to be deleted next.
    ValueBlock releaseValues() { return std::move(values_); }
    // Takes `block`, the samples of another plane of the same padded layout,
    // in place of this plane's own: the padding is zeroed, the data samples
    // keep the other plane's values until written. False (nothing changed)
    // when the sizes differ.
    bool adoptValues(ValueBlock&& block);

    // Native grid formats (one plane per file).
    int readTextFile(FILE* file);
    int readBinaryFile(FILE* file);
    int readKVLAFile(FILE* file);
    int readKVLBFile(FILE* file);
    int writeKVLAFile(FILE* file);
    int writeBinaryFile(FILE* file);

    // Vendor formats; each is defined in its format's unit.
    int readBinaryNanoscopeFile(FILE* file, const NanoscopeImageHeader& header);
    int readAsciiNanoscopeFile(FILE* file, const NanoscopeImageHeader& header);
    int readNanoscopeFileWithoutHeader(FILE* file);
    int readSPIPFile(FILE* file, double nm_per_count, int byte_order);
    int readAsciiRHKFile(FILE* file, double z_offset_nm, double z_scale_pm);
    int readHamburgFile(FILE* file, const HamburgHeader& header);
    int readNanotecFile(FILE* file, const NanotecHeader& header);

    BCGrid* grid = nullptr;
    int is_timed = 0;
    double min_value = 0.0;
    double max_value = 0.0;
    double recorded_min = -1000000.0;
    double recorded_max = 1000000.0;
    double scale = 1.0;
    // The factor a surface view would stretch a layer that is not in nm by, so
    // its value range spans a tenth of the scan width. Only drawing may use
    // it: the layer's values, in its own unit, are value * scale.
    double display_scale = 1.0;
    // The channel's own name in a file whose planes are named otherwise
    // ("Height Sensor" for "scan.001 layer 2"); empty when the name says it.
    std::string channel_title;
    BCPlane* next = nullptr;
    int num_x = 0;
    int num_y = 0;
    int pad_x_low = 0;
    int pad_x_high = 0;
    int pad_y_low = 0;
    int pad_y_high = 0;
    int16_t changed_min_x = -1;
    int16_t changed_max_x = -1;
    int16_t changed_min_y = -1;
    int16_t changed_max_y = -1;
    // Timestamps of a CTimedPlane, read as sec[x][y] and usec[x][y] (0 where
    // none was set); of size 0 x 0 in a CPlane. Written through setTime.
    SampleTimes sec;
    SampleTimes usec;
    int minmax_stale = 1;
    int modified = 1;

protected:
    BCPlane(const std::string& name, const std::string& units, int nx, int ny, int timed);
    BCPlane(const BCPlane& source);
    BCPlane& operator=(const BCPlane&) = delete;

    // Scan of minValue/maxValue; skip_untimed leaves out samples whose
    // timestamp is zero (the timed form of computeMinMax).
    void scanMinMax(bool skip_untimed);
    bool allocateValues(int nx, int ny);
    // nx columns of ny zero timestamps each, for sec and usec (no memory
    // is taken before the first non-zero time).
    void shapeTimestamps(int nx, int ny);
    // The samples of the source's lattice (the copy constructors' step after
    // copyStateFrom); the source's changed rectangle, or none.
    void copySamples(const BCPlane& source);
    void copyChangedRect(const BCPlane& source);

private:
    std::string name_;
    std::string units_;
    ValueBlock values_;
};

class CPlane : public BCPlane {
public:
    CPlane(const std::string& name, const std::string& units, int nx, int ny);
    CPlane(const CPlane& source);
    void setTime(int x, int y, long sec_value, long usec_value) override;
};

class CTimedPlane : public BCPlane {
public:
    CTimedPlane(const std::string& name, const std::string& units, int nx, int ny);
    CTimedPlane(const CTimedPlane& source);
    int clear() override;
    void setTime(int x, int y, long sec_value, long usec_value) override;
    void computeMinMax() override;
};

// Padded extent of a lattice side: smallest power of two >= n, 1 below 2.
int paddedSize(int n);

// Samples that cannot be had. A plane whose value array (or timestamp table)
// cannot be allocated throws std::bad_alloc, so that a caller fails the one
// file it reads or analyses and goes on. A program that cannot go on without
// the plane installs a handler that reports and ends the program; the plane
// throws only when the handler returns. Set before any plane is made.
void setPlaneAllocationFailureHandler(void (*handler)());

// What this process can still allocate: the memory the system has available
// (pages the planes touch) and the room left under the address-space limit
// (whole padded planes count there); SIZE_MAX where nothing is known.
struct MemoryRoom {
    std::size_t resident = SIZE_MAX;
    std::size_t address = SIZE_MAX;
};
MemoryRoom memoryRoom();

// A lattice whose planes would not fit in memory, refused before its first
// plane is allocated. what() is one line without the newline, e.g. "32767 x
// 32767 samples need 36.0 GiB for 9 planes, more than the 1.2 GiB available".
class LatticeTooLarge : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The one-line reason why `planes` planes of nx x ny samples (4 bytes each,
// padded in the address space) do not fit in `room`; empty when they fit.
std::string latticeMemoryProblem(int nx, int ny, int planes, const MemoryRoom& room);

// Room for the planes of an analysis. While a reserve lives on a thread, the
// first plane of every lattice made on that thread checks up front that the
// given number of planes of that lattice fits in memoryRoom(), and
// throws LatticeTooLarge when they do not. Readers allocate the plane from
// the header, so a file is refused before its samples are read.
class LatticeReserve {
public:
    explicit LatticeReserve(int planes);
    ~LatticeReserve();
    LatticeReserve(const LatticeReserve&) = delete;
    LatticeReserve& operator=(const LatticeReserve&) = delete;

    // Throws LatticeTooLarge when the thread's reserve refuses the lattice.
    static void check(int nx, int ny);

private:
    int planes_;
    std::vector<std::pair<int, int>> checked_;
    LatticeReserve* outer_;
};

#endif
