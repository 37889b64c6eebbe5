/*
 * Loads a Topo file in three steps that share the object's public fields: ParseHeader reads the
 * header bytes and decodes them, ParseData reads the raw samples, and copyToGrid scales them into
 * planes of a BCGrid. The steps must run in that order, and header_valid and data_valid carry the
 * outcome of one to the next. parseHeader and getInfo do the decoding on a buffer, with field
 * positions taken from a table chosen by release. A caller converting other data starts from
 * initForConversionToTopo instead and fills in the remaining fields itself.
 */
#include "TopoFile.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "../BCGrid.h"
#include "../ReaderKit.h"

namespace {

constexpr long kBinaryHeaderStart = 256;
constexpr int32_t kDefaultHeaderLength = 2112;

// Where the fields of the binary header sit, by release.
struct BinaryLayout {
    // Positions count from the start of the binary part, so y_points at 150 is byte 406 of the
    // file.
    long y_points;
    long x_points;
    long extents;  // x_min, x_max, y_min, y_max, z_scale, z_offset
    bool doubles;  // the six extents as doubles (else 32-bit floats)
    long z_units_type;
    long xy_units_type;
    long z_units_name;
    long xy_units_name;
    long layers;
    long needed;  // bytes of binary header the fields above occupy
};

// The six floats run from 162 to 186, and the 16-bit layer count at 224 ends at 226, the value of
// needed.
constexpr BinaryLayout kRelease4Layout = {150, 154, 162, false, 190, 192, 194, 204, 224, 226};
// The six doubles run from 360 to 408. Since needed is 448, a release 5 header must have at least
// 256 + 448 = 704 bytes.
constexpr BinaryLayout kRelease5Layout = {348, 352, 360, true, 412, 414, 416, 426, 446, 448};
constexpr long kRelease5Extra = 1544;  // the two 16-bit values kept from release 5 headers

// Writes the low byte first whatever the host order: 2112 (0x840) becomes 40 08 00 00. The caller
// must have sized the buffer to at least at + 4.
void putI32(std::vector<char>& buffer, long at, int32_t v)
{
    const uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) buffer[at + i] = static_cast<char>((u >> (8 * i)) & 0xff);
}

const unsigned char* bytesAt(const char* base, long at) { return reinterpret_cast<const unsigned char*>(base + at); }

// Gives the factor that turns a stored extent into nanometres, so 0.5 with type 3 becomes 500. For
// another type it returns false and leaves factor as it was.
bool xyFactor(int32_t type, double& factor)
{
    switch (type) {
        case 2:
            factor = 1.0;
            return true;  // nanometres
        case 3:
            factor = 1000.0;
            return true;  // micrometres
        default:
            return false;
    }
}

// A null result makes copyToGrid refuse the file instead of labelling heights with a wrong unit.
const char* zUnits(int32_t type)
{
    switch (type) {
        case 1:
            return "nm";
        case 6:
            return "V";
        case 7:
            return "nA";
        case 8:
            return "nA/A";
        default:
            return nullptr;
    }
}

}  // namespace

readerkit::Messages& TopoFile::log() const
{
    // One fallback shared by all objects that have no sink.
    static readerkit::Messages printing;  // says only: it never keeps a reason
    return messages_ != nullptr ? *messages_ : printing;
}

TopoFile::TopoFile()
{
    initForConversionToTopo(1.0, 0.0);
    release5_value_1 = 0;
    release5_value_2 = 0;
}

TopoFile::~TopoFile() = default;

// Point counts, extents, samples and data_valid are left alone. The caller must set them before
// copyToGrid, which refuses to run while data_valid is 0.
void TopoFile::initForConversionToTopo(double z_scale_value, double z_offset_value)
{
    if (header_from_file_)
        log().say("Error: TopoFile::initForConversionToTopo - cannot overwrite loaded topo file\n");
    header_from_file_ = false;

    release = 400;
    data_offset = kDefaultHeaderLength;
    header.assign(kDefaultHeaderLength, 0);
    static const char kText[] = "#R4.00# 2112\n08/10/98 00:04:34\nconverted file\n";
    // Copied without its terminator; the zero fill above already ends the text, well before the
    // binary part at byte 256.
    std::memcpy(header.data(), kText, sizeof kText - 1);

    const long b = kBinaryHeaderStart;
    putI32(header, b + 0, 400);
    putI32(header, b + 4, kDefaultHeaderLength);
    // Exactly 12 characters, the same release string as at the start of the text part.
    std::memcpy(&header[b + 8], "#R4.00# 2112", 12);
    readerkit::putF64LE(reinterpret_cast<unsigned char*>(&header[b + 392]), z_scale_value);
    readerkit::putF64LE(reinterpret_cast<unsigned char*>(&header[b + 400]), z_offset_value);
    readerkit::putI16LE(reinterpret_cast<unsigned char*>(&header[b + 412]), 1);
    readerkit::putI16LE(reinterpret_cast<unsigned char*>(&header[b + 414]), 2);
    std::memcpy(&header[b + 416], "nm", 2);
    std::memcpy(&header[b + 426], "nm", 2);
    static const unsigned char kMicronsPerSecond[4] = {0xB5, 0x6D, 0x2F, 0x73};
    std::memcpy(&header[b + 436], kMicronsPerSecond, 4);
    readerkit::putI16LE(reinterpret_cast<unsigned char*>(&header[b + 446]), 1);

    // The fields are set directly as well, because copyToGrid works from them and not from the
    // header bytes.
    z_scale = z_scale_value;
    z_offset = z_offset_value;
    z_units_type = 1;
    xy_units_type = 2;
    layers = 1;
    header_valid = 1;
    release5_value_1 = 0;
    release5_value_2 = 0;
}

// Turns "#R4.00# 2112" into release 400 and length 2112. The outputs are written only on success.
int TopoFile::parseReleaseString(const char* text, int32_t& release_value, int32_t& header_length) const
{
    if (text == nullptr) return -1;
    int major = 0, minor = 0, length = 0;
    // The skipped letter is not counted by sscanf, so a full match returns 3. The minor part is
    // read as a number: "4.2" gives 402 and "4.20" gives 420.
    if (sscanf(text, "#%*[Rr]%d.%d# %d", &major, &minor, &length) < 3) {
        log().say("TopoFile::parseReleaseString: Didn't scan whole release string!\n");
        return -1;
    }
    // Two digits at most, so the minor part cannot spill into the hundreds that hold the major
    // one.
    if (minor < 0 || minor > 99) {
        log().say("TopoFile::parseReleaseString: invalid minor version!\n");
        return -1;
    }
    // A major number past any real release would overflow the product.
    if (major < 0 || major > 100000) {
        log().say("TopoFile::parseReleaseString: Didn't scan whole release string!\n");
        return -1;
    }
    release_value = major * 100 + minor;
    // A negative length becomes 0, so callers can use it as a size; parseHeader then fails on the
    // empty header.
    header_length = length < 0 ? 0 : length;
    return 0;
}

// Reads the file twice: 16 bytes to learn the header length, then the whole header from the start.
// Success is 1 here but 0 in parseHeader, so the two results must not be tested alike.
int TopoFile::ParseHeader(FILE* file)
{
    header_valid = 0;
    if (fseek(file, 0, SEEK_SET) != 0) {
        log().say("TopoHeader::ParseHeader(): Can't seek to zero");
        return -1;
    }
    // One byte more than is read, so the text stays terminated for sscanf.
    char text[17] = {};
    if (fread(text, 1, 16, file) < 16) {
        log().say("ParseHeader: Error during release string read\n");
        return -1;
    }
    int32_t scanned_release = 0, length = 0;
    if (parseReleaseString(text, scanned_release, length) != 0) {
        log().say("TopoHeader::ParseHeader(): Can't get version number");
        return -1;
    }
    // A length beyond the end of the file cannot be read; refuse it before
    // the buffer is sized by it.
    const long size = readerkit::streamSize(file);
    // If the size is unknown (negative) this test is skipped, and the short read below catches a
    // length that is too large.
    if (size >= 0 && length > size) {
        log().say("ParseHeader: Error during read\n");
        return -1;
    }
    try {
        header.assign(static_cast<std::size_t>(length), 0);
    } catch (const std::bad_alloc&) {
        log().say("Unable to allocate room for header\n");
        exit(-1);
    }
    if (fseek(file, 0, SEEK_SET) != 0 || fread(header.data(), 1, header.size(), file) < header.size()) {
        log().say("ParseHeader: Error during read\n");
        return -1;
    }
    // Set before decoding, so the header counts as loaded even if parseHeader then rejects it.
    header_from_file_ = true;
    // Passing the object's own buffer avoids a second copy.
    if (parseHeader(header.data(), length) != 0) return -1;
    return 1;
}

// header_valid is cleared first and set again only after getInfo succeeds, so any early return
// leaves ParseData and copyToGrid blocked.
int TopoFile::parseHeader(const char* buffer, long length)
{
    header_valid = 0;
    if (buffer == nullptr || length < 0) return -1;
    // A foreign buffer is copied, so the caller may free it afterwards. It must not point into the
    // middle of header, because assign cannot take its input from the vector it is replacing.
    if (buffer != header.data()) {
        try {
            header.assign(buffer, buffer + length);
        } catch (const std::bad_alloc&) {
            log().say("Unable to allocate memory for header buffer.  Aborting.\n");
            return -1;
        }
    } else if (static_cast<std::size_t>(length) > header.size()) {
        return -1;
    }

    // The release string lies within the first few bytes; scan a terminated copy.
    char text[33] = {};
    std::memcpy(text, header.data(), static_cast<std::size_t>(length < 32 ? length : 32));
    int32_t scanned_release = 0, scanned_length = 0;
    if (parseReleaseString(text, scanned_release, scanned_length) != 0) return -1;
    // 300 is refused and 301 is the lowest release accepted.
    if (scanned_release <= 300) {
        log().say("Topo::parseHeader:Version is less than 3.01 - Sorry, can't read it.\n");
        return -1;
    }
    if (length != scanned_length)
        log().say(
            "Topo:: WARNING - actual length of header and length stored in header are "
            "different!\n   Topo file header probably corrupt, continuing anyway.\n");
    // Both must be set before getInfo, which picks the layout by release and compares data_offset
    // with the binary copy.
    release = scanned_release;
    data_offset = scanned_length;
    // Also keeps the available length passed to getInfo from being negative.
    if (length < kBinaryHeaderStart) {
        log().say("Topo::parseHeader: Header of %ld bytes ends before its binary part!\n", length);
        return -1;
    }
    if (getInfo(header.data() + kBinaryHeaderStart, length - kBinaryHeaderStart) != 0) return -1;
    header_valid = 1;
    return 0;
}

// Relies on release and data_offset being set already. It repeats the release test of parseHeader
// because it can be called on its own.
int TopoFile::getInfo(const char* binary_header, long available)
{
    if (release < 500) {
        if (release < 301) {
            log().say("Topo::getInfo: Version is less than 3.01 - Sorry, can't read it.\n");
            return -1;
        }
        if (release < 400)
            log().say(
                "Topo:: WARNING - parsing a Topo file header whose version is less than 4.00 "
                "just like it is a 4.00 file.\n  This may cause errors.\n");
    }
    const BinaryLayout& layout = release < 500 ? kRelease4Layout : kRelease5Layout;
    // This one test covers the fixed-position reads below; just the two trailing release 5 values
    // need a further check.
    if (available < layout.needed) {
        log().say("Topo::getInfo: Header too short for release %d (%ld bytes)!\n", static_cast<int>(release),
                       available + kBinaryHeaderStart);
        return -1;
    }
    const char* b = binary_header;
    // On a mismatch the values from the text part stay in force.
    if (readerkit::getI32LE(bytesAt(b, 0)) != release)
        log().say(
            "Topo:: WARNING text header release and binary header release not the same, "
            "continuing anyway\n");
    if (readerkit::getI32LE(bytesAt(b, 4)) != data_offset)
        log().say(
            "Topo:: WARNING text header offset and binary header offset not the same, "
            "continuing anyway\n");

    // Three adjoining fields of fixed width, 16, 20 and 40 bytes from position 8 to 84. They are
    // not terminated if the file fills them, so print them with a width limit.
    std::memcpy(release_text, b + 8, sizeof release_text);
    std::memcpy(text_field_20, b + 24, sizeof text_field_20);
    std::memcpy(text_field_40, b + 44, sizeof text_field_40);
    y_points = readerkit::getI32LE(bytesAt(b, layout.y_points));
    x_points = readerkit::getI32LE(bytesAt(b, layout.x_points));
    // Listed in file order, because the loop finds entry i at 8 * i or 4 * i past the start.
    // z_offset (i = 5) lies at 400 for release 5 and at 182 before it.
    double* extents[6] = {&x_min, &x_max, &y_min, &y_max, &z_scale, &z_offset};
    for (int i = 0; i < 6; ++i) {
        *extents[i] = layout.doubles ? readerkit::getF64LE(bytesAt(b, layout.extents + 8 * i))
                                     : readerkit::getF32LE(bytesAt(b, layout.extents + 4 * i));
    }
    z_units_type = readerkit::getI16LE(bytesAt(b, layout.z_units_type));
    xy_units_type = readerkit::getI16LE(bytesAt(b, layout.xy_units_type));
    std::memcpy(z_units_name, b + layout.z_units_name, sizeof z_units_name);
    std::memcpy(xy_units_name, b + layout.xy_units_name, sizeof xy_units_name);
    layers = readerkit::getI16LE(bytesAt(b, layout.layers));
    // Short release 5 headers lack the two trailing values; they are never used.
    if (release >= 500 && available >= kRelease5Extra + 4) {
        release5_value_1 = readerkit::getI16LE(bytesAt(b, kRelease5Extra));
        release5_value_2 = readerkit::getI16LE(bytesAt(b, kRelease5Extra + 2));
    }
    return 0;
}

int TopoFile::ParseData(FILE* file)
{
    // Cleared first and set only after the last sample is decoded, so copyToGrid cannot use
    // samples from a failed read.
    data_valid = 0;
    if (!header_valid) {
        log().say("TopoFile::ParseData:  Header wasn't valid, so skipping data.\n");
        return -1;
    }
    // Done before the casts to unsigned below, where a negative count would turn into a huge one.
    if (!readerkit::sideInRange(x_points, 1) || !readerkit::sideInRange(y_points, 1) ||
        !readerkit::sideInRange(layers, 1)) {
        log().say("TopoFile::ParseData: Bad sample counts %ld x %ld with %ld layers!\n",
                  static_cast<long>(x_points), static_cast<long>(y_points), static_cast<long>(layers));
        return -1;
    }
    const unsigned long long count = static_cast<unsigned long long>(x_points) *
                                     static_cast<unsigned long long>(y_points) *
                                     static_cast<unsigned long long>(layers);
    const long size = readerkit::streamSize(file);
    if (size < 0) return -1;
    // Compares the declared samples, 2 bytes each, with the real file size before any memory is
    // reserved for them.
    if (const readerkit::Fit fit = readerkit::spanFits(data_offset, count, 2, size); !fit) {
        log().giveCutShort(fit);
        log().say("TopoFile::ParseData: File too short for its %ld x %ld samples in %ld layers!\n",
                  static_cast<long>(x_points), static_cast<long>(y_points), static_cast<long>(layers));
        return -1;
    }
    std::vector<unsigned char> raw;
    try {
        raw.resize(count * 2);
        samples.resize(count);
    } catch (const std::bad_alloc&) {
        samples.clear();
        log().tell("TopoFile::ParseData(): Out of memory\n");
        log().tell("  (Can't allocate %ldx%ld grid with %ld layers)\n", static_cast<long>(x_points),
                        static_cast<long>(y_points), static_cast<long>(layers));
        return -1;
    }
    // Goes to the stated offset rather than reading on from the end of the header.
    if (fseek(file, data_offset, SEEK_SET) != 0) {
        log().tell("TopoFile::ParseData File seek error\n");
        samples.clear();
        return -1;
    }
    if (fread(raw.data(), 1, raw.size(), file) < raw.size()) {
        log().tell("TopoFile::ParseData didn't read all of the data -- error\n");
        samples.clear();
        return -1;
    }
    // The low byte comes first, so bytes 34 12 give 0x1234, or 4660, on any host.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = readerkit::getU16LE(&raw[2 * i]);
    data_valid = 1;
    return 0;
}

// Units and counts are checked before the grid is touched, so a file refused for them leaves it
// unchanged.
int TopoFile::copyToGrid(BCGrid& grid, const char* name)
{
    if (!data_valid || !header_valid) return -1;
    double factor = 1.0;
    if (!xyFactor(xy_units_type, factor)) {
        // The name field may fill all 10 bytes without a terminator, hence the width limit.
        log().say("Unrecognized XY units, type %ld (%.10s)\n", static_cast<long>(xy_units_type), xy_units_name);
        return -1;
    }
    const char* units = zUnits(z_units_type);
    if (units == nullptr) {
        log().say("Unrecognized Z units, type %ld (%.10s)\n", static_cast<long>(z_units_type), z_units_name);
        return -1;
    }
    // The samples must be the ones read for these counts.
    if (!readerkit::sideInRange(x_points, 1) || !readerkit::sideInRange(y_points, 1) ||
        !readerkit::sideInRange(layers, 1))
        return -1;
    const std::size_t per_layer = static_cast<std::size_t>(x_points) * static_cast<std::size_t>(y_points);
    // The fields are public, so the counts may have changed since the samples were stored. Without
    // this test the loops below could read past the end.
    if (samples.size() < per_layer * static_cast<std::size_t>(layers)) return -1;

    grid.num_x = static_cast<int16_t>(x_points);
    grid.num_y = static_cast<int16_t>(y_points);
    grid.min_x = factor * x_min;
    grid.max_x = factor * x_max;
    grid.min_y = factor * y_min;
    grid.max_y = factor * y_max;
    if (grid.setGridSize(x_points, y_points) != 0) return -1;

    const int nx = x_points, ny = y_points;
    // The names findUniquePlaneName would give, layer after layer: each search
    // goes on from the counter the previous layer took, so that a file of many
    // layers is not searched from the start every time.
    const std::string base = name;
    // Counter 1 stands for the bare name. If "scan" and "scan2" are taken, the first layer gets
    // "scan3" and the next search starts at "scan4".
    int counter = 1;
    auto nextName = [&]() {
        std::string candidate;
        do {
            candidate = counter == 1 ? base : base + std::to_string(counter);
            ++counter;
        } while (grid.getPlaneByName(candidate) != nullptr);
        return candidate;
    };
    std::vector<float> row(static_cast<std::size_t>(nx));
    for (int k = 0; k < layers; ++k) {
        BCPlane* plane = grid.addNewPlane(nextName(), units, 0);
        // Layers lie one after another, so layer k starts k * per_layer samples in.
        const uint16_t* layer = samples.data() + static_cast<std::size_t>(k) * per_layer;
        // The range starts from a real height, not from 0, which might lie outside the data. The
        // sample exists because all counts are at least 1.
        double low = layer[0] * z_scale + z_offset;
        double high = low;
        for (int i = 0; i < ny; ++i) {
            for (int j = 0; j < nx; ++j) {
                const double v = layer[static_cast<std::size_t>(i) * nx + j] * z_scale + z_offset;
                row[static_cast<std::size_t>(j)] = static_cast<float>(v);
                // Compared after scaling, so a negative z_scale still gives low and high the right
                // way round, and in double, before the rounding to float.
                if (v < low) low = v;
                if (v > high) high = v;
            }
            // Flips the rows: with ny = 4, file row 0 goes to plane row 3 and file row 3 to plane
            // row 0.
            plane->setRow(0, ny - 1 - i, row.data(), nx);
        }
        plane->recorded_min = low;
        plane->recorded_max = high;
    }
    return 0;
}
