/*
 * Turns a raw TIFF buffer into directories of entries that can be decoded in place. parse settles
 * the byte order, then follows the offsets from one directory to the next through readDirectory,
 * which turns each kept entry into a plain buffer position. number, integer, text and page look
 * entries up with find and decode them using data_ and big_endian_ as parse left them. page checks
 * each strip itself, because to the parser strip offsets are ordinary values, and its rows point
 * into the caller's buffer.
 */
#include "TiffDirectory.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "ReaderKit.h"

namespace tiff {

namespace {

// Order mark (2 bytes), the number 42 (2) and the offset of the first directory (4).
constexpr std::size_t kHeaderBytes = 8;
// Tag (2 bytes), type (2), count (4), then 4 bytes holding either the values or their offset.
constexpr std::size_t kEntryBytes = 12;
// More pages than any instrument writes; a longer chain is damage.
constexpr std::size_t kMaxDirectories = 4096;

}  // namespace

// The 0 for an unknown type makes readDirectory drop the entry. A type added here also needs a
// case in value before number can read it.
std::size_t typeSize(uint16_t type)
{
    switch (type) {
        case kByte:
        case kAscii:
        case kSByte:
        case kUndefined:
            return 1;
        case kShort:
        case kSShort:
            return 2;
        case kLong:
        case kSLong:
        case kFloat:
            return 4;
        case kRational:
        case kSRational:
        case kDouble:
            return 8;
        default:
            return 0;
    }
}

// Follows the order mark read by parse: bytes 00 2A give 42 in an MM file but 10752 in an II file.
// The caller must know that both bytes lie in the buffer.
uint16_t File::u16(const unsigned char* p) const
{
    return big_endian_ ? readerkit::getU16BE(p) : readerkit::getU16LE(p);
}

uint32_t File::u32(const unsigned char* p) const
{
    return big_endian_ ? readerkit::getU32BE(p) : readerkit::getU32LE(p);
}

bool File::parseClaimed(const unsigned char* data, std::size_t size, bool (*claims)(const File&),
                        readerkit::Messages& log, const char* prefix, const char* name, const char* what)
{
    // claims runs only after a successful parse, so it can count on at least one directory.
    if (parse(data, size) && claims(*this)) return true;
    log.say("%s%s is not a %s\n", prefix, name, what);
    return false;
}

bool File::parse(const unsigned char* data, std::size_t size)
{
    data_ = data;
    size_ = size;
    // Cleared before the first check, so a failed parse leaves no directories of an earlier
    // buffer.
    directories_.clear();
    if (size < kHeaderBytes) return false;
    if (data[0] == 'I' && data[1] == 'I')
        big_endian_ = false;
    else if (data[0] == 'M' && data[1] == 'M')
        big_endian_ = true;
    else
        return false;
    if (u16(data + 2) != 42) return false;

    std::set<uint32_t> visited;
    uint32_t at = u32(data + 4);
    // Offset 0 ends the chain. insert reports false for an offset seen before, so a chain 8, 200,
    // 8 stops after two directories.
    while (at != 0 && directories_.size() < kMaxDirectories && visited.insert(at).second) {
        Directory directory;
        uint32_t next = 0;
        // Directories read so far are kept; if the first one fails, the list stays empty and parse
        // returns false.
        if (!readDirectory(at, directory, next)) break;
        directories_.push_back(std::move(directory));
        at = next;
    }
    return !directories_.empty();
}

bool File::fits(std::size_t offset, unsigned long long length) const
{
    // Subtracting after the first test avoids an overflowing sum. With size_ 100 and offset 90,
    // length 10 fits and 11 does not.
    return offset <= size_ && length <= size_ - offset;
}

bool File::readDirectory(std::size_t at, Directory& out, uint32_t& next) const
{
    if (at > size_ || size_ - at < 2) return false;
    const std::size_t count = u16(data_ + at);
    const std::size_t first = at + 2;
    // Room is needed for all entries plus the 4-byte link to the next directory. With 2 entries,
    // 28 remaining bytes are enough and 27 are not. Dividing first keeps the later product within
    // the buffer size.
    if ((size_ - first) / kEntryBytes < count || size_ - first - count * kEntryBytes < 4) return false;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* p = data_ + first + i * kEntryBytes;
        Entry entry;
        entry.tag = u16(p);
        entry.type = u16(p + 2);
        entry.count = u32(p + 4);
        const std::size_t each = typeSize(entry.type);
        if (each == 0) continue;
        // Widened to 64 bits, since a 32-bit count times 8 can exceed 32 bits.
        const unsigned long long length = static_cast<unsigned long long>(entry.count) * each;
        // Values of up to 4 bytes sit in the entry itself: two SHORTs are inline, three (6 bytes)
        // are at an offset. Both cases become a buffer position, so later readers need not tell
        // them apart.
        entry.offset = length <= 4 ? static_cast<std::size_t>(p + 8 - data_) : u32(p + 8);
        if (fits(entry.offset, length)) out.push_back(entry);
    }
    next = u32(data_ + first + count * kEntryBytes);
    return true;
}

const Entry* File::find(const Directory& directory, uint16_t tag)
{
    // The first match wins when a tag is repeated. The pointer is good only while the directory is
    // unchanged.
    for (const Entry& entry : directory)
        if (entry.tag == tag) return &entry;
    return nullptr;
}

bool File::value(const Entry& entry, uint32_t index, double& out) const
{
    if (index >= entry.count) return false;
    // Stays in the buffer because readDirectory kept the entry only if all count values fit.
    const unsigned char* p = data_ + entry.offset + index * typeSize(entry.type);
    switch (entry.type) {
        case kByte:
        case kUndefined:
            out = *p;
            return true;
        case kSByte:
            out = static_cast<int8_t>(*p);
            return true;
        case kShort:
            out = u16(p);
            return true;
        case kSShort:
            out = static_cast<int16_t>(u16(p));
            return true;
        case kLong:
            out = u32(p);
            return true;
        case kSLong:
            out = static_cast<int32_t>(u32(p));
            return true;
        case kRational:
            out = static_cast<double>(u32(p)) / u32(p + 4);
            return true;
        case kSRational:
            out = static_cast<double>(static_cast<int32_t>(u32(p))) / static_cast<int32_t>(u32(p + 4));
            return true;
        case kFloat:
            out = readerkit::floatFromBits(u32(p));
            return true;
        case kDouble: {
            // Each half is already in host order, but an II file stores the low half first.
            const uint64_t high = u32(p), low = u32(p + 4);
            out = readerkit::doubleFromBits(big_endian_ ? (high << 32) | low : (low << 32) | high);
            return true;
        }
        default:
            return false;
    }
}

bool File::unsignedValue(const Entry& entry, uint32_t index, uint32_t& out) const
{
    if (index >= entry.count || (entry.type != kShort && entry.type != kLong)) return false;
    const unsigned char* p = data_ + entry.offset + index * typeSize(entry.type);
    out = entry.type == kShort ? u16(p) : u32(p);
    return true;
}

bool File::number(const Directory& directory, uint16_t tag, double& out, uint32_t index) const
{
    const Entry* entry = find(directory, tag);
    return entry != nullptr && value(*entry, index, out);
}

bool File::integer(const Directory& directory, uint16_t tag, long long& out, uint32_t index) const
{
    const Entry* entry = find(directory, tag);
    if (entry == nullptr) return false;
    // Rational and floating types are refused rather than truncated. The accepted types have at
    // most 32 bits, so the trip through double is exact.
    switch (entry->type) {
        case kByte:
        case kSByte:
        case kShort:
        case kSShort:
        case kLong:
        case kSLong:
            break;
        default:
            return false;
    }
    double v;
    if (!value(*entry, index, v)) return false;
    out = static_cast<long long>(v);
    return true;
}

std::string File::text(const Directory& directory, uint16_t tag) const
{
    const Entry* entry = find(directory, tag);
    if (entry == nullptr || entry->type != kAscii) return std::string();
    const char* start = reinterpret_cast<const char*>(data_ + entry->offset);
    // Bounded by count, because the stored text may lack its NUL.
    return std::string(start, strnlen(start, entry->count));
}

bool File::page(const Directory& directory, Page& out) const
{
    long long width = 0, height = 0, bits = 0, samples = 1, compression = 1, format = 1;
    if (!integer(directory, kImageWidth, width) || !integer(directory, kImageLength, height) ||
        !integer(directory, kBitsPerSample, bits))
        return false;
    // The results are ignored on purpose: a missing tag leaves the default of 1 set above.
    integer(directory, kSamplesPerPixel, samples);
    integer(directory, kCompression, compression);
    integer(directory, kSampleFormat, format);
    if (width < 1 || width > readerkit::kMaxSide || height < 1 || height > readerkit::kMaxSide || samples != 1 ||
        compression != 1 || find(directory, kTileWidth) != nullptr || (bits != 8 && bits != 16 && bits != 32))
        return false;
    long long rows_per_strip = height;
    integer(directory, kRowsPerStrip, rows_per_strip);
    // An unusable value means one strip holding the whole page.
    if (rows_per_strip <= 0 || rows_per_strip > height) rows_per_strip = height;

    const Entry* offsets = find(directory, kStripOffsets);
    const Entry* counts = find(directory, kStripByteCounts);
    // Rounds up: 100 rows in strips of 30 need (100 + 29) / 30 = 4 strips, the last holding 10
    // rows.
    const unsigned long long strips = static_cast<unsigned long long>((height + rows_per_strip - 1) / rows_per_strip);
    if (offsets == nullptr || counts == nullptr || offsets->count < strips || counts->count < strips) return false;

    const unsigned long long row_bytes =
        static_cast<unsigned long long>(width) * static_cast<unsigned long long>(bits / 8);
    out.width = static_cast<long>(width);
    out.height = static_cast<long>(height);
    out.bits = static_cast<int>(bits);
    out.format = static_cast<int>(format);
    out.rows.assign(static_cast<std::size_t>(height), nullptr);
    for (uint32_t strip = 0; strip < strips; ++strip) {
        uint32_t at = 0, length = 0;
        if (!unsignedValue(*offsets, strip, at) || !unsignedValue(*counts, strip, length)) return false;
        const long long first_row = static_cast<long long>(strip) * rows_per_strip;
        const long long rows = std::min(rows_per_strip, height - first_row);
        const unsigned long long need = static_cast<unsigned long long>(rows) * row_bytes;
        // A strip may be longer than its rows need; just the needed bytes must be present. On
        // failure out is already partly filled and must not be used.
        if (length < need || !fits(at, need)) return false;
        for (long long r = 0; r < rows; ++r)
            out.rows[static_cast<std::size_t>(first_row + r)] = data_ + at + static_cast<std::size_t>(r) * row_bytes;
    }
    return true;
}

}  // namespace tiff
