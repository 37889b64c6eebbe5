// High-speed AFM movies (.asd): a sequence of frames of one lattice, read one
// frame at a time.
#ifndef ORVISK_GRID_ASD_H
#define ORVISK_GRID_ASD_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ReaderKit.h"

class BCGrid;

// One stored channel: its two-letter kind (TP topography, ER error, PH
// phase), the units of its values and value = per_count * raw + offset.
struct AsdChannel {
    std::string kind;
    std::string units;
    double per_count = 0.0;
    double offset = 0.0;
};

// What the header says, after its counts were checked against the file.
struct AsdHeader {
    int version = 0;
    long header_bytes = 0;  // offset of the first frame
    long frame_header_bytes = 0;
    int nx = 0, ny = 0;
    double range_x_nm = 0.0, range_y_nm = 0.0;  // whole scan; pixel = range / pixels
    long stated_frames = 0;
    double frame_time_ms = 0.0;
    int scan_direction = 0;
    uint32_t ad_code = 0;
    int ad_bits = 0;
    std::vector<AsdChannel> channels;
    // Whole frames in the file (every channel's frame present), at most stated_frames.
    long whole_frames = 0;

    long frameBytes() const { return frame_header_bytes + 2L * nx * ny; }
};

// True when the name ends in ".asd" (any case): the format has no magic.
bool hasAsdExtension(const char* path);

// True when the stream begins with the whole fixed part of a version 0, 1 or
// 2 header, also when its counts are damaged or frames are missing, so that the
// reader says what is wrong; the stream is read from its start. Asked only of
// files named *.asd: four bytes of version alone tell little.
bool isAsdStream(FILE* file);

// Parses the header of the stream and counts its whole frames; false with a
// one-line message (and the load's reason) for a file that is not a movie this
// reader can scale.
bool readAsdHeader(FILE* file, const char* name, AsdHeader& header, readerkit::Messages& log);

// An open movie: the header, the stream, one frame's bytes at a time. Memory
// does not grow with the number of frames.
class AsdMovie {
public:
    // Opens the file and reads its header; null after a one-line message.
    static std::unique_ptr<AsdMovie> open(const char* path, readerkit::Messages& log);
    // Takes a stream already open (a load's stream, not owned when own is false).
    AsdMovie(FILE* file, bool own, AsdHeader header, std::string name);

    const AsdHeader& header() const { return header_; }
    long frames() const { return header_.whole_frames; }
    double frameTimeSeconds() const { return header_.frame_time_ms / 1000.0; }

    // Reads frame `index` (0-based) into the grid: the lattice and extents
    // (node centres, 0 .. pixel x (n - 1) nm; stored line 0 at y = 0) and one
    // plane per channel, the first named after the file, the others
    // "<name> <kind>"; planes already there by those names are overwritten.
    // 0, or -1 after a message.
    int readFrame(long index, BCGrid& grid) const;
    // Raw samples of one channel's frame, line after line; false on a short read.
    bool readRaw(long index, std::size_t channel, std::vector<int16_t>& out) const;

private:
    readerkit::FileHandle owned_;
    FILE* file_;
    AsdHeader header_;
    std::string name_;
    mutable std::vector<unsigned char> bytes_;
};

// The table's reader: the first frame of the movie, one plane per channel.
int readAsdFile(BCGrid& grid, FILE* file, const char* name);

// Writes a version 1 movie of one topography channel: heights in nm become
// raw counts of a +-5 V, 12-bit range with z gain 2 and extension 12.48 nm/V
// (a count is 0.0609 nm). The caller writes the frames with writeAsdFrame.
struct AsdWriteSpec {
    int nx = 0, ny = 0;
    int range_x_nm = 0, range_y_nm = 0;
    int frames = 0;
    float frame_time_ms = 0.0f;
};
std::string asdVersion1Header(const AsdWriteSpec& spec);
// Frame `number` (from 1) of heights in nm, x fastest from line 0.
std::string asdVersion1Frame(const AsdWriteSpec& spec, int number, const std::vector<float>& heights_nm);
// The height a raw count of the written files stands for, and back (rounded, clamped).
double asdWrittenHeight(int16_t raw);
int16_t asdWrittenCount(double height_nm);

#endif
