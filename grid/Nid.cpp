// Nanosurf .nid files.
//
// Magic: the text line "[DataSet]" at byte 0. An INI-like text header (CR LF
// lines, UTF-8) ends at "#!" at the start of a line; the binary blocks follow
// at once, group after group and within a group by rising channel slot (slots
// are sparse). Each block is Points x Lines little-endian signed integers of
// SaveBits bits, line after line, x fastest. Value = (raw + 2^(bits-1)) / 2^bits
// x Dim2Range + Dim2Min, the maker's scaling. Line 0 is the first acquired:
// with "Scan direction=Up" (every file seen) the bottom, y = 0; with "Down" it
// is put at the top (no such file was seen). Extents are node centres from
// Dim0Min / Dim1Min: the pixel is Range / Points, so max = min + pixel x (n - 1).
// Spectra (Lines = 1) are not images; a file of spectra only is refused.
#include "Nid.h"

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "BCGrid.h"
#include "ReaderKit.h"

namespace {

const char kRead[] = "readNidFile(): ";

using Section = std::map<std::string, std::string>;

// The header's sections by name; `end` is where "#!" starts.
std::map<std::string, Section> parseSections(const char* text, std::size_t end)
{
    std::map<std::string, Section> sections;
    Section* current = nullptr;
    std::size_t at = 0;
    while (at < end) {
        std::size_t stop = at;
        while (stop < end && text[stop] != '\n') ++stop;
        std::string line(text + at, stop - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        at = stop + 1;
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            current = &sections[line.substr(1, line.size() - 2)];
            continue;
        }
        const std::size_t equals = line.find('=');
        if (current != nullptr && equals != std::string::npos) (*current)[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return sections;
}

std::string valueOf(const Section& section, const std::string& key)
{
    const auto found = section.find(key);
    return found == section.end() ? std::string() : found->second;
}

bool numberOf(const Section& section, const std::string& key, double& out)
{
    const std::string text = valueOf(section, key);
    double value = 0.0;
    if (text.empty() || readerkit::parseDouble(text.c_str(), value) == nullptr || !std::isfinite(value)) return false;
    out = value;
    return true;
}

bool countOf(const Section& section, const std::string& key, long& out)
{
    const std::string text = valueOf(section, key);
    long value = 0;
    if (text.empty() || readerkit::parseLong(text.c_str(), value) == nullptr) return false;
    out = value;
    return true;
}

struct Channel {
    std::string title;  // "Scan forward (Z-Axis)"
    std::string group;
    std::string quantity;
    std::string units;
    long points = 0, lines = 0, bits = 0;
    double range = 0.0, minimum = 0.0;
    double x_range = 0.0, y_range = 0.0, x_min = 0.0, y_min = 0.0;
    std::string x_units, y_units;
    std::size_t offset = 0;  // of its block in the file
    bool image() const { return lines > 1 && points > 1; }
};

// How well a channel serves as the default height: a length in the forward
// scan first, the height itself before the sensor.
int heightRank(const Channel& c)
{
    if (readerkit::nanometresPerUnit(c.units) <= 0.0) return 0;
    int rank = 1;
    if (c.group == "Scan forward") rank += 2;
    if (c.quantity == "Z-Axis" || c.quantity == "Topography") rank += 1;
    return rank;
}

bool fail(readerkit::Messages& log, const char* name, const std::string& what)
{
    log.say("%s%s %s\n", kRead, name, what.c_str());
    log.giveReason(what);
    return false;
}

// The channels in file order with their block offsets, every count checked
// against the bytes there.
bool listChannels(const std::map<std::string, Section>& sections, std::size_t data_start, std::size_t size,
                  const char* name, std::vector<Channel>& channels, readerkit::Messages& log)
{
    const auto dataset = sections.find("DataSet");
    if (dataset == sections.end()) return fail(log, name, "has no [DataSet] section");
    long groups = 0;
    if (!countOf(dataset->second, "GroupCount", groups) || groups < 0 || groups > 1000)
        return fail(log, name, "states no usable GroupCount");
    std::size_t at = data_start;
    for (long g = 0; g < groups; ++g) {
        const std::string prefix = "Gr" + std::to_string(g) + "-";
        long slots = 0;
        if (!countOf(dataset->second, prefix + "Count", slots) || slots < 0 || slots > 1000) slots = 0;
        for (long c = 0; c < slots; ++c) {
            const std::string key = valueOf(dataset->second, prefix + "Ch" + std::to_string(c));
            if (key.empty()) continue;
            const auto found = sections.find(key);
            if (found == sections.end()) return fail(log, name, "names a channel section [" + key + "] it lacks");
            const Section& s = found->second;
            Channel ch;
            ch.group = valueOf(dataset->second, prefix + "Name");
            ch.quantity = valueOf(s, "Dim2Name");
            ch.units = valueOf(s, "Dim2Unit");
            ch.title = ch.group + " (" + ch.quantity + ")";
            ch.x_units = valueOf(s, "Dim0Unit");
            ch.y_units = valueOf(s, "Dim1Unit");
            numberOf(s, "Dim0Range", ch.x_range);
            numberOf(s, "Dim1Range", ch.y_range);
            numberOf(s, "Dim0Min", ch.x_min);
            numberOf(s, "Dim1Min", ch.y_min);
            if (!countOf(s, "Points", ch.points) || !countOf(s, "Lines", ch.lines) || !countOf(s, "SaveBits", ch.bits) ||
                !numberOf(s, "Dim2Range", ch.range) || !numberOf(s, "Dim2Min", ch.minimum))
                return fail(log, name, "gives channel [" + key + "] no size or scaling");
            if (ch.bits != 16 && ch.bits != 32 && ch.bits != 8)
                return fail(log, name, "stores channel [" + key + "] in " + std::to_string(ch.bits) + " bits");
            if (valueOf(s, "SaveMode") != "Binary" || valueOf(s, "SaveSign") != "Signed" ||
                valueOf(s, "SaveOrder") != "Intel")
                return fail(log, name, "stores channel [" + key + "] other than as signed little-endian binary");
            if (!readerkit::sideInRange(ch.points, 1) || !readerkit::sideInRange(ch.lines, 1))
                return fail(log, name,
                            "has a channel of " + std::to_string(ch.points) + " x " + std::to_string(ch.lines) +
                                " samples (1 to " + std::to_string(readerkit::kMaxSide) + " per side)");
            const readerkit::Fit fit =
                readerkit::spanFits(static_cast<long>(at), static_cast<unsigned long long>(ch.points) * ch.lines,
                                    static_cast<unsigned long long>(ch.bits / 8), static_cast<long>(size));
            if (!fit) {
                log.say("%s%s ends inside channel [%s]\n", kRead, name, key.c_str());
                log.giveCutShort(fit);
                return false;
            }
            ch.offset = at;
            at += static_cast<std::size_t>(ch.points) * static_cast<std::size_t>(ch.lines) * (ch.bits / 8);
            channels.push_back(ch);
        }
    }
    return true;
}

double rawAt(const unsigned char* p, long bits)
{
    switch (bits) {
        case 8:
            return static_cast<int8_t>(*p);
        case 16:
            return readerkit::getI16LE(p);
        default:
            return readerkit::getI32LE(p);
    }
}

}  // namespace

bool isNidFile(const unsigned char* data, std::size_t size)
{
    static const char kFirst[] = "[DataSet]";
    const std::size_t n = sizeof kFirst - 1;
    if (size < n + 1 || memcmp(data, kFirst, n) != 0) return false;
    return data[n] == '\n' || (data[n] == '\r' && size > n + 1 && data[n + 1] == '\n');
}

int readNidFile(BCGrid& grid, const unsigned char* data, std::size_t size, const char* name)
{
    readerkit::Messages& log = grid.messages();
    if (!isNidFile(data, size)) {
        log.say("%s%s is not a Nanosurf file\n", kRead, name);
        return -1;
    }
    const char* text = reinterpret_cast<const char*>(data);
    std::size_t mark = std::string::npos;
    for (std::size_t at = 0; at + 1 < size; ++at) {
        if (text[at] == '#' && text[at + 1] == '!' && (at == 0 || text[at - 1] == '\n')) {
            mark = at;
            break;
        }
    }
    if (mark == std::string::npos) return fail(log, name, "has no end of header (#!)"), -1;
    const auto sections = parseSections(text, mark);
    std::vector<Channel> channels;
    if (!listChannels(sections, mark + 2, size, name, channels, log)) return -1;

    // The default height channel first, then the other images in file order,
    // those of the default's lattice only.
    const Channel* first = nullptr;
    for (const Channel& c : channels)
        if (c.image() && (first == nullptr || heightRank(c) > heightRank(*first))) first = &c;
    if (first == nullptr) return fail(log, name, "holds spectra only, no image"), -1;
    std::vector<const Channel*> order{first};
    for (const Channel& c : channels)
        if (&c != first && c.image()) {
            if (c.points == first->points && c.lines == first->lines)
                order.push_back(&c);
            else
                log.say("%s%s: channel \"%s\" of %ld x %ld samples left out (not the lattice of \"%s\")\n", kRead, name,
                        c.title.c_str(), c.points, c.lines, first->title.c_str());
        }

    const auto info = sections.find("DataSet-Info");
    const bool down = info != sections.end() && valueOf(info->second, "Scan direction") == "Down";
    const double per_x = readerkit::nanometresPerUnit(first->x_units);
    const double per_y = readerkit::nanometresPerUnit(first->y_units);
    const int nx = static_cast<int>(first->points), ny = static_cast<int>(first->lines);
    grid.calibrated = per_x > 0.0 && per_y > 0.0 && first->x_range > 0.0 && first->y_range > 0.0;
    if (grid.calibrated) {
        grid.min_x = first->x_min * per_x;
        grid.min_y = first->y_min * per_y;
        grid.max_x = grid.min_x + first->x_range * per_x * (nx - 1) / nx;
        grid.max_y = grid.min_y + first->y_range * per_y * (ny - 1) / ny;
    } else {
        grid.min_x = grid.min_y = 0.0;
        grid.max_x = nx - 1;
        grid.max_y = ny - 1;
    }
    if (grid.setGridSize(nx, ny) != 0) return -1;

    std::vector<float> row(static_cast<std::size_t>(nx));
    for (const Channel* c : order) {
        const double full = std::ldexp(1.0, static_cast<int>(c->bits));
        const double per = readerkit::nanometresPerUnit(c->units);
        const double factor = per > 0.0 ? per : 1.0;
        BCPlane* plane = grid.addNewPlane(grid.findUniquePlaneName(c->title), per > 0.0 ? "nm" : c->units, 0);
        readerkit::RangeTracker range{*plane};
        const std::size_t bytes = static_cast<std::size_t>(c->bits / 8);
        const unsigned char* p = data + c->offset;
        for (int line = 0; line < ny; ++line) {
            for (int x = 0; x < nx; ++x, p += bytes) {
                const double value = ((rawAt(p, c->bits) + full / 2) / full * c->range + c->minimum) * factor;
                row[static_cast<std::size_t>(x)] = static_cast<float>(value);
                range.add(value);
            }
            plane->setRow(0, down ? ny - 1 - line : line, row.data(), nx);
        }
        readerkit::finishVendorRange(*plane);
    }
    return 0;
}
