// The four plain grid formats: "DSAA" (text), "DSBB" (binary), and the native
// "KVLA" (text, one "sec usec value" line per sample, also written) and "KVLB"
// (binary, 24-byte records: value, sec, usec, colorparam).
//
// Byte order little-endian, counts int16, extents and values double (a "DSBB"
// file of exactly 56 + 4 * nx * ny bytes carries 4-byte floats, as other
// software writes it). Samples run row by row from y = 0, x fastest; sample
// (x, y) of the file becomes value(x, y). Extents are node centres. Every plane
// is a CTimedPlane in "nm" named after the file's base name; timestamps and
// colour parameters in the file are not kept.
#include <cstdio>
#include <cstring>
#include <vector>

#include "BCGrid.h"
#include "ReadChecks.h"

namespace {

// The messages of one format, in the order its reader meets them.
struct NativeMessages {
    const char* counts_x;  // text formats: one message for both counts
    const char* counts_y;
    const char* min_x;  // text formats: one message for the x extent
    const char* max_x;
    const char* min_y;  // text formats: one message for the y extent
    const char* max_y;
    const char* bad_counts;  // grid side: a count outside 0..32767
    const char* too_short;   // grid side, before any plane is sized
    const char* trailing;
};

const NativeMessages kTextMessages = {
    "BCGrid::readTextFile: Could not read num_x and num_y!", nullptr,
    "BCGrid::readTextFile: Could not read min/max x!", nullptr,
    "BCGrid::readTextFile: Could not read min/max y!", nullptr,
    "BCGrid::readTextFile: Bad sample counts %d x %d!\n",
    "BCGrid::readTextFile: File too short for its %d x %d samples!\n",
    "BCGrid::readTextFile: WARNING: Not at file end upon completion!",
};
const NativeMessages kKVLAMessages = {
    "BCGrid::readKVLAFile: Could not read num_x and num_y", nullptr,
    "BCGrid::readKVLAFile: Could not read min/max x", nullptr,
    "BCGrid::readKVLAFile: Could not read min/max y", nullptr,
    "BCGrid::readKVLAFile: Bad sample counts %d x %d!\n",
    "BCGrid::readKVLAFile: File too short for its %d x %d samples!\n",
    "BCGrid::readKVLAFile: WARNING: Not at file end upon completion!",
};
const NativeMessages kBinaryMessages = {
    "BCGrid::readBinaryFile: Could not read num_x!", "BCGrid::readBinaryFile: Could not read num_y!",
    "BCGrid::readBinaryFile: Could not read min_x!", "BCGrid::readBinaryFile: Could not read max_x!",
    "BCGrid::readBinaryFile: Could not read min_y!", "BCGrid::readBinaryFile: Could not read max_y!",
    "BCGrid::readBinaryFile: Bad sample counts %d x %d!\n",
    "BCGrid::readBinaryFile: File too short for its %d x %d samples!\n",
    "BCGrid::readBinaryFile: WARNING: Not at file end upon completion!",
};
const NativeMessages kKVLBMessages = {
    "BCGrid::readKVLBFile: Could not read num_x!", "BCGrid::readKVLBFile: Could not read num_y!",
    "BCGrid::readKVLBFile: Could not read min_x!", "BCGrid::readKVLBFile: Could not read max_x!",
    "BCGrid::readKVLBFile: Could not read min_y!", "BCGrid::readKVLBFile: Could not read max_y",
    "BCGrid::readKVLBFile: Bad sample counts %d x %d!\n",
    "BCGrid::readKVLBFile: File too short for its %d x %d samples!\n",
    "BCGrid::readKVLBFile: WARNING: Not at file end upon completion!",
};

constexpr long kBinaryHeaderRest = 48;  // extents and value range behind the counts
constexpr long kKVLBRecord = 24;
constexpr long kMinTextSample = 2;      // a digit and a separator

void printPosition(int x, int y) { fprintf(stderr, "   x: %d  y: %d\n", x, y); }

// Counts are 16-bit signed in every format; a text header with a count outside
// 0..32767, or a negative binary count, describes no grid.
bool countsUsable(long nx, long ny, const char* bad_counts_message)
{
    if (readcheck::sideInRange(nx, 0) && readcheck::sideInRange(ny, 0)) return true;
    fprintf(stderr, bad_counts_message, static_cast<int>(nx), static_cast<int>(ny));
    return false;
}

// Grid-side steps 2..5 shared by the four readers, after the counts are read
// and checked: resize the existing planes, read the extents, add the plane and
// let the plane side read it, then look for trailing data.
template <typename ReadExtents, typename ReadPlane, typename HasMore>
int finishGridRead(BCGrid& grid, int nx, int ny, const char* name, const NativeMessages& messages,
                   ReadExtents read_extents, ReadPlane read_plane, HasMore has_more)
{
    grid.num_x = static_cast<int16_t>(nx);
    grid.num_y = static_cast<int16_t>(ny);
    for (BCPlane* plane = grid.planes; plane != nullptr; plane = plane->next)
        if (plane->setGridSize(nx, ny) != 0) break;
    if (!read_extents()) return -1;
    BCPlane* plane = grid.addNewPlane(name, "nm", 1);
    if (read_plane(*plane) == -1) return -1;
    if (has_more()) perror(messages.trailing);
    return 0;
}

bool scanTextCounts(FILE* file, const NativeMessages& messages, long& nx, long& ny)
{
    int x = 0, y = 0;
    if (fscanf(file, "%d %d", &x, &y) != 2) {
        perror(messages.counts_x);
        return false;
    }
    nx = x;
    ny = y;
    return true;
}

bool scanTextExtents(FILE* file, BCGrid& grid, const NativeMessages& messages)
{
    if (fscanf(file, "%lf %lf", &grid.min_x, &grid.max_x) != 2) {
        perror(messages.min_x);
        return false;
    }
    if (fscanf(file, "%lf %lf", &grid.min_y, &grid.max_y) != 2) {
        perror(messages.min_y);
        return false;
    }
    return true;
}

bool textHasMore(FILE* file)
{
    float extra;
    return fscanf(file, "%f", &extra) == 1;
}

bool binaryHasMore(FILE* file)
{
    unsigned char extra;
    return fread(&extra, 1, 1, file) == 1;
}

bool readBinaryCounts(FILE* file, const NativeMessages& messages, long& nx, long& ny)
{
    int16_t x, y;
    if (!readcheck::readI16LE(file, x)) {
        perror(messages.counts_x);
        return false;
    }
    if (!readcheck::readI16LE(file, y)) {
        perror(messages.counts_y);
        return false;
    }
    nx = x;
    ny = y;
    return true;
}

bool readBinaryExtents(FILE* file, BCGrid& grid, const NativeMessages& messages)
{
    if (!readcheck::readF64LE(file, grid.min_x)) return perror(messages.min_x), false;
    if (!readcheck::readF64LE(file, grid.max_x)) return perror(messages.max_x), false;
    if (!readcheck::readF64LE(file, grid.min_y)) return perror(messages.min_y), false;
    if (!readcheck::readF64LE(file, grid.max_y)) return perror(messages.max_y), false;
    return true;
}

// Tracks the data range as samples arrive: the first sets both ends.
struct RangeTracker {
    BCPlane& plane;
    bool first = true;
    void add(double v)
    {
        if (first || v < plane.min_value) plane.min_value = v;
        if (first || v > plane.max_value) plane.max_value = v;
        first = false;
    }
};

// Binary plane side: value range, then fixed-size records read in one block;
// a short block stores the complete records and reports the first missing one.
template <typename Decode>
int readBinaryPlane(BCPlane& plane, FILE* file, long record_size, const char* min_message,
                    const char* max_message, const char* value_message, Decode decode)
{
    if (!readcheck::readF64LE(file, plane.min_value)) return perror(min_message), -1;
    if (!readcheck::readF64LE(file, plane.max_value)) return perror(max_message), -1;
    const int nx = plane.grid->num_x, ny = plane.grid->num_y;
    const std::size_t count = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    std::vector<unsigned char> block(count * static_cast<std::size_t>(record_size));
    const std::size_t got = fread(block.data(), 1, block.size(), file) / static_cast<std::size_t>(record_size);
    RangeTracker range{plane};
    std::size_t k = 0;
    for (int y = 0; y < ny; ++y) {
        for (int x = 0; x < nx; ++x, ++k) {
            if (k >= got) {
                perror(value_message);
                printPosition(x, y);
                return -1;
            }
            const double v = decode(&block[k * static_cast<std::size_t>(record_size)]);
            range.add(v);
            plane.setValue(x, y, static_cast<float>(v));
            plane.setTime(x, y, 0, 0);
        }
    }
    return 0;
}

double decodeDouble(const unsigned char* p) { return readcheck::getF64LE(p); }
double decodeFloat(const unsigned char* p) { return readcheck::getF32LE(p); }

}  // namespace

// ---------------------------------------------------------------- grid side

int BCGrid::readTextFile(FILE* file, const char* name)
{
    long nx, ny;
    if (!scanTextCounts(file, kTextMessages, nx, ny)) return -1;
    if (!countsUsable(nx, ny, kTextMessages.bad_counts)) return -1;
    if (!readcheck::samplesFit(nx, ny, kMinTextSample, readcheck::remainingBytes(file))) {
        fprintf(stderr, kTextMessages.too_short, static_cast<int>(nx), static_cast<int>(ny));
        return -1;
    }
    return finishGridRead(
        *this, static_cast<int>(nx), static_cast<int>(ny), name, kTextMessages,
        [&] { return scanTextExtents(file, *this, kTextMessages); },
        [&](BCPlane& plane) { return plane.readTextFile(file); }, [&] { return textHasMore(file); });
}

int BCGrid::readKVLAFile(FILE* file, const char* name)
{
    long nx, ny;
    if (!scanTextCounts(file, kKVLAMessages, nx, ny)) return -1;
    if (!countsUsable(nx, ny, kKVLAMessages.bad_counts)) return -1;
    // A sample line holds at least "0 0 0" and its line end.
    if (!readcheck::samplesFit(nx, ny, 6, readcheck::remainingBytes(file))) {
        fprintf(stderr, kKVLAMessages.too_short, static_cast<int>(nx), static_cast<int>(ny));
        return -1;
    }
    return finishGridRead(
        *this, static_cast<int>(nx), static_cast<int>(ny), name, kKVLAMessages,
        [&] { return scanTextExtents(file, *this, kKVLAMessages); },
        [&](BCPlane& plane) { return plane.readKVLAFile(file); }, [&] { return textHasMore(file); });
}

int BCGrid::readBinaryFile(FILE* file, const char* name)
{
    long nx, ny;
    if (!readBinaryCounts(file, kBinaryMessages, nx, ny)) return -1;
    if (!countsUsable(nx, ny, kBinaryMessages.bad_counts)) return -1;
    const long available = readcheck::remainingBytes(file);
    if (available >= kBinaryHeaderRest &&
        !readcheck::samplesFit(nx, ny, 4, available - kBinaryHeaderRest)) {
        fprintf(stderr, kBinaryMessages.too_short, static_cast<int>(nx), static_cast<int>(ny));
        return -1;
    }
    return finishGridRead(
        *this, static_cast<int>(nx), static_cast<int>(ny), name, kBinaryMessages,
        [&] { return readBinaryExtents(file, *this, kBinaryMessages); },
        [&](BCPlane& plane) { return plane.readBinaryFile(file); }, [&] { return binaryHasMore(file); });
}

int BCGrid::readKVLBFile(FILE* file, const char* name)
{
    long nx, ny;
    if (!readBinaryCounts(file, kKVLBMessages, nx, ny)) return -1;
    if (!countsUsable(nx, ny, kKVLBMessages.bad_counts)) return -1;
    const long available = readcheck::remainingBytes(file);
    if (available >= kBinaryHeaderRest &&
        !readcheck::samplesFit(nx, ny, kKVLBRecord, available - kBinaryHeaderRest)) {
        fprintf(stderr, kKVLBMessages.too_short, static_cast<int>(nx), static_cast<int>(ny));
        return -1;
    }
    return finishGridRead(
        *this, static_cast<int>(nx), static_cast<int>(ny), name, kKVLBMessages,
        [&] { return readBinaryExtents(file, *this, kKVLBMessages); },
        [&](BCPlane& plane) { return plane.readKVLBFile(file); }, [&] { return binaryHasMore(file); });
}

int BCGrid::writeKVLAFile(FILE* file, BCPlane* plane)
{
    if (fprintf(file, "KVLA\n") < 0) return perror("BCGrid::writeKVLAFile: Could not write first line"), -1;
    if (fprintf(file, "%d %d\n", num_x, num_y) < 0)
        return perror("BCGrid::writeKVLAFile: Could not write num_x and num_y"), -1;
    if (fprintf(file, "%f %f\n", min_x, max_x) < 0)
        return perror("BCGrid::writeKVLAFile: Could not write min/max x"), -1;
    if (fprintf(file, "%f %f\n", min_y, max_y) < 0)
        return perror("BCGrid::writeKVLAFile: Could not write min/max y"), -1;
    return plane->writeKVLAFile(file);
}

int BCGrid::writeBinaryFile(FILE* file, BCPlane* plane)
{
    unsigned char header[56];
    std::memcpy(header, "DSBB", 4);
    readcheck::putI16LE(header + 4, num_x);
    readcheck::putI16LE(header + 6, num_y);
    readcheck::putF64LE(header + 8, min_x);
    readcheck::putF64LE(header + 16, max_x);
    readcheck::putF64LE(header + 24, min_y);
    readcheck::putF64LE(header + 32, max_y);
    if (fwrite(header, 1, 40, file) != 40) return perror("BCGrid::writeBinaryFile: Could not write header"), -1;
    return plane->writeBinaryFile(file);
}

// --------------------------------------------------------------- plane side

int BCPlane::readTextFile(FILE* file)
{
    if (fscanf(file, "%lf %lf", &min_value, &max_value) != 2)
        return perror("CPlane::readTextFile: Could not get min/max value!"), -1;
    RangeTracker range{*this};
    for (int y = 0; y < grid->num_y; ++y) {
        for (int x = 0; x < grid->num_x; ++x) {
            double v;
            if (fscanf(file, "%lf", &v) != 1) {
                perror("CPlane::readTextFile: Could not read value!");
                printPosition(x, y);
                return -1;
            }
            range.add(v);
            setValue(x, y, static_cast<float>(v));
            setTime(x, y, 0, 0);
        }
    }
    return 0;
}

int BCPlane::readKVLAFile(FILE* file)
{
    if (fscanf(file, "%lf %lf\n\n", &min_value, &max_value) != 2)
        return perror("BCPlane::readKVLAFile: Could not get min/max value!"), -1;
    RangeTracker range{*this};
    for (int y = 0; y < grid->num_y; ++y) {
        for (int x = 0; x < grid->num_x; ++x) {
            long s, us;
            double v;
            if (fscanf(file, "%ld %ld %lf\n", &s, &us, &v) != 3) {
                perror("BCPlane::readKVLAFile: Could not read value!");
                printPosition(x, y);
                return -1;
            }
            range.add(v);
            setValue(x, y, static_cast<float>(v));
            setTime(x, y, 0, 0);
        }
    }
    return 0;
}

int BCPlane::readBinaryFile(FILE* file)
{
    // Samples are doubles, or 4-byte floats when exactly that many bytes remain.
    const long available = readcheck::remainingBytes(file);
    const long count = static_cast<long>(grid->num_x) * grid->num_y;
    const bool floats = count > 0 && available == 16 + 4 * count;
    return readBinaryPlane(*this, file, floats ? 4 : 8, "BCPlane::readBinaryFile: Could not get min_value!",
                           "BCPlane::readBinaryFile: Could not get max_value!",
                           "BCPlane::readBinaryFile: Could not read value!",
                           floats ? decodeFloat : decodeDouble);
}

int BCPlane::readKVLBFile(FILE* file)
{
    // A short record reports the field it stops in.
    const long available = readcheck::remainingBytes(file);
    const long count = static_cast<long>(grid->num_x) * grid->num_y;
    if (available >= 16 && available < 16 + kKVLBRecord * count) {
        const long into = (available - 16) % kKVLBRecord;
        const char* message = into < 8    ? "BCPlane::readKVLBFile: Could not read value!"
                              : into < 12  ? "BCPlane::readKVLBFile: Could not read sec!"
                              : into < 16  ? "BCPlane::readKVLBFile: Could not read usec!"
                                           : "BCPlane::readKVLBFile: Could not read colorparam!";
        return readBinaryPlane(*this, file, kKVLBRecord, "BCPlane::readKVLBFile: Could not get min_value!",
                               "BCPlane::readKVLBFile: Could not get max_value!", message, decodeDouble);
    }
    return readBinaryPlane(*this, file, kKVLBRecord, "BCPlane::readKVLBFile: Could not get min_value!",
                           "BCPlane::readKVLBFile: Could not get max_value!",
                           "BCPlane::readKVLBFile: Could not read value!", decodeDouble);
}

int BCPlane::writeKVLAFile(FILE* file)
{
    if (fprintf(file, "%f %f\n\n", min_value, max_value) < 0)
        return perror("BCPlane::writeKVLAFile: Could not write min/max value!"), -1;
    for (int y = 0; y < grid->num_y; ++y) {
        for (int x = 0; x < grid->num_x; ++x) {
            const long s = is_timed ? sec[x][y] : 0;
            const long us = is_timed ? usec[x][y] : 0;
            if (fprintf(file, "%ld %ld %f\n", s, us, static_cast<double>(value(x, y))) < 0) {
                perror("BCPlane::writeKVLAFile: Could not write value!");
                printPosition(x, y);
                return -1;
            }
        }
    }
    return 0;
}

int BCPlane::writeBinaryFile(FILE* file)
{
    const int nx = grid->num_x, ny = grid->num_y;
    std::vector<unsigned char> block(16 + 8 * static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny));
    readcheck::putF64LE(block.data(), minValue());
    readcheck::putF64LE(block.data() + 8, maxValue());
    std::size_t at = 16;
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x, at += 8) readcheck::putF64LE(&block[at], value(x, y));
    if (fwrite(block.data(), 1, block.size(), file) != block.size())
        return perror("BCPlane::writeBinaryFile: Could not write value!"), -1;
    return 0;
}
