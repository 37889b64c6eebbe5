// Park Systems AFM TIFFs. The TIFF page is only an 8-bit palette preview; the
// measurement sits in private tags of the first directory:
// 50432 magic 0x0E031301, 50433 version (0x01000001 or 0x01000002), 50434 the
// samples, 50435 the image header. Everything inside them is little-endian,
// whatever the TIFF's own byte order.
//
// Header: width and height at bytes 100/104, scan size x/y and offset x/y in
// micrometres at 140..171, data gain at 220, Z scale (0 means 1) and Z offset
// at 228/236, Z unit (8 UTF-16 characters) at 244, and in version 2 the sample
// type at 348 (0 int16, 1 int32, 2 float32; version 1 is always int16) and the
// counts of regions of other pixel spacing at 352/356 (not applied).
// value [Z unit] = gain * (Z scale * raw + Z offset); lengths become nm.
// Samples run row after row: the first row is the bottom of the image (y = 0),
// x from the left. Extents: offset to offset plus scan size, in nm.
#include "ParkTiff.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "BCGrid.h"
#include "ReaderKit.h"
#include "TiffDirectory.h"

namespace {

const char kRead[] = "readParkTiff(): ";

enum ParkTag : uint16_t { kMagic = 50432, kVersion = 50433, kData = 50434, kHeader = 50435 };
constexpr long long kMagicValue = 0x0E031301;
constexpr long long kVersion1 = 0x01000001;
constexpr long long kVersion2 = 0x01000002;
constexpr std::size_t kHeader1Bytes = 356;  // what version 1 needs; version 2 adds to 580
constexpr std::size_t kHeader2Bytes = 580;

// A fixed array of UTF-16LE characters, ASCII kept (others become '?').
std::string utf16Field(const unsigned char* p, std::size_t characters)
{
    std::string out;
    for (std::size_t i = 0; i < characters; ++i) {
        const uint16_t c = readerkit::getU16LE(p + 2 * i);
        if (c == 0) break;
        out += c == 0xB5 ? "\xB5" : c < 0x80 ? std::string(1, static_cast<char>(c)) : std::string("?");
    }
    return out;
}

bool hasParkMagic(const tiff::File& file)
{
    long long magic = 0;
    return !file.directories().empty() && file.integer(file.directories().front(), kMagic, magic) &&
           magic == kMagicValue;
}

}  // namespace

bool isParkTiff(const unsigned char* data, std::size_t size)
{
    tiff::File file;
    return file.parse(data, size) && hasParkMagic(file);
}

int readParkTiff(BCGrid& grid, const unsigned char* data, std::size_t size, const char* name)
{
    tiff::File file;
    if (!file.parseClaimed(data, size, hasParkMagic, grid.messages(), kRead, name, "Park image")) return -1;
    const tiff::Directory& first = file.directories().front();
    long long version = 0;
    if (!file.integer(first, kVersion, version) || (version != kVersion1 && version != kVersion2)) {
        grid.messages().say("%s%s is of a version it does not know (0x%llx)\n", kRead, name, version);
        return -1;
    }
    const tiff::Entry* header_entry = tiff::File::find(first, kHeader);
    const std::size_t needed = version == kVersion2 ? kHeader2Bytes : kHeader1Bytes;
    if (header_entry == nullptr || header_entry->count * tiff::typeSize(header_entry->type) < needed) {
        grid.messages().say("%s%s has no complete image header\n", kRead, name);
        return -1;
    }
    const unsigned char* header = file.bytes(*header_entry);
    const int32_t image_type = readerkit::getI32LE(header);
    if (image_type != 0) {
        grid.messages().say("%s%s is a %s, not an image\n", kRead, name,
                       image_type == 1   ? "line profile"
                       : image_type == 2 ? "spectroscopy file"
                                         : "file of unknown kind");
        return -1;
    }
    const int32_t nx = readerkit::getI32LE(header + 100), ny = readerkit::getI32LE(header + 104);
    if (!readerkit::sideInRange(nx, 1) || !readerkit::sideInRange(ny, 1)) {
        grid.messages().say("%simage size %d x %d is outside 1 .. %ld\n", kRead, nx, ny, readerkit::kMaxSide);
        return -1;
    }
    const int32_t type = version == kVersion2 ? readerkit::getI32LE(header + 348) : 0;
    if (type < 0 || type > 2) {
        grid.messages().say("%sunknown sample type %d\n", kRead, type);
        return -1;
    }
    const std::size_t bytes = type == 0 ? 2 : 4;
    const tiff::Entry* data_entry = tiff::File::find(first, kData);
    const unsigned long long have = data_entry == nullptr ? 0 : data_entry->count * tiff::typeSize(data_entry->type);
    if (have != static_cast<unsigned long long>(nx) * static_cast<unsigned long long>(ny) * bytes) {
        grid.messages().say("%sdata of %llu bytes do not hold %d x %d samples\n", kRead, have, nx, ny);
        return -1;
    }
    if (readerkit::getI32LE(header + 136) != 0)
        grid.messages().say("%s%s: fast axis is y; read as if it were x\n", kRead, name);
    if (version == kVersion2 && (readerkit::getI32LE(header + 352) != 0 || readerkit::getI32LE(header + 356) != 0))
        grid.messages().say("%s%s: pixel spacing varies by region; read as if uniform\n", kRead, name);

    const double scan_x = readerkit::getF64LE(header + 140), scan_y = readerkit::getF64LE(header + 148);
    const double offset_x = readerkit::getF64LE(header + 156), offset_y = readerkit::getF64LE(header + 164);
    const double gain = readerkit::getF64LE(header + 220);
    double z_scale = readerkit::getF64LE(header + 228);
    const double z_offset = readerkit::getF64LE(header + 236);
    if (z_scale == 0.0) z_scale = 1.0;
    std::string units = utf16Field(header + 244, 8);
    const double per = readerkit::nanometresPerUnit(units);
    const double factor = gain * z_scale * (per > 0.0 ? per : 1.0);
    const double shift = gain * z_offset * (per > 0.0 ? per : 1.0);
    if (per > 0.0) units = "nm";

    grid.min_x = std::isfinite(offset_x) ? offset_x * 1e3 : 0.0;
    grid.min_y = std::isfinite(offset_y) ? offset_y * 1e3 : 0.0;
    grid.max_x = grid.min_x + scan_x * 1e3;
    grid.max_y = grid.min_y + scan_y * 1e3;
    if (grid.setGridSize(nx, ny) != 0) return -1;
    BCPlane* plane = grid.addNewPlane(grid.findUniquePlaneName(utf16Field(header + 4, 32)), units, 0);
    readerkit::RangeTracker range{*plane};
    const unsigned char* p = file.bytes(*data_entry);
    std::vector<float> row(static_cast<std::size_t>(nx));
    for (int y = 0; y < ny; ++y) {
        for (int x = 0; x < nx; ++x, p += bytes) {
            const double raw = type == 0   ? readerkit::getI16LE(p)
                               : type == 1 ? readerkit::getI32LE(p)
                                           : readerkit::getF32LE(p);
            const double value = raw * factor + shift;
            row[static_cast<std::size_t>(x)] = static_cast<float>(value);
            if (std::isfinite(value)) range.add(value);
        }
        plane->setRow(0, y, row.data(), nx);
    }
    readerkit::finishVendorRange(*plane);
    return 0;
}
