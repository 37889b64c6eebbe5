// Nanoscope height files.
//
// "\*Fi" (binary samples) and "?*Fi" (decimal text samples): a text header of
// backslash keys, version 4.1 ("\*NC Afm list") or 4.3 and later ("\*Equipment
// list"), whose length is given by "\Data length"; one layer per image list.
// Binary samples are little-endian two's complement, 2 bytes (4 where a layer
// says "\Bytes/pixel: 4"), line after line from y = 0 with x fastest; each layer
// starts at its own "\Data offset:" (the first at the header length when it
// has none; a later one without it follows the layer before). Text samples run
// column after column (y fastest), layer after layer. All layers take the
// first layer's sample counts. Extents are 0 .. scan size, node centres, in nm
// (a 4.3+ scan size in "~m" is micrometres).
//
// "Data": the headerless type-7 file, n x n 16-bit little-endian samples at the
// very end of the file, x outer and y inner; extents -10 .. 10 on both axes.
#include "Nanoscope.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "BCGrid.h"
#include "ReaderKit.h"

namespace {

constexpr int kLineBuffer = 512;     // lines are read 511 characters at a time
constexpr int kType7LineBuffer = 254;
constexpr long kMinTextSample = 2;   // a digit and a separator
constexpr char kEndOfHeader = 0x1A;

const char kParseHeader[] = "BCGrid::parseNanoscopeFileHeader: ";

void headerError(const char* what) { fprintf(stderr, "%s%s", kParseHeader, what); }

bool endsHeader(const char* line) { return line[0] == kEndOfHeader; }

// Copies a parsed word into a fixed text field, cut to fit.
template <std::size_t N>
void copyField(char (&field)[N], const char* word)
{
    const std::size_t length = strnlen(word, N - 1);
    std::memcpy(field, word, length);
    field[length] = '\0';
}


}  // namespace

NanoscopeImageHeader::~NanoscopeImageHeader()
{
    // Unlink the chain one layer at a time: a long chain must not recurse.
    std::unique_ptr<NanoscopeImageHeader> layer = std::move(next_layer);
    while (layer) layer = std::move(layer->next_layer);
}

int compareKeyNoCase(const char* text, const char* key, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        if (text[i] == '\0') return key[i] == '\0' ? 0 : -1;
        if (key[i] == '\0') return 1;
        const int a = std::tolower(static_cast<unsigned char>(text[i]));
        const int b = std::tolower(static_cast<unsigned char>(key[i]));
        if (a != b) return a < b ? -1 : 1;
    }
    return 0;
}

bool lineHasKey(const char* line, const char* key)
{
    return compareKeyNoCase(line, key, std::strlen(key)) == 0;
}

const char* valueAfterKey(const char* line, const char* key)
{
    const std::size_t key_length = std::strlen(key);
    const std::size_t line_length = std::strlen(line);
    return line_length > key_length ? line + key_length + 1 : line + line_length;
}

char* HeaderLines::next()
{
    if (cursor_ == nullptr) return nullptr;
    while (*cursor_ == '\n') ++cursor_;
    if (*cursor_ == '\0') {
        cursor_ = nullptr;
        return nullptr;
    }
    char* line = cursor_;
    char* end = std::strchr(cursor_, '\n');
    if (end != nullptr) {
        *end = '\0';
        cursor_ = end + 1;
    } else {
        cursor_ = nullptr;
    }
    return line;
}

double convertNanoscopeValue(int32_t raw, const NanoscopeImageHeader& header)
{
    const double full_range = header.bytes_per_pixel == 4 ? 4294967296.0 : 65536.0;
    if (header.kind == 5) return (header.z_scale / full_range) * header.sensitivity * raw;
    return raw * header.z_scale / full_range;
}

namespace {

// The image lists of a version 4.1 (kind 4) or 4.3+ (kind 5) header, read
// from the lines that follow the first section marker.
int parseImageLists(HeaderLines& lines, NanoscopeImageHeader& first, int kind)
{
    auto isImageList = [kind](const char* line) {
        if (kind == 4) return lineHasKey(line, "\\*NCAFM image list") || lineHasKey(line, "\\*Image list");
        return lineHasKey(line, "\\*Ciao image list");
    };
    char* line = nullptr;
    while ((line = lines.next()) != nullptr && !endsHeader(line) && !isImageList(line)) {
    }
    if (line == nullptr || endsHeader(line)) {
        headerError("Can't find image sub-header!\n");
        return -1;
    }
    NanoscopeImageHeader* current = &first;
    current->kind = kind;
    int result = 1;
    while ((line = lines.next()) != nullptr && !endsHeader(line)) {
        if (lineHasKey(line, "\\Data offset:")) {
            result = sscanf(valueAfterKey(line, "\\Data offset:"), "%d", &current->data_offset);
            if (result == 1) current->data_offset_given = true;
        } else if (lineHasKey(line, "\\Samps/line:")) {
            result = sscanf(valueAfterKey(line, "\\Samps/line:"), "%d", &current->samples_per_line);
        } else if (lineHasKey(line, "\\Number of lines:")) {
            result = sscanf(valueAfterKey(line, "\\Number of lines:"), "%d", &current->number_of_lines);
        } else if (lineHasKey(line, "\\Scan size:")) {
            char units[12] = {};
            const char* value = valueAfterKey(line, "\\Scan size:");
            if (kind == 4) {
                result = sscanf(value, "%lg %11s", &current->scan_size_x, units);
            } else {
                result = sscanf(value, "%lg %lg %11s", &current->scan_size_x, &current->scan_size_y, units);
            }
            if (units[0] != '\0') copyField(current->scan_units, units);
        } else if (kind == 4 && lineHasKey(line, "\\Z scale:")) {
            char units[3] = {};
            result = sscanf(valueAfterKey(line, "\\Z scale:"), "%lg %2s", &current->z_scale, units);
            if (units[0] != '\0') copyField(current->z_units, units);
        } else if (kind == 5 && lineHasKey(line, "\\@2:Z scale:")) {
            char name[52] = {};
            result = sscanf(valueAfterKey(line, "\\@2:Z scale:"), "V [%51[^]]] (%*g V/LSB) %lg V", name,
                            &current->z_scale);
            if (name[0] != '\0') copyField(current->layer_name, name);
        } else if (lineHasKey(line, "\\Bytes/pixel:")) {
            int bytes = 0;
            result = sscanf(valueAfterKey(line, "\\Bytes/pixel:"), "%d", &bytes);
            if (result == 1) {
                if (bytes != 2 && bytes != 4) {
                    fprintf(stderr, "%sUnsupported sample size of %d bytes!\n", kParseHeader, bytes);
                    return -1;
                }
                current->bytes_per_pixel = bytes;
            }
        } else if (isImageList(line)) {
            if (current->z_scale == -1.0) {
                headerError("Required Z scale param not read.\n");
                return -1;
            }
            printf("DI Second image layer found. Reading header info.\n");
            current->next_layer.reset(new NanoscopeImageHeader);
            current = current->next_layer.get();
            current->kind = kind;
        }
        if (result <= 0) {
            headerError("Error reading header parameter!\n");
            return -1;
        }
    }
    if (current->z_scale == -1.0) {
        headerError("Required Z scale param not read.\n");
        return -1;
    }
    return 0;
}

// Version 4.3+: each layer's height per volt and unit come from the line
// "\@<layer name>: V <number> <unit>/V" anywhere in the header.
int readSensitivities(char* text, NanoscopeImageHeader& first)
{
    std::vector<std::pair<NanoscopeImageHeader*, std::string>> keys;
    for (NanoscopeImageHeader* h = &first; h != nullptr; h = h->next_layer.get())
        keys.emplace_back(h, std::string("\\@") + h->layer_name + ": V ");
    HeaderLines lines(text);
    for (char* line = lines.next(); line != nullptr && !endsHeader(line); line = lines.next()) {
        if (line[0] != '\\' || line[1] != '@') continue;
        for (auto& [header, key] : keys) {
            if (compareKeyNoCase(line, key.c_str(), key.size()) != 0) continue;
            const char* value = line + key.size();
            const int result = sscanf(value, "%lg", &header->sensitivity);
            char units[12] = {};
            if (sscanf(value, "%*g %11s", units) == 1) {
                if (units[1] == '/')
                    units[1] = '\0';
                else if (units[2] == '/')
                    units[2] = '\0';
                copyField(header->z_units, units);
            }
            if (result <= 0) {
                headerError("Error reading header parameter!\n");
                return -1;
            }
        }
    }
    return 0;
}

const char* layerUnits(const NanoscopeImageHeader& h)
{
    if (h.kind == 4 || h.z_units[0] != '\0') return h.z_units;
    if (std::strcmp(h.layer_name, "Sens. Zscan") == 0) return "nm";
    if (std::strcmp(h.layer_name, "Sens. Amplitude") == 0) return "nm?";
    if (std::strcmp(h.layer_name, "Sens. Current") == 0) return "nA";
    return "unknown";
}

}  // namespace

int BCGrid::parseNanoscopeFileHeader(FILE* file, NanoscopeImageHeader& first)
{
    char line[kLineBuffer];
    for (;;) {
        if (fgets(line, sizeof line, file) == nullptr) return -1;
        if (endsHeader(line)) {
            headerError("Can't read header!\n");
            return -1;
        }
        if (lineHasKey(line, "\\Data length")) break;
    }
    int length = 0;
    if (sscanf(line + 12, ": %d", &length) != 1) {
        headerError("Can't read header size!\n");
        return -1;
    }
    first.data_offset = length;
    const long here = ftell(file);
    if (here < 0) {
        headerError("File I/O error!\n");
        return -1;
    }
    if (length < here) {
        fprintf(stderr, "%sHeader size %d ends before the line that gives it!\n", kParseHeader, length);
        return -1;
    }
    const long size = readerkit::streamSize(file);
    if (size >= 0 && length > size) {
        headerError("Can't read header body\n");
        return -1;
    }
    const std::size_t body = static_cast<std::size_t>(length - here);
    std::vector<char> text;
    try {
        text.assign(body + 1, '\0');
    } catch (const std::bad_alloc&) {
        headerError("Can't read header body\n");
        return -1;
    }
    if (fread(text.data(), 1, body, file) < body) {
        headerError("Can't read header body\n");
        return -1;
    }
    // The sensitivity pass walks the text again from its first line.
    std::vector<char> pristine(text);

    HeaderLines lines(text.data());
    char* marker = nullptr;
    while ((marker = lines.next()) != nullptr && !endsHeader(marker) &&
           !(marker[0] == '\\' && marker[1] == '*')) {
    }
    if (marker == nullptr || endsHeader(marker)) {
        headerError("Can't read header!");
        return -1;
    }
    printf("*DI Interpreting file header, ");
    if (lineHasKey(marker, "\\*Stm list") || lineHasKey(marker, "\\*Afm list")) {
        printf("Version 2.5 - can't read, call Quorlex!!!\n");
        return -1;
    }
    if (lineHasKey(marker, "\\*NC Afm list")) {
        printf("Version 4.1\n");
        return parseImageLists(lines, first, 4);
    }
    if (lineHasKey(marker, "\\*Equipment list")) {
        printf("Version 4.3+\n");
        if (parseImageLists(lines, first, 5) != 0) return -1;
        return readSensitivities(pristine.data(), first);
    }
    fprintf(stderr, "Unrecognized separator in header, %s!", marker);
    return -1;
}

int BCGrid::readBinaryNanoscopeFile(FILE* file, const char* name, int text_values)
{
    NanoscopeImageHeader first;
    if (parseNanoscopeFileHeader(file, first) != 0) {
        fprintf(stderr, "BCGrid::readBinaryNanoscopeFile: could not parse header!\n");
        return -1;
    }
    if (fseek(file, first.data_offset, SEEK_SET) != 0) {
        readerkit::reportError("BCGrid::readBinaryNanoscopeFile: could not move file pointer!");
        return -1;
    }
    const int nx = first.samples_per_line, ny = first.number_of_lines;
    if (!readerkit::sideInRange(nx, 1) || !readerkit::sideInRange(ny, 1)) {
        fprintf(stderr, "BCGrid::readBinaryNanoscopeFile: Bad sample counts %d x %d!\n", nx, ny);
        return -1;
    }

    // Every layer must lie inside the file, and together the layers must not
    // claim more bytes than lie behind the first of them, before any plane is
    // made for them.
    const long size = readerkit::streamSize(file);
    const unsigned long long count = static_cast<unsigned long long>(nx) * static_cast<unsigned long long>(ny);
    if (size >= 0) {
        std::vector<long> starts;
        long position = first.data_offset;
        long lowest = position;
        for (NanoscopeImageHeader* h = &first; h != nullptr; h = h->next_layer.get()) {
            const long start =
                (text_values || h == &first || !h->data_offset_given) ? position : h->data_offset;
            starts.push_back(start);
            if (start < lowest) lowest = start;
            const unsigned long long bytes_each = text_values ? kMinTextSample : h->bytes_per_pixel;
            const unsigned long long span = count * bytes_each;
            position = span > static_cast<unsigned long long>(size) ? size + 1 : start + static_cast<long>(span);
        }
        unsigned long long total = 0;
        int layer = 1;
        for (NanoscopeImageHeader* h = &first; h != nullptr; h = h->next_layer.get(), ++layer) {
            const unsigned long long bytes_each = text_values ? kMinTextSample : h->bytes_per_pixel;
            total += count * bytes_each;
            // The last text sample needs no separator behind it.
            const unsigned long long need =
                text_values && h->next_layer == nullptr ? count * bytes_each - 1 : count * bytes_each;
            const long start = starts[static_cast<std::size_t>(layer - 1)];
            const unsigned long long claimed = text_values ? total - 1 : total;
            if (!readerkit::spanFits(start, need, 1, size) || !readerkit::spanFits(lowest, claimed, 1, size)) {
                fprintf(stderr,
                        "BCGrid::readBinaryNanoscopeFile: File too short for layer %d of %d x %d samples!\n",
                        layer, nx, ny);
                return -1;
            }
        }
    }

    min_x = 0.0;
    min_y = 0.0;
    if (first.kind == 5) {
        const double factor = std::strcmp(first.scan_units, "~m") == 0 ? 1000.0 : 1.0;
        max_x = first.scan_size_x * factor;
        max_y = first.scan_size_y * factor;
    } else {
        max_x = first.scan_size_x;
        max_y = first.scan_size_x;
    }
    num_x = static_cast<int16_t>(nx);
    num_y = static_cast<int16_t>(ny);

    int counter = 2;
    for (NanoscopeImageHeader* h = &first; h != nullptr; h = h->next_layer.get()) {
        std::string plane_name = name;
        if (h != &first) plane_name += " layer " + std::to_string(counter++);
        BCPlane* plane = addNewPlane(plane_name, layerUnits(*h), 0);
        if (text_values) {
            plane->readAsciiNanoscopeFile(file, *h);
        } else {
            if (h != &first && h->data_offset_given && fseek(file, h->data_offset, SEEK_SET) != 0) {
                readerkit::reportError("BCGrid::readBinaryNanoscopeFile: could not move file pointer!");
                continue;
            }
            plane->readBinaryNanoscopeFile(file, *h);
        }
    }
    unsigned char extra;
    if (fread(&extra, 1, 1, file) == 1)
        readerkit::reportError("BCGrid::readBinaryNanoscopeFile: WARNING: Not at file end upon completion!");
    return 0;
}

int BCPlane::readBinaryNanoscopeFile(FILE* file, const NanoscopeImageHeader& header)
{
    int nx, ny;
    loopBounds(nx, ny);
    const std::size_t bytes = header.bytes_per_pixel == 4 ? 4 : 2;
    std::vector<unsigned char> line(static_cast<std::size_t>(nx > 0 ? nx : 0) * bytes);
    readerkit::RangeTracker range{*this};
    for (int y = 0; y < ny; ++y) {
        const std::size_t got = fread(line.data(), bytes, static_cast<std::size_t>(nx), file);
        if (got < static_cast<std::size_t>(nx)) {
            readerkit::reportError("BCPlane::readBinaryNanoscopeFile: could not read value!");
            fprintf(stderr, "   x: 0-%d  y: %d,  ret=%d\n", nx, y, static_cast<int>(got));
            return -1;
        }
        for (int x = 0; x < nx; ++x) {
            const unsigned char* p = &line[static_cast<std::size_t>(x) * bytes];
            const int32_t raw = bytes == 4 ? readerkit::getI32LE(p) : readerkit::getI16LE(p);
            const float v = static_cast<float>(convertNanoscopeValue(raw, header));
            setValue(x, y, v);
            if (is_timed) setTime(x, y, 0, 0);
            range.add(v);
        }
    }
    readerkit::finishVendorRange(*this);
    return 0;
}

int BCPlane::readAsciiNanoscopeFile(FILE* file, const NanoscopeImageHeader& header)
{
    int nx, ny;
    loopBounds(nx, ny);
    readerkit::RangeTracker range{*this};
    for (int x = 0; x < nx; ++x) {
        for (int y = 0; y < ny; ++y) {
            long number = 0;
            if (fscanf(file, "%ld", &number) != 1) {
                // Any run of characters that cannot start a number separates two.
                if (fscanf(file, "%*[^-+0-9]") == EOF || fscanf(file, "%ld", &number) != 1) {
                    readerkit::reportError("BCPlane::readAsciiNanoscopeFile: could not read value!");
                    readerkit::reportPosition(x, y);
                    return -1;
                }
            }
            // Numbers wrap to the sample width, as a 16-bit (or 32-bit) read does.
            const unsigned long bits = static_cast<unsigned long>(number);
            const int32_t raw = header.bytes_per_pixel == 4 ? static_cast<int32_t>(static_cast<uint32_t>(bits))
                                                            : static_cast<int16_t>(static_cast<uint16_t>(bits));
            const float v = static_cast<float>(convertNanoscopeValue(raw, header));
            setValue(x, y, v);
            if (is_timed) setTime(x, y, 0, 0);
            range.add(v);
        }
    }
    readerkit::finishVendorRange(*this);
    return 0;
}

int BCGrid::readNanoscopeFileWithoutHeader(FILE* file, const char* name)
{
    char word[256];
    int type = 0;
    if (fscanf(file, "%255s %d", word, &type) < 2) {
        readerkit::reportError("BCGrid::readNanoscopeFileWithoutHeader: could not read file type!");
        return -1;
    }
    if (type != 7) {
        fprintf(stderr, "BCGrid::readNanoscopeFile: unknown file type");
        fprintf(stderr, "   (I can only read type 7, this is type %d)\n", type);
        return -1;
    }
    char line[kType7LineBuffer];
    for (;;) {
        const bool got = fgets(line, sizeof line, file) != nullptr;
        if (got && std::strncmp(line, "num_samp", 8) == 0) break;
        if (!got || feof(file)) {
            fprintf(stderr, "Error in BCGrid::readNanoscopeFile: could not find number of samples!\n");
            return -1;
        }
    }
    char key[kType7LineBuffer], label[kType7LineBuffer];
    int n = 0;
    if (sscanf(line, "%253s %253s %d", key, label, &n) < 3) {
        fprintf(stderr, "Error in BCGrid::readNanoscopeFile: could not  parse line containing number of samples!\n");
        return -1;
    }
    if (feof(file)) {
        fprintf(stderr, "Error in BCGrid::readNanoscopeFile: could not find number of samples!\n");
        return -1;
    }
    // The samples are the file's last 2 n^2 bytes and follow the text above.
    if (!readerkit::sideInRange(n, 1)) {
        fprintf(stderr, "Error in BCGrid::readNanoscopeFile: Bad sample count %d!\n", n);
        return -1;
    }
    if (!readerkit::samplesFit(n, n, 2, readerkit::remainingBytes(file))) {
        fprintf(stderr, "Error in BCGrid::readNanoscopeFile: File too short for its %d x %d samples!\n", n, n);
        return -1;
    }
    if (setGridSize(n, n) != 0) return -1;
    min_x = -10.0;
    max_x = 10.0;
    min_y = -10.0;
    max_y = 10.0;
    if (fseek(file, -2L * n * n, SEEK_END) != 0) {
        readerkit::reportError("BCGrid::readNanoscopeFileWithoutHeader: could not move file pointer!");
        return -1;
    }
    BCPlane* plane = addNewPlane(name, "nm", 1);
    return plane->readNanoscopeFileWithoutHeader(file) == -1 ? -1 : 0;
}

int BCPlane::readNanoscopeFileWithoutHeader(FILE* file)
{
    int nx, ny;
    loopBounds(nx, ny);
    readerkit::RangeTracker range{*this};
    for (int x = 0; x < nx; ++x) {
        for (int y = 0; y < ny; ++y) {
            unsigned char bytes[2];
            if (fread(bytes, 1, 2, file) < 2) {
                readerkit::reportError("BCPlane::readNanoscopeFileWithoutHeader: Could not read value!");
                fprintf(stderr, "       (x = %d, y = %d)\n", x, y);
                return -1;
            }
            const double v = readerkit::getI16LE(bytes) * 0.00030517578125;
            range.add(v);
            setValue(x, y, static_cast<float>(v));
            setTime(x, y, 0, 0);
        }
    }
    recorded_min = min_value;
    recorded_max = max_value;
    return 0;
}
