// RHK text exports; one plane in nm.
//
// Recognised by "file" in the first four bytes when the next four are not
// "form" (that is SPIP). Three skipped lines, labelled header lines up to
// "Image data:" ("page size N by M", "page dimensions W by H" in nm,
// "Z offset O ... pixel scale S" in nm and pm), then decimal samples from
// y = 0 upward, x fastest, any non-numeric text between them.
// Height = sample * S * 0.001 + O (nm); extents 0 .. W and 0 .. H.
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <vector>

#include "BCGrid.h"
#include "ReaderKit.h"
#include "Topo/TopoFile.h"

namespace {

constexpr int kSkipLineSize = 127;
constexpr int kLineSize = 70;  // 69 characters and the terminator

const char* const kBadCounts = "BCGrid::readAsciiRHKFile: Bad sample counts %ld x %ld!\n";
const char* const kTooShort = "BCGrid::readAsciiRHKFile: File too short for its %ld x %ld samples!\n";
const char* const kBadValue = "BCPlane::readAsciiRHKFile: could not read value!";

// Smallest text of n samples: one digit each and a separator between them.
constexpr long kMinTextBytesPerSample = 2;

// Reads a number right behind `offset` characters of the line, then, when the
// line holds `label` further on, the second number right behind the label.
// A number that is not there leaves its target alone.
template <typename T>
void parseLabelledPair(const char* line, std::size_t offset, const char* label, T& first, T& second)
{
    auto parse = [](const char* text, T& out) {
        if constexpr (std::is_same_v<T, double>)
            readerkit::parseDouble(text, out);
        else
            readerkit::parseLong(text, out);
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

int BCGrid::readAsciiRHKFile(TopoFile& topo, FILE* file, const char* name)
{
    rewind(file);
    char line[kSkipLineSize];
    for (int i = 0; i < 3; ++i)
        if (fgets(line, sizeof line, file) == nullptr) break;
    min_x = 0.0;
    min_y = 0.0;
    long nx = num_x, ny = num_y;
    double width = max_x, height = max_y;
    double z_offset = 0.0, z_scale = 0.0;
    char header_line[kLineSize];
    while (fgets(header_line, sizeof header_line, file) != nullptr) {
        if (strncmp(header_line, "Image data:", 11) == 0) break;
        if (strncmp(header_line, "page size", 9) == 0)
            parseLabelledPair(header_line, 9, "by", nx, ny);
        else if (strncmp(header_line, "page dimensions", 15) == 0)
            parseLabelledPair(header_line, 15, "by", width, height);
        else if (strncmp(header_line, "Z offset ", 9) == 0)
            parseLabelledPair(header_line, 9, "pixel scale", z_offset, z_scale);
    }
    messages().tell("read RHK file:\n");
    messages().tell("%d by %d\n", static_cast<int>(nx), static_cast<int>(ny));
    messages().tell("%g nm by %g nm\n", width, height);
    messages().tell("z offset: %g nm, z scale: %g pm\n", z_offset, z_scale);
    if (!readerkit::sideInRange(nx, 1) || !readerkit::sideInRange(ny, 1)) {
        messages().say(kBadCounts, nx, ny);
        return -1;
    }
    const long available = readerkit::remainingBytes(file);
    if (available >= 0 && available < nx * ny * kMinTextBytesPerSample - 1) {
        messages().say(kTooShort, nx, ny);
        return -1;
    }
    setGridSize(static_cast<int>(nx), static_cast<int>(ny));
    max_x = min_x + width;
    max_y = min_y + height;
    BCPlane* plane = addNewPlane(name, "nm", 0);
    topo.sendMessagesTo(&messages());
    topo.initForConversionToTopo(z_scale * 0.001, z_offset);
    topo.sendMessagesTo(nullptr);
    return plane->readAsciiRHKFile(file, z_offset, z_scale);
}

int BCPlane::readAsciiRHKFile(FILE* file, double z_offset_nm, double z_scale_pm)
{
    int nx, ny;
    loopBounds(nx, ny);
    readerkit::RangeTracker range{*this};
    std::vector<float> row(static_cast<std::size_t>(nx));
    for (int y = 0; y < ny; ++y) {
        for (int x = 0; x < nx; ++x) {
            long sample;
            if (!scanShort(file, sample)) {
                // Commas, semicolons and other separators stand between the numbers.
                if (fscanf(file, "%*[^-+0-9]") == EOF || !scanShort(file, sample)) {
                    setRow(0, y, row.data(), x, true);
                    messagesOf(*this).error(kBadValue);
                    messagesOf(*this).position(x, y);
                    return -1;
                }
            }
            const float height = static_cast<float>(sample * z_scale_pm * 0.001 + z_offset_nm);
            row[static_cast<std::size_t>(x)] = height;
            range.add(height);
        }
        setRow(0, y, row.data(), nx, true);
    }
    recorded_min = min_value;
    recorded_max = max_value;
    messagesOf(*this).tell("Zscale=%g Zoffset=%g\n", z_scale_pm * 0.001, z_offset_nm);
    messagesOf(*this).tell("min_z %g max_z %g\n", min_value, max_value);
    return 0;
}
