// NT-MDT .mdt files.
//
// Magic 01 B0 93 FF; little-endian throughout. A 33-byte file header (bytes
// 4-7: file size - 33, bytes 12-13: index of the last frame), then frames back
// to back, each with a 22-byte header (u32 size including it, u16 type, ...,
// u16 variable size at 20). Images are classic scanned frames (type 0) and MDA
// frames (type 106) of two dimensions and one measurand; text, curves,
// palettes and spectroscopy frames are skipped. Samples: n0 per row (x, the
// first dimension, fastest), rows along y; stored row 0 is y = 0 (the bottom,
// as classic frames are read elsewhere; the other readers of MDA frames
// disagree on that edge). Extents are node centres from 0: the pixel is the
// axis step, so max = step x (n - 1); the MDA axes' bias is the stage
// position and is left out. Values: MDA bias + scale x raw in the measurand's
// unit; classic z offset + z step x raw, scaled by the unit code's power of ten.
#include "Mdt.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "BCGrid.h"
#include "ReaderKit.h"

namespace {

// Walks the frames of a file held in memory, turns each image frame into an Image record, and
// writes the matching records as planes of one grid. Two frame readers, one per image format,
// share the bounded ReaderKit cursor and report damage through a short reason, so one bad frame
// costs that frame alone. The records hold pointers into the caller's bytes, not copies, so those
// bytes must stay in place until the planes are written. Decoding to numbers waits until a leading
// image has fixed the lattice and the grid has been sized.
const char kRead[] = "readMdtFile(): ";
constexpr std::size_t kFileHeader = 33;
constexpr std::size_t kFrameHeader = 22;
constexpr std::size_t kMaxFrames = 1 << 16;

enum FrameType { kScanned = 0, kMda = 106 };

// What both frame readers hand to readMdtFile(). Samples stay raw in the file's bytes; type tells
// cellBytes() and cellAt() how to step through and decode them. A null samples pointer marks a
// frame that is no image, so a reader sets it after its last check that can fail.
struct Image {
    std::string title;
    std::string units;  // "nm" for lengths
    int nx = 0, ny = 0;
    double pixel_x = 0.0, pixel_y = 0.0;  // nm, 0 when not a length
    double bias = 0.0, scale = 1.0;       // value = bias + scale x raw, in units
    int type = 0;                         // MDA data type code; 0 for classic int16
    const unsigned char* samples = nullptr;
};

// Classic unit codes: a length's nanometres, or the unit's name.
struct UnitCode {
    int code;
    // Zero marks a unit that is not a length. Multiplying an axis step by it gives a pixel of 0,
    // which later leaves the grid uncalibrated.
    double nanometres;
    const char* name;
};
// Codes -5 to 0 are lengths, scaled to nanometres: a step of 2 with code -2 (um) becomes 2000 nm.
// "A" stands twice, at code 0 as a length of 0.1 nm and at code 20 as a plain unit name, so look
// units up by code and not by name.
const UnitCode kUnitCodes[] = {
    {-5, 1e9, "m"},    {-4, 1e7, "cm"},   {-3, 1e6, "mm"},   {-2, 1e3, "um"},   {-1, 1.0, "nm"},   {0, 0.1, "A"},
    {-10, 0, "1/cm"},  {1, 0, "nA"},      {2, 0, "V"},       {3, 0, ""},        {4, 0, "kHz"},     {5, 0, "deg"},
    {6, 0, "%"},       {7, 0, "C"},       {8, 0, "V"},       {9, 0, "s"},       {10, 0, "ms"},     {11, 0, "us"},
    {12, 0, "ns"},     {13, 0, "counts"}, {14, 0, "px"},     {20, 0, "A"},      {21, 0, "mA"},     {22, 0, "uA"},
    {23, 0, "nA"},     {24, 0, "pA"},     {25, 0, "V"},      {26, 0, "mV"},     {27, 0, "uV"},     {28, 0, "nV"},
    {29, 0, "pV"},     {30, 0, "N"},      {31, 0, "mN"},     {32, 0, "uN"},     {33, 0, "nN"},     {34, 0, "pN"},
    {1170, 0, "Hz"},
};

const UnitCode* unitOf(int code)
{
    for (const UnitCode& u : kUnitCodes)
        if (u.code == code) return &u;
    // Null for an unlisted code is no error: the callers then treat an axis as uncalibrated and
    // leave a value without a unit.
    return nullptr;
}

// Bytes per sample for an MDA type code. For the integers the code's magnitude is the width and a
// minus sign means signed; the two large negative codes are 4- and 8-byte floats. 0 means
// unsupported, and readMdaFrame() rejects the frame on it. A type added here needs its case in
// cellAt() too.
std::size_t cellBytes(int type)
{
    switch (type) {
        case -1:
        case 1:
            return 1;
        case -2:
        case 2:
            return 2;
        case -4:
        case 4:
        case -5892:
            return 4;
        case -8:
        case 8:
        case -13320:
            return 8;
        default:
            return 0;
    }
}

// Decodes one little-endian sample. The type must be one that cellBytes() accepts, because the
// default branch reads eight bytes as a double whatever the code. 64-bit integers beyond 2^53 are
// rounded on the way to double.
double cellAt(const unsigned char* p, int type)
{
    switch (type) {
        case -1:
            return static_cast<int8_t>(*p);
        case 1:
            return *p;
        case -2:
            return readerkit::getI16LE(p);
        case 2:
            return readerkit::getU16LE(p);
        case -4:
            return readerkit::getI32LE(p);
        case 4:
            return readerkit::getU32LE(p);
        case -8:
            return static_cast<double>(static_cast<int64_t>(readerkit::getU64LE(p)));
        case 8:
            return static_cast<double>(readerkit::getU64LE(p));
        case -5892:
            return readerkit::getF32LE(p);
        default:
            return readerkit::getF64LE(p);
    }
}

// One axis or the measurand of an MDA frame. Both index bounds are inclusive, so 0 to 255 means
// 256 samples. The type is used for the measurand, the scale for all three.
struct Calibration {
    std::string name, unit;
    double bias = 0.0, scale = 0.0;
    uint64_t min_index = 0, max_index = 0;
    int32_t type = 0;
};

// One calibration record at the cursor; the cursor moves to the next.
bool readCalibration(readerkit::ByteCursor& at, Calibration& c)
{
    // The record's two lengths are measured from different points: total from this position,
    // length from behind the first two 32-bit fields. Both jumps below therefore need the start.
    const std::size_t start = at.position();
    uint32_t total = 0, length = 0, name = 0, comment = 0, unit = 0, author = 0;
    uint64_t si = 0;
    double accuracy = 0.0;
    if (!at.u32le(total) || !at.u32le(length) || !at.u32le(name) || !at.u32le(comment) || !at.u32le(unit) ||
        !at.u64le(si) || !at.f64le(accuracy) || !at.skip(8) || !at.f64le(c.bias) || !at.f64le(c.scale) ||
        !at.u64le(c.min_index) || !at.u64le(c.max_index))
        return false;
    uint32_t type = 0;
    if (!at.u32le(type) || !at.u32le(author)) return false;
    c.type = static_cast<int32_t>(type);
    // The texts begin 8 + length bytes into the record, however many fixed fields were read above.
    // With length 80 they start at byte 88, and a total below 88 is refused.
    if (total < length + 8 || !at.seek(start + 8 + length)) return false;
    // Name and comment lie back to back and are taken as one piece, of which the first part is
    // kept. That leaves the cursor at the unit text.
    const unsigned char* text = at.take(std::size_t(name) + comment);
    if (text == nullptr) return false;
    c.name.assign(reinterpret_cast<const char*>(text), name);
    const unsigned char* units = at.take(unit);
    if (units == nullptr) return false;
    c.unit.assign(reinterpret_cast<const char*>(units), unit);
    // Going back to the start and skipping total passes over whatever follows the unit, so the
    // next record is found without knowing this one's tail.
    return at.seek(start) && at.skip(total);
}

// An MDA frame's image, when it is one: false with `why` for a damaged frame,
// true with image.samples null for a frame that is no image.
bool readMdaFrame(const unsigned char* data, std::size_t size, std::size_t frame, std::size_t end, Image& image,
                  std::string& why)
{
    // The cursor ends at the frame's end but counts from the start of the file, so seeks take file
    // offsets and a damaged length cannot lead into the next frame.
    readerkit::ByteCursor at(data, end);
    uint32_t head = 0, total = 0, sizes[8] = {};
    if (!at.seek(frame + kFrameHeader) || !at.u32le(head) || !at.u32le(total) || !at.skip(36)) {
        why = "its MDA header";
        return false;
    }
    for (uint32_t& s : sizes)
        if (!at.u32le(s)) {
            why = "its MDA header";
            return false;
        }
    // The header states its own length, counted from behind the frame header. Seeking by it, not
    // by the fields read so far, lands on the text blocks even when the header is longer.
    if (!at.seek(frame + kFrameHeader + head)) {
        why = "its MDA header";
        return false;
    }
    const unsigned char* name = at.take(sizes[0]);
    // Of the five blocks before the array description the first, the title, is kept. The other
    // four are stepped over by their sizes; widening the sum to size_t keeps it from wrapping at
    // 32 bits.
    if (name == nullptr || !at.skip(std::size_t(sizes[1]) + sizes[2] + sizes[3] + sizes[4])) {
        why = "its MDA blocks";
        return false;
    }
    image.title.assign(reinterpret_cast<const char*>(name), sizes[0]);
    uint32_t length = 0;
    uint64_t cells = 0;
    uint32_t cell_size = 0, dimensions = 0, measurands = 0;
    const std::size_t var = at.position();
    if (!at.skip(4) || !at.u32le(length) || !at.u64le(cells) || !at.u32le(cell_size) || !at.u32le(dimensions) ||
        !at.u32le(measurands) || !at.seek(var + 8 + length)) {
        why = "its array description";
        return false;
    }
    // This test comes before the calibrations because exactly three records are read below: x
    // axis, y axis, then measurand. Leaving with samples null makes the caller pass over the frame
    // without a message.
    if (dimensions != 2 || measurands != 1) return true;  // a curve, a map of spectra, a cube
    Calibration axes[2], value;
    if (!readCalibration(at, axes[0]) || !readCalibration(at, axes[1]) || !readCalibration(at, value)) {
        why = "its calibrations";
        return false;
    }
    for (const Calibration& axis : axes)
        if (axis.max_index < axis.min_index || axis.max_index - axis.min_index >= uint64_t(readerkit::kMaxSide)) {
            why = "an axis of more than " + std::to_string(readerkit::kMaxSide) + " samples";
            return false;
        }
    image.nx = static_cast<int>(axes[0].max_index - axes[0].min_index + 1);
    image.ny = static_cast<int>(axes[1].max_index - axes[1].min_index + 1);
    image.type = value.type;
    const std::size_t bytes = cellBytes(value.type);
    // The cell count must agree with both axes, such as 65536 for 256 x 256, since the plane loop
    // trusts nx and ny to stay inside the samples.
    if (bytes == 0 || cells != uint64_t(image.nx) * uint64_t(image.ny)) {
        why = "a data type or cell count it does not explain";
        return false;
    }
    // sizes[6] is the samples' offset from the start of the file, not of the frame, so the span is
    // checked against the whole file's size.
    const readerkit::Fit fit = readerkit::spanFits(static_cast<long>(sizes[6]), cells, bytes, static_cast<long>(size));
    if (!fit) {
        why = "its samples";
        return false;
    }
    image.samples = data + sizes[6];
    image.bias = value.bias;
    image.scale = value.scale;
    image.units = value.unit;
    const double per_x = readerkit::nanometresPerUnit(axes[0].unit);
    const double per_y = readerkit::nanometresPerUnit(axes[1].unit);
    // The sign of an axis scale is dropped: it affects neither the pixel size nor the order of the
    // samples.
    image.pixel_x = std::fabs(axes[0].scale) * per_x;
    image.pixel_y = std::fabs(axes[1].scale) * per_y;
    return true;
}

// A classic scanned frame's image.
bool readScannedFrame(const unsigned char* data, std::size_t frame, std::size_t end, uint16_t var_size, int number,
                      Image& image, std::string& why)
{
    readerkit::ByteCursor at(data, end);
    float offset[3] = {}, step[3] = {};
    int16_t unit[3] = {};
    // The comma expression stores the reason and then returns false, a pattern repeated in the
    // checks below.
    if (!at.seek(frame + kFrameHeader)) return why = "its scales", false;
    // Three scales open the variable block in the order x, y, z, each an offset, a step and a unit
    // code.
    for (int k = 0; k < 3; ++k)
        if (!at.f32le(offset[k]) || !at.f32le(step[k]) || !at.i16le(unit[k])) return why = "its scales", false;
    uint16_t mode = 0, xres = 0, yres = 0, dots = 0;
    // The frame mode and lattice lie behind the variable block, whose length comes from the frame
    // header. Seeking there passes over the settings that follow the scales.
    if (!at.seek(frame + kFrameHeader + var_size) || !at.u16le(mode) || !at.u16le(xres) || !at.u16le(yres) ||
        !at.u16le(dots))
        return why = "its frame mode", false;
    // A dot list, when present, stands between the lattice and the samples: 14 bytes plus 16 per
    // dot, so 3 dots take 62 bytes. With no dots nothing is skipped.
    if (dots > 0 && !at.skip(14 + 16 * std::size_t(dots))) return why = "its dots", false;
    if (!readerkit::sideInRange(xres, 1) || !readerkit::sideInRange(yres, 1))
        return why = "a lattice of " + std::to_string(xres) + " x " + std::to_string(yres), false;
    if (!at.hasItems(std::size_t(xres) * yres, 2)) return why = "its samples", false;
    image.samples = at.take(std::size_t(xres) * yres * 2);
    image.nx = xres;
    image.ny = yres;
    // Classic samples are signed 16-bit numbers, which is MDA code -2, so both kinds of frame
    // share one decoding path.
    image.type = -2;
    uint32_t title = 0;
    const unsigned char* text = nullptr;
    // The title follows the samples and is optional. A missing, empty, cut or overlong one (4096
    // bytes or more) does not fail the frame, which is then named by its number.
    if (at.u32le(title) && title > 0 && title < 4096) text = at.take(title);
    image.title = text != nullptr ? std::string(reinterpret_cast<const char*>(text), title)
                                  : "frame " + std::to_string(number);
    const UnitCode* xu = unitOf(unit[0]);
    const UnitCode* yu = unitOf(unit[1]);
    const UnitCode* zu = unitOf(unit[2]);
    image.pixel_x = xu != nullptr ? std::fabs(step[0]) * xu->nanometres : 0.0;
    image.pixel_y = yu != nullptr ? std::fabs(step[1]) * yu->nanometres : 0.0;
    // Heights are turned into nanometres here: a z step of 0.5 in um gives a scale of 500. Other
    // units, and unknown codes, keep a factor of 1, because their table entry of 0 would wipe out
    // every value.
    const double z_per = zu != nullptr && zu->nanometres > 0.0 ? zu->nanometres : 1.0;
    image.bias = double(offset[2]) * z_per;
    image.scale = double(step[2]) * z_per;
    image.units = zu == nullptr ? "" : zu->nanometres > 0.0 ? "nm" : zu->name;
    return true;
}

}  // namespace

bool isMdtFile(const unsigned char* data, std::size_t size)
{
    static const unsigned char kMagic[4] = {0x01, 0xB0, 0x93, 0xFF};
    return size >= 4 && memcmp(data, kMagic, 4) == 0;
}

int readMdtFile(BCGrid& grid, const unsigned char* data, std::size_t size, const char* name)
{
    readerkit::Messages& log = grid.messages();
    if (!isMdtFile(data, size)) {
        log.say("%s%s is not an NT-MDT file\n", kRead, name);
        return -1;
    }
    if (size < kFileHeader) {
        log.say("%s%s ends inside its file header\n", kRead, name);
        log.giveCutShort({false, size, kFileHeader});
        return -1;
    }
    // This is an index, not a count: a value of 2 means three frames. The size check above must
    // come first, as it guarantees that bytes 12 and 13 exist.
    const std::size_t last = readerkit::getU16LE(data + 12);
    std::vector<Image> images;
    std::size_t at = kFileHeader;
    for (std::size_t number = 0; number <= last && number < kMaxFrames; ++number) {
        // at never exceeds size, since each frame is checked against the bytes left, so this
        // unsigned subtraction cannot wrap.
        if (size - at < kFrameHeader) {
            log.say("%s%s ends inside frame %zu of %zu; reading the frames before it\n", kRead, name, number + 1,
                    last + 1);
            break;
        }
        const uint32_t frame_size = readerkit::getU32LE(data + at);
        const uint16_t type = readerkit::getU16LE(data + at + 4);
        const uint16_t var_size = readerkit::getU16LE(data + at + 20);
        // The lower bound also guarantees progress: a size of 0 would otherwise read the same
        // frame again. With no usable size the next frame cannot be found, so the loop stops and
        // keeps the images gathered so far.
        if (frame_size < kFrameHeader || frame_size > size - at) {
            log.say("%s%s ends inside frame %zu of %zu; reading the frames before it\n", kRead, name, number + 1,
                    last + 1);
            break;
        }
        const std::size_t end = at + frame_size;
        Image image;
        std::string why;
        bool whole = true;
        if (type == kMda)
            whole = readMdaFrame(data, size, at, end, image, why);
        else if (type == kScanned)
            whole = readScannedFrame(data, at, end, var_size, static_cast<int>(number + 1), image, why);
        if (!whole)
            log.say("%s%s: frame %zu skipped: it holds no sense in %s\n", kRead, name, number + 1, why.c_str());
        else if (image.samples != nullptr)
            images.push_back(image);
        // Skipped and damaged frames advance too, by the size in their header, so the frames
        // behind them are still read.
        at = end;
    }
    if (images.empty()) {
        log.say("%s%s holds no image frame\n", kRead, name);
        log.giveReason("holds no image frame");
        return -1;
    }

    // The first image with a length unit leads; others of its lattice follow.
    const Image* first = &images.front();
    for (const Image& image : images)
        if (image.units == "nm" || readerkit::nanometresPerUnit(image.units) > 0.0) {
            first = &image;
            break;
        }
    // The leader's plane comes first and the rest keep file order. If a 256 x 256 current image
    // precedes a 512 x 512 height image, the height image leads and the current image is left out
    // with a message.
    std::vector<const Image*> order{first};
    for (const Image& image : images) {
        if (&image == first) continue;
        if (image.nx == first->nx && image.ny == first->ny)
            order.push_back(&image);
        else
            log.say("%s%s: frame \"%s\" of %d x %d samples left out (not the lattice of \"%s\")\n", kRead, name,
                    readerkit::printable(image.title).c_str(), image.nx, image.ny,
                    readerkit::printable(first->title).c_str());
    }
    const int nx = first->nx, ny = first->ny;
    // Both axes need a positive, finite pixel. If either fails, both fall back to sample indices,
    // 0 to n - 1. With 256 samples 10 nm apart, max_x is 2550, not 2560.
    grid.calibrated = first->pixel_x > 0.0 && first->pixel_y > 0.0 && std::isfinite(first->pixel_x) &&
                      std::isfinite(first->pixel_y);
    grid.min_x = grid.min_y = 0.0;
    grid.max_x = grid.calibrated ? first->pixel_x * (nx - 1) : nx - 1;
    grid.max_y = grid.calibrated ? first->pixel_y * (ny - 1) : ny - 1;
    if (grid.setGridSize(nx, ny) != 0) return -1;

    std::vector<float> row(static_cast<std::size_t>(nx));
    for (const Image* image : order) {
        const double per = readerkit::nanometresPerUnit(image->units);
        // Classic heights are already in nm and keep a factor of 1. MDA values still carry the
        // file's unit and are converted here, so length planes end up in nm whichever reader
        // supplied them.
        const double factor = per > 0.0 && image->units != "nm" ? per : 1.0;
        const std::string units = per > 0.0 ? "nm" : image->units;
        const std::string title = image->title.empty() ? std::string(name) : readerkit::printable(image->title);
        BCPlane* plane = grid.addNewPlane(grid.findUniquePlaneName(title), units, 0);
        readerkit::RangeTracker range{*plane};
        const std::size_t bytes = cellBytes(image->type);
        // The pointer runs on from row to row without a reset, since the samples are packed with
        // no padding between rows.
        const unsigned char* p = image->samples;
        for (int y = 0; y < ny; ++y) {
            for (int x = 0; x < nx; ++x, p += bytes) {
                const double value = (image->bias + image->scale * cellAt(p, image->type)) * factor;
                row[static_cast<std::size_t>(x)] = static_cast<float>(value);
                // Values that are not finite are stored in the row all the same but kept out of
                // the range, where they would spoil the minimum and maximum.
                if (std::isfinite(value)) range.add(value);
            }
            plane->setRow(0, y, row.data(), nx);
        }
        readerkit::finishVendorRange(*plane);
    }
    return 0;
}
