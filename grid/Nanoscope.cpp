// Nanoscope height files.
//
// "\*Fi" and "\*EC" (binary samples) and "?*Fi" (decimal text samples): a text
// header of backslash keys, version 4.1 ("\*NC Afm list") or 4.3 to 10
// ("\*Equipment list"), whose length is given by "\Data length"; one layer per
// image list ("\*EC" files add lists that are not images; they are passed
// over). A "\*Force file list" holds force curves or a force volume, not an
// image, and is refused.
// Binary samples are little-endian two's complement, 2 bytes (4 where a layer
// says "\Bytes/pixel: 4"; from version 9.2 on every layer is stored in 4 bytes
// whatever it says, as its "\Data length:" shows), line after line from y = 0
// with x fastest. The first stored line is the bottom line of the image as the
// instrument shows it, and y = 0 is drawn at the bottom. Each layer starts at
// its own "\Data offset:" (the first at the header length when it has none; a
// later one without it follows the layer before). Text samples run column
// after column (y fastest), layer after layer. All layers take the first
// layer's sample counts; a later binary layer that states other counts is
// passed over. Extents are 0 .. scan size, node centres, in nm (a 4.3+ scan
// size in "~m" is micrometres).
//
// Version 4.3+ heights: raw * (Z scale / 2^(8 * Bytes/pixel)) * sensitivity,
// where the Z scale line names the soft scale ("\@2:Z scale: V [Sens. Zsens]
// (...) 102.3 V") whose sensitivity line ("\@Sens. Zsens: V 5.96 nm/V") gives
// the unit. A layer whose Z scale is not in volts (deg, Arb) is read in its
// own units.
//
// "Data": the headerless type-7 file, n x n 16-bit little-endian samples at the
// very end of the file, x outer and y inner; extents -10 .. 10 on both axes.
#include "Nanoscope.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "BCGrid.h"
#include "ReaderKit.h"

namespace {

constexpr int kLineBuffer = 512;  // lines are read 511 characters at a time
constexpr int kType7LineBuffer = 254;
constexpr long kMinTextSample = 2;  // a digit and a separator
constexpr char kEndOfHeader = 0x1A;
// From this version on every image layer is stored in 4-byte samples.
constexpr uint32_t kFourByteStorageVersion = 0x09200000;

const char kParseHeader[] = "BCGrid::parseNanoscopeFileHeader: ";
const char kReadFile[] = "BCGrid::readBinaryNanoscopeFile: ";

void headerError(readerkit::Messages& log, const char* what) { log.say("%s%s", kParseHeader, what); }

bool endsHeader(const char* line) { return line[0] == kEndOfHeader; }

bool opensSection(const char* line) { return line[0] == '\\' && line[1] == '*'; }

// Copies a parsed word into a fixed text field, cut to fit.
template <std::size_t N>
void copyField(char (&field)[N], const char* word, std::size_t length = std::string::npos)
{
    const std::size_t cut = length < N - 1 ? length : N - 1;
    length = strnlen(word, cut);
    std::memcpy(field, word, length);
    field[length] = '\0';
}

// The word at text (after blanks), up to the next blank or the line end.
template <std::size_t N>
const char* readWord(const char* text, char (&word)[N])
{
    text = readerkit::skipBlanks(text);
    const char* end = text;
    while (*end != '\0' && !std::isspace(static_cast<unsigned char>(*end))) ++end;
    copyField(word, text, static_cast<std::size_t>(end - text));
    return end;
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

bool lineHasKey(const char* line, const char* key) { return compareKeyNoCase(line, key, std::strlen(key)) == 0; }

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

// ---------------------------------------------------------------- header keys

// "0x09700105" read as a hex number; 0 when the value is not one.
uint32_t parseVersion(const char* value)
{
    value = readerkit::skipBlanks(value);
    if (value[0] != '0' || (value[1] != 'x' && value[1] != 'X')) return 0;
    return static_cast<uint32_t>(std::strtoul(value + 2, nullptr, 16));
}

// "1:1" (or a decimal 1) is square; any other ratio that parses is not.
bool parseAspectSquare(const char* value)
{
    double a = 0.0, b = 0.0;
    const char* p = readerkit::parseDouble(value, a);
    if (p == nullptr) return true;
    if (*p != ':') return a == 1.0;
    return readerkit::parseDouble(p + 1, b) == nullptr || a == b;
}

// "\@2:Image Data:" and the like: n of "\@n:<key>" (a single digit), or 0.
int listNumber(const char* line, const char* key)
{
    if (line[0] != '\\' || line[1] != '@' || !std::isdigit(static_cast<unsigned char>(line[2])) || line[3] != ':')
        return 0;
    return lineHasKey(line + 4, key) ? line[2] - '0' : 0;
}

// The title in quotes of "\@2:Image Data: S [ZSensor] "Height Sensor"" (the
// word in brackets when there are no quotes).
void parseImageData(const char* value, NanoscopeImageHeader& layer)
{
    const char* open = std::strchr(value, '"');
    const char closing = open != nullptr ? '"' : ']';
    if (open == nullptr) open = std::strchr(value, '[');
    if (open == nullptr) return;
    const char* close = std::strchr(open + 1, closing);
    if (close == nullptr) return;
    copyField(layer.channel, open + 1, static_cast<std::size_t>(close - open - 1));
}

// The degree sign comes as Latin-1, UTF-8 or a replacement character.
void setZScaleUnits(NanoscopeImageHeader& layer, const char* word)
{
    static const char* const kDegrees[] = {"\xBA", "\xB0", "\xC2\xBA", "\xC2\xB0", "\xEF\xBF\xBD", "deg"};
    for (const char* degree : kDegrees) {
        if (std::strcmp(word, degree) == 0) {
            copyField(layer.z_scale_units, "deg");
            return;
        }
    }
    copyField(layer.z_scale_units, word);
}

// "V [Sens. Zsens] (0.006713867 V/LSB) 438.6572 V": the soft scale in
// brackets, the hard scale per least significant bit in parentheses, then the
// Z scale and its unit (the unit of the hard scale when it has none). Returns
// how many of soft scale and Z scale were read, as "%[^]]" and "%lg" count.
int parseZScale(const char* value, NanoscopeImageHeader& layer)
{
    if (value[0] != 'V') return 0;
    const char* p = readerkit::skipBlanks(value + 1);
    if (*p != '[') return 0;
    ++p;
    const char* close = std::strchr(p, ']');
    copyField(layer.layer_name, p, close != nullptr ? static_cast<std::size_t>(close - p) : std::string::npos);
    if (close == nullptr) return 1;
    p = readerkit::skipBlanks(close + 1);
    char hard_units[16] = {};
    if (*p == '(') {
        // The unit may hold parentheses of its own: "(7.45e-09 log(Arb)/LSB)".
        const char* end = p + 1;
        for (int depth = 1; *end != '\0'; ++end) {
            if (*end == '(') ++depth;
            if (*end == ')' && --depth == 0) break;
        }
        if (*end == '\0') return 1;
        double per_bit = 0.0;
        const char* unit = readerkit::parseDouble(p + 1, per_bit);
        const char* slash = unit != nullptr ? std::strchr(unit, '/') : nullptr;
        if (slash != nullptr && slash < end) {
            unit = readerkit::skipBlanks(unit);
            if (unit < slash) copyField(hard_units, unit, static_cast<std::size_t>(slash - unit));
        }
        p = end + 1;
    }
    double z_scale = 0.0;
    const char* after = readerkit::parseDouble(p, z_scale);
    if (after == nullptr) return 1;
    layer.z_scale = z_scale;
    char word[16] = {};
    readWord(after, word);
    setZScaleUnits(layer, word[0] != '\0' ? word : hard_units);
    return 2;
}

// One line of an image list: the number of values a known key converted (0
// or less fails the parse), 1 for other lines, -1 after a message.
int parseImageListLine(const char* line, NanoscopeImageHeader& layer, int kind, readerkit::Messages& log)
{
    int result = 1;
    if (lineHasKey(line, "\\Data offset:")) {
        result = sscanf(valueAfterKey(line, "\\Data offset:"), "%d", &layer.data_offset);
        if (result == 1) layer.data_offset_given = true;
    } else if (lineHasKey(line, "\\Samps/line:")) {
        result = sscanf(valueAfterKey(line, "\\Samps/line:"), "%d", &layer.samples_per_line);
    } else if (lineHasKey(line, "\\Number of lines:")) {
        result = sscanf(valueAfterKey(line, "\\Number of lines:"), "%d", &layer.number_of_lines);
    } else if (lineHasKey(line, "\\Scan size:")) {
        char units[12] = {};
        const char* value = valueAfterKey(line, "\\Scan size:");
        if (kind == 4) {
            double* const numbers[] = {&layer.scan_size_x};
            result = readerkit::scanNumbers(value, numbers, 1, units, sizeof units);
        } else {
            double* const numbers[] = {&layer.scan_size_x, &layer.scan_size_y};
            result = readerkit::scanNumbers(value, numbers, 2, units, sizeof units);
        }
        if (units[0] != '\0') copyField(layer.scan_units, units);
    } else if (kind == 4 && lineHasKey(line, "\\Z scale:")) {
        char units[3] = {};
        double* const numbers[] = {&layer.z_scale};
        result = readerkit::scanNumbers(valueAfterKey(line, "\\Z scale:"), numbers, 1, units, sizeof units);
        if (units[0] != '\0') copyField(layer.z_units, units);
    } else if (kind == 5 &&
               (lineHasKey(line, "\\@2:Z scale:") || listNumber(line, "Z scale:") == layer.image_data_list)) {
        result = parseZScale(valueAfterKey(line, "\\@2:Z scale:"), layer);
    } else if (lineHasKey(line, "\\Bytes/pixel:")) {
        int bytes = 0;
        result = sscanf(valueAfterKey(line, "\\Bytes/pixel:"), "%d", &bytes);
        if (result == 1) {
            if (bytes != 2 && bytes != 4) {
                log.say("%sUnsupported sample size of %d bytes!\n", kParseHeader, bytes);
                return -1;
            }
            layer.bytes_per_pixel = bytes;
        }
    } else if (lineHasKey(line, "\\Data length:")) {
        // Later firmware states each layer's bytes; a damaged value is left out.
        if (sscanf(valueAfterKey(line, "\\Data length:"), "%d", &layer.data_length) != 1) layer.data_length = -1;
    } else if (lineHasKey(line, "\\Aspect Ratio:")) {
        layer.aspect_square = parseAspectSquare(valueAfterKey(line, "\\Aspect Ratio:"));
    } else if (const int list = listNumber(line, "Image Data:")) {
        layer.image_data_list = list;
        parseImageData(valueAfterKey(line + 4, "Image Data:"), layer);
    }
    return result;
}

// A line before the first image list: the version and the scan list's
// lattice and aspect ratio.
void noteFileFact(const char* line, bool in_scan_list, NanoscopeFileFacts& file)
{
    if (file.version == 0 && lineHasKey(line, "\\Version:")) {
        file.version = parseVersion(valueAfterKey(line, "\\Version:"));
    } else if (in_scan_list && lineHasKey(line, "\\Lines:")) {
        sscanf(valueAfterKey(line, "\\Lines:"), "%d", &file.scan_lines);
    } else if (in_scan_list && lineHasKey(line, "\\Samps/line:")) {
        sscanf(valueAfterKey(line, "\\Samps/line:"), "%d", &file.scan_samples);
    } else if (in_scan_list && lineHasKey(line, "\\Aspect Ratio:")) {
        file.scan_square = parseAspectSquare(valueAfterKey(line, "\\Aspect Ratio:"));
    }
}

// The image lists of a version 4.1 (kind 4) or 4.3+ (kind 5) header, read
// from the lines that follow the first section marker. In a 4.3+ header an
// image list ends at the next section marker; lists that are not images add
// nothing.
int parseImageLists(HeaderLines& lines, NanoscopeImageHeader& first, int kind, readerkit::Messages& log)
{
    auto isImageList = [kind](const char* line) {
        if (kind == 4) return lineHasKey(line, "\\*NCAFM image list") || lineHasKey(line, "\\*Image list");
        return lineHasKey(line, "\\*Ciao image list");
    };
    char* line = nullptr;
    bool in_scan_list = false;
    while ((line = lines.next()) != nullptr && !endsHeader(line) && !isImageList(line)) {
        if (opensSection(line))
            in_scan_list = lineHasKey(line, "\\*Ciao scan list");
        else
            noteFileFact(line, in_scan_list, first.file);
    }
    if (line == nullptr || endsHeader(line)) {
        headerError(log, "Can't find image sub-header!\n");
        return -1;
    }
    NanoscopeImageHeader* current = &first;
    current->kind = kind;
    bool in_image_list = true;
    while ((line = lines.next()) != nullptr && !endsHeader(line)) {
        if (isImageList(line)) {
            if (current->z_scale == -1.0) {
                headerError(log, "Required Z scale param not read.\n");
                return -1;
            }
            log.tell("DI Second image layer found. Reading header info.\n");
            current->next_layer.reset(new NanoscopeImageHeader);
            current = current->next_layer.get();
            current->kind = kind;
            in_image_list = true;
            continue;
        }
        if (kind == 5 && opensSection(line)) in_image_list = false;
        if (!in_image_list) continue;
        const int result = parseImageListLine(line, *current, kind, log);
        if (result == -1) return -1;
        if (result <= 0) {
            headerError(log, "Error reading header parameter!\n");
            return -1;
        }
    }
    if (current->z_scale == -1.0) {
        headerError(log, "Required Z scale param not read.\n");
        return -1;
    }
    return 0;
}

// Version 4.3+: each layer's sensitivity comes from the line
// "\@<soft scale>: V <number> [<unit>]" anywhere in the header.
int readSensitivities(char* text, NanoscopeImageHeader& first, readerkit::Messages& log)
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
            double* const sensitivity[] = {&header->sensitivity};
            if (readerkit::scanNumbers(value, sensitivity, 1) <= 0) {
                headerError(log, "Error reading header parameter!\n");
                return -1;
            }
            header->sensitivity_given = true;
            char units[32] = {};
            double skipped = 0.0;
            double* const number[] = {&skipped};
            readerkit::scanNumbers(value, number, 1, units, sizeof units);
            copyField(header->sensitivity_units, units);
        }
    }
    return 0;
}

bool isLengthUnit(const char* units) { return readerkit::nanometresPerUnit(units) > 0.0; }

// Version 4.3+: the unit of a layer's values and the factors that give them.
// A Z scale in volts takes the unit letters of its "<unit>/V" sensitivity, as
// version 4.3 files always have it. A Z scale in another unit (mV, deg, Arb)
// takes the sensitivity's numerator where its denominator is that unit (nm/V
// once mV are made V); otherwise the layer stays in the Z scale's own unit,
// and where that is neither a voltage nor a length the layer is not heights.
void settleLayerUnits(NanoscopeImageHeader& h)
{
    const char* z_units = h.z_scale_units;
    if (z_units[0] == '\0' || std::strcmp(z_units, "V") == 0) {
        copyField(h.z_units, h.sensitivity_units);
        if (h.z_units[1] == '/')
            h.z_units[1] = '\0';
        else if (h.z_units[2] == '/')
            h.z_units[2] = '\0';
        return;
    }
    const bool millivolts = std::strcmp(z_units, "mV") == 0;
    const char* slash = std::strchr(h.sensitivity_units, '/');
    const std::size_t numerator = slash != nullptr ? static_cast<std::size_t>(slash - h.sensitivity_units) : 0;
    if (slash != nullptr && millivolts && std::strcmp(slash + 1, "V") == 0) {
        h.z_scale /= 1000.0;
        copyField(h.z_units, h.sensitivity_units, numerator);
        return;
    }
    if (slash != nullptr && std::strcmp(slash + 1, z_units) == 0) {
        copyField(h.z_units, h.sensitivity_units, numerator);
        return;
    }
    // A sensitivity in other units cannot apply to this Z scale.
    if (h.sensitivity_units[0] != '\0') h.sensitivity = 1.0;
    copyField(h.z_units, z_units);
    h.not_heights = !millivolts && !isLengthUnit(h.z_units);
}

const char* layerUnits(const NanoscopeImageHeader& h)
{
    if (h.kind == 4 || h.z_units[0] != '\0') return h.z_units;
    if (std::strcmp(h.layer_name, "Sens. Zscan") == 0) return "nm";
    if (std::strcmp(h.layer_name, "Sens. Amplitude") == 0) return "nm?";
    if (std::strcmp(h.layer_name, "Sens. Current") == 0) return "nA";
    // A sensitivity without a unit leaves the Z scale's volts.
    if (h.sensitivity_given) return "V";
    return "unknown";
}

}  // namespace

int BCGrid::parseNanoscopeFileHeader(FILE* file, NanoscopeImageHeader& first)
{
    char line[kLineBuffer];
    bool first_line = true;
    for (;;) {
        if (fgets(line, sizeof line, file) == nullptr) return -1;
        if (endsHeader(line)) {
            headerError(messages(), "Can't read header!\n");
            return -1;
        }
        if (first_line && std::strstr(line, "Force file list") != nullptr)
            first.file.content = NanoscopeContent::ForceCurves;
        first_line = false;
        if (lineHasKey(line, "\\Start context:") && std::strstr(line, "FVOL") != nullptr &&
            first.file.content == NanoscopeContent::ForceCurves)
            first.file.content = NanoscopeContent::ForceVolume;
        if (first.file.version == 0 && lineHasKey(line, "\\Version:"))
            first.file.version = parseVersion(valueAfterKey(line, "\\Version:"));
        if (lineHasKey(line, "\\Data length")) break;
    }
    // Force curves and volumes are refused by the caller; their lists are not read.
    if (first.file.content != NanoscopeContent::Images) return 0;
    int length = 0;
    if (sscanf(line + 12, ": %d", &length) != 1) {
        headerError(messages(), "Can't read header size!\n");
        return -1;
    }
    first.data_offset = length;
    const long here = ftell(file);
    if (here < 0) {
        headerError(messages(), "File I/O error!\n");
        return -1;
    }
    if (length < here) {
        messages().say("%sHeader size %d ends before the line that gives it!\n", kParseHeader, length);
        return -1;
    }
    const long size = readerkit::streamSize(file);
    if (size >= 0 && length > size) {
        headerError(messages(), "Can't read header body\n");
        return -1;
    }
    const std::size_t body = static_cast<std::size_t>(length - here);
    std::vector<char> text;
    try {
        text.assign(body + 1, '\0');
    } catch (const std::bad_alloc&) {
        headerError(messages(), "Can't read header body\n");
        return -1;
    }
    if (fread(text.data(), 1, body, file) < body) {
        headerError(messages(), "Can't read header body\n");
        return -1;
    }
    // The sensitivity pass walks the text again from its first line.
    std::vector<char> pristine(text);

    HeaderLines lines(text.data());
    char* marker = nullptr;
    while ((marker = lines.next()) != nullptr && !endsHeader(marker) && !opensSection(marker)) {}
    if (marker == nullptr || endsHeader(marker)) {
        headerError(messages(), "Can't read header!");
        return -1;
    }
    messages().tell("*DI Interpreting file header, ");
    if (lineHasKey(marker, "\\*Stm list") || lineHasKey(marker, "\\*Afm list")) {
        messages().tell("Version 2.5 - can't read, call Quorlex!!!\n");
        return -1;
    }
    if (lineHasKey(marker, "\\*NC Afm list")) {
        messages().tell("Version 4.1\n");
        return parseImageLists(lines, first, 4, messages());
    }
    if (lineHasKey(marker, "\\*Equipment list")) {
        messages().tell("Version 4.3+\n");
        if (parseImageLists(lines, first, 5, messages()) != 0) return -1;
        if (readSensitivities(pristine.data(), first, messages()) != 0) return -1;
        for (NanoscopeImageHeader* h = &first; h != nullptr; h = h->next_layer.get()) settleLayerUnits(*h);
        return 0;
    }
    messages().say("Unrecognized separator in header, %s!", marker);
    return -1;
}

namespace {

// -------------------------------------------------------------- the layers

// Binary layers: the bytes per stored sample and the lines the stored bytes
// hold. "\Data length:" tells the storage width when it is exactly 2 or 4
// bytes a sample, and cuts the lines short of "\Number of lines:" when a scan
// was stopped early.
void settleStorage(NanoscopeImageHeader& h, uint32_t version)
{
    h.storage_bytes = version >= kFourByteStorageVersion ? 4 : h.bytes_per_pixel;
    if (h.data_length < 0 || h.samples_per_line <= 0 || h.number_of_lines <= 0) return;
    const long long samples = static_cast<long long>(h.samples_per_line) * h.number_of_lines;
    if (h.data_length == samples * 4)
        h.storage_bytes = 4;
    else if (h.data_length == samples * 2)
        h.storage_bytes = 2;
    const long long lines = h.data_length / (static_cast<long long>(h.samples_per_line) * h.storage_bytes);
    if (lines >= 1 && lines < h.number_of_lines) h.number_of_lines = static_cast<int32_t>(lines);
}

// Where a layer's samples lie and whether it is read.
struct LayerPlan {
    NanoscopeImageHeader* header;
    int number;                // 1 for the first layer, as the messages count
    long start;                // offset of its first sample (text: where it follows)
    int nx, ny;                // its own lattice
    bool read;                 // false: a binary layer of another lattice, passed over
    unsigned long long bytes;  // what its samples take (text: at least)
};

unsigned long long layerBytes(int nx, int ny, unsigned long long bytes_each)
{
    if (!readerkit::sideInRange(nx, 0) || !readerkit::sideInRange(ny, 0)) return ULLONG_MAX / 2;
    return static_cast<unsigned long long>(nx) * static_cast<unsigned long long>(ny) * bytes_each;
}

// The offset just behind `bytes` from `start`; LONG_MAX for a span that
// starts before the file or ends beyond what an offset can say.
long spanEnd(long start, unsigned long long bytes)
{
    if (start < 0 || bytes > static_cast<unsigned long long>(LONG_MAX - start)) return LONG_MAX;
    return start + static_cast<long>(bytes);
}

std::vector<LayerPlan> planLayers(NanoscopeImageHeader& first, bool text_values)
{
    const int nx = first.samples_per_line, ny = first.number_of_lines;
    std::vector<LayerPlan> plans;
    long position = first.data_offset;
    int number = 0;
    for (NanoscopeImageHeader* h = &first; h != nullptr; h = h->next_layer.get()) {
        LayerPlan plan{h, ++number, position, nx, ny, true, 0};
        if (!text_values && h != &first) {
            if (h->data_offset_given) plan.start = h->data_offset;
            if (h->samples_per_line > 0) plan.nx = h->samples_per_line;
            if (h->number_of_lines > 0) plan.ny = h->number_of_lines;
            plan.read = plan.nx == nx && plan.ny == ny;
        }
        plan.bytes = layerBytes(plan.nx, plan.ny, text_values ? kMinTextSample : h->storage_bytes);
        position = spanEnd(plan.start, plan.bytes);
        plans.push_back(plan);
    }
    return plans;
}

// Every layer read must lie inside the file, and together they must not claim
// more bytes than lie behind the first of them, before any plane is made.
bool layersFitInFile(const std::vector<LayerPlan>& plans, long size, bool text_values, readerkit::Messages& log)
{
    if (size < 0) return true;
    long lowest = plans.front().start;
    for (const LayerPlan& plan : plans)
        if (plan.read && plan.start < lowest) lowest = plan.start;
    unsigned long long total = 0;
    for (const LayerPlan& plan : plans) {
        if (!plan.read) continue;
        total += plan.bytes;
        // The last text sample needs no separator behind it.
        const bool last = &plan == &plans.back();
        const unsigned long long need = text_values && last ? plan.bytes - 1 : plan.bytes;
        const unsigned long long claimed = text_values ? total - 1 : total;
        readerkit::Fit fit = readerkit::spanFits(plan.start, need, 1, size);
        if (fit) fit = readerkit::spanFits(lowest, claimed, 1, size);
        if (!fit) {
            log.giveCutShort(fit);
            log.say("%sFile too short for layer %d of %d x %d samples!\n", kReadFile, plan.number, plan.nx,
                           plan.ny);
            return false;
        }
    }
    return true;
}

// Extents from the first layer's scan size, in nm. A version 4.1 scan size is
// square. An image whose aspect ratio is not 1:1, or whose stored lines fall
// short of its "\Number of lines:", covers that share of the stated height:
// its lines are as far apart as the scan list's.
void setExtents(BCGrid& grid, const NanoscopeImageHeader& first, int stated_lines)
{
    grid.min_x = 0.0;
    grid.min_y = 0.0;
    if (first.kind != 5) {
        grid.max_x = first.scan_size_x;
        grid.max_y = first.scan_size_x;
        return;
    }
    const double factor = std::strcmp(first.scan_units, "~m") == 0 ? 1000.0 : 1.0;
    grid.max_x = first.scan_size_x * factor;
    grid.max_y = first.scan_size_y * factor;
    int full_lines = stated_lines;
    if (!first.aspect_square) full_lines = first.file.scan_square ? first.file.scan_lines : first.file.scan_samples;
    if (full_lines > 0 && full_lines != first.number_of_lines)
        grid.max_y = grid.max_y * first.number_of_lines / full_lines;
}

void refuseForceFile(readerkit::Messages& log, const char* name, NanoscopeContent content)
{
    const char* kind = content == NanoscopeContent::ForceVolume ? "force-volume" : "force-curve";
    log.say("%s%s is a %s file, not an image\n", kReadFile, name, kind);
    log.giveReason(std::string("is a ") + kind + " file, not an image");
}

const char* channelTitle(const NanoscopeImageHeader& h) { return h.channel[0] != '\0' ? h.channel : h.layer_name; }

// One plane per layer read, named after the file and, from the second layer
// on, "<name> layer <n>". A layer passed over is skipped in the stream too.
void readLayers(BCGrid& grid, FILE* file, const char* name, const std::vector<LayerPlan>& plans, int text_values)
{
    for (const LayerPlan& plan : plans) {
        const NanoscopeImageHeader& h = *plan.header;
        if (!plan.read) {
            grid.messages().say("%sWARNING: channel \"%s\" has %d x %d samples, not %d x %d; passed over\n", kReadFile,
                           channelTitle(h), plan.nx, plan.ny, grid.num_x, grid.num_y);
            grid.messages().notice(std::string("channel \"") + channelTitle(h) + "\" (" + std::to_string(plan.nx) +
                                   " x " + std::to_string(plan.ny) + " samples, not " + std::to_string(grid.num_x) +
                                   " x " + std::to_string(grid.num_y) + ") left out");
            const long end = spanEnd(plan.start, plan.bytes);
            if (end != LONG_MAX) fseek(file, end, SEEK_SET);
            continue;
        }
        std::string plane_name = name;
        if (plan.number > 1) plane_name += " layer " + std::to_string(plan.number);
        const char* units = layerUnits(h);
        if (h.not_heights)
            grid.messages().say("%sWARNING: channel \"%s\" is in %s, not heights; read in its own units\n", kReadFile,
                           channelTitle(h), units);
        BCPlane* plane = grid.addNewPlane(plane_name, units, 0);
        plane->channel_title = channelTitle(h);
        if (text_values) {
            plane->readAsciiNanoscopeFile(file, h);
            continue;
        }
        if (plan.number > 1 && h.data_offset_given && fseek(file, h.data_offset, SEEK_SET) != 0) {
            grid.messages().error("BCGrid::readBinaryNanoscopeFile: could not move file pointer!");
            continue;
        }
        plane->readBinaryNanoscopeFile(file, h);
    }
}

}  // namespace

int BCGrid::readBinaryNanoscopeFile(FILE* file, const char* name, int text_values)
{
    NanoscopeImageHeader first;
    if (parseNanoscopeFileHeader(file, first) != 0) {
        messages().say("%scould not parse header!\n", kReadFile);
        return -1;
    }
    if (first.file.content != NanoscopeContent::Images) {
        refuseForceFile(messages(), name, first.file.content);
        return -1;
    }
    if (fseek(file, first.data_offset, SEEK_SET) != 0) {
        messages().error("BCGrid::readBinaryNanoscopeFile: could not move file pointer!");
        return -1;
    }
    const int stated_lines = first.number_of_lines;
    if (!text_values)
        for (NanoscopeImageHeader* h = &first; h != nullptr; h = h->next_layer.get())
            settleStorage(*h, first.file.version);
    const int nx = first.samples_per_line, ny = first.number_of_lines;
    if (!readerkit::sideInRange(nx, 1) || !readerkit::sideInRange(ny, 1)) {
        messages().say("%sBad sample counts %d x %d!\n", kReadFile, nx, ny);
        return -1;
    }
    const std::vector<LayerPlan> plans = planLayers(first, text_values != 0);
    if (!layersFitInFile(plans, readerkit::streamSize(file), text_values != 0, messages())) return -1;

    setExtents(*this, first, stated_lines);
    num_x = static_cast<int16_t>(nx);
    num_y = static_cast<int16_t>(ny);
    readLayers(*this, file, name, plans, text_values);
    unsigned char extra;
    if (fread(&extra, 1, 1, file) == 1)
        messages().error("BCGrid::readBinaryNanoscopeFile: WARNING: Not at file end upon completion!");
    return 0;
}

int BCPlane::readBinaryNanoscopeFile(FILE* file, const NanoscopeImageHeader& header)
{
    int nx, ny;
    loopBounds(nx, ny);
    const std::size_t bytes = header.storage_bytes == 4 ? 4 : 2;
    std::vector<unsigned char> line(static_cast<std::size_t>(nx > 0 ? nx : 0) * bytes);
    std::vector<float> row(static_cast<std::size_t>(nx > 0 ? nx : 0));
    readerkit::RangeTracker range{*this};
    for (int y = 0; y < ny; ++y) {
        const std::size_t got = fread(line.data(), bytes, static_cast<std::size_t>(nx), file);
        if (got < static_cast<std::size_t>(nx)) {
            messagesOf(*this).error("BCPlane::readBinaryNanoscopeFile: could not read value!");
            messagesOf(*this).say("   x: 0-%d  y: %d,  ret=%d\n", nx, y, static_cast<int>(got));
            return -1;
        }
        for (int x = 0; x < nx; ++x) {
            const unsigned char* p = &line[static_cast<std::size_t>(x) * bytes];
            const int32_t raw = bytes == 4 ? readerkit::getI32LE(p) : readerkit::getI16LE(p);
            const float v = static_cast<float>(convertNanoscopeValue(raw, header));
            row[static_cast<std::size_t>(x)] = v;
            range.add(v);
        }
        setRow(0, y, row.data(), nx, is_timed != 0);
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
                    messagesOf(*this).error("BCPlane::readAsciiNanoscopeFile: could not read value!");
                    messagesOf(*this).position(x, y);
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
        messages().error("BCGrid::readNanoscopeFileWithoutHeader: could not read file type!");
        return -1;
    }
    if (type != 7) {
        messages().say("BCGrid::readNanoscopeFile: unknown file type");
        messages().say("   (I can only read type 7, this is type %d)\n", type);
        return -1;
    }
    char line[kType7LineBuffer];
    for (;;) {
        const bool got = fgets(line, sizeof line, file) != nullptr;
        if (got && std::strncmp(line, "num_samp", 8) == 0) break;
        if (!got || feof(file)) {
            messages().say("Error in BCGrid::readNanoscopeFile: could not find number of samples!\n");
            return -1;
        }
    }
    char key[kType7LineBuffer], label[kType7LineBuffer];
    int n = 0;
    if (sscanf(line, "%253s %253s %d", key, label, &n) < 3) {
        messages().say("Error in BCGrid::readNanoscopeFile: could not  parse line containing number of samples!\n");
        return -1;
    }
    if (feof(file)) {
        messages().say("Error in BCGrid::readNanoscopeFile: could not find number of samples!\n");
        return -1;
    }
    // The samples are the file's last 2 n^2 bytes and follow the text above.
    if (!readerkit::sideInRange(n, 1)) {
        messages().say("Error in BCGrid::readNanoscopeFile: Bad sample count %d!\n", n);
        return -1;
    }
    if (const readerkit::Fit fit = readerkit::samplesFit(n, n, 2, readerkit::remainingBytes(file)); !fit) {
        messages().giveCutShort(fit);
        messages().say("Error in BCGrid::readNanoscopeFile: File too short for its %d x %d samples!\n", n, n);
        return -1;
    }
    if (setGridSize(n, n) != 0) return -1;
    min_x = -10.0;
    max_x = 10.0;
    min_y = -10.0;
    max_y = 10.0;
    if (fseek(file, -2L * n * n, SEEK_END) != 0) {
        messages().error("BCGrid::readNanoscopeFileWithoutHeader: could not move file pointer!");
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
                messagesOf(*this).error("BCPlane::readNanoscopeFileWithoutHeader: Could not read value!");
                messagesOf(*this).say("       (x = %d, y = %d)\n", x, y);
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
