// The reader table: one row per small valid file of every vendor family, with
// what loading it must give: the format-table row it is read as, lattice,
// extents, planes with their units, a few probe samples and the
// position-weighted checksum of every plane's samples. The loading test checks
// each row; the truncation sweep cuts each row's file.
// Its rows keep one case to a line or a few, so the formatter leaves it alone.
// clang-format off
#ifndef ORVISK_TESTS_FORMATS_READER_CASES_H
#define ORVISK_TESTS_FORMATS_READER_CASES_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures.h"

namespace readercases {

using namespace fixtures;

// One plane a row must produce. The loading test compares these by position, so their order is the
// order of the grid's plane list.
struct PlaneExpect {
    std::string name;
    std::string units;
    // Compared with a relative tolerance of one millionth. In the HamburgArbitraryUnits row it is
    // a tenth of the 1000 nm scan width over the data range 4 - 1, which is 100 / 3.
    double display_scale;  // the values themselves stay unscaled
    bool timed;
};

// One sample to check. The plane number counts from 0 and indexes the loaded planes directly, so
// it must be below the row's number of planes.
struct Probe {
    int plane;
    int x;
    int y;
    double value;
};

// One file, held in memory as bytes, and all that loading it must give. Rows are filled by
// position, so a new field has to go at the end or be added to every row.
struct ReaderCase {
    std::string label;
    // Many rows expect this back as the name of the first plane, so renaming a file means changing
    // its planes too.
    std::string file_name;
    std::string bytes;
    const char* format;  // the format-table row's name
    int nx, ny;
    // In nm, whatever unit the file uses: the WSxM row with amplitudes of 2 µm expects -1000 to
    // 1000.
    double min_x, max_x, min_y, max_y;
    std::vector<PlaneExpect> planes;
    std::vector<Probe> probes;
    // The rows fit a weight of 1 + x + 3y for each sample, the same in every plane. For
    // HamburgArbitraryUnits that is 1*1 + 2*2 + 3*4 + 4*5 = 37. It catches mirrored or swapped
    // lines that a plain sum would miss, but samples of equal weight, such as (3, 0) and (0, 1),
    // can trade places unnoticed; the probes help there.
    double checksum;   // of all planes together
    double tolerance;  // of a probe; ten times this for the checksum
};

// Must stay in this namespace for GoogleTest to find it; a failing row is then shown by its label
// and not by its whole content.
inline void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.label; }

// The samples follow the header directly, so they start wherever wsxmHeader ends. The stated
// length is a separate argument, which lets a row state 0.
inline std::string wsxm(const std::vector<Section>& sections, long stated, const std::string& samples, long pad_to = 0)
{
    return wsxmHeader(sections, stated, pad_to) + samples;
}


// Builds the whole table anew on each call. Probes are in grid coordinates with y = 0 at the
// bottom, so they also pin down each family's line order: SPIP and Netpbm rows expect the first
// stored line at the highest y, RHK and WSxM rows at y = 0, and WSxM lines run from the highest x
// down.
inline std::vector<ReaderCase> readerCases()
{
    // Shared by the two 16-bit WSxM rows. The counts run from -100 to 300, and that range of 400
    // is spread over the "Z Amplitude": 10 nm makes a count worth 0.025 nm, so 300 becomes 7.5.
    const std::vector<int16_t> kWsxmRaw = {-100, 0, 100, 200, 300, -100, 0, 0, 50};
    return {
        {"TopoRelease4Micrometres", "topo-r4.tpo", topoRelease4(), "Topo", 3, 2, 0, 2500, 0, 1500,
         {{"topo-r4.tpo", "nm", 1.0, false}},
         {{0, 2, 1, 355.35}, {0, 0, 1, -300.0}, {0, 0, 0, -299.99}, {0, 2, 0, -299.97}},
         -2362.76016, 1e-3},
        {"TopoRelease5TwoLayers", "s1", topoRelease5TwoLayers(), "Topo", 3, 2, -10, 10, 0, 5,
         {{"s1", "nA", 1.0, false}, {"s12", "nA", 1.0, false}},
         {{0, 0, 1, 1.0}, {0, 2, 0, 3.5}, {1, 0, 1, 6.0}, {1, 2, 0, 8.5}},
         190.0, 1e-9},
        {"TopoRelease301", "old.tpo", topoRelease301(), "Topo", 2, 2, 0, 4, 0, 4,
         {{"old.tpo", "V", 1.0, false}},
         {{0, 0, 1, 1.0}, {0, 1, 0, 4.0}},
         25.0, 1e-9},
        {"Nanoscope41", "scan41.001", nanoscope41(), "Nanoscope", 4, 3, 0, 500, 0, 500,
         {{"scan41.001", "nm", 1.0, false}},
         {{0, 0, 0, -10.0}, {0, 1, 1, 0.0}, {0, 3, 2, 12.0}},
         288.0, 1e-6},
        {"Nanoscope43TwoLayers", "scan43.002", nanoscope43TwoLayers(), "Nanoscope", 3, 2, 0, 2000, 0, 1000,
         {{"scan43.002", "nm", 1.0, false}, {"scan43.002 layer 2", "nm?", 400.0, false}},
         {{0, 0, 0, -3.0}, {0, 2, 1, 2.0}, {1, 2, 1, 0.5}},
         14.0000001, 1e-5},
        {"NanoscopeFourByteLayer", "wide.003", nanoscopeWideSamples(), "Nanoscope", 3, 2, 0, 2000, 0, 1000,
         {{"wide.003", "nm", 1.0, false}, {"wide.003 layer 2", "nA", 40.0, false}},
         {{0, 0, 0, 1.0}, {0, 2, 0, -1.0}, {0, 2, 1, 21474.83647}, {1, 1, 0, 1.0}, {1, 2, 1, 5.0}},
         128936.015625, 1e-2},
        // Version 9.70: 4-byte storage whatever "Bytes/pixel" says, which only
        // fixes the full range (2^32, 2^16, 2^32); the modulus stays in Arb; the
        // aspect ratio 0.5 of 4 scan lines gives 2 lines half the scan height.
        {"Nanoscope970FourByteStorage", "peakforce.spm", nanoscope970(), "Nanoscope", 3, 2, 0, 300, 0, 150,
         {{"peakforce.spm", "nm", 1.0, false},
          {"peakforce.spm layer 2", "V", 120.0, false},
          {"peakforce.spm layer 3", "Arb", 30.0 / 1024, false}},
         {{0, 0, 0, 0.42}, {0, 0, 1, -0.42}, {1, 0, 0, 0.0625}, {1, 2, 0, 0.1875}, {2, 0, 0, 1024.0}, {2, 1, 0, 512.0}},
         2052.8269175338746, 1e-5},
        {"NanoscopeTextColumns", "text.004", nanoscopeText(), "Nanoscope text", 3, 2, 0, 300, 0, 200,
         {{"text.004", "nm", 1.0, false}},
         {{0, 0, 0, -3.0}, {0, 0, 1, 1.0}, {0, 1, 0, -2.0}, {0, 1, 1, 2.0}, {0, 2, 0, -1.0}},
         4.0, 1e-5},
        {"NanoscopeType7", "raw.dat", type7File(2, {16384, -16384, 32767, 0}, "pad!"),
         "Nanoscope without header", 2, 2, -10, 10, -10, 10,
         {{"raw.dat", "nm", 1.0, true}},
         {{0, 0, 0, 5.0}, {0, 0, 1, -5.0}, {0, 1, 0, 9.99969482421875}, {0, 1, 1, 0.0}},
         4.9993896484375, 1e-9},
        {"HamburgHeights", "image5", hamburgFile(hamburgHeader(), 512, samplesLE({16384, -16384, 0, 8192})), "Hamburg",
         2, 2, -400, 600, -550, 450,
         {{"image5", "nm", 1.0, false}},
         {{0, 0, 0, 200.0}, {0, 1, 0, -200.0}, {0, 1, 1, 100.0}},
         300.0, 1e-9},
        {"HamburgCurrent", "image6", hamburgFile(hamburgHeader(), 512, samplesLE({32767, 0, -32768, 16384})), "Hamburg",
         2, 2, -400, 600, -550, 450,
         {{"image6", "nA", 100.0 / (32767 * 0.00030517578125 + 10.0), false}},
         {{0, 0, 0, 32767 * 0.00030517578125}, {0, 0, 1, -10.0}, {0, 1, 1, 5.0}},
         -5.00030517578125, 1e-6},
        {"HamburgArbitraryUnits", "image7", hamburgFile(hamburgHeader(), 512, samplesLE({1, 2, 3, 4})), "Hamburg",
         2, 2, -400, 600, -550, 450,
         {{"image7", "AU", 100.0 / 3.0, false}},
         {{0, 1, 0, 2.0}, {0, 0, 1, 3.0}},
         37.0, 1e-9},
        // Gwyddion's first row is the top one; the channel is /3/data.
        {"GwyddionEveryComponentType", "every-type.gwy",
         gwy::file(gwy::everyOtherType() + gwy::channel(3, gwy::Field(), "Height")), "Gwyddion", 2, 2, 0.5, 1.5, 0.5, 1.5,
         {{"Height", "nm", 1.0, false}},
         {{0, 0, 1, 1.0}, {0, 1, 1, 2.0}, {0, 0, 0, 3.0}, {0, 1, 0, 4.0}},
         25.0, 1e-5},
        // Scanned upwards: the first line is y = 0, the backward one mirrored.
        {"NanonisUpTwoChannels", "up-two-channels.sxm", sxm::file(sxm::twoChannels(), sxm::counting(18)), "Nanonis SXM",
         3, 2, 9, 11, -20.5, -19.5,
         {{"Z forward", "nm", 1.0, false}, {"Z backward", "nm", 1.0, false}, {"Current forward", "A", 4e7, false}},
         {{0, 2, 0, 3.0}, {0, 0, 1, 4.0}, {1, 0, 0, 9.0}, {1, 2, 1, 10.0}},
         300.0, 1e-5},
        {"SpipSquareMostSignificantFirst", "square.bcr", ([&] {
         std::vector<int16_t> s;
         // Counts from -300 to 500, halved by bit2nm. The first, -300, lands at (0, 2) as -150,
         // the middle one, 100, at (1, 1) as 50, and the last at (2, 0) as 250.
         for (int k = 0; k < 9; ++k) s.push_back(static_cast<int16_t>(100 * k - 300));
         // The offsets are the lower edges: x runs from 100 to 100 + 500, y from -50 to -50 + 300.
         // Unequal lengths and offsets keep a mix-up of the axes from passing.
         return spipFile("xpixels = 3\nypixels = 3\nxlength = 500\nylength = 300\nxoffset = 100\n"
                         "yoffset = -50\nbit2nm = 0.5\n",
                         s, false);
     })(), "SPIP", 3, 3, 100, 600, -50, 250,
         {{"square.bcr", "nm", 1.0, true}},
         {{0, 0, 2, -150}, {0, 2, 0, 250}, {0, 1, 1, 50}},
         -150, 1e-4},
        {"SpipIntelModeNoBit2nm", "intel.bcr", ([&] {
         // With no bit2nm a count is worth 1 nm. The two ends of the 16-bit range show that the
         // sign is kept, and 1 would read as 256 if the bytes were swapped.
         return spipFile("xpixels = 2\nypixels = 2\nxlength = 10\nylength = 10\nintelmode = 1\n"
                         "xoffset = 0\nyoffset = 0\n",
                         {-32768, 32767, 1, -1}, true);
     })(), "SPIP", 2, 2, 0, 10, 0, 10,
         {{"intel.bcr", "nm", 1.0, true}},
         {{0, 0, 1, -32768}, {0, 1, 1, 32767}, {0, 1, 0, -1}},
         32762, 1e-4},
        {"SpipNonSquareTopRowFirst", "wide.bcr", ([&] {
         std::vector<int16_t> s;
         // The eight samples fill two lines of four: 0 to 30 go to y = 1 and 40 to 70 to y = 0.
         // With unequal sides, exchanged line and column counts would misplace them.
         for (int k = 0; k < 8; ++k) s.push_back(static_cast<int16_t>(10 * k));
         return spipFile("xpixels = 4\nypixels = 2\nxlength = 40\nylength = 20\nxoffset = 0\nyoffset = 0\n",
                         s, false);
     })(), "SPIP", 4, 2, 0, 40, 0, 20,
         {{"wide.bcr", "nm", 1.0, true}},
         {{0, 0, 1, 0}, {0, 3, 1, 30}, {0, 0, 0, 40}, {0, 3, 0, 70}},
         980, 1e-4},
        {"SpipEmptyValuesAndComments", "empty-offsets.bcr", ([&] {
         // The comment lines contain " = " and must still not be taken for keys. The empty offsets
         // leave the grid's minimum at -1, so a length of 2 ends at 1, and the blank lines at the
         // end must not shift the first sample.
         return spipFile("% a comment = 1\n# another = x\nxpixels = 2\nypixels = 2\ncurrent = \nxlength = 2\n"
                         "ylength = 2\nxoffset = \nyoffset = \n\n\n",
                         {1, 2, 3, 4}, false);
     })(), "SPIP", 2, 2, -1, 1, -1, 1,
         {{"empty-offsets.bcr", "nm", 1.0, true}},
         {{0, 0, 1, 1}, {0, 1, 0, 4}},
         25, 1e-4},
        {"SpipKeysInOtherSpellingIgnored", "odd-keys.bcr", ([&] {
         // The key with two spaces before its "=" and the one in capitals must not count, so the
         // lattice is 2 wide, not 9. Any intelmode other than 1 is tried with 7: the samples are
         // stored as in the intelmode = 1 row, and 5 must not read as 5 * 256 = 1280.
         return spipFile("xpixels  = 9\nXPIXELS = 9\nxpixels = 2\nypixels = 2\nintelmode = 7\n"
                         "xoffset = 0\nyoffset = 0\nxlength = 1\nylength = 1\n",
                         {5, 6, 7, 8}, true);
     })(), "SPIP", 2, 2, 0, 1, 0, 1,
         {{"odd-keys.bcr", "nm", 1.0, true}},
         {{0, 0, 1, 5}, {0, 1, 0, 8}},
         73, 1e-4},
        {"RhkOffsetAndPixelScale", "scan.txt", ([&] {
         // The Z offset is added to every number, and a pixel scale of 1000 is a factor of 1: 2
         // becomes 7 and -3 becomes 2. The second line of text is y = 1, where 10 becomes 15.
         return rhkFile("page size 3 by 2\npage dimensions 30.0 by 20.0\nZ offset 5 pixel scale 1000\n",
                        "2 -3 4\n10 0 -1\n");
     })(), "RHK text", 3, 2, 0, 30, 0, 20,
         {{"scan.txt", "nm", 1.0, false}},
         {{0, 0, 0, 7}, {0, 1, 0, 2}, {0, 0, 1, 15}, {0, 2, 1, 4}},
         147, 1e-4},
        {"RhkCommaAndSemicolonSeparators", "commas.txt", ([&] {
         // Commas, semicolons and spaces all part numbers, and " , " must count as one separator,
         // or -4 would not be the fourth sample. The pixel scale 500 halves the values, so -4
         // becomes -2 at (1, 1).
         return rhkFile("page size 2 by 2\npage dimensions 4 by 4\nZ offset 0 pixel scale 500\n", "1,2;3 , -4\n");
     })(), "RHK text", 2, 2, 0, 4, 0, 4,
         {{"commas.txt", "nm", 1.0, false}},
         {{0, 0, 0, 0.5}, {0, 1, 1, -2}},
         -1.5, 1e-4},
        {"WsxmShortMicrometreExtents", "short.top", ([&] {
         // The micro sign is the single Latin-1 byte 0xB5; the hex escape ends there because "m"
         // is no hex digit. An amplitude of 2 µm is centred on 0, hence -1000 to 1000 nm.
         return wsxm({{"Control", {{"X Amplitude", "2 \xB5m"}, {"Y Amplitude", "2 \xB5m"}}},
                      {"General Info",
                       {{"Image Data Type", "short"}, {"Number of columns", "3"}, {"Number of rows", "3"},
                        {"Z Amplitude", "10 nm"}}}},
                     900, le16Samples(kWsxmRaw));
     })(), "Nanotec WSxM", 3, 3, -1000, 1000, -1000, 1000,
         {{"short.top", "nm", 1.0, false}},
         {{0, 2, 0, -2.5}, {0, 0, 0, 2.5}, {0, 2, 1, 5}, {0, 1, 1, 7.5}},
         61.25, 1e-4},
        {"WsxmShortAngstromHeights", "angstrom.top", ([&] {
         // No "Image Data Type" here, and the samples must still read as 16-bit. Ten ångströms are
         // 1 nm, so a count is worth 1 / 400 nm and 300 becomes 0.75; the 5000 ångström sides
         // become -250 to 250 nm.
         return wsxm({{"Control", {{"X Amplitude", "5000 \xC5"}, {"Y Amplitude", "5000 \xC5"}}},
                      {"General Info",
                       {{"Number of columns", "3"}, {"Number of rows", "3"}, {"Z Amplitude", "10 \xC5"}}}},
                     700, le16Samples(kWsxmRaw));
     })(), "Nanotec WSxM", 3, 3, -250, 250, -250, 250,
         {{"angstrom.top", "nm", 1.0, false}},
         {{0, 1, 1, 0.75}, {0, 2, 1, 0.5}, {0, 2, 0, -0.25}},
         6.125, 1e-4},
        {"WsxmDoubleAtComputedOffset", "computed.stp", ([&] {
         std::string samples;
         // Doubles are heights already and are not spread over the 3 nm amplitude: 1.5 stays 1.5.
         // It is the first sample stored and so lands at (2, 0), while -6.25, the last, lands at
         // (0, 1).
         for (double d : {1.5, -2.0, 3.0, 4.0, 5.0, -6.25}) putF64(samples, d);
         // The length passed as stated is 0, so the reader cannot take the start of the samples
         // from it.
         return wsxm({{"Control", {{"X Amplitude", "100 nm"}, {"Y Amplitude", "100 nm"}}},
                      {"General Info",
                       {{"Image Data Type", "double"}, {"Number of columns", "3"}, {"Number of rows", "2"},
                        {"Z Amplitude", "3 nm"}}}},
                     0, samples, 283);
     })(), "Nanotec WSxM", 3, 2, -50, 50, -50, 50,
         {{"computed.stp", "nm", 1.0, false}},
         {{0, 2, 0, 1.5}, {0, 0, 0, 3}, {0, 0, 1, -6.25}},
         27.5, 1e-4},
        {"WsxmFloatMicrometreHeights", "float.top", ([&] {
         std::string samples;
         // Floats are heights in the unit of "Z Amplitude", here µm, so 0.001 becomes 1 nm. The
         // amplitude's number does not stretch them.
         for (float f : {0.001f, 0.002f, -0.001f, 0.0f}) putF32(samples, f);
         return wsxm({{"Control", {{"X Amplitude", "10 nm"}, {"Y Amplitude", "10 nm"}}},
                      {"General Info",
                       {{"Image Data Type", "float"}, {"Number of columns", "2"}, {"Number of rows", "2"},
                        {"Z Amplitude", "1 \xB5m"}}}},
                     600, samples);
     })(), "Nanotec WSxM", 2, 2, -5, 5, -5, 5,
         {{"float.top", "nm", 1.0, false}},
         {{0, 1, 0, 1}, {0, 0, 0, 2}, {0, 1, 1, -1}},
         -1, 1e-4},
        {"WsxmInt32SpreadOverZAmplitude", "int.top", ([&] {
         std::string samples;
         // Integers are counts like the 16-bit ones: 0 to 1000000 covers 4 nm, so 500000 gives 2
         // at (1, 1).
         for (uint32_t v : {0u, 1000000u, 500000u, 250000u}) putLE32(samples, v);
         return wsxm({{"Control", {{"X Amplitude", "10 nm"}, {"Y Amplitude", "10 nm"}}},
                      {"General Info",
                       {{"Image Data Type", "int"}, {"Number of columns", "2"}, {"Number of rows", "2"},
                        {"Z Amplitude", "4 nm"}}}},
                     600, samples);
     })(), "Nanotec WSxM", 2, 2, -5, 5, -5, 5,
         {{"int.top", "nm", 1.0, false}},
         {{0, 1, 0, 0}, {0, 0, 0, 4}, {0, 1, 1, 2}},
         18, 1e-4},
        {"StmImageBinaryHeader", "old.stm", ([&] { return stmImageFile(2, 2, 20.0f, 1000.0f, 600.0f, {0, 10, 20, 40}); })(), "Nanotec STM_IMG", 2, 2, -50, 50, -30, 30,
         {{"old.stm", "nm", 1.0, false}},
         {{0, 1, 0, 0}, {0, 0, 0, 0.5}, {0, 0, 1, 2}},
         13.5, 1e-4},
        {"Pgm16BitGrey", "grey.pgm", ([&] { return netpbm16(3, 2, 1, {0, 1, 32768, 65535, 256, 512}); })(), "raster image", 3, 2, -1, 1, -1, 1,
         {{"grey.pgm", "nm", 1.0, false}},
         {{0, 0, 1, 0}, {0, 1, 1, 0.00390625}, {0, 2, 1, 128}, {0, 0, 0, 255.99609375}},
         1032.015625, 1e-4},
        {"Ppm16BitRedChannel", "colour.ppm", ([&] {
         // Three numbers a pixel, of which only the first is kept, divided by 256. The second
         // pixel has red 0 and green 65535, so reading the wrong channel would give nearly 256 at
         // (1, 1) instead of 0.
         return netpbm16(2, 2, 3, {32768, 0, 0, 0, 65535, 0, 65535, 65535, 65535, 256, 9, 9});
     })(), "raster image", 2, 2, -1, 1, -1, 1,
         {{"colour.ppm", "nm", 1.0, false}},
         {{0, 0, 1, 128}, {0, 1, 1, 0}, {0, 0, 0, 255.99609375}, {0, 1, 0, 1}},
         769.99609375, 1e-4},
    };
}

}  // namespace readercases

#endif
// clang-format on
