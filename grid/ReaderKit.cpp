#include "ReaderKit.h"

#include <sys/stat.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <new>

#include "BCGrid.h"

namespace readerkit {

long streamSize(FILE* file)
{
    const long here = ftell(file);
    if (here < 0) return -1;
    if (fseek(file, 0, SEEK_END) != 0) return -1;
    const long end = ftell(file);
    if (fseek(file, here, SEEK_SET) != 0) return -1;
    return end;
}

long bytesFrom(FILE* file, long offset)
{
    const long end = streamSize(file);
    if (end < 0) return -1;
    return end > offset ? end - offset : 0;
}

long remainingBytes(FILE* file)
{
    const long here = ftell(file);
    return here < 0 ? -1 : bytesFrom(file, here);
}

WholeFile readWholeFile(const char* path, std::size_t cap, std::vector<unsigned char>& out)
{
    out.clear();
    FileHandle file = openFile(path, "rb");
    if (!file) return WholeFile::CannotOpen;
    struct stat status;
    if (fstat(fileno(file.get()), &status) != 0 || !S_ISREG(status.st_mode)) return WholeFile::NotRegular;
    if (status.st_size < 0 || static_cast<unsigned long long>(status.st_size) > cap) return WholeFile::TooLarge;
    try {
        out.resize(static_cast<std::size_t>(status.st_size));
    } catch (const std::bad_alloc&) {
        return WholeFile::TooLarge;
    }
    // The file may have changed since fstat: take what is there, up to the cap.
    const std::size_t got = fread(out.data(), 1, out.size(), file.get());
    if (ferror(file.get())) {
        out.clear();
        return WholeFile::ReadFailed;
    }
    out.resize(got);
    return WholeFile::Read;
}

const char* skipBlanks(const char* text)
{
    while (*text != '\0' && isspace(static_cast<unsigned char>(*text))) ++text;
    return text;
}

const char* parseDouble(const char* text, double& out)
{
    text = skipBlanks(text);
    if (*text == '+') ++text;
    const auto result = std::from_chars(text, text + strlen(text), out, std::chars_format::general);
    if (result.ec != std::errc() && result.ec != std::errc::result_out_of_range) return nullptr;
    return result.ptr;
}

const char* parseLong(const char* text, long& out)
{
    text = skipBlanks(text);
    if (*text == '+') ++text;
    const auto result = std::from_chars(text, text + strlen(text), out);
    if (result.ec == std::errc::result_out_of_range) {
        out = *text == '-' ? -kMaxSide - 1 : kMaxSide + 1;
        return result.ptr;
    }
    return result.ec == std::errc() ? result.ptr : nullptr;
}

void finishVendorRange(BCPlane& plane)
{
    plane.recorded_min = plane.min_value;
    plane.recorded_max = plane.max_value;
    if (plane.units() == "nm" || plane.grid == nullptr) return;
    // Scaled so the value range spans a tenth of the scan width; a flat layer
    // has no range to scale and keeps its scale.
    const double range = plane.max_value - plane.min_value;
    const double scale = (plane.grid->max_x - plane.grid->min_x) * 0.1 / range;
    if (range != 0.0 && std::isfinite(scale)) plane.scale = scale;
}

void reportPosition(int x, int y) { fprintf(stderr, "   x: %d  y: %d\n", x, y); }

double nanometresPerUnit(const std::string& unit)
{
    static const struct {
        const char* unit;
        double nanometres;
    } kLengths[] = {
        {"m", 1e9}, {"mm", 1e6}, {"um", 1e3}, {"\xB5m", 1e3}, {"\xC2\xB5m", 1e3},
        {"nm", 1.0}, {"pm", 1e-3}, {"\xC5", 0.1}, {"\xC3\x85", 0.1},
    };
    for (const auto& length : kLengths)
        if (unit == length.unit) return length.nanometres;
    return 0.0;
}

}  // namespace readerkit
