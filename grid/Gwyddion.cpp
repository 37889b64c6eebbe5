// Gwyddion native files (.gwy).
//
// "GWYP", then one serialised object, little-endian without padding: a
// NUL-terminated type name ("GwyContainer"), a 32-bit count of the bytes of
// its components, and the components back to back (a NUL-terminated name, one
// type character, the value). Each image channel is a component "/N/data"
// holding a GwyDataField: xres by yres doubles, x fastest, row 0 the top row
// of the picture as Gwyddion shows it; xreal and yreal give its size and xoff,
// yoff its top-left corner in the lateral unit (metres); the offsets and the
// two units are left out when they are zero or empty.
//
// The channels become planes in the order of N, named by "/N/data/title".
// Row 0 lands at y = num_y - 1, so the picture is drawn the way Gwyddion draws
// it, while the extents keep Gwyddion's numbers: node centres from xoff + dx/2
// to xoff + xreal - dx/2 (dx = xreal / xres), yoff likewise, in nm when the
// lateral unit is a length and as they stand when it is not (the grid is then
// uncalibrated). Heights are in nm
// where the value unit is a length; other channels keep their values and unit.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "BCGrid.h"
#include "ReaderKit.h"

namespace {

const char* const kNotGwyddion = "BCGrid::readGwyddionFile: not a Gwyddion file!\n";
const char* const kTooShort = "BCGrid::readGwyddionFile: File too short for its %lu bytes of components!\n";
const char* const kDamaged = "BCGrid::readGwyddionFile: damaged file at component \"%s\"!\n";
const char* const kNoChannel = "BCGrid::readGwyddionFile: no image channel in the file!\n";
const char* const kSkipped = "BCGrid::readGwyddionFile: channel %ld skipped: %s\n";

const char kMagic[4] = {'G', 'W', 'Y', 'P'};
const char kContainer[] = "GwyContainer";
const char kDataField[] = "GwyDataField";
const char kSiUnit[] = "GwySIUnit";

using readerkit::ByteCursor;

// A NUL-terminated string at the cursor; false when no NUL follows.
bool takeString(ByteCursor& cursor, std::string* out)
{
    if (cursor.remaining() == 0) return cursor.skip(1);
    const unsigned char* here = cursor.take(0);
    const void* nul = memchr(here, 0, cursor.remaining());
    if (nul == nullptr) return cursor.skip(cursor.remaining() + 1);
    const std::size_t length = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - here);
    if (out != nullptr) out->assign(reinterpret_cast<const char*>(here), length);
    return cursor.skip(length + 1);
}

// An object's type name and the end of its components.
struct ObjectSpan {
    std::string type;
    std::size_t end = 0;
};

bool takeObjectHeader(ByteCursor& cursor, ObjectSpan& span)
{
    uint32_t size = 0;
    if (!takeString(cursor, &span.type) || !cursor.u32le(size) || !cursor.has(size)) return false;
    span.end = cursor.position() + size;
    return true;
}

// Every object carries the byte count of its components, so one not looked
// into is stepped over whole.
bool skipObject(ByteCursor& cursor)
{
    ObjectSpan span;
    return takeObjectHeader(cursor, span) && cursor.seek(span.end);
}

// Steps over one component value; false for damage or an unknown type (whose
// length cannot be known).
bool skipValue(ByteCursor& cursor, char type)
{
    uint32_t count = 0;
    switch (type) {
        case 'b':
        case 'c':
            return cursor.skip(1);
        case 'i':
            return cursor.skip(4);
        case 'q':
        case 'd':
            return cursor.skip(8);
        case 's':
            return takeString(cursor, nullptr);
        case 'o':
            return skipObject(cursor);
        case 'C':
            return cursor.u32le(count) && cursor.skip(count);
        case 'I':
            return cursor.u32le(count) && cursor.hasItems(count, 4) && cursor.skip(std::size_t(count) * 4);
        case 'Q':
        case 'D':
            return cursor.u32le(count) && cursor.hasItems(count, 8) && cursor.skip(std::size_t(count) * 8);
        case 'S':
        case 'O':
            // Each item takes at least one byte, so a false count runs out of bytes.
            if (!cursor.u32le(count)) return false;
            for (uint32_t i = 0; i < count; ++i)
                if (!(type == 'S' ? takeString(cursor, nullptr) : skipObject(cursor))) return false;
            return true;
        default:
            return false;
    }
}

// Walks the components of an object up to its end, calling visit(name, type)
// with the cursor on each value; visit consumes the value. False when a value
// is damaged or runs past the object's end.
template <typename Visit>
bool walkComponents(ByteCursor& cursor, const ObjectSpan& span, std::string& name, Visit visit)
{
    while (cursor.position() < span.end) {
        const unsigned char* type = nullptr;
        if (!takeString(cursor, &name) || (type = cursor.take(1)) == nullptr) return false;
        if (!visit(static_cast<char>(*type)) || cursor.position() > span.end) return false;
    }
    return true;
}

// What a GwyDataField holds; its samples stay in the file's bytes.
struct DataField {
    int32_t xres = 0;
    int32_t yres = 0;
    double xreal = 1.0;
    double yreal = 1.0;
    double xoff = 0.0;
    double yoff = 0.0;
    std::string unit_xy;
    std::string unit_z;
    const unsigned char* samples = nullptr;
    uint32_t count = 0;
};

// The "unitstr" of a GwySIUnit (left empty when the object has none).
bool takeUnit(ByteCursor& cursor, std::string& unit)
{
    ObjectSpan span;
    if (!takeObjectHeader(cursor, span)) return false;
    if (span.type != kSiUnit) return cursor.seek(span.end);
    std::string name;
    return walkComponents(cursor, span, name, [&](char type) {
        if (name == "unitstr" && type == 's') return takeString(cursor, &unit);
        return skipValue(cursor, type);
    });
}

bool takeDataField(ByteCursor& cursor, const ObjectSpan& span, DataField& field)
{
    std::string name;
    return walkComponents(cursor, span, name, [&](char type) {
        if (type == 'i' && name == "xres") return cursor.i32le(field.xres);
        if (type == 'i' && name == "yres") return cursor.i32le(field.yres);
        if (type == 'd' && name == "xreal") return cursor.f64le(field.xreal);
        if (type == 'd' && name == "yreal") return cursor.f64le(field.yreal);
        if (type == 'd' && name == "xoff") return cursor.f64le(field.xoff);
        if (type == 'd' && name == "yoff") return cursor.f64le(field.yoff);
        if (type == 'o' && name == "si_unit_xy") return takeUnit(cursor, field.unit_xy);
        if (type == 'o' && name == "si_unit_z") return takeUnit(cursor, field.unit_z);
        if (type == 'D' && name == "data") {
            if (!cursor.u32le(field.count) || !cursor.hasItems(field.count, 8)) return false;
            field.samples = cursor.take(std::size_t(field.count) * 8);
            return true;
        }
        return skipValue(cursor, type);
    });
}

// N of a key "/N<tail>" (N decimal digits, at most nine), or -1.
long channelNumber(const std::string& key, const char* tail)
{
    std::size_t digits = 0;
    long n = 0;
    while (1 + digits < key.size() && digits < 9 && key[1 + digits] >= '0' && key[1 + digits] <= '9')
        n = n * 10 + (key[1 + digits++] - '0');
    if (key.empty() || key[0] != '/' || digits == 0 || key.compare(1 + digits, std::string::npos, tail) != 0) return -1;
    return n;
}

// Why a channel cannot become a plane, or null; `factor` turns its samples
// into the plane's unit.
const char* channelFault(const DataField& field, double factor)
{
    if (!readerkit::sideInRange(field.xres, 1) || !readerkit::sideInRange(field.yres, 1)) return "bad sample counts";
    if (field.samples == nullptr || field.count != static_cast<uint64_t>(field.xres) * field.yres)
        return "its samples do not match its counts";
    for (uint32_t i = 0; i < field.count; ++i) {
        const double v = readerkit::getF64LE(field.samples + 8 * std::size_t(i)) * factor;
        if (!(std::fabs(v) <= FLT_MAX)) return "it holds samples that are no numbers or out of range";
    }
    return nullptr;
}

// Node-centre extents of one axis in nm (in the file's numbers when the
// lateral unit is not a length), after Gwyddion's own repairs: a negative
// size counts positive, a zero one (or one that is no number) as 1, an offset
// that is no number as 0.
void axisExtents(double offset, double size, int n, double nm_per_unit, double& low, double& high)
{
    const double factor = nm_per_unit > 0.0 ? nm_per_unit : 1.0;
    size = std::fabs(size);
    if (!std::isfinite(size) || size == 0.0) size = 1.0;
    if (!std::isfinite(offset)) offset = 0.0;
    const double half_step = size / n / 2;
    low = (offset + half_step) * factor;
    high = (offset + size - half_step) * factor;
}

}  // namespace

int BCGrid::readGwyddionData(const unsigned char* data, std::size_t length, const char* name)
{
    ByteCursor cursor(data, length);
    const unsigned char* magic = cursor.take(4);
    std::string top_type;
    uint32_t size = 0;
    if (magic == nullptr || memcmp(magic, kMagic, 4) != 0 || !takeString(cursor, &top_type) || top_type != kContainer ||
        !cursor.u32le(size)) {
        messages().say("%s", kNotGwyddion);
        return -1;
    }
    if (!cursor.has(size)) {
        messages().say(kTooShort, static_cast<unsigned long>(size));
        return -1;
    }
    const ObjectSpan top{top_type, cursor.position() + size};
    std::map<long, DataField> fields;
    std::map<long, std::string> titles;
    std::string key;
    const bool whole = walkComponents(cursor, top, key, [&](char type) {
        long n = -1;
        if (type == 'o' && (n = channelNumber(key, "/data")) >= 0) {
            ObjectSpan span;
            if (!takeObjectHeader(cursor, span)) return false;
            if (span.type != kDataField) return cursor.seek(span.end);
            fields[n] = DataField();
            return takeDataField(cursor, span, fields[n]);
        }
        if (type == 's' && (n = channelNumber(key, "/data/title")) >= 0) return takeString(cursor, &titles[n]);
        return skipValue(cursor, type);
    });
    if (!whole) {
        messages().say(kDamaged, key.c_str());
        return -1;
    }

    bool lattice_set = false;
    for (const auto& [number, field] : fields) {
        const double z_nm = readerkit::nanometresPerUnit(field.unit_z);
        if (const char* fault = channelFault(field, z_nm > 0.0 ? z_nm : 1.0)) {
            messages().say(kSkipped, number, fault);
            continue;
        }
        const double xy_nm = readerkit::nanometresPerUnit(field.unit_xy);
        double x0, x1, y0, y1;
        axisExtents(field.xoff, field.xreal, field.xres, xy_nm, x0, x1);
        axisExtents(field.yoff, field.yreal, field.yres, xy_nm, y0, y1);
        if (!std::isfinite(x0) || !std::isfinite(x1) || !std::isfinite(y0) || !std::isfinite(y1)) {
            messages().say(kSkipped, number, "its extents are out of range");
            continue;
        }
        if (!lattice_set) {
            if (setGridSize(field.xres, field.yres) != 0) return -1;
            min_x = x0, max_x = x1, min_y = y0, max_y = y1;
            calibrated = xy_nm > 0.0;
            lattice_set = true;
        } else if (field.xres != num_x || field.yres != num_y || x0 != min_x || x1 != max_x || y0 != min_y ||
                   y1 != max_y) {
            messages().say(kSkipped, number, "its lattice differs from the first channel's");
            continue;
        }
        const double factor = z_nm > 0.0 ? z_nm : 1.0;
        const auto title = titles.find(number);
        const std::string plane_name =
            findUniquePlaneName(title != titles.end() && !title->second.empty() ? title->second : name);
        BCPlane* plane = addNewPlane(plane_name, z_nm > 0.0 ? "nm" : field.unit_z, 0);
        float* values = plane->values();
        readerkit::RangeTracker range{*plane};
        const unsigned char* sample = field.samples;
        for (int row = 0; row < field.yres; ++row) {
            const int y = field.yres - 1 - row;
            for (int x = 0; x < field.xres; ++x, sample += 8) {
                const double v = readerkit::getF64LE(sample) * factor;
                values[plane->index(x, y)] = static_cast<float>(v);
                range.add(v);
            }
        }
        plane->markWritten(0, 0, field.xres - 1, field.yres - 1);
        readerkit::finishVendorRange(*plane);
    }
    if (!lattice_set) {
        messages().say("%s", kNoChannel);
        return -1;
    }
    return 0;
}
