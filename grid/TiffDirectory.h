// Classic TIFF directories over a byte buffer, for the readers of vendor files
// that are TIFFs underneath (their data and scaling sit in private tags or in
// plain uncompressed pages). "II*\0" little-endian or "MM\0*" big-endian; the
// chain of directories from the offset at byte 4; every value is read by its
// stored type. Nothing here prints.
//
// Every entry, strip and directory is checked against the buffer when it is
// parsed: an entry whose values lie outside is dropped, a directory that does
// not fit ends the chain, and a chain that loops ends where it returns.
#ifndef ORVISK_GRID_TIFFDIRECTORY_H
#define ORVISK_GRID_TIFFDIRECTORY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace readerkit {
class Messages;
}

namespace tiff {

enum Type : uint16_t {
    kByte = 1,
    kAscii = 2,
    kShort = 3,
    kLong = 4,
    kRational = 5,
    kSByte = 6,
    kUndefined = 7,
    kSShort = 8,
    kSLong = 9,
    kSRational = 10,
    kFloat = 11,
    kDouble = 12,
};

enum Tag : uint16_t {
    kImageWidth = 256,
    kImageLength = 257,
    kBitsPerSample = 258,
    kCompression = 259,
    kStripOffsets = 273,
    kSamplesPerPixel = 277,
    kRowsPerStrip = 278,
    kStripByteCounts = 279,
    kTileWidth = 322,
    kSampleFormat = 339,
};

// One directory entry whose `count` values of `type` lie at `offset` in the buffer.
struct Entry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    std::size_t offset = 0;
};

using Directory = std::vector<Entry>;

// Bytes of one value of a TIFF type; 0 for a type this parser does not know.
std::size_t typeSize(uint16_t type);

// An uncompressed page of one sample per pixel, located row by row.
struct Page {
    long width = 0;
    long height = 0;
    int bits = 0;                            // bits per sample
    int format = 1;                          // SampleFormat: 1 unsigned, 2 signed, 3 float
    std::vector<const unsigned char*> rows;  // height rows of width samples each
};

class File {
public:
    // Parses the header and the directory chain; false when the buffer is not a
    // classic TIFF or its first directory does not fit. The buffer must outlive
    // this object.
    bool parse(const unsigned char* data, std::size_t size);
    // Parses as parse does and asks the reader's own test; when either says no,
    // says "<prefix><name> is not a <what>" to `log` and returns false.
    bool parseClaimed(const unsigned char* data, std::size_t size, bool (*claims)(const File&),
                      readerkit::Messages& log, const char* prefix, const char* name, const char* what);

    bool bigEndian() const { return big_endian_; }
    const std::vector<Directory>& directories() const { return directories_; }

    // The entry of `tag` in a directory, or null.
    static const Entry* find(const Directory& directory, uint16_t tag);

    // Value `index` of a numeric entry as a double (any integer, rational or
    // floating type); false when the entry is absent, too short or not numeric.
    bool number(const Directory& directory, uint16_t tag, double& out, uint32_t index = 0) const;
    // The same for a whole number held by an integer type.
    bool integer(const Directory& directory, uint16_t tag, long long& out, uint32_t index = 0) const;
    // The text of an ASCII entry up to its first NUL; empty when absent or not ASCII.
    std::string text(const Directory& directory, uint16_t tag) const;
    // The raw value bytes of an entry, in the file's byte order.
    const unsigned char* bytes(const Entry& entry) const { return data_ + entry.offset; }

    // Locates the rows of an uncompressed, untiled, one-sample page whose
    // strips all lie inside the buffer; false otherwise (the page is not read).
    bool page(const Directory& directory, Page& out) const;

    uint16_t u16(const unsigned char* p) const;
    uint32_t u32(const unsigned char* p) const;

private:
    // True when `length` bytes from `offset` lie inside the buffer.
    bool fits(std::size_t offset, unsigned long long length) const;
    bool readDirectory(std::size_t at, Directory& out, uint32_t& next) const;
    bool value(const Entry& entry, uint32_t index, double& out) const;
    // Value `index` of a SHORT or LONG entry (strip offsets and byte counts).
    bool unsignedValue(const Entry& entry, uint32_t index, uint32_t& out) const;

    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
    bool big_endian_ = false;
    std::vector<Directory> directories_;
};

}  // namespace tiff

#endif
