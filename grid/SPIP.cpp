// SPIP "fileformat" height files; one plane in nm.
//
// "fileformat = ..." then "key = value" text lines in the first 2048
// bytes; 16-bit two's-complement samples from byte 2048, most significant byte
// first unless "intelmode " is non-zero. Rows run from the top (y = num_y - 1)
// down to y = 0, x from 0 upward. Height = sample * bit2nm. The extents are
// offset .. offset + length.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "BCGrid.h"
#include "ReaderKit.h"

namespace {

constexpr long kSpipDataOffset = 2048;
constexpr int kSpipLineSize = 70;  // 69 characters and the terminator

const char* const kSpipBadNumber = "ReadSPIPFile:Error reading numeric parameter.\n";
const char* const kSpipBadCounts = "ReadSPIPFile: Bad sample counts %ld x %ld!\n";
const char* const kSpipTooShort = "ReadSPIPFile: File too short for its %ld x %ld samples!\n";
const char* const kSpipSeekFailed = " fseek in readSPIPFile failed.\n";
const char* const kSpipShortRead = "BCPlane::readSPIPFile: Could not read value!";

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
bool parseSpipHeader(FILE* file, SpipHeader& header, readerkit::Messages& log)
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
            const DoubleKey double_keys[] = {{"xlength ", &header.width},
                                             {"ylength ", &header.height},
                                             {"bit2nm ", &header.bit2nm},
                                             {"xoffset ", &header.min_x},
                                             {"yoffset ", &header.min_y}};
            const bool recognised = strcmp(key, "xpixels ") == 0 || strcmp(key, "ypixels ") == 0 ||
                                    strcmp(key, "intelmode ") == 0 ||
                                    std::any_of(std::begin(double_keys), std::end(double_keys),
                                                [&](const DoubleKey& k) { return strcmp(key, k.key) == 0; });
            // Instruments write "xoffset = " with nothing behind it: that key is absent.
            if (recognised && !readerkit::onlyBlanks(value)) {
                long number = 0;
                if (strcmp(key, "xpixels ") == 0) {
                    parsed = readerkit::parseLong(value, number) != nullptr;
                    if (parsed > 0) header.num_x = number;
                } else if (strcmp(key, "ypixels ") == 0) {
                    parsed = readerkit::parseLong(value, number) != nullptr;
                    if (parsed > 0) header.num_y = number;
                } else if (strcmp(key, "intelmode ") == 0) {
                    parsed = readerkit::parseLong(value, number) != nullptr;
                    if (parsed > 0) header.intel_mode = number != 0;
                } else {
                    for (const DoubleKey& k : double_keys)
                        if (strcmp(key, k.key) == 0) parsed = readerkit::parseDouble(value, *k.target) != nullptr;
                }
            }
        }
        if (parsed <= 0) {
            log.say("%s", kSpipBadNumber);
            return false;
        }
    }
    return true;
}

bool spipCountsUsable(FILE* file, long nx, long ny, readerkit::Messages& log)
{
    if (!readerkit::sideInRange(nx, 1) || !readerkit::sideInRange(ny, 1)) {
        log.say(kSpipBadCounts, nx, ny);
        return false;
    }
    if (const readerkit::Fit fit = readerkit::samplesFit(nx, ny, 2, readerkit::bytesFrom(file, kSpipDataOffset)); !fit) {
        log.giveCutShort(fit);
        log.say(kSpipTooShort, nx, ny);
        return false;
    }
    return true;
}

}  // namespace

int BCGrid::ReadSPIPFile(FILE* file, const char* name)
{
    SpipHeader header{num_x, num_y, max_x, max_y, min_x, min_y};
    if (!parseSpipHeader(file, header, messages())) return -1;
    if (!spipCountsUsable(file, header.num_x, header.num_y, messages())) return -1;
    setGridSize(static_cast<int>(header.num_x), static_cast<int>(header.num_y));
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
        messagesOf(*this).say("%s", kSpipSeekFailed);
        return -1;
    }
    int nx, ny;
    loopBounds(nx, ny);
    std::vector<unsigned char> block(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny) * 2);
    const std::size_t got = fread(block.data(), 1, block.size(), file) / 2;
    std::vector<float> samples(static_cast<std::size_t>(nx));
    std::size_t k = 0;
    for (int row = ny - 1; row >= 0; --row) {
        int x = 0;
        for (; x < nx && k < got; ++x, ++k) {
            const unsigned char* p = &block[2 * k];
            const int16_t sample = byte_order != 0 ? readerkit::getI16LE(p) : readerkit::getI16BE(p);
            samples[static_cast<std::size_t>(x)] = static_cast<float>(sample * nm_per_count);
        }
        setRow(0, row, samples.data(), x);
        if (x < nx) {
            messagesOf(*this).error(kSpipShortRead);
            messagesOf(*this).position(row, x);
            return -1;
        }
    }
    recorded_min = minValue();
    recorded_max = maxValue();
    return 0;
}
