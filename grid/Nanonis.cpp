// Nanonis scan files (.sxm).
//
// A text header of ":TAG:" lines, each followed by its value lines, from
// ":NANONIS_VERSION:" to ":SCANIT_END:"; the samples start two bytes behind
// the first 0x1A byte of the file (0x1A 0x04). Samples are big-endian 32-bit
// IEEE numbers in their channel's unit; the instruments write big-endian
// whatever SCANIT_TYPE says. For each channel of DATA_INFO come its forward
// image and, when its direction is "both", its backward image, each
// SCAN_PIXELS x by y samples, x fastest, lines in the order they were scanned.
//
// Each image becomes a plane named after its channel and direction ("Z
// forward"). With SCAN_DIR "up" the first line is the bottom one (y = 0),
// otherwise the top one (y = num_y - 1); backward lines were scanned right to
// left and are mirrored. So every image is drawn as the instrument shows it.
// Extents are node centres in nm around SCAN_OFFSET, the centre of the frame
// (pixel size = SCAN_RANGE / SCAN_PIXELS); SCAN_ANGLE, the frame's rotation,
// is kept in the grid's scan_angle, the lattice itself is not turned.
// Channels in "m" hold heights in nm; the others keep their values and unit.
// Samples an interrupted scan never reached (not numbers) are set to the mean
// of their image's scanned samples.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>
#include <string>
#include <vector>

#include "BCGrid.h"
#include "ReaderKit.h"

namespace {

const char* const kNotNanonis = "BCGrid::readNanonisFile: not a Nanonis scan file!\n";
const char* const kMissingTag = "BCGrid::readNanonisFile: no usable :%s: in the header!\n";
const char* const kBadType = "BCGrid::readNanonisFile: samples of type \"%s\" are not supported!\n";
const char* const kBadCounts = "BCGrid::readNanonisFile: Bad sample counts %ld x %ld!\n";
const char* const kBadDirection = "BCGrid::readNanonisFile: channel \"%s\" has an unknown direction \"%s\"!\n";
const char* const kNoChannel = "BCGrid::readNanonisFile: no channel in DATA_INFO!\n";
const char* const kTooShort = "BCGrid::readNanonisFile: File too short for its %ld images of %ld x %ld samples!\n";
const char* const kUnscanned =
    "BCGrid::readNanonisFile: WARNING: %ld samples the scan never reached set to the mean of their image\n";

const char kVersionLine[] = ":NANONIS_VERSION:";
constexpr unsigned char kHeaderEnd = 0x1A;
constexpr unsigned char kDataMark = 0x04;
constexpr double kNanometresPerMetre = 1e9;

// The header as tags with their value lines, in file order.
struct Tag {
    std::string name;
    std::vector<std::string> lines;
};

std::vector<Tag> splitHeader(const char* text, std::size_t length)
{
    std::vector<Tag> tags;
    std::size_t start = 0;
    while (start < length) {
        const char* nl = static_cast<const char*>(memchr(text + start, '\n', length - start));
        std::size_t end = nl != nullptr ? static_cast<std::size_t>(nl - text) : length;
        std::string line(text + start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() >= 2 && line.front() == ':' && line.back() == ':')
            tags.push_back({line.substr(1, line.size() - 2), {}});
        else if (!tags.empty())
            tags.back().lines.push_back(std::move(line));
    }
    return tags;
}

const Tag* findTag(const std::vector<Tag>& tags, const char* name)
{
    for (const Tag& tag : tags)
        if (tag.name == name) return &tag;
    return nullptr;
}

// The first value line of a tag, or "" when it has none.
std::string firstLine(const std::vector<Tag>& tags, const char* name)
{
    const Tag* tag = findTag(tags, name);
    return tag != nullptr && !tag->lines.empty() ? tag->lines.front() : std::string();
}

// Two numbers on the first value line; false when they are not there.
bool pairOf(const std::vector<Tag>& tags, const char* name, double& first, double& second)
{
    const std::string line = firstLine(tags, name);
    const char* after = readerkit::parseDouble(line.c_str(), first);
    return after != nullptr && readerkit::parseDouble(after, second) != nullptr;
}

// Splits at tabs; the leading tab of a DATA_INFO line gives an empty first field.
std::vector<std::string> splitTabs(const std::string& line)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        fields.push_back(line.substr(start, tab - start));
    fields.push_back(line.substr(start));
    return fields;
}

// One stored image: its channel, unit and direction.
struct Image {
    std::string channel;
    std::string unit;
    bool backward;
};

// The images of DATA_INFO in file order; false (reported) on a bad table.
bool listImages(const Tag* info, bool one_direction, std::vector<Image>& images, readerkit::Messages& log)
{
    if (info == nullptr || info->lines.empty()) {
        log.say(kMissingTag, "DATA_INFO");
        return false;
    }
    const std::vector<std::string> columns = splitTabs(info->lines.front());
    std::size_t name_at = columns.size(), unit_at = columns.size(), direction_at = columns.size();
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const std::string column = readerkit::trimmed(columns[i]);
        if (column == "Name") name_at = i;
        if (column == "Unit") unit_at = i;
        if (column == "Direction") direction_at = i;
    }
    if (name_at == columns.size()) {
        log.say(kMissingTag, "DATA_INFO");
        return false;
    }
    for (std::size_t row = 1; row < info->lines.size() && !readerkit::trimmed(info->lines[row]).empty(); ++row) {
        const std::vector<std::string> fields = splitTabs(info->lines[row]);
        auto field = [&](std::size_t at) { return at < fields.size() ? readerkit::trimmed(fields[at]) : std::string(); };
        const std::string channel = field(name_at), unit = field(unit_at);
        const std::string direction = direction_at < columns.size() ? field(direction_at) : "forward";
        if (direction == "both") {
            images.push_back({channel, unit, false});
            if (!one_direction) images.push_back({channel, unit, true});
        } else if (direction == "forward" || direction == "backward") {
            images.push_back({channel, unit, direction == "backward"});
        } else {
            log.say(kBadDirection, channel.c_str(), direction.c_str());
            return false;
        }
    }
    return true;
}

// Node-centre extents in nm of an axis of `range` metres around `centre`;
// false when they are out of range.
bool axisExtents(double centre, double range, long n, double& low, double& high)
{
    const double half_step = range / static_cast<double>(n) / 2;
    low = (centre - range / 2 + half_step) * kNanometresPerMetre;
    high = (centre + range / 2 - half_step) * kNanometresPerMetre;
    return std::isfinite(low) && std::isfinite(high);
}

// Reads one image into a plane; returns the samples the scan never reached
// (set to the mean of the others, or to 0 when there are none).
long readImage(BCPlane& plane, const unsigned char* samples, bool bottom_first, bool backward, double factor)
{
    const int nx = plane.num_x, ny = plane.num_y;
    float* values = plane.values();
    double sum = 0.0;
    long scanned = 0;
    for (int line = 0; line < ny; ++line) {
        const int y = bottom_first ? line : ny - 1 - line;
        for (int i = 0; i < nx; ++i, samples += 4) {
            const int x = backward ? nx - 1 - i : i;
            const float v = static_cast<float>(readerkit::getF32BE(samples) * factor);
            values[plane.index(x, y)] = v;
            if (std::isfinite(v)) {
                sum += v;
                ++scanned;
            }
        }
    }
    const long unscanned = static_cast<long>(nx) * ny - scanned;
    const float fill = scanned > 0 ? static_cast<float>(sum / scanned) : 0.0f;
    readerkit::RangeTracker range{plane};
    for (int y = 0; y < ny; ++y) {
        for (int x = 0; x < nx; ++x) {
            float& v = values[plane.index(x, y)];
            if (!std::isfinite(v)) v = fill;
            range.add(v);
        }
    }
    plane.markWritten(0, 0, nx - 1, ny - 1);
    readerkit::finishVendorRange(plane);
    return unscanned;
}

}  // namespace

int BCGrid::readNanonisData(const unsigned char* data, std::size_t size, const char* name)
{
    const std::size_t version_length = sizeof kVersionLine - 1;
    const void* mark = size > 0 ? memchr(data, kHeaderEnd, size) : nullptr;
    if (size < version_length || memcmp(data, kVersionLine, version_length) != 0 || mark == nullptr) {
        messages().say("%s", kNotNanonis);
        return -1;
    }
    const std::size_t header_length = static_cast<std::size_t>(static_cast<const unsigned char*>(mark) - data);
    if (header_length + 1 >= size || data[header_length + 1] != kDataMark) {
        messages().say("%s", kNotNanonis);
        return -1;
    }
    const std::vector<Tag> tags = splitHeader(reinterpret_cast<const char*>(data), header_length);

    const std::string type = readerkit::trimmed(firstLine(tags, "SCANIT_TYPE"));
    if (!type.empty() && type.compare(0, type.find_first_of(" \t"), "FLOAT") != 0) {
        messages().say(kBadType, type.c_str());
        return -1;
    }
    long nx = 0, ny = 0;
    const std::string pixels = firstLine(tags, "SCAN_PIXELS");
    const char* after = readerkit::parseLong(pixels.c_str(), nx);
    if (after == nullptr || readerkit::parseLong(after, ny) == nullptr) {
        messages().say(kMissingTag, "SCAN_PIXELS");
        return -1;
    }
    long version = 2;
    readerkit::parseLong(firstLine(tags, "NANONIS_VERSION").c_str(), version);
    // Version 1 files give the line count first.
    if (version < 2) std::swap(nx, ny);
    if (!readerkit::sideInRange(nx, 1) || !readerkit::sideInRange(ny, 1)) {
        messages().say(kBadCounts, nx, ny);
        return -1;
    }
    double range_x = 0, range_y = 0, centre_x = 0, centre_y = 0;
    if (!pairOf(tags, "SCAN_OFFSET", centre_x, centre_y) || !std::isfinite(centre_x) || !std::isfinite(centre_y))
        centre_x = centre_y = 0;
    double x0, x1, y0, y1;
    if (!pairOf(tags, "SCAN_RANGE", range_x, range_y) || !(range_x > 0) || !(range_y > 0) ||
        !axisExtents(centre_x, range_x, nx, x0, x1) || !axisExtents(centre_y, range_y, ny, y0, y1)) {
        messages().say(kMissingTag, "SCAN_RANGE");
        return -1;
    }
    double angle = 0;
    if (readerkit::parseDouble(firstLine(tags, "SCAN_ANGLE").c_str(), angle) == nullptr || !std::isfinite(angle))
        angle = 0;
    const bool bottom_first = readerkit::trimmed(firstLine(tags, "SCAN_DIR")) == "up";

    // Slices of a grid measurement are saved with no acquisition time and
    // hold one image per channel whatever DATA_INFO says.
    const bool one_direction =
        readerkit::trimmed(firstLine(tags, "ACQ_TIME")) == "N/A" || firstLine(tags, "SCAN_TIME").find("NaN") != std::string::npos;
    std::vector<Image> images;
    if (!listImages(findTag(tags, "DATA_INFO"), one_direction, images, messages())) return -1;
    if (images.empty()) {
        messages().say("%s", kNoChannel);
        return -1;
    }
    const std::size_t data_start = header_length + 2;
    if (const readerkit::Fit fit = readerkit::spanFits(static_cast<long>(data_start), images.size(),
                                                       static_cast<unsigned long long>(nx) * ny * 4,
                                                       static_cast<long>(size));
        !fit) {
        messages().giveCutShort(fit);
        messages().say(kTooShort, static_cast<long>(images.size()), nx, ny);
        return -1;
    }

    if (setGridSize(static_cast<int>(nx), static_cast<int>(ny)) != 0) return -1;
    min_x = x0, max_x = x1, min_y = y0, max_y = y1;
    scan_angle = angle;
    long unscanned = 0;
    const unsigned char* samples = data + data_start;
    for (const Image& image : images) {
        const bool length = image.unit == "m";
        const std::string plane_name =
            (image.channel.empty() ? std::string(name) : image.channel) + (image.backward ? " backward" : " forward");
        BCPlane* plane = addNewPlane(findUniquePlaneName(plane_name), length ? "nm" : image.unit, 0);
        unscanned += readImage(*plane, samples, bottom_first, image.backward, length ? kNanometresPerMetre : 1.0);
        samples += static_cast<std::size_t>(nx) * ny * 4;
    }
    if (unscanned > 0) messages().say(kUnscanned, unscanned);
    return 0;
}
