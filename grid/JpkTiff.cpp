// JPK image files (.jpk, .jpk-qi-image): classic TIFFs of either byte order.
//
// Recognised by the grid lengths in the first directory (private tags 0x8042
// and 0x8043, positive doubles, metres). That directory is a colour thumbnail
// and holds the scan's global tags; every later directory whose page is 16- or
// 32-bit integer grey and names its channel (0x8050) is one channel. A
// channel's stored integers become values through its default calibration
// slot (0x8081 names it; slot s holds its name at 0x8090 + 0x30 s, its unit,
// scaling type, multiplier and offset at +0x12 .. +0x15): value = raw *
// multiplier + offset, already composed from the raw counts. Lengths in metres
// become nm. The first stored row is the bottom of the image (y = 0), x runs
// from the left, unless Grid-Reflect (0x8045) is set, which turns the rows over.
// Extents: Grid-x0/y0 (0x8040/0x8041) to x0/y0 plus the grid lengths, in nm.
#include "JpkTiff.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "BCGrid.h"
#include "ReaderKit.h"
#include "TiffDirectory.h"

namespace {

const char kRead[] = "readJpkTiff(): ";

enum JpkTag : uint16_t {
    kGridX0 = 0x8040,
    kGridY0 = 0x8041,
    kGridULength = 0x8042,
    kGridVLength = 0x8043,
    kGridReflect = 0x8045,
    kChannelName = 0x8050,
    kRetrace = 0x8051,
    kChannelTitle = 0x8052,
    kSlotCount = 0x8080,
    kDefaultSlot = 0x8081,
    kFirstSlot = 0x8090,
};
constexpr uint16_t kSlotStride = 0x30;
enum SlotField : uint16_t {
    kSlotName = 0x00,
    kSlotUnit = 0x12,
    kSlotScaling = 0x13,
    kSlotMultiplier = 0x14,
    kSlotOffset = 0x15
};

// True when the first directory holds both grid lengths (whatever their values).
bool hasGridLengths(const tiff::File& file)
{
    return !file.directories().empty() && tiff::File::find(file.directories().front(), kGridULength) != nullptr &&
           tiff::File::find(file.directories().front(), kGridVLength) != nullptr;
}

// The two grid lengths, in metres; false when either is not a positive number.
bool gridLengths(const tiff::File& file, double& u, double& v)
{
    const tiff::Directory& first = file.directories().front();
    return file.number(first, kGridULength, u) && file.number(first, kGridVLength, v) && std::isfinite(u) &&
           std::isfinite(v) && u > 0.0 && v > 0.0;
}

struct Scaling {
    double multiplier = 1.0;
    double offset = 0.0;
    std::string units;
};

// The default slot's linear scaling; raw counts (no units) when the channel
// has none or its default slot does not scale.
Scaling defaultScaling(const tiff::File& file, const tiff::Directory& channel)
{
    Scaling scaling;
    long long slots = 0;
    const std::string wanted = file.text(channel, kDefaultSlot);
    if (!file.integer(channel, kSlotCount, slots) || wanted.empty()) return scaling;
    const long long last_slot = (0xFFFF - kFirstSlot) / kSlotStride;
    for (long long s = 0; s < slots && s <= last_slot; ++s) {
        const uint16_t base = static_cast<uint16_t>(kFirstSlot + kSlotStride * s);
        if (file.text(channel, base + kSlotName) != wanted) continue;
        double multiplier, offset = 0.0;
        if (file.text(channel, base + kSlotScaling) != "LinearScaling" ||
            !file.number(channel, base + kSlotMultiplier, multiplier) || !std::isfinite(multiplier))
            return scaling;
        file.number(channel, base + kSlotOffset, offset);
        scaling.multiplier = multiplier;
        scaling.offset = std::isfinite(offset) ? offset : 0.0;
        scaling.units = file.text(channel, base + kSlotUnit);
        return scaling;
    }
    return scaling;
}

}  // namespace

bool isJpkTiff(const unsigned char* data, std::size_t size)
{
    tiff::File file;
    return file.parse(data, size) && hasGridLengths(file);
}

int readJpkTiff(BCGrid& grid, const unsigned char* data, std::size_t size, const char* name)
{
    tiff::File file;
    if (!file.parseClaimed(data, size, hasGridLengths, grid.messages(), kRead, name, "JPK image")) return -1;
    double u, v;
    if (!gridLengths(file, u, v)) {
        grid.messages().say("%s%s has no positive scan lengths\n", kRead, name);
        return -1;
    }
    const tiff::Directory& global = file.directories().front();
    double x0 = 0.0, y0 = 0.0;
    long long reflect = 0;
    file.number(global, kGridX0, x0);
    file.number(global, kGridY0, y0);
    file.integer(global, kGridReflect, reflect);

    int channels = 0;
    for (std::size_t d = 1; d < file.directories().size(); ++d) {
        const tiff::Directory& channel = file.directories()[d];
        tiff::Page page;
        const std::string id = file.text(channel, kChannelName);
        if (id.empty() || !file.page(channel, page) || page.bits < 16 || page.format == 3) continue;
        if (channels == 0) {
            grid.min_x = std::isfinite(x0) ? x0 * 1e9 : 0.0;
            grid.min_y = std::isfinite(y0) ? y0 * 1e9 : 0.0;
            grid.max_x = grid.min_x + u * 1e9;
            grid.max_y = grid.min_y + v * 1e9;
            if (grid.setGridSize(static_cast<int>(page.width), static_cast<int>(page.height)) != 0) return -1;
        } else if (page.width != grid.num_x || page.height != grid.num_y) {
            grid.messages().say("%schannel %s is %ld x %ld, not %d x %d like the first; left out\n", kRead, id.c_str(),
                           page.width, page.height, grid.num_x, grid.num_y);
            continue;
        }
        Scaling scaling = defaultScaling(file, channel);
        double factor = scaling.multiplier;
        if (scaling.units == "m") {
            factor *= 1e9;
            scaling.offset *= 1e9;
            scaling.units = "nm";
        }
        std::string title = file.text(channel, kChannelTitle);
        if (title.empty()) title = id;
        long long retrace = 0;
        if (file.integer(channel, kRetrace, retrace) && retrace != 0) title += " (retrace)";

        BCPlane* plane = grid.addNewPlane(grid.findUniquePlaneName(title), scaling.units, 0);
        readerkit::RangeTracker range{*plane};
        const bool is_signed = page.format == 2;
        std::vector<float> samples(static_cast<std::size_t>(page.width));
        for (long row = 0; row < page.height; ++row) {
            const int y = static_cast<int>(reflect != 0 ? page.height - 1 - row : row);
            const unsigned char* p = page.rows[static_cast<std::size_t>(row)];
            for (long x = 0; x < page.width; ++x) {
                double raw;
                if (page.bits == 16) {
                    const uint16_t bits = file.u16(p + 2 * x);
                    raw = is_signed ? static_cast<double>(static_cast<int16_t>(bits)) : static_cast<double>(bits);
                } else {
                    const uint32_t bits = file.u32(p + 4 * x);
                    raw = is_signed ? static_cast<double>(static_cast<int32_t>(bits)) : static_cast<double>(bits);
                }
                const double value = raw * factor + scaling.offset;
                samples[static_cast<std::size_t>(x)] = static_cast<float>(value);
                if (std::isfinite(value)) range.add(value);
            }
            plane->setRow(0, y, samples.data(), static_cast<int>(page.width));
        }
        readerkit::finishVendorRange(*plane);
        ++channels;
    }
    if (channels == 0) {
        grid.messages().say("%s%s holds no channel it can read\n", kRead, name);
        return -1;
    }
    return 0;
}
