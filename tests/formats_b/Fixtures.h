// Small writers of SPIP, RHK text, WSxM, "STM_IMG" and 16-bit netpbm files for
// the reader tests, and helpers to load a file and summarise a plane.
#ifndef ORVISK_TESTS_FORMATS_B_FIXTURES_H
#define ORVISK_TESTS_FORMATS_B_FIXTURES_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BCGrid.h"
#include "GridFormats.h"
#include "OpenFiles.h"
#include "Topo/TopoFile.h"

namespace fixtures {

inline void putBE16(std::string& out, uint16_t v)
{
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xff);
}
inline void putLE16(std::string& out, uint16_t v)
{
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
}
inline void putLE32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
inline void putLE64(std::string& out, uint64_t v)
{
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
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
    return "file exported by the RHK software\nsecond line\nthird line\n" + header_lines +
           "Image data:\n" + samples;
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
inline std::string stmImageFile(int16_t rows, int16_t columns, float z_amplitude, float x_amplitude,
                                float y_amplitude, const std::vector<int16_t>& samples,
                                int16_t header_size = 512)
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


}  // namespace fixtures

#endif
