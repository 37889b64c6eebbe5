// Pixel drawing of the image windows: grey levels, the Flattened colour code,
// centroids, the substrate crosses and the PNG output.
#include <gtest/gtest.h>

#include <magick/MagickCore.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BCGrid.h"
#include "TempDir.h"
#include "analysis_types.h"
#include "literal_deflate.h"
#include "render.h"

namespace {

struct rgb {
    int r, g, b;
    bool operator==(const rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};
std::ostream& operator<<(std::ostream& os, const rgb& c) { return os << "(" << c.r << "," << c.g << "," << c.b << ")"; }

rgb pixel(const image_buffer& b, int x, int y) { return {b.channel(x, y, 0), b.channel(x, y, 1), b.channel(x, y, 2)}; }

// A grid with one plane per name, all num_x x num_y, filled from rows given
// bottom row first.
class Grid {
public:
    Grid(int nx, int ny) : grid_(static_cast<int16_t>(nx), static_cast<int16_t>(ny), 0, nx - 1, 0, ny - 1, 0) {}
    BCPlane* plane(const std::string& name, const std::vector<float>& values)
    {
        BCPlane* p = grid_.addNewPlane(name, "nm", 0);
        for (int y = 0; y < grid_.num_y; ++y)
            for (int x = 0; x < grid_.num_x; ++x) p->setValue(x, y, values[y * grid_.num_x + x]);
        return p;
    }

private:
    BCGrid grid_;
};

TEST(ImageBuffer, WritesOnlyInsideAndStartsBlack)
{
    image_buffer b(3, 2);
    ASSERT_NE(b.pixels, nullptr);
    EXPECT_EQ(b.byte_count(), 24u);
    EXPECT_EQ(pixel(b, 2, 1), (rgb{0, 0, 0}));
    EXPECT_TRUE(b.set_channel(2, 1, 3, 7));
    EXPECT_EQ(b.pixels[4 * (2 + 1 * 3) + 3], 7);
    EXPECT_FALSE(b.set_channel(3, 0, 0, 1));
    EXPECT_FALSE(b.set_channel(0, 2, 0, 1));
    EXPECT_FALSE(b.set_channel(-1, 0, 0, 1));
    EXPECT_FALSE(b.set_channel(0, 0, 4, 1));
}

TEST(PlaneGrey, SpreadsHeightRangeOverGreyLevels)
{
    Grid g(2, 2);
    BCPlane* p = g.plane("data", {0, 1, 2, 3});
    image_buffer b(2, 2);
    fill_plane_grey(p, b);
    EXPECT_EQ(pixel(b, 0, 0), (rgb{0, 0, 0}));
    EXPECT_EQ(pixel(b, 1, 0), (rgb{85, 85, 85}));
    EXPECT_EQ(pixel(b, 0, 1), (rgb{170, 170, 170}));
    EXPECT_EQ(pixel(b, 1, 1), (rgb{255, 255, 255}));
    EXPECT_EQ(b.channel(1, 1, 3), 255);
}

TEST(PlaneGrey, ConstantPlaneIsBlack)
{
    Grid g(2, 2);
    BCPlane* p = g.plane("data", {5, 5, 5, 5});
    image_buffer b(2, 2);
    b.set_pixel(0, 0, 9, 9, 9);
    fill_plane_grey(p, b);
    EXPECT_EQ(pixel(b, 0, 0), (rgb{0, 0, 0}));
    EXPECT_EQ(b.channel(0, 0, 3), 255);
}

TEST(PlaneGrey, ScaledPlaneUsesItsHeightRange)
{
    // Heights are stored value * scale; a negative scale flips the order.
    Grid g(2, 2);
    BCPlane* p = g.plane("data", {0, 1, 2, 3});
    p->scale = -2.0;
    image_buffer b(2, 2);
    fill_plane_grey(p, b);
    EXPECT_EQ(pixel(b, 0, 0), (rgb{255, 255, 255}));
    EXPECT_EQ(pixel(b, 1, 1), (rgb{0, 0, 0}));
}

// g = low 8 bits of trunc((h - min) * 255 / (max - min)), h = value * scale.
int expected_grey(double h, double min, double max)
{
    const double t = std::trunc((h - min) * (255.0 / (max - min)));
    return static_cast<int>(std::fmod(t, 256.0));
}

TEST(PlaneGrey, EveryPixelOfALargerPlaneClippedToTheBuffer)
{
    Grid g(37, 23);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> height(-4.0f, 9.0f);
    std::vector<float> values(37 * 23);
    for (float& v : values) v = height(rng);
    BCPlane* p = g.plane("data", values);
    p->scale = -1.5;
    const double min = p->maxValue() * p->scale, max = p->minValue() * p->scale;
    image_buffer b(30, 40);
    fill_plane_grey(p, b);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 30; ++x) {
            const int grey = y < 23 ? expected_grey(p->scaledValue(x, y), min, max) : 0;
            ASSERT_EQ(pixel(b, x, y), (rgb{grey, grey, grey})) << x << "," << y;
            ASSERT_EQ(b.channel(x, y, 3), y < 23 ? 255 : 0);
        }
}

// Rows holding a height without a grey level (NaN) are drawn sample by
// sample, the others as whole rows: every pixel follows the same rule. The
// plane is large enough for the rows to be split over two threads.
TEST(PlaneGrey, RowsWithoutAGreyLevelFollowTheSameRule)
{
    const int w = 600, h = 500;
    Grid g(w, h);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> height(-4.0f, 9.0f);
    std::vector<float> values(static_cast<std::size_t>(w) * h);
    for (float& v : values) v = height(rng);
    for (int y = 3; y < h; y += 97) values[static_cast<std::size_t>(y) * w + (y * 7) % w] = std::nanf("");
    std::vector<float> labels(values.size()), mask(values.size());
    std::uniform_int_distribution<int> label(-5, 40);
    for (std::size_t i = 0; i < values.size(); ++i) {
        labels[i] = static_cast<float>(label(rng));
        mask[i] = labels[i] == -3 ? 0.0f : 1.0f;
    }
    for (int y = 5; y < h; y += 89) labels[static_cast<std::size_t>(y) * w + 1] = std::nanf("");
    BCPlane* p = g.plane("flat", values);
    p->scale = 0.75;
    BCPlane* m = g.plane("height_threshold", mask);
    BCPlane* l = g.plane("thresholded_components", labels);
    image_buffer grey(w, h), colours(w, h);
    fill_plane_grey(p, grey);
    fill_flattened_colours(p, m, l, colours);
    const double min = p->minValue() * p->scale, max = p->maxValue() * p->scale;
    ASSERT_TRUE(std::isfinite(min) && std::isfinite(max));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double v = p->scaledValue(x, y);
            const int level = std::isnan(v) ? 0 : expected_grey(v, min, max);
            ASSERT_EQ(pixel(grey, x, y), (rgb{level, level, level})) << x << "," << y;
            const double c = l->scaledValue(x, y);
            const rgb expected = m->value(x, y) == 0 ? rgb{0, 0, 64}
                                 : c == -4           ? rgb{128, 0, 0}
                                 : c < 0             ? rgb{0, 0, 128}
                                                     : rgb{level, level, level};
            ASSERT_EQ(pixel(colours, x, y), expected) << x << "," << y;
        }
}

TEST(FlattenedColours, ColourCodePerSegmentationResult)
{
    // Columns: below threshold, volume rejected, border, removed by dilation,
    // kept object low, kept object high.
    Grid g(6, 1);
    BCPlane* flat = g.plane("flat", {0, 1, 2, 3, 4, 5});
    BCPlane* mask = g.plane("height_threshold", {0, 1, 1, 1, 1, 1});
    BCPlane* labels = g.plane("thresholded_components", {-3, -4, -1, -2, 0, 7});
    image_buffer b(6, 1);
    fill_flattened_colours(flat, mask, labels, b);
    EXPECT_EQ(pixel(b, 0, 0), (rgb{0, 0, 64}));
    EXPECT_EQ(pixel(b, 1, 0), (rgb{128, 0, 0}));
    EXPECT_EQ(pixel(b, 2, 0), (rgb{0, 0, 128}));
    EXPECT_EQ(pixel(b, 3, 0), (rgb{0, 0, 128}));
    EXPECT_EQ(pixel(b, 4, 0), (rgb{204, 204, 204}));
    EXPECT_EQ(pixel(b, 5, 0), (rgb{255, 255, 255}));
}

TEST(FlattenedColours, MissingPlaneLeavesBufferUntouched)
{
    Grid g(1, 1);
    BCPlane* flat = g.plane("flat", {1});
    image_buffer b(1, 1);
    fill_flattened_colours(flat, nullptr, flat, b);
    EXPECT_EQ(b.channel(0, 0, 3), 0);
}

TEST(ComponentCentroid, MeanPositionOfLabel)
{
    Grid g(3, 3);
    BCPlane* p = g.plane("thresholded_components", {2, -3, -3,  //
                                                    2, -3, 2,   //
                                                    -3, -3, -3});
    const centroid c = component_centroid(p, 2);
    EXPECT_TRUE(c.found);
    EXPECT_DOUBLE_EQ(c.x, 2.0 / 3.0);
    EXPECT_DOUBLE_EQ(c.y, 2.0 / 3.0);
    const centroid none = component_centroid(p, 5);
    EXPECT_FALSE(none.found);
    EXPECT_EQ(none.x, 0.0);
    EXPECT_EQ(none.y, 0.0);
}

TEST(SubstrateCrosses, LitLikeMesaLines)
{
    image_buffer b(80, 60);
    draw_substrate_crosses(b, {SubstratePoint{40, 30}});
    // Horizontal arm: columns 36..43 of row 29; vertical arm: rows 26..33 of column 39.
    for (int x = 36; x <= 43; ++x) EXPECT_EQ(pixel(b, x, 29), (rgb{255, 0, 0})) << x;
    for (int y = 26; y <= 33; ++y) EXPECT_EQ(pixel(b, 39, y), (rgb{255, 0, 0})) << y;
    EXPECT_EQ(pixel(b, 35, 29), (rgb{0, 0, 0}));
    EXPECT_EQ(pixel(b, 44, 29), (rgb{0, 0, 0}));
    EXPECT_EQ(pixel(b, 39, 25), (rgb{0, 0, 0}));
    EXPECT_EQ(pixel(b, 39, 34), (rgb{0, 0, 0}));
    EXPECT_EQ(pixel(b, 40, 30), (rgb{0, 0, 0}));
}

TEST(SubstrateCrosses, ClippedAtTheEdge)
{
    image_buffer b(8, 8);
    draw_substrate_crosses(b, {SubstratePoint{0, 0}, SubstratePoint{-20, 3}});
    EXPECT_EQ(pixel(b, 3, 0), (rgb{0, 0, 0}));
    EXPECT_EQ(pixel(b, 0, 0), (rgb{0, 0, 0}));
    EXPECT_EQ(pixel(b, 0, 2), (rgb{0, 0, 0}));
}

// Reads a PNG back as 8-bit RGB, top row first.
std::vector<unsigned char> read_png_rgb(const std::string& path, size_t& w, size_t& h)
{
    ExceptionInfo* ex = AcquireExceptionInfo();
    ImageInfo* info = AcquireImageInfo();
    CopyMagickString(info->filename, path.c_str(), MaxTextExtent);
    Image* image = ReadImage(info, ex);
    std::vector<unsigned char> rgb;
    if (image) {
        w = image->columns;
        h = image->rows;
        rgb.resize(w * h * 3);
        ExportImagePixels(image, 0, 0, w, h, "RGB", CharPixel, rgb.data(), ex);
        DestroyImage(image);
    }
    DestroyImageInfo(info);
    DestroyExceptionInfo(ex);
    return rgb;
}

TEST(WriteBufferPng, RowZeroAtTheBottom)
{
    TempDir dir;
    image_buffer b(3, 2);
    b.set_pixel(0, 0, 255, 0, 0);
    b.set_pixel(2, 1, 0, 0, 128);
    // A name the image library would otherwise read as a format prefix and
    // a frame selection.
    const std::string path = dir.file("xc:red[1].png");
    ASSERT_EQ(write_buffer_png(b, path.c_str()), 0);
    size_t w = 0, h = 0;
    const std::vector<unsigned char> rgb = read_png_rgb(path, w, h);
    ASSERT_EQ(w, 3u);
    ASSERT_EQ(h, 2u);
    // Top row of the picture is buffer row 1.
    EXPECT_EQ(rgb[(0 * 3 + 2) * 3 + 2], 128);
    EXPECT_EQ(rgb[(1 * 3 + 0) * 3 + 0], 255);
    EXPECT_EQ(rgb[(0 * 3 + 0) * 3 + 0], 0);
}

TEST(WriteBufferPng, UnwritablePathFails)
{
    image_buffer b(1, 1);
    for (const auto write : {+[](const image_buffer& p, const char* path) { return write_buffer_png(p, path); },
                             +[](const image_buffer& p, const char* path) { return write_buffer_png_quickly(p, path); }}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(write(b, "/nonexistent-dir/x.png"), -1);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("/nonexistent-dir/x.png"), std::string::npos);
    }
}

// The quick writer's file reads back as the image library's does: the same
// pixels, top row first, from one pixel to pictures of several deflate blocks
// and IDAT chunks: noise (every byte value), one colour (one literal a
// block), and rows whose steps are 0 half the time, 1 a quarter and so on,
// whose rarest bytes want codes longer than deflate's 15 bits.
TEST(WriteBufferPng, QuickWriterGivesTheSamePixels)
{
    TempDir dir;
    std::mt19937 rng(7);
    enum class Fill { noise, flat, halving };
    const struct {
        unsigned w, h;
        Fill fill;
    } cases[] = {{1, 1, Fill::noise},   {3, 2, Fill::noise},  {97, 61, Fill::noise},
                 {700, 300, Fill::noise}, {300, 400, Fill::flat}, {600, 500, Fill::halving}};
    for (const auto& c : cases) {
        image_buffer b(c.w, c.h);
        for (unsigned y = 0; y < c.h; ++y)
            for (unsigned x = 0; x < c.w; ++x)
                for (int k = 0; k < 3; ++k) {
                    unsigned char byte = 90;
                    if (c.fill == Fill::noise) {
                        byte = static_cast<unsigned char>(k == 0 ? rng() : k == 1 ? x * 7 + y : y % 3 ? 40 : rng());
                    } else if (c.fill == Fill::halving) {
                        unsigned step = 0;
                        while (step < 40 && (rng() & 1)) ++step;
                        byte = static_cast<unsigned char>((y > 0 ? b.channel(static_cast<int>(x), static_cast<int>(y - 1), k) : 0) + step);
                    }
                    b.set_channel(static_cast<int>(x), static_cast<int>(y), k, byte);
                }
        const std::string slow = dir.file("slow.png"), quick = dir.file("quick.png");
        ASSERT_EQ(write_buffer_png(b, slow.c_str()), 0);
        ASSERT_EQ(write_buffer_png_quickly(b, quick.c_str()), 0);
        size_t w1 = 0, h1 = 0, w2 = 0, h2 = 0;
        const std::vector<unsigned char> expected = read_png_rgb(slow, w1, h1), got = read_png_rgb(quick, w2, h2);
        EXPECT_EQ(w2, c.w);
        EXPECT_EQ(h2, c.h);
        EXPECT_TRUE(got == expected) << c.w << " x " << c.h;
    }
}

// The PNG colour type a file declares in its IHDR (2 RGB, 3 indexed), -1 when unreadable.
int png_colour_type(const std::string& path)
{
    const std::string bytes = readWholeFile(path);
    return bytes.size() > 25 ? static_cast<unsigned char>(bytes[25]) : -1;
}

// write_picture_png's files read back through the image library as the
// palette's colours (or the RGB samples) at each pixel, top row first: one
// pixel, pictures of several deflate blocks, a palette shorter than 256 and
// RGB; noise (left unfiltered) and smooth pictures, whose rows are written as
// differences from the pixel left of them, above them, or their mean or the
// nearest of the three (each fill suits another PNG filter best).
TEST(WritePicturePng, IndexedAndRgbPicturesReadBackAsTheirColours)
{
    TempDir dir;
    std::mt19937 rng(11);
    enum class Fill { noise, along_rows, along_columns, product };
    const struct {
        unsigned w, h, colours;  // colours 0: RGB
        Fill fill;
    } cases[] = {{1, 1, 256, Fill::noise},           {700, 300, 256, Fill::noise},
                 {97, 61, 5, Fill::noise},           {3, 2, 0, Fill::noise},
                 {400, 250, 0, Fill::noise},         {600, 300, 256, Fill::along_rows},
                 {600, 300, 256, Fill::along_columns}, {600, 300, 256, Fill::product},
                 {300, 200, 0, Fill::product},       {250, 90, 0, Fill::along_columns}};
    for (const auto& c : cases) {
        png_picture picture;
        picture.width = c.w;
        picture.height = c.h;
        for (unsigned i = 0; i < 3 * c.colours; ++i) picture.palette.push_back(static_cast<unsigned char>(rng()));
        const unsigned channels = c.colours > 0 ? 1 : 3;
        for (unsigned i = 0; i < c.w * c.h * channels; ++i) {
            const unsigned x = i / channels % c.w, y = i / channels / c.w;
            unsigned v = rng();
            if (c.fill == Fill::along_rows) v = x * x / 700 + y + i % channels;
            if (c.fill == Fill::along_columns) v = x + y * y / 300 + 7 * (i % channels);
            if (c.fill == Fill::product) v = x * y / 200 + 5 * (i % channels);
            picture.samples.push_back(static_cast<unsigned char>(c.colours > 0 ? v % c.colours : v));
        }
        const std::string path = dir.file("picture.png");
        ASSERT_EQ(write_picture_png(picture, path.c_str()), 0);
        EXPECT_EQ(png_colour_type(path), c.colours > 0 ? 3 : 2);
        std::vector<unsigned char> expected;
        for (const unsigned char sample : picture.samples) {
            if (channels == 3) {
                expected.push_back(sample);
                continue;
            }
            for (int k = 0; k < 3; ++k) expected.push_back(picture.palette[3 * sample + k]);
        }
        size_t w = 0, h = 0;
        EXPECT_TRUE(read_png_rgb(path, w, h) == expected)
            << c.w << " x " << c.h << ", " << c.colours << " colours, fill " << static_cast<int>(c.fill);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
    }
}

// Pictures that would make a broken file are refused with a message, and no
// file is written.
TEST(WritePicturePng, RefusesSamplesAndPalettesThatDoNotFit)
{
    TempDir dir;
    const auto picture = [](unsigned w, unsigned h, std::size_t samples, std::size_t palette_bytes) {
        png_picture p;
        p.width = w;
        p.height = h;
        p.samples.assign(samples, 0);
        p.palette.assign(palette_bytes, 0);
        return p;
    };
    png_picture beyond = picture(2, 2, 4, 3 * 4);
    beyond.samples[3] = 4;
    const struct {
        const char* name;
        png_picture picture;
        const char* message;
    } cases[] = {
        {"too few samples", picture(4, 4, 15, 3 * 256), "Nothing to write"},
        {"RGB samples for an indexed picture", picture(4, 4, 48, 3 * 256), "Nothing to write"},
        {"no rows", picture(4, 0, 0, 3 * 256), "Nothing to write"},
        {"257 colours", picture(2, 2, 4, 3 * 257), "bad palette"},
        {"a palette byte short", picture(2, 2, 4, 3 * 256 - 1), "bad palette"},
        {"an index beyond the palette", std::move(beyond), "bad palette"},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file(std::string(c.name) + ".png");
        testing::internal::CaptureStderr();
        EXPECT_EQ(write_picture_png(c.picture, path.c_str()), -1) << c.name;
        EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos) << c.name;
        EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
    }
}

// Code lengths within the limit and a complete code (Kraft sum exactly 1),
// also for counts whose plain Huffman code would be 40 bits deep and for a
// lone symbol.
TEST(LiteralDeflate, CodeLengthsLimitedAndComplete)
{
    std::vector<std::uint32_t> fibonacci{1, 1};
    while (fibonacci.size() < 40) fibonacci.push_back(fibonacci[fibonacci.size() - 1] + fibonacci[fibonacci.size() - 2]);
    const struct {
        std::vector<std::uint32_t> counts;
        unsigned limit;
    } cases[] = {{fibonacci, 15}, {fibonacci, 7}, {{0, 0, 5, 0}, 15}, {{3, 3, 3}, 7}, {std::vector<std::uint32_t>(257, 9), 15}};
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> lengths = huffman_code_lengths(c.counts, c.limit);
        double kraft = 0;
        for (std::size_t s = 0; s < lengths.size(); ++s) {
            EXPECT_LE(lengths[s], c.limit);
            if (c.counts[s] > 0) {
                EXPECT_GT(lengths[s], 0u);
            }
            if (lengths[s] > 0) kraft += std::ldexp(1.0, -lengths[s]);
        }
        EXPECT_EQ(kraft, 1.0) << c.counts.size() << " symbols, limit " << c.limit;
    }
}

}  // namespace

namespace {

struct ScaleBarCase {
    double image_width_nm;
    double length_nm;
    const char* label;
};

}  // namespace

// A round length near a fifth of the image, never longer; um from 1000 nm.
TEST(ScaleBar, RoundLengthNearAFifthOfTheImage)
{
    const ScaleBarCase cases[] = {
        {1024, 200, "200 nm"}, {500, 100, "100 nm"},  {80, 10, "10 nm"},
        {7, 1, "1 nm"},        {30000, 5000, "5 um"}, {12, 2, "2 nm"},
    };
    for (const ScaleBarCase& c : cases) {
        EXPECT_DOUBLE_EQ(scale_bar_length_nm(c.image_width_nm), c.length_nm) << c.image_width_nm;
        EXPECT_EQ(scale_bar_label(c.length_nm), c.label);
    }
}

TEST(ScaleBar, WhiteBarOfTheLengthInTheLowerLeftCorner)
{
    image_buffer buffer(200, 100);
    // 2 nm per sample: 400 nm wide, a bar of 50 nm = 25 samples from column 5.
    draw_scale_bar(buffer, 2.0);
    EXPECT_EQ(pixel(buffer, 5, 5), (rgb{255, 255, 255}));
    EXPECT_EQ(pixel(buffer, 29, 7), (rgb{255, 255, 255}));
    EXPECT_EQ(pixel(buffer, 30, 6), (rgb{0, 0, 0}));
    EXPECT_EQ(buffer.channel(30, 6, 3), 255);  // the frame is drawn, not left empty
    EXPECT_EQ(buffer.channel(60, 6, 3), 0);
    // Too small an image keeps every pixel.
    image_buffer small(kScaleBarMinWidth - 1, 100);
    draw_scale_bar(small, 2.0);
    for (unsigned i = 0; i < small.byte_count(); ++i) ASSERT_EQ(small.pixels[i], 0) << i;
}

// The colour bar runs from black at the range's low end to white at its high
// end along the right edge, its values written at the ends; no room, or no
// range, leaves the picture alone.
TEST(ColourBar, GreyStripFromLowToHighWithItsValues)
{
    image_buffer buffer(200, 100);
    draw_colour_bar(buffer, {-2.0, 8.0}, "nm");
    // Strip columns 189 .. 194, rows 20 .. 79.
    EXPECT_EQ(pixel(buffer, 190, 20), (rgb{0, 0, 0}));
    EXPECT_EQ(pixel(buffer, 190, 79), (rgb{255, 255, 255}));
    const rgb middle = pixel(buffer, 192, 50);
    EXPECT_GT(middle.r, 100);
    EXPECT_LT(middle.r, 160);
    EXPECT_EQ(buffer.channel(188, 50, 3), 255);  // the frame
    EXPECT_EQ(buffer.channel(150, 50, 3), 0);    // nothing else
    // The labels: white text above and below the strip.
    auto white_in_rows = [&](int first, int last) {
        int white = 0;
        for (int y = first; y <= last; ++y)
            for (int x = 100; x < 200; ++x) white += pixel(buffer, x, y) == rgb{255, 255, 255};
        return white;
    };
    EXPECT_GT(white_in_rows(82, 90), 10);
    EXPECT_GT(white_in_rows(9, 16), 10);

    for (const grey_range range : {grey_range{1.0, 1.0}, grey_range{0.0, std::nan("")}}) {
        image_buffer flat(200, 100);
        draw_colour_bar(flat, range, "nm");
        for (unsigned i = 0; i < flat.byte_count(); ++i) ASSERT_EQ(flat.pixels[i], 0) << i;
    }
    image_buffer small(kScaleBarMinWidth - 1, 100);
    draw_colour_bar(small, {0.0, 1.0}, "deg");
    for (unsigned i = 0; i < small.byte_count(); ++i) ASSERT_EQ(small.pixels[i], 0) << i;
}

// One tall artefact among low objects: the plane's range would draw the
// objects nearly black; the robust range spans the objects' own heights and
// draws the artefact white rather than wrapping it.
TEST(FlattenedColours, RobustShadingIsNotSetByOneArtefact)
{
    std::vector<float> heights(200), mask(200, 1.0f), labels(200, 0.0f);
    for (int i = 0; i < 200; ++i) heights[static_cast<std::size_t>(i)] = 1.0f + 0.02f * static_cast<float>(i % 100);
    heights[7] = 44.0f;
    Grid g(200, 1);
    BCPlane* flat = g.plane("flat", heights);
    BCPlane* m = g.plane("height_threshold", mask);
    BCPlane* l = g.plane("thresholded_components", labels);
    const grey_range robust = robust_flattened_range(flat, m, l);
    EXPECT_NEAR(robust.min, 1.0, 0.05);
    EXPECT_NEAR(robust.max, 3.0, 0.05);
    image_buffer whole(200, 1), shaded(200, 1);
    fill_flattened_colours(flat, m, l, whole);
    fill_flattened_colours(flat, m, l, shaded, &robust);
    EXPECT_LT(pixel(whole, 150, 0).r, 15);   // 2 nm of 1 .. 44 nm
    EXPECT_GT(pixel(shaded, 150, 0).r, 100);
    EXPECT_EQ(pixel(shaded, 7, 0), (rgb{255, 255, 255}));
    EXPECT_EQ(pixel(shaded, 0, 0), (rgb{0, 0, 0}));
}
