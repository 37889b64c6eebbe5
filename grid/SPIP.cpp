// SPIP "fileformat" height files and RHK text exports; one plane in nm each.
//
// SPIP: "fileformat = ..." then "key = value" text lines in the first 2048
// bytes; 16-bit two's-complement samples from byte 2048, most significant byte
// first unless "intelmode " is non-zero. Rows run from the top (y = num_y - 1)
// down to y = 0, x from 0 upward. Height = sample * bit2nm. The extents are
// offset .. offset + length.
//
// RHK text export: three skipped lines, labelled header lines up to
// "Image data:", then decimal samples from y = 0 upward, x fastest.
// Height = sample * z scale (pm) * 0.001 + z offset (nm); extents 0 .. size.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#include "BCGrid.h"
#include "ReadChecks.h"
#include "Topo/TopoFile.h"

namespace {

constexpr long kSpipDataOffset = 2048;
constexpr int kSpipLineSize = 70;  // 69 characters and the terminator
constexpr int kRhkSkipLineSize = 127;
constexpr int kRhkLineSize = 70;

const char* const kSpipBadNumber = "ReadSPIPFile:Error reading numeric parameter.\n";
const char* const kSpipBadCounts = "ReadSPIPFile: Bad sample counts %ld x %ld!\n";
const char* const kSpipTooShort = "ReadSPIPFile: File too short for its %ld x %ld samples!\n";
const char* const kSpipSeekFailed = " fseek in readSPIPFile failed.\n";
const char* const kSpipShortRead = "BCPlane::readSPIPFile: Could not read value!";
const char* const kRhkBadCounts = "BCGrid::readAsciiRHKFile: Bad sample counts %ld x %ld!\n";
const char* const kRhkTooShort = "BCGrid::readAsciiRHKFile: File too short for its %ld x %ld samples!\n";
const char* const kRhkBadValue = "BCPlane::readAsciiRHKFile: could not read value!";

// Smallest text of n samples: one digit each and a separator between them.
constexpr long kMinTextBytesPerSample = 2;

void printPosition(int first, int second) { fprintf(stderr, "   x: %d  y: %d\n", first, second); }

const char* skipBlanks(const char* text)
{
    while (*text != '\0' && isspace(static_cast<unsigned char>(*text))) ++text;
    return text;
}

// Locale-independent number parsing in the manner of "%lg" / "%hd": returns
// the number of values converted (0 when the text holds no number).
int parseDouble(const char* text, double& out)
{
    text = skipBlanks(text);
    if (*text == '+') ++text;
    const char* end = text + strlen(text);
    const auto result = std::from_chars(text, end, out, std::chars_format::general);
    return result.ec == std::errc() || result.ec == std::errc::result_out_of_range ? 1 : 0;
}

int parseLong(const char* text, long& out)
{
    text = skipBlanks(text);
    if (*text == '+') ++text;
    const char* end = text + strlen(text);
    const auto result = std::from_chars(text, end, out);
    if (result.ec == std::errc::result_out_of_range) {
        out = *text == '-' ? -readcheck::kMaxSide - 1 : readcheck::kMaxSide + 1;
        return 1;
    }
    return result.ec == std::errc() ? 1 : 0;
}

bool onlyBlanks(const char* text) { return *skipBlanks(text) == '\0'; }

// What the SPIP header gives; the grid takes it only once it is checked.
struct SpipHeader {
    long num_x;
    long num_y;
    double width;
    double height;
    double min_x;
    double min_y;
    int intel_mode = 0;
    double bit2nm = 1.0;
};

// Parses the header lines behind the routing bytes. The samples start at
// byte 2048, so no line from there on is taken as header: sample bytes that
// happen to spell a key must not change the grid.
bool parseSpipHeader(FILE* file, SpipHeader& header)
{
    char line[kSpipLineSize];
    if (fgets(line, sizeof line, file) == nullptr) return true;  // the rest of the first line
    int parsed = 1;
    while (ftell(file) < kSpipDataOffset && fgets(line, sizeof line, file) != nullptr) {
        if (line[0] == '%' || line[0] == '#') continue;
        char* equals = strchr(line, '=');
        // A piece of nothing but "=" signs (or nothing at all) ends the header.
        if (line[strspn(line, "=")] == '\0') break;
        if (equals != nullptr) {
            *equals = '\0';
            const char* key = line;
            const char* value = equals + 1;
            struct DoubleKey {
                const char* key;
                double* target;
            };
            const DoubleKey double_keys[] = {{"xlength ", &header.width},  {"ylength ", &header.height},
                                             {"bit2nm ", &header.bit2nm},  {"xoffset ", &header.min_x},
                                             {"yoffset ", &header.min_y}};
            const bool recognised = strcmp(key, "xpixels ") == 0 || strcmp(key, "ypixels ") == 0 ||
                                    strcmp(key, "intelmode ") == 0 ||
                                    std::any_of(std::begin(double_keys), std::end(double_keys),
                                                [&](const DoubleKey& k) { return strcmp(key, k.key) == 0; });
            // Instruments write "xoffset = " with nothing behind it: that key is absent.
            if (recognised && !onlyBlanks(value)) {
                long number = 0;
                if (strcmp(key, "xpixels ") == 0) {
                    parsed = parseLong(value, number);
                    if (parsed > 0) header.num_x = number;
                } else if (strcmp(key, "ypixels ") == 0) {
                    parsed = parseLong(value, number);
                    if (parsed > 0) header.num_y = number;
                } else if (strcmp(key, "intelmode ") == 0) {
                    parsed = parseLong(value, number);
                    if (parsed > 0) header.intel_mode = number != 0;
                } else {
                    for (const DoubleKey& k : double_keys)
                        if (strcmp(key, k.key) == 0) parsed = parseDouble(value, *k.target);
                }
            }
        }
        if (parsed <= 0) {
            fputs(kSpipBadNumber, stderr);
            return false;
        }
    }
    return true;
}

bool spipCountsUsable(FILE* file, long nx, long ny)
{
    if (!readcheck::sideInRange(nx, 1) || !readcheck::sideInRange(ny, 1)) {
        fprintf(stderr, kSpipBadCounts, nx, ny);
        return false;
    }
    long available = -1;
    if (fseek(file, 0, SEEK_END) == 0) {
        const long end = ftell(file);
        if (end >= 0) available = end > kSpipDataOffset ? end - kSpipDataOffset : 0;
    }
    if (!readcheck::samplesFit(nx, ny, 2, available)) {
        fprintf(stderr, kSpipTooShort, nx, ny);
        return false;
    }
    return true;
}

// Brings the planes already in the grid (a placeholder, say) to the lattice the
// reader stores, so that every plane keeps the grid's size.
void takeLattice(BCGrid& grid, long nx, long ny)
{
    grid.num_x = static_cast<int16_t>(nx);
    grid.num_y = static_cast<int16_t>(ny);
    for (BCPlane* plane = grid.planes; plane != nullptr; plane = plane->next)
        if (plane->setGridSize(static_cast<int>(nx), static_cast<int>(ny)) != 0) break;
}

// Reads "%hd" right behind `offset` characters of the line, then, when the line
// holds `label` further on, the second number right behind the label.
template <typename T>
void parseLabelledPair(const char* line, std::size_t offset, const char* label, T& first, T& second)
{
    auto parse = [](const char* text, T& out) {
        if constexpr (std::is_same_v<T, double>) {
            parseDouble(text, out);
        } else {
            long number;
            if (parseLong(text, number) > 0) out = number;
        }
    };
    parse(line + offset, first);
    if (const char* at = strstr(line + offset, label)) parse(at + strlen(label), second);
}

// Reads one "%hd" number; false when the text holds none here.
bool scanShort(FILE* file, long& out)
{
    short number;
    if (fscanf(file, "%hd", &number) != 1) return false;
    out = number;
    return true;
}

}  // namespace

int BCGrid::ReadSPIPFile(FILE* file, const char* name)
{
    SpipHeader header{num_x, num_y, max_x, max_y, min_x, min_y};
    if (!parseSpipHeader(file, header)) return -1;
    if (!spipCountsUsable(file, header.num_x, header.num_y)) return -1;
    takeLattice(*this, header.num_x, header.num_y);
    min_x = header.min_x;
    min_y = header.min_y;
    max_x = min_x + header.width;
    max_y = min_y + header.height;
    BCPlane* plane = addNewPlane(name, "nm", 1);
    return plane->readSPIPFile(file, header.bit2nm, header.intel_mode);
}

// The stream stays open: loadFile owns it and closes it once.
int BCPlane::readSPIPFile(FILE* file, double nm_per_count, int byte_order)
{
    if (fseek(file, kSpipDataOffset, SEEK_SET) != 0) {
        fputs(kSpipSeekFailed, stderr);
        return -1;
    }
    const int nx = grid->num_x, ny = grid->num_y;
    std::vector<unsigned char> block(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny) * 2);
    const std::size_t got = fread(block.data(), 1, block.size(), file) / 2;
    std::size_t k = 0;
    for (int row = ny - 1; row >= 0; --row) {
        for (int x = 0; x < nx; ++x, ++k) {
            if (k >= got) {
                perror(kSpipShortRead);
                printPosition(row, x);
                return -1;
            }
            const unsigned char* p = &block[2 * k];
            const uint16_t bits = byte_order != 0 ? static_cast<uint16_t>(p[0] | (p[1] << 8))
                                                  : static_cast<uint16_t>((p[0] << 8) | p[1]);
            const int16_t sample = static_cast<int16_t>(bits);
            setValue(x, row, static_cast<float>(sample * nm_per_count));
        }
    }
    recorded_min = minValue();
    recorded_max = maxValue();
    return 0;
}

int BCGrid::readAsciiRHKFile(TopoFile& topo, FILE* file, const char* name)
{
    rewind(file);
    char line[kRhkSkipLineSize];
    for (int i = 0; i < 3; ++i)
        if (fgets(line, sizeof line, file) == nullptr) break;
    min_x = 0.0;
    min_y = 0.0;
    long nx = num_x, ny = num_y;
    double width = max_x, height = max_y;
    double z_offset = 0.0, z_scale = 0.0;
    char header_line[kRhkLineSize];
    while (fgets(header_line, sizeof header_line, file) != nullptr) {
        if (strncmp(header_line, "Image data:", 11) == 0) break;
        if (strncmp(header_line, "page size", 9) == 0)
            parseLabelledPair(header_line, 9, "by", nx, ny);
        else if (strncmp(header_line, "page dimensions", 15) == 0)
            parseLabelledPair(header_line, 15, "by", width, height);
        else if (strncmp(header_line, "Z offset ", 9) == 0)
            parseLabelledPair(header_line, 9, "pixel scale", z_offset, z_scale);
    }
    printf("read RHK file:\n");
    printf("%d by %d\n", static_cast<int>(nx), static_cast<int>(ny));
    printf("%g nm by %g nm\n", width, height);
    printf("z offset: %g nm, z scale: %g pm\n", z_offset, z_scale);
    if (!readcheck::sideInRange(nx, 1) || !readcheck::sideInRange(ny, 1)) {
        fprintf(stderr, kRhkBadCounts, nx, ny);
        return -1;
    }
    const long available = readcheck::remainingBytes(file);
    if (available >= 0 && available < nx * ny * kMinTextBytesPerSample - 1) {
        fprintf(stderr, kRhkTooShort, nx, ny);
        return -1;
    }
    takeLattice(*this, nx, ny);
    max_x = min_x + width;
    max_y = min_y + height;
    BCPlane* plane = addNewPlane(name, "nm", 0);
    topo.initForConversionToTopo(z_scale * 0.001, z_offset);
    return plane->readAsciiRHKFile(file, z_offset, z_scale);
}

int BCPlane::readAsciiRHKFile(FILE* file, double z_offset_nm, double z_scale_pm)
{
    const int nx = grid->num_x, ny = grid->num_y;
    bool first = true;
    for (int y = 0; y < ny; ++y) {
        for (int x = 0; x < nx; ++x) {
            long sample;
            if (!scanShort(file, sample)) {
                // Commas, semicolons and other separators stand between the numbers.
                if (fscanf(file, "%*[^-+0-9]") == EOF || !scanShort(file, sample)) {
                    perror(kRhkBadValue);
                    printPosition(x, y);
                    return -1;
                }
            }
            const float height = static_cast<float>(sample * z_scale_pm * 0.001 + z_offset_nm);
            setValue(x, y, height);
            if (first || height < min_value) min_value = height;
            if (first || height > max_value) max_value = height;
            first = false;
            setTime(x, y, 0, 0);
        }
    }
    recorded_min = min_value;
    recorded_max = max_value;
    printf("Zscale=%g Zoffset=%g\n", z_scale_pm * 0.001, z_offset_nm);
    printf("min_z %g max_z %g\n", min_value, max_value);
    return 0;
}
