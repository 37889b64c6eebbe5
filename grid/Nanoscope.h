// Nanoscope header records and the helpers the Nanoscope and Hamburg readers
// share: case-insensitive key matching and the splitting of a header text
// into lines.
#ifndef ORVISK_GRID_NANOSCOPE_H
#define ORVISK_GRID_NANOSCOPE_H

#include <cstddef>
#include <cstdint>
#include <memory>

class BCPlane;

// What a file with a header holds, from its first line and "\Start context".
enum class NanoscopeContent { Images, ForceCurves, ForceVolume };

// Facts about the whole file, kept in its first layer's header.
struct NanoscopeFileFacts {
    NanoscopeContent content = NanoscopeContent::Images;
    // "\Version: 0x09700105" read as a hex number; 0 when the header has none.
    uint32_t version = 0;
    // The scan list's "\Lines:" and "\Samps/line:", and whether its
    // "\Aspect Ratio:" is 1:1 (or absent).
    int32_t scan_lines = 0;
    int32_t scan_samples = 0;
    bool scan_square = true;
};

// One image layer of a Nanoscope file with a header; further layers hang off
// next_layer and are owned by the layer before them.
struct NanoscopeImageHeader {
    NanoscopeImageHeader() = default;
    ~NanoscopeImageHeader();
    NanoscopeImageHeader(const NanoscopeImageHeader&) = delete;
    NanoscopeImageHeader& operator=(const NanoscopeImageHeader&) = delete;

    double scan_size_x = -1.0;  // in scan_units
    double scan_size_y = 0.0;   // version 4.3+ only
    char scan_units[12] = {};
    int32_t kind = 0;            // 4: version 4.1 image list, 5: version 4.3+
    char layer_name[52] = {};    // the soft scale, e.g. "Sens. Zscan"
    int32_t data_offset = 8192;  // bytes from the start of the file
    double z_scale = -1.0;       // -1.0 exactly: not read
    double sensitivity = 1.0;    // height per volt (4.3+)
    char z_units[12] = {};
    int32_t samples_per_line = 0;
    int32_t number_of_lines = 0;
    std::unique_ptr<NanoscopeImageHeader> next_layer;
    // Bytes per sample as the header states it ("\Bytes/pixel:", 2 or 4); it
    // fixes the full range the Z scale spans (2^16 or 2^32).
    int32_t bytes_per_pixel = 2;
    // Whether the layer's own "\Data offset:" line was read.
    bool data_offset_given = false;

    // Bytes per stored binary sample: bytes_per_pixel, except that from
    // version 9.2 on every image is stored in 4 bytes (the layer's
    // "\Data length:" tells).
    int32_t storage_bytes = 2;
    int32_t data_length = -1;     // the layer's "\Data length:", -1 when absent
    bool aspect_square = true;    // the layer's "\Aspect Ratio:" is 1:1 (or absent)
    char channel[52] = {};        // the title on the "Image Data" line, e.g. "Height Sensor"
    int32_t image_data_list = 2;  // n of its "\@n:Image Data" line (3 for lift channels)
    // The unit word behind the Z scale value: "V", "mV", "deg", "Arb", ...;
    // empty when the line has none (volts, as version 4.3 writes them).
    char z_scale_units[16] = {};
    // The sensitivity line of the soft scale and its unit word ("nm/V"; empty
    // when the line gives none).
    bool sensitivity_given = false;
    char sensitivity_units[32] = {};
    // The layer cannot be scaled to heights: it is read in its own units and
    // the reader says so in one line.
    bool not_heights = false;
    NanoscopeFileFacts file;  // first layer only
};

// Height of a raw sample: kind 4 raw * z_scale / 2^16; kind 5
// (z_scale / 2^16) * sensitivity * raw; 2^32 in place of 2^16 where
// bytes_per_pixel is 4.
double convertNanoscopeValue(int32_t raw, const NanoscopeImageHeader& header);

// Compares the first n characters ignoring letter case: 0 when they agree,
// negative when text sorts first, positive otherwise.
int compareKeyNoCase(const char* text, const char* key, std::size_t n);

// Splits a mutable, terminated header text into lines at LF, skipping empty
// lines (the CR of CR LF stays at the end of each line).
class HeaderLines {
public:
    explicit HeaderLines(char* text) : cursor_(text) {}
    // The next line, or null when the text is used up.
    char* next();

private:
    char* cursor_;
};

// True when line begins with key (letter case ignored).
bool lineHasKey(const char* line, const char* key);
// The value text of a "key: value" line: one character after the key (the
// blank after the colon), or the empty end of the line when it is no longer.
const char* valueAfterKey(const char* line, const char* key);

#endif
