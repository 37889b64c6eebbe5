/*
 * Stores a plane's samples in a block padded to powers of two, with the data in the middle, and
 * tracks their range, the rectangle changed since the last reset and, for timed planes, two
 * timestamp tables. Constructing or resizing a plane first asks the innermost LatticeReserve
 * whether the lattice fits, then allocates. Writes only mark the range stale; minValue or maxValue
 * rescans when next asked. Copying is split: the base constructor copies the state, and the
 * derived class must copy the samples.
 */
#include "BCPlane.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>

#include "BCGrid.h"
#include "ReaderKit.h"

namespace {

void (*allocation_failure_handler)() = nullptr;

// The reserve of the innermost LatticeReserve alive on this thread.
thread_local LatticeReserve* current_reserve = nullptr;

// Ends the plane's construction: the program's handler, else std::bad_alloc.
[[noreturn]] void samplesNotAllocated()
{
    // The handler may return; the throw below then still ends the construction.
    if (allocation_failure_handler != nullptr) allocation_failure_handler();
    throw std::bad_alloc();
}

// A field of /proc/meminfo in bytes; false when it cannot be read.
bool meminfoBytes(const char* field, std::size_t& bytes)
{
    std::ifstream in("/proc/meminfo");
    std::string name;
    unsigned long long kib = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        // The name is read up to white space, so the caller must pass the field with its colon, as
        // in "MemAvailable:".
        if (fields >> name >> kib && name == field) {
            bytes = static_cast<std::size_t>(kib) * 1024u;
            return true;
        }
    }
    return false;
}

std::string gibText(double bytes)
{
    char text[32];
    snprintf(text, sizeof text, "%.1f GiB", bytes / 1073741824.0);
    return text;
}

}  // namespace

void setPlaneAllocationFailureHandler(void (*handler)()) { allocation_failure_handler = handler; }

MemoryRoom memoryRoom()
{
    MemoryRoom room;
    std::size_t bytes = 0;
    if (meminfoBytes("MemAvailable:", bytes)) room.resident = bytes;
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        // The address space in use: the first field of statm, in pages.
        std::size_t used_pages = 0;
        std::ifstream statm("/proc/self/statm");
        const long page = sysconf(_SC_PAGESIZE);
        if (statm >> used_pages && page > 0) {
            const std::size_t used = used_pages * static_cast<std::size_t>(page);
            // The subtraction is unsigned and would wrap to a huge room if more than the limit
            // were in use.
            room.address = limit.rlim_cur > used ? static_cast<std::size_t>(limit.rlim_cur - used) : 0;
        }
    }
    return room;
}

std::string latticeMemoryProblem(int nx, int ny, int planes, const MemoryRoom& room)
{
    nx = std::max(nx, 0);
    ny = std::max(ny, 0);
    planes = std::max(planes, 1);
    // The products are formed in double, since large lattices would overflow int.
    const double per_plane = static_cast<double>(planes) * sizeof(float);
    // Physical memory is judged by the samples alone and address space by the padded block. One
    // plane of 1025 x 1025 needs 4,202,500 bytes resident, but 2048 x 2048 x 4 = 16,777,216 bytes
    // of address space.
    const double resident = static_cast<double>(nx) * ny * per_plane;
    const double address = static_cast<double>(paddedSize(nx)) * paddedSize(ny) * per_plane;
    double needed = 0.0, available = 0.0;
    // SIZE_MAX stands for a figure that is not known, which rules nothing out. The resident
    // shortage is reported first when both fall short.
    if (room.resident != SIZE_MAX && resident > static_cast<double>(room.resident)) {
        needed = resident;
        available = static_cast<double>(room.resident);
    } else if (room.address != SIZE_MAX && address > static_cast<double>(room.address)) {
        needed = address;
        available = static_cast<double>(room.address);
    } else {
        return std::string();
    }
    return std::to_string(nx) + " x " + std::to_string(ny) + " samples need " + gibText(needed) + " for " +
           std::to_string(planes) + (planes == 1 ? " plane" : " planes") + ", more than the " + gibText(available) +
           " available";
}

// Reserves nest: each remembers the one it hides and puts it back when destroyed, so they must end
// in the reverse order of their construction, on the same thread.
LatticeReserve::LatticeReserve(int planes) : planes_(planes), outer_(current_reserve) { current_reserve = this; }

LatticeReserve::~LatticeReserve() { current_reserve = outer_; }

void LatticeReserve::check(int nx, int ny)
{
    LatticeReserve* reserve = current_reserve;
    if (reserve == nullptr) return;
    const std::pair<int, int> lattice(nx, ny);
    // One check speaks for all planes_ planes of a lattice. Repeating it after some of them were
    // allocated would ask for their memory a second time, out of what is left.
    if (std::find(reserve->checked_.begin(), reserve->checked_.end(), lattice) != reserve->checked_.end()) return;
    // Small lattices cannot fail the check in any useful way; they skip the
    // look at the system's figures.
    constexpr double kCheckedBytes = 16.0 * 1048576.0;
    // The limit itself is checked: one plane of 2048 x 2048 floats is exactly 16 MiB, while 1024 x
    // 2048 is 8 MiB and skips the look.
    if (static_cast<double>(paddedSize(nx)) * paddedSize(ny) * reserve->planes_ * sizeof(float) >= kCheckedBytes) {
        const std::string problem = latticeMemoryProblem(nx, ny, reserve->planes_, memoryRoom());
        if (!problem.empty()) throw LatticeTooLarge(problem);
    }
    // Reached only when the lattice passed or was small; one that threw is not recorded and is
    // checked again next time.
    reserve->checked_.push_back(lattice);
}

// The smallest power of two not below n: 512 stays 512, 513 gives 1024, and 0 gives 1. n must not
// exceed 2^30, the largest power of two an int holds.
int paddedSize(int n)
{
    int size = 1;
    while (size < n) size <<= 1;
    return size;
}

// Plane and grid can differ in size, for example while the grid is being resized, so loops run
// over the part both have.
void BCPlane::loopBounds(int& nx, int& ny) const
{
    nx = num_x;
    ny = num_y;
    if (grid != nullptr) {
        nx = std::min<int>(nx, grid->num_x);
        ny = std::min<int>(ny, grid->num_y);
    }
}

bool BCPlane::allocateValues(int nx, int ny)
{
    const int w = paddedSize(nx);
    const int h = paddedSize(ny);
    const int y_low = (h - ny) / 2;
    // Huge pages go over the data rows only when writing the samples touches
    // every 4 KiB page there anyway: when neither padding column reaches a
    // whole page (a wider one is left on untouched small pages).
    constexpr int kFloatsPerPage = 4096 / sizeof(float);
    const std::size_t row = static_cast<std::size_t>(w);
    // The odd column goes to the high side, so this is the wider padding. For nx = 2050, w is 4096
    // and the 2046 spare columns split 1023 + 1023, below the 1024 floats of a page: dense. For nx
    // = 2049 they split 1023 + 1024: not dense.
    const int wider_padding = (w - nx) - (w - nx) / 2;
    const bool dense = wider_padding < kFloatsPerPage;
    const std::size_t dense_begin = dense ? row * static_cast<std::size_t>(y_low) : 0;
    const std::size_t dense_end = dense ? row * static_cast<std::size_t>(y_low + ny) : 0;
    // The counts and paddings below change only after success; a caller that goes on after a
    // failure must set the counts itself, as setGridSize does.
    if (!values_.allocate(row * static_cast<std::size_t>(h), dense_begin, dense_end)) return false;
    num_x = nx;
    num_y = ny;
    pad_x_low = (w - nx) / 2;
    pad_x_high = w - pad_x_low - nx;
    pad_y_low = y_low;
    pad_y_high = h - pad_y_low - ny;
    return true;
}

BCPlane::BCPlane(const std::string& name, const std::string& units, int nx, int ny, int timed)
    : is_timed(timed), name_(name), units_(units)
{
    if (nx < 0) nx = 0;
    if (ny < 0) ny = 0;
    // Comes before the allocation, so that a lattice too large for the reserve throws
    // LatticeTooLarge with its figures instead of ending in the failure handler.
    LatticeReserve::check(nx, ny);
    if (!allocateValues(nx, ny)) samplesNotAllocated();
}

// Allocates the source's lattice but copies no samples; the derived copy constructors do that.
BCPlane::BCPlane(const BCPlane& source) : grid(source.grid), is_timed(source.is_timed), name_(source.name_)
{
    if (!allocateValues(source.num_x, source.num_y)) samplesNotAllocated();
    copyStateFrom(source);
}

void BCPlane::copyStateFrom(const BCPlane& source)
{
    // Name, lattice and samples are deliberately not touched: BCGrid::recyclePlaneAsCopy relies on
    // the plane keeping them.
    units_ = source.units_;
    min_value = source.min_value;
    max_value = source.max_value;
    recorded_min = source.recorded_min;
    recorded_max = source.recorded_max;
    scale = source.scale;
    display_scale = source.display_scale;
    channel_title.clear();  // a copy is no channel of the file, as its name says
    // The range copied above is provisional: the next minValue or maxValue scans this plane's own
    // samples.
    minmax_stale = 1;
    modified = 1;
    copyChangedRect(source);
}

BCPlane::~BCPlane() = default;

bool BCPlane::adoptValues(ValueBlock&& block)
{
    const std::size_t row = static_cast<std::size_t>(stride());
    const std::size_t rows = static_cast<std::size_t>(paddedHeight());
    // Only the totals are compared, so a 512 x 1024 block suits a 1024 x 512 layout. A refused
    // block is not moved from and stays with the caller.
    if (!block || block.size() != row * rows) return false;
    // The block's earlier data may lie where this plane has padding, so the call gets this plane's
    // own data rectangle.
    block.zeroOutside(row, rows, static_cast<std::size_t>(pad_x_low), static_cast<std::size_t>(pad_x_low + num_x),
                      static_cast<std::size_t>(pad_y_low), static_cast<std::size_t>(pad_y_low + num_y));
    values_ = std::move(block);
    return true;
}

void BCPlane::resetChangedRect() { changed_min_x = changed_max_x = changed_min_y = changed_max_y = -1; }

void BCPlane::shapeTimestamps(int nx, int ny)
{
    sec.reshape(nx, ny);
    usec.reshape(nx, ny);
}

void BCPlane::copyChangedRect(const BCPlane& source)
{
    // A -1 in any bound means that no rectangle is recorded, so only a complete one is copied.
    const bool traced = source.changed_min_x != -1 && source.changed_max_x != -1 && source.changed_min_y != -1 &&
                        source.changed_max_y != -1;
    if (traced) {
        changed_min_x = source.changed_min_x;
        changed_max_x = source.changed_max_x;
        changed_min_y = source.changed_min_y;
        changed_max_y = source.changed_max_y;
    } else {
        resetChangedRect();
    }
}

void BCPlane::copySamples(const BCPlane& source)
{
    // Row by row: both planes share one padded layout, and the copy's own
    // per-sample writes would leave nothing that copyChangedRect keeps.
    int nx, ny;
    source.loopBounds(nx, ny);
    // The destination must have the source's lattice. Samples outside the source's loop bounds are
    // not written.
    for (int y = 0; y < ny; ++y) std::copy_n(source.values() + source.index(0, y), nx, values() + index(0, y));
    minmax_stale = 1;
    modified = 1;
}

void BCPlane::setValue(int x, int y, float v)
{
    values_.data()[index(x, y)] = v;
    minmax_stale = 1;
    modified = 1;
    const int16_t sx = static_cast<int16_t>(x);
    const int16_t sy = static_cast<int16_t>(y);
    // The rectangle grows to take in the sample, and -1 means none yet. Writes at (5, 7) and (2,
    // 9) leave x 2..5 and y 7..9.
    if (changed_min_x == -1 || changed_min_x > sx) changed_min_x = sx;
    if (changed_max_x == -1 || changed_max_x < sx) changed_max_x = sx;
    if (changed_min_y == -1 || changed_min_y > sy) changed_min_y = sy;
    if (changed_max_y == -1 || changed_max_y < sy) changed_max_y = sy;
}

// Does setValue's bookkeeping once for a whole block whose samples were written directly. The
// corners are inclusive, and an empty block marks nothing.
void BCPlane::markWritten(int x0, int y0, int x1, int y1)
{
    if (x1 < x0 || y1 < y0) return;
    minmax_stale = 1;
    modified = 1;
    const int16_t lo_x = static_cast<int16_t>(x0), hi_x = static_cast<int16_t>(x1);
    const int16_t lo_y = static_cast<int16_t>(y0), hi_y = static_cast<int16_t>(y1);
    if (changed_min_x == -1 || changed_min_x > lo_x) changed_min_x = lo_x;
    if (changed_max_x == -1 || changed_max_x < hi_x) changed_max_x = hi_x;
    if (changed_min_y == -1 || changed_min_y > lo_y) changed_min_y = lo_y;
    if (changed_max_y == -1 || changed_max_y < hi_y) changed_max_y = hi_y;
}

void BCPlane::setRow(int x0, int y, const float* samples, int count, bool zero_times)
{
    if (count <= 0) return;
    std::copy_n(samples, count, values() + index(x0, y));
    markWritten(x0, y, x0 + count - 1, y);
    // Without stored tables the times read 0 already, so the loop is skipped.
    if (zero_times && (sec.stored() || usec.stored()))
        for (int x = x0; x < x0 + count; ++x) setTime(x, y, 0, 0);
}

int BCPlane::clear()
{
    int nx, ny;
    loopBounds(nx, ny);
    for (int x = 0; x < nx; ++x)
        for (int y = 0; y < ny; ++y) setValue(x, y, 0.0f);
    // The setValue calls have just marked the whole area as changed; this drops the rectangle
    // again, while modified stays set.
    resetChangedRect();
    return 0;
}

void BCPlane::scanMinMax(bool skip_untimed)
{
    int nx, ny;
    loopBounds(nx, ny);
    // The bounds start inverted so that the first ordinary sample replaces both. They stay at 1e33
    // and -1e33 when no sample is counted, as on an empty plane.
    min_value = 1e33;
    max_value = -1e33;
    if (skip_untimed && !sec.stored()) return;  // every timestamp reads 0
    for (int x = 0; x < nx; ++x) {
        for (int y = 0; y < ny; ++y) {
            if (skip_untimed && (sec[x][y] == 0 || usec[x][y] == 0)) continue;
            const double v = value(x, y);
            if (!(v >= min_value)) min_value = v;
            if (v > max_value) max_value = v;
        }
    }
}

void BCPlane::computeMinMax() { scanMinMax(false); }

double BCPlane::minValue()
{
    // One scan fills both bounds, so a maxValue call right after this one costs nothing.
    if (minmax_stale) {
        scanMinMax(false);
        minmax_stale = 0;
    }
    return min_value;
}

double BCPlane::maxValue()
{
    if (minmax_stale) {
        scanMinMax(false);
        minmax_stale = 0;
    }
    return max_value;
}

int BCPlane::setGridSize(int nx, int ny)
{
    // An unchanged lattice keeps its samples; any other size discards them, as nothing is
    // resampled.
    if (nx == num_x && ny == num_y) return 0;
    if (nx < 0) nx = 0;
    if (ny < 0) ny = 0;
    // May throw, and so stands before the first change: the plane is then still whole.
    LatticeReserve::check(nx, ny);
    resetChangedRect();
    // Freed before the new block is requested, so that the two never take up memory together.
    values_.release();
    const bool ok = allocateValues(nx, ny);
    // After a failed allocation the tables shrink to 0 x 0, in step with the counts set below.
    if (is_timed) shapeTimestamps(ok ? nx : 0, ok ? ny : 0);
    if (!ok) {
        readerkit::say("BCPlane::setGridSize, out of memory.\n");
        num_x = 0;
        num_y = 0;
        return -1;
    }
    return 0;
}

CPlane::CPlane(const std::string& name, const std::string& units, int nx, int ny) : BCPlane(name, units, nx, ny, 0) {}

CPlane::CPlane(const CPlane& source) : BCPlane(source) { copySamples(source); }

void CPlane::setTime(int, int, long, long) {}

CTimedPlane::CTimedPlane(const std::string& name, const std::string& units, int nx, int ny)
    : BCPlane(name, units, nx, ny, 1)
{
    // Uses the members, not the arguments, because the base constructor has raised negative counts
    // to 0.
    shapeTimestamps(num_x, num_y);
    // The value array is already zero, padding included: each sample's
    // setValue(x, y, 0) would leave only the changed rectangle, reset below.
    resetChangedRect();
}

CTimedPlane::CTimedPlane(const CTimedPlane& source) : BCPlane(source)
{
    // The base constructor copies no timestamps, so the tables need their shape before copyFrom
    // fills them.
    shapeTimestamps(num_x, num_y);
    copySamples(source);
    int nx, ny;
    source.loopBounds(nx, ny);
    if (!sec.copyFrom(source.sec, nx, ny) || !usec.copyFrom(source.usec, nx, ny)) samplesNotAllocated();
}

int CTimedPlane::clear()
{
    BCPlane::clear();
    sec.clear();
    usec.clear();
    return 0;
}

// A zero time is dropped while there are no tables, but stored once they exist, so that it can
// overwrite an earlier time.
void CTimedPlane::setTime(int x, int y, long sec_value, long usec_value)
{
    // Both tables come into being together, at the first non-zero time.
    if (sec_value == 0 && usec_value == 0 && !sec.stored()) return;
    if (!sec.materialise() || !usec.materialise()) samplesNotAllocated();
    sec.set(x, y, static_cast<int32_t>(sec_value));
    usec.set(x, y, static_cast<int32_t>(usec_value));
}

// Leaves out samples without a time, unlike the scan that minValue and maxValue run when the range
// is stale, which counts them all.
void CTimedPlane::computeMinMax() { scanMinMax(true); }
