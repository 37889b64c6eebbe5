#include "render.h"

#include <magick/MagickCore.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "BCPlane.h"
#include "ReaderKit.h"
#include "analysis_types.h"

namespace {

// Height range of a plane in its units. minValue/maxValue are stored values;
// heights are stored value * scale, so the range scales with them (and swaps
// for a negative scale) to keep every height within [min, max].
void height_range(BCPlane* plane, double& min, double& max)
{
    min = plane->minValue() * plane->scale;
    max = plane->maxValue() * plane->scale;
    if (min > max) std::swap(min, max);
}

// (h - min) * factor truncated toward zero, low 8 bits (two's complement, so
// out-of-range heights wrap as an 8-bit store would).
unsigned char grey_level(double h, double min, double factor)
{
    const double t = std::trunc((h - min) * factor);
    if (!std::isfinite(t)) return 0;
    double r = std::fmod(t, 256.0);
    if (r < 0) r += 256.0;
    return static_cast<unsigned char>(r);
}

double grey_factor(double min, double max)
{
    return max > min ? 255.0 / (max - min) : 0.0;
}

}  // namespace

void fill_plane_grey(BCPlane* plane, image_buffer& buffer)
{
    if (plane == nullptr) return;
    double min, max;
    height_range(plane, min, max);
    const double factor = grey_factor(min, max);
    for (int y = 0; y < plane->num_y; ++y) {
        for (int x = 0; x < plane->num_x; ++x) {
            const unsigned char g = grey_level(plane->scaledValue(x, y), min, factor);
            buffer.set_pixel(x, y, g, g, g, 255);
        }
    }
}

void fill_flattened_colours(BCPlane* flat, BCPlane* height_threshold,
                            BCPlane* thresholded_components, image_buffer& buffer)
{
    if (flat == nullptr || height_threshold == nullptr || thresholded_components == nullptr) return;
    double min, max;
    height_range(flat, min, max);
    const double factor = grey_factor(min, max);
    const int w = std::min({static_cast<int>(std::min(buffer.width, 32767u)), flat->num_x,
                            height_threshold->num_x, thresholded_components->num_x});
    const int h = std::min({static_cast<int>(std::min(buffer.height, 32767u)), flat->num_y,
                            height_threshold->num_y, thresholded_components->num_y});
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double t = height_threshold->scaledValue(x, y);
            const double c = thresholded_components->scaledValue(x, y);
            rgb_colour colour;
            if (t == 0) {
                colour = below_threshold_colour;
            } else if (c == -4) {
                colour = volume_rejected_colour;
            } else if (c < 0) {
                colour = border_or_removed_colour;
            } else {
                const unsigned char g = grey_level(flat->scaledValue(x, y), min, factor);
                colour = {g, g, g};
            }
            buffer.set_pixel(x, y, colour.r, colour.g, colour.b, 255);
        }
    }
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

int write_buffer_png(const image_buffer& buffer, const char* path)
{
    if (path == nullptr || buffer.pixels == nullptr || buffer.width == 0 || buffer.height == 0) {
        fprintf(stderr, "write_buffer_png(): Nothing to write to %s\n", path ? path : "(no file)");
        return -1;
    }
    ExceptionInfo* exception = AcquireExceptionInfo();
    Image* image = ConstituteImage(buffer.width, buffer.height, "RGBA", CharPixel,
                                   buffer.pixels.get(), exception);
    int result = -1;
    if (image == nullptr || exception->severity >= ErrorException) {
        fprintf(stderr, "write_buffer_png(): Can't make image: %s\n",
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
        size_t length = 0;
        unsigned char* blob =
            flipped ? ImageToBlob(info, flipped, &length, exception) : nullptr;
        if (blob == nullptr || length == 0) {
            fprintf(stderr, "write_buffer_png(): Can't encode PNG: %s\n",
                    exception->reason ? exception->reason : "unknown error");
        } else {
            readerkit::FileHandle out = readerkit::openFile(path, "wb");
            if (!out) {
                perror(path);
            } else {
                const bool written = fwrite(blob, 1, length, out.get()) == length;
                if (readerkit::closeFile(out) == 0 && written) {
                    result = 0;
                } else {
                    perror(path);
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
