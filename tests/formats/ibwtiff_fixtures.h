// Small writers of Igor binary waves and of TIFFs (JPK and Park layouts) for
// the reader tests and the fuzzers' seeds, in either byte order.
#ifndef ORVISK_TESTS_FORMATS_IBWTIFF_FIXTURES_H
#define ORVISK_TESTS_FORMATS_IBWTIFF_FIXTURES_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace ibwfix {

// Appends numbers in one byte order.
struct Writer {
    bool big = false;
    std::string out;

    void u8(uint8_t v) { out += static_cast<char>(v); }
    void uint(uint64_t v, int bytes)
    {
        for (int i = 0; i < bytes; ++i) {
            const int shift = 8 * (big ? bytes - 1 - i : i);
            out += static_cast<char>((v >> shift) & 0xff);
        }
    }
    void u16(uint16_t v) { uint(v, 2); }
    void u32(uint32_t v) { uint(v, 4); }
    void f32(float v)
    {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        u32(bits);
    }
    void f64(double v)
    {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        uint(bits, 8);
    }
    // A text in a NUL-padded field of n bytes.
    void field(const std::string& text, std::size_t n)
    {
        std::string f = text.substr(0, n);
        f.resize(n, '\0');
        out += f;
    }
    void zeros(std::size_t n) { out.append(n, '\0'); }
};

// The 16-bit words of bytes [0, n) summed in the file's order; the value that
// makes them wrap to 0 is stored at `at`.
inline void fixChecksum(std::string& bytes, bool big, std::size_t n, std::size_t at)
{
    uint16_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2) {
        const uint8_t a = static_cast<uint8_t>(bytes[i]), b = static_cast<uint8_t>(bytes[i + 1]);
        sum = static_cast<uint16_t>(sum + (big ? (a << 8 | b) : (b << 8 | a)));
    }
    const uint16_t stored =
        static_cast<uint16_t>(big ? (static_cast<uint8_t>(bytes[at]) << 8 | static_cast<uint8_t>(bytes[at + 1]))
                                  : (static_cast<uint8_t>(bytes[at + 1]) << 8 | static_cast<uint8_t>(bytes[at])));
    const uint16_t fixed = static_cast<uint16_t>(stored - sum);
    bytes[at] = static_cast<char>(big ? fixed >> 8 : fixed & 0xff);
    bytes[at + 1] = static_cast<char>(big ? fixed & 0xff : fixed >> 8);
}

// An Igor binary wave of version 5.
struct Wave {
    bool big = false;
    int type = 2;  // float32
    int32_t dims[4] = {3, 2, 0, 0};
    std::vector<double> samples;  // in memory order: x fastest, then y, then layer
    std::string name = "wave0";
    std::string units = "m";
    std::string axis_units = "m";
    double spacing[2] = {1e-9, 1e-9};  // metres per step in x and y
    double origin[2] = {0.0, 0.0};
    std::string note;
    std::vector<std::string> labels;  // dimension-2 labels of the layers (slot 0 stays empty)
    std::string extended_units;       // long data units, replacing `units`
};

inline std::size_t waveSampleBytes(int type)
{
    switch (type & ~0x40) {
        case 4:
            return 8;
        case 8:
            return 1;
        case 0x10:
            return 2;
        default:
            return 4;
    }
}

inline std::string igorWave5(const Wave& w)
{
    const std::size_t each = waveSampleBytes(w.type);
    const std::size_t data_bytes = w.samples.size() * each;
    const int32_t label_bytes = w.labels.empty() ? 0 : static_cast<int32_t>(32 * (w.labels.size() + 1));
    int64_t points = 1;
    for (int32_t d : w.dims)
        if (d != 0) points *= d;
    Writer out{w.big, {}};
    out.u16(5);
    out.u16(0);  // checksum, fixed below
    out.u32(static_cast<uint32_t>(320 + data_bytes));
    out.u32(0);  // formula
    out.u32(static_cast<uint32_t>(w.note.size()));
    out.u32(static_cast<uint32_t>(w.extended_units.size()));
    for (int d = 0; d < 4; ++d) out.u32(0);                                                // extended dimension units
    for (int d = 0; d < 4; ++d) out.u32(d == 2 ? static_cast<uint32_t>(label_bytes) : 0);  // labels
    out.zeros(12);                                                                         // string indices, options
    out.zeros(12);  // next, creation and modification dates
    out.u32(static_cast<uint32_t>(points));
    out.u16(static_cast<uint16_t>(w.type));
    out.zeros(2 + 6);
    out.u16(1);  // header version
    out.field(w.name, 32);
    out.zeros(8);
    for (int32_t d : w.dims) out.u32(static_cast<uint32_t>(d));
    for (int d = 0; d < 4; ++d) out.f64(d < 2 ? w.spacing[d] : 1.0);
    for (int d = 0; d < 4; ++d) out.f64(d < 2 ? w.origin[d] : 0.0);
    out.field(w.units, 4);
    for (int d = 0; d < 4; ++d) out.field(d < 2 ? w.axis_units : "", 4);
    out.zeros(384 - out.out.size());
    for (double v : w.samples) {
        switch (w.type) {
            case 2:
                out.f32(static_cast<float>(v));
                break;
            case 4:
                out.f64(v);
                break;
            case 8:
            case 0x48:
                out.u8(static_cast<uint8_t>(static_cast<int64_t>(v)));
                break;
            case 0x10:
            case 0x50:
                out.u16(static_cast<uint16_t>(static_cast<int64_t>(v)));
                break;
            default:
                out.u32(static_cast<uint32_t>(static_cast<int64_t>(v)));
                break;
        }
    }
    out.out += w.note;
    out.out += w.extended_units;
    if (!w.labels.empty()) {
        out.zeros(32);
        for (const std::string& label : w.labels) out.field(label, 32);
    }
    fixChecksum(out.out, w.big, 384, 2);
    return out.out;
}

// A version 2 wave (1-D by nature): the 16-byte file header, the 110-byte
// wave header and float32 samples.
inline std::string igorWave2(bool big, const std::vector<float>& samples)
{
    Writer out{big, {}};
    out.u16(2);
    out.u32(static_cast<uint32_t>(126 + 4 * samples.size()));
    out.u32(0);  // note
    out.u32(0);  // picture
    out.u16(0);  // checksum, fixed below
    out.u16(2);  // type float32
    out.zeros(4);
    out.field("version2", 20);
    out.zeros(16);
    out.u32(static_cast<uint32_t>(samples.size()));
    out.zeros(126 - out.out.size());
    for (float v : samples) out.f32(v);
    out.zeros(16);
    if (out.out.size() < 142) out.zeros(142 - out.out.size());
    fixChecksum(out.out, big, 142, 14);
    return out.out;
}

// ----------------------------------------------------------------- TIFF

enum : uint16_t { kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kUndefined = 7, kSShort = 8, kSLong = 9, kDouble = 12 };

// One directory entry; `values` are the value bytes in the file's order.
struct Field {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    std::string values;
};

struct Directory {
    std::vector<Field> fields;
    // An uncompressed one-sample page in strips of `rows_per_strip` rows.
    long width = 0, height = 0;
    int bits = 0, sample_format = 1, photometric = 1, rows_per_strip = 8;
    std::string pixels;  // in the file's order
};

// Field makers in a byte order.
struct Fields {
    bool big;
    Field ascii(uint16_t tag, const std::string& text) const
    {
        return {tag, kAscii, static_cast<uint32_t>(text.size() + 1), text + '\0'};
    }
    Field number(uint16_t tag, uint16_t type, double v) const
    {
        Writer w{big, {}};
        switch (type) {
            case kDouble:
                w.f64(v);
                break;
            case kShort:
            case kSShort:
                w.u16(static_cast<uint16_t>(static_cast<int64_t>(v)));
                break;
            default:
                w.u32(static_cast<uint32_t>(static_cast<int64_t>(v)));
                break;
        }
        return {tag, type, 1, w.out};
    }
    Field bytes(uint16_t tag, uint16_t type, const std::string& raw) const
    {
        return {tag, type, static_cast<uint32_t>(raw.size()), raw};
    }
};

// A 2 x 2 page of 8-bit grey, as vendor files carry for a preview.
inline Directory greyPreview(const std::string& pixels)
{
    Directory page;
    page.width = 2;
    page.height = 2;
    page.bits = 8;
    page.pixels = pixels;
    return page;
}

// A classic TIFF of these directories, in their order.
inline std::string tiffFile(bool big, std::vector<Directory> dirs)
{
    Writer out{big, {}};
    out.out += big ? "MM" : "II";
    out.u16(42);
    out.u32(0);  // first directory, patched below
    std::size_t link = 4;
    for (Directory& d : dirs) {
        std::vector<Field> fields = d.fields;
        const Fields make{big};
        if (d.bits != 0) {
            // The strips first; their offsets go into the page's fields.
            const std::size_t row_bytes = static_cast<std::size_t>(d.width) * static_cast<std::size_t>(d.bits / 8);
            Writer offsets{big, {}}, counts{big, {}};
            uint32_t strips = 0;
            for (long row = 0; row < d.height; row += d.rows_per_strip, ++strips) {
                const std::size_t rows = static_cast<std::size_t>(std::min<long>(d.rows_per_strip, d.height - row));
                offsets.u32(static_cast<uint32_t>(out.out.size()));
                counts.u32(static_cast<uint32_t>(rows * row_bytes));
                out.out += d.pixels.substr(static_cast<std::size_t>(row) * row_bytes, rows * row_bytes);
            }
            fields.push_back(make.number(256, kLong, static_cast<double>(d.width)));
            fields.push_back(make.number(257, kLong, static_cast<double>(d.height)));
            fields.push_back(make.number(258, kShort, d.bits));
            fields.push_back(make.number(259, kShort, 1));
            fields.push_back(make.number(262, kShort, d.photometric));
            fields.push_back({273, kLong, strips, offsets.out});
            fields.push_back(make.number(277, kShort, 1));
            fields.push_back(make.number(278, kLong, d.rows_per_strip));
            fields.push_back({279, kLong, strips, counts.out});
            fields.push_back(make.number(339, kShort, d.sample_format));
        }
        std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.tag < b.tag; });
        // Values longer than four bytes, then the directory itself.
        std::vector<uint32_t> places(fields.size(), 0);
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].values.size() <= 4) continue;
            if (out.out.size() % 2) out.u8(0);
            places[i] = static_cast<uint32_t>(out.out.size());
            out.out += fields[i].values;
        }
        if (out.out.size() % 2) out.u8(0);
        const uint32_t at = static_cast<uint32_t>(out.out.size());
        Writer pointer{big, {}};
        pointer.u32(at);
        out.out.replace(link, 4, pointer.out);
        out.u16(static_cast<uint16_t>(fields.size()));
        for (std::size_t i = 0; i < fields.size(); ++i) {
            out.u16(fields[i].tag);
            out.u16(fields[i].type);
            out.u32(fields[i].count);
            if (fields[i].values.size() <= 4) {
                std::string inline_value = fields[i].values;
                inline_value.resize(4, '\0');
                out.out += inline_value;
            } else {
                out.u32(places[i]);
            }
        }
        link = out.out.size();
        out.u32(0);
    }
    return out.out;
}

// ------------------------------------------------------------------ JPK

struct JpkChannel {
    std::string id;     // 0x8050, e.g. "height"
    std::string title;  // 0x8052, e.g. "Height"
    int retrace = 0;
    long width = 3, height = 2;
    int bits = 32;
    std::vector<int32_t> raw;  // row after row as stored
    // The default slot: name, unit, scaling type, multiplier, offset; a
    // "raw" slot with no scaling always comes first.
    std::string slot = "calibrated", unit = "m", scaling = "LinearScaling";
    double multiplier = 1e-9, offset = 0.0;
};

struct JpkScan {
    bool big = true;
    double x0 = 1e-6, y0 = 2e-6, u = 3e-7, v = 2e-7;
    int reflect = 0;
    std::vector<JpkChannel> channels;
};

inline Directory jpkChannelDirectory(bool big, const JpkChannel& c)
{
    const Fields make{big};
    Directory d;
    d.width = c.width;
    d.height = c.height;
    d.bits = c.bits;
    d.sample_format = 2;
    Writer pixels{big, {}};
    for (int32_t r : c.raw) c.bits == 16 ? pixels.u16(static_cast<uint16_t>(r)) : pixels.u32(static_cast<uint32_t>(r));
    d.pixels = pixels.out;
    d.fields = {make.ascii(0x8050, c.id),       make.number(0x8051, kSShort, c.retrace),
                make.number(0x8080, kSLong, 2), make.ascii(0x8081, c.slot),
                make.ascii(0x8090, "raw"),      make.ascii(0x80a3, "NullScaling")};
    if (!c.title.empty()) d.fields.push_back(make.ascii(0x8052, c.title));
    d.fields.push_back(make.ascii(0x80c0, c.slot));
    d.fields.push_back(make.ascii(0x80d2, c.unit));
    d.fields.push_back(make.ascii(0x80d3, c.scaling));
    d.fields.push_back(make.number(0x80d4, kDouble, c.multiplier));
    d.fields.push_back(make.number(0x80d5, kDouble, c.offset));
    return d;
}

inline std::string jpkFile(const JpkScan& scan)
{
    const Fields make{scan.big};
    Directory thumbnail = greyPreview(std::string("\x10\x20\x30\x40", 4));
    thumbnail.fields = {make.ascii(0x8000, "6.0.41"),          make.number(0x8040, kDouble, scan.x0),
                        make.number(0x8041, kDouble, scan.y0), make.number(0x8042, kDouble, scan.u),
                        make.number(0x8043, kDouble, scan.v),  make.number(0x8045, kSShort, scan.reflect),
                        make.ascii(0x8050, "thumbnail")};
    std::vector<Directory> dirs{thumbnail};
    for (const JpkChannel& c : scan.channels) dirs.push_back(jpkChannelDirectory(scan.big, c));
    return tiffFile(scan.big, dirs);
}

// ----------------------------------------------------------------- Park

struct ParkScan {
    int version = 2;
    int image_type = 0;
    int sample_type = 2;  // 0 int16, 1 int32, 2 float32 (version 2 only)
    int32_t nx = 3, ny = 2;
    std::string source = "Topography";
    std::string z_unit = "um";
    double scan_x = 2.5, scan_y = 1.5;       // micrometres
    double offset_x = 0.5, offset_y = -1.0;  // micrometres
    double gain = -2.0, z_scale = 0.0, z_offset = 0.0;
    int swap_xy = 0;
    int spacing_regions = 0;  // regions of other pixel spacing along x (version 2)
    std::vector<double> raw;  // row after row as stored
    bool big_tiff_order = false;
    std::size_t data_bytes = static_cast<std::size_t>(-1);    // as stored; -1 for exactly the samples
    std::size_t header_bytes = static_cast<std::size_t>(-1);  // as stored; -1 for the version's length
    uint32_t version_tag = 0;                                 // 0: the tag of `version`
};

inline std::string utf16Field(const std::string& text, std::size_t characters)
{
    std::string out;
    for (std::size_t i = 0; i < characters; ++i) {
        out += i < text.size() ? text[i] : '\0';
        out += '\0';
    }
    return out;
}

inline std::string parkFile(const ParkScan& p)
{
    // The header and samples are little-endian whatever the TIFF's order.
    Writer h{false, {}};
    h.u32(static_cast<uint32_t>(p.image_type));
    h.out += utf16Field(p.source, 32);
    h.out += utf16Field("NCM", 8);
    h.zeros(100 - h.out.size());
    h.u32(static_cast<uint32_t>(p.nx));
    h.u32(static_cast<uint32_t>(p.ny));
    h.zeros(136 - h.out.size());
    h.u32(static_cast<uint32_t>(p.swap_xy));
    h.f64(p.scan_x);
    h.f64(p.scan_y);
    h.f64(p.offset_x);
    h.f64(p.offset_y);
    h.zeros(220 - h.out.size());
    h.f64(p.gain);
    h.f64(p.z_scale);
    h.f64(p.z_offset);
    h.out += utf16Field(p.z_unit, 8);
    h.zeros(348 - h.out.size());
    h.u32(static_cast<uint32_t>(p.version == 2 ? p.sample_type : 0));
    h.u32(static_cast<uint32_t>(p.spacing_regions));
    h.zeros((p.version == 2 ? 580 : 356) - h.out.size());
    if (p.header_bytes != static_cast<std::size_t>(-1)) h.out.resize(p.header_bytes, '\0');

    Writer data{false, {}};
    const int type = p.version == 2 ? p.sample_type : 0;
    for (double v : p.raw) {
        if (type == 0)
            data.u16(static_cast<uint16_t>(static_cast<int16_t>(v)));
        else if (type == 1)
            data.u32(static_cast<uint32_t>(static_cast<int32_t>(v)));
        else
            data.f32(static_cast<float>(v));
    }
    if (p.data_bytes != static_cast<std::size_t>(-1)) data.out.resize(p.data_bytes, '\0');

    const Fields make{p.big_tiff_order};
    Directory preview = greyPreview(std::string("\x01\x02\x03\x04", 4));
    preview.fields = {make.number(50432, kLong, 0x0E031301),
                      make.number(50433, kLong,
                                  p.version_tag != 0 ? p.version_tag
                                  : p.version == 2   ? 0x01000002
                                                     : 0x01000001),
                      make.bytes(50434, kByte, data.out), make.bytes(50435, kUndefined, h.out)};
    return tiffFile(p.big_tiff_order, {preview});
}

// One small file of each reader, as base name and bytes: a two-layer wave, a
// JPK scan of two channels and a Park scan.
inline std::vector<std::pair<std::string, std::string>> sampleFiles()
{
    Wave wave;
    wave.big = true;
    wave.dims[2] = 2;
    wave.samples = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    wave.labels = {"HeightTrace", "PhaseTrace"};
    wave.note = "FastScanSize: 3e-07\rSlowScanSize: 2e-07\r";
    JpkScan jpk;
    JpkChannel channel;
    channel.id = "height";
    channel.raw = {1, 2, 3, 4, 5, 6};
    jpk.channels = {channel, channel};
    ParkScan park;
    park.raw = {1, 2, 3, 4, 5, 6};
    return {{"scan.ibw", igorWave5(wave)},
            {"scan.jpk", jpkFile(jpk)},
            {"scan.tiff", parkFile(park)}};
}

}  // namespace ibwfix

#endif
