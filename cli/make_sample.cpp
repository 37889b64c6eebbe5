// orvisk-make-sample [--seed N] OUTDIR: writes a synthetic AFM height image and
// matching templates, the same files for the same seed on every platform.
//
// The image imitates a tapping-mode scan of particles on a flat substrate:
// a tilted background, an offset that wanders from scan line to scan line,
// white noise, and tens of objects of four shapes (round particles, dumbbells,
// rods, rings) at random rotations and slightly varied sizes and heights.
// Some objects touch the image border and some lie in close pairs; the disks
// around the three substrate points the analysis seeds for this image size are
// kept free, so the default settings level the image correctly.
//
// Files written into OUTDIR:
//   sample.grd        the image, binary "DSBB" grid of doubles, 4 nm per pixel
//   round.kvla, dumbbell.kvla, ring.kvla   templates at the image's pixel size
//   rod.grd           rod template at 8 nm per pixel (twice the image's)
//   objects.csv       where each object was put (the ground truth)
// Units: heights and extents in nm; positions in objects.csv in image samples
// (x along a scan line, y across lines, y = 0 the first line). The angle in
// objects.csv is the one the matching report gives for the unrotated template
// (degrees from +x towards -y, clockwise as the pictures show the image): the
// negative of the counter-clockwise angle the objects are drawn at.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "Asd.h"
#include "BCGrid.h"
#include "GridFormats.h"
#include "ReaderKit.h"
#include "orvisk_version.h"

namespace {

int kSide = 256;  // samples along each side (--size)
constexpr double kPixelNm = 4.0;
constexpr double kPi = 3.14159265358979323846;

// mt19937's raw output is fixed by the standard; the library distributions are
// not, so uniform and normal numbers are derived here.
class Random {
public:
    explicit Random(uint32_t seed) : engine_(seed) {}
    double uniform() { return (engine_() + 0.5) / 4294967296.0; }
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    double normal()
    {
        const double r = std::sqrt(-2.0 * std::log(uniform()));
        return r * std::cos(2.0 * kPi * uniform());
    }

private:
    std::mt19937 engine_;
};

// A smooth dome of height 1 at distance 0 that reaches 0 at `radius`, the
// profile a rounded object takes after convolution with the probe tip.
double dome(double distance, double radius)
{
    if (distance >= radius) return 0.0;
    const double t = 1.0 - (distance / radius) * (distance / radius);
    return t * std::sqrt(t);
}

// Distance from (u, v) to the segment from (-half, 0) to (half, 0).
double distance_to_segment(double u, double v, double half)
{
    const double along = std::clamp(u, -half, half);
    return std::hypot(u - along, v);
}

// Trimer and Square get no template: with --absent they are the shapes a
// matching run should leave without a match.
enum class Shape { Round, Dumbbell, Rod, Ring, Trimer, Square };

// What the options change; the defaults give the sample as it always was.
struct Variation {
    double size_low = 0.94, size_high = 1.06;  // --sizes
    double height_low = 3.7, height_high = 4.3;  // --heights (factors of 4 nm)
    int absent_rounds = 0;                       // --absent
    double pair_gap = -1.0;                      // --pair-gap; negative: each pair's own
    double tilt = 1.0;                           // --tilt
    double line_offsets = 1.0;                   // --line-offsets
};
Variation variation;

const char* shape_name(Shape shape)
{
    switch (shape) {
        case Shape::Round:
            return "round";
        case Shape::Dumbbell:
            return "dumbbell";
        case Shape::Rod:
            return "rod";
        case Shape::Ring:
            return "ring";
        case Shape::Trimer:
            return "trimer";
        case Shape::Square:
            return "square";
    }
    return "?";
}

// Height in nm of a shape of nominal size scaled by `size` and peak `height`,
// at (u, v) in image pixels from its centre in the shape's own frame.
double shape_height(Shape shape, double u, double v, double size, double height)
{
    switch (shape) {
        case Shape::Round:
            return height * dome(std::hypot(u, v), 7.0 * size);
        case Shape::Dumbbell: {
            const double lobe = 5.5 * size, offset = 9.5 * size;
            const double lobes = std::max(dome(std::hypot(u - offset, v), lobe), dome(std::hypot(u + offset, v), lobe));
            const double neck = 0.6 * dome(distance_to_segment(u, v, offset), 2.5 * size);
            return height * std::max(lobes, neck);
        }
        case Shape::Rod:
            return 0.9 * height * dome(distance_to_segment(u, v, 12.0 * size), 4.5 * size);
        case Shape::Ring:
            return 0.85 * height * dome(std::fabs(std::hypot(u, v) - 10.0 * size), 3.5 * size);
        case Shape::Trimer: {
            // Three lobes on a lower core that holds them together at any threshold.
            double h = 0.75 * dome(std::hypot(u, v), 7.0 * size);
            for (int k = 0; k < 3; ++k) {
                const double a = (90.0 + 120.0 * k) * kPi / 180.0;
                h = std::max(h, dome(std::hypot(u - 5.5 * size * std::cos(a), v - 5.5 * size * std::sin(a)), 5.5 * size));
            }
            return height * h;
        }
        case Shape::Square: {
            const double half = 6.0 * size;
            const double du = std::max(0.0, std::fabs(u) - half), dv = std::max(0.0, std::fabs(v) - half);
            return 0.8 * height * dome(std::hypot(du, dv), 3.5 * size);
        }
    }
    return 0.0;
}

// Half extents (along u, along v) of a shape's footprint in image pixels.
void shape_half_extents(Shape shape, double size, double& half_u, double& half_v)
{
    half_u = half_v = 0.0;
    switch (shape) {
        case Shape::Round:
            half_u = half_v = 7.0 * size;
            break;
        case Shape::Dumbbell:
            half_u = 15.0 * size;
            half_v = 5.5 * size;
            break;
        case Shape::Rod:
            half_u = 16.5 * size;
            half_v = 4.5 * size;
            break;
        case Shape::Ring:
            half_u = half_v = 13.5 * size;
            break;
        case Shape::Trimer:
            half_u = half_v = 11.5 * size;
            break;
        case Shape::Square:
            half_u = half_v = 9.5 * size;
            break;
    }
}

struct Placed {
    Shape shape;
    double x, y;   // centre, image samples
    double angle;  // degrees, counter-clockwise from the x axis
    double size, height;
    double radius() const
    {
        double hu, hv;
        shape_half_extents(shape, size, hu, hv);
        return std::max(hu, hv);
    }
};

double height_at(const Placed& p, double x, double y)
{
    const double c = std::cos(p.angle * kPi / 180.0), s = std::sin(p.angle * kPi / 180.0);
    const double dx = x - p.x, dy = y - p.y;
    return shape_height(p.shape, dx * c + dy * s, -dx * s + dy * c, p.size, p.height);
}

struct Layout {
    std::vector<Placed> objects;
    Random& random;

    // Substrate points the analysis seeds for this image (1/8, 1/2 and 7/8 of
    // the width; 1/8 and 7/8 of the height), with room for their 4-pixel disks.
    bool clear_of_substrate_points(double x, double y, double radius) const
    {
        const double eighth = kSide >> 3, half = kSide >> 1, seven_eighths = (7 * kSide) >> 3;
        const double points[3][2] = {{eighth, eighth}, {half, seven_eighths}, {seven_eighths, eighth}};
        for (const auto& p : points)
            if (std::hypot(x - p[0], y - p[1]) < radius + 8.0) return false;
        return true;
    }

    bool clear_of_others(double x, double y, double radius, double gap) const
    {
        for (const Placed& o : objects)
            if (std::hypot(x - o.x, y - o.y) < radius + o.radius() + gap) return false;
        return true;
    }

    Placed random_object(Shape shape)
    {
        Placed p{shape,
                 0,
                 0,
                 random.uniform(0.0, 360.0),
                 random.uniform(variation.size_low, variation.size_high),
                 random.uniform(variation.height_low, variation.height_high)};
        return p;
    }

    // An object well inside the image, at least `gap` pixels from the others.
    bool place_inside(Placed p)
    {
        const double r = p.radius();
        for (int attempt = 0; attempt < 20000; ++attempt) {
            p.x = random.uniform(r + 3.0, kSide - 1 - r - 3.0);
            p.y = random.uniform(r + 3.0, kSide - 1 - r - 3.0);
            if (clear_of_substrate_points(p.x, p.y, r) && clear_of_others(p.x, p.y, r, 5.0)) {
                objects.push_back(p);
                return true;
            }
        }
        return false;
    }

    // An object whose centre lies within its own radius of one image edge.
    bool place_on_border(Placed p, int edge)
    {
        const double r = p.radius();
        for (int attempt = 0; attempt < 20000; ++attempt) {
            const double along = random.uniform(r, kSide - 1 - r);
            const double depth = random.uniform(-0.3 * r, 0.6 * r);
            switch (edge) {
                case 0:
                    p.x = depth;
                    p.y = along;
                    break;
                case 1:
                    p.x = kSide - 1 - depth;
                    p.y = along;
                    break;
                case 2:
                    p.x = along;
                    p.y = depth;
                    break;
                default:
                    p.x = along;
                    p.y = kSide - 1 - depth;
                    break;
            }
            if (clear_of_substrate_points(p.x, p.y, r) && clear_of_others(p.x, p.y, r, 5.0)) {
                objects.push_back(p);
                return true;
            }
        }
        return false;
    }

    // Two objects whose footprints come within `gap` pixels of each other.
    bool place_pair(Placed a, Placed b, double gap)
    {
        const double ra = a.radius(), rb = b.radius();
        for (int attempt = 0; attempt < 20000; ++attempt) {
            a.x = random.uniform(ra + 4.0, kSide - 1 - ra - 4.0);
            a.y = random.uniform(ra + 4.0, kSide - 1 - ra - 4.0);
            const double direction = random.uniform(0.0, 2.0 * kPi);
            // Point the elongated shapes at each other so the gap is the one asked for.
            a.angle = direction * 180.0 / kPi;
            b.angle = a.angle;
            double hu, hv;
            shape_half_extents(a.shape, a.size, hu, hv);
            const double reach_a = hu;
            shape_half_extents(b.shape, b.size, hu, hv);
            const double reach_b = hu;
            b.x = a.x + (reach_a + reach_b + gap) * std::cos(direction);
            b.y = a.y + (reach_a + reach_b + gap) * std::sin(direction);
            if (b.x < rb + 4.0 || b.x > kSide - 1 - rb - 4.0 || b.y < rb + 4.0 || b.y > kSide - 1 - rb - 4.0) continue;
            if (!clear_of_substrate_points(a.x, a.y, ra) || !clear_of_substrate_points(b.x, b.y, rb)) continue;
            if (!clear_of_others(a.x, a.y, ra, 5.0) || !clear_of_others(b.x, b.y, rb, 5.0)) continue;
            objects.push_back(a);
            objects.push_back(b);
            return true;
        }
        return false;
    }
};

bool write_grid(const std::string& path, BCGrid& grid, BCPlane* plane, bool binary)
{
    readerkit::FileHandle file = readerkit::openFile(path.c_str(), binary ? "wb" : "w");
    if (!file) {
        fprintf(stderr, "orvisk-make-sample: cannot write %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    plane->min_value = plane->minValue();
    plane->max_value = plane->maxValue();
    const int status = findGridFormat(binary ? "DSBB" : "KVLA")->write(grid, file.get(), plane);
    if (status != 0 || readerkit::closeFile(file) != 0) {
        fprintf(stderr, "orvisk-make-sample: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

// A noise-free template of the shape at its nominal size, unrotated, sampled
// every `pixel_nm` nm with a margin of about one pixel of bare substrate.
bool write_template(const std::string& path, Shape shape, double pixel_nm, bool binary)
{
    double hu, hv;
    shape_half_extents(shape, 1.0, hu, hv);
    const double step = pixel_nm / kPixelNm;  // template pixel in image pixels
    const int half_w = static_cast<int>(std::ceil(hu / step)) + 1;
    const int half_h = static_cast<int>(std::ceil(hv / step)) + 1;
    const int w = 2 * half_w + 1, h = 2 * half_h + 1;
    BCGrid grid(static_cast<int16_t>(w), static_cast<int16_t>(h), 0.0, (w - 1) * pixel_nm, 0.0, (h - 1) * pixel_nm, 1);
    BCPlane* plane = grid.addNewPlane("data", "nm", 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            plane->setValue(
                x, y, static_cast<float>(shape_height(shape, (x - half_w) * step, (y - half_h) * step, 1.0, 4.0)));
    return write_grid(path, grid, plane, binary);
}

constexpr const char* kUsage =
    "Usage: orvisk-make-sample [--seed N] [--size N] [variation options] [--movie FRAMES] OUTDIR\n";

int usage_error(const std::string& problem)
{
    fprintf(stderr, "orvisk-make-sample: %s\n%s", problem.c_str(), kUsage);
    return 2;
}

void print_help()
{
    printf(
        "%s"
        "Writes a synthetic AFM height image and matching templates into OUTDIR (made\n"
        "when missing): sample.grd (256 x 256 samples, 4 nm per pixel), the templates\n"
        "round.kvla, dumbbell.kvla, ring.kvla and rod.grd (8 nm per pixel), and\n"
        "objects.csv (where the objects were put). The same seed gives the same files\n"
        "on every platform.\n"
        "\n"
        "  --seed N   seed of the random layout (default 1)\n"
        "  --size N   samples along each side of the image, 64 .. 4096, a multiple of 8\n"
        "             (default 256; the objects keep their number and size)\n"
        "  --movie FRAMES\n"
        "             write a high-speed AFM movie instead: movie.asd (version 1, FRAMES\n"
        "             frames of N x N samples, 2 nm per pixel, 0.1 s a frame) of round\n"
        "             particles that diffuse, appear and vanish on a textured stage that\n"
        "             drifts, and movie-truth.csv (each particle's place in each frame\n"
        "             with its id, and the drift since frame 1)\n"
        "Variations (for measuring the matching; the defaults give the usual sample):\n"
        "  --sizes LO:HI      object sizes, factors of the template's (default 0.94:1.06)\n"
        "  --heights LO:HI    object heights, factors of the template's 4 nm\n"
        "                     (default 0.925:1.075)\n"
        "  --absent N         N more trimers and N more squares, shapes without a\n"
        "                     template (default 0)\n"
        "  --pair-gap G       gap in pixels within the three close pairs (default\n"
        "                     1.5, 2 and 2.5; 0 makes them touch)\n"
        "  --tilt F           scale the scanner tilt by F (default 1)\n"
        "  --line-offsets F   scale the scan-line offsets by F (default 1)\n"
        "  --help     print this text and exit\n"
        "  --version  print the version and exit\n",
        kUsage);
}

// Reads the command line into `seed` and `outdir`; -1 to go on, else the
// exit status (help, version or a usage error said).
long movie_frames = 0;  // --movie

int parse_arguments(int argc, char** argv, uint32_t& seed, const char*& outdir)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            print_help();
            return 0;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            printf("orvisk-make-sample %s\n", ORVISK_VERSION);
            return 0;
        } else if (std::strcmp(argv[i], "--seed") == 0) {
            if (i + 1 >= argc) return usage_error("--seed needs a value");
            char* end = nullptr;
            errno = 0;
            const unsigned long value = std::strtoul(argv[++i], &end, 10);
            if (errno != 0 || end == argv[i] || *end != '\0' || value > 0xffffffffUL)
                return usage_error(std::string("--seed: \"") + argv[i] + "\" is not a seed");
            seed = static_cast<uint32_t>(value);
        } else if (std::strcmp(argv[i], "--sizes") == 0 || std::strcmp(argv[i], "--heights") == 0) {
            const bool sizes = argv[i][4] == 'z';
            if (i + 1 >= argc) return usage_error(std::string(argv[i]) + " needs a value");
            double low, high;
            char tail;
            if (std::sscanf(argv[i + 1], "%lf:%lf%c", &low, &high, &tail) != 2 || !(low > 0.0) || !(low <= high) ||
                !(high < 10.0))
                return usage_error(std::string(argv[i]) + ": \"" + argv[i + 1] + "\" is not LO:HI with 0 < LO <= HI < 10");
            ++i;
            if (sizes) {
                variation.size_low = low;
                variation.size_high = high;
            } else {
                variation.height_low = 4.0 * low;
                variation.height_high = 4.0 * high;
            }
        } else if (std::strcmp(argv[i], "--absent") == 0 || std::strcmp(argv[i], "--pair-gap") == 0 ||
                   std::strcmp(argv[i], "--tilt") == 0 || std::strcmp(argv[i], "--line-offsets") == 0) {
            if (i + 1 >= argc) return usage_error(std::string(argv[i]) + " needs a value");
            char* end = nullptr;
            const double value = std::strtod(argv[i + 1], &end);
            if (end == argv[i + 1] || *end != '\0' || !(value >= 0.0) || !(value <= 100.0))
                return usage_error(std::string(argv[i]) + ": \"" + argv[i + 1] + "\" is not a number in 0 .. 100");
            const std::string name = argv[i++];
            if (name == "--absent")
                variation.absent_rounds = static_cast<int>(value);
            else if (name == "--pair-gap")
                variation.pair_gap = value;
            else if (name == "--tilt")
                variation.tilt = value;
            else
                variation.line_offsets = value;
        } else if (std::strcmp(argv[i], "--size") == 0) {
            if (i + 1 >= argc) return usage_error("--size needs a value");
            char* end = nullptr;
            const long value = std::strtol(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || value < 64 || value > 4096 || value % 8 != 0)
                return usage_error(std::string("--size: \"") + argv[i] + "\" is not 64 .. 4096 in steps of 8");
            kSide = static_cast<int>(value);
        } else if (std::strcmp(argv[i], "--movie") == 0) {
            if (i + 1 >= argc) return usage_error("--movie needs a value");
            char* end = nullptr;
            const long value = std::strtol(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || value < 2 || value > 100000)
                return usage_error(std::string("--movie: \"") + argv[i] + "\" is not 2 .. 100000 frames");
            movie_frames = value;
        } else if (argv[i][0] == '-') {
            return usage_error(std::string("unknown option ") + argv[i]);
        } else if (outdir != nullptr) {
            return usage_error("only one OUTDIR can be given");
        } else {
            outdir = argv[i];
        }
    }
    if (outdir == nullptr) return usage_error("no OUTDIR given");
    return -1;
}

// The objects: three touching pairs, one on each border, seven rounds of
// the four shapes inside. False when the seed leaves no room.
bool place_objects(Layout& layout)
{
    bool placed = true;
    const Shape shapes[] = {Shape::Round, Shape::Dumbbell, Shape::Rod, Shape::Ring};
    const struct {
        Shape first, second;
        double gap;
    } pairs[] = {
        {Shape::Round, Shape::Round, 1.5}, {Shape::Rod, Shape::Round, 2.0}, {Shape::Dumbbell, Shape::Ring, 2.5}};
    for (const auto& pair : pairs) {
        // One statement per draw: the order of random numbers must not depend
        // on the compiler's order of evaluating arguments.
        const Placed second = layout.random_object(pair.second);
        const Placed first = layout.random_object(pair.first);
        placed = placed && layout.place_pair(first, second, variation.pair_gap >= 0.0 ? variation.pair_gap : pair.gap);
    }
    for (int edge = 0; edge < 4; ++edge)
        placed = placed && layout.place_on_border(layout.random_object(shapes[edge]), edge);
    for (int round = 0; round < 7; ++round)
        for (Shape shape : shapes) placed = placed && layout.place_inside(layout.random_object(shape));
    for (int round = 0; round < variation.absent_rounds; ++round)
        for (Shape shape : {Shape::Trimer, Shape::Square})
            placed = placed && layout.place_inside(layout.random_object(shape));
    return placed;
}

// A few low specks of debris, mostly below the default threshold.
std::vector<Placed> place_debris(Layout& layout, Random& random)
{
    std::vector<Placed> debris;
    for (int i = 0; i < 8; ++i) {
        Placed p{Shape::Round, random.uniform(4.0, kSide - 5.0), random.uniform(4.0, kSide - 5.0),
                 0.0,          random.uniform(0.3, 0.45),        random.uniform(0.6, 1.2)};
        if (layout.clear_of_substrate_points(p.x, p.y, p.radius()) && layout.clear_of_others(p.x, p.y, p.radius(), 2.0))
            debris.push_back(p);
    }
    return debris;
}

// The image as the scanner sees it: tilt of 5 nm across a line and 3 nm
// across the image, a line offset that drifts (with an occasional jump) and
// 0.12 nm noise.
void scan_image(const Layout& layout, const std::vector<Placed>& debris, Random& random, BCPlane* plane)
{
    std::vector<double> line_offset(kSide);
    double drift = 0.0;
    for (int y = 0; y < kSide; ++y) {
        drift += 0.08 * random.normal();
        if (random.uniform() < 0.03) drift += random.uniform(-1.5, 1.5);
        line_offset[y] = drift * variation.line_offsets;
    }
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            double h = 0.0;
            for (const Placed& p : layout.objects)
                if (std::hypot(x - p.x, y - p.y) <= p.radius() + 1.0) h = std::max(h, height_at(p, x, y));
            for (const Placed& p : debris)
                if (std::hypot(x - p.x, y - p.y) <= p.radius() + 1.0) h = std::max(h, height_at(p, x, y));
            h += 12.0 + variation.tilt * (5.0 * x / (kSide - 1)) + variation.tilt * (3.0 * y / (kSide - 1)) +
                 line_offset[y] + 0.12 * random.normal();
            plane->setValue(x, y, static_cast<float>(h));
        }
    }
}

// objects.csv: where each object was put.
bool write_truth(const std::string& truth, const Layout& layout)
{
    readerkit::FileHandle csv = readerkit::openFile(truth.c_str(), "w");
    if (!csv) {
        fprintf(stderr, "orvisk-make-sample: cannot write %s: %s\n", truth.c_str(), strerror(errno));
        return false;
    }
    fprintf(csv.get(), "Shape,X,Y,Angle,Size,Height,Touches_border\n");
    for (const Placed& p : layout.objects) {
        const double r = p.radius();
        const bool border = p.x - r < 2.0 || p.y - r < 2.0 || p.x + r > kSide - 3.0 || p.y + r > kSide - 3.0;
        const double report_angle = std::fmod(360.0 - std::fmod(p.angle, 360.0), 360.0);
        fprintf(csv.get(), "%s,%.2f,%.2f,%.1f,%.3f,%.3f,%d\n", shape_name(p.shape), p.x, p.y, report_angle, p.size,
                p.height, border ? 1 : 0);
    }
    return readerkit::closeFile(csv) == 0;
}

// ------------------------------------------------------------------ movies

constexpr double kMoviePixelNm = 2.0;
constexpr double kMovieFrameMs = 100.0;

// A particle of the movie, in stage samples.
struct Particle {
    long id;
    double x, y, radius, height;
};

// The stage's own texture in nm at stage sample (x, y): low bumps of a few
// samples scattered over all the stage the movie shows, so every shift of
// the stage shows. Each bump is a Gaussian of its own width and height.
struct Texture {
    struct Bump {
        double x, y, sigma, height;
    };
    std::vector<Bump> bumps;
    Texture(Random& random, double lo, double hi)
    {
        const long count = static_cast<long>((hi - lo) * (hi - lo) / 110.0);
        for (long i = 0; i < count; ++i) {
            const double x = random.uniform(lo, hi), y = random.uniform(lo, hi);
            const double sigma = random.uniform(2.0, 5.0);
            bumps.push_back({x, y, sigma, random.uniform(-0.8, 0.8)});
        }
    }
    // Adds the bumps seen through an image of side samples whose sample p
    // shows stage sample p - (dx, dy).
    void add_to(std::vector<float>& heights, int side, double dx, double dy) const
    {
        for (const Bump& b : bumps) {
            const double cx = b.x + dx, cy = b.y + dy, reach = 3.0 * b.sigma;
            if (cx < -reach || cy < -reach || cx > side - 1 + reach || cy > side - 1 + reach) continue;
            const int x0 = std::max(0, static_cast<int>(std::floor(cx - reach))),
                      x1 = std::min(side - 1, static_cast<int>(std::ceil(cx + reach)));
            const int y0 = std::max(0, static_cast<int>(std::floor(cy - reach))),
                      y1 = std::min(side - 1, static_cast<int>(std::ceil(cy + reach)));
            for (int y = y0; y <= y1; ++y)
                for (int x = x0; x <= x1; ++x) {
                    const double r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
                    heights[static_cast<std::size_t>(y) * side + x] +=
                        static_cast<float>(b.height * std::exp(-r2 / (2 * b.sigma * b.sigma)));
                }
        }
    }
};

// Room for a particle of radius r at (x, y) among the others (not itself).
bool room_for(const std::vector<Particle>& all, double x, double y, double r, long self)
{
    for (const Particle& p : all)
        if (p.id != self && std::hypot(p.x - x, p.y - y) < 2.2 * (p.radius + r)) return false;
    return true;
}

// movie.asd and movie-truth.csv: particles diffusing (1 sample a frame along
// each axis, rms), one in a hundred vanishing each frame and as many
// appearing; the stage drifting 0.3 and -0.2 samples a frame with a wander.
// Image sample p shows stage sample p - D, D the drift.
// A movie's scene: particles that diffuse, vanish and appear on a textured
// stage that drifts 0.3 and 0.2 samples a frame with a wander; the random
// numbers are drawn in one fixed order, so a seed gives one movie.
class MovieScene {
public:
    MovieScene(uint32_t seed, long frames)
        // The stage the drift can bring into view, and a margin.
        : random_(seed), texture_(random_, -(0.5 * frames + 40.0), kSide + 0.5 * frames + 40.0)
    {
        for (int i = 0; i < count_; ++i) appear(20.0);
    }

    // The next frame's drift and particles.
    void step()
    {
        dx_ += 0.3 + 0.15 * random_.normal();
        dy_ += -0.2 + 0.15 * random_.normal();
        for (Particle& p : particles_) {
            const double nx = p.x + random_.normal(), ny = p.y + random_.normal();
            if (room_for(particles_, nx, ny, p.radius, p.id)) {
                p.x = nx;
                p.y = ny;
            }
        }
        // One in a hundred vanishes, and those the drift took out of view
        // are gone; as many appear in view.
        particles_.erase(std::remove_if(particles_.begin(), particles_.end(),
                                        [&](const Particle& p) {
                                            const bool gone = random_.uniform() < 0.01;
                                            const double ix = p.x + dx_, iy = p.y + dy_;
                                            return gone || ix < -20 || iy < -20 || ix > kSide + 20 || iy > kSide + 20;
                                        }),
                         particles_.end());
        while (particles_.size() < static_cast<std::size_t>(count_)) appear(0.0);
    }

    // The frame's heights, and a truth row for each particle whose centre is in view.
    void draw(std::vector<float>& heights, FILE* truth, long frame)
    {
        const int side = kSide;
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                heights[static_cast<std::size_t>(y) * side + x] =
                    static_cast<float>(10.0 + 2.0 * x / side + 0.05 * random_.normal());
        texture_.add_to(heights, side, dx_, dy_);
        for (const Particle& p : particles_) {
            const double cx = p.x + dx_, cy = p.y + dy_;
            const int x0 = std::max(0, static_cast<int>(std::floor(cx - p.radius))),
                      x1 = std::min(side - 1, static_cast<int>(std::ceil(cx + p.radius)));
            const int y0 = std::max(0, static_cast<int>(std::floor(cy - p.radius))),
                      y1 = std::min(side - 1, static_cast<int>(std::ceil(cy + p.radius)));
            for (int y = y0; y <= y1; ++y)
                for (int x = x0; x <= x1; ++x)
                    heights[static_cast<std::size_t>(y) * side + x] +=
                        static_cast<float>(p.height * dome(std::hypot(x - cx, y - cy), p.radius));
            if (cx >= 0 && cy >= 0 && cx <= side - 1 && cy <= side - 1)
                fprintf(truth, "%ld,%.6g,%ld,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f\n", frame,
                        (frame - 1) * kMovieFrameMs / 1000.0, p.id, cx * kMoviePixelNm, cy * kMoviePixelNm, cx, cy,
                        dx_ * kMoviePixelNm, dy_ * kMoviePixelNm);
        }
    }

private:
    // A new particle somewhere in view (stage samples in view: p - drift).
    void appear(double margin)
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const double r = random_.uniform(4.0, 6.0);
            const double x = random_.uniform(-margin, kSide + margin) - dx_,
                         y = random_.uniform(-margin, kSide + margin) - dy_;
            if (room_for(particles_, x, y, r, 0)) {
                particles_.push_back({next_id_++, x, y, r, random_.uniform(4.0, 6.0)});
                return;
            }
        }
    }

    Random random_;
    const Texture texture_;
    const int count_ = std::max(4, kSide * kSide / 2600);
    std::vector<Particle> particles_;
    long next_id_ = 1;
    double dx_ = 0.0, dy_ = 0.0;  // drift, samples
};

int write_movie(const std::string& dir, uint32_t seed, long frames)
{
    MovieScene scene(seed, frames);
    AsdWriteSpec spec;
    spec.nx = spec.ny = kSide;
    spec.range_x_nm = spec.range_y_nm = static_cast<int>(kSide * kMoviePixelNm);
    spec.frames = static_cast<int>(frames);
    spec.frame_time_ms = static_cast<float>(kMovieFrameMs);
    readerkit::FileHandle movie = readerkit::openFile((dir + "movie.asd").c_str(), "wb");
    readerkit::FileHandle truth = readerkit::openFile((dir + "movie-truth.csv").c_str(), "w");
    if (!movie || !truth) {
        fprintf(stderr, "orvisk-make-sample: cannot write into %s: %s\n", dir.c_str(), strerror(errno));
        return 1;
    }
    const std::string header = asdVersion1Header(spec);
    fwrite(header.data(), 1, header.size(), movie.get());
    fprintf(truth.get(), "Frame,Time_s,Particle_ID,X_nm,Y_nm,X_px,Y_px,Drift_x_nm,Drift_y_nm\n");
    std::vector<float> heights(static_cast<std::size_t>(kSide) * kSide);
    for (long frame = 1; frame <= frames; ++frame) {
        if (frame > 1) scene.step();
        scene.draw(heights, truth.get(), frame);
        const std::string bytes = asdVersion1Frame(spec, static_cast<int>(frame), heights);
        fwrite(bytes.data(), 1, bytes.size(), movie.get());
    }
    if (readerkit::closeFile(movie) != 0 || readerkit::closeFile(truth) != 0) {
        fprintf(stderr, "orvisk-make-sample: cannot write into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
}  // namespace

int main(int argc, char** argv)
{
    uint32_t seed = 1;
    const char* outdir = nullptr;
    const int parsed = parse_arguments(argc, argv, seed, outdir);
    if (parsed >= 0) return parsed;
    if (mkdir(outdir, 0777) != 0 && errno != EEXIST) {
        fprintf(stderr, "orvisk-make-sample: cannot create %s: %s\n", outdir, strerror(errno));
        return 1;
    }
    const std::string dir = std::string(outdir) + "/";
    if (movie_frames > 0) return write_movie(dir, seed, movie_frames);

    Random random(seed);
    Layout layout{{}, random};
    if (!place_objects(layout)) {
        fprintf(stderr, "orvisk-make-sample: seed %u leaves no room for all objects; try another\n", seed);
        return 1;
    }
    const std::vector<Placed> debris = place_debris(layout, random);
    BCGrid grid(kSide, kSide, 0.0, (kSide - 1) * kPixelNm, 0.0, (kSide - 1) * kPixelNm, 1);
    BCPlane* plane = grid.addNewPlane("sample.grd", "nm", 0);
    scan_image(layout, debris, random, plane);

    bool ok = write_grid(dir + "sample.grd", grid, plane, true);
    ok = write_template(dir + "round.kvla", Shape::Round, kPixelNm, false) && ok;
    ok = write_template(dir + "dumbbell.kvla", Shape::Dumbbell, kPixelNm, false) && ok;
    ok = write_template(dir + "ring.kvla", Shape::Ring, kPixelNm, false) && ok;
    ok = write_template(dir + "rod.grd", Shape::Rod, 2.0 * kPixelNm, true) && ok;
    if (!write_truth(dir + "objects.csv", layout)) return 1;
    return ok ? 0 : 1;
}
