// The RGBA pixel buffer behind each image window: one byte per channel,
// row-major, row 0 first. Row 0 is the bottom row on screen (glDrawPixels
// order) and in the PNG files written by write_buffer_png.
#ifndef ORVISK_RENDER_IMAGE_BUFFER_H
#define ORVISK_RENDER_IMAGE_BUFFER_H

#include <cstddef>
#include <memory>

class image_buffer {
public:
    // Allocates width x height x 4 bytes, all zero. When that fails it reports
    // "image_buffer::image_buffer(): Out of memory" and leaves pixels null; the
    // creator checks pixels and decides what to do.
    image_buffer(unsigned width, unsigned height);
    image_buffer(const image_buffer&) = delete;
    image_buffer& operator=(const image_buffer&) = delete;

    // Stores one channel byte (channel 0..3 = R, G, B, A). Returns false and
    // writes nothing outside the buffer, so drawing may run past the edges.
    bool set_channel(int x, int y, int channel, unsigned char byte);
    // All four channels of one pixel, through the same check.
    bool set_pixel(int x, int y, unsigned char r, unsigned char g, unsigned char b, unsigned char a = 255);
    // Reads back one channel; 0 outside the buffer or without pixels.
    unsigned char channel(int x, int y, int channel) const;

    std::size_t byte_count() const { return std::size_t{width} * height * 4; }

    unsigned width;
    unsigned height;
    std::unique_ptr<unsigned char[]> pixels;
};

#endif
