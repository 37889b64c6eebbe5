// Hamburg height files. They begin "\*Fi" like binary Nanoscope files, so
// readFile offers such files here first and hands them on to the Nanoscope
// reader when this one refuses them.
//
// A text header of backslash keys ("\Data offset" gives its length), then
// y_count lines of x_count 16-bit little-endian two's-complement samples from
// byte data_offset on: the first line is y = 0, x runs fastest. The image is
// square, scan_size nm wide, centred on (x_offset, y_offset), so the extents
// are offset -/+ scan_size / 2. The last character of the file name tells what
// the samples are: 1/5 heights (nm), 2/6 currents (nA), 3/7 arbitrary units.
#include "Hamburg.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "BCGrid.h"
#include "Nanoscope.h"
#include "ReaderKit.h"

namespace {

constexpr int kLineBuffer = 512;  // lines are read 511 characters at a time
// A line starting with this byte closes the header. In parse that is a normal stop; in
// parseHamburgFileHeader it is a failure, because the data offset key has not turned up by then.
constexpr char kEndOfHeader = 0x1A;
constexpr double kVoltsPerCount = 0.00030517578125;  // 10 V over 32768 counts
constexpr double kNanometresPerVolt = 20.0;          // fixed by the format

const char kParse[] = "readHamburgFile::parse(): ";
const char kParseHeader[] = "BCGrid::parseHamburgFileHeader: ";

bool unitIsNanometres(const char* units) { return compareKeyNoCase(units, "nm", 2) == 0; }

// An offset line: a number, then a unit word that must be nanometres.
int parseOffset(const char* value, double& offset, const char* axis, readerkit::Messages& log)
{
    // Zero-filled, so the unit check and the message read a terminated string even when the line
    // carries no unit.
    char units[12] = {};
    double* const numbers[] = {&offset};
    const int result = readerkit::scanNumbers(value, numbers, 1, units, sizeof units);
    // The unit is judged before the number: a wrong unit gives -1 here, while a number that cannot
    // be read goes back as the scan result for parse to judge.
    if (!unitIsNanometres(units)) {
        log.say("%s%s offset not in nm (%s)\n", kParse, axis, units);
        return -1;
    }
    return result;
}

}  // namespace

// image_type picks the scale. A sample of 16384 is 5 V, so type 0 gives 5 * 20 * z_sensitivity, or
// 100 nm at a sensitivity of 1; type 1 gives 5, and other types keep 16384.
double convertHamburgValue(int16_t sample, const HamburgHeader& header)
{
    switch (header.image_type) {
        case 0:
            return sample * kVoltsPerCount * kNanometresPerVolt * header.z_sensitivity;
        case 1:
            return sample * kVoltsPerCount;
        default:
            return sample;
    }
}

// Fills the header from the key lines, in whatever order they come, and checks the values after
// the loop. A key that does not occur leaves its field as the caller passed it, so those checks
// judge that value too. Returns 0, or -1 after logging the reason.
int readHamburgFile::parse(HamburgHeader& header, char* text, readerkit::Messages& log)
{
    HeaderLines lines(text);
    for (char* line = lines.next(); line != nullptr && line[0] != kEndOfHeader; line = lines.next()) {
        // Starts at 1 so that lines with no key of interest pass the check at the end of the loop
        // body.
        int result = 1;
        if (lineHasKey(line, "\\Data offset:")) {
            result = sscanf(valueAfterKey(line, "\\Data offset:"), "%d", &header.data_offset);
        } else if (lineHasKey(line, "\\Data length:")) {
            result = sscanf(valueAfterKey(line, "\\Data length:"), "%d", &header.data_length);
        } else if (lineHasKey(line, "\\X offset:")) {
            result = parseOffset(valueAfterKey(line, "\\X offset:"), header.x_offset, "X", log);
            // A wrong unit has already been logged by parseOffset, so leaving here avoids a
            // second, vaguer message.
            if (result == -1) return -1;
        } else if (lineHasKey(line, "\\Y offset:")) {
            result = parseOffset(valueAfterKey(line, "\\Y offset:"), header.y_offset, "Y", log);
            if (result == -1) return -1;
        } else if (lineHasKey(line, "\\Samps/line:")) {
            // With a single number on the line sscanf returns 1, which counts as read; y_count
            // then keeps its earlier value and the comparison below decides.
            result = sscanf(valueAfterKey(line, "\\Samps/line:"), "%d %d", &header.x_count, &header.y_count);
            if (header.x_count != header.y_count) {
                log.say("%sX and Y counts differ (%d, %d)\n", kParse, header.x_count, header.y_count);
                return -1;
            }
        } else if (lineHasKey(line, "\\Scan size:")) {
            char units[12] = {};
            double* const numbers[] = {&header.scan_size};
            result = readerkit::scanNumbers(valueAfterKey(line, "\\Scan size:"), numbers, 1, units, sizeof units);
            // The length is that of the header field, so units must be at least as long as
            // scan_units.
            std::memcpy(header.scan_units, units, sizeof header.scan_units);
            if (!unitIsNanometres(units)) {
                log.say("%sScan units not in nm (%s)\n", kParse, units);
                return -1;
            }
        } else if (lineHasKey(line, "\\Z sensitivity:")) {
            double* const numbers[] = {&header.z_sensitivity};
            result = readerkit::scanNumbers(valueAfterKey(line, "\\Z sensitivity:"), numbers, 1);
        }
        // Catches both 0 (no number matched) and the negative EOF that sscanf returns for an empty
        // value.
        if (result <= 0) {
            log.say("%sError reading header parameter!\n", kParse);
            return -1;
        }
    }
    // Written as a negation so that NaN is refused along with zero and negative sizes; the Z
    // sensitivity test does the same.
    if (!(header.scan_size > 0)) {
        log.say("%sInvalid or unspecified scan size (%g)\n", kParse, header.scan_size);
        return -1;
    }
    if (header.data_offset < 0) {
        log.say("%sInvalid or unspecified data offset (%d)\n", kParse, header.data_offset);
        return -1;
    }
    if (!(header.z_sensitivity > 0)) {
        log.say("%sInvalid or unspecified Z scale (%g)\n", kParse, header.z_sensitivity);
        return -1;
    }
    // A grid side is at most 32767 samples.
    if (!readerkit::sideInRange(header.x_count, 1) || !readerkit::sideInRange(header.y_count, 1)) {
        log.say("%sInvalid or unspecified scan resolution (%d %d)\n", kParse, header.x_count, header.y_count);
        return -1;
    }
    return 0;
}

int readHamburgFile::parse(HamburgHeader& header, char* text)
{
    readerkit::Messages printing;
    return parse(header, text, printing);
}

// Works in two passes: it looks line by line for the data offset, then rereads that many bytes
// from the start and hands them to parse. The stream is not left at a position callers should
// count on, so readHamburgFile seeks again.
int BCGrid::parseHamburgFileHeader(FILE* file, HamburgHeader& header)
{
    char line[kLineBuffer];
    if (fgets(line, sizeof line, file) == nullptr) return -1;
    for (;;) {
        if (line[0] == kEndOfHeader) {
            messages().say("%sNo header found!\n", kParseHeader);
            return -1;
        }
        if (lineHasKey(line, "\\Data offset")) break;
        if (fgets(line, sizeof line, file) == nullptr) {
            messages().say("%sCan't read header!\n", kParseHeader);
            return -1;
        }
    }
    // 12 is the length of the key without its colon: "\Data offset: 8192" leaves ": 8192" to scan.
    if (sscanf(line + 12, ": %d", &header.data_offset) != 1) {
        messages().say("%sCan't read header size!\n", kParseHeader);
        return -1;
    }
    // The header length sizes the buffer: a negative one, or one past the end
    // of the file, is refused before anything is allocated.
    if (header.data_offset < 0) {
        messages().say("%sInvalid header size (%d)!\n", kParseHeader, header.data_offset);
        return -1;
    }
    const long size = readerkit::streamSize(file);
    // When the stream size is negative this test is passed over, and the short read further down
    // refuses a header that is too long.
    if (size >= 0 && header.data_offset > size) {
        messages().say("%sCan't read header body\n", kParseHeader);
        return -1;
    }
    const std::size_t length = static_cast<std::size_t>(header.data_offset);
    std::vector<char> text;
    try {
        // The extra byte stays zero and ends the text, since the header bytes in the file need not
        // contain a NUL.
        text.assign(length + 1, '\0');
    } catch (const std::bad_alloc&) {
        messages().say("%sOut of memory!\n", kParseHeader);
        return -1;
    }
    // The search has moved past the first lines, and those may hold keys that parse needs.
    if (fseek(file, 0, SEEK_SET) != 0) {
        messages().say("%sCan't Seek back to start of file!\n", kParseHeader);
        return -1;
    }
    if (fread(text.data(), 1, length, file) < length) {
        messages().say("%sCan't read header body\n", kParseHeader);
        return -1;
    }
    return ::readHamburgFile::parse(header, text.data(), messages());
}

int BCGrid::readHamburgFile(FILE* file, const char* name)
{
    HamburgHeader header;
    if (parseHamburgFileHeader(file, header) != 0) {
        messages().say("BCGrid::readHamburgFile: could not parse header!\n");
        return -1;
    }
    if (fseek(file, header.data_offset, SEEK_SET) != 0) {
        messages().error("BCGrid::readHamburgFile: could not move file pointer!");
        return -1;
    }
    // Comes after the seek, so the bytes counted start at the data offset. At 2 bytes a sample,
    // 512 x 512 samples need 524288 bytes.
    if (const readerkit::Fit fit =
            readerkit::samplesFit(header.x_count, header.y_count, 2, readerkit::remainingBytes(file)); !fit) {
        messages().giveCutShort(fit);
        messages().say("BCGrid::readHamburgFile: File too short for its %d x %d samples!\n", header.x_count,
                       header.y_count);
        return -1;
    }
    // The narrowing loses nothing, because parse has refused counts outside 1 to 32767.
    num_x = static_cast<int16_t>(header.x_count);
    num_y = static_cast<int16_t>(header.y_count);
    // A scan size of 1000 with an x offset of 200 gives x from -300 to 700.
    const double half = header.scan_size * 0.5;
    min_x = header.x_offset - half;
    max_x = header.x_offset + half;
    min_y = header.y_offset - half;
    max_y = header.y_offset + half;

    const std::size_t name_length = std::strlen(name);
    // An empty name yields NUL, which falls to the default case and is refused.
    const char last = name_length > 0 ? name[name_length - 1] : '\0';
    const char* units = nullptr;
    switch (last) {
        case '1':
        case '5':
            // Must be set before the plane reads its samples, as convertHamburgValue chooses the
            // scale by it.
            header.image_type = 0;
            units = "nm";
            break;
        case '2':
        case '6':
            header.image_type = 1;
            units = "nA";
            break;
        case '3':
        case '7':
            header.image_type = 2;
            units = "AU";
            break;
        default:
            messages().say(
                "BCGrid::readHamburgFile: Could not interpret image type\n  (based on last digit of file "
                "name: got %c)\n",
                last);
            return -1;
    }
    BCPlane* plane = addNewPlane(name, units, 0);
    plane->readHamburgFile(file, header);
    // Trying to read one more byte shows whether data follows the samples; that brings a warning,
    // but the file is still accepted.
    unsigned char extra;
    if (fread(&extra, 1, 1, file) == 1)
        messages().error("BCGrid::readHamburgFile: WARNING: Not at file end upon completion!");
    return 0;
}

// Reads from the current stream position, so the caller must have moved to the samples and set
// image_type first. Returns -1 at the first short line; rows stored before it remain in the plane.
int BCPlane::readHamburgFile(FILE* file, const HamburgHeader& header)
{
    int nx, ny;
    loopBounds(nx, ny);
    // A negative nx cast to size_t would ask for an enormous buffer, hence the clamp to zero.
    std::vector<unsigned char> line(static_cast<std::size_t>(nx > 0 ? nx : 0) * 2);
    std::vector<float> row(static_cast<std::size_t>(nx > 0 ? nx : 0));
    readerkit::RangeTracker range{*this};
    for (int y = 0; y < ny; ++y) {
        // Items are 2 bytes long, so got counts samples rather than bytes and can be compared with
        // nx.
        const std::size_t got = fread(line.data(), 2, static_cast<std::size_t>(nx), file);
        if (got < static_cast<std::size_t>(nx)) {
            messagesOf(*this).error("BCPlane::readHamburgFile: could not read line!");
            messagesOf(*this).say("   x: 0-%d  y: %d,  ret=%d\n", nx, y, static_cast<int>(got));
            return -1;
        }
        for (int x = 0; x < nx; ++x) {
            const float v = static_cast<float>(
                convertHamburgValue(readerkit::getI16LE(&line[static_cast<std::size_t>(x) * 2]), header));
            row[static_cast<std::size_t>(x)] = v;
            // The range takes the value after rounding to float, so its limits match what the row
            // stores.
            range.add(v);
        }
        setRow(0, y, row.data(), nx, is_timed != 0);
    }
    readerkit::finishVendorRange(*this);
    return 0;
}
