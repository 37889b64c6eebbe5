/*
 * Allocates the pixels once, then serves byte reads and writes that share one bounds test and one
 * index formula.
 */
#include "image_buffer.h"

#include <cstdio>
#include <new>

image_buffer::image_buffer(unsigned width, unsigned height) : width(width), height(height)
{
    // The trailing () zeroes the bytes; nothrow gives null on failure, which both accessors test.
    pixels.reset(new (std::nothrow) unsigned char[byte_count()]());
    if (!pixels) fprintf(stderr, "image_buffer::image_buffer(): Out of memory\n");
}

bool image_buffer::set_channel(int x, int y, int channel, unsigned char byte)
{
    if (!pixels || x < 0 || y < 0 || static_cast<unsigned>(x) >= width || static_cast<unsigned>(y) >= height ||
        channel < 0 || channel > 3) {
        return false;
    }
    // Widened to size_t before multiplying, against 32-bit overflow. At width 10, (3, 2) channel 1
    // is byte 4 * 23 + 1 = 93.
    pixels[4 * (std::size_t(x) + std::size_t(y) * width) + channel] = byte;
    return true;
}

bool image_buffer::set_pixel(int x, int y, unsigned char r, unsigned char g, unsigned char b, unsigned char a)
{
    // Position decides for all four channels alike, so a pixel is written whole or not at all.
    if (!set_channel(x, y, 0, r)) return false;
    set_channel(x, y, 1, g);
    set_channel(x, y, 2, b);
    set_channel(x, y, 3, a);
    return true;
}

unsigned char image_buffer::channel(int x, int y, int channel) const
{
    if (!pixels || x < 0 || y < 0 || static_cast<unsigned>(x) >= width || static_cast<unsigned>(y) >= height ||
        channel < 0 || channel > 3) {
        return 0;
    }
    return pixels[4 * (std::size_t(x) + std::size_t(y) * width) + channel];
}
