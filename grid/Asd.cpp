// High-speed AFM movies (.asd), versions 0, 1 and 2.
//
// No magic: bytes 0-3 are the file version (0, 1 or 2) as a little-endian
// int32, so a file is taken only by its ".asd" name and a header whose counts
// fit its size. Little-endian throughout. The header gives its own length
// (the offset of the first frame); version 2 adds fields behind the comment
// that a reader seeking to that offset skips. Then, channel after channel,
// every frame of that channel: a frame header of the stated length and nx x ny
// int16 counts, line after line; stored line 0 is y = 0, x runs fastest.
// Extents are node centres from 0: the pixel is the scan range over the pixel
// count (100 nm over 200 pixels is 0.5 nm), so max_x = pixel x (nx - 1).
// Heights: count -> volts by the A/D range code and bits (resolution 2^bits),
// volts -> nm by z gain x z extension for TP; ER and PH by minus their
// sensitivities. Unipolar ranges give V = -range x count / 2^bits: heights
// fall as counts rise, which puts the real sample at -249 .. 0 nm as the other
// readers of the format report it; bipolar ranges V = range - 2 x count x
// range / 2^bits. Unknown range codes are refused.
#include "Asd.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "BCGrid.h"

namespace {

// Turns a movie file into grid planes one frame at a time, and builds version 1 headers and frames
// as byte strings. Reading runs from raw header bytes through field parsing and layout checks to a
// per-channel line, height = per_count x count + offset. After that an AsdMovie needs nothing but
// the header and the stream to seek to any whole frame and fill one plane per channel. The layout
// must be accepted before channels are scaled or frames located, since the later arithmetic relies
// on its bounds. The writing half uses one fixed channel and scale, which the reading half
// recovers from the header fields.
const char kRead[] = "readAsdFile(): ";

// Both sizes end exactly where the user name begins. In version 1 and 2 the last fixed field is
// the z gain, four bytes at 161, so the name starts at 165. The direct offsets in parseFixed hold
// only while at least this many bytes are in the buffer.
constexpr std::size_t kFixed1 = 165;  // version 1/2 header up to the user name
constexpr std::size_t kFixed0 = 105;  // version 0 header up to the user name
constexpr long kMaxFrameHeader = 1 << 16;
constexpr int kChannelSlots = 2;

// Volts of full range for an A/D range code; `bipolar` tells the kind.
bool rangeOfCode(uint32_t code, double& volts, bool& bipolar)
{
    // The codes are matched whole, not tested as bit flags: 0x3 is a range of its own and not a
    // combination of 0x1 and 0x2.
    static const struct {
        uint32_t code;
        double volts;
        bool bipolar;
    } kRanges[] = {
        {0x1, 1.0, false},       {0x2, 2.5, false},       {0x4, 5.0, false},      {0x3, 9.99, false},
        {0x10000, 1.0, true},    {0x20000, 2.5, true},    {0x40000, 5.0, true},
    };
    for (const auto& r : kRanges)
        if (r.code == code) {
            volts = r.volts;
            bipolar = r.bipolar;
            return true;
        }
    return false;
}

// Stops at the first zero byte or after n bytes, so a name filling its whole field needs no
// terminator. A field of zeros gives an empty string, which parseHeader takes as a channel that is
// not there.
std::string kindText(const unsigned char* p, std::size_t n)
{
    std::string text;
    for (std::size_t i = 0; i < n && p[i] != 0; ++i) text += static_cast<char>(p[i]);
    return text;
}

// Holds what is needed between parsing and scaling. The gains and sensitivities end up folded into
// each channel's per_count and offset, so they are not carried on into AsdHeader. A value the
// header does not supply stays at 0.0.
struct RawHeader {
    AsdHeader header;
    std::string kinds[kChannelSlots];
    double z_gain = 0.0, z_extension = 0.0, scanner_sensitivity = 0.0, phase_sensitivity = 0.0;
};

// The fixed fields of either layout from the header's first bytes; false when
// the bytes hold no header of a known version.
bool parseFixed(const std::vector<unsigned char>& bytes, RawHeader& raw)
{
    readerkit::ByteCursor at(bytes);
    int32_t version = -1;
    if (!at.i32le(version) || version < 0 || version > 2) return false;
    AsdHeader& h = raw.header;
    h.version = version;
    if (version == 0) {
        // The size check must come before the reads below, which go through a plain pointer at
        // fixed offsets. Version 0 keeps its lattice and scan range as 16-bit values, where the
        // later versions use 32 bits.
        if (bytes.size() < kFixed0) return false;
        const unsigned char* p = bytes.data();
        raw.kinds[0] = kindText(p + 4, 2);
        raw.kinds[1] = kindText(p + 6, 2);
        h.header_bytes = readerkit::getI32LE(p + 8);
        h.frame_header_bytes = readerkit::getI32LE(p + 12);
        h.nx = readerkit::getI16LE(p + 28);
        h.ny = readerkit::getI16LE(p + 30);
        h.range_x_nm = readerkit::getI16LE(p + 32);
        h.range_y_nm = readerkit::getI16LE(p + 34);
        h.frame_time_ms = readerkit::getF32LE(p + 36);
        raw.z_extension = readerkit::getF32LE(p + 40);
        raw.z_gain = readerkit::getF32LE(p + 44);
        h.ad_code = readerkit::getU32LE(p + 48);
        h.ad_bits = readerkit::getI32LE(p + 52);
        h.stated_frames = readerkit::getI32LE(p + 95);
        // This length moves the fields behind the name. With a 6-byte name they start at 105 + 6 =
        // 111 and need 123 bytes in the buffer. If they are absent the header is still accepted,
        // with both sensitivities left at 0.0.
        const int32_t user = readerkit::getI32LE(p + 16);
        // Sensitivities and scan direction follow the user name.
        if (user >= 0 && bytes.size() >= kFixed0 + static_cast<std::size_t>(user) + 12) {
            const unsigned char* q = p + kFixed0 + user;
            raw.scanner_sensitivity = readerkit::getF32LE(q);
            raw.phase_sensitivity = readerkit::getF32LE(q + 4);
            h.scan_direction = readerkit::getI32LE(q + 8);
        }
        return true;
    }
    if (bytes.size() < kFixed1) return false;
    const unsigned char* p = bytes.data();
    // These offsets are mirrored by asdVersion1Header, which appends its fields in the same order
    // without naming positions. A change on one side has to be made on the other.
    h.header_bytes = readerkit::getI32LE(p + 4);
    h.frame_header_bytes = readerkit::getI32LE(p + 8);
    raw.kinds[0] = kindText(p + 24, 4);
    raw.kinds[1] = kindText(p + 28, 4);
    h.stated_frames = readerkit::getI32LE(p + 36);
    h.scan_direction = readerkit::getI32LE(p + 40);
    h.nx = readerkit::getI32LE(p + 48);
    h.ny = readerkit::getI32LE(p + 52);
    h.range_x_nm = readerkit::getI32LE(p + 56);
    h.range_y_nm = readerkit::getI32LE(p + 60);
    h.frame_time_ms = readerkit::getF32LE(p + 101);
    raw.scanner_sensitivity = readerkit::getF32LE(p + 105);
    raw.phase_sensitivity = readerkit::getF32LE(p + 109);
    h.ad_code = readerkit::getU32LE(p + 133);
    h.ad_bits = readerkit::getI32LE(p + 137);
    raw.z_extension = readerkit::getF32LE(p + 157);
    raw.z_gain = readerkit::getF32LE(p + 161);
    return true;
}

// The header's bytes from the stream's start: the fixed part, and for version
// 0 the user name and the fields behind it (within the stated header length).
bool readHeaderBytes(FILE* file, long size, std::vector<unsigned char>& bytes)
{
    // The version is read on its own first because it decides how long the fixed part is. An
    // unknown version gets the longer size here and is turned down later by parseFixed.
    unsigned char first[4];
    if (size < 4 || fseek(file, 0, SEEK_SET) != 0 || !readerkit::readExact(file, first, 4)) return false;
    const int32_t version = readerkit::getI32LE(first);
    const std::size_t want = version == 0 ? kFixed0 : kFixed1;
    if (static_cast<unsigned long long>(size) < want) return false;
    bytes.assign(want, 0);
    // Back to the start, since the four version bytes were already consumed and belong in the
    // buffer too.
    if (fseek(file, 0, SEEK_SET) != 0 || !readerkit::readExact(file, bytes.data(), want)) return false;
    if (version != 0) return true;
    // Version 0 keeps its sensitivities and scan direction behind the user
    // name: read them when the stated header holds them.
    const int32_t user = readerkit::getI32LE(bytes.data() + 16);
    const int32_t stated = readerkit::getI32LE(bytes.data() + 8);
    // The sum is made in 64 bits, so a huge name length cannot wrap around and pass. A tail that
    // does not fit the stated header, or a stated header longer than the file, is no failure here:
    // the fixed part is returned alone and saneLayout judges the header length.
    if (user < 0 || stated < 0 ||
        static_cast<unsigned long long>(user) + kFixed0 + 12 > static_cast<unsigned long long>(stated) || stated > size)
        return true;
    const std::size_t more = static_cast<std::size_t>(user) + 12;
    bytes.resize(kFixed0 + more);
    // No seek is needed: the previous read ended at kFixed0, which is where the user name starts.
    return readerkit::readExact(file, bytes.data() + kFixed0, more);
}

// Checks the counts against each other and the file; `problem` says what is wrong.
bool saneLayout(const AsdHeader& h, long size, std::string& problem)
{
    const std::size_t fixed = h.version == 0 ? kFixed0 : kFixed1;
    if (!readerkit::sideInRange(h.nx, 1) || !readerkit::sideInRange(h.ny, 1)) {
        problem = "has a " + std::to_string(h.nx) + " x " + std::to_string(h.ny) + " lattice (1 to " +
                  std::to_string(readerkit::kMaxSide) + " samples per side)";
        return false;
    }
    if (h.header_bytes < static_cast<long>(fixed) || h.header_bytes > size) {
        problem = "states a header of " + std::to_string(h.header_bytes) + " bytes in a file of " +
                  std::to_string(size);
        return false;
    }
    // Zero stated frames pass this check. They lead to zero whole frames, which readAsdHeader then
    // refuses.
    if (h.frame_header_bytes < 0 || h.frame_header_bytes > kMaxFrameHeader || h.stated_frames < 0) {
        problem = "states frames of no usable layout";
        return false;
    }
    return true;
}

bool parseHeader(FILE* file, RawHeader& raw, std::string& problem)
{
    const long size = readerkit::streamSize(file);
    std::vector<unsigned char> bytes;
    if (!readHeaderBytes(file, size, bytes) || !parseFixed(bytes, raw)) {
        problem = "is not a high-speed AFM movie (no version 0, 1 or 2 header)";
        return false;
    }
    if (!saneLayout(raw.header, size, problem)) return false;
    raw.header.channels.clear();
    // Empty slots are skipped, so a channel's index counts the named channels and not the header
    // slots. A header naming just the second slot yields one channel with index 0, and its frames
    // are looked for directly behind the header.
    for (const std::string& kind : raw.kinds)
        if (!kind.empty()) raw.header.channels.push_back(AsdChannel{kind, "", 0.0, 0.0});
    // Version 0 names both channels always; frames count whole when all are there.
    if (raw.header.channels.empty()) {
        problem = "names no channel";
        return false;
    }
    const AsdHeader& h = raw.header;
    const unsigned long long frame = static_cast<unsigned long long>(h.frameBytes());
    const unsigned long long room = static_cast<unsigned long long>(size - h.header_bytes);
    // The bytes one channel takes when all its stated frames are present. The next channel starts
    // after that many, however many frames of it are really in the file.
    const unsigned long long block = frame * static_cast<unsigned long long>(h.stated_frames);
    const std::size_t n = h.channels.size();
    long whole = 0;
    // A frame counts as whole when every channel has it. With one channel that is a plain
    // division. With two, the first channel's block must be complete and the last channel sets the
    // number: 10 stated frames of 1000 bytes and 14500 bytes of room leave 4500 for the second
    // channel, so 4 frames. With less than 10000 bytes of room the count stays 0.
    if (n == 1) {
        whole = static_cast<long>(std::min<unsigned long long>(room / frame, h.stated_frames));
    } else if (room >= block * (n - 1)) {
        whole = static_cast<long>(std::min<unsigned long long>((room - block * (n - 1)) / frame, h.stated_frames));
    }
    raw.header.whole_frames = whole;
    return true;
}

// Scales every channel from the A/D range and the sensitivities.
bool scaleChannels(RawHeader& raw, std::string& problem)
{
    AsdHeader& h = raw.header;
    double volts = 0.0;
    bool bipolar = false;
    if (!rangeOfCode(h.ad_code, volts, bipolar)) {
        char code[16];
        snprintf(code, sizeof code, "0x%08X", h.ad_code);
        problem = std::string("has the unknown A/D range code ") + code;
        return false;
    }
    if (h.ad_bits < 1 || h.ad_bits > 24) {
        problem = "states " + std::to_string(h.ad_bits) + " A/D bits";
        return false;
    }
    const double resolution = std::ldexp(1.0, h.ad_bits);
    for (AsdChannel& channel : h.channels) {
        double coefficient = 1.0;
        if (channel.kind == "TP") {
            coefficient = raw.z_gain * raw.z_extension;
            channel.units = "nm";
        } else if (channel.kind == "ER") {
            coefficient = -raw.scanner_sensitivity;
            channel.units = "V";
        } else if (channel.kind == "PH") {
            coefficient = -raw.phase_sensitivity;
            channel.units = "deg";
        } else {
            // A kind not known here is still read, as plain volts with the coefficient of 1.
            channel.units = "V";
        }
        // The factors are floats straight from the file and may be infinite or not a number. A
        // zero coefficient makes such a channel flat instead of spreading those values through the
        // plane.
        if (!std::isfinite(coefficient)) coefficient = 0.0;
        if (bipolar) {
            channel.per_count = -2.0 * volts / resolution * coefficient;
            channel.offset = volts * coefficient;
        } else {
            channel.per_count = -volts / resolution * coefficient;
            channel.offset = 0.0;
        }
    }
    return true;
}

}  // namespace

bool hasAsdExtension(const char* path)
{
    if (path == nullptr) return false;
    const std::size_t n = strlen(path);
    if (n < 4) return false;
    const char* tail = path + n - 4;
    // The casts matter because tolower is undefined for negative char values other than EOF, which
    // bytes above 127 can be where char is signed.
    return tail[0] == '.' && std::tolower(static_cast<unsigned char>(tail[1])) == 'a' &&
           std::tolower(static_cast<unsigned char>(tail[2])) == 's' &&
           std::tolower(static_cast<unsigned char>(tail[3])) == 'd';
}

// Answers from the version and the presence of the fixed part alone. Lattice, lengths and frame
// counts are not judged until readAsdHeader. The stream position is moved and not restored.
bool isAsdStream(FILE* file)
{
    RawHeader raw;
    std::vector<unsigned char> bytes;
    return readHeaderBytes(file, readerkit::streamSize(file), bytes) && parseFixed(bytes, raw);
}

// The common entry for AsdMovie::open and readAsdFile. On refusal it logs a line, records the
// reason and returns false.
bool readAsdHeader(FILE* file, const char* name, AsdHeader& header, readerkit::Messages& log)
{
    RawHeader raw;
    std::string problem;
    if (!parseHeader(file, raw, problem) || !scaleChannels(raw, problem)) {
        log.say("%s%s %s\n", kRead, name, problem.c_str());
        log.giveReason(problem);
        return false;
    }
    const AsdHeader& h = raw.header;
    if (h.whole_frames == 0) {
        const long size = readerkit::streamSize(file);
        // The least that would have been enough in the file behind the header: one frame for each
        // channel.
        const unsigned long long need = static_cast<unsigned long long>(h.frameBytes()) * h.channels.size();
        log.say("%s%s holds no whole frame of its %ld\n", kRead, name, h.stated_frames);
        log.giveReason(readerkit::cutShortWords(static_cast<unsigned long long>(size - h.header_bytes), need));
        return false;
    }
    // A movie cut short is still a success. Callers must take whole_frames as the limit for an
    // index, while stated_frames remains necessary for finding the channels.
    if (h.whole_frames < h.stated_frames)
        log.say("%s%s is cut short: %ld of its %ld frames are whole, reading those\n", kRead, name, h.whole_frames,
                h.stated_frames);
    // Assigned last, so a refused file leaves the caller's header as it was.
    header = raw.header;
    return true;
}

std::unique_ptr<AsdMovie> AsdMovie::open(const char* path, readerkit::Messages& log)
{
    readerkit::FileHandle file = readerkit::openForReading(path);
    const std::string name = baseName(path);
    if (!file) {
        log.say("%sCould not open \"%s\": %s\n", kRead, readerkit::printable(path).c_str(), strerror(errno));
        log.giveReason(std::string("cannot be opened: ") + strerror(errno));
        return nullptr;
    }
    AsdHeader header;
    if (!readAsdHeader(file.get(), name.c_str(), header, log)) return nullptr;
    // From here the movie owns the stream. Until this point the handle does, so the early return
    // above does not leak it.
    FILE* raw = file.release();
    return std::make_unique<AsdMovie>(raw, true, std::move(header), name);
}

// With own false, owned_ stays empty and file_ is merely borrowed: the caller must keep the stream
// open as long as the movie is used, and closes it afterwards.
AsdMovie::AsdMovie(FILE* file, bool own, AsdHeader header, std::string name)
    : owned_(own ? file : nullptr), file_(file), header_(std::move(header)), name_(std::move(name))
{
}

// Gives the unscaled counts of one channel's frame, line after line. Although const, it moves the
// shared stream position and reuses bytes_ as its buffer, so two calls on the same movie must not
// overlap.
bool AsdMovie::readRaw(long index, std::size_t channel, std::vector<int16_t>& out) const
{
    const AsdHeader& h = header_;
    if (index < 0 || index >= h.whole_frames || channel >= h.channels.size()) return false;
    // Steps by stated_frames, not whole_frames, because a short file still has its channels at the
    // stated places. With 10 stated frames, frame 2 of channel 1 lies 1 x 10 + 2 = 12 frames
    // behind the header. The product is formed in 64 bits.
    const long long offset = h.header_bytes + (static_cast<long long>(channel) * h.stated_frames + index) * h.frameBytes();
    const std::size_t count = static_cast<std::size_t>(h.nx) * static_cast<std::size_t>(h.ny);
    bytes_.resize(2 * count);
    if (fseeko(file_, static_cast<off_t>(offset + h.frame_header_bytes), SEEK_SET) != 0 ||
        !readerkit::readExact(file_, bytes_.data(), bytes_.size()))
        return false;
    out.resize(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = readerkit::getI16LE(bytes_.data() + 2 * i);
    return true;
}

// The index counts from 0, while the messages count from 1 for people to read. Returns 0, or -1 on
// failure; planes are filled in turn, so if a later channel cannot be read the earlier ones
// already hold the new frame.
int AsdMovie::readFrame(long index, BCGrid& grid) const
{
    const AsdHeader& h = header_;
    readerkit::Messages& log = grid.messages();
    if (index < 0 || index >= h.whole_frames) {
        log.say("%s%s has no frame %ld (frames 1 to %ld)\n", kRead, name_.c_str(), index + 1, h.whole_frames);
        return -1;
    }
    // The size is set only when it differs, so stepping through the frames of one movie on the
    // same grid keeps the lattice and refills the planes found by name below.
    if ((grid.num_x != h.nx || grid.num_y != h.ny) && grid.setGridSize(h.nx, h.ny) != 0) return -1;
    const double pixel_x = h.range_x_nm / h.nx, pixel_y = h.range_y_nm / h.ny;
    grid.min_x = 0.0;
    grid.min_y = 0.0;
    grid.max_x = pixel_x * (h.nx - 1);
    grid.max_y = pixel_y * (h.ny - 1);
    grid.calibrated = pixel_x > 0.0 && pixel_y > 0.0;
    // A scan range of zero or less gives no usable pixel size. The extents then become lattice
    // indices, 0 to nx - 1 and 0 to ny - 1, and the grid is marked as not calibrated.
    if (!grid.calibrated) {
        grid.max_x = h.nx - 1;
        grid.max_y = h.ny - 1;
    }
    grid.factors_stale = 1;
    std::vector<int16_t> raw;
    std::vector<float> row(static_cast<std::size_t>(h.nx));
    for (std::size_t c = 0; c < h.channels.size(); ++c) {
        const AsdChannel& channel = h.channels[c];
        if (!readRaw(index, c, raw)) {
            log.say("%s%s: frame %ld could not be read\n", kRead, name_.c_str(), index + 1);
            return -1;
        }
        // The first channel takes the bare movie name and later ones add their kind, as in "name
        // ER". These names are the key for finding the plane again on the next frame, so they must
        // not depend on the index.
        const std::string plane_name = c == 0 ? name_ : name_ + " " + channel.kind;
        BCPlane* plane = grid.getPlaneByName(plane_name);
        if (plane == nullptr) plane = grid.addNewPlane(plane_name, channel.units, 0);
        readerkit::RangeTracker range{*plane};
        const int16_t* p = raw.data();
        for (int y = 0; y < h.ny; ++y) {
            for (int x = 0; x < h.nx; ++x, ++p) {
                const double value = channel.per_count * *p + channel.offset;
                row[static_cast<std::size_t>(x)] = static_cast<float>(value);
                range.add(value);
            }
            plane->setRow(0, y, row.data(), h.nx);
        }
        readerkit::finishVendorRange(*plane);
    }
    return 0;
}

// Loads the first frame alone from a stream the caller has opened. The movie is built without
// ownership, so the stream is still open on return.
int readAsdFile(BCGrid& grid, FILE* file, const char* name)
{
    AsdHeader header;
    if (!readAsdHeader(file, name, header, grid.messages())) return -1;
    const AsdMovie movie(file, false, std::move(header), name);
    return movie.readFrame(0, grid);
}

// ------------------------------------------------------------------ writing

namespace {

// The scale of every file written: 2 x 12.48 = 24.96 nm per volt over a 5 V bipolar range with 12
// bits. The header states the same values, so changing one here changes both the stored counts and
// what a reader makes of them.
constexpr float kWriteGain = 2.0f;
constexpr float kWriteExtension = 12.48f;
constexpr double kWriteVolts = 5.0;
constexpr int kWriteBits = 12;
const char kWriteUser[] = "orvisk";

// Same formula as the bipolar branch of scaleChannels for a TP channel. The two must agree, or
// heights would come back different from those written.
double writtenPerCount() { return -2.0 * kWriteVolts / std::ldexp(1.0, kWriteBits) * (double(kWriteGain) * kWriteExtension); }
double writtenOffset() { return kWriteVolts * (double(kWriteGain) * kWriteExtension); }

// Shifts out the lowest byte first, which gives little-endian output whatever the byte order of
// the host. The unsigned copy keeps the shifts free of sign extension.
void putI32(std::string& out, int32_t v)
{
    const uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) out += static_cast<char>((u >> (8 * i)) & 0xff);
}
void putF32(std::string& out, float v)
{
    uint32_t u;
    // Copies the bit pattern; a cast would convert the number to an integer instead.
    std::memcpy(&u, &v, 4);
    putI32(out, static_cast<int32_t>(u));
}
void putI16(std::string& out, int16_t v)
{
    const uint16_t u = static_cast<uint16_t>(v);
    out += static_cast<char>(u & 0xff);
    out += static_cast<char>(u >> 8);
}

}  // namespace

double asdWrittenHeight(int16_t raw) { return writtenPerCount() * raw + writtenOffset(); }

// The inverse of asdWrittenHeight, rounded to the nearest count: 0 nm gives -124.8 / -0.0609375 =
// 2048. Heights are limited by int16 and not by the 12 bits, so about -1871.9 to 2121.6 nm can be
// stored.
int16_t asdWrittenCount(double height_nm)
{
    double count = std::round((height_nm - writtenOffset()) / writtenPerCount());
    // Written as a negated comparison so that a height that is not a number also lands here. Both
    // limits must be applied before the cast, which is undefined for values outside int16.
    if (!(count >= -32768.0)) count = -32768.0;
    if (count > 32767.0) count = 32767.0;
    return static_cast<int16_t>(count);
}

// Builds the header by appending, so each field's offset follows from the sizes of all before it.
// Dropping or resizing one shifts the rest away from where parseFixed reads them.
std::string asdVersion1Header(const AsdWriteSpec& spec)
{
    const int32_t user = static_cast<int32_t>(sizeof kWriteUser - 1);
    std::string out;
    putI32(out, 1);
    // The offset of the first frame: 165 + 6 for the name = 171. The name is written without its
    // terminating zero.
    putI32(out, static_cast<int32_t>(kFixed1) + user);
    // Must equal the bytes asdVersion1Frame puts before its samples: 4 + 8 + 8 + 12 = 32.
    putI32(out, 32);
    putI32(out, 65001);  // UTF-8
    putI32(out, user);
    putI32(out, 0);
    // The explicit length keeps the two zero bytes, which a plain string literal would lose. The
    // four zeros that follow leave the second slot empty, so the file reads back as one channel.
    out += std::string("TP\0\0", 4);
    out += std::string(4, '\0');
    putI32(out, spec.frames);
    putI32(out, spec.frames);
    putI32(out, 1);
    putI32(out, 0);
    putI32(out, spec.nx);
    putI32(out, spec.ny);
    putI32(out, spec.range_x_nm);
    putI32(out, spec.range_y_nm);
    // A single byte, after which the fields are no longer aligned to four: the next starts at 65
    // and the frame time lands at 101.
    out += '\0';
    putI32(out, 1);
    for (int v : {2026, 1, 1, 0, 0, 0}) putI32(out, v);
    putI32(out, 0);
    putI32(out, 0);
    putF32(out, spec.frame_time_ms);
    putF32(out, 1.0f);
    putF32(out, 1.0f);
    putI32(out, 0);
    out += std::string(12, '\0');
    putI32(out, 0);
    // The code rangeOfCode maps to 5 V bipolar; it has to match kWriteVolts.
    putI32(out, 0x40000);
    putI32(out, kWriteBits);
    putF32(out, static_cast<float>(spec.range_x_nm));
    putF32(out, static_cast<float>(spec.range_y_nm));
    putF32(out, 1.0f);
    putF32(out, 1.0f);
    putF32(out, kWriteExtension);
    putF32(out, kWriteGain);
    out += kWriteUser;
    return out;
}

// One frame to append behind the header, in order of number, until spec.frames have been written.
std::string asdVersion1Frame(const AsdWriteSpec& spec, int number, const std::vector<float>& heights_nm)
{
    std::string out;
    out.reserve(32 + 2 * heights_nm.size());
    putI32(out, number);
    for (int k = 0; k < 4; ++k) putI16(out, 0);
    putF32(out, 0.0f);
    putF32(out, 0.0f);
    out += std::string(12, '\0');
    const std::size_t count = static_cast<std::size_t>(spec.nx) * static_cast<std::size_t>(spec.ny);
    // The lattice, not the vector, decides the length, so every frame has the same size. Missing
    // heights are stored as 0 nm, which is count 2048, and surplus ones are ignored.
    for (std::size_t i = 0; i < count; ++i) putI16(out, asdWrittenCount(i < heights_nm.size() ? heights_nm[i] : 0.0));
    return out;
}
