// The four plain grid formats: "DSAA" (text), "DSBB" (binary), and the native
// "KVLA" (text, one "sec usec value" line per sample, also written) and "KVLB"
// (binary, 24-byte records: value, sec, usec, colorparam).
//
// Byte order little-endian, counts int16, extents and values double (a "DSBB"
// file of exactly 56 + 4 * nx * ny bytes carries 4-byte floats, as other
// software writes it). Samples run row by row from y = 0, x fastest; sample
// (x, y) of the file becomes value(x, y). Extents are node centres. Every plane
// is a CTimedPlane in "nm" named after the file's base name; timestamps and
// colour parameters in the file are not kept. In the two Surfer formats a
// sample of 1.70141e38 is blank: the grid's blank mask records it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "BCGrid.h"
#include "ReaderKit.h"

namespace {

// One format's layout facts and messages, in the order its reader meets them.
struct NativeFormat {
    bool text;
    long min_sample_bytes;  // the fewest bytes one sample can take in the file
    const char* counts_x;   // text formats: one message for both counts
    const char* counts_y;
    const char* min_x;  // text formats: one message for the x extent
    const char* max_x;
    const char* min_y;  // text formats: one message for the y extent
    const char* max_y;
    const char* min_value;  // text formats: one message for the value range
    const char* max_value;
    const char* value;       // a sample that cannot be read
    const char* bad_counts;  // a count outside 0..32767
    const char* too_short;   // the file cannot hold the samples it claims
    const char* trailing;
    bool surfer_blanks;  // Surfer's blank value marks samples without data
};

// Text samples: a digit and a separator ("DSAA"); "0 0 0" and a line end ("KVLA").
const NativeFormat kTextFormat = {
    true,
    2,
    "BCGrid::readTextFile: Could not read num_x and num_y!",
    nullptr,
    "BCGrid::readTextFile: Could not read min/max x!",
    nullptr,
    "BCGrid::readTextFile: Could not read min/max y!",
    nullptr,
    "CPlane::readTextFile: Could not get min/max value!",
    nullptr,
    "CPlane::readTextFile: Could not read value!",
    "BCGrid::readTextFile: Bad sample counts %d x %d!\n",
    "BCGrid::readTextFile: File too short for its %d x %d samples!\n",
    "BCGrid::readTextFile: WARNING: Not at file end upon completion!",
    true,
};
const NativeFormat kKVLAFormat = {
    true,
    6,
    "BCGrid::readKVLAFile: Could not read num_x and num_y",
    nullptr,
    "BCGrid::readKVLAFile: Could not read min/max x",
    nullptr,
    "BCGrid::readKVLAFile: Could not read min/max y",
    nullptr,
    "BCPlane::readKVLAFile: Could not get min/max value!",
    nullptr,
    "BCPlane::readKVLAFile: Could not read value!",
    "BCGrid::readKVLAFile: Bad sample counts %d x %d!\n",
    "BCGrid::readKVLAFile: File too short for its %d x %d samples!\n",
    "BCGrid::readKVLAFile: WARNING: Not at file end upon completion!",
    false,
};
// "DSBB" samples are doubles, or floats in grids written by other software.
const NativeFormat kBinaryFormat = {
    false,
    4,
    "BCGrid::readBinaryFile: Could not read num_x!",
    "BCGrid::readBinaryFile: Could not read num_y!",
    "BCGrid::readBinaryFile: Could not read min_x!",
    "BCGrid::readBinaryFile: Could not read max_x!",
    "BCGrid::readBinaryFile: Could not read min_y!",
    "BCGrid::readBinaryFile: Could not read max_y!",
    "BCPlane::readBinaryFile: Could not get min_value!",
    "BCPlane::readBinaryFile: Could not get max_value!",
    "BCPlane::readBinaryFile: Could not read value!",
    "BCGrid::readBinaryFile: Bad sample counts %d x %d!\n",
    "BCGrid::readBinaryFile: File too short for its %d x %d samples!\n",
    "BCGrid::readBinaryFile: WARNING: Not at file end upon completion!",
    true,
};
const NativeFormat kKVLBFormat = {
    false,
    24,
    "BCGrid::readKVLBFile: Could not read num_x!",
    "BCGrid::readKVLBFile: Could not read num_y!",
    "BCGrid::readKVLBFile: Could not read min_x!",
    "BCGrid::readKVLBFile: Could not read max_x!",
    "BCGrid::readKVLBFile: Could not read min_y!",
    "BCGrid::readKVLBFile: Could not read max_y",
    "BCPlane::readKVLBFile: Could not get min_value!",
    "BCPlane::readKVLBFile: Could not get max_value!",
    "BCPlane::readKVLBFile: Could not read value!",
    "BCGrid::readKVLBFile: Bad sample counts %d x %d!\n",
    "BCGrid::readKVLBFile: File too short for its %d x %d samples!\n",
    "BCGrid::readKVLBFile: WARNING: Not at file end upon completion!",
    false,
};

constexpr long kKVLBRecord = 24;

// Surfer stores 1.70141e38 where a grid has no data; text files may round its
// last digits, and no height comes near it.
constexpr double kSurferBlank = 1.7014e38;

// Marks the plane's Surfer blanks in the grid's blank mask and stores each as
// the lowest real height (0 when every sample is blank); the plane's range
// becomes that of the real heights. A grid without blanks is left as read.
void markSurferBlanks(BCGrid& grid, BCPlane& plane)
{
    int nx, ny;
    plane.loopBounds(nx, ny);
    std::size_t blanks = 0, real = 0;
    double low = 0.0, high = 0.0;
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            const double v = plane.value(x, y);
            if (v >= kSurferBlank) {
                ++blanks;
                continue;
            }
            if (real == 0 || v < low) low = v;
            if (real == 0 || v > high) high = v;
            ++real;
        }
    if (blanks == 0) return;
    plane.min_value = low;
    plane.max_value = high;
    const float fill = static_cast<float>(low);
    grid.blank_mask.assign(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny), 0);
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x)
            if (plane.value(x, y) >= kSurferBlank) {
                grid.blank_mask[static_cast<std::size_t>(x) + static_cast<std::size_t>(nx) * y] = 1;
                plane.setValue(x, y, fill);
            }
}

bool scanTextCounts(FILE* file, const NativeFormat& format, long& nx, long& ny, readerkit::Messages& log)
{
    int x = 0, y = 0;
    if (fscanf(file, "%d %d", &x, &y) != 2) {
        log.error(format.counts_x);
        return false;
    }
    nx = x;
    ny = y;
    return true;
}

bool scanTextExtents(FILE* file, BCGrid& grid, const NativeFormat& format)
{
    if (fscanf(file, "%lf %lf", &grid.min_x, &grid.max_x) != 2) {
        grid.messages().error(format.min_x);
        return false;
    }
    if (fscanf(file, "%lf %lf", &grid.min_y, &grid.max_y) != 2) {
        grid.messages().error(format.min_y);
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

bool readBinaryCounts(FILE* file, const NativeFormat& format, long& nx, long& ny, readerkit::Messages& log)
{
    int16_t x, y;
    if (!readerkit::readI16LE(file, x)) {
        log.error(format.counts_x);
        return false;
    }
    if (!readerkit::readI16LE(file, y)) {
        log.error(format.counts_y);
        return false;
    }
    nx = x;
    ny = y;
    return true;
}

bool readBinaryExtents(FILE* file, BCGrid& grid, const NativeFormat& format)
{
    if (!readerkit::readF64LE(file, grid.min_x)) return grid.messages().error(format.min_x), false;
    if (!readerkit::readF64LE(file, grid.max_x)) return grid.messages().error(format.max_x), false;
    if (!readerkit::readF64LE(file, grid.min_y)) return grid.messages().error(format.min_y), false;
    if (!readerkit::readF64LE(file, grid.max_y)) return grid.messages().error(format.max_y), false;
    return true;
}

// Bytes left behind the header's value range, without consuming anything;
// reports the plane side's range message when the range itself is missing.
// -1 when the stream cannot tell its length.
bool bytesAfterRange(FILE* file, const NativeFormat& format, long& after, readerkit::Messages& log)
{
    const long here = ftell(file);
    after = readerkit::remainingBytes(file);
    if (here < 0 || after < 0) {
        after = -1;
        return true;
    }
    if (format.text) {
        double lo, hi;
        if (fscanf(file, "%lf %lf", &lo, &hi) != 2) return log.error(format.min_value), false;
        after = readerkit::remainingBytes(file);
        return fseek(file, here, SEEK_SET) == 0;
    }
    if (after < 8) return log.error(format.min_value), false;
    if (after < 16) return log.error(format.max_value), false;
    after -= 16;
    return true;
}

// The grid side shared by the four readers: counts, extents, then (before any
// plane is sized) a check that the file can hold the samples it claims;
// resize the planes already present, add the new plane, let the plane side
// read it, and warn about trailing data.
template <typename ReadPlane>
int readNativeGrid(BCGrid& grid, FILE* file, const char* name, const NativeFormat& format, ReadPlane read_plane)
{
    readerkit::Messages& log = grid.messages();
    long nx, ny;
    const bool counted = format.text ? scanTextCounts(file, format, nx, ny, log)
                                 : readBinaryCounts(file, format, nx, ny, log);
    if (!counted) return -1;
    if (!readerkit::sideInRange(nx, 0) || !readerkit::sideInRange(ny, 0)) {
        log.say(format.bad_counts, static_cast<int>(nx), static_cast<int>(ny));
        return -1;
    }
    grid.num_x = static_cast<int16_t>(nx);
    grid.num_y = static_cast<int16_t>(ny);
    const bool extents = format.text ? scanTextExtents(file, grid, format) : readBinaryExtents(file, grid, format);
    if (!extents) return -1;
    long after_range;
    if (!bytesAfterRange(file, format, after_range, log)) return -1;
    // The last text sample needs no separator behind it.
    const long slack = format.text && nx * ny > 0 ? 1 : 0;
    const readerkit::Fit fit = readerkit::samplesFit(nx, ny, format.min_sample_bytes, after_range + slack);
    if (after_range >= 0 && !fit) {
        log.giveCutShort(fit);
        log.say(format.too_short, static_cast<int>(nx), static_cast<int>(ny));
        return -1;
    }
    grid.setGridSize(static_cast<int>(nx), static_cast<int>(ny));
    BCPlane* plane = grid.addNewPlane(name, "nm", 1);
    if (read_plane(*plane) == -1) return -1;
    if (format.surfer_blanks) markSurferBlanks(grid, *plane);
    if (format.text ? textHasMore(file) : binaryHasMore(file)) log.error(format.trailing);
    return 0;
}

// Binary plane side: value range, then fixed-size records; a short file
// stores the complete records and reports the first missing one.
template <typename Decode>
int readBinaryPlane(BCPlane& plane, FILE* file, long record_size, const NativeFormat& format, const char* value_message,
                    Decode decode)
{
    if (!readerkit::readF64LE(file, plane.min_value)) return messagesOf(plane).error(format.min_value), -1;
    if (!readerkit::readF64LE(file, plane.max_value)) return messagesOf(plane).error(format.max_value), -1;
    int nx, ny;
    plane.loopBounds(nx, ny);
    // The records come a chunk at a time through one small buffer, so the
    // plane holds the only whole copy of the image.
    constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
    const std::size_t record = static_cast<std::size_t>(record_size);
    const std::size_t count = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    std::vector<unsigned char> chunk(std::max<std::size_t>(1, std::min(count, kChunkBytes / record)) * record);
    std::size_t requested = 0, in_chunk = 0, next = 0;
    bool ended = false;  // a short read: no complete record follows
    readerkit::RangeTracker range{plane};
    std::vector<float> row(static_cast<std::size_t>(nx));
    for (int y = 0; y < ny; ++y) {
        int x = 0;
        for (; x < nx; ++x, ++next) {
            if (next == in_chunk) {
                if (ended) break;
                const std::size_t want = std::min(chunk.size(), (count - requested) * record);
                const std::size_t bytes = fread(chunk.data(), 1, want, file);
                requested += want / record;
                in_chunk = bytes / record;
                next = 0;
                ended = bytes < want;
                if (in_chunk == 0) break;
            }
            const double v = decode(&chunk[next * record]);
            range.add(v);
            row[static_cast<std::size_t>(x)] = static_cast<float>(v);
        }
        plane.setRow(0, y, row.data(), x, true);
        if (x < nx) {
            messagesOf(plane).error(value_message);
            messagesOf(plane).position(x, y);
            return -1;
        }
    }
    return 0;
}

double decodeDouble(const unsigned char* p) { return readerkit::getF64LE(p); }
double decodeFloat(const unsigned char* p) { return readerkit::getF32LE(p); }

}  // namespace

// ---------------------------------------------------------------- grid side

int BCGrid::readTextFile(FILE* file, const char* name)
{
    return readNativeGrid(*this, file, name, kTextFormat, [&](BCPlane& p) { return p.readTextFile(file); });
}

int BCGrid::readKVLAFile(FILE* file, const char* name)
{
    return readNativeGrid(*this, file, name, kKVLAFormat, [&](BCPlane& p) { return p.readKVLAFile(file); });
}

int BCGrid::readBinaryFile(FILE* file, const char* name)
{
    return readNativeGrid(*this, file, name, kBinaryFormat, [&](BCPlane& p) { return p.readBinaryFile(file); });
}

int BCGrid::readKVLBFile(FILE* file, const char* name)
{
    return readNativeGrid(*this, file, name, kKVLBFormat, [&](BCPlane& p) { return p.readKVLBFile(file); });
}

int BCGrid::writeKVLAFile(FILE* file, BCPlane* plane)
{
    if (fprintf(file, "KVLA\n") < 0)
        return messages().error("BCGrid::writeKVLAFile: Could not write first line"), -1;
    if (fprintf(file, "%d %d\n", num_x, num_y) < 0)
        return messages().error("BCGrid::writeKVLAFile: Could not write num_x and num_y"), -1;
    if (fprintf(file, "%f %f\n", min_x, max_x) < 0)
        return messages().error("BCGrid::writeKVLAFile: Could not write min/max x"), -1;
    if (fprintf(file, "%f %f\n", min_y, max_y) < 0)
        return messages().error("BCGrid::writeKVLAFile: Could not write min/max y"), -1;
    return plane->writeKVLAFile(file);
}

int BCGrid::writeBinaryFile(FILE* file, BCPlane* plane)
{
    unsigned char header[56];
    std::memcpy(header, "DSBB", 4);
    readerkit::putI16LE(header + 4, num_x);
    readerkit::putI16LE(header + 6, num_y);
    readerkit::putF64LE(header + 8, min_x);
    readerkit::putF64LE(header + 16, max_x);
    readerkit::putF64LE(header + 24, min_y);
    readerkit::putF64LE(header + 32, max_y);
    if (fwrite(header, 1, 40, file) != 40)
        return messages().error("BCGrid::writeBinaryFile: Could not write header"), -1;
    return plane->writeBinaryFile(file);
}

// --------------------------------------------------------------- plane side

namespace {

// Text plane side: the samples in file order, each read by `scan_one`; the
// first failure reports its message and the sample's position.
template <typename ScanOne>
int readTextSamples(BCPlane& plane, const NativeFormat& format, ScanOne scan_one)
{
    readerkit::RangeTracker range{plane};
    int nx, ny;
    plane.loopBounds(nx, ny);
    std::vector<float> row(static_cast<std::size_t>(nx));
    for (int y = 0; y < ny; ++y) {
        for (int x = 0; x < nx; ++x) {
            double v;
            if (!scan_one(v)) {
                plane.setRow(0, y, row.data(), x, true);
                messagesOf(plane).error(format.value);
                messagesOf(plane).position(x, y);
                return -1;
            }
            range.add(v);
            row[static_cast<std::size_t>(x)] = static_cast<float>(v);
        }
        plane.setRow(0, y, row.data(), nx, true);
    }
    return 0;
}

}  // namespace

int BCPlane::readTextFile(FILE* file)
{
    if (fscanf(file, "%lf %lf", &min_value, &max_value) != 2) return messagesOf(*this).error(kTextFormat.min_value), -1;
    return readTextSamples(*this, kTextFormat, [&](double& v) { return fscanf(file, "%lf", &v) == 1; });
}

int BCPlane::readKVLAFile(FILE* file)
{
    if (fscanf(file, "%lf %lf\n\n", &min_value, &max_value) != 2)
        return messagesOf(*this).error(kKVLAFormat.min_value), -1;
    // The timestamps in the file are not kept.
    return readTextSamples(*this, kKVLAFormat, [&](double& v) {
        long s, us;
        return fscanf(file, "%ld %ld %lf\n", &s, &us, &v) == 3;
    });
}

int BCPlane::readBinaryFile(FILE* file)
{
    // Samples are doubles, or 4-byte floats when exactly that many bytes remain.
    const long available = readerkit::remainingBytes(file);
    const long count = static_cast<long>(grid->num_x) * grid->num_y;
    const bool floats = count > 0 && available == 16 + 4 * count;
    return readBinaryPlane(*this, file, floats ? 4 : 8, kBinaryFormat, kBinaryFormat.value,
                           floats ? decodeFloat : decodeDouble);
}

int BCPlane::readKVLBFile(FILE* file)
{
    // A short record reports the field it stops in.
    const long available = readerkit::remainingBytes(file);
    const long count = static_cast<long>(grid->num_x) * grid->num_y;
    if (available >= 16 && available < 16 + kKVLBRecord * count) {
        const long into = (available - 16) % kKVLBRecord;
        const char* message = into < 8    ? kKVLBFormat.value
                              : into < 12 ? "BCPlane::readKVLBFile: Could not read sec!"
                              : into < 16 ? "BCPlane::readKVLBFile: Could not read usec!"
                                          : "BCPlane::readKVLBFile: Could not read colorparam!";
        return readBinaryPlane(*this, file, kKVLBRecord, kKVLBFormat, message, decodeDouble);
    }
    return readBinaryPlane(*this, file, kKVLBRecord, kKVLBFormat, kKVLBFormat.value, decodeDouble);
}

int BCPlane::writeKVLAFile(FILE* file)
{
    if (fprintf(file, "%f %f\n\n", min_value, max_value) < 0)
        return messagesOf(*this).error("BCPlane::writeKVLAFile: Could not write min/max value!"), -1;
    for (int y = 0; y < grid->num_y; ++y) {
        for (int x = 0; x < grid->num_x; ++x) {
            const long s = is_timed ? sec[x][y] : 0;
            const long us = is_timed ? usec[x][y] : 0;
            if (fprintf(file, "%ld %ld %f\n", s, us, static_cast<double>(value(x, y))) < 0) {
                messagesOf(*this).error("BCPlane::writeKVLAFile: Could not write value!");
                messagesOf(*this).position(x, y);
                return -1;
            }
        }
    }
    return 0;
}

int BCPlane::writeBinaryFile(FILE* file)
{
    // The format has no scale field: heights (stored value times scale) are
    // written, so a plane whose scale is not 1 reads back as the same heights.
    const int nx = grid->num_x, ny = grid->num_y;
    std::vector<unsigned char> block(16 + 8 * static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny));
    const double lo = minValue() * scale, hi = maxValue() * scale;
    readerkit::putF64LE(block.data(), std::min(lo, hi));
    readerkit::putF64LE(block.data() + 8, std::max(lo, hi));
    std::size_t at = 16;
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x, at += 8) readerkit::putF64LE(&block[at], scaledValue(x, y));
    if (fwrite(block.data(), 1, block.size(), file) != block.size())
        return messagesOf(*this).error("BCPlane::writeBinaryFile: Could not write value!"), -1;
    return 0;
}
