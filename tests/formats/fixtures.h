// The format tests' one fixture helper: writers of small files of every
// family (each returns the whole file as bytes), the sample files of the
// truncation sweep and the fuzzing seeds, loading through loadFile with its
// diagnostics kept, and one checksum of a plane's samples.
#ifndef ORVISK_TESTS_FORMATS_FIXTURES_H
#define ORVISK_TESTS_FORMATS_FIXTURES_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "Asd.h"
#include "BCGrid.h"
#include "GridFormats.h"
#include "OpenFiles.h"
#include "TempDir.h"
#include "Topo/TopoFile.h"

namespace fixtures {

inline void putLE(std::string& out, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
inline void placeLE(std::string& out, std::size_t at, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
inline void placeF32(std::string& out, std::size_t at, float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    placeLE(out, at, bits, 4);
}
inline void placeF64(std::string& out, std::size_t at, double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    placeLE(out, at, bits, 8);
}

inline void putLE16(std::string& out, uint16_t v) { putLE(out, v, 2); }
inline void putLE32(std::string& out, uint32_t v) { putLE(out, v, 4); }
inline void putLE64(std::string& out, uint64_t v) { putLE(out, v, 8); }
inline void putBE16(std::string& out, uint16_t v)
{
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xff);
}
inline void putF32(std::string& out, float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    putLE32(out, bits);
}
inline void putF64(std::string& out, double d)
{
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    putLE64(out, bits);
}

// 16-bit (or 32-bit) little-endian two's-complement samples.
inline std::string samplesLE(const std::vector<int32_t>& values, int bytes = 2)
{
    std::string out;
    for (int32_t v : values) putLE(out, static_cast<uint32_t>(v), bytes);
    return out;
}

// --- Topo -------------------------------------------------------------------

struct TopoSpec {
    std::string release = "#R4.00#";  // the text before the header length
    int release_number = 400;         // chooses the binary layout; written at 256
    long header_length = 1024;
    int x_points = 3, y_points = 2, layers = 1;
    double x_min = 0, x_max = 1, y_min = 0, y_max = 1, z_scale = 1, z_offset = 0;
    int z_units_type = 1, xy_units_type = 2;
    std::vector<uint16_t> samples;  // layer after layer, file rows from the top
    int binary_release = -1;        // -1: the same as release_number
    long binary_length = -1;        // -1: the same as header_length
};

inline std::string topoFile(const TopoSpec& s)
{
    // Laid out in a full-size header, then cut to the stated length.
    std::string out(static_cast<std::size_t>(s.header_length > 2112 ? s.header_length : 2112), '\0');
    const std::string text = s.release + " " + std::to_string(s.header_length) + "\n12/15/26 10:00:00\ntest scan\n";
    out.replace(0, text.size(), text);
    const std::size_t b = 256;
    const bool r5 = s.release_number >= 500;
    placeLE(out, b + 0, static_cast<uint32_t>(s.binary_release < 0 ? s.release_number : s.binary_release), 4);
    placeLE(out, b + 4, static_cast<uint32_t>(s.binary_length < 0 ? s.header_length : s.binary_length), 4);
    placeLE(out, b + (r5 ? 348 : 150), static_cast<uint32_t>(s.y_points), 4);
    placeLE(out, b + (r5 ? 352 : 154), static_cast<uint32_t>(s.x_points), 4);
    const double extents[6] = {s.x_min, s.x_max, s.y_min, s.y_max, s.z_scale, s.z_offset};
    for (int i = 0; i < 6; ++i) {
        if (r5)
            placeF64(out, b + 360 + 8 * i, extents[i]);
        else
            placeF32(out, b + 162 + 4 * i, static_cast<float>(extents[i]));
    }
    placeLE(out, b + (r5 ? 412 : 190), static_cast<uint16_t>(s.z_units_type), 2);
    placeLE(out, b + (r5 ? 414 : 192), static_cast<uint16_t>(s.xy_units_type), 2);
    out.replace(b + (r5 ? 416 : 194), 2, "nm");
    out.replace(b + (r5 ? 426 : 204), 2, "nm");
    placeLE(out, b + (r5 ? 446 : 224), static_cast<uint16_t>(s.layers), 2);
    out.resize(static_cast<std::size_t>(s.header_length));
    for (uint16_t v : s.samples) putLE(out, v, 2);
    return out;
}

// --- Nanoscope ----------------------------------------------------------------

// A header of `header_length` bytes: the file list opened by `file_list`
// ("\*File list", "\*EC File list", "\*Force file list") with `file_lines`
// and "\Data length", then `body` (CR LF lines), the end marker and Ctrl-Z,
// padded; then the data.
inline std::string nanoscopeHeaderFile(const std::string& file_list, const std::string& file_lines,
                                       const std::string& body, int header_length, const std::string& data)
{
    std::string out = file_list + "\r\n" + file_lines;
    out += "\\Data length: " + std::to_string(header_length) + "\r\n";
    out += body;
    out += "\\*File list end\r\n\x1a";
    if (out.size() < static_cast<std::size_t>(header_length)) out.resize(header_length, '\0');
    return out + data;
}

// A version 4.32 file (binary, or text samples behind "?*File list").
inline std::string nanoscopeFile(const std::string& body, int header_length, const std::string& data,
                                 bool text_values = false)
{
    return nanoscopeHeaderFile(text_values ? "?*File list" : "\\*File list", "\\Version: 0x04320000\r\n", body,
                               header_length, data);
}

// One version 4.3+ image list.
inline std::string ciaoImage(int samples, int lines, const std::string& scan, const std::string& layer,
                             const std::string& z_scale_volts, int data_offset = -1, int bytes = 0)
{
    std::string s = "\\*Ciao image list\r\n";
    if (data_offset >= 0) s += "\\Data offset: " + std::to_string(data_offset) + "\r\n";
    if (bytes > 0) s += "\\Bytes/pixel: " + std::to_string(bytes) + "\r\n";
    s += "\\Samps/line: " + std::to_string(samples) + "\r\n";
    s += "\\Number of lines: " + std::to_string(lines) + "\r\n";
    s += "\\Scan size: " + scan + "\r\n";
    s += "\\@2:Z scale: V [" + layer + "] (0.0001 V/LSB) " + z_scale_volts + " V\r\n";
    return s;
}

inline const char* kEquipment = "\\*Equipment list\r\n\\Description: test rig\r\n";

// --- Hamburg ------------------------------------------------------------------

// Header lines, then "\Data offset" giving the header length; the samples follow.
inline std::string hamburgFile(const std::string& lines, int header_length, const std::string& data)
{
    std::string out = "\\*File list\r\n" + lines + "\\Data offset: " + std::to_string(header_length) + "\r\n";
    if (out.size() < static_cast<std::size_t>(header_length)) out.resize(header_length, ' ');
    return out + data;
}

// --- Nanoscope without header (type 7) -------------------------------------------

inline std::string type7File(int n, const std::vector<int32_t>& samples, const std::string& filler = "")
{
    return "Data type 7\nscan of a test\nnum_samp samples " + std::to_string(n) + "\n" + filler + samplesLE(samples);
}

// --- Native grids -------------------------------------------------------------

// "DSBB" (8-byte samples) or "KVLB" (24-byte records) with a 2 x 2 lattice.
inline std::string nativeBinary(bool kvlb, const std::vector<double>& values)
{
    std::string out = kvlb ? "KVLB" : "DSBB";
    putLE(out, 2, 2);
    putLE(out, 2, 2);
    for (double extent : {0.0, 3.0, -1.0, 1.0}) putF64(out, extent);
    putF64(out, -2.0);
    putF64(out, 7.5);
    for (double v : values) {
        putF64(out, v);
        if (kvlb) {
            putLE32(out, 12);
            putLE32(out, 34);
            putF64(out, 0.5);
        }
    }
    return out;
}

// --- The valid sample files of the reader table, the truncation sweep and the
// fuzzing seeds -------------------------------------------------------------------

inline std::string topoRelease4()
{
    TopoSpec s;
    s.x_points = 3;
    s.y_points = 2;
    s.x_max = 2.5;
    s.y_max = 1.5;
    s.xy_units_type = 3;  // micrometres
    s.z_scale = 0.01;
    s.z_offset = -300;
    s.samples = {0, 100, 65535, 1, 2, 3};
    return topoFile(s);
}

inline std::string topoRelease5TwoLayers()
{
    TopoSpec s;
    s.release = "#R5.00#";
    s.release_number = 500;
    s.header_length = 2112;
    s.layers = 2;
    s.x_min = -10;
    s.x_max = 10;
    s.y_max = 5;
    s.z_scale = 0.5;
    s.z_offset = 1;
    s.z_units_type = 7;
    s.samples = {0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15};
    return topoFile(s);
}

inline std::string topoRelease301()
{
    TopoSpec s;
    s.release = "#R3.01#";
    s.release_number = 301;
    s.x_points = 2;
    s.y_points = 2;
    s.x_max = 4;
    s.y_max = 4;
    s.z_units_type = 6;
    s.samples = {1, 2, 3, 4};
    return topoFile(s);
}

inline std::string nanoscope41()
{
    const std::string body =
        "\\*NC Afm list\r\n\\Description: test\r\n\\*NCAFM image list\r\n\\Data offset: 2048\r\n"
        "\\Samps/line: 4\r\n\\Number of lines: 3\r\n\\Scan size: 500 nm\r\n\\Z scale: 131.072 nm\r\n";
    std::vector<int32_t> raw;
    for (int i = 0; i < 12; ++i) raw.push_back(i * 1000 - 5000);
    return nanoscopeFile(body, 2048, samplesLE(raw));
}

inline std::string nanoscope43TwoLayers()
{
    const std::string body = std::string(kEquipment) + "\\*Scanner list\r\n\\@Sens. Zscan: V 10.0 nm/V\r\n" +
                             ciaoImage(3, 2, "2 1 ~m", "Sens. Zscan", "6.5536") +
                             ciaoImage(3, 2, "2 1 ~m", "Sens. Amplitude", "65.536");
    return nanoscopeFile(body, 3072,
                         samplesLE({-3000, -2000, -1000, 0, 1000, 2000}) + samplesLE({0, 100, 200, 300, 400, 500}));
}

// A 4-byte layer, then a 2-byte one at its own offset behind a gap.
inline std::string nanoscopeWideSamples()
{
    const std::string body = std::string(kEquipment) +
                             "\\*Scanner list\r\n\\@Sens. Zscan: V 10.0 nm/V\r\n\\@Sens. Current: V 2.0 nA/V\r\n" +
                             ciaoImage(3, 2, "2 1 ~m", "Sens. Zscan", "4294.967296", 3072, 4) +
                             ciaoImage(3, 2, "2 1 ~m", "Sens. Current", "65.536", 3072 + 24 + 16, 2);
    return nanoscopeFile(body, 3072,
                         samplesLE({100000, 200000, -100000, 0, 300000, 2147483647}, 4) + std::string(16, '\x7f') +
                             samplesLE({0, 500, 1000, 1500, 2000, 2500}));
}

inline std::string nanoscopeText()
{
    const std::string body = std::string(kEquipment) + "\\@Sens. Zscan: V 10.0 nm/V\r\n" +
                             ciaoImage(3, 2, "300 200 nm", "Sens. Zscan", "6.5536");
    return nanoscopeFile(body, 2048, "-3000, +1000\r\n-2000;2000 | -1000\t0\r\n", true);
}

// Version 9.70 as PeakForce files have it: a 4-byte height channel, an
// error channel that says 2 bytes a pixel but is stored in 4, a modulus in
// Arb, and a plot list that is not an image.
inline std::string nanoscope970()
{
    const std::string lists =
        "\\*Equipment list\r\n\\Version: 0x09700105\r\n\\*Scanner list\r\n\\@Sens. Zsens: V 5.0 nm/V\r\n"
        "\\*Ciao scan list\r\n\\Lines: 4\r\n\\Aspect Ratio: 1:1\r\n\\@Sens. ZsensSens: V 70.0 nm/V\r\n"
        "\\@Sens. ForceDeflSens: V 1.000000 \r\n\\@Sens. StiffnessSens: V 1.000000 \r\n";
    auto image = [](int offset, int bytes, const char* title, const char* z_scale) {
        return "\\*Ciao image list\r\n\\Data offset: " + std::to_string(offset) +
               "\r\n\\Data length: 24\r\n\\Bytes/pixel: " + std::to_string(bytes) +
               "\r\n\\Samps/line: 3\r\n\\Number of lines: 2\r\n\\Aspect Ratio: 0.5\r\n"
               "\\Scan Size: 300 300 nm\r\n\\@2:Image Data: S [X] \"" +
               title + "\"\r\n\\@2:Z scale: " + z_scale + "\r\n";
    };
    const std::string body =
        lists + image(4096, 4, "Height Sensor", "V [Sens. ZsensSens] (5.7e-09 V/LSB) 24.576 V") +
        image(4096 + 24, 2, "Peak Force Error", "V [Sens. ForceDeflSens] (6.25e-05 V/LSB) 4.096 V") +
        image(4096 + 48, 4, "DMTModulus", "V [Sens. StiffnessSens] (9.5e-07 Arb/LSB) 4096 Arb") +
        "\\*EC AFM plot V vs. T list\r\n\\Data offset: 0\r\n\\Data length: 0\r\n"
        "\\Samps/line: 0 0\r\n";
    return nanoscopeHeaderFile("\\*File list", "\\Version: 0x09700105\r\n", body, 4096,
                               samplesLE({1 << 20, 2 << 20, 3 << 20, -(1 << 20), 0, 5}, 4) +
                                   samplesLE({1000, 2000, 3000, -1000, 0, 5}, 4) +
                                   samplesLE({1 << 30, 1 << 29, 0, 1, 2, 3}, 4));
}

// A force curve: refused by name, whatever it holds.
inline std::string nanoscopeForceCurve()
{
    const std::string body =
        "\\*Equipment list\r\n\\*Ciao force image list\r\n\\Data offset: 2048\r\n"
        "\\Data length: 8\r\n\\Samps/line: 2 2\r\n\\@4:Image Data: S [ZSensor] \"Height Sensor\"\r\n"
        "\\@4:Z scale: V [Sens. ZsensSens] (0.000375 V/LSB) 5.1 V\r\n";
    return nanoscopeHeaderFile("\\*Force file list", "\\Version: 0x08150308\r\n\\Start context: FOL\r\n", body, 2048,
                               samplesLE({1, 2, 3, 4}));
}

inline std::string hamburgHeader()
{
    return "\\Scan size: 1000 nm\r\n\\X offset: 100 nm\r\n\\Y offset: -50 nm\r\n\\Samps/line: 2 2\r\n"
           "\\Z sensitivity: 2\r\n";
}

// --- Gwyddion and Nanonis ----------------------------------------------------

namespace gwy {

inline std::string le32(uint32_t v)
{
    std::string out;
    putLE32(out, v);
    return out;
}
inline std::string le64(uint64_t v)
{
    std::string out;
    putLE64(out, v);
    return out;
}
inline std::string f64(double d)
{
    std::string out;
    putF64(out, d);
    return out;
}
inline std::string text(const std::string& s) { return s + std::string(1, '\0'); }

// One component: its name, type character and encoded value.
inline std::string component(const std::string& name, char type, const std::string& value)
{
    return text(name) + type + value;
}
inline std::string object(const std::string& type, const std::string& components)
{
    return text(type) + le32(static_cast<uint32_t>(components.size())) + components;
}
inline std::string doubles(const std::vector<double>& values)
{
    std::string out = le32(static_cast<uint32_t>(values.size()));
    for (double v : values) out += f64(v);
    return out;
}
inline std::string unit(const std::string& name) { return object("GwySIUnit", component("unitstr", 's', text(name))); }

// A GwyDataField as Gwyddion writes it: the offsets and units only when set.
struct Field {
    int32_t xres = 2;
    int32_t yres = 2;
    double xreal = 2e-9;
    double yreal = 2e-9;
    std::optional<double> xoff, yoff;
    std::optional<std::string> unit_xy = std::string("m"), unit_z = std::string("m");
    std::vector<double> data = {1e-9, 2e-9, 3e-9, 4e-9};
};

inline std::string dataField(const Field& f)
{
    std::string c = component("xres", 'i', le32(static_cast<uint32_t>(f.xres))) +
                    component("yres", 'i', le32(static_cast<uint32_t>(f.yres))) +
                    component("xreal", 'd', f64(f.xreal)) + component("yreal", 'd', f64(f.yreal));
    if (f.xoff) c += component("xoff", 'd', f64(*f.xoff));
    if (f.yoff) c += component("yoff", 'd', f64(*f.yoff));
    if (f.unit_xy) c += component("si_unit_xy", 'o', unit(*f.unit_xy));
    if (f.unit_z) c += component("si_unit_z", 'o', unit(*f.unit_z));
    return object("GwyDataField", c + component("data", 'D', doubles(f.data)));
}

// Channel N with its title (none when empty).
inline std::string channel(int n, const Field& f, const std::string& title = "")
{
    const std::string prefix = "/" + std::to_string(n) + "/data";
    std::string out = component(prefix, 'o', dataField(f));
    if (!title.empty()) out += component(prefix + "/title", 's', text(title));
    return out;
}

inline std::string file(const std::string& components) { return "GWYP" + object("GwyContainer", components); }

// One component of every type Gwyddion serialises, as a container holds
// them beside its channels (display state, metadata, logs, selections).
inline std::string everyOtherType()
{
    const std::string point = object("GwySelectionPoint", component("max", 'i', le32(1)));
    return component("/0/data/visible", 'b', std::string(1, '\1')) + component("/0/base/kind", 'c', "x") +
           component("/0/3d/view/width", 'i', le32(897)) + component("/0/stamp", 'q', le64(1ull << 40)) +
           component("/0/data/view/scale", 'd', f64(1.0)) + component("/filename", 's', text("C:\\scan.gwy")) +
           component("/0/meta", 'o', object("GwyContainer", component("Note", 's', text("a")))) +
           component("/0/raw", 'C', le32(3) + "abc") + component("/0/ints", 'I', le32(2) + le32(7) + le32(8)) +
           component("/0/longs", 'Q', le32(1) + le64(9)) + component("/0/curve", 'D', doubles({1.5, 2.5})) +
           component("/0/data/log", 'o',
                     object("GwyStringList", component("strings", 'S', le32(2) + text("a") + text("bc")))) +
           component("/0/select/points", 'O', le32(2) + point + point);
}

}  // namespace gwy

// ----------------------------------------------------------------- Nanonis

namespace sxm {

struct Scan {
    int nx = 3;
    int ny = 2;
    std::string dir = "up";  // left out when empty
    std::string version = "2";
    std::string type = "FLOAT            MSBFIRST";
    std::string range = "3.000000E-9 2.000000E-9";
    std::optional<std::string> offset = std::string("1.000000E-8 -2.000000E-8");
    std::optional<std::string> angle = std::string("3.000E+1");
    std::string acq_time = "12.5";
    std::string scan_time = "1.000E-1 1.000E-1";
    // DATA_INFO rows: name, unit, direction.
    std::vector<std::vector<std::string>> channels = {{"Z", "m", "both"}};
};

inline std::string header(const Scan& s)
{
    std::string out = ":NANONIS_VERSION:\n" + s.version + "\n:SCANIT_TYPE:\n              " + s.type + "\n";
    out += ":ACQ_TIME:\n       " + s.acq_time + "\n";
    out += ":SCAN_PIXELS:\n       " + std::to_string(s.nx) + "       " + std::to_string(s.ny) + "\n";
    out += ":SCAN_TIME:\n             " + s.scan_time + "\n";
    out += ":SCAN_RANGE:\n           " + s.range + "\n";
    if (s.offset) out += ":SCAN_OFFSET:\n             " + *s.offset + "\n";
    if (s.angle) out += ":SCAN_ANGLE:\n            " + *s.angle + "\n";
    if (!s.dir.empty()) out += ":SCAN_DIR:\n" + s.dir + "\n";
    out += ":Bias>Bias (V):\n-900E-6\n";
    out += ":DATA_INFO:\n\tChannel\tName\tUnit\tDirection\tCalibration\tOffset\n";
    int number = 14;
    for (const auto& c : s.channels)
        out += "\t" + std::to_string(number++) + "\t" + c[0] + "\t" + c[1] + "\t" + c[2] + "\t1.000E+0\t0.000E+0\n";
    return out + "\n:SCANIT_END:\n\n\n\x1a\x04";
}

inline std::string be32(float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    std::string out;
    for (int i = 3; i >= 0; --i) out += static_cast<char>((bits >> (8 * i)) & 0xff);
    return out;
}

// 1, 2, 3 ... n nanometres in metres.
inline std::vector<float> counting(int n)
{
    std::vector<float> samples;
    for (int i = 1; i <= n; ++i) samples.push_back(static_cast<float>(i * 1e-9));
    return samples;
}

// Z in both directions and Current forward only, scanned upwards.
inline Scan twoChannels()
{
    Scan s;
    s.channels = {{"Z", "m", "both"}, {"Current", "A", "forward"}};
    return s;
}

// The header, then the samples in file order.
inline std::string file(const Scan& s, const std::vector<float>& samples)
{
    std::string out = header(s);
    for (float v : samples) out += be32(v);
    return out;
}

}  // namespace sxm

struct NamedFile {
    std::string name;  // the base name (the Hamburg image type is its last character)
    std::string bytes;
};

// Names the case in test listings instead of a byte dump.
inline void PrintTo(const NamedFile& c, std::ostream* os) { *os << c.name; }

// A version 1 movie of three 4 x 3 frames over 8 x 6 nm (pixel 2 nm): frame k
// holds 0.5 k + x - 2 y nm, rounded to the writer's count step.
inline std::string asdMovie(int frames = 3)
{
    AsdWriteSpec spec;
    spec.nx = 4;
    spec.ny = 3;
    spec.range_x_nm = 8;
    spec.range_y_nm = 6;
    spec.frames = frames;
    spec.frame_time_ms = 250.0f;
    std::string out = asdVersion1Header(spec);
    for (int k = 1; k <= frames; ++k) {
        std::vector<float> heights;
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 4; ++x) heights.push_back(static_cast<float>(0.5 * k + x - 2 * y));
        out += asdVersion1Frame(spec, k, heights);
    }
    return out;
}

// A Nanosurf file: a 3 x 2 forward scan over 30 x 20 nm with sparse slots 1
// (Deflection in N, 16 bits) and 3 (Z-Axis in m, 32 bits, 4 nm range from
// -2 nm), and a 4-point spectrum in group 1 slot 0.
inline std::string nidChannel(const std::string& key, int points, int lines, const std::string& quantity,
                              const std::string& unit, int bits, const std::string& range, const std::string& min)
{
    return "[" + key + "]\r\nPoints=" + std::to_string(points) + "\r\nLines=" + std::to_string(lines) +
           "\r\nDim0Name=X*\r\nDim0Unit=m\r\nDim0Range=3e-08\r\nDim0Min=0\r\nDim1Name=Y*\r\nDim1Unit=m\r\n"
           "Dim1Range=2e-08\r\nDim1Min=0\r\nDim2Name=" + quantity + "\r\nDim2Unit=" + unit + "\r\nDim2Range=" + range +
           "\r\nDim2Min=" + min + "\r\nSaveMode=Binary\r\nSaveBits=" + std::to_string(bits) +
           "\r\nSaveSign=Signed\r\nSaveOrder=Intel\r\n\r\n";
}

inline std::string nidFile()
{
    std::string out =
        "[DataSet]\r\nVersion=2\r\nGroupCount=2\r\nGr0-Name=Scan forward\r\nGr0-ID=0\r\nGr0-Count=8\r\n"
        "Gr1-Name=Spec forward\r\nGr1-ID=1\r\nGr1-Count=8\r\nGr0-Ch1=DataSet-0:1\r\nGr0-Ch3=DataSet-0:3\r\n"
        "Gr1-Ch0=DataSet-1:0\r\n\r\n[DataSet-Info]\r\nScan direction=Up\r\nPoints=3 \r\n\r\n";
    out += nidChannel("DataSet-0:1", 3, 2, "Deflection", "N", 16, "2e-09", "-1e-09");
    out += nidChannel("DataSet-0:3", 3, 2, "Z-Axis", "m", 32, "4e-09", "-2e-09");
    out += nidChannel("DataSet-1:0", 4, 1, "Deflection", "N", 16, "2e-09", "-1e-09");
    out += "\r\n#!";
    for (int v : {0, 16384, -16384, 8192, -8192, 32767}) putLE16(out, static_cast<uint16_t>(v));
    for (int64_t v : {0LL, 1LL << 30, -(1LL << 30), 1LL << 29, -(1LL << 29), 0LL}) putLE32(out, static_cast<uint32_t>(v));
    for (int v : {1, 2, 3, 4}) putLE16(out, static_cast<uint16_t>(v));
    return out;
}

// NT-MDT pieces: a frame of `type` around its body (22-byte header).
inline std::string mdtFrame(uint16_t type, uint16_t var_size, const std::string& body)
{
    std::string out;
    putLE32(out, static_cast<uint32_t>(22 + body.size()));
    putLE16(out, type);
    out += "\x07\x03";
    for (int k = 0; k < 6; ++k) putLE16(out, 0);
    putLE16(out, var_size);
    return out + body;
}

inline std::string mdtCalibration(const std::string& name, const std::string& unit, double bias, double scale,
                                  uint64_t max_index, int32_t type)
{
    std::string out;
    putLE32(out, static_cast<uint32_t>(120 + name.size() + unit.size()));
    putLE32(out, 112);
    putLE32(out, static_cast<uint32_t>(name.size()));
    putLE32(out, 0);
    putLE32(out, static_cast<uint32_t>(unit.size()));
    putLE64(out, 0);
    putF64(out, 0.0);
    out += std::string(8, '\0');
    putF64(out, bias);
    putF64(out, scale);
    putLE64(out, 0);
    putLE64(out, max_index);
    putLE32(out, static_cast<uint32_t>(type));
    putLE32(out, 0);
    out.resize(120, '\0');
    return out + name + unit;
}

// An MDA image frame starting at file offset `at`: nx x ny float32 values in
// `unit`, axes in um with the given pitch.
inline std::string mdtMdaFrame(std::size_t at, const std::string& name, int nx, int ny, double pitch_um,
                               const std::string& unit, const std::vector<float>& values)
{
    std::string var;
    putLE32(var, 0);
    putLE32(var, 33);
    putLE64(var, static_cast<uint64_t>(nx) * ny);
    putLE32(var, 4);
    putLE32(var, 2);
    putLE32(var, 1);
    var.resize(8 + 33, '\0');
    var += mdtCalibration("x", "um", 52.5, pitch_um, static_cast<uint64_t>(nx - 1), -8);
    var += mdtCalibration("y", "um", 61.0, pitch_um, static_cast<uint64_t>(ny - 1), -8);
    var += mdtCalibration(unit, unit, 0.0, 1.0, ~0ULL, -5892);
    const std::size_t data_offset = at + 22 + 76 + name.size() + var.size();
    std::string head;
    putLE32(head, 76);
    putLE32(head, static_cast<uint32_t>(76 + name.size() + var.size()));
    head += std::string(36, '\x11');
    for (uint32_t v : {static_cast<uint32_t>(name.size()), 0u, 0u, 0u, 0u, static_cast<uint32_t>(var.size()),
                       static_cast<uint32_t>(data_offset), static_cast<uint32_t>(4 * values.size())})
        putLE32(head, v);
    std::string data;
    for (float v : values) putF32(data, v);
    return mdtFrame(106, 0, head + name + var + data);
}

// A classic scanned frame: nx x ny int16 counts, z = 1 + 0.5 count nm, x and y
// steps 2 nm, titled.
inline std::string mdtScannedFrame(int nx, int ny, const std::vector<int16_t>& counts, const std::string& title)
{
    std::string body;
    for (int axis = 0; axis < 3; ++axis) {
        putF32(body, axis == 2 ? 1.0f : 0.0f);
        putF32(body, axis == 2 ? 0.5f : 2.0f);
        putLE16(body, static_cast<uint16_t>(-1));  // nm
    }
    body.resize(40, '\0');
    for (int v : {0, nx, ny, 0}) putLE16(body, static_cast<uint16_t>(v));
    for (int16_t c : counts) putLE16(body, static_cast<uint16_t>(c));
    putLE32(body, static_cast<uint32_t>(title.size()));
    return mdtFrame(0, 40, body + title);
}

// A file of a text frame, an MDA current map (3 x 2, nA), a classic height
// frame (3 x 2, nm) and a curves frame.
inline std::string mdtFile()
{
    std::string frames = mdtFrame(3, 0, "text frame");
    frames += mdtMdaFrame(33 + frames.size(), "1F:Iprobe", 3, 2, 0.002, "nA", {0.5f, 1.5f, 2.5f, -1.0f, 4.0f, 8.0f});
    frames += mdtScannedFrame(3, 2, {0, 2, 4, -2, 10, 20}, "Height");
    frames += mdtFrame(190, 0, std::string(16, '\x05'));
    std::string out = "\x01\xB0\x93\xFF";
    putLE32(out, static_cast<uint32_t>(frames.size()));
    out += std::string(4, '\0');
    putLE16(out, 3);
    out.resize(33, '\0');
    return out + frames;
}

inline std::vector<NamedFile> sampleFiles()
{
    return {
        {"topo-r4.tpo", topoRelease4()},
        {"s1", topoRelease5TwoLayers()},
        {"old.tpo", topoRelease301()},
        {"scan41.001", nanoscope41()},
        {"scan43.002", nanoscope43TwoLayers()},
        {"wide.003", nanoscopeWideSamples()},
        {"text.004", nanoscopeText()},
        {"raw.dat", type7File(2, {16384, -16384, 32767, 0}, "pad!")},
        {"image5", hamburgFile(hamburgHeader(), 512, samplesLE({16384, -16384, 0, 8192}))},
        {"image6", hamburgFile(hamburgHeader(), 512, samplesLE({32767, 0, -32768, 16384}))},
        {"image7", hamburgFile(hamburgHeader(), 512, samplesLE({1, 2, 3, 4}))},
        {"tiny.dsaa", "DSAA\n2 2\n0 3\n-1 1\n-2 7.5\n-2 0.5\n7.5 1\n"},
        {"tiny.kvla", "KVLA\n2 2\n0 3\n-1 1\n-2 7.5\n\n1 2 -2\n1 2 0.5\n1 2 7.5\n1 2 1\n"},
        {"tiny.dsbb", nativeBinary(false, {-2, 0.5, 7.5, 1})},
        {"tiny.kvlb", nativeBinary(true, {-2, 0.5, 7.5, 1})},
        {"every-type.gwy", gwy::file(gwy::everyOtherType() + gwy::channel(3, gwy::Field(), "Height"))},
        {"up-two-channels.sxm", sxm::file(sxm::twoChannels(), sxm::counting(18))},
        {"peakforce.spm", nanoscope970()},
        {"movie.asd", asdMovie()},
        {"sparse.nid", nidFile()},
        {"frames.mdt", mdtFile()},
    };
}

// "fileformat = bcrstm" and the given header lines, NUL-padded to byte 2048,
// then the samples in file order.
inline std::string spipFile(const std::string& header_lines, const std::vector<int16_t>& samples,
                            bool least_significant_first)
{
    std::string out = "fileformat = bcrstm\n" + header_lines;
    out.resize(2048, '\0');
    for (int16_t s : samples) {
        if (least_significant_first)
            putLE16(out, static_cast<uint16_t>(s));
        else
            putBE16(out, static_cast<uint16_t>(s));
    }
    return out;
}

// Three opening lines, the header lines, "Image data:" and the sample text.
inline std::string rhkFile(const std::string& header_lines, const std::string& samples)
{
    return "file exported by the RHK software\nsecond line\nthird line\n" + header_lines + "Image data:\n" + samples;
}

using Section = std::pair<std::string, std::vector<std::pair<std::string, std::string>>>;

// A WSxM text header with CR LF line ends. With stated_size > 0 the opening
// lines state it and the header is padded with blanks to that size; otherwise
// the header ends at "[Header end]" and pad_to (when larger) pads it.
inline std::string wsxmHeader(const std::vector<Section>& sections, long stated_size, long pad_to = 0)
{
    std::string out = "WSxM file copyright Nanotec Electronica\r\nSxM Image file\r\n";
    if (stated_size > 0) out += "Image header size: " + std::to_string(stated_size) + "\r\n";
    out += "\r\n";
    for (const Section& section : sections) {
        out += "[" + section.first + "]\r\n\r\n";
        for (const auto& entry : section.second) out += "    " + entry.first + ": " + entry.second + "\r\n";
        out += "\r\n";
    }
    out += "[Header end]\r\n";
    const long size = stated_size > 0 ? stated_size : pad_to;
    if (static_cast<long>(out.size()) < size) out.resize(static_cast<std::size_t>(size), ' ');
    return out;
}

inline std::string le16Samples(const std::vector<int16_t>& samples)
{
    std::string out;
    for (int16_t s : samples) putLE16(out, static_cast<uint16_t>(s));
    return out;
}

// The 512-byte "STM_IMG" header (amplitudes in angstrom) and 16-bit samples.
inline std::string stmImageFile(int16_t rows, int16_t columns, float z_amplitude, float x_amplitude, float y_amplitude,
                                const std::vector<int16_t>& samples, int16_t header_size = 512)
{
    std::string out("STM_IMG", 8);
    putLE16(out, static_cast<uint16_t>(header_size));
    putLE16(out, static_cast<uint16_t>(rows));
    putLE16(out, static_cast<uint16_t>(columns));
    out.resize(156, '\0');
    putF32(out, z_amplitude);
    putF32(out, x_amplitude);
    putF32(out, y_amplitude);
    out.resize(256, '\0');
    putF32(out, 100.0f);  // calibrations
    putF32(out, 25.0f);
    out.resize(512, '\0');
    return out + le16Samples(samples);
}

// Binary netpbm with maxval 65535: P5 for one channel, P6 for three.
inline std::string netpbm16(int width, int height, int channels, const std::vector<uint16_t>& values)
{
    std::string out = std::string(channels == 1 ? "P5" : "P6") + "\n" + std::to_string(width) + " " +
                      std::to_string(height) + "\n65535\n";
    for (uint16_t v : values) putBE16(out, v);
    return out;
}

// Sum of all samples weighted by position, so that a mirrored or flipped
// plane does not pass: sum of value(x, y) * (1 + x + 3 * y).
inline double checksum(const BCPlane& plane)
{
    double sum = 0.0;
    for (int y = 0; y < plane.grid->num_y; ++y)
        for (int x = 0; x < plane.grid->num_x; ++x) sum += plane.value(x, y) * (1.0 + x + 3.0 * y);
    return sum;
}

// Loads a file into a fresh default grid; null on failure.
inline std::unique_ptr<BCGrid> load(const std::string& path)
{
    auto grid = std::make_unique<BCGrid>();
    TopoFile topo;
    if (grid->loadFile(path.c_str(), topo) == nullptr) return nullptr;
    return grid;
}

// The lattice and the extents of a loaded grid.
inline void expectLattice(const BCGrid& grid, int nx, int ny, double min_x, double max_x, double min_y, double max_y)
{
    EXPECT_EQ(grid.num_x, nx);
    EXPECT_EQ(grid.num_y, ny);
    EXPECT_DOUBLE_EQ(grid.min_x, min_x);
    EXPECT_DOUBLE_EQ(grid.max_x, max_x);
    EXPECT_DOUBLE_EQ(grid.min_y, min_y);
    EXPECT_DOUBLE_EQ(grid.max_y, max_y);
}

struct LoadResult {
    BCGrid grid;
    TopoFile topo;
    BCGrid* returned = nullptr;
    const GridFormat* format = nullptr;
    std::string err;
    std::string out;
    bool ok() const { return returned == &grid; }
};

// Loads a file in place, keeping the diagnostics of the load.
inline std::unique_ptr<LoadResult> loadPath(const std::string& path)
{
    auto result = std::make_unique<LoadResult>();
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    result->returned = result->grid.loadFile(path.c_str(), result->topo, &result->format);
    result->out = ::testing::internal::GetCapturedStdout();
    result->err = ::testing::internal::GetCapturedStderr();
    return result;
}

inline std::unique_ptr<LoadResult> loadBytes(const std::string& name, const std::string& bytes)
{
    TempDir dir;
    return loadPath(dir.write(name, bytes));
}

// The grid's planes in list order.
inline std::vector<const BCPlane*> planesOf(const BCGrid& grid)
{
    std::vector<const BCPlane*> all;
    for (const BCPlane* p = grid.firstPlane(); p != nullptr; p = p->next) all.push_back(p);
    return all;
}

// The lines of a captured text that begin with prefix, each with its line end.
inline std::string linesStartingWith(const std::string& text, const std::string& prefix)
{
    std::string kept;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        if (text.compare(at, prefix.size(), prefix) == 0) kept += text.substr(at, end - at);
        at = end;
    }
    return kept;
}

inline int planeCount(const BCGrid& grid)
{
    int n = 0;
    for (BCPlane* p = grid.firstPlane(); p != nullptr; p = p->next) ++n;
    return n;
}

}  // namespace fixtures

#endif
