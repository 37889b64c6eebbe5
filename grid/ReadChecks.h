// Validation helpers shared by the format readers: they run before every
// allocation and bulk read, so that no count taken from a file is trusted
// before it is checked and no sample is read from outside what was read.
#ifndef ORVISK_GRID_READCHECKS_H
#define ORVISK_GRID_READCHECKS_H

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "BCPlane.h"

namespace readcheck {

// Largest lattice side a grid can hold (its counts are 16-bit signed).
constexpr long kMaxSide = 32767;

// Bytes from the current position to the end of the stream (0 past the end),
// or -1 when the stream cannot seek (then the reads themselves report shortness).
inline long remainingBytes(FILE* file)
{
    const long here = ftell(file);
    if (here < 0) return -1;
    if (fseek(file, 0, SEEK_END) != 0) return -1;
    const long end = ftell(file);
    if (fseek(file, here, SEEK_SET) != 0 || end < 0) return -1;
    // A stream positioned past its end has nothing left.
    return end > here ? end - here : 0;
}

// True when nx by ny samples of bytes_each bytes fit in `available` bytes
// (available < 0 means unknown and is accepted). No overflow: sides <= 32767.
inline bool samplesFit(long nx, long ny, long bytes_each, long available)
{
    if (available < 0) return true;
    const unsigned long long need = static_cast<unsigned long long>(nx) *
                                    static_cast<unsigned long long>(ny) *
                                    static_cast<unsigned long long>(bytes_each);
    return need <= static_cast<unsigned long long>(available);
}

// Length of the whole stream in bytes, or -1 when it cannot seek; the
// position is kept.
inline long streamSize(FILE* file)
{
    const long here = ftell(file);
    if (here < 0) return -1;
    if (fseek(file, 0, SEEK_END) != 0) return -1;
    const long end = ftell(file);
    if (fseek(file, here, SEEK_SET) != 0) return -1;
    return end;
}

// True when `count` items of `bytes_each` bytes starting at byte `offset` lie
// inside a stream of `size` bytes (no overflow for any non-negative inputs).
inline bool spanFits(long offset, unsigned long long count, unsigned long long bytes_each, long size)
{
    if (offset < 0 || size < 0 || offset > size) return false;
    const unsigned long long room = static_cast<unsigned long long>(size - offset);
    if (bytes_each == 0) return true;
    return count <= room / bytes_each;
}

inline bool sideInRange(long n, long lowest) { return n >= lowest && n <= kMaxSide; }

// Little-endian getters over a byte buffer; the caller checks the length.
inline uint16_t getU16LE(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline int16_t getI16LE(const unsigned char* p) { return static_cast<int16_t>(getU16LE(p)); }
inline uint32_t getU32LE(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline int32_t getI32LE(const unsigned char* p) { return static_cast<int32_t>(getU32LE(p)); }
inline uint64_t getU64LE(const unsigned char* p)
{
    return static_cast<uint64_t>(getU32LE(p)) | (static_cast<uint64_t>(getU32LE(p + 4)) << 32);
}
inline float getF32LE(const unsigned char* p)
{
    const uint32_t bits = getU32LE(p);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}
inline double getF64LE(const unsigned char* p)
{
    const uint64_t bits = getU64LE(p);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}
inline void putI16LE(unsigned char* p, int16_t v)
{
    const uint16_t u = static_cast<uint16_t>(v);
    p[0] = static_cast<unsigned char>(u & 0xff);
    p[1] = static_cast<unsigned char>(u >> 8);
}
inline void putF64LE(unsigned char* p, double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(bits >> (8 * i));
}

// Reads exactly n bytes; false on a short read.
inline bool readExact(FILE* file, unsigned char* out, std::size_t n)
{
    return fread(out, 1, n, file) == n;
}

// Stream-side little-endian readers: false on a short read.
inline bool readI16LE(FILE* file, int16_t& out)
{
    unsigned char b[2];
    if (!readExact(file, b, 2)) return false;
    out = getI16LE(b);
    return true;
}
inline bool readI32LE(FILE* file, int32_t& out)
{
    unsigned char b[4];
    if (!readExact(file, b, 4)) return false;
    out = getI32LE(b);
    return true;
}
inline bool readF64LE(FILE* file, double& out)
{
    unsigned char b[8];
    if (!readExact(file, b, 8)) return false;
    out = getF64LE(b);
    return true;
}

// Tracks a plane's data range as samples arrive: the first sets both ends
// (compared as doubles, before narrowing to float).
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

}  // namespace readcheck

#endif
