/*
 * Loads input under a byte cap, parses numbers and words out of header text, and routes messages
 * for readers and writers. Both loaders report failure as a WholeFile value, a lack of memory
 * included, and leave the buffer empty when they fail. The number parsers return the position
 * behind what they consumed, so calls can be chained along a line. A Messages sink either collects
 * text in pieces tagged by stream or prints it; printed text goes to the thread's current
 * MessageHold while one exists.
 */
#include "ReaderKit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <new>

#include "BCGrid.h"

namespace readerkit {

long streamSize(FILE* file)
{
    const long here = ftell(file);
    if (here < 0) return -1;
    if (fseek(file, 0, SEEK_END) != 0) return -1;
    const long end = ftell(file);
    // A position that cannot be restored counts as failure, since the caller's next read would
    // start at the wrong byte.
    if (fseek(file, here, SEEK_SET) != 0) return -1;
    return end;
}

// An offset at or past the end gives 0, while -1 means the size is unknown, so callers must tell
// the two apart: offset 120 in a stream of 100 bytes gives 0.
long bytesFrom(FILE* file, long offset)
{
    const long end = streamSize(file);
    if (end < 0) return -1;
    return end > offset ? end - offset : 0;
}

long remainingBytes(FILE* file)
{
    const long here = ftell(file);
    return here < 0 ? -1 : bytesFrom(file, here);
}

FileHandle openForReading(const char* path)
{
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here. The flag is cleared
    // again below so that later reads block as usual.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* file = fdopen(fd, "rb");
    // A failed fdopen does not take over the descriptor; after a successful one, closing the
    // stream closes it too.
    if (file == nullptr) close(fd);
    return FileHandle(file);
}

WholeFile readWholeStream(FILE* file, std::size_t cap, std::vector<unsigned char>& out)
{
    out.clear();
    unsigned char chunk[65536];
    for (;;) {
        const std::size_t got = fread(chunk, 1, sizeof chunk, file);
        // out never exceeds cap, so the subtraction cannot wrap, and the test comes before the
        // buffer grows. With a cap of 100000, a first full chunk leaves 34464, and a second full
        // chunk is refused.
        if (got > cap - out.size()) {
            out.clear();
            return WholeFile::TooLarge;
        }
        try {
            out.insert(out.end(), chunk, chunk + got);
        } catch (const std::bad_alloc&) {
            out.clear();
            return WholeFile::TooLarge;
        }
        // A short fread means either end of file or an error; ferror below tells which.
        if (got < sizeof chunk) break;
    }
    if (ferror(file)) {
        out.clear();
        return WholeFile::ReadFailed;
    }
    return WholeFile::Read;
}

WholeFile readWholeFile(const char* path, std::size_t cap, std::vector<unsigned char>& out)
{
    out.clear();
    FileHandle file = openForReading(path);
    if (!file) return WholeFile::CannotOpen;
    struct stat status;
    // The check uses the open descriptor, not the path, so it describes the very file that is
    // read. Pipes, devices and directories have no st_size that could size the buffer.
    if (fstat(fileno(file.get()), &status) != 0 || !S_ISREG(status.st_mode)) return WholeFile::NotRegular;
    if (status.st_size < 0 || static_cast<unsigned long long>(status.st_size) > cap) return WholeFile::TooLarge;
    try {
        out.resize(static_cast<std::size_t>(status.st_size));
    } catch (const std::bad_alloc&) {
        return WholeFile::TooLarge;
    }
    // The file may have changed since fstat: take what is there, up to the cap.
    const std::size_t got = fread(out.data(), 1, out.size(), file.get());
    if (ferror(file.get())) {
        out.clear();
        return WholeFile::ReadFailed;
    }
    // A file that shrank after fstat still counts as Read, with out cut to the bytes received.
    out.resize(got);
    return WholeFile::Read;
}

const char* skipBlanks(const char* text)
{
    while (*text != '\0' && isspace(static_cast<unsigned char>(*text))) ++text;
    return text;
}

// from_chars ignores the locale and accepts neither leading blanks nor a plus sign, hence the
// skipping first. A number outside the range of double leaves out unchanged but still returns the
// position behind it; nullptr means no number stands here.
const char* parseDouble(const char* text, double& out)
{
    text = skipBlanks(text);
    if (*text == '+') ++text;
    const auto result = std::from_chars(text, text + strlen(text), out, std::chars_format::general);
    if (result.ec != std::errc() && result.ec != std::errc::result_out_of_range) return nullptr;
    return result.ptr;
}

const char* parseLong(const char* text, long& out)
{
    text = skipBlanks(text);
    if (*text == '+') ++text;
    const auto result = std::from_chars(text, text + strlen(text), out);
    if (result.ec == std::errc::result_out_of_range) {
        // A number too long for a long becomes a value just outside the permitted sides, so
        // sideInRange still rejects it.
        out = *text == '-' ? -kMaxSide - 1 : kMaxSide + 1;
        return result.ptr;
    }
    return result.ec == std::errc() ? result.ptr : nullptr;
}

// Counts as sscanf does: -1 when the text ends before anything is converted, otherwise the number
// of conversions, the word included. For two numbers and a word, "3.5 2 nm" gives 3, "3.5 2" gives
// 2 and "abc" gives 0.
int scanNumbers(const char* text, double* const numbers[], int count, char* word, std::size_t word_size)
{
    int converted = 0;
    for (int i = 0; i < count; ++i) {
        text = skipBlanks(text);
        if (*text == '\0') return converted == 0 ? -1 : converted;
        double value;
        const char* after = parseDouble(text, value);
        if (after == nullptr) return converted;
        *numbers[i] = value;
        ++converted;
        text = after;
    }
    if (word == nullptr || word_size == 0) return converted;
    text = skipBlanks(text);
    if (*text == '\0') return converted == 0 ? -1 : converted;
    std::size_t length = 0;
    // One byte stays free for the terminator: with word_size 4, "metres" is stored as "met".
    while (text[length] != '\0' && !isspace(static_cast<unsigned char>(text[length])) && length + 1 < word_size) {
        word[length] = text[length];
        ++length;
    }
    word[length] = '\0';
    return converted + 1;
}

std::string trimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Call this once all samples are in and the grid's x extents are set, because it reads both.
void finishVendorRange(BCPlane& plane)
{
    plane.recorded_min = plane.min_value;
    plane.recorded_max = plane.max_value;
    if (plane.units() == "nm" || plane.grid == nullptr) return;
    // Drawn stretched so the value range spans a tenth of the scan width; a
    // flat layer has no range to stretch. The values themselves stay in the
    // layer's unit: stretching them would show a current of 0.34 pA as 0.18 A.
    const double range = plane.max_value - plane.min_value;
    // A scan 5000 nm wide with a value range of 2 gives 250. A zero range makes this infinite or
    // NaN, which the next line discards.
    const double stretch = (plane.grid->max_x - plane.grid->min_x) * 0.1 / range;
    if (range != 0.0 && std::isfinite(stretch)) plane.display_scale = stretch;
}

namespace {

// Writers' messages held on this thread (see MessageHold); loads never use it.
thread_local MessageHold* current_hold = nullptr;

// 131072 as "131,072".
std::string withThousands(unsigned long long n)
{
    std::string digits = std::to_string(n);
    // Working from the right keeps the remaining positions valid: 1234567 becomes 1234,567 and
    // then 1,234,567. The signed index ends the loop at once for three digits or fewer.
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<std::size_t>(at), ",");
    return digits;
}

}  // namespace

std::string cutShortWords(unsigned long long have, unsigned long long need)
{
    return "is cut short: " + withThousands(have) + " of " + withThousands(need) + " sample bytes";
}

void Messages::add(bool to_stdout, const char* format, va_list args)
{
    if (!collect_) {
        // A printing sink writes as say and tell do (into a writer's hold, if any).
        va_list copy;
        va_copy(copy, args);
        // The hold's sink has to be a collecting one; a printing sink would come back to this
        // branch and forward to itself.
        if (current_hold != nullptr) {
            current_hold->sink().add(to_stdout, format, copy);
        } else {
            vfprintf(to_stdout ? stdout : stderr, format, copy);
        }
        va_end(copy);
        return;
    }
    // A va_list can be walked only once, so the measuring pass uses a copy and the formatting pass
    // uses args.
    va_list measure;
    va_copy(measure, args);
    const int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length <= 0) return;
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    vsnprintf(&text[0], text.size(), format, args);
    text.pop_back();
    // Only neighbours of the same stream are merged, which keeps the order between streams: two
    // tells and a say make two pieces.
    if (!pieces_.empty() && pieces_.back().to_stdout == to_stdout)
        pieces_.back().text += text;
    else
        pieces_.push_back({to_stdout, std::move(text)});
}

void Messages::say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    add(false, format, args);
    va_end(args);
}

void Messages::tell(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    add(true, format, args);
    va_end(args);
}

void Messages::error(const char* message)
{
    // errno is read now, so a library call made after the failure may already have changed it.
    if (errno != 0)
        say("%s: %s\n", message, strerror(errno));
    else
        say("%s\n", message);
}

void Messages::position(int x, int y) { say("   x: %d  y: %d\n", x, y); }

std::string Messages::text() const
{
    std::string all;
    for (const Piece& piece : pieces_) all += piece.text;
    return all;
}

std::string Messages::errors() const
{
    std::string all;
    for (const Piece& piece : pieces_)
        if (!piece.to_stdout) all += piece.text;
    return all;
}

void Messages::passTo(Messages& other) const
{
    for (const Piece& piece : pieces_) {
        // The text is already formatted; passing it through "%s" keeps any percent sign in it from
        // being read as a conversion.
        if (piece.to_stdout)
            other.tell("%s", piece.text.c_str());
        else
            other.say("%s", piece.text.c_str());
    }
    for (const std::string& words : notices_) other.notice(words);
}

void say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    if (current_hold != nullptr)
        current_hold->sink().add(false, format, args);
    else
        vfprintf(stderr, format, args);
    va_end(args);
}

void tell(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    if (current_hold != nullptr)
        current_hold->sink().add(true, format, args);
    else
        vfprintf(stdout, format, args);
    va_end(args);
}

// Holds nest like a stack through outer_, so they must end in reverse order, on the thread that
// created them.
MessageHold::MessageHold() : outer_(current_hold) { current_hold = this; }

MessageHold::~MessageHold() { current_hold = outer_; }

void reportError(const char* message)
{
    if (errno != 0)
        say("%s: %s\n", message, strerror(errno));
    else
        say("%s\n", message);
}

std::string printable(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass unchanged, which preserves UTF-8 and Latin-1 text; a newline
        // becomes \x0a.
        if (byte >= 0x20 && byte != 0x7f) {
            out += c;
        } else {
            char escaped[5];
            snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        }
    }
    return out;
}

// The match is exact, so "NM" or " nm" gives 0.0, meaning not a known length. Callers must test
// for that before multiplying, as readParkTiff does when it keeps the original unit.
double nanometresPerUnit(const std::string& unit)
{
    // Every spelling the instruments write: the micro sign in Latin-1 or
    // UTF-8, the Greek mu, Nanoscope's "~m"; the angstrom as Latin-1 or UTF-8
    // A-ring or as the angstrom sign.
    static const struct {
        const char* unit;
        double nanometres;
    } kLengths[] = {
        {"m", 1e9},          {"mm", 1e6},         {"um", 1e3},  {"\xB5m", 1e3},    {"\xC2\xB5m", 1e3},
        {"\xCE\xBCm", 1e3},  {"~m", 1e3},         {"nm", 1.0},  {"pm", 1e-3},      {"\xC5", 0.1},
        {"\xC3\x85", 0.1},   {"\xE2\x84\xAB", 0.1},
    };
    for (const auto& length : kLengths)
        if (unit == length.unit) return length.nanometres;
    return 0.0;
}

}  // namespace readerkit
