// The reader toolkit: the byte cursor refuses every read past its end without
// moving, the getters put bytes in the stated order, whole-file reads refuse
// what is not a small regular file, and number parsing follows "%lg"/"%ld".
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "ReaderKit.h"
#include "TempDir.h"

using readerkit::ByteCursor;
using readerkit::WholeFile;

namespace {

// Each byte is its offset plus one, so the digits of an assembled integer show which bytes were
// read and in which order.
const std::vector<unsigned char> kBytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

}  // namespace

TEST(ByteCursor, ReadsBothByteOrders)
{
    // Both cursors view the same nine bytes but keep their own positions. The first uses 1 + 2 + 4
    // of them, the second skips one and takes the other eight.
    ByteCursor le(kBytes), be(kBytes);
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    ASSERT_TRUE(le.u8(u8) && le.u16le(u16) && le.u32le(u32));
    EXPECT_EQ(u8, 0x01);
    EXPECT_EQ(u16, 0x0302);
    EXPECT_EQ(u32, 0x07060504u);
    ASSERT_TRUE(be.skip(1) && be.u64be(u64));
    EXPECT_EQ(u64, 0x0203040506070809ull);
    // A read that ends exactly at the last byte must succeed.
    EXPECT_EQ(be.remaining(), 0u);

    // The first two bytes, low byte first, are 0xfeff: 65279 - 65536 = -257. The next four, high
    // byte first, are 0xfffffffe, or -2. The wrong order would give -2 and -16777217 instead.
    const std::vector<unsigned char> negative = {0xff, 0xfe, 0xff, 0xff, 0xff, 0xfe};
    ByteCursor signed_le(negative);
    int16_t i16 = 0;
    int32_t i32 = 0;
    ASSERT_TRUE(signed_le.i16le(i16) && signed_le.i32be(i32));
    EXPECT_EQ(i16, -257);
    EXPECT_EQ(i32, -2);
}

TEST(ByteCursor, ReadsIeeeFloatsInBothOrders)
{
    // 1.5f is 0x3FC00000; -2.0 is 0xC000000000000000.
    const std::vector<unsigned char> bytes = {0x00, 0x00, 0xc0, 0x3f, 0x3f, 0xc0, 0x00, 0x00,
                                              0xc0, 0,    0,    0,    0,    0,    0,    0};
    ByteCursor cursor(bytes);
    float a = 0, b = 0;
    double c = 0;
    ASSERT_TRUE(cursor.f32le(a) && cursor.f32be(b) && cursor.f64be(c));
    EXPECT_EQ(a, 1.5f);
    EXPECT_EQ(b, 1.5f);
    EXPECT_EQ(c, -2.0);
    // The earlier reads used all 16 bytes, so this goes back to the last eight. Low byte first,
    // 0xc0 becomes the lowest mantissa byte: a tiny subnormal, still finite.
    cursor.seek(8);
    double d = 0;
    ASSERT_TRUE(cursor.f64le(d));
    EXPECT_TRUE(std::isfinite(d));
}

TEST(ByteCursor, ReadPastTheEndFailsWithoutMovingOrWriting)
{
    // The length, not the array behind it, sets the end: after four of the seven bytes, three are
    // left, too few for a 32-bit read but enough for a 16-bit one.
    ByteCursor cursor(kBytes.data(), 7);
    uint32_t word = 0;
    ASSERT_TRUE(cursor.u32le(word));
    uint32_t untouched = 0xdeadbeef;
    EXPECT_FALSE(cursor.u32be(untouched));
    EXPECT_EQ(untouched, 0xdeadbeefu);
    EXPECT_EQ(cursor.position(), 4u);
    EXPECT_FALSE(cursor.ok());
    uint16_t half = 0;
    EXPECT_TRUE(cursor.u16le(half));  // what is there can still be read
    EXPECT_EQ(cursor.take(2), nullptr);
    // Seeking to the end itself (7) is allowed, one beyond it is not; from the end not even one
    // byte can be skipped.
    EXPECT_FALSE(cursor.seek(8));
    EXPECT_TRUE(cursor.seek(7));
    EXPECT_FALSE(cursor.skip(1));
}

TEST(ByteCursor, CountsFromAFileCannotOverflowTheChecks)
{
    ByteCursor cursor(kBytes);
    // Leaves eight bytes, exactly 2 * 4. The non-zero position also matters below: 1 + the largest
    // size_t wraps to 0, which a check by addition would accept.
    cursor.skip(1);
    EXPECT_TRUE(cursor.hasItems(2, 4));
    EXPECT_FALSE(cursor.hasItems(3, 4));
    // Half the range plus one, times 2, wraps to 0, so a check that multiplies first would pass.
    EXPECT_FALSE(cursor.hasItems(std::numeric_limits<std::size_t>::max() / 2 + 1, 2));
    EXPECT_FALSE(cursor.has(std::numeric_limits<std::size_t>::max()));
    EXPECT_FALSE(cursor.skip(std::numeric_limits<std::size_t>::max()));
}

TEST(ReadWholeFile, ReadsARegularFileAndRefusesTheRest)
{
    TempDir dir;
    // The explicit length keeps the leading NUL, which would otherwise end the string at once.
    const std::string path = dir.write("small.bin", std::string("\x00\x01\x02", 3));
    // The old 9 must be replaced, not appended to.
    std::vector<unsigned char> bytes = {9};
    ASSERT_EQ(readerkit::readWholeFile(path.c_str(), 3, bytes), WholeFile::Read);
    EXPECT_EQ(bytes, (std::vector<unsigned char>{0, 1, 2}));
    EXPECT_EQ(readerkit::readWholeFile(path.c_str(), 2, bytes), WholeFile::TooLarge);
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(readerkit::readWholeFile(dir.file("absent").c_str(), 10, bytes), WholeFile::CannotOpen);
    EXPECT_EQ(readerkit::readWholeFile(dir.path().c_str(), 10, bytes), WholeFile::NotRegular);
    // A device that never runs out of bytes, so it has to be refused by its type and not by
    // reading to its end.
    EXPECT_EQ(readerkit::readWholeFile("/dev/zero", 10, bytes), WholeFile::NotRegular);
    const std::string empty = dir.write("empty.bin", "");
    EXPECT_EQ(readerkit::readWholeFile(empty.c_str(), 0, bytes), WholeFile::Read);
    EXPECT_TRUE(bytes.empty());
}

TEST(ParseNumbers, FollowScanfWithoutTheLocale)
{
    double d = -1.0;
    const char* end = readerkit::parseDouble("  +2.5e1 nm", d);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(d, 25.0);
    EXPECT_STREQ(end, " nm");
    d = -1.0;
    EXPECT_EQ(readerkit::parseDouble("nm", d), nullptr);
    EXPECT_EQ(d, -1.0);
    ASSERT_NE(readerkit::parseDouble("1e999", d), nullptr);  // out of range still counts as read

    long n = 0;
    ASSERT_NE(readerkit::parseLong(" +512 ", n), nullptr);
    EXPECT_EQ(n, 512);
    // Too many digits for a long still count as read, so a non-null result alone does not make the
    // number usable; the range check has to refuse it.
    ASSERT_NE(readerkit::parseLong("99999999999999999999999", n), nullptr);
    EXPECT_FALSE(readerkit::sideInRange(n, 1));
    ASSERT_NE(readerkit::parseLong("-99999999999999999999999", n), nullptr);
    EXPECT_FALSE(readerkit::sideInRange(n, 0));
    n = 7;
    EXPECT_EQ(readerkit::parseLong("x", n), nullptr);
    EXPECT_EQ(n, 7);
    EXPECT_TRUE(readerkit::onlyBlanks(" \t\r\n"));
}

// The header scanners of the Hamburg and Nanoscope readers give what
// sscanf("%lg %lg %11s") gives in the C locale, whatever locale is set.
TEST(ParseNumbers, ScanNumbersCountsAsScanfDoes)
{
    // The cases cover each count: -1 (EOF) for blank text, 0 for "nm 5", 1 where the second number
    // fails, as in "1 x nm", then 2 and 3. The long word is cut to 11 characters.
    for (const char* text : {"", "   ", "12.5", " 12.5 nm", "1e3 2e3 um", "1 2", "1 x nm", "nm 5", "-0.5\t~m extra",
                             "3 4 averyveryverylongunitword", "+7 +8 V"}) {
        SCOPED_TRACE(std::string("\"") + text + "\"");
        // Equal starting values on both sides make a target that only one scanner writes show up
        // as a difference.
        double a = -1, b = -1, sa = -1, sb = -1;
        char word[12] = {}, sword[12] = {};
        double* const numbers[] = {&a, &b};
        EXPECT_EQ(readerkit::scanNumbers(text, numbers, 2, word, sizeof word),
                  sscanf(text, "%lg %lg %11s", &sa, &sb, sword));
        EXPECT_EQ(a, sa);
        EXPECT_EQ(b, sb);
        EXPECT_STREQ(word, sword);
        double c = -1, sc = -1;
        double* const one[] = {&c};
        EXPECT_EQ(readerkit::scanNumbers(text, one, 1), sscanf(text, "%lg", &sc));
        EXPECT_EQ(c, sc);
    }
}

// One table of lengths for every reader: the spellings instruments write.
TEST(Lengths, EverySpellingOfALengthIsKnown)
{
    // Several byte spellings share one factor, 1e3 or 0.1. A factor of 0 marks a unit that is not
    // a length, such as "V".
    const struct {
        const char* unit;
        double nm;
    } cases[] = {{"m", 1e9},         {"mm", 1e6},           {"um", 1e3},   {"\xB5m", 1e3},   {"\xC2\xB5m", 1e3},
                 {"\xCE\xBCm", 1e3}, {"~m", 1e3},           {"nm", 1.0},   {"pm", 1e-3},     {"\xC5", 0.1},
                 {"\xC3\x85", 0.1},  {"\xE2\x84\xAB", 0.1}, {"V", 0.0},    {"deg", 0.0},     {"", 0.0}};
    for (const auto& c : cases) EXPECT_EQ(readerkit::nanometresPerUnit(c.unit), c.nm) << c.unit;
}

TEST(StreamArithmetic, BytesLeftKeepThePosition)
{
    TempDir dir;
    const std::string path = dir.write("ten.bin", std::string(10, 'x'));
    readerkit::FileHandle file = readerkit::openFile(path.c_str(), "rb");
    ASSERT_TRUE(file);
    // Starting away from both ends shows whether the size queries restore the position, checked
    // with ftell below.
    ASSERT_EQ(fseek(file.get(), 3, SEEK_SET), 0);
    EXPECT_EQ(readerkit::streamSize(file.get()), 10);
    EXPECT_EQ(readerkit::remainingBytes(file.get()), 7);
    EXPECT_EQ(readerkit::bytesFrom(file.get(), 8), 2);
    // An offset beyond the end gives 0, not 10 - 12 = -2.
    EXPECT_EQ(readerkit::bytesFrom(file.get(), 12), 0);
    EXPECT_EQ(ftell(file.get()), 3);
    // fseek may go past the end of a file, so the stream's own position needs the same clamp.
    ASSERT_EQ(fseek(file.get(), 20, SEEK_SET), 0);
    EXPECT_EQ(readerkit::remainingBytes(file.get()), 0);
    EXPECT_EQ(readerkit::closeFile(file), 0);
    // Closing also empties the handle, so the stream is not closed a second time when the handle
    // goes out of scope.
    EXPECT_FALSE(file);
}
