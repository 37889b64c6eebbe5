// Small Gwyddion and Nanonis files built in the tests, and a load through
// the real entry point that keeps the diagnostics.
#ifndef ORVISK_TESTS_FORMATS_GWY_SXM_FIXTURES_H
#define ORVISK_TESTS_FORMATS_GWY_SXM_FIXTURES_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BCGrid.h"
#include "GridFormats.h"
#include "TempDir.h"
#include "Topo/TopoFile.h"

namespace gwysxm {

// Builds Gwyddion and Nanonis files as byte strings and loads them through BCGrid::loadFile. The
// writers nest: small encoders give values, which become components, then objects, then a whole
// file. Values are written as given, without checks for agreement, so a test can also describe a
// broken file. A load returns the grid, the chosen format and the captured stderr in one heap
// object.
struct Loaded {
    BCGrid grid;
    TopoFile topo;
    BCGrid* returned = nullptr;
    const GridFormat* format = nullptr;  // the table row the file was read as
    std::string err;
    // Compares with this object's own grid, so the result holds only while the object stays where
    // it was loaded; hence the unique_ptr.
    bool ok() const { return returned == &grid; }
    const char* formatName() const { return format != nullptr ? format->name : ""; }
    std::vector<const BCPlane*> planes() const
    {
        // The pointers are borrowed from the grid and must not outlive it.
        std::vector<const BCPlane*> all;
        for (const BCPlane* p = grid.firstPlane(); p != nullptr; p = p->next) all.push_back(p);
        return all;
    }
};

inline std::unique_ptr<Loaded> loadPath(const std::string& path)
{
    auto loaded = std::make_unique<Loaded>();
    ::testing::internal::CaptureStderr();
    loaded->returned = loaded->grid.loadFile(path.c_str(), loaded->topo, &loaded->format);
    loaded->err = ::testing::internal::GetCapturedStderr();
    return loaded;
}

inline std::unique_ptr<Loaded> loadBytes(const std::string& name, const std::string& bytes)
{
    TempDir dir;
    // The temporary directory lives until loadPath has returned, so the file exists for the whole
    // load.
    return loadPath(dir.write(name, bytes));
}

// Sum of every sample of a plane, in file-independent order.
inline double sampleSum(const BCPlane& plane)
{
    // Position carries no weight, so a mirrored or flipped plane gives the same sum. Orientation
    // has to be checked with single samples.
    double sum = 0.0;
    for (int y = 0; y < plane.num_y; ++y)
        for (int x = 0; x < plane.num_x; ++x) sum += plane.value(x, y);
    return sum;
}

// ---------------------------------------------------------------- Gwyddion

namespace gwy {

inline std::string le32(uint32_t v)
{
    std::string out;
    // Shifting gives the low byte first on any host: 897 is 0x381 and becomes 81 03 00 00.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
}
// Low half first: 1 << 40 has a zero low half and 0x100 above it, giving 00 00 00 00 00 01 00 00.
inline std::string le64(uint64_t v) { return le32(static_cast<uint32_t>(v)) + le32(static_cast<uint32_t>(v >> 32)); }
inline std::string f64(double d)
{
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return le64(bits);
}
// The terminating NUL is part of the encoding, so "m" takes two bytes.
inline std::string text(const std::string& s) { return s + std::string(1, '\0'); }

// One component: its name, type character and encoded value.
inline std::string component(const std::string& name, char type, const std::string& value)
{
    return text(name) + type + value;
}
inline std::string object(const std::string& type, const std::string& components)
{
    // The size counts the components only, not the type name or the size field. For unit("m") that
    // is 8 bytes of name, 1 of type and 2 of text, so 11. Inner objects must be encoded before the
    // outer size is known.
    return text(type) + le32(static_cast<uint32_t>(components.size())) + components;
}
inline std::string doubles(const std::vector<double>& values)
{
    // A count of values, not of bytes: the four default samples give a 4 and then 32 bytes.
    std::string out = le32(static_cast<uint32_t>(values.size()));
    for (double v : values) out += f64(v);
    return out;
}
inline std::string unit(const std::string& name) { return object("GwySIUnit", component("unitstr", 's', text(name))); }

// A GwyDataField as Gwyddion writes it: the offsets and units only when set.
struct Field {
    // The defaults are 2 x 2 samples over 2 nm, so 1 nm per sample. Whoever changes xres or yres
    // must also change data to keep the field consistent.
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
    // An unset optional leaves the component out altogether, which is a different file from one
    // that states zero or an empty unit.
    if (f.xoff) c += component("xoff", 'd', f64(*f.xoff));
    if (f.yoff) c += component("yoff", 'd', f64(*f.yoff));
    if (f.unit_xy) c += component("si_unit_xy", 'o', unit(*f.unit_xy));
    if (f.unit_z) c += component("si_unit_z", 'o', unit(*f.unit_z));
    return object("GwyDataField", c + component("data", 'D', doubles(f.data)));
}

// Channel N with its title (none when empty).
inline std::string channel(int n, const Field& f, const std::string& title = "")
{
    // Channel 0 gets the key "/0/data" and its title "/0/data/title", so the title's key begins
    // with the channel's own.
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
    // Each value has the length its type character implies, so a reader that skips one by the
    // wrong width loses its place for what follows. Arrays start with their element count; the
    // strings and objects in them vary in length and must be walked one by one. Some keys begin
    // with "/0/data" without being a channel.
    return component("/0/data/visible", 'b', std::string(1, '\1')) + component("/0/base/kind", 'c', "x") +
           component("/0/3d/view/width", 'i', le32(897)) + component("/0/stamp", 'q', le64(1ull << 40)) +
           component("/0/data/view/scale", 'd', f64(1.0)) + component("/filename", 's', text("C:\\scan.gwy")) +
           component("/0/meta", 'o', object("GwyContainer", component("Note", 's', text("a")))) +
           component("/0/raw", 'C', le32(3) + "abc") + component("/0/ints", 'I', le32(2) + le32(7) + le32(8)) +
           component("/0/longs", 'Q', le32(1) + le64(9)) + component("/0/curve", 'D', doubles({1.5, 2.5})) +
           component("/0/data/log", 'o', object("GwyStringList", component("strings", 'S', le32(2) + text("a") + text("bc")))) +
           component("/0/select/points", 'O', le32(2) + point + point);
}

}  // namespace gwy

// ----------------------------------------------------------------- Nanonis

namespace sxm {

struct Scan {
    // With the default range of 3 by 2 nm, 3 x 2 pixels are 1 nm apart on both axes.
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
    // Channel numbers start at 14, so they do not match the positions of the rows.
    int number = 14;
    for (const auto& c : s.channels)
        out += "\t" + std::to_string(number++) + "\t" + c[0] + "\t" + c[1] + "\t" + c[2] + "\t1.000E+0\t0.000E+0\n";
    // The samples begin right after the bytes 1A 04, so anything appended here would shift all of
    // them.
    return out + "\n:SCANIT_END:\n\n\n\x1a\x04";
}

inline std::string be32(float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    std::string out;
    // High byte first, as the default type line states: 1.0f is 0x3F800000 and becomes 3F 80 00
    // 00. Changing Scan::type does not change this order.
    for (int i = 3; i >= 0; --i) out += static_cast<char>((bits >> (8 * i)) & 0xff);
    return out;
}

// The header, then the samples in file order.
inline std::string file(const Scan& s, const std::vector<float>& samples)
{
    std::string out = header(s);
    for (float v : samples) out += be32(v);
    return out;
}

}  // namespace sxm

}  // namespace gwysxm

#endif
