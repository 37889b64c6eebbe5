// Nanotec height files: the WSxM text header (begins "WSxM", sections in
// square brackets, "key: value" lines, ended by "[Header end]") and the older
// 512-byte binary header (begins "STM_IMG" and a NUL byte, little-endian).
//
// Samples are little-endian, "Number of rows" lines of "Number of columns"
// samples: 16-bit integers (no "Image Data Type", or "short"), 32-bit integers
// ("int"), 32-bit IEEE ("float") or doubles ("double"). They start where the
// header says ("Image header size: N") or else where a header in the standard
// layout would end; after a binary header at byte 512. The first line becomes
// y = 0 and each line is mirrored: its first sample lands at x = num_x - 1.
// Integer samples are scaled so that their range spans "Z Amplitude".
// Extents are centred on 0: +-amplitude / 2, converted to nm from um or A.
#include "Nanotec.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "BCGrid.h"
#include "ReaderKit.h"

namespace {

const char* const kOpenFailed = "BCGrid::readNanotecFile: couldn't open file.\n";
const char* const kParseFailed = "BCGrid::readNanotecFile: could not parse header!\n";
const char* const kReopenFailed = "BCGrid::readNanotecFile: couldn't re-open file.\n";
const char* const kSeekFailed = "BCGrid::readNanotecFile: could not move file pointer!";
const char* const kNoScanSize = "BCGrid::readNanotecFile: No scansize in header!\n";
const char* const kBadScanSize = "BCGrid::readNanotecFile: scansize problem in header!\n";
const char* const kUnitsMismatch = "BCGrid::readNanotecFile: Scan units mismatch, x & y, possible data distortion.\n";
const char* const kNoZSize = "BCGrid::readNanotecFile: No z size in header!\n";
const char* const kBadZSize = "BCGrid::readNanotecFile: z size problem in header!\n";
const char* const kBadCounts = "BCGrid::readNanotecFile: Bad sample counts %ld x %ld!\n";
const char* const kTooShort = "BCGrid::readNanotecFile: File too short for its %ld x %ld samples!\n";
const char* const kUnknownType = "BCGrid::readNanotecFile: Unknown image data type \"%s\"!\n";
const char* const kNotAtEnd = "BCGrid::readNanotecFile: WARNING: Not at file end upon completion!";

constexpr int kLineSize = 1000;  // 999 characters and the terminator
constexpr long kBinaryHeaderSize = 512;
const char kBinaryMagic[8] = {'S', 'T', 'M', '_', 'I', 'M', 'G', '\0'};

// Unit words as the instruments write them (ISO 8859-1).
const char* const kNanometre = "nm";
const char* const kAngstrom = "\xC5";

enum class SampleType { Int16, Int32, Float32, Float64, Unknown };

std::size_t sampleBytes(SampleType type)
{
    switch (type) {
        case SampleType::Int16:
            return 2;
        case SampleType::Int32:
        case SampleType::Float32:
            return 4;
        default:
            return 8;
    }
}

SampleType sampleTypeOf(const NanotecHeader& header, std::string& type_name)
{
    if (lookupNanotecValue(header, "General Info", "Image Data Type", type_name) != 0) {
        type_name.clear();
        return SampleType::Int16;
    }
    if (type_name == "short") return SampleType::Int16;
    if (type_name == "int") return SampleType::Int32;
    if (type_name == "float") return SampleType::Float32;
    if (type_name == "double") return SampleType::Float64;
    return SampleType::Unknown;
}

// "%lg %s": the number of items converted; the word is cut to fit a unit field.
int parseAmount(const std::string& text, double& amount, std::string& unit)
{
    const char* after = readerkit::parseDouble(text.c_str(), amount);
    if (after == nullptr) return 0;
    after = readerkit::skipBlanks(after);
    std::size_t length = 0;
    while (after[length] != '\0' && !isspace(static_cast<unsigned char>(after[length]))) ++length;
    if (length == 0) return 1;
    unit.assign(after, std::min(length, kNanotecUnitSize - 1));
    return 2;
}

// Backslash-n becomes CR LF, then each doubled backslash becomes one.
std::string unescape(const std::string& text)
{
    std::string crlf;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            crlf += "\r\n";
            ++i;
        } else {
            crlf += text[i];
        }
    }
    std::string out;
    for (std::size_t i = 0; i < crlf.size(); ++i) {
        out += crlf[i];
        if (crlf[i] == '\\' && i + 1 < crlf.size() && crlf[i + 1] == '\\') ++i;
    }
    return out;
}

int decimalDigits(long n)
{
    int digits = 1;
    while (n >= 10) {
        n /= 10;
        ++digits;
    }
    return digits;
}

// Factor that turns a length in `unit` into nanometres (other words count as nm).
double nanometresPer(const std::string& unit)
{
    const double per = readerkit::nanometresPerUnit(unit);
    return per > 0.0 ? per : 1.0;
}

void appendFloatEntry(NanotecHeader& header, const char* section, const char* key, float value, const char* unit)
{
    char text[64];
    snprintf(text, sizeof text, "%f %s", static_cast<double>(value), unit);
    addNanotecEntry(header, section, key, text);
}

}  // namespace

int addNanotecEntry(NanotecHeader& header, const std::string& section, const std::string& key, const std::string& value)
{
    // Room is made before anything is appended, so a failure leaves the three
    // columns alike; it grows by doubling, so a long header parses in linear time.
    auto make_room = [](std::vector<std::string>& column) {
        if (column.size() == column.capacity()) column.reserve(std::max<std::size_t>(16, 2 * column.capacity()));
    };
    try {
        make_room(header.entry_sections);
        make_room(header.entry_keys);
        make_room(header.entry_values);
        std::string s = section, k = key, v = value;
        header.entry_sections.push_back(std::move(s));
        header.entry_keys.push_back(std::move(k));
        header.entry_values.push_back(std::move(v));
    } catch (const std::bad_alloc&) {
        header.entry_sections.resize(header.entry_count);
        header.entry_keys.resize(header.entry_count);
        header.entry_values.resize(header.entry_count);
        return -1;
    }
    ++header.entry_count;
    return 0;
}

int lookupNanotecValue(const NanotecHeader& header, const char* section, const char* key, std::string& out)
{
    for (int32_t i = 0; i < header.entry_count; ++i) {
        if (header.entry_sections[i] == section && header.entry_keys[i] == key) {
            out = header.entry_values[i].substr(0, kNanotecValueSize - 1);
            return 0;
        }
    }
    return -1;
}

double lookupNanotecNumber(const NanotecHeader& header, const char* section, const char* key)
{
    std::string text;
    double number = 0.0;
    if (lookupNanotecValue(header, section, key, text) != 0) return 0.0;
    return readerkit::parseDouble(text.c_str(), number) != nullptr ? number : 0.0;
}

int parseNanotecHeaderLine(NanotecHeader& header, FILE* file, std::string& section)
{
    char buffer[kLineSize];
    if (fgets(buffer, sizeof buffer, file) == nullptr) return -1;
    std::string line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    line = unescape(readerkit::skipBlanks(line.c_str()));

    if (!line.empty() && line[0] == '[') {
        const std::size_t close = line.find(']');
        if (close == std::string::npos) return 0;  // an unclosed section name names nothing
        const std::string name = line.substr(1, close - 1);
        if (name == "Header end") return 1;
        section = name;
        return 0;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return 0;
    const std::string key = line.substr(0, colon);
    const std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : std::string();
    if (section.empty()) {
        // The opening lines may state where the samples begin.
        if (key == "Image header size") {
            double size = 0.0;
            if (readerkit::parseDouble(value.c_str(), size) != nullptr && size >= 1.0 && size <= 1e9)
                header.stated_header_size = static_cast<long>(size);
        }
        return 0;
    }
    addNanotecEntry(header, section, key, value);
    return 0;
}

int parseSTMImageHeader(NanotecHeader& header, FILE* file)
{
    if (header.entry_count != 0) return -1;
    // Offsets below count from the file start; the 8 recognition bytes are read.
    unsigned char field[kBinaryHeaderSize];
    memcpy(field, kBinaryMagic, sizeof kBinaryMagic);
    if (!readerkit::readExact(file, field + 8, kBinaryHeaderSize - 8)) return -1;
    if (readerkit::getI16LE(field + 8) != kBinaryHeaderSize) return -1;
    const int rows = readerkit::getI16LE(field + 10);
    const int columns = readerkit::getI16LE(field + 12);
    addNanotecEntry(header, "General Info", "Number of columns", std::to_string(columns));
    addNanotecEntry(header, "General Info", "Number of rows", std::to_string(rows));
    appendFloatEntry(header, "Control", "X Amplitude", readerkit::getF32LE(field + 160), kAngstrom);
    appendFloatEntry(header, "Control", "Y Amplitude", readerkit::getF32LE(field + 164), kAngstrom);
    appendFloatEntry(header, "General Info", "Z Amplitude", readerkit::getF32LE(field + 156), kAngstrom);
    appendFloatEntry(header, "Head Settings", "X Calibration", readerkit::getF32LE(field + 256), "\xC5/V");
    appendFloatEntry(header, "Head Settings", "Z Calibration", readerkit::getF32LE(field + 260), "\xC5/V");
    return 0;
}

int parseNanotecHeader(NanotecHeader& header, FILE* file)
{
    unsigned char first[8];
    if (!readerkit::readExact(file, first, sizeof first)) return -1;
    if (memcmp(first, kBinaryMagic, sizeof kBinaryMagic) == 0) {
        header.binary_header = 1;
        return parseSTMImageHeader(header, file);
    }
    header.binary_header = 0;
    if (header.entry_count != 0) return -1;
    // The opening line is read whole, however short it is.
    if (fseek(file, 0, SEEK_SET) != 0) return -1;
    std::string section;
    int result;
    while ((result = parseNanotecHeaderLine(header, file, section)) == 0) {}
    return result == 1 ? 0 : -1;
}

long nanotecComputedHeaderSize(const NanotecHeader& header)
{
    long size = 77;
    long section_changes = 0;
    const std::string* previous = nullptr;
    for (int32_t i = 0; i < header.entry_count; ++i) {
        if (previous == nullptr || *previous != header.entry_sections[i]) {
            size += static_cast<long>(header.entry_sections[i].size());
            ++section_changes;
        }
        previous = &header.entry_sections[i];
        size += static_cast<long>(unescape(header.entry_keys[i]).size());
        size += static_cast<long>(unescape(readerkit::skipBlanks(header.entry_values[i].c_str())).size());
    }
    size += 8 * (header.entry_count + section_changes) + 17;
    const int digits = decimalDigits(size);
    size += digits;
    if (decimalDigits(size) > digits) size += 1;
    return size;
}

long nanotecHeaderSize(const NanotecHeader& header)
{
    if (header.binary_header == 1) return kBinaryHeaderSize;
    if (header.stated_header_size > 0) return header.stated_header_size;
    return nanotecComputedHeaderSize(header);
}

namespace {

// Opens the file, reads its header, and leaves the stream (binary mode) at the
// first sample. A text header is read in text mode, so the file is opened again.
bool openAtSamples(const char* path, int binary, NanotecHeader& header, readerkit::FileHandle& file, long& data_offset,
                   readerkit::Messages& log)
{
    file = readerkit::openFile(path, binary ? "rb" : "r");
    if (!file) {
        log.say("%s", kOpenFailed);
        return false;
    }
    if (parseNanotecHeader(header, file.get()) == -1) {
        log.say("%s", kParseFailed);
        return false;
    }
    if (!binary) {
        file = readerkit::openFile(path, "rb");
        if (!file) {
            log.say("%s", kReopenFailed);
            return false;
        }
    }
    data_offset = nanotecHeaderSize(header);
    if (fseek(file.get(), data_offset, SEEK_SET) != 0) {
        log.error(kSeekFailed);
        return false;
    }
    return true;
}

// "X Amplitude" and "Y Amplitude" (the scan size) into the header; the x unit
// stands for both.
bool readScanSize(NanotecHeader& header, readerkit::Messages& log)
{
    std::string text, y_units;
    if (lookupNanotecValue(header, "Control", "X Amplitude", text) != 0) {
        log.say("%s", kNoScanSize);
        return false;
    }
    if (parseAmount(text, header.x_amplitude, header.x_units) < 1) {
        log.say("%s", kBadScanSize);
        return false;
    }
    if (lookupNanotecValue(header, "Control", "Y Amplitude", text) != 0) {
        log.say("%s", kNoScanSize);
        return false;
    }
    if (parseAmount(text, header.y_amplitude, y_units) < 1) {
        log.say("%s", kBadScanSize);
        return false;
    }
    if (y_units != header.x_units) log.say("%s", kUnitsMismatch);
    return true;
}

// "Z Amplitude" (the height range integer samples span) into the header.
bool readZRange(NanotecHeader& header, readerkit::Messages& log)
{
    std::string text;
    if (lookupNanotecValue(header, "General Info", "Z Amplitude", text) != 0) {
        log.say("%s", kNoZSize);
        return false;
    }
    if (parseAmount(text, header.z_amplitude, header.z_units) < 1) {
        log.say("%s", kBadZSize);
        return false;
    }
    return true;
}

// The sample counts, checked with the sample type against the bytes behind
// `data_offset` before anything is sized.
bool checkedCounts(const NanotecHeader& header, FILE* file, long data_offset, long& nx, long& ny,
                   readerkit::Messages& log)
{
    const double rows = lookupNanotecNumber(header, "General Info", "Number of rows");
    const double columns = lookupNanotecNumber(header, "General Info", "Number of columns");
    nx = std::isfinite(columns) && std::fabs(columns) < 1e9 ? static_cast<long>(columns) : 0;
    ny = std::isfinite(rows) && std::fabs(rows) < 1e9 ? static_cast<long>(rows) : 0;
    if (!readerkit::sideInRange(nx, 1) || !readerkit::sideInRange(ny, 1)) {
        log.say(kBadCounts, nx, ny);
        return false;
    }
    std::string type_name;
    const SampleType type = sampleTypeOf(header, type_name);
    if (type == SampleType::Unknown) {
        log.say(kUnknownType, type_name.c_str());
        return false;
    }
    if (const readerkit::Fit fit =
            readerkit::samplesFit(nx, ny, static_cast<long>(sampleBytes(type)), readerkit::bytesFrom(file, data_offset));
        !fit) {
        log.giveCutShort(fit);
        log.say(kTooShort, nx, ny);
        return false;
    }
    return true;
}

}  // namespace

int BCGrid::readNanotecFile(const char* path, const char* name, int binary)
{
    NanotecHeader header;
    readerkit::FileHandle file;
    long data_offset = 0;
    if (!openAtSamples(path, binary, header, file, data_offset, messages())) return -1;
    if (!readScanSize(header, messages())) return -1;
    if (!readZRange(header, messages())) return -1;
    long nx, ny;
    if (!checkedCounts(header, file.get(), data_offset, nx, ny, messages())) return -1;

    const double xy_factor = nanometresPer(header.x_units);
    max_x = header.x_amplitude * 0.5 * xy_factor;
    max_y = header.y_amplitude * 0.5 * xy_factor;
    min_x = -max_x;
    min_y = -max_y;
    setGridSize(static_cast<int>(nx), static_cast<int>(ny));

    BCPlane* plane = addNewPlane(name, header.z_units, 0);
    plane->readNanotecFile(file.get(), header);
    unsigned char extra;
    if (fread(&extra, 1, 1, file.get()) == 1) messages().error(kNotAtEnd);
    return 0;
}

int BCPlane::readNanotecFile(FILE* file, const NanotecHeader& header)
{
    int nx, ny;
    loopBounds(nx, ny);
    std::string type_name;
    const SampleType type = sampleTypeOf(header, type_name);
    const std::size_t bytes = sampleBytes(type);
    const std::size_t count = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    // Samples the file lacks (the grid side has checked their number) read as 0.
    std::vector<unsigned char> block(count * bytes, 0);
    const std::size_t got = fread(block.data(), 1, block.size(), file);
    (void)got;

    const double to_nm = nanometresPer(header.z_units);
    if (readerkit::nanometresPerUnit(header.z_units) > 0.0) setUnits(kNanometre);

    std::vector<double> samples(count);
    for (std::size_t k = 0; k < count; ++k) {
        const unsigned char* p = &block[k * bytes];
        switch (type) {
            case SampleType::Int16:
                samples[k] = readerkit::getI16LE(p);
                break;
            case SampleType::Int32:
                samples[k] = readerkit::getI32LE(p);
                break;
            case SampleType::Float32:
                samples[k] = readerkit::getF32LE(p);
                break;
            default:
                samples[k] = readerkit::getF64LE(p);
                break;
        }
    }
    double factor = to_nm;
    if (type == SampleType::Int16 || type == SampleType::Int32) {
        // Integer counts are spread over the height range the header states.
        double smallest = samples.empty() ? 0.0 : samples[0], largest = smallest;
        for (double s : samples) {
            if (s < smallest) smallest = s;
            if (s > largest) largest = s;
        }
        // A flat image has no range to spread: its heights are all 0.
        factor = largest > smallest ? header.z_amplitude / (largest - smallest) * to_nm : 0.0;
    }
    // Each line runs from the high x end to the low one.
    std::vector<float> row(static_cast<std::size_t>(nx));
    std::size_t k = 0;
    for (int line = 0; line < ny; ++line) {
        for (int j = 0; j < nx; ++j, ++k)
            row[static_cast<std::size_t>(nx - 1 - j)] = static_cast<float>(samples[k] * factor);
        setRow(0, line, row.data(), nx);
    }

    computeMinMax();
    readerkit::finishVendorRange(*this);
    return 0;
}
