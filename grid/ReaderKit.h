// The toolkit every format reader is written with. Its checks run before every
// allocation and bulk read, so that no count taken from a file is trusted
// before it is held against the bytes really there, and no sample is read from
// outside what was read:
//   - limits:   kMaxSide, kMaxWholeFile, kMaxHeldStream, sideInRange, samplesFit, spanFits
//   - streams:  FileHandle (owning FILE*), openFile, closeFile, streamSize,
//               bytesFrom, remainingBytes, readExact, readI16LE, readF64LE
//   - memory:   readWholeFile (a regular file, up to a cap), ByteCursor (a
//               bounds-checked cursor with little- and big-endian getters),
//               getU16LE.. / getU16BE.. over a checked buffer, putI16LE, putF64LE
//   - text:     skipBlanks, onlyBlanks, parseDouble, parseLong (locale-free)
//   - planes:   RangeTracker, finishVendorRange, nanometresPerUnit
//   - messages: Messages (the sink a load's readers write to), say, tell,
//               MessageHold (for code that writes files)
// Nothing here prints except through a printing sink, say and tell.
#ifndef ORVISK_GRID_READERKIT_H
#define ORVISK_GRID_READERKIT_H

#include <cstddef>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BCPlane.h"

namespace readerkit {

// ------------------------------------------------------------------ limits

// Largest lattice side a grid can hold (its counts are 16-bit signed).
constexpr long kMaxSide = 32767;

inline bool sideInRange(long n, long lowest) { return n >= lowest && n <= kMaxSide; }

// Largest file a reader holds in memory whole: a kMaxSide square lattice of
// doubles (8.6 GB) with its headers. No instrument writes a larger scan.
constexpr std::size_t kMaxWholeFile = std::size_t(9) << 30;

// Largest pipe or device content a load holds in memory to read it.
constexpr std::size_t kMaxHeldStream = std::size_t(1) << 28;

// A file too short for what its header claims: "is cut short: 4,096 of
// 131,072 sample bytes", the words a load gives as its reason.
std::string cutShortWords(unsigned long long have, unsigned long long need);

// The outcome of a size check: whether the items fit, and else the bytes
// there were and the bytes they need (for cutShortWords; need is 0 when the
// check failed on its offsets alone).
struct Fit {
    bool fits;
    unsigned long long have = 0;
    unsigned long long need = 0;
    explicit operator bool() const { return fits; }
    std::string words() const { return cutShortWords(have, need); }
};

// Whether nx by ny samples of bytes_each bytes fit in `available` bytes
// (available < 0 means unknown and is accepted). No overflow: sides <= 32767.
inline Fit samplesFit(long nx, long ny, long bytes_each, long available)
{
    if (available < 0) return {true};
    const unsigned long long need = static_cast<unsigned long long>(nx) * static_cast<unsigned long long>(ny) *
                                    static_cast<unsigned long long>(bytes_each);
    if (need <= static_cast<unsigned long long>(available)) return {true};
    return {false, static_cast<unsigned long long>(available), need};
}

// Whether `count` items of `bytes_each` bytes starting at byte `offset` lie
// inside a stream of `size` bytes (no overflow for any non-negative inputs).
inline Fit spanFits(long offset, unsigned long long count, unsigned long long bytes_each, long size)
{
    if (offset < 0 || size < 0) return {false};
    const unsigned long long room = offset > size ? 0 : static_cast<unsigned long long>(size - offset);
    if (bytes_each == 0 || count <= room / bytes_each) return {offset <= size};
    const unsigned long long need = count > ~0ULL / bytes_each ? ~0ULL : count * bytes_each;
    return {false, room, need};
}

// ----------------------------------------------------------------- streams

struct FileCloser {
    void operator()(FILE* file) const
    {
        if (file != nullptr) fclose(file);
    }
};
// Closes its stream when it goes out of scope; closeFile when the result of
// the close matters (a written file).
using FileHandle = std::unique_ptr<FILE, FileCloser>;

inline FileHandle openFile(const char* path, const char* mode) { return FileHandle(fopen(path, mode)); }

// Opens a file for binary reading without waiting: a FIFO with no writer
// opens at once (and reads as empty) in place of blocking the program.
FileHandle openForReading(const char* path);

// Closes the stream now: 0, or EOF when the close (the last write) failed.
inline int closeFile(FileHandle& file) { return file ? fclose(file.release()) : 0; }

// Length of the whole stream in bytes, or -1 when it cannot seek; the
// position is kept.
long streamSize(FILE* file);

// Bytes of the stream from `offset` to its end (0 for an offset past the
// end), or -1 when the length is unknown; the position is kept.
long bytesFrom(FILE* file, long offset);

// Bytes from the current position to the end of the stream (0 past the end),
// or -1 when the stream cannot seek (then the reads themselves report shortness).
long remainingBytes(FILE* file);

// Reads exactly n bytes; false on a short read.
inline bool readExact(FILE* file, unsigned char* out, std::size_t n) { return fread(out, 1, n, file) == n; }

// ------------------------------------------------- byte getters and putters

// Getters over a byte buffer whose length the caller has checked (or that a
// ByteCursor hands out).
inline uint16_t getU16LE(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint16_t getU16BE(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline int16_t getI16LE(const unsigned char* p) { return static_cast<int16_t>(getU16LE(p)); }
inline int16_t getI16BE(const unsigned char* p) { return static_cast<int16_t>(getU16BE(p)); }
inline uint32_t getU32LE(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline uint32_t getU32BE(const unsigned char* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline int32_t getI32LE(const unsigned char* p) { return static_cast<int32_t>(getU32LE(p)); }
inline int32_t getI32BE(const unsigned char* p) { return static_cast<int32_t>(getU32BE(p)); }
inline uint64_t getU64LE(const unsigned char* p)
{
    return static_cast<uint64_t>(getU32LE(p)) | (static_cast<uint64_t>(getU32LE(p + 4)) << 32);
}
inline uint64_t getU64BE(const unsigned char* p)
{
    return (static_cast<uint64_t>(getU32BE(p)) << 32) | static_cast<uint64_t>(getU32BE(p + 4));
}
inline float floatFromBits(uint32_t bits)
{
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}
inline double doubleFromBits(uint64_t bits)
{
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}
inline float getF32LE(const unsigned char* p) { return floatFromBits(getU32LE(p)); }
inline float getF32BE(const unsigned char* p) { return floatFromBits(getU32BE(p)); }
inline double getF64LE(const unsigned char* p) { return doubleFromBits(getU64LE(p)); }
inline double getF64BE(const unsigned char* p) { return doubleFromBits(getU64BE(p)); }

inline void putI16LE(unsigned char* p, int16_t v)
{
    const uint16_t u = static_cast<uint16_t>(v);
    p[0] = static_cast<unsigned char>(u & 0xff);
    p[1] = static_cast<unsigned char>(u >> 8);
}
inline void putF64LE(unsigned char* p, double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(bits >> (8 * i));
}

// Stream-side little-endian readers: false on a short read.
inline bool readI16LE(FILE* file, int16_t& out)
{
    unsigned char b[2];
    if (!readExact(file, b, 2)) return false;
    out = getI16LE(b);
    return true;
}
inline bool readF64LE(FILE* file, double& out)
{
    unsigned char b[8];
    if (!readExact(file, b, 8)) return false;
    out = getF64LE(b);
    return true;
}

// ------------------------------------------------------------------ memory

// A read cursor over a byte buffer it does not own. Every getter checks the
// bytes are there first: past the end it returns false, leaves `out` and the
// position alone and marks the cursor failed (ok() stays false), so a reader
// may run a series of reads and test once.
class ByteCursor {
public:
    ByteCursor(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
    explicit ByteCursor(const std::vector<unsigned char>& bytes) : ByteCursor(bytes.data(), bytes.size()) {}

    std::size_t size() const { return size_; }
    std::size_t position() const { return position_; }
    std::size_t remaining() const { return size_ - position_; }
    bool ok() const { return ok_; }
    // True when n more bytes lie behind the position (no overflow for any n).
    bool has(std::size_t n) const { return n <= remaining(); }
    // True when `count` items of `bytes_each` bytes lie behind the position.
    bool hasItems(std::size_t count, std::size_t bytes_each) const
    {
        return bytes_each == 0 || count <= remaining() / bytes_each;
    }

    // Moves to an absolute offset (the end itself included).
    bool seek(std::size_t offset)
    {
        if (offset > size_) return fail();
        position_ = offset;
        return true;
    }
    bool skip(std::size_t n)
    {
        if (!has(n)) return fail();
        position_ += n;
        return true;
    }
    // The next n bytes in place, the cursor moved behind them; null when short.
    const unsigned char* take(std::size_t n)
    {
        if (!has(n)) return fail(), nullptr;
        const unsigned char* at = data_ + position_;
        position_ += n;
        return at;
    }

    bool u8(uint8_t& out)
    {
        return get<1>(out, [](const unsigned char* p) { return *p; });
    }
    bool u16le(uint16_t& out) { return get<2>(out, getU16LE); }
    bool u16be(uint16_t& out) { return get<2>(out, getU16BE); }
    bool i16le(int16_t& out) { return get<2>(out, getI16LE); }
    bool i16be(int16_t& out) { return get<2>(out, getI16BE); }
    bool u32le(uint32_t& out) { return get<4>(out, getU32LE); }
    bool u32be(uint32_t& out) { return get<4>(out, getU32BE); }
    bool i32le(int32_t& out) { return get<4>(out, getI32LE); }
    bool i32be(int32_t& out) { return get<4>(out, getI32BE); }
    bool u64le(uint64_t& out) { return get<8>(out, getU64LE); }
    bool u64be(uint64_t& out) { return get<8>(out, getU64BE); }
    bool f32le(float& out) { return get<4>(out, getF32LE); }
    bool f32be(float& out) { return get<4>(out, getF32BE); }
    bool f64le(double& out) { return get<8>(out, getF64LE); }
    bool f64be(double& out) { return get<8>(out, getF64BE); }

private:
    bool fail()
    {
        ok_ = false;
        return false;
    }
    template <std::size_t N, typename T, typename Decode>
    bool get(T& out, Decode decode)
    {
        const unsigned char* p = take(N);
        if (p == nullptr) return false;
        out = static_cast<T>(decode(p));
        return true;
    }

    const unsigned char* data_;
    std::size_t size_;
    std::size_t position_ = 0;
    bool ok_ = true;
};

enum class WholeFile { Read, CannotOpen, NotRegular, TooLarge, ReadFailed };

// Reads a whole regular file of at most `cap` bytes into `out` (cleared
// first). Devices, pipes and folders are refused before anything is read, a
// file over the cap before anything is allocated.
WholeFile readWholeFile(const char* path, std::size_t cap, std::vector<unsigned char>& out);

// Reads what an opened stream holds, up to `cap` bytes (more is TooLarge):
// the way to hold a pipe or device against the counts its header claims.
WholeFile readWholeStream(FILE* file, std::size_t cap, std::vector<unsigned char>& out);

// -------------------------------------------------------------------- text

// The text with control bytes (and DEL) written as \xNN, so that a name or a
// file's first bytes echoed in a message stay on one line and cannot steer a
// terminal; other bytes pass unchanged.
std::string printable(const std::string& text);

const char* skipBlanks(const char* text);
inline bool onlyBlanks(const char* text) { return *skipBlanks(text) == '\0'; }
// The text without the spaces and tabs at either end.
std::string trimmed(const std::string& text);

// Locale-independent number parsing in the manner of "%lg" / "%ld": leading
// blanks and a '+' are skipped. Returns where the number ends, or null when
// the text holds no number there (out is then left alone). A double out of
// range still counts as read; a long out of range reads as one past the
// largest lattice side (or below minus that), which every side check refuses.
const char* parseDouble(const char* text, double& out);
const char* parseLong(const char* text, long& out);

// Locale-independent "%lg %lg .. %Ns": `count` numbers into `numbers` (each
// left alone unless read), then, when `word` is given, the next blank-free
// word cut to word_size - 1 bytes. Returns what sscanf returns: the items
// converted, or -1 when the text holds only blanks.
int scanNumbers(const char* text, double* const numbers[], int count, char* word = nullptr,
                std::size_t word_size = 0);

// ------------------------------------------------------------------ planes

// Tracks a plane's data range as samples arrive: the first sets both ends
// (compared as doubles, before narrowing to float).
struct RangeTracker {
    BCPlane& plane;
    bool first = true;
    void add(double v)
    {
        if (first || v < plane.min_value) plane.min_value = v;
        if (first || v > plane.max_value) plane.max_value = v;
        first = false;
    }
};

// Records the plane's range as read; a plane not in "nm" gets the display
// scale that draws its value range over a tenth of the scan width (a flat one
// keeps 1). Its values, and `scale`, are left as read.
void finishVendorRange(BCPlane& plane);

// Where a load's messages go, passed to every reader of the load: the
// detailed messages in order, each with the stream it is meant for, and the
// plain reason the load failed. A printing sink writes the messages at once
// (standard error, or standard output for the informative summaries of a few
// readers); a collecting one keeps them for the caller. Not shared between
// threads: every load has its own.
class Messages {
public:
    enum class Mode { Print, Collect };
    explicit Messages(Mode mode = Mode::Print) : collect_(mode == Mode::Collect) {}

    struct Piece {
        bool to_stdout;
        std::string text;
    };

    // printf-like messages: say for standard error, tell for standard output.
    void say(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void tell(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The message, followed by the system's reason only when a system call set
    // one (a short read at the end of a file has none).
    void error(const char* message);
    // "   x: %d  y: %d": where a sample could not be read.
    void position(int x, int y);

    // Why the load failed, in the words of the person who chose the file: a
    // phrase that follows "it" ("is a force-curve file, not an image"); empty
    // when the readers know no plain reason.
    void giveReason(std::string words) { reason_ = std::move(words); }
    // The reason of a failed size check; none for a check that failed on
    // offsets alone (no bytes were missing).
    void giveCutShort(const Fit& fit)
    {
        if (!fit.fits && fit.need != 0) reason_ = fit.words();
    }
    const std::string& reason() const { return reason_; }
    void clearReason() { reason_.clear(); }

    // Data of the file the load left out (a layer of another lattice), in a
    // phrase the programs show without -v as well: "channel "Phase" (256 x
    // 256 samples, not 512 x 512) left out".
    void notice(std::string words) { notices_.push_back(std::move(words)); }
    const std::vector<std::string>& notices() const { return notices_; }

    const std::vector<Piece>& pieces() const { return pieces_; }
    std::string text() const;  // all that was kept, whichever stream
    std::string errors() const;  // what was kept for standard error
    // Passes what was kept on to another sink (printed there when it prints).
    void passTo(Messages& other) const;

    // One message, formatted from `args`, for the stream chosen by to_stdout.
    void add(bool to_stdout, const char* format, va_list args);

private:
    bool collect_;
    std::vector<Piece> pieces_;
    std::string reason_;
    std::vector<std::string> notices_;
};

// A message of code that is not loading a file (writers, pictures, reports):
// printf-like, to standard error (say) or standard output (tell). While a
// MessageHold is alive on the calling thread, both go into its text instead.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void tell(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Holds back what the writers say on this thread (and on no other) for as
// long as it lives; holds nest, the innermost takes the text. Loads never go
// through it: their messages go to the sink the load is given.
class MessageHold {
public:
    MessageHold();
    ~MessageHold();
    MessageHold(const MessageHold&) = delete;
    MessageHold& operator=(const MessageHold&) = delete;

    const Messages& held() const { return held_; }
    Messages& sink() { return held_; }

private:
    Messages held_{Messages::Mode::Collect};
    MessageHold* outer_;
};

// The message on standard error, followed by the system's reason only when a
// system call set one.
void reportError(const char* message);

// Nanometres in one `unit` of length: "m", "mm", "um" (or the micro sign in
// Latin-1 or UTF-8, the Greek mu, Nanoscope's "~m"), "nm", "pm", or the
// angstrom (Latin-1 or UTF-8 A-ring, the angstrom sign); 0 for a unit that is
// not a length (a channel in its own units: "V", "deg", "N", ""). The one
// table of lengths every reader uses.
double nanometresPerUnit(const std::string& unit);

}  // namespace readerkit

#endif
