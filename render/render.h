// Pixel-level drawing shared by the image windows and orvisk-batch: the
// windows fill an image_buffer with these functions and hand it to
// glDrawPixels; the batch program writes the same buffer as a PNG. Nothing
// here uses OpenGL.
//
// Coordinates are grid samples: x along a scan line, y = 0 the bottom row.
#ifndef ORVISK_RENDER_RENDER_H
#define ORVISK_RENDER_RENDER_H

#include <string>
#include <vector>

#include "image_buffer.h"

class BCGrid;
class BCPlane;
struct SubstratePoint;
struct component_record;

// Grey levels of a plane: g = (h - min) * 255 / (max - min) truncated toward
// zero and reduced to its low 8 bits, h the height (stored value * scale) and
// min/max the plane's height range. A constant plane is black. Writes the
// plane's num_x x num_y samples (clipped to the buffer) with alpha 255.
void fill_plane_grey(BCPlane* plane, image_buffer& buffer);

// The Flattened window's colour code, one colour per segmentation result.
struct rgb_colour {
    unsigned char r, g, b;
};
constexpr rgb_colour below_threshold_colour{0, 0, 64};
constexpr rgb_colour volume_rejected_colour{128, 0, 0};
constexpr rgb_colour border_or_removed_colour{0, 0, 128};

// Fills the buffer with the Flattened view: levelled heights in grey for kept
// objects, the colours above elsewhere (mask 0 -> below threshold; label -4 ->
// volume rejected; other negative labels -> border or removed while dilating).
// The three planes share the data grid's lattice.
// With `shading` the grey of kept objects spans that range instead of the
// plane's whole one, heights outside it drawn black or white.
struct grey_range {
    double min = 0.0;
    double max = 0.0;
};
void fill_flattened_colours(BCPlane* flat, BCPlane* height_threshold, BCPlane* thresholded_components,
                            image_buffer& buffer, const grey_range* shading = nullptr);
// A range for the Flattened view that one tall artefact does not set: from the
// 1st to the 99th percentile of the heights of the samples drawn in grey (the
// kept objects'); the plane's whole range when there are none.
grey_range robust_flattened_range(BCPlane* flat, BCPlane* height_threshold, BCPlane* thresholded_components);
// The range fill_plane_grey draws a plane over.
grey_range plane_grey_range(BCPlane* plane);

// Mean sample position of the samples whose height equals label; found is
// false (and the position 0, 0) when there is none.
struct centroid {
    double x = 0.0;
    double y = 0.0;
    bool found = false;
};
centroid component_centroid(const BCPlane* plane, int label);

// The red substrate-point cross, pixel for pixel as Mesa rasterises the two
// GL_LINES of the data window: arms of `radius` samples through the corner
// between samples (x - 1, y - 1) and (x, y), so the horizontal arm lights
// columns x - radius .. x + radius - 1 of row y - 1 and the vertical arm
// rows y - radius .. y + radius - 1 of column x - 1.
void draw_cross_pixels(image_buffer& buffer, int x, int y, int radius);
void draw_substrate_crosses(image_buffer& buffer, const std::vector<SubstratePoint>& points);

// Object numbers of the Best Fit window in pixel form: the text's lower-left
// corner sits at sample (x, y), the place where the window puts the bitmap
// text for the raster position of the same sample. Digits, '-', '.', ' ' and
// the unit letters n, m and u (a small built-in font standing in for the
// window's bitmap font).
void draw_label_pixels(image_buffer& buffer, int x, int y, const std::string& text,
                       rgb_colour colour = {255, 255, 255});

// The scale bar of the data and Flattened views: a white bar of a round
// length (1, 2 or 5 times a power of ten, in nm) about a fifth of the image
// wide, framed in black, with its length written above it, in the lower-left
// corner. sample_spacing_nm is the distance between neighbouring samples along
// x. Images under kScaleBarMinWidth x kScaleBarMinHeight samples have no room
// for it and are left as they are.
constexpr int kScaleBarMinWidth = 100;
constexpr int kScaleBarMinHeight = 50;
void draw_scale_bar(image_buffer& buffer, double sample_spacing_nm);
// A colour bar for a grey view: a strip along the right edge from black at
// `range.min` to white at `range.max`, framed in black, with the two values
// and `unit` written at its ends. Left out on images under the scale bar's
// least size and for an empty range.
void draw_colour_bar(image_buffer& buffer, const grey_range& range, const std::string& unit);
// Distance between neighbouring samples along x in nm (extents are node
// centres); 0 for a grid of one column.
double sample_spacing_nm(const BCGrid& grid);
// The bar's length in nm and its label ("20 nm", "1.5 um" is never chosen:
// lengths are 1, 2 or 5 times a power of ten; 1000 nm and up are in um).
double scale_bar_length_nm(double image_width_nm);
std::string scale_bar_label(double length_nm);

// The Best Fit view's object numbers as the window draws them with show_labels:
// each kept object's label about 7 samples below and left of its centroid.
void draw_object_numbers(image_buffer& buffer, const BCPlane* thresholded_components,
                         const std::vector<component_record>& kept_components);

// Writes the buffer as an 8-bit RGB(A) PNG with row 0 at the bottom of the
// picture, as on screen. The path is taken literally (no image-library
// prefixes or frame selections). Returns 0, or -1 after a message on stderr.
// `zlib_level` 1 to 9 trades size for speed (pictures written by the
// thousand); the default (-1) is the image library's own choice.
int write_buffer_png(const image_buffer& buffer, const char* path, int zlib_level = -1);

// The same picture encoded here, without the image library: 8-bit RGB, every
// row filtered by its difference from the row above ("Up"), deflated as
// literals under a Huffman code per block of about 64 KiB of rows, each block
// an IDAT chunk (literal_deflate.h). Several times faster than
// write_buffer_png, for pictures written by the thousand; its bytes depend
// only on the pixels. Returns 0, or -1 after a message on stderr.
int write_buffer_png_quickly(const image_buffer& buffer, const char* path);

// A picture as a PNG stores it, 8 bits a sample, the top row first: with a
// palette (r, g, b bytes a colour, at most 256 colours), `samples` holds an
// index into it a pixel; without, the r, g, b bytes of each pixel.
struct png_picture {
    unsigned width = 0, height = 0;
    std::vector<unsigned char> samples;
    std::vector<unsigned char> palette;
};

// Writes the picture as a PNG deflated as write_buffer_png_quickly does, each
// block of rows under the PNG row filter that leaves it the fewest bits (as
// estimated from an eighth of its rows). An indexed picture (a PLTE chunk)
// has a third of the bytes of the same picture in RGB to deflate and store.
// Returns 0, or -1 after a message on stderr (also for samples that do not
// match the size, a palette of more than 256 colours or an index beyond it).
int write_picture_png(const png_picture& picture, const char* path);

#endif
