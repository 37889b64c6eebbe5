// The header of a Nanotec height file as one table of (section, key, value)
// texts, from either the WSxM text header or the 512-byte "STM_IMG" binary
// header; the grid is set up from the table alone.
#ifndef ORVISK_GRID_NANOTEC_H
#define ORVISK_GRID_NANOTEC_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Room of the texts the reader copies values into; longer texts are cut.
constexpr std::size_t kNanotecValueSize = 50;
constexpr std::size_t kNanotecUnitSize = 16;

struct NanotecHeader {
    std::vector<std::string> entry_sections;
    std::vector<std::string> entry_keys;
    std::vector<std::string> entry_values;
    int32_t entry_count = 0;
    int32_t binary_header = 0;
    double x_amplitude = 100.0;
    double y_amplitude = 100.0;
    std::string x_units;
    double z_amplitude = 100.0;
    std::string z_units;
    // "Image header size: N" of the opening lines, -1 when the file states none.
    long stated_header_size = -1;
};

// 0, or -1 when the header cannot be read (the stream is at its start).
int parseNanotecHeader(NanotecHeader& header, FILE* file);
// 0 for a handled line, 1 at the section "Header end", -1 at the end of the stream.
int parseNanotecHeaderLine(NanotecHeader& header, FILE* file, std::string& section);
// The stream stands behind the 8 recognition bytes; 0 or -1.
int parseSTMImageHeader(NanotecHeader& header, FILE* file);
// 0, or -1 when memory runs out (the table is then unchanged).
int addNanotecEntry(NanotecHeader& header, const std::string& section, const std::string& key,
                    const std::string& value);
// 0 with the first matching value (cut to kNanotecValueSize - 1 bytes), -1 when absent.
int lookupNanotecValue(const NanotecHeader& header, const char* section, const char* key, std::string& out);
// The value read as a decimal number, 0.0 when absent.
double lookupNanotecNumber(const NanotecHeader& header, const char* section, const char* key);
// Byte offset of the samples: 512 for the binary header; for the text header
// the size the file states, else the size of a header in the standard layout.
long nanotecHeaderSize(const NanotecHeader& header);
// The standard-layout size of the text header alone (no stated size).
long nanotecComputedHeaderSize(const NanotecHeader& header);

#endif
