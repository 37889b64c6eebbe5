/*
 * Builds a static HTML report as strings and pictures in memory, writing no file itself.
 * build_file_report makes one file's page, its pictures and a ReportFile entry with the file's
 * summary and objects; build_run_pages later turns the entries of the whole run into the index,
 * gallery and histogram pages, without needing the images again. Both sides derive page names from
 * a file's order, so their links meet. Objects, classes, boxes and outlines of a file share one
 * index, that of the measurements. A ReportScratch lends its buffers from one file to the next, so
 * two calls must not use it at once.
 */
#include "html_report.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <new>
#include <sstream>
#include <unordered_map>

#include "BCPlane.h"
#include "rank_select.h"
#include "render.h"

namespace {

// ---- text -------------------------------------------------------------------

// Length of the valid UTF-8 sequence at `at`, 0 when the byte starts none.
std::size_t utf8_length(const std::string& s, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(at);
    std::size_t length;
    unsigned least;
    if (lead < 0x80) return 1;
    // 0xc0 and 0xc1 could only begin overlong forms, and leads from 0xf5 up would pass U+10FFFF.
    // Continuation bytes, 0x80 to 0xbf, start nothing and fall through to 0.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        least = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        least = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        least = 0x10000;
    } else {
        return 0;
    }
    if (at + length > s.size()) return 0;
    // Keeps the lead's payload bits: the mask is 0x1f, 0x0f or 0x07 for 2, 3 or 4 bytes. For e2 82
    // ac the code goes 0x2, 0x82, 0x20ac, the euro sign.
    unsigned code = lead & (0x7f >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80) return 0;
        code = (code << 6) | (byte(at + i) & 0x3f);
    }
    // Refuses what the byte patterns alone let through: overlong forms (e0 80 80 gives 0, below
    // 0x800), surrogates, and codes past the last one.
    if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
    return length;
}

// A number as printf writes it with "%.<digits>g" (number) or
// "%.<decimals>f" (fixed) in the C locale, cut to 47 characters; "" for one
// that is not finite. std::to_chars gives the same characters several times
// faster (the object tables hold thousands of numbers a file).
void append_formatted(std::string& out, double value, std::chars_format form, int precision)
{
    if (!std::isfinite(value)) return;
    char text[48];
    const std::to_chars_result done = std::to_chars(text, text + sizeof text - 1, value, form, precision);
    if (done.ec == std::errc()) {
        out.append(text, done.ptr);
        return;
    }
    // Reached when the text needs more than 47 characters, such as 1e60 in fixed form. to_chars
    // then reports an error and leaves no usable text, while snprintf writes as much as fits.
    snprintf(text, sizeof text, form == std::chars_format::fixed ? "%.*f" : "%.*g", precision, value);
    out += text;
}

std::string formatted(double value, std::chars_format form, int precision)
{
    std::string text;
    append_formatted(text, value, form, precision);
    return text;
}

// Four significant digits by default, not four decimals: 123456 becomes "1.235e+05".
std::string number(double value, int digits = 4) { return formatted(value, std::chars_format::general, digits); }

std::string fixed(double value, int decimals) { return formatted(value, std::chars_format::fixed, decimals); }

// A numeric cell: data-v carries the value the page sorts by.
void append_number_cell(std::string& out, double value, const char* shown, std::size_t length)
{
    out += "<td class=\"n\" data-v=\"";
    // 17 significant digits bring a double back exactly, so the page sorts by the full value and
    // not by the rounded text. A value that is not finite leaves data-v empty, which the sort
    // script reads as NaN and puts last.
    append_formatted(out, value, std::chars_format::general, 17);
    out += "\">";
    out.append(shown, length);
    out += "</td>";
}

// `shown` goes into the cell unescaped, so it must hold no markup characters; other text belongs
// through html_text.
std::string number_cell(double value, const std::string& shown)
{
    std::string cell;
    append_number_cell(cell, value, shown.data(), shown.size());
    return cell;
}

std::string file_base_name(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---- colours ------------------------------------------------------------------

struct Colour {
    unsigned char r, g, b;
};

// Grey, and not among the class colours, so an unmatched object cannot be taken for one of a
// class.
constexpr Colour kNoMatchColour{158, 158, 158};
constexpr Colour kClassColours[] = {{0, 229, 255}, {118, 255, 3},   {255, 64, 255}, {41, 121, 255},
                                    {255, 23, 68}, {179, 136, 255}, {29, 233, 182}, {255, 128, 171},
                                    {0, 200, 83},  {255, 255, 255}};
constexpr std::size_t kClassColourCount = sizeof kClassColours / sizeof kClassColours[0];

// Colours repeat after ten classes: class 12 gets the colour of class 2. Any negative class means
// no match.
Colour class_colour(long klass)
{
    return klass < 0 ? kNoMatchColour : kClassColours[static_cast<std::size_t>(klass) % kClassColourCount];
}

std::string css_colour(Colour c)
{
    char text[16];
    snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
    return text;
}

// A class beyond the list of names reads "no match" as well, so no index can run past the vector.
std::string class_name(long klass, const std::vector<std::string>& names)
{
    return klass >= 0 && static_cast<std::size_t>(klass) < names.size() ? names[static_cast<std::size_t>(klass)]
                                                                          : std::string("no match");
}

// Heights black - red - yellow - white, t in 0..1; piecewise linear with
// knees at 1/4, 1/2 and 3/4, so five gradient stops give the colour bar.
Colour height_colour(double t)
{
    // The finite test comes first because min and max give no dependable result for NaN; such a
    // height is drawn black.
    t = std::isfinite(t) ? std::min(1.0, std::max(0.0, t)) : 0.0;
    const auto channel = [](double v) { return static_cast<unsigned char>(std::lround(std::min(1.0, std::max(0.0, v)) * 255)); };
    // Red rises first, then green, then blue, each over half the range: t = 0.25 gives 128, 0, 0;
    // t = 0.5 gives 255, 128, 0; t = 0.75 gives 255, 255, 128.
    return {channel(2 * t), channel(2 * t - 0.5), channel(2 * t - 1)};
}

// ---- the levelled image -------------------------------------------------------

// The low and high height of the colour scale: the 0.5 and 99.5 percentiles
// (of at most about 65536 samples spread over the image), so a few spikes do
// not wash the image out.
std::pair<double, double> height_range(const BCPlane& flat, std::vector<float>& values, std::vector<float>& kept)
{
    const std::size_t width = static_cast<std::size_t>(std::max(flat.num_x, 0));
    const std::size_t count = width * static_cast<std::size_t>(std::max(flat.num_y, 0));
    // An image of 512 by 512 has 262144 samples, so the step is 4 and 65536 of them are taken.
    const std::size_t step = std::max<std::size_t>(1, count / 65536);
    // The loop visits count / step samples, rounded up, so one more than the quotient is always
    // room enough for the unchecked writes through `to`.
    if (values.size() < count / step + 1) values.resize(count / step + 1);  // only grows, as `kept`
    float* to = values.data();
    float least = HUGE_VALF, greatest = -HUGE_VALF;
    // Every step-th sample in row order, the row and column followed along.
    std::size_t x = 0, y = 0;
    for (std::size_t i = 0; i < count; i += step) {
        const float v = flat.values()[flat.index(static_cast<int>(x), static_cast<int>(y))];
        if (std::isfinite(v)) {
            *to++ = v;
            least = v < least ? v : least;
            greatest = v > greatest ? v : greatest;
        }
        x += step;
        // A step may cross a row's end, or several. With width 10 and step 4, x goes 0, 4, 8, then
        // 12, which becomes column 2 of the next row. An empty plane never gets here, so width is
        // not 0 in the division.
        if (x >= width) {
            y += x / width;
            x %= width;
        }
    }
    const std::size_t taken = static_cast<std::size_t>(to - values.data());
    // No finite sample at all: any range will do, as long as it is not empty.
    if (taken == 0) return {0.0, 1.0};
    const auto at = [&](double fraction) {
        // Of 65536 samples the ranks are 327 and 65207. The ranking works on stored values; the
        // plane's scale turns the result into a height afterwards.
        const std::size_t k = static_cast<std::size_t>(fraction * static_cast<double>(taken - 1));
        return value_of_rank(values.data(), taken, least, greatest, k, kept) * flat.scale;
    };
    double low = at(0.005), high = at(0.995);
    // A negative scale turns the order of the two heights round.
    if (low > high) std::swap(low, high);
    // A constant image would give an empty range, by which draw_levelled_view divides, so it gets
    // a range of one unit. The negated test also holds when a limit is NaN.
    if (!(high > low)) high = low + 1.0;
    return {low, high};
}

// The samples' rectangle of each object in the map (x0 > x1 when it has none).
struct SampleBox {
    // These start values let the first sample set all four sides through min and max, and make
    // loops from x0 to x1 run zero times for an object without samples.
    int x0 = INT_MAX, y0 = INT_MAX, x1 = -1, y1 = -1;
};

// The kept objects' index at each sample, -1 elsewhere, into `map`, and the
// rectangle each covers there; lattice of `labels`. Labels are component
// numbers, so a table by label finds them (a hash table should a label lie
// far beyond the sample count). The table, -1 at every label on entry and on
// return, is kept from file to file: labels run up to about the sample
// count, and filling a table that long for each file costs more than the rest.
void object_map(const BCPlane& labels, const std::vector<ObjectMeasurement>& objects, std::vector<int>& map,
                std::vector<SampleBox>& boxes, std::vector<int>& table)
{
    const std::size_t count = static_cast<std::size_t>(labels.num_x) * static_cast<std::size_t>(labels.num_y);
    int largest = -1;
    for (const ObjectMeasurement& object : objects) largest = std::max(largest, object.label);
    // For 262144 samples a table is used up to label 1049600. Beyond that a stray large label
    // would cost more memory than the image itself.
    const bool by_table = static_cast<std::size_t>(std::max(largest, 0)) <= 4 * count + 1024;
    // New slots start at -1, which keeps the rule that the table is blank between calls. Without
    // any label, `largest` is -1 and nothing grows.
    if (by_table && table.size() < static_cast<std::size_t>(largest + 1))
        table.resize(static_cast<std::size_t>(largest + 1), -1);
    // Allocations first: nothing throws once the table is filled.
    map.resize(count);
    boxes.assign(objects.size(), SampleBox());
    std::unordered_map<int, int> hashed;
    for (std::size_t n = 0; n < objects.size(); ++n) {
        // Has no slot to fill; the object keeps an empty box and so gets an outline without
        // segments.
        if (objects[n].label < 0) continue;
        if (by_table) {
            int& slot = table[static_cast<std::size_t>(objects[n].label)];
            if (slot < 0) slot = static_cast<int>(n);  // the first, as emplace keeps it
        } else {
            hashed.emplace(objects[n].label, static_cast<int>(n));
        }
    }
    for (int y = 0; y < labels.num_y; ++y) {
        const float* row = labels.values() + labels.index(0, y);
        int* to = map.data() + static_cast<std::size_t>(y) * labels.num_x;
        for (int x = 0; x < labels.num_x; ++x) {
            to[x] = -1;
            const double label = row[x] * labels.scale;
            // Written as a negation so that NaN is refused too. The upper limit keeps the cast to
            // int defined.
            if (!(label >= 0.0) || label > 2147483647.0) continue;
            const int whole = static_cast<int>(label);
            if (by_table) {
                // The plane also carries labels of objects that were not kept. Those up to
                // `largest` find -1 in the table; higher ones could lie past its end and must not
                // be looked up.
                if (whole <= largest) to[x] = table[static_cast<std::size_t>(whole)];
            } else {
                const auto found = hashed.find(whole);
                if (found != hashed.end()) to[x] = found->second;
            }
            if (to[x] >= 0) {
                SampleBox& box = boxes[static_cast<std::size_t>(to[x])];
                box.x0 = std::min(box.x0, x);
                box.x1 = std::max(box.x1, x);
                box.y0 = std::min(box.y0, y);
                // Rows are visited in rising order, so the latest is the largest and needs no max.
                box.y1 = y;
            }
        }
    }
    // Blanks just the slots set above, at a cost that follows the number of objects and not the
    // table's length. A slot left set would give the next file's samples a wrong object.
    if (by_table)
        for (const ObjectMeasurement& object : objects)
            if (object.label >= 0) table[static_cast<std::size_t>(object.label)] = -1;
}

// Steps of the height colour scale in the pictures' palette.
constexpr int kPaletteSteps = 256;

// Borrows the plane and the object map; both must stay in place while the view is in use.
struct Levelled {
    const BCPlane* flat;
    int width, height;
    double low, high;
    const std::vector<int>* objects;  // object index per sample
};

// The height scale's colours, kPaletteSteps of them, as a PNG palette.
std::vector<unsigned char> height_palette()
{
    std::vector<unsigned char> palette;
    palette.reserve(3 * kPaletteSteps);
    for (int step = 0; step < kPaletteSteps; ++step) {
        const Colour c = height_colour(step / (kPaletteSteps - 1.0));
        palette.insert(palette.end(), {c.r, c.g, c.b});
    }
    return palette;
}

// Each sample one pixel in its height colour; the scratch's picture's memory
// is drawn over when there is one.
png_picture draw_levelled_view(const Levelled& view, ReportScratch* scratch)
{
    png_picture picture;
    // Takes the buffer out of the scratch, which stays without it until keep_report_picture hands
    // a picture back.
    if (scratch != nullptr) picture = std::move(scratch->picture);
    // At least one pixel each way, so that an empty plane still gives a picture with a size.
    picture.width = static_cast<unsigned>(std::max(view.width, 1));
    picture.height = static_cast<unsigned>(std::max(view.height, 1));
    picture.samples.resize(std::size_t{picture.width} * picture.height);
    picture.palette = height_palette();
    if (view.width < 1 || view.height < 1) {
        // A reused buffer still holds an earlier picture. In the normal case the loop below
        // overwrites all of it, so resize alone is enough there.
        picture.samples.assign(picture.samples.size(), 0);
        return picture;
    }
    // Each sample's palette entry: its height's step on the scale, rounded,
    // 0 below low (and for a sample that is not a number), the last above
    // high. In single precision, which the compiler can do several at a time.
    const double per_step = (kPaletteSteps - 1) / (view.high - view.low);
    const float slope = static_cast<float>(view.flat->scale * per_step);
    // Scaling, shift and rounding folded into one multiplication and one addition. With low 0 and
    // high 10 a step is 25.5, so height 4 gives 4 * 25.5 + 0.5 = 102.5, cut to entry 102.
    const float offset = static_cast<float>(0.5 - view.low * per_step);
    constexpr float kLast = kPaletteSteps - 1;
    // The picture's top row is the plane's last.
    for (int y = 0; y < view.height; ++y) {
        const float* row = view.flat->values() + view.flat->index(0, y);
        unsigned char* to = picture.samples.data() + static_cast<std::size_t>(view.height - 1 - y) * view.width;
        for (int x = 0; x < view.width; ++x) {
            float t = row[x] * slope + offset;
            // NaN fails the comparison and becomes 0. Values between 0.5 and 1 would be cut to 0
            // anyway.
            t = t > 0.5f ? t : 0.0f;
            // Both clamps come before the cast, since converting a float outside the range of int
            // is undefined.
            t = t < kLast ? t : kLast;
            to[x] = static_cast<unsigned char>(static_cast<int>(t));
        }
    }
    return picture;
}

void append_number(std::string& text, int value)
{
    char digits[16];
    // An int needs at most 11 characters, so the conversion cannot run out of room and its error
    // code is not looked at.
    text.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// One straight piece of an outline: "M<x> <y>H<x>" or "M<x> <y>V<y>".
void append_segment(std::string& path, int x, int y, char direction, int to)
{
    path += 'M';
    append_number(path, x);
    path += ' ';
    append_number(path, y);
    path += direction;
    append_number(path, to);
}

// Each kept object's outline as SVG path data in sample units (x right, y
// down from the image's top): the edges between its samples and the others,
// runs along a row or a column joined into one segment. The row edges come
// first, row by row (below, then above), then the column edges, column by
// column (left, then right), each from the bottom up. An object's edges all
// lie in its samples' rectangle, so only that is searched.
std::vector<std::string> outline_paths(const Levelled& view, const std::vector<SampleBox>& boxes)
{
    std::vector<std::string> paths(boxes.size());
    const int w = view.width, h = view.height;
    const int* map = view.objects->data();
    // Outside the image there is no object, so an object touching the border gets an edge along
    // it.
    const auto object_at = [&](int x, int y) {
        return x < 0 || y < 0 || x >= w || y >= h ? -1 : map[static_cast<std::size_t>(y) * w + x];
    };
    for (std::size_t n = 0; n < boxes.size(); ++n) {
        const SampleBox& box = boxes[n];
        // The box's position is also the number the map stores for its samples, which is why the
        // two must come from the same object_map call.
        const int object = static_cast<int>(n);
        std::string& path = paths[n];
        // Edges along rows: below row y lies SVG y = h - y, above it h - 1 - y.
        for (int y = box.y0; y <= box.y1; ++y)
            for (const int side : {-1, 1}) {
                bool running = false;
                int start = 0;
                // Goes one column past the box, where the object has no sample, so a run reaching
                // the box's right side is still closed and written.
                for (int x = box.x0; x <= box.x1 + 1; ++x) {
                    // A sample has an edge on this side when it belongs to the object and its
                    // neighbour there does not. A neighbour from another object counts as an edge
                    // too, so touching objects both draw their common border.
                    const bool edge = object_at(x, y) == object && object_at(x, y + side) != object;
                    if (edge == running) continue;
                    // Written when the run ends, from its first column to the current one. A
                    // single sample at x = 2, y = 0 in an image 5 rows high gives "M2 5H3" below
                    // and "M2 4H3" above.
                    if (running) append_segment(path, start, side < 0 ? h - y : h - 1 - y, 'H', x);
                    running = edge;
                    start = x;
                }
            }
        // Edges along columns: left of column x lies SVG x = x, right of it x + 1.
        for (int x = box.x0; x <= box.x1; ++x)
            for (const int side : {-1, 1}) {
                bool running = false;
                int start = 0;
                for (int y = box.y0; y <= box.y1 + 1; ++y) {
                    const bool edge = object_at(x, y) == object && object_at(x + side, y) != object;
                    if (edge == running) continue;
                    // The same sample gives "M2 5V4" on its left and "M3 5V4" on its right: rows
                    // count upwards in the map and downwards in SVG, hence the h minus.
                    if (running) append_segment(path, side < 0 ? x : x + 1, h - start, 'V', h - y);
                    running = edge;
                    start = y;
                }
            }
    }
    return paths;
}

// The view reduced to at most `side` pixels a side, in RGB: each pixel the
// mean colour of its block. Blocks are counted from the bottom row, as the
// windows count rows; columns and rows past the last whole block are left
// out. The view is read once, row by row, each block's sums built a row at a
// time.
png_picture reduce(const png_picture& view, int side)
{
    const int w = static_cast<int>(view.width), h = static_cast<int>(view.height);
    // One factor for both directions keeps the proportions, and the floor of 1 means a small view
    // is never enlarged. 960 by 480 at side 96 gives factor 10 and a thumbnail of 96 by 48.
    const double factor = std::max(1.0, static_cast<double>(std::max(w, h)) / side);
    png_picture thumb;
    const int tw = std::max(1, static_cast<int>(w / factor)), th = std::max(1, static_cast<int>(h / factor));
    thumb.width = static_cast<unsigned>(tw);
    thumb.height = static_cast<unsigned>(th);
    // Three bytes a pixel here, as mean colours are not entries of the view's palette.
    thumb.samples.assign(std::size_t{thumb.width} * thumb.height * 3, 0);
    // Block t spans samples first[t] .. first[t + 1] - 1: at least one, as
    // the factor is at least 1, unless cut off at the edge.
    const auto bounds = [&](int blocks, int samples) {
        std::vector<int> first(static_cast<std::size_t>(blocks) + 1);
        // With a factor of 2.5 the blocks start at 0, 2, 5, 7, 10, so they take two or three
        // samples in turn and leave no gap. The extra last entry closes the last block.
        for (int t = 0; t <= blocks; ++t) first[t] = std::min(samples, static_cast<int>(t * factor));
        return first;
    };
    const std::vector<int> columns = bounds(tw, w), rows = bounds(th, h);
    std::vector<unsigned long> sums(static_cast<std::size_t>(tw) * 3);
    for (int ty = 0; ty < th; ++ty) {
        std::fill(sums.begin(), sums.end(), 0);
        for (int y = rows[ty]; y < rows[ty + 1]; ++y) {
            // Pictures store their top row first while y counts from the bottom, so the row is
            // mirrored on reading and again on writing the thumbnail.
            const unsigned char* row = view.samples.data() + static_cast<std::size_t>(h - 1 - y) * w;
            for (int tx = 0; tx < tw; ++tx) {
                unsigned long* sum = sums.data() + 3 * tx;
                for (int x = columns[tx]; x < columns[tx + 1]; ++x) {
                    // A view's sample is a palette index; the palette holds three bytes for each
                    // entry.
                    const unsigned char* colour = view.palette.data() + 3 * row[x];
                    sum[0] += colour[0];
                    sum[1] += colour[1];
                    sum[2] += colour[2];
                }
            }
        }
        unsigned char* to = thumb.samples.data() + static_cast<std::size_t>(th - 1 - ty) * tw * 3;
        for (int tx = 0; tx < tw; ++tx) {
            const unsigned long count =
                static_cast<unsigned long>(rows[ty + 1] - rows[ty]) * (columns[tx + 1] - columns[tx]);
            // A block without samples would divide by zero; its pixel keeps the 0 it was given at
            // the start.
            if (count == 0) continue;
            for (int c = 0; c < 3; ++c) to[3 * tx + c] = static_cast<unsigned char>(sums[3 * tx + c] / count);
        }
    }
    return thumb;
}

// ---- the object table ---------------------------------------------------------

std::vector<std::string> object_columns(const std::string& height_unit = "nm")
{
    std::vector<std::string> names;
    // The names come from the same header text that object_table_header gives for the unit, so the
    // page follows that header's columns and order. Splitting at each comma means a name must not
    // hold one itself.
    std::stringstream header(object_table_header(height_unit));
    std::string name;
    while (std::getline(header, name, ',')) {
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        names.push_back(name);
    }
    return names;
}

// Returns -1 for a missing column, which cell_value and object_table_html accept, so a table
// without some column still gives a page.
long column_of(const std::vector<std::string>& columns, const char* name)
{
    const auto found = std::find(columns.begin(), columns.end(), name);
    return found == columns.end() ? -1 : static_cast<long>(found - columns.begin());
}

// The first column whose name starts with `prefix` (the unit follows it).
long column_starting(const std::vector<std::string>& columns, const char* prefix)
{
    // rfind from position 0 can match at the very start only, so it does not search the rest of
    // the name.
    const auto found = std::find_if(columns.begin(), columns.end(),
                                    [&](const std::string& name) { return name.rfind(prefix, 0) == 0; });
    return found == columns.end() ? -1 : static_cast<long>(found - columns.begin());
}

double cell_value(const std::vector<TableCell>& cells, long column)
{
    // A missing column gives NaN, as a text cell does below. NaN is written as an empty text and
    // left out of the histograms, so callers need no test of their own.
    if (column < 0 || static_cast<std::size_t>(column) >= cells.size()) return NAN;
    const TableCell& cell = cells[static_cast<std::size_t>(column)];
    if (cell.kind == TableCell::Kind::integer) return static_cast<double>(cell.integer);
    if (cell.kind == TableCell::Kind::real) return cell.real;
    return NAN;
}

// A cell of the object table, appended to `out` (a table has thousands).
void append_cell_html(std::string& out, const TableCell& cell)
{
    char shown[48];
    switch (cell.kind) {
        case TableCell::Kind::integer: {
            const char* end = std::to_chars(shown, shown + sizeof shown, cell.integer).ptr;
            append_number_cell(out, static_cast<double>(cell.integer), shown, static_cast<std::size_t>(end - shown));
            return;
        }
        case TableCell::Kind::real: {
            // Six digits are shown, but the cell gets the unrounded value for sorting.
            const std::string text = number(cell.real, 6);
            append_number_cell(out, cell.real, text.data(), text.size());
            return;
        }
        case TableCell::Kind::text:
            break;
    }
    out += "<td>";
    out += html_text(cell.text);
    out += "</td>";
}

// ---- page frame ---------------------------------------------------------------

std::string page_start(const std::string& title, const std::string& root)
{
    // Title and root go in as they stand, so the caller escapes the title. The root is "../" for
    // pages in files/ and empty for those beside style.css.
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
           title + "</title>\n<link rel=\"stylesheet\" href=\"" + root + "style.css\">\n</head>\n<body>\n";
}

// The script looks for the tables as soon as it loads, so it has to come after them in the page.
std::string page_end(const std::string& root)
{
    return "<script src=\"" + root + "sort.js\"></script>\n</body>\n</html>\n";
}

std::string run_links(const std::string& root, std::size_t order)
{
    // The order selects the index page that lists the file, so "files" on a later file's page does
    // not lead back to the first index page.
    return "<nav><a href=\"" + root + index_page_name(order) + "\">files</a> · <a href=\"" + root +
           "classes.html\">objects by class</a> · <a href=\"" + root + "stats.html\">histograms</a></nav>\n";
}

std::string swatch(Colour c) { return "<span class=\"swatch\" style=\"background:" + css_colour(c) + "\"></span>"; }

// NaN is the one value that differs from itself; its number is empty, and a unit standing alone
// would mislead.
std::string length_text(double value, const char* unit) { return number(value) + (value == value ? unit : ""); }

// ---- the file page ------------------------------------------------------------

// The outlines, numbers and scale bar over the image, in sample units.
std::string view_overlay(const FileReportInput& input, int width, int height, const std::vector<long>& classes,
                         const std::vector<std::string>& outlines)
{
    // One SVG unit is one sample, and without a kept aspect ratio the drawing stretches to
    // whatever size the image is shown at. Outlines, labels and bar therefore need no knowledge of
    // the displayed size.
    std::string svg = "<svg viewBox=\"0 0 " + std::to_string(width) + " " + std::to_string(height) +
                      "\" preserveAspectRatio=\"none\" aria-hidden=\"true\">\n";
    for (std::size_t n = 0; n < outlines.size(); ++n)
        svg += "<path class=\"outline\" stroke=\"" + css_colour(class_colour(classes[n])) + "\" d=\"" + outlines[n] +
               "\"/>\n";
    // Follows the longer side, so labels keep their share of the picture: 12.8 units for 512
    // samples.
    const double font = std::max(width, height) / 40.0;
    const std::vector<ObjectMeasurement>& objects = *input.measurements;
    for (std::size_t n = 0; n < objects.size(); ++n) {
        const ObjectMeasurement& m = objects[n];
        // The half moves the label from a sample's corner to its centre. In an image 512 high,
        // y_px 0 lands at 511.5, the middle of the bottom row.
        svg += "<text x=\"" + fixed(m.x_px + 0.5, 2) + "\" y=\"" + fixed(height - m.y_px - 0.5, 2) +
               "\" font-size=\"" + fixed(font, 2) + "\" fill=\"" + css_colour(class_colour(classes[n])) +
               "\">" + std::to_string(m.label) + "</text>\n";
    }
    const double spacing = input.summary.pixel_x;
    // Without a known pixel size a length means nothing, and a narrower image leaves no room for a
    // bar.
    if (spacing > 0 && width >= 20) {
        // The extent runs between the centres of the first and last column, hence one less than
        // the width.
        const double length = scale_bar_length_nm(spacing * (width - 1));
        // Back from nanometres to samples, the overlay's unit: 200 nm at 2 nm a sample is drawn
        // 100 units long.
        const double samples = length / spacing;
        const double bar_height = std::max(1.0, height / 60.0), margin = std::max(2.0, width / 40.0);
        const double top = height - margin - bar_height;
        svg += "<rect class=\"bar\" x=\"" + fixed(margin, 2) + "\" y=\"" + fixed(top, 2) + "\" width=\"" +
               fixed(samples, 2) + "\" height=\"" + fixed(bar_height, 2) + "\" stroke-width=\"" +
               fixed(bar_height / 4, 2) + "\"/>\n<text class=\"barlabel\" x=\"" + fixed(margin, 2) +
               "\" y=\"" + fixed(top - bar_height, 2) + "\" font-size=\"" + fixed(font, 2) + "\">" +
               html_text(scale_bar_label(length)) + "</text>\n";
    }
    return svg + "</svg>\n";
}

std::string colour_bar(double low, double high, const std::string& unit)
{
    std::string svg =
        "<svg class=\"colourbar\" viewBox=\"0 0 400 44\" width=\"400\" height=\"44\" role=\"img\" aria-label=\"height "
        "colour scale\">\n<defs><linearGradient id=\"heights\">";
    // The knees of height_colour fall exactly on these stops, so the browser's linear blend
    // between them matches the image's colours.
    for (int stop = 0; stop <= 4; ++stop)
        svg += "<stop offset=\"" + number(stop / 4.0) + "\" stop-color=\"" + css_colour(height_colour(stop / 4.0)) +
               "\"/>";
    svg += "</linearGradient></defs>\n<rect x=\"30\" y=\"4\" width=\"300\" height=\"14\" fill=\"url(#heights)\" "
           "stroke=\"#444\"/>\n";
    for (int tick = 0; tick <= 4; ++tick) {
        // Ticks at 30, 105, 180, 255 and 330 span the bar, which starts at 30 and is 300 wide. For
        // heights from -2 to 6 they read -2, 0, 2, 4, 6.
        const double x = 30 + 75.0 * tick;
        svg += "<line x1=\"" + number(x) + "\" x2=\"" + number(x) + "\" y1=\"18\" y2=\"23\" stroke=\"#444\"/>";
        svg += "<text x=\"" + number(x) + "\" y=\"36\" text-anchor=\"middle\">" +
               number(low + (high - low) * tick / 4.0, 3) + "</text>\n";
    }
    return svg + "<text x=\"336\" y=\"15\">" + html_text(unit) + "</text></svg>\n";
}

std::string facts_line(const ImageSummary& s, const std::string& unit, bool roughness)
{
    // Lateral sizes are in nm whatever the channel; threshold and roughness take the unit of the
    // height values, escaped here because it comes in as plain text.
    std::string text = "<p class=\"facts\">" + std::to_string(s.num_x) + " × " + std::to_string(s.num_y) +
                       " samples, pixel " + length_text(s.pixel_x, " nm") + " × " + length_text(s.pixel_y, " nm") +
                       "; threshold " + length_text(s.threshold, (" " + html_text(unit)).c_str()) + " (" +
                       html_text(s.threshold_mode) + ", levelling " + html_text(s.level) + "); " +
                       std::to_string(s.kept) + " of " + std::to_string(s.found) + " objects kept, " +
                       number(s.density) + " per µm²";
    if (roughness)
        text += "; Sa " + length_text(s.roughness.whole.sa, (" " + html_text(unit)).c_str()) + ", Sq " +
                length_text(s.roughness.whole.sq, (" " + html_text(unit)).c_str());
    return text + "</p>\n";
}

// Order 0 gives "files/f000001". The path is relative to the report's root, and zero padding lets
// names sort in run order up to six digits.
std::string file_stem(std::size_t order)
{
    char text[32];
    snprintf(text, sizeof text, "files/f%06zu", order + 1);
    return text;
}

}  // namespace

std::string html_text(const std::string& raw)
{
    std::string out;
    out.reserve(raw.size() + raw.size() / 8);
    for (std::size_t i = 0; i < raw.size();) {
        const unsigned char c = static_cast<unsigned char>(raw[i]);
        const std::size_t length = utf8_length(raw, i);
        // Invalid bytes and control characters, line breaks and tabs among them, are shown as \x
        // and two hex digits. One byte is passed at a time, so a valid character right after a
        // broken lead byte is still recognised.
        if (length == 0 || c < 0x20 || c == 0x7f) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
            ++i;
            continue;
        }
        switch (c) {
            // Both kinds of quote are escaped, which lets the result stand inside an attribute as
            // well as between tags.
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            // Copies a multi-byte character whole; its bytes were checked by utf8_length above.
            default: out.append(raw, i, length);
        }
        i += length;
    }
    return out;
}

std::string report_page_name(std::size_t order) { return file_stem(order) + ".html"; }

// The first page is index.html and the next index-2.html, matching the page numbers index_nav
// shows.
std::string index_page_name(std::size_t order)
{
    const std::size_t page = order / kFilesPerIndexPage;
    return page == 0 ? std::string("index.html") : "index-" + std::to_string(page + 1) + ".html";
}

namespace {

// The file's object table, and the class and scores of each object taken from
// its cells into the entry's objects. Columns are found by name, their units
// aside (Max_height_deg for a channel in degrees).
std::string object_table_html(const FileReportInput& input, ReportFile& entry, std::vector<long>& classes)
{
    const std::vector<ObjectMeasurement>& objects = *input.measurements;
    const std::vector<std::string> columns = object_columns(input.table.height_unit);
    const long match_column = column_of(columns, "Match"), score_column = column_of(columns, "Best_score");
    const long rms_column = column_starting(columns, "Best_rms_"), area_column = column_starting(columns, "Area_");
    const long height_column = column_starting(columns, "Max_height_");
    const long volume_column = column_starting(columns, "Volume_");
    const long feret_column = column_starting(columns, "Feret_max_");
    std::unordered_map<int, const ObjectMatch*> match_of;
    // emplace keeps the first match of a label. The pointers lead into the input's matches, which
    // must not change while the rows are built.
    for (const ObjectMatch& match : *input.matches) match_of.emplace(match.label, &match);
    // Stands in for objects without a match, so their rows still come out of object_table_cells
    // with the same call.
    const ObjectMatch none;
    classes.assign(objects.size(), -1);
    std::string table;
    table.reserve(256 + objects.size() * 64 * columns.size());  // the cells of these tables are some 50 bytes
    table += "<div class=\"wide\"><table class=\"sortable objects\">\n<thead><tr>";
    for (const std::string& column : columns) table += "<th>" + html_text(column) + "</th>";
    table += "</tr></thead>\n<tbody>\n";
    for (std::size_t n = 0; n < objects.size(); ++n) {
        const auto found = match_of.find(objects[n].label);
        const std::vector<TableCell> cells =
            object_table_cells(input.table, objects[n], found != match_of.end() ? *found->second : none,
                               input.template_names);
        ReportObject object;
        object.label = objects[n].label;
        object.page = entry.page;
        if (match_column >= 0 && static_cast<std::size_t>(match_column) < cells.size()) {
            // The class is the position of the matched name in template_names, the same number the
            // colours, legend and gallery use. An empty or unknown name leaves the object's class
            // as it was.
            const std::string& match = cells[static_cast<std::size_t>(match_column)].text;
            const auto named = std::find(input.template_names.begin(), input.template_names.end(), match);
            if (!match.empty() && named != input.template_names.end())
                object.klass = static_cast<long>(named - input.template_names.begin());
        }
        classes[n] = object.klass;
        object.area = cell_value(cells, area_column);
        object.max_height = cell_value(cells, height_column);
        object.volume = cell_value(cells, volume_column);
        object.feret = cell_value(cells, feret_column);
        // The score is Best_score when the table has that column and the RMS difference otherwise.
        // build_run_pages makes the same test to caption the gallery, so the two must change
        // together.
        object.score = cell_value(cells, score_column >= 0 ? score_column : rms_column);
        // Pushed in the order of the measurements; view_html later finds the object again by the
        // same index.
        entry.objects.push_back(object);
        // The gallery's links end in "#o" and the label, so this id has to keep that form.
        table += "<tr id=\"o" + std::to_string(objects[n].label) + "\">";
        for (const TableCell& cell : cells) append_cell_html(table, cell);
        table += "</tr>\n";
    }
    table += "</tbody></table></div>\n";

    return table;
}

// The levelled image with its outlines, numbers, scale bar and colour bar; its
// pictures go into the report, and each object learns where its crop lies.
std::string view_html(const FileReportInput& input, const std::string& stem, const std::vector<long>& classes,
                      FileReport& report)
{
    const std::vector<ObjectMeasurement>& objects = *input.measurements;
    ReportFile& entry = report.entry;
    const std::string shown_name = html_text(input.summary.file);
    std::string page;
    // Without the plane or its labels the page goes without a picture. The objects' image names
    // are not set here, and the gallery leaves out objects whose name is empty.
    if (input.flat == nullptr || input.labels == nullptr) return page;
    ReportScratch fresh;
    // The local scratch serves when the caller gave none, so the code below needs a single path.
    ReportScratch& scratch = input.scratch != nullptr ? *input.scratch : fresh;
    const auto range = height_range(*input.flat, scratch.heights, scratch.kept);
    std::vector<SampleBox> boxes;
    object_map(*input.labels, objects, scratch.objects, boxes, scratch.label_objects);
    Levelled view{input.flat, input.flat->num_x, input.flat->num_y, range.first, range.second, &scratch.objects};
    png_picture picture = draw_levelled_view(view, input.scratch);
    entry.thumbnail = stem + "-thumb.png";
    // Has to precede the move of `picture` into the report further down, which empties it.
    report.pictures.push_back({entry.thumbnail, reduce(picture, 96)});
    // Shown at least 768 pixels a side where the page is that wide.
    const int shown = std::max(view.width, std::min(4, 768 / std::max(1, std::max(view.width, view.height))) * view.width);
    const int shown_height = static_cast<int>(std::lround(static_cast<double>(shown) * view.height / view.width));
    // The page lies in files/ beside the picture, so it needs the bare name, while names kept in
    // the entry are relative to the report's root.
    const std::string image = file_base_name(stem) + ".png";
    page += "<div class=\"view\"><img src=\"" + image + "\" width=\"" + std::to_string(shown) + "\" height=\"" +
            std::to_string(shown_height) + "\" alt=\"levelled image of " + shown_name +
            " with its objects outlined\">\n" +
            view_overlay(input, view.width, view.height, classes, outline_paths(view, boxes)) + "</div>\n";
    report.pictures.push_back({stem + ".png", std::move(picture)});
    page += colour_bar(range.first, range.second, input.height_unit);
    constexpr int kMargin = 2;
    for (std::size_t n = 0; n < objects.size(); ++n) {
        const ObjectMeasurement& m = objects[n];
        ReportObject& object = entry.objects[n];
        object.image = stem + ".png";
        object.image_width = view.width;
        object.image_height = view.height;
        // Two samples of surroundings on each side, cut at the image's border so the crop never
        // reaches outside.
        const int x0 = std::max(0, m.box_min_x - kMargin), x1 = std::min(view.width - 1, m.box_max_x + kMargin);
        const int y0 = std::max(0, m.box_min_y - kMargin), y1 = std::min(view.height - 1, m.box_max_y + kMargin);
        object.crop_left = x0;
        // Crops are measured from the top. In a view 100 high, a box from row 80 to 89 widens to
        // 78 to 91, so the crop starts at 8 and is 14 high.
        object.crop_top = view.height - 1 - y1;
        object.crop_width = x1 - x0 + 1;
        object.crop_height = y1 - y0 + 1;
        // The gallery scales by the pixel size, and 0 would shrink the crop to nothing; an unknown
        // size counts as 1.
        object.pixel_x = input.summary.pixel_x > 0 ? input.summary.pixel_x : 1.0;
        object.pixel_y = input.summary.pixel_y > 0 ? input.summary.pixel_y : 1.0;
    }
    return page;
}

// The legend: each class with its count; "no match" in grey.
std::string legend_html(const std::vector<long>& classes, const std::vector<std::string>& template_names)
{
    // The extra last slot counts the objects without a match, so that entry closes the legend.
    std::vector<std::size_t> counts(template_names.size() + 1, 0);
    for (const long klass : classes) ++counts[klass < 0 ? template_names.size() : static_cast<std::size_t>(klass)];
    std::string page = "<ul class=\"legend\">";
    for (std::size_t k = 0; k < counts.size(); ++k) {
        const long klass = k < template_names.size() ? static_cast<long>(k) : -1;
        page += "<li>" + swatch(class_colour(klass)) + html_text(class_name(klass, template_names)) + " (" +
                std::to_string(counts[k]) + ")</li>";
    }
    return page + "</ul>\n";
}

}  // namespace

FileReport build_file_report(const FileReportInput& input)
{
    FileReport report;
    ReportFile& entry = report.entry;
    entry.order = input.order;
    entry.summary = input.summary;
    entry.roughness = input.roughness;
    const std::string stem = file_stem(input.order);
    entry.page = report_page_name(input.order);
    const std::string shown_name = html_text(input.summary.file);
    std::string page = page_start(html_text(file_base_name(input.summary.file)) + " · Orvisk", "../");
    page += run_links("../", input.order);
    page += "<h1>" + shown_name + "</h1>\n";
    page += facts_line(input.summary, input.height_unit, input.roughness);
    std::vector<long> classes;
    // Runs before view_html, which needs the classes for its colours and the entry's objects to
    // write the crops into, though the table comes later on the page.
    const std::string table = object_table_html(input, entry, classes);
    page += view_html(input, stem, classes, report);
    page += legend_html(classes, input.template_names);
    page += "<h2>Objects</h2>\n" + table;
    page += page_end("../");
    report.page_html = std::move(page);
    return report;
}

// Gives the largest pixel buffer back for the next file's view. It is moved out of the list, so
// call this once the pictures are no longer needed.
void keep_report_picture(std::vector<ReportPicture>& pictures, ReportScratch& scratch)
{
    for (ReportPicture& picture : pictures)
        if (picture.pixels.samples.capacity() > scratch.picture.samples.capacity())
            scratch.picture = std::move(picture.pixels);
}

ReportFile unanalysed_report_file(std::size_t order, const std::string& path, const std::string& status,
                                  const std::string& reason, const std::string& existing_page)
{
    ReportFile file;
    file.order = order;
    file.summary.file = path;
    file.summary.status = status;
    file.summary.reason = reason;
    // May be empty; file_row then shows the path without a link.
    file.page = existing_page;
    return file;
}

namespace {

// ---- the run's pages ------------------------------------------------------------

const char* const kStyle = R"(body{font:15px/1.4 "DejaVu Sans",sans-serif;margin:1em;color:#222;background:#fafafa}
h1{font-size:1.4em;word-break:break-all}h2{font-size:1.15em;margin-top:1.5em}
nav{margin:.5em 0}nav a{margin-right:.3em}
table{border-collapse:collapse;background:#fff}th,td{border:1px solid #ccc;padding:2px 6px;vertical-align:middle}
th{background:#eee;cursor:pointer;white-space:nowrap}th[aria-sort=ascending]::after{content:" \25B2"}
th[aria-sort=descending]::after{content:" \25BC"}td.n{text-align:right;font-variant-numeric:tabular-nums}
td.file{word-break:break-all;min-width:12em;max-width:28em}.wide{overflow-x:auto;max-width:100%}
.failed{color:#a00}.view{position:relative;display:inline-block;max-width:100%;line-height:0}
.view img{display:block;max-width:100%;height:auto;image-rendering:pixelated}
.view svg{position:absolute;left:0;top:0;width:100%;height:100%}
.view text{font-family:"DejaVu Sans",sans-serif;font-weight:bold;paint-order:stroke;stroke:#000;stroke-width:.12em}
.view .bar{fill:#fff;stroke:#000}.view .barlabel{fill:#fff}
.colourbar text{font-size:11px;fill:#222}.swatch{display:inline-block;width:.9em;height:.9em;margin-right:.3em;
border:1px solid #444;vertical-align:-.1em}.legend{list-style:none;padding:0}.legend li{display:inline-block;margin-right:1.2em}
img.thumb{image-rendering:pixelated}.gallery{display:flex;flex-wrap:wrap;gap:6px;align-items:flex-end}
.gallery figure{margin:0;text-align:center;font-size:11px}.crop{position:relative;overflow:hidden;
border:2px solid var(--c)}.crop img{position:absolute;max-width:none;image-rendering:pixelated}
.view .outline{fill:none;stroke-width:2px;vector-effect:non-scaling-stroke}.hists{display:flex;flex-wrap:wrap;gap:10px}.hists svg{background:#fff;border:1px solid #ddd}
.hists text{font-size:10px;fill:#222}details{margin:.5em 0}dl{display:grid;grid-template-columns:max-content auto;gap:0 1em}
dt{font-weight:bold}dd{margin:0}
)";

// `column` counts the headings of all sortable tables on a page, so it equals the cell's position
// only while a page has one such table. NaN rows sort last in both directions, as their comparison
// ignores `up`.
const char* const kSortScript = R"(// Sorts a table by the column whose heading is clicked: by data-v when the
// cells carry it (numbers), by text otherwise; a second click reverses.
document.querySelectorAll("table.sortable th").forEach(function (th, column) {
  th.addEventListener("click", function () {
    var table = th.closest("table"), body = table.tBodies[0];
    var up = th.getAttribute("aria-sort") !== "ascending";
    th.parentNode.querySelectorAll("th").forEach(function (h) { h.removeAttribute("aria-sort"); });
    th.setAttribute("aria-sort", up ? "ascending" : "descending");
    var key = function (row) {
      var cell = row.cells[column], v = cell.getAttribute("data-v");
      return v === null ? cell.textContent : v === "" ? NaN : parseFloat(v);
    };
    var rows = Array.prototype.slice.call(body.rows);
    rows.sort(function (a, b) {
      var x = key(a), y = key(b);
      if (typeof x !== "number") return up ? x.localeCompare(y) : y.localeCompare(x);
      if (isNaN(x) || isNaN(y)) return isNaN(x) - isNaN(y);
      return up ? x - y : y - x;
    });
    rows.forEach(function (row) { body.appendChild(row); });
  });
});
)";

struct Counts {
    std::size_t files = 0, done = 0, empty = 0, failed = 0, skipped = 0, objects = 0;
};

Counts count_files(const std::vector<ReportFile>& files)
{
    Counts c;
    c.files = files.size();
    for (const ReportFile& f : files) {
        if (f.summary.status == "failed")
            ++c.failed;
        else if (f.summary.status == "skipped")
            ++c.skipped;
        else
            ++c.done;
        // Files without objects are counted under done as well, so done, failed and skipped
        // together make up the number of files.
        if (f.summary.status == "no objects") ++c.empty;
        c.objects += f.objects.size();
    }
    return c;
}

std::string run_header(const ReportRun& run, const std::vector<ReportFile>& files, const Counts& c)
{
    std::string h = "<h1>Orvisk run report</h1>\n<dl>\n<dt>run</dt><dd>" + html_text(run.started) + " to " +
                    html_text(run.finished) + "</dd>\n<dt>program</dt><dd>orvisk-batch " + html_text(run.version) +
                    "</dd>\n<dt>templates</dt><dd>";
    for (std::size_t t = 0; t < run.template_names.size(); ++t)
        h += (t ? ", " : "") + swatch(class_colour(static_cast<long>(t))) + html_text(run.template_names[t]);
    if (run.template_names.empty()) h += "none";
    h += "</dd>\n<dt>files</dt><dd>" + std::to_string(c.files) + ": " + std::to_string(c.done) + " done (" +
         std::to_string(c.empty) + " with no objects), " + std::to_string(c.failed) + " failed, " +
         std::to_string(c.skipped) + " skipped";
    if (run.not_written != 0) h += ", " + std::to_string(run.not_written) + " not written";
    h += "; " + std::to_string(c.objects) + " objects kept</dd>\n</dl>\n";
    h += "<details><summary>settings used";
    if (!run.record.empty()) h += " (run record: <a href=\"" + html_text(run.record) + "\">" + html_text(run.record) + "</a>)";
    h += "</summary>\n<table><tbody>\n";
    for (const auto& setting : run.settings)
        h += "<tr><th>" + html_text(setting.first) + "</th><td>" + html_text(setting.second) + "</td></tr>\n";
    h += "</tbody></table></details>\n";
    if (c.failed != 0) {
        constexpr std::size_t kListed = 50;
        h += "<details open><summary class=\"failed\">" + std::to_string(c.failed) + " failed</summary><ul>\n";
        std::size_t listed = 0;
        for (const ReportFile& f : files) {
            if (f.summary.status != "failed") continue;
            // The test comes before the line is written: 50 files are listed and the 51st brings
            // the closing line, which for 60 failures says 10 more. Exactly 50 failures give no
            // such line.
            if (listed++ == kListed) {
                h += "<li>… and " + std::to_string(c.failed - kListed) + " more (see the table)</li>\n";
                break;
            }
            h += "<li>" + html_text(f.summary.file) + ": " + html_text(f.summary.reason) + "</li>\n";
        }
        h += "</ul></details>\n";
    }
    return h;
}

std::string index_nav(std::size_t page, std::size_t pages)
{
    // A single page needs no navigation.
    if (pages <= 1) return std::string();
    std::string nav = "<nav class=\"pages\">pages:";
    for (std::size_t p = 0; p < pages; ++p) {
        const std::string name = index_page_name(p * kFilesPerIndexPage);
        nav += p == page ? " <b>" + std::to_string(p + 1) + "</b>"
                         : " <a href=\"" + name + "\">" + std::to_string(p + 1) + "</a>";
    }
    return nav + "</nav>\n";
}

std::string file_row(const ReportFile& f)
{
    const ImageSummary& s = f.summary;
    std::string row = "<tr>" + number_cell(static_cast<double>(f.order + 1), std::to_string(f.order + 1)) + "<td>";
    if (!f.thumbnail.empty()) row += "<img class=\"thumb\" src=\"" + f.thumbnail + "\" alt=\"\" height=\"48\">";
    row += "</td><td class=\"file\">";
    row += f.page.empty() ? html_text(s.file) : "<a href=\"" + f.page + "\">" + html_text(s.file) + "</a>";
    row += "</td><td" + std::string(s.status == "failed" ? " class=\"failed\"" : "") + ">" + html_text(s.status);
    if (!s.reason.empty()) row += ": " + html_text(s.reason);
    row += "</td>";
    // Seven empty cells bring the row to the header's eleven; the sort script picks cells by
    // position and needs them all there.
    if (!s.analysed) return row + "<td></td><td></td><td></td><td></td><td></td><td></td><td></td></tr>\n";
    // Sorts by the number of samples. The cast comes first, so the product is formed in double and
    // cannot overflow an int.
    row += number_cell(static_cast<double>(s.num_x) * s.num_y, std::to_string(s.num_x) + " × " + std::to_string(s.num_y));
    row += number_cell(s.pixel_x, number(s.pixel_x));
    row += number_cell(s.threshold, number(s.threshold));
    row += number_cell(static_cast<double>(s.kept), std::to_string(s.kept));
    row += number_cell(s.density, number(s.density));
    row += f.roughness ? number_cell(s.roughness.whole.sa, number(s.roughness.whole.sa)) : "<td></td>";
    row += f.roughness ? number_cell(s.roughness.whole.sq, number(s.roughness.whole.sq)) : "<td></td>";
    return row + "</tr>\n";
}

std::string index_page(const ReportRun& run, const std::vector<ReportFile>& files, const Counts& counts,
                       std::size_t page, std::size_t pages)
{
    std::string html = page_start("Orvisk run report", "");
    html += run_header(run, files, counts);
    html += run_links("", page * kFilesPerIndexPage) + index_nav(page, pages);
    html += "<div class=\"wide\"><table class=\"sortable files\">\n<thead><tr><th>#</th><th>image</th><th>file</th>"
            "<th>status</th><th>lattice</th><th>pixel (nm)</th><th>threshold (nm)</th><th>objects</th>"
            "<th>density (/µm²)</th><th>Sa (nm)</th><th>Sq (nm)</th></tr></thead>\n<tbody>\n";
    // Cuts by position in `files`, whereas a file page's link back divides the file's order. The
    // two agree when the files stand in order without gaps.
    const std::size_t first = page * kFilesPerIndexPage;
    for (std::size_t i = first; i < files.size() && i < first + kFilesPerIndexPage; ++i) html += file_row(files[i]);
    html += "</tbody></table></div>\n" + index_nav(page, pages);
    return html + page_end("");
}

// Every object of the run, with its file's page, in run order.
std::vector<const ReportObject*> all_objects(const std::vector<ReportFile>& files)
{
    // Holds pointers into `files`, so the entries must stay unchanged while the list is used.
    std::vector<const ReportObject*> all;
    for (const ReportFile& f : files)
        for (const ReportObject& o : f.objects) all.push_back(&o);
    return all;
}

std::string gallery_page(const ReportRun& run, const std::vector<const ReportObject*>& objects,
                         bool best_score)
{
    std::string html = page_start("Objects by class · Orvisk", "") + run_links("", 0);
    html += "<h1>Objects by class</h1>\n<p>Each object's part of its file's image, all at one scale (";
    // One length per screen pixel for every crop: the 95th percentile of the
    // crops' longer sides spans 120 pixels.
    std::vector<double> sides;
    for (const ReportObject* o : objects)
        if (!o->image.empty()) sides.push_back(std::max(o->crop_width * o->pixel_x, o->crop_height * o->pixel_y));
    double per_pixel = 1.0;
    if (!sides.empty()) {
        // Of 21 crops this is the one of rank 19. Leaving out the largest keeps a few huge objects
        // from shrinking all the others.
        const std::size_t k = (sides.size() - 1) * 95 / 100;
        std::nth_element(sides.begin(), sides.begin() + static_cast<std::ptrdiff_t>(k), sides.end());
        // If that side is 240 nm, a screen pixel stands for 2 nm. The fallback of 1 avoids a
        // division by zero below.
        per_pixel = sides[k] > 0 ? sides[k] / 120.0 : 1.0;
    }
    html += number(per_pixel, 3) + " nm per pixel), with its " +
            std::string(best_score ? "best score" : "best fit's RMS height difference (nm)") + ".</p>\n";
    const std::size_t classes = run.template_names.size();
    // One round more than there are classes: the last is the "no match" section, with class -1.
    for (std::size_t k = 0; k <= classes; ++k) {
        const long klass = k < classes ? static_cast<long>(k) : -1;
        std::size_t count = 0;
        // Counts objects without a picture too, so the heading can exceed the number of crops
        // shown.
        for (const ReportObject* o : objects) count += o->klass == klass;
        const std::string name = class_name(klass, run.template_names);
        html += "<h2 id=\"c" + std::to_string(k) + "\">" + swatch(class_colour(klass)) + html_text(name) + " (" +
                std::to_string(count) + ")</h2>\n<div class=\"gallery\" style=\"--c:" +
                css_colour(class_colour(klass)) + "\">\n";
        std::size_t shown = 0;
        for (const ReportObject* o : objects) {
            if (o->klass != klass || o->image.empty()) continue;
            // The increment happens even when the loop stops here, leaving `shown` one above the
            // limit; the note after the gallery depends on that.
            if (shown++ == kCropsPerGallery) break;
            // The whole image scaled and shifted inside a box the crop's size.
            const double sx = o->pixel_x / per_pixel, sy = o->pixel_y / per_pixel;
            const auto px = [](double v) { return fixed(v, 1) + "px"; };
            html += "<figure><div class=\"crop\" style=\"width:" + px(o->crop_width * sx) + ";height:" +
                    px(o->crop_height * sy) + "\"><img src=\"" + o->image + "\" alt=\"object " +
                    std::to_string(o->label) + "\" style=\"width:" + px(o->image_width * sx) + ";height:" +
                    px(o->image_height * sy) + ";left:" + px(-o->crop_left * sx) + ";top:" + px(-o->crop_top * sy) +
                    "\"></div><figcaption><a href=\"" + o->page + "#o" + std::to_string(o->label) + "\">" +
                    std::to_string(o->label) + "</a> " + number(o->score, 3) + "</figcaption></figure>\n";
        }
        html += "</div>\n";
        if (shown > kCropsPerGallery) html += "<p>The first " + std::to_string(kCropsPerGallery) + " shown.</p>\n";
    }
    return html + page_end("");
}

// One histogram: counts of `values` in `bins` equal bins over low .. high.
std::string histogram_svg(const std::string& title, const std::vector<double>& values, double low, double high,
                          Colour colour)
{
    // Leaves a plot 200 wide and 108 high, so each bin is 10 wide and its bar 9.
    constexpr int kBins = 20, kWidth = 240, kHeight = 150, kLeft = 34, kBottom = 24, kTop = 18;
    std::vector<std::size_t> counts(kBins, 0);
    for (const double v : values) {
        // Equal limits would divide by zero; such values all go to the first bin. Values must be
        // finite, which histogram_section sees to.
        const double t = high > low ? (v - low) / (high - low) : 0.0;
        // Over 0 to 10 the value 3.4 gives 6.8, thus bin 6. The highest value gives 20, one past
        // the end, and is put into bin 19.
        ++counts[static_cast<std::size_t>(std::min(kBins - 1, std::max(0, static_cast<int>(t * kBins))))];
    }
    // At least 1, as the bars' heights are divided by it.
    const std::size_t most = std::max<std::size_t>(1, *std::max_element(counts.begin(), counts.end()));
    const double plot_w = kWidth - kLeft - 6, plot_h = kHeight - kTop - kBottom;
    std::string svg = "<svg viewBox=\"0 0 " + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\" width=\"" +
                      std::to_string(kWidth) + "\" height=\"" + std::to_string(kHeight) + "\" role=\"img\">\n<text x=\"" +
                      std::to_string(kLeft) + "\" y=\"12\">" + title + " (" + std::to_string(values.size()) +
                      ")</text>\n";
    for (int b = 0; b < kBins; ++b) {
        if (counts[b] == 0) continue;
        // plot_h is a double, so nothing is lost to integer division: 5 of at most 20 gives a bar
        // 27 high.
        const double bar = plot_h * counts[b] / most;
        svg += "<rect x=\"" + fixed(kLeft + plot_w * b / kBins, 2) + "\" y=\"" +
               fixed(kTop + plot_h - bar, 2) + "\" width=\"" + fixed(plot_w / kBins - 1, 2) +
               "\" height=\"" + fixed(bar, 2) + "\" fill=\"" + css_colour(colour) + "\" stroke=\"#555\" "
               "stroke-width=\"0.5\"><title>" + std::to_string(counts[b]) + "</title></rect>\n";
    }
    const std::string axis_y = number(kTop + plot_h), right = number(kLeft + plot_w);
    svg += "<path d=\"M" + std::to_string(kLeft) + " " + std::to_string(kTop) + "V" + axis_y + "H" + right +
           "\" fill=\"none\" stroke=\"#222\"/>\n";
    svg += "<text x=\"" + std::to_string(kLeft - 3) + "\" y=\"" + std::to_string(kTop + 8) +
           "\" text-anchor=\"end\">" + std::to_string(most) + "</text><text x=\"" + std::to_string(kLeft - 3) +
           "\" y=\"" + axis_y + "\" text-anchor=\"end\">0</text>\n";
    svg += "<text x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(kHeight - 8) + "\">" +
           number(low, 3) + "</text><text x=\"" + right + "\" y=\"" + std::to_string(kHeight - 8) +
           "\" text-anchor=\"end\">" + number(high, 3) + "</text>\n";
    return svg + "</svg>\n";
}

// One section of histograms: `value` of `objects`, all together and per class.
std::string histogram_section(const ReportRun& run, const std::string& title,
                              const std::vector<const ReportObject*>& objects, double ReportObject::*value)
{
    std::vector<double> all;
    for (const ReportObject* o : objects)
        if (std::isfinite(o->*value)) all.push_back(o->*value);
    if (all.empty()) return std::string();  // a column the table does not have, or no objects
    // All classes share these limits, so their histograms can be compared bin by bin.
    const double low = *std::min_element(all.begin(), all.end()), high = *std::max_element(all.begin(), all.end());
    std::string html = "<h2>" + title + "</h2>\n<div class=\"hists\">\n";
    html += histogram_svg("all", all, low, high, {120, 120, 120});
    const std::size_t classes = run.template_names.size();
    for (std::size_t k = 0; k <= classes; ++k) {
        const long klass = k < classes ? static_cast<long>(k) : -1;
        std::vector<double> values;
        for (const ReportObject* o : objects)
            if (o->klass == klass && std::isfinite(o->*value)) values.push_back(o->*value);
        // A class without values gets no histogram, unlike the gallery, which keeps a heading for
        // it.
        if (values.empty()) continue;
        html += histogram_svg(html_text(class_name(klass, run.template_names)), values, low, high, class_colour(klass));
    }
    return html + "</div>\n";
}

// The unit of a file's height values ("nm" for heights).
const std::string& values_unit(const ReportFile& file)
{
    // Static because a reference to it is returned and must outlive the call.
    static const std::string nm = "nm";
    return file.summary.height_unit.empty() ? nm : file.summary.height_unit;
}

// Areas and Feret diameters are lengths whatever the channel; heights and
// volumes are in each file's unit, so files in different units get their own
// histograms (in the order the units first come).
std::string stats_page(const ReportRun& run, const std::vector<ReportFile>& files)
{
    std::string html = page_start("Histograms · Orvisk", "") + run_links("", 0) + "<h1>Object sizes by class</h1>\n";
    const std::vector<const ReportObject*> objects = all_objects(files);
    // Collected from files that have objects, so a unit seen in none of them starts no section.
    std::vector<std::string> units;
    for (const ReportFile& f : files)
        if (!f.objects.empty() && std::find(units.begin(), units.end(), values_unit(f)) == units.end())
            units.push_back(values_unit(f));
    html += histogram_section(run, "Area (nm²)", objects, &ReportObject::area);
    for (const std::string& unit : units) {
        std::vector<const ReportObject*> in_unit;
        for (const ReportFile& f : files)
            if (values_unit(f) == unit)
                for (const ReportObject& o : f.objects) in_unit.push_back(&o);
        const std::string shown = html_text(unit);
        html += histogram_section(run, "Maximum height (" + shown + ")", in_unit, &ReportObject::max_height);
        // An area in nm² times a height: nm gives nm³, while degrees, say, stay a product with
        // nm².
        html += histogram_section(run, "Volume (" + (unit == "nm" ? std::string("nm³") : shown + "·nm²") + ")", in_unit,
                                  &ReportObject::volume);
    }
    html += histogram_section(run, "Feret diameter (nm)", objects, &ReportObject::feret);
    return html + page_end("");
}

}  // namespace

// Returns pairs of file name and content for the report's root folder. The entries must come from
// the same run as the file pages, since the links are built from their names.
std::vector<std::pair<std::string, std::string>> build_run_pages(const ReportRun& run,
                                                                 const std::vector<ReportFile>& files)
{
    std::vector<std::pair<std::string, std::string>> pages;
    pages.emplace_back("style.css", kStyle);
    pages.emplace_back("sort.js", kSortScript);
    const Counts counts = count_files(files);
    // Rounds up, so one file more than a full page opens another. The minimum of 1 gives a run
    // without files its index.html too.
    const std::size_t page_count = std::max<std::size_t>(1, (files.size() + kFilesPerIndexPage - 1) / kFilesPerIndexPage);
    for (std::size_t p = 0; p < page_count; ++p)
        pages.emplace_back(index_page_name(p * kFilesPerIndexPage), index_page(run, files, counts, p, page_count));
    const std::vector<const ReportObject*> objects = all_objects(files);
    // The column names looked at here do not depend on the height unit, so the default header
    // serves for the whole run.
    const bool best_score = column_of(object_columns(), "Best_score") >= 0;
    pages.emplace_back("classes.html", gallery_page(run, objects, best_score));
    pages.emplace_back("stats.html", stats_page(run, files));
    return pages;
}

// Returns the message to show, or an empty string when nothing speaks against the folder. A folder
// that does not exist yet is accepted.
std::string html_folder_problem(const std::string& folder, const std::vector<std::string>& data_arguments)
{
    struct stat info;
    if (stat(folder.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) return "--html: " + folder + " is not a folder";
    std::error_code error;
    // The weak form allows the last parts of the path to be missing, while links in the existing
    // part are resolved; otherwise a linked path could hide that it leads into the input.
    const std::filesystem::path report = std::filesystem::weakly_canonical(std::filesystem::absolute(folder, error), error);
    if (error) return std::string();
    for (const std::string& argument : data_arguments) {
        std::error_code e;
        // Named files are passed over, as only a folder could contain the report.
        if (!std::filesystem::is_directory(argument, e)) continue;
        const std::filesystem::path input = std::filesystem::canonical(argument, e);
        if (e) continue;
        // Component-wise prefix: the report folder is the input folder or below it.
        auto r = report.begin();
        bool inside = true;
        // Compares whole components, so /data/in2 does not count as inside /data/in, which a
        // comparison of strings would claim. /data/in/out does, since the input's components run
        // out without a difference.
        for (auto i = input.begin(); i != input.end(); ++i, ++r) {
            // The end test comes first: a report path shorter than the input's must not be read
            // past its last component.
            if (r == report.end() || *r != *i) {
                inside = false;
                break;
            }
        }
        if (inside) return "--html: " + folder + " lies inside the input folder " + argument;
    }
    return std::string();
}
