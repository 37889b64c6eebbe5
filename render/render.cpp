#include "render.h"

#include <magick/MagickCore.h>
#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "BCGrid.h"
#include "BCPlane.h"
#include "ReaderKit.h"
#include "analysis_types.h"
#include "literal_deflate.h"
#include "row_scans.h"
#include "row_threads.h"

namespace {

// Height range of a plane in its units. minValue/maxValue are stored values;
// heights are stored value * scale, so the range scales with them (and swaps
// for a negative scale) to keep every height within [min, max].
void height_range(BCPlane* plane, double& min, double& max)
{
    // The row scan leaves what minValue() would, without its column walk.
    analysis_detail::refresh_extremes(plane);
    min = plane->minValue() * plane->scale;
    max = plane->maxValue() * plane->scale;
    if (min > max) std::swap(min, max);
}

// (h - min) * factor truncated toward zero, low 8 bits (two's complement, so
// out-of-range heights wrap as an 8-bit store would).
unsigned char grey_level(double h, double min, double factor)
{
    const double t = std::trunc((h - min) * factor);
    if (t >= 0.0 && t < 256.0) return static_cast<unsigned char>(t);  // heights within the range
    if (!std::isfinite(t)) return 0;
    double r = std::fmod(t, 256.0);
    if (r < 0) r += 256.0;
    return static_cast<unsigned char>(r);
}

double grey_factor(double min, double max) { return max > min ? 255.0 / (max - min) : 0.0; }

// Row y of the buffer from column 0 (the callers clip to the buffer).
unsigned char* pixel_row(image_buffer& buffer, int y)
{
    return buffer.pixels.get() + 4 * std::size_t(y) * buffer.width;
}

const float* plane_row(const BCPlane* plane, int y) { return plane->values() + plane->index(0, y); }

void put_pixel(unsigned char* pixel, rgb_colour colour)
{
    pixel[0] = colour.r;
    pixel[1] = colour.g;
    pixel[2] = colour.b;
    pixel[3] = 255;
}

// grey_level for heights within the range, as a vector loop: the grey pixel
// (bytes g, g, g, 255) of each sample whose level lies in 0 .. 255; false when
// one does not (the caller then takes grey_level sample by sample for the
// row).
ORVISK_ROW_KERNEL bool grey_row_in_range(const float* in, int n, double scale, double min, double factor,
                                         unsigned char* out)
{
    int outside = 0;
    for (int x = 0; x < n; ++x) {
        const double t = std::trunc((static_cast<double>(in[x]) * scale - min) * factor);
        const bool within = t >= 0.0 && t < 256.0;  // NaN is not
        outside |= !within;
        const uint32_t g = static_cast<uint32_t>(static_cast<int>(within ? t : 0.0));
        const uint32_t pixel = g * 0x010101u | 0xFF000000u;
        std::memcpy(out + 4 * static_cast<std::size_t>(x), &pixel, sizeof pixel);
    }
    return outside == 0;
}

// A colour as the pixel bytes r, g, b, 255 in memory order.
constexpr uint32_t packed(rgb_colour colour)
{
    return uint32_t{colour.r} | uint32_t{colour.g} << 8 | uint32_t{colour.b} << 16 | uint32_t{255} << 24;
}

// The Flattened window's row as a vector loop, on the terms of
// fill_flattened_colours; false when a grey sample's level lies outside
// 0 .. 255 (the caller then takes that row sample by sample).
ORVISK_ROW_KERNEL bool flattened_row_in_range(const float* heights, const float* mask, const float* labels, int n,
                                              double flat_scale, double mask_scale, double label_scale, double min,
                                              double factor, unsigned char* out)
{
    int outside = 0;
    for (int x = 0; x < n; ++x) {
        const double t = static_cast<double>(mask[x]) * mask_scale;
        const double c = static_cast<double>(labels[x]) * label_scale;
        const double level = std::trunc((static_cast<double>(heights[x]) * flat_scale - min) * factor);
        const bool within = level >= 0.0 && level < 256.0;
        const bool grey = !(t == 0) && !(c == -4) && !(c < 0);
        outside |= grey && !within;
        const uint32_t g = static_cast<uint32_t>(static_cast<int>(within ? level : 0.0));
        const uint32_t pixel = t == 0     ? packed(below_threshold_colour)
                               : c == -4 ? packed(volume_rejected_colour)
                               : c < 0   ? packed(border_or_removed_colour)
                                         : (g * 0x010101u | 0xFF000000u);
        std::memcpy(out + 4 * static_cast<std::size_t>(x), &pixel, sizeof pixel);
    }
    return outside == 0;
}

}  // namespace

void fill_plane_grey(BCPlane* plane, image_buffer& buffer)
{
    if (plane == nullptr) return;
    double min, max;
    height_range(plane, min, max);
    const double factor = grey_factor(min, max);
    if (!buffer.pixels) return;
    const int w = static_cast<int>(std::min(static_cast<unsigned>(std::max(plane->num_x, 0)), buffer.width));
    const int h = static_cast<int>(std::min(static_cast<unsigned>(std::max(plane->num_y, 0)), buffer.height));
    const double scale = plane->scale;
    analysis_detail::for_row_halves(h, std::size_t(w) * std::size_t(h), [&](int first_row, int end_row) {
        for (int y = first_row; y < end_row; ++y) {
            const float* in = plane_row(plane, y);
            unsigned char* out = pixel_row(buffer, y);
            if (grey_row_in_range(in, w, scale, min, factor, out)) continue;
            for (int x = 0; x < w; ++x) {
                const unsigned char g = grey_level(in[x] * scale, min, factor);
                put_pixel(out + 4 * x, {g, g, g});
            }
        }
    });
}

grey_range plane_grey_range(BCPlane* plane)
{
    grey_range range;
    if (plane != nullptr) height_range(plane, range.min, range.max);
    return range;
}

grey_range robust_flattened_range(BCPlane* flat, BCPlane* height_threshold, BCPlane* thresholded_components)
{
    grey_range range = plane_grey_range(flat);
    if (flat == nullptr || height_threshold == nullptr || thresholded_components == nullptr) return range;
    const int w = std::min({flat->num_x, height_threshold->num_x, thresholded_components->num_x});
    const int h = std::min({flat->num_y, height_threshold->num_y, thresholded_components->num_y});
    std::vector<double> grey;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (height_threshold->scaledValue(x, y) != 0 && thresholded_components->scaledValue(x, y) >= 0)
                grey.push_back(flat->scaledValue(x, y));
    if (grey.empty()) return range;
    const auto at = [&grey](double fraction) {
        const std::size_t k = static_cast<std::size_t>(fraction * static_cast<double>(grey.size() - 1));
        std::nth_element(grey.begin(), grey.begin() + static_cast<std::ptrdiff_t>(k), grey.end());
        return grey[k];
    };
    range.min = at(0.01);
    range.max = at(0.99);
    return range;
}

void fill_flattened_colours(BCPlane* flat, BCPlane* height_threshold, BCPlane* thresholded_components,
                            image_buffer& buffer, const grey_range* shading)
{
    if (flat == nullptr || height_threshold == nullptr || thresholded_components == nullptr) return;
    double min, max;
    height_range(flat, min, max);
    if (shading != nullptr) {
        min = shading->min;
        max = shading->max;
    }
    const double factor = grey_factor(min, max);
    const int w = std::min({static_cast<int>(std::min(buffer.width, 32767u)), flat->num_x, height_threshold->num_x,
                            thresholded_components->num_x});
    const int h = std::min({static_cast<int>(std::min(buffer.height, 32767u)), flat->num_y, height_threshold->num_y,
                            thresholded_components->num_y});
    if (!buffer.pixels) return;
    const double flat_scale = flat->scale, mask_scale = height_threshold->scale;
    const double label_scale = thresholded_components->scale;
    analysis_detail::for_row_halves(h, std::size_t(w) * std::size_t(h), [&](int first_row, int end_row) {
        for (int y = first_row; y < end_row; ++y) {
            const float* heights = plane_row(flat, y);
            const float* mask = plane_row(height_threshold, y);
            const float* labels = plane_row(thresholded_components, y);
            unsigned char* out = pixel_row(buffer, y);
            if (shading == nullptr && flattened_row_in_range(heights, mask, labels, w, flat_scale, mask_scale,
                                                             label_scale, min, factor, out))
                continue;
            for (int x = 0; x < w; ++x) {
                const double t = mask[x] * mask_scale;
                const double c = labels[x] * label_scale;
                rgb_colour colour;
                if (t == 0) {
                    colour = below_threshold_colour;
                } else if (c == -4) {
                    colour = volume_rejected_colour;
                } else if (c < 0) {
                    colour = border_or_removed_colour;
                } else if (shading != nullptr) {
                    // Heights outside the shading range are clipped, not wrapped.
                    const double level = std::trunc((heights[x] * flat_scale - min) * factor);
                    const auto g = static_cast<unsigned char>(std::isnan(level) ? 0.0 : std::clamp(level, 0.0, 255.0));
                    colour = {g, g, g};
                } else {
                    const unsigned char g = grey_level(heights[x] * flat_scale, min, factor);
                    colour = {g, g, g};
                }
                put_pixel(out + 4 * x, colour);
            }
        }
    });
}

centroid component_centroid(const BCPlane* plane, int label)
{
    centroid result;
    if (plane == nullptr) return result;
    double sum_x = 0.0;
    double sum_y = 0.0;
    long count = 0;
    for (int x = 0; x < plane->num_x; ++x) {
        for (int y = 0; y < plane->num_y; ++y) {
            if (plane->scaledValue(x, y) == label) {
                sum_x += x;
                sum_y += y;
                ++count;
            }
        }
    }
    if (count == 0) return result;
    result.x = sum_x / count;
    result.y = sum_y / count;
    result.found = true;
    return result;
}

void draw_cross_pixels(image_buffer& buffer, int x, int y, int radius)
{
    for (int i = x - radius; i < x + radius; ++i) buffer.set_pixel(i, y - 1, 255, 0, 0);
    for (int j = y - radius; j < y + radius; ++j) buffer.set_pixel(x - 1, j, 255, 0, 0);
}

void draw_substrate_crosses(image_buffer& buffer, const std::vector<SubstratePoint>& points)
{
    const int radius = static_cast<int>(substrate_point_radius);
    for (const SubstratePoint& p : points) draw_cross_pixels(buffer, p.x, p.y, radius);
}

namespace {

// 4 x 7 glyphs, top row first, bit 3 = leftmost column.
struct glyph {
    char c;
    unsigned char rows[7];
};
constexpr glyph kGlyphs[] = {
    {'0', {0x6, 0x9, 0x9, 0x9, 0x9, 0x9, 0x6}}, {'1', {0x2, 0x6, 0x2, 0x2, 0x2, 0x2, 0x7}},
    {'2', {0x6, 0x9, 0x1, 0x2, 0x4, 0x8, 0xF}}, {'3', {0x6, 0x9, 0x1, 0x6, 0x1, 0x9, 0x6}},
    {'4', {0x2, 0x6, 0xA, 0xA, 0xF, 0x2, 0x2}}, {'5', {0xF, 0x8, 0xE, 0x1, 0x1, 0x9, 0x6}},
    {'6', {0x6, 0x8, 0x8, 0xE, 0x9, 0x9, 0x6}}, {'7', {0xF, 0x1, 0x2, 0x2, 0x4, 0x4, 0x4}},
    {'8', {0x6, 0x9, 0x9, 0x6, 0x9, 0x9, 0x6}}, {'9', {0x6, 0x9, 0x9, 0x7, 0x1, 0x1, 0x6}},
    {'-', {0x0, 0x0, 0x0, 0xF, 0x0, 0x0, 0x0}}, {'.', {0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x4}},
    {'n', {0x0, 0x0, 0xE, 0x9, 0x9, 0x9, 0x9}}, {'m', {0x0, 0x0, 0xA, 0xF, 0xD, 0x9, 0x9}},
    {'u', {0x0, 0x0, 0x9, 0x9, 0x9, 0x9, 0x7}},
    // For the colour bar's units and exponents.
    {'e', {0x0, 0x0, 0x6, 0x9, 0xF, 0x8, 0x6}}, {'+', {0x0, 0x0, 0x4, 0xE, 0x4, 0x0, 0x0}},
    {'d', {0x1, 0x1, 0x7, 0x9, 0x9, 0x9, 0x7}}, {'g', {0x0, 0x7, 0x9, 0x9, 0x7, 0x1, 0x6}},
    {'p', {0x0, 0x0, 0xE, 0x9, 0xE, 0x8, 0x8}}, {'z', {0x0, 0x0, 0xF, 0x2, 0x4, 0x8, 0xF}},
    {'k', {0x8, 0x8, 0x9, 0xA, 0xC, 0xA, 0x9}}, {'A', {0x6, 0x9, 0x9, 0xF, 0x9, 0x9, 0x9}},
    {'V', {0x9, 0x9, 0x9, 0x9, 0x9, 0x6, 0x6}}, {'N', {0x9, 0xD, 0xD, 0xB, 0xB, 0x9, 0x9}},
    {'H', {0x9, 0x9, 0x9, 0xF, 0x9, 0x9, 0x9}}, {'?', {0x6, 0x9, 0x1, 0x2, 0x4, 0x0, 0x4}},
    {'/', {0x1, 0x1, 0x2, 0x2, 0x4, 0x4, 0x8}}, {'r', {0x0, 0x0, 0xB, 0xC, 0x8, 0x8, 0x8}},
    {'b', {0x8, 0x8, 0xE, 0x9, 0x9, 0x9, 0xE}}, {'a', {0x0, 0x0, 0x6, 0x1, 0x7, 0x9, 0x7}},
};
constexpr int kGlyphAdvance = 5;

}  // namespace

void draw_label_pixels(image_buffer& buffer, int x, int y, const std::string& text, rgb_colour colour)
{
    int pen_x = x;
    for (char c : text) {
        for (const glyph& g : kGlyphs) {
            if (g.c != c) continue;
            for (int row = 0; row < 7; ++row) {
                for (int col = 0; col < 4; ++col) {
                    if (g.rows[row] & (0x8 >> col)) {
                        buffer.set_pixel(pen_x + col, y + 6 - row, colour.r, colour.g, colour.b);
                    }
                }
            }
        }
        pen_x += kGlyphAdvance;
    }
}

double sample_spacing_nm(const BCGrid& grid)
{
    return grid.num_x < 2 ? 0.0 : (grid.max_x - grid.min_x) / (grid.num_x - 1);
}

double scale_bar_length_nm(double image_width_nm)
{
    if (!(image_width_nm > 0) || !std::isfinite(image_width_nm)) return 0.0;
    const double target = image_width_nm / 5;
    const double decade = std::pow(10.0, std::floor(std::log10(target)));
    for (double step : {5.0, 2.0, 1.0}) {
        if (step * decade <= target) return step * decade;
    }
    return decade;
}

std::string scale_bar_label(double length_nm)
{
    char text[32];
    if (length_nm >= 1000) {
        std::snprintf(text, sizeof text, "%g um", length_nm / 1000);
    } else {
        std::snprintf(text, sizeof text, "%g nm", length_nm);
    }
    return text;
}

void draw_scale_bar(image_buffer& buffer, double sample_spacing_nm)
{
    const int width = static_cast<int>(buffer.width);
    const int height = static_cast<int>(buffer.height);
    if (width < kScaleBarMinWidth || height < kScaleBarMinHeight) return;
    if (!(sample_spacing_nm > 0) || !std::isfinite(sample_spacing_nm)) return;
    const double length_nm = scale_bar_length_nm(sample_spacing_nm * width);
    const int length = static_cast<int>(std::lround(length_nm / sample_spacing_nm));
    if (length < 1) return;
    // Bar: rows 5..7 from the bottom, columns 5..5+length-1, inside a black
    // frame one sample wide; the label stands on the frame.
    constexpr int left = 5;
    constexpr int bottom = 5;
    constexpr int thickness = 3;
    for (int y = bottom - 1; y <= bottom + thickness; ++y)
        for (int x = left - 1; x <= left + length; ++x) buffer.set_pixel(x, y, 0, 0, 0);
    for (int y = bottom; y < bottom + thickness; ++y)
        for (int x = left; x < left + length; ++x) buffer.set_pixel(x, y, 255, 255, 255);
    const std::string label = scale_bar_label(length_nm);
    const int text_bottom = bottom + thickness + 3;
    const int text_width = static_cast<int>(label.size()) * kGlyphAdvance;
    for (int y = text_bottom - 1; y <= text_bottom + 7; ++y)
        for (int x = left - 1; x <= left + text_width; ++x) buffer.set_pixel(x, y, 0, 0, 0);
    draw_label_pixels(buffer, left, text_bottom, label);
}

void draw_colour_bar(image_buffer& buffer, const grey_range& range, const std::string& unit)
{
    const int width = static_cast<int>(buffer.width);
    const int height = static_cast<int>(buffer.height);
    if (width < kScaleBarMinWidth || height < kScaleBarMinHeight) return;
    if (!(range.max > range.min) || !std::isfinite(range.min) || !std::isfinite(range.max)) return;
    // Strip: 6 samples wide, 5 in from the right edge, over the middle 60 % of
    // the height, black frame one sample wide; labels above and below it.
    constexpr int thickness = 6;
    const int right = width - 6;
    const int left = right - thickness + 1;
    const int bottom = height / 5;
    const int top = height - height / 5 - 1;
    for (int y = bottom - 1; y <= top + 1; ++y)
        for (int x = left - 1; x <= right + 1; ++x) buffer.set_pixel(x, y, 0, 0, 0);
    for (int y = bottom; y <= top; ++y) {
        const auto g = static_cast<unsigned char>(std::lround(255.0 * (y - bottom) / std::max(1, top - bottom)));
        for (int x = left; x <= right; ++x) buffer.set_pixel(x, y, g, g, g);
    }
    const auto label = [&](double value, int text_bottom) {
        char text[48];
        std::snprintf(text, sizeof text, "%.3g %s", value, unit.c_str());
        const int text_width = static_cast<int>(std::strlen(text)) * kGlyphAdvance;
        const int text_left = std::max(1, right + 1 - text_width);
        for (int y = text_bottom - 1; y <= text_bottom + 7; ++y)
            for (int x = text_left - 1; x <= text_left + text_width; ++x) buffer.set_pixel(x, y, 0, 0, 0);
        draw_label_pixels(buffer, text_left, text_bottom, text);
    };
    label(range.max, top + 3);
    label(range.min, bottom - 11);
}

void draw_object_numbers(image_buffer& buffer, const BCPlane* thresholded_components,
                         const std::vector<component_record>& kept_components)
{
    if (thresholded_components == nullptr || buffer.width < 2 || buffer.height < 2) return;
    const double width = buffer.width;
    const double height = buffer.height;
    for (const component_record& record : kept_components) {
        const centroid c = component_centroid(thresholded_components, record.label);
        // The window's raster position (c - 7) / (size - 1) * 2 - 1 in normalised
        // coordinates, as a sample.
        const int x = static_cast<int>(std::floor((c.x - 7) / (width - 1) * width));
        const int y = static_cast<int>(std::floor((c.y - 7) / (height - 1) * height));
        draw_label_pixels(buffer, x, y, std::to_string(record.label));
    }
}

int write_buffer_png(const image_buffer& buffer, const char* path, int zlib_level)
{
    if (path == nullptr || buffer.pixels == nullptr || buffer.width == 0 || buffer.height == 0) {
        readerkit::say("write_buffer_png(): Nothing to write to %s\n", path ? path : "(no file)");
        return -1;
    }
    ExceptionInfo* exception = AcquireExceptionInfo();
    Image* image = ConstituteImage(buffer.width, buffer.height, "RGBA", CharPixel, buffer.pixels.get(), exception);
    int result = -1;
    if (image == nullptr || exception->severity >= ErrorException) {
        readerkit::say("write_buffer_png(): Can't make image: %s\n",
                       exception->reason ? exception->reason : "unknown error");
    } else {
        // Buffers keep alpha at 255; an opaque RGB file is what viewers expect.
        image->matte = MagickFalse;
        Image* flipped = FlipImage(image, exception);
        ImageInfo* info = AcquireImageInfo();
        // The file is written with stdio below, so the path never passes
        // through the image library's filename parsing.
        std::strcpy(info->magick, "PNG");
        std::strcpy(flipped ? flipped->magick : image->magick, "PNG");
        SetImageOption(info, "png:color-type", "2");
        SetImageOption(info, "png:bit-depth", "8");
        // Tens: the zlib level; ones: 5, each row's filter chosen adaptively.
        if (zlib_level >= 1 && zlib_level <= 9) info->quality = static_cast<size_t>(zlib_level) * 10 + 5;
        size_t length = 0;
        unsigned char* blob = flipped ? ImageToBlob(info, flipped, &length, exception) : nullptr;
        if (blob == nullptr || length == 0) {
            readerkit::say("write_buffer_png(): Can't encode PNG: %s\n",
                           exception->reason ? exception->reason : "unknown error");
        } else {
            readerkit::FileHandle out = readerkit::openFile(path, "wb");
            if (!out) {
                readerkit::say("%s: %s\n", path, strerror(errno));
            } else {
                const bool written = fwrite(blob, 1, length, out.get()) == length;
                if (readerkit::closeFile(out) == 0 && written) {
                    result = 0;
                } else {
                    readerkit::say("%s: %s\n", path, strerror(errno));
                }
            }
        }
        if (blob) RelinquishMagickMemory(blob);
        if (flipped) DestroyImage(flipped);
        DestroyImageInfo(info);
    }
    if (image) DestroyImage(image);
    DestroyExceptionInfo(exception);
    return result;
}

namespace {

void put_big_endian(unsigned char* out, unsigned long value)
{
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>((value >> (24 - 8 * i)) & 0xff);
}

// Writes one PNG chunk: length, type, data and the CRC of type and data.
bool write_chunk(FILE* file, const char* type, const unsigned char* data, std::size_t length)
{
    unsigned char head[8], tail[4];
    put_big_endian(head, static_cast<unsigned long>(length));
    std::memcpy(head + 4, type, 4);
    std::uint32_t crc = libdeflate_crc32(0, head + 4, 4);
    if (length > 0) crc = libdeflate_crc32(crc, data, length);  // a null buffer would give 0
    put_big_endian(tail, crc);
    return fwrite(head, 1, 8, file) == 8 && (length == 0 || fwrite(data, 1, length, file) == length) &&
           fwrite(tail, 1, 4, file) == 4;
}

}  // namespace

namespace {

// Writes a PNG of `height` rows of `stride` bytes once filtered (the filter
// byte first) whose IHDR is `header` and whose PLTE is `palette` (none when
// empty): `filter_rows(first, rows, out)` puts rows first .. first + rows - 1
// (top row 0) filtered into `out`. Blocks of about 64 KiB of filtered rows
// are each deflated into an IDAT chunk of their own, so that neither rows nor
// output are held whole.
template <class FilterRows>
int write_png_by_blocks(const char* path, const unsigned char (&header)[13], const std::vector<unsigned char>& palette,
                        std::size_t stride, std::size_t height, FilterRows filter_rows)
{
    const std::size_t rows_per_block = std::max<std::size_t>(1, (std::size_t{1} << 16) / stride);
    std::vector<unsigned char> filtered, chunk;
    try {
        filtered.resize(std::min(height, rows_per_block) * stride);
        chunk.reserve(2 * filtered.size() + 64);
    } catch (const std::bad_alloc&) {
        readerkit::say("write_buffer_png(): Can't encode PNG: out of memory\n");
        return -1;
    }
    readerkit::FileHandle out = readerkit::openFile(path, "wb");
    if (!out) {
        readerkit::say("%s: %s\n", path, strerror(errno));
        return -1;
    }
    bool written = fwrite("\x89PNG\r\n\x1a\n", 1, 8, out.get()) == 8 && write_chunk(out.get(), "IHDR", header, 13);
    if (!palette.empty()) written = written && write_chunk(out.get(), "PLTE", palette.data(), palette.size());
    // The zlib stream: its header (deflate, 32 KiB window, fastest), the
    // blocks, the Adler-32 of the filtered rows.
    chunk = {0x78, 0x01};
    std::uint32_t adler = 1;
    LiteralDeflater deflater;
    for (std::size_t first = 0; written && first < height; first += rows_per_block) {
        const std::size_t rows = std::min(rows_per_block, height - first);
        filter_rows(first, rows, filtered.data());
        const std::size_t length = rows * stride;
        const bool last = first + rows == height;
        adler = libdeflate_adler32(adler, filtered.data(), length);
        deflater.add_block(filtered.data(), length, last);
        deflater.take_bytes(chunk);
        if (last) {
            unsigned char check[4];
            put_big_endian(check, adler);
            chunk.insert(chunk.end(), check, check + 4);
        }
        written = write_chunk(out.get(), "IDAT", chunk.data(), chunk.size());
        chunk.clear();
    }
    written = written && write_chunk(out.get(), "IEND", nullptr, 0);
    if (readerkit::closeFile(out) != 0 || !written) {
        readerkit::say("%s: %s\n", path, strerror(errno));
        return -1;
    }
    return 0;
}

// IHDR of a picture of 8-bit samples in `colour_type` (2 RGB, 3 indexed),
// deflated, a filter byte a row, not interlaced.
void png_header(unsigned char (&header)[13], std::size_t width, std::size_t height, unsigned char colour_type)
{
    put_big_endian(header, static_cast<unsigned long>(width));
    put_big_endian(header + 4, static_cast<unsigned long>(height));
    header[8] = 8;
    header[9] = colour_type;
    header[10] = 0;
    header[11] = 0;
    header[12] = 0;
}

}  // namespace

int write_buffer_png_quickly(const image_buffer& buffer, const char* path)
{
    if (path == nullptr || buffer.pixels == nullptr || buffer.width == 0 || buffer.height == 0) {
        readerkit::say("write_buffer_png(): Nothing to write to %s\n", path ? path : "(no file)");
        return -1;
    }
    const std::size_t width = buffer.width, height = buffer.height, stride = 1 + 3 * width;
    // An IDAT chunk holds less than 2 GiB, and a block's chunk up to twice its
    // rows; a picture with longer rows goes the image library's way.
    if (stride > (std::size_t{1} << 29)) return write_buffer_png(buffer, path, 1);
    unsigned char header[13];
    png_header(header, width, height, 2);
    // PNG rows run top down: buffer row height - 1 first. Each row is its
    // filter byte 2 (Up) and the RGB bytes less those of the row above.
    const auto filter_rows = [&](std::size_t first, std::size_t rows, unsigned char* to) {
        for (std::size_t r = first; r < first + rows; ++r) {
            const unsigned char* rgba = buffer.pixels.get() + (height - 1 - r) * width * 4;
            const unsigned char* above = r > 0 ? rgba + width * 4 : nullptr;
            *to++ = 2;
            if (above == nullptr) {
                for (std::size_t x = 0; x < width; ++x, to += 3)
                    for (int c = 0; c < 3; ++c) to[c] = rgba[4 * x + c];
            } else {
                for (std::size_t x = 0; x < width; ++x, to += 3)
                    for (int c = 0; c < 3; ++c) to[c] = static_cast<unsigned char>(rgba[4 * x + c] - above[4 * x + c]);
            }
        }
    };
    return write_png_by_blocks(path, header, {}, stride, height, filter_rows);
}

namespace {

// PNG's row filters (the byte before each filtered row).
enum : unsigned char { kFilterNone, kFilterSub, kFilterUp, kFilterAverage, kFilterPaeth, kFilterCount };

// Row `row` of `length` bytes, `bpp` bytes a pixel, less its prediction by
// `filter` from the bytes left of it and the row `above` (zeros above the
// top row), into `to`. The first pixel, with nothing left of it, apart, so
// that the rest runs without a test and the compiler can do it several bytes
// at a time.
void filter_row(unsigned char filter, const unsigned char* row, const unsigned char* above, std::size_t length,
                std::size_t bpp, unsigned char* to)
{
    const std::size_t lead = std::min(bpp, length);
    switch (filter) {
        case kFilterNone:
            std::memcpy(to, row, length);
            return;
        case kFilterSub:
            std::memcpy(to, row, lead);
            for (std::size_t i = lead; i < length; ++i) to[i] = static_cast<unsigned char>(row[i] - row[i - bpp]);
            return;
        case kFilterUp:
            for (std::size_t i = 0; i < length; ++i) to[i] = static_cast<unsigned char>(row[i] - above[i]);
            return;
        case kFilterAverage:
            for (std::size_t i = 0; i < lead; ++i) to[i] = static_cast<unsigned char>(row[i] - (above[i] >> 1));
            for (std::size_t i = lead; i < length; ++i)
                to[i] = static_cast<unsigned char>(row[i] - ((row[i - bpp] + above[i]) >> 1));
            return;
        default:
            // With nothing left, the prediction is the byte above.
            for (std::size_t i = 0; i < lead; ++i) to[i] = static_cast<unsigned char>(row[i] - above[i]);
            for (std::size_t i = lead; i < length; ++i) {
                const int a = row[i - bpp], b = above[i], c = above[i - bpp];
                const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
                const int prediction = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                to[i] = static_cast<unsigned char>(row[i] - prediction);
            }
    }
}

// count * log2(count) for the tallies of best_filter.
double count_bits(std::uint32_t count)
{
    static const std::vector<float> table = [] {
        std::vector<float> t(1 << 14, 0.0f);
        for (std::size_t c = 1; c < t.size(); ++c) t[c] = static_cast<float>(c * std::log2(static_cast<double>(c)));
        return t;
    }();
    return count < table.size() ? table[count] : count * std::log2(static_cast<double>(count));
}

// The filter that leaves rows first .. first + rows - 1 of `samples` (top row
// 0) the fewest bits under a Huffman code of their own, as estimated from
// every eighth of them: noisy pictures deflate best unfiltered, smooth ones
// (most scans) as differences from their neighbours, several times smaller.
unsigned char best_filter(const std::vector<unsigned char>& samples, const std::vector<unsigned char>& zeros,
                          std::size_t first, std::size_t rows, std::size_t length, std::size_t bpp,
                          std::vector<unsigned char>& scratch)
{
    std::array<std::array<std::uint32_t, 256>, kFilterCount> counts{};
    scratch.resize(length);
    std::size_t tallied = 0;
    for (std::size_t r = first; r < first + rows; r += 8, tallied += length) {
        const unsigned char* row = samples.data() + r * length;
        const unsigned char* above = r > 0 ? row - length : zeros.data();
        for (unsigned char filter = 0; filter < kFilterCount; ++filter) {
            filter_row(filter, row, above, length, bpp, scratch.data());
            for (const unsigned char byte : scratch) ++counts[filter][byte];
        }
    }
    // Bits under an ideal code: tallied * log2(tallied) - sum of count * log2(count).
    unsigned char best = kFilterNone;
    double fewest = HUGE_VAL;
    for (unsigned char filter = 0; filter < kFilterCount; ++filter) {
        double bits = tallied > 0 ? tallied * std::log2(static_cast<double>(tallied)) : 0.0;
        for (const std::uint32_t count : counts[filter]) bits -= count_bits(count);
        if (bits < fewest) {
            fewest = bits;
            best = filter;
        }
    }
    return best;
}

}  // namespace

int write_picture_png(const png_picture& picture, const char* path)
{
    const std::size_t width = picture.width, height = picture.height, colours = picture.palette.size() / 3;
    const std::size_t channels = colours > 0 ? 1 : 3;
    if (path == nullptr || width == 0 || height == 0 || picture.samples.size() != width * height * channels) {
        readerkit::say("write_buffer_png(): Nothing to write to %s\n", path ? path : "(no file)");
        return -1;
    }
    if (colours > 256 || picture.palette.size() % 3 != 0 ||
        (colours > 0 && colours < 256 &&
         *std::max_element(picture.samples.begin(), picture.samples.end()) >= colours)) {
        readerkit::say("write_buffer_png(): Can't encode PNG: bad palette for %s\n", path);
        return -1;
    }
    const std::size_t row_bytes = width * channels, stride = 1 + row_bytes;
    if (stride > (std::size_t{1} << 29)) {
        readerkit::say("write_buffer_png(): Can't encode PNG: rows too long for %s\n", path);
        return -1;
    }
    unsigned char header[13];
    png_header(header, width, height, channels == 1 ? 3 : 2);
    std::vector<unsigned char> zeros, scratch;
    try {
        zeros.assign(row_bytes, 0);
    } catch (const std::bad_alloc&) {
        readerkit::say("write_buffer_png(): Can't encode PNG: out of memory\n");
        return -1;
    }
    // Each block's rows under the filter that suits them best. The filters
    // predict from neighbouring bytes; with a palette ordered along one scale
    // (the report's heights) an index predicts as a height does.
    return write_png_by_blocks(
        path, header, picture.palette, stride, height, [&](std::size_t first, std::size_t rows, unsigned char* to) {
            const unsigned char filter = best_filter(picture.samples, zeros, first, rows, row_bytes, channels, scratch);
            for (std::size_t r = first; r < first + rows; ++r, to += stride) {
                const unsigned char* row = picture.samples.data() + r * row_bytes;
                to[0] = filter;
                filter_row(filter, row, r > 0 ? row - row_bytes : zeros.data(), row_bytes, channels, to + 1);
            }
        });
}
