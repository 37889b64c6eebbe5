// Igor binary waves (.ibw), as Asylum Research instruments write their scans.
//
// No magic: the first two bytes are the version (1, 2, 3 or 5) in the file's
// byte order (a zero first byte means big-endian), and the 16-bit words of the
// headers, summed in that order, wrap to 0. Only version 5 holds more than one
// dimension; older versions are 1-D waves and are refused as not images.
// Version 5: a 64-byte file header and a 320-byte wave header, the samples
// from byte 384, then the formula, the note, extended units and the
// dimension labels in 32-byte slots. An image is an nx by ny (by layers) wave
// in Igor's column-major order: each layer is one channel, a block of ny
// lines of nx samples; line 0 is the bottom of the image (y = 0), x runs
// fastest from the left. Channels are named by their dimension-2 labels.
// Extents: the note's FastScanSize and SlowScanSize (metres), else the header's
// spacing times (n - 1); node centres from the header's coordinate of element 0.
// A wave with neither is uncalibrated: its extents are pixels, 0 .. n - 1.
#include "IgorWave.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BCGrid.h"
#include "ReaderKit.h"

namespace {

const char kRead[] = "readIgorWave(): ";

constexpr std::size_t kBinHeader5 = 64;
constexpr std::size_t kWaveHeader5 = 320;
constexpr std::size_t kDataStart5 = kBinHeader5 + kWaveHeader5;
static_assert(kDataStart5 == kIgorWaveHeaderBytes, "the version 5 headers are the longest checked");
constexpr std::size_t kLabelSlot = 32;

// Bytes the header checksum covers, by version (0: not a wave version). The
// version 1-3 headers end in 16 bytes that are also the first samples.
std::size_t checksumBytes(int version)
{
    switch (version) {
        case 1:
            return 8 + 126;
        case 2:
            return 16 + 126;
        case 3:
            return 20 + 126;
        case 5:
            return kDataStart5;
        default:
            return 0;
    }
}

struct Endian {
    bool big;
    int16_t i16(const unsigned char* p) const { return big ? readerkit::getI16BE(p) : readerkit::getI16LE(p); }
    int32_t i32(const unsigned char* p) const { return big ? readerkit::getI32BE(p) : readerkit::getI32LE(p); }
    uint32_t u32(const unsigned char* p) const { return big ? readerkit::getU32BE(p) : readerkit::getU32LE(p); }
    double f64(const unsigned char* p) const { return big ? readerkit::getF64BE(p) : readerkit::getF64LE(p); }
};

// Sample types of numeric waves: float32, float64, int8, int16, int32, and
// the unsigned integers (0x40 added).
enum WaveType { kFloat32 = 2, kFloat64 = 4, kInt8 = 8, kInt16 = 0x10, kInt32 = 0x20, kUnsigned = 0x40, kComplex = 1 };

std::size_t sampleBytes(int type)
{
    switch (type & ~kUnsigned) {
        case kFloat32:
            return (type & kUnsigned) ? 0 : 4;
        case kFloat64:
            return (type & kUnsigned) ? 0 : 8;
        case kInt8:
            return 1;
        case kInt16:
            return 2;
        case kInt32:
            return 4;
        default:
            return 0;
    }
}

double sampleAt(const unsigned char* p, int type, const Endian& order)
{
    switch (type) {
        case kFloat32:
            return readerkit::floatFromBits(order.u32(p));
        case kFloat64:
            return order.f64(p);
        case kInt8:
            return static_cast<int8_t>(*p);
        case kInt8 | kUnsigned:
            return *p;
        case kInt16:
            return order.i16(p);
        case kInt16 | kUnsigned:
            return static_cast<uint16_t>(order.i16(p));
        case kInt32:
            return order.i32(p);
        default:
            return order.u32(p);
    }
}

// A fixed-size text field, cut at its first NUL.
std::string fieldText(const unsigned char* p, std::size_t n)
{
    const char* start = reinterpret_cast<const char*>(p);
    return std::string(start, strnlen(start, n));
}

// The value of "key: value" in the wave note (lines end in CR or LF; the key
// is matched whole, the value trimmed); empty when the key is absent.
std::string noteValue(const std::string& note, const std::string& key)
{
    std::size_t line = 0;
    while (line < note.size()) {
        std::size_t end = note.find_first_of("\r\n", line);
        if (end == std::string::npos) end = note.size();
        if (note.compare(line, key.size(), key) == 0 && line + key.size() < end && note[line + key.size()] == ':') {
            std::size_t from = line + key.size() + 1;
            while (from < end && note[from] == ' ') ++from;
            std::size_t to = end;
            while (to > from && (note[to - 1] == ' ' || note[to - 1] == '\t')) --to;
            return note.substr(from, to - from);
        }
        line = end + 1;
    }
    return std::string();
}

// A positive length in metres from the note, or 0.
double noteLength(const std::string& note, const char* key)
{
    const std::string text = noteValue(note, key);
    double value = 0.0;
    if (text.empty() || readerkit::parseDouble(text.c_str(), value) == nullptr) return 0.0;
    return std::isfinite(value) && value > 0.0 ? value : 0.0;
}

// The units of an Asylum channel: "<name>Unit" in the note (the name without
// its Trace/Retrace ending), else the unit its kind of signal is measured in,
// else the units of the whole wave.
std::string channelUnits(const std::string& label, const std::string& note, const std::string& wave_units)
{
    std::string kind = label;
    for (const char* ending : {"Retrace", "Trace"}) {
        const std::size_t n = strlen(ending);
        if (kind.size() > n && kind.compare(kind.size() - n, n, ending) == 0) {
            kind.erase(kind.size() - n);
            break;
        }
    }
    if (!kind.empty()) {
        const std::string noted = noteValue(note, kind + "Unit");
        if (!noted.empty()) return noted;
    }
    for (const char* prefix : {"Nap", "DAC"})
        if (kind.compare(0, strlen(prefix), prefix) == 0) kind.erase(0, strlen(prefix));
    static const struct {
        const char* signal;
        const char* units;
    } kSignals[] = {
        {"Height", "m"},    {"ZSensor", "m"}, {"Deflection", "m"}, {"Amplitude", "m"},
        {"Phase", "deg"},   {"Current", "A"}, {"Frequency", "Hz"}, {"Capacitance", "F"},
        {"Potential", "V"}, {"Count", ""},    {"QFactor", ""},
    };
    for (const auto& signal : kSignals)
        if (kind.compare(0, strlen(signal.signal), signal.signal) == 0) return signal.units;
    return wave_units;
}

struct Wave5 {
    Endian order{false};
    int32_t data_bytes = 0;
    int type = 0;
    int32_t points = 0;
    int32_t dims[4] = {};
    double spacing[2] = {};
    double origin[2] = {};
    std::string name;
    std::string units;  // of the samples
    std::string axis_units[2];
    std::string note;
    std::vector<std::string> layer_labels;  // one per layer, empty when unnamed
};

bool fail(readerkit::Messages& log, const char* format, const char* name)
{
    log.say("%s", kRead);
    log.say(format, name);
    return false;
}

// Parses the version 5 headers and the sections behind the samples.
bool parseWave5(const unsigned char* data, std::size_t size, const char* name, Wave5& wave, readerkit::Messages& log)
{
    const Endian& order = wave.order;
    wave.data_bytes = order.i32(data + 4);
    const int32_t formula_bytes = order.i32(data + 8);
    const int32_t note_bytes = order.i32(data + 12);
    const int32_t data_units_bytes = order.i32(data + 16);
    wave.points = order.i32(data + 76);
    wave.type = order.i16(data + 80);
    wave.name = fieldText(data + 92, 32);
    for (int d = 0; d < 4; ++d) wave.dims[d] = order.i32(data + 132 + 4 * d);
    for (int d = 0; d < 2; ++d) {
        wave.spacing[d] = order.f64(data + 148 + 8 * d);
        wave.origin[d] = order.f64(data + 180 + 8 * d);
        wave.axis_units[d] = fieldText(data + 216 + 4 * d, 4);
    }
    wave.units = fieldText(data + 212, 4);

    if (wave.type == 0) return fail(log, "%s is a text wave, not an image\n", name);
    if (wave.type & kComplex) return fail(log, "%s holds complex numbers, not heights\n", name);
    if (sampleBytes(wave.type) == 0) {
        log.say("%sunknown wave type %d\n", kRead, wave.type);
        return false;
    }
    if (wave.dims[1] == 0) return fail(log, "%s is a 1-D wave, not an image\n", name);
    if (wave.dims[3] > 1) return fail(log, "%s is a 4-D wave; only 2-D and 3-D waves are images\n", name);
    if (!readerkit::sideInRange(wave.dims[0], 1) || !readerkit::sideInRange(wave.dims[1], 1) || wave.dims[2] < 0) {
        log.say("%swave of %d x %d x %d points is out of range (sides 1 .. %ld)\n", kRead, wave.dims[0],
                wave.dims[1], wave.dims[2], readerkit::kMaxSide);
        return false;
    }
    const long long layers = wave.dims[2] == 0 ? 1 : wave.dims[2];
    const long long points = static_cast<long long>(wave.dims[0]) * wave.dims[1] * layers;
    const bool stated_fits = wave.data_bytes >= static_cast<int32_t>(kWaveHeader5) &&
                             static_cast<unsigned long long>(wave.data_bytes) - kWaveHeader5 >=
                                 static_cast<unsigned long long>(points) * sampleBytes(wave.type);
    const readerkit::Fit fit = readerkit::spanFits(static_cast<long>(kDataStart5), static_cast<unsigned long long>(points),
                                                   sampleBytes(wave.type), static_cast<long>(size));
    if (!stated_fits || !fit) {
        if (stated_fits) log.giveCutShort(fit);
        log.say("%sfile too short for its %d x %d x %lld samples\n", kRead, wave.dims[0], wave.dims[1], layers);
        return false;
    }

    // The sections behind the samples, each of its stated length.
    std::size_t at = kDataStart5 + static_cast<std::size_t>(wave.data_bytes) - kWaveHeader5;
    auto section = [&](int32_t bytes, std::string* out) {
        if (bytes < 0 || at > size || size - at < static_cast<std::size_t>(bytes)) return false;
        if (out != nullptr) out->assign(reinterpret_cast<const char*>(data + at), static_cast<std::size_t>(bytes));
        at += static_cast<std::size_t>(bytes);
        return true;
    };
    std::string data_units, labels[4];
    bool whole =
        section(formula_bytes, nullptr) && section(note_bytes, &wave.note) && section(data_units_bytes, &data_units);
    for (int d = 0; d < 4 && whole; ++d) whole = section(order.i32(data + 20 + 4 * d), nullptr);
    for (int d = 0; d < 4 && whole; ++d) whole = section(order.i32(data + 36 + 4 * d), &labels[d]);
    if (!whole) return fail(log, "%s ends inside its note or labels\n", name);
    if (!data_units.empty()) wave.units = data_units.c_str();

    // Slot 0 labels the dimension as a whole, slot k + 1 layer k.
    wave.layer_labels.assign(static_cast<std::size_t>(layers), std::string());
    for (std::size_t k = 0; k < wave.layer_labels.size(); ++k) {
        const std::size_t slot = (k + 1) * kLabelSlot;
        if (slot + kLabelSlot <= labels[2].size())
            wave.layer_labels[k] =
                fieldText(reinterpret_cast<const unsigned char*>(labels[2].data()) + slot, kLabelSlot);
    }
    return true;
}

// The extent of one axis in nanometres: the note's scan size, else the
// header's spacing in a length unit, else (pixels) n - 1.
double axisExtent(const Wave5& wave, int axis, bool& calibrated)
{
    const double noted = noteLength(wave.note, axis == 0 ? "FastScanSize" : "SlowScanSize");
    if (noted > 0.0) return noted * 1e9;
    const double per = readerkit::nanometresPerUnit(wave.axis_units[axis]);
    const double extent = wave.spacing[axis] * (wave.dims[axis] - 1) * per;
    if (per > 0.0 && std::isfinite(extent) && extent > 0.0) return extent;
    calibrated = false;
    return wave.dims[axis] - 1;
}

}  // namespace

bool isIgorWave(const unsigned char* data, std::size_t size)
{
    if (size < 2) return false;
    const Endian order{data[0] == 0};
    const std::size_t covered = checksumBytes(order.i16(data));
    if (covered == 0 || size < covered) return false;
    uint16_t sum = 0;
    for (std::size_t i = 0; i < covered; i += 2) sum = static_cast<uint16_t>(sum + order.i16(data + i));
    return sum == 0;
}

int readIgorWave(BCGrid& grid, const unsigned char* data, std::size_t size, const char* name)
{
    readerkit::Messages& log = grid.messages();
    if (!isIgorWave(data, size)) {
        log.say("%s%s is not an Igor binary wave\n", kRead, name);
        return -1;
    }
    Wave5 wave;
    wave.order.big = data[0] == 0;
    if (wave.order.i16(data) != 5) return fail(log, "%s is a 1-D wave, not an image\n", name), -1;
    if (!parseWave5(data, size, name, wave, log)) return -1;

    bool calibrated = true;
    const double width = axisExtent(wave, 0, calibrated);
    const double height = axisExtent(wave, 1, calibrated);
    const double x_origin = wave.origin[0] * readerkit::nanometresPerUnit(wave.axis_units[0]);
    const double y_origin = wave.origin[1] * readerkit::nanometresPerUnit(wave.axis_units[1]);
    grid.min_x = calibrated && std::isfinite(x_origin) ? x_origin : 0.0;
    grid.min_y = calibrated && std::isfinite(y_origin) ? y_origin : 0.0;
    grid.max_x = grid.min_x + width;
    grid.max_y = grid.min_y + height;
    const int nx = wave.dims[0], ny = wave.dims[1];
    if (grid.setGridSize(nx, ny) != 0) return -1;
    grid.calibrated = calibrated;

    const std::size_t bytes = sampleBytes(wave.type);
    const std::size_t layer_bytes = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny) * bytes;
    std::vector<float> row(static_cast<std::size_t>(nx));
    for (std::size_t k = 0; k < wave.layer_labels.size(); ++k) {
        const std::string& label = wave.layer_labels[k];
        std::string units = label.empty() ? wave.units : channelUnits(label, wave.note, wave.units);
        const double per = readerkit::nanometresPerUnit(units);
        const double factor = per > 0.0 ? per : 1.0;
        if (per > 0.0) units = "nm";
        const std::string title = !label.empty() ? label : !wave.name.empty() ? wave.name : std::string(name);
        BCPlane* plane = grid.addNewPlane(grid.findUniquePlaneName(title), units, 0);
        readerkit::RangeTracker range{*plane};
        const unsigned char* p = data + kDataStart5 + k * layer_bytes;
        for (int y = 0; y < ny; ++y) {
            for (int x = 0; x < nx; ++x, p += bytes) {
                const double value = sampleAt(p, wave.type, wave.order) * factor;
                row[static_cast<std::size_t>(x)] = static_cast<float>(value);
                if (std::isfinite(value)) range.add(value);
            }
            plane->setRow(0, y, row.data(), nx);
        }
        readerkit::finishVendorRange(*plane);
    }
    return 0;
}
