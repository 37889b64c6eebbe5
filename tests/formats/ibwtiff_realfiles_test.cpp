// Igor waves, JPK and Park files written by instruments and other software,
// read in place. The expected numbers were computed once from the format
// notes with numpy, reading the bytes independently of these readers: per
// channel the range, the sum and the sum of magnitudes of the stored floats,
// and samples at the corners and at (7, 5), with y = 0 the first stored line.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "GridFormats.h"
#include "fixtures.h"

using fixtures::loadBytes;
using fixtures::LoadResult;
using fixtures::planeCount;

namespace {

// Joins a path from the tables onto the ORVISK_REALFILES directory. The macro has to expand to
// something a std::string can be built from, and the slash is added here, so the relative paths
// begin without one.
std::string realFile(const std::string& relative) { return std::string(ORVISK_REALFILES) + "/" + relative; }

// One expected sample, addressed by column and line index and not by physical position. Its value
// is compared within the tolerance that the loading test derives from the channel's range.
struct Probe {
    int x, y;
    double value;
};

// Expected contents of one plane. The table fills this struct by position, so a field added or
// moved here shifts the meaning of the numbers in the rows below.
struct Channel {
    const char* name;
    const char* units;
    // The extremes also set the tolerance for themselves and for the probes, and magnitude_sum
    // sets it for both sums. A wrong entry here therefore changes how strict the other checks are.
    double min, max, sum, magnitude_sum;
    std::vector<Probe> probes;
};

// One file with what loading it must give. The initialisers in kRealCases are positional, so the
// order of the fields is part of the table's format.
struct RealCase {
    // Becomes the last part of the test's name, so GoogleTest needs it to be unique in the table
    // and made of letters, digits and underscores only.
    const char* label;
    const char* path;
    const char* format;
    int num_x, num_y;
    // Bounds of the lattice, lying on the first and last sample and not on outer pixel edges: the
    // Gwyddion wave has 10 samples and runs from 0 to 9, a spacing of 1.
    double min_x, max_x, min_y, max_y;
    // In the order of the grid's planes, because the test walks both lists side by side and does
    // not look channels up by name.
    std::vector<Channel> channels;
};

// clang-format off
const RealCase kRealCases[] = {
    {"AsylumPfmFourChannels", "ibw/scifi_IgorIBWReader_ImageStack_BTFO_DSO.ibw", "Igor binary wave", 256, 256, 0, 2000,
     0, 2000,
     {{"HeightRetrace", "nm", -3.476372957, 2.948823452, -0.00235071921634, 33463.2510277,
       {{0, 0, 0.271562338}, {255, 0, -0.0929887295}, {0, 255, 0.214868128}, {7, 5, -0.139515072}}},
      {"AmplitudeRetrace", "nm", 0.001379610039, 0.0386290811, 708.788570686, 708.788570686,
       {{0, 0, 0.00650387583}, {255, 0, 0.00285776379}, {0, 255, 0.010445619}, {7, 5, 0.00463154819}}},
      {"DeflectionRetrace", "nm", 37.44285202, 38.43913651, 2472665.8644, 2472665.8644,
       {{0, 0, 37.8128891}, {255, 0, 37.7236099}, {0, 255, 37.6940918}, {7, 5, 37.7121735}}},
      {"PhaseRetrace", "deg", -89.99092102, 269.9997864, 7221231.32165, 8873722.10511,
       {{0, 0, 233.275543}, {255, 0, -28.259304}, {0, 255, -45.8347015}, {7, 5, -88.0270996}}}}},
    {"AsylumKpfmEightChannels", "ibw/st_spot_1-1000nm.ibw", "Igor binary wave", 256, 256, 0, 20000, 0, 20000,
     {{"HeightTrace", "nm", -704.6238403, -331.2334595, -35303666.1537, 35303666.1537,
       {{0, 0, -331.233459}, {255, 0, -681.755859}, {0, 255, -399.694702}, {7, 5, -386.798981}}},
      {"HeightRetrace", "nm", -687.7405396, -273.7685242, -31515195.2731, 31515195.2731,
       {{0, 0, -291.554382}, {255, 0, -661.697998}, {0, 255, -309.850464}, {7, 5, -294.43161}}},
      {"AmplitudeTrace", "nm", 35.87565613, 75.03459167, 4474106.40857, 4474106.40857,
       {{0, 0, 68.2058182}, {255, 0, 68.5990143}, {0, 255, 67.8542099}, {7, 5, 68.4025497}}},
      {"AmplitudeRetrace", "nm", 46.88635254, 74.98755646, 4439422.01405, 4439422.01405,
       {{0, 0, 67.9178848}, {255, 0, 67.8284836}, {0, 255, 67.2006149}, {7, 5, 67.8157501}}},
      {"PhaseTrace", "deg", 83.05700684, 114.1163177, 6687600.45374, 6687600.45374,
       {{0, 0, 104.427277}, {255, 0, 100.577904}, {0, 255, 103.148727}, {7, 5, 102.198387}}},
      {"PhaseRetrace", "deg", 81.50280762, 119.5903473, 6740904.38794, 6740904.38794,
       {{0, 0, 103.874146}, {255, 0, 101.674927}, {0, 255, 104.155258}, {7, 5, 102.56881}}},
      {"NapPotentialTrace", "V", 0.1988482475, 0.3596103191, 18064.3010294, 18064.3010294,
       {{0, 0, 0.338896513}, {255, 0, 0.27425766}, {0, 255, 0.237617493}, {7, 5, 0.337795019}}},
      {"NapPotentialRetrace", "V", 0.199753046, 0.3556573391, 17701.4241576, 17701.4241576,
       {{0, 0, 0.346242189}, {255, 0, 0.266085863}, {0, 255, 0.255903006}, {7, 5, 0.333532095}}}}},
    // Written by Gwyddion: no note, no channel name, no length unit. Its
    // lattice is counted in samples.
    {"GwyddionUnnamedChannel", "ibw/st_10x10-one_channel_without_name.ibw", "Igor binary wave", 10, 10, 0, 9, 0, 9,
     {{"gwy3093074346", "", 1, 2, 141.421356201, 141.421356201, {{0, 0, 1}, {9, 0, 2}, {0, 9, 1}, {7, 5, 2}}}}},
    {"JpkTenChannels", "jpk/afmreader_sample_0.jpk", "JPK image", 256, 256, 2584.46493176, 2911.38144596,
     1622.90868826, 1949.82520246,
     {{"Height (retrace)", "nm", 3303.114014, 3359.759766, 219242939.258, 219242939.258,
       {{0, 0, 3335.18311}, {255, 0, 3314.82251}, {0, 255, 3303.11401}, {7, 5, 3334.68774}}},
      {"Height (measured) (retrace)", "nm", 3783.368164, 3833.185303, 250351455.313, 250351455.313,
       {{0, 0, 3809.74292}, {255, 0, 3790.83057}, {0, 255, 3783.36816}, {7, 5, 3809.35034}}},
      {"Lock-In Amplitude (retrace)", "nm", 25.37658501, 26.02167892, 1691223.87445, 1691223.87445,
       {{0, 0, 25.5134144}, {255, 0, 25.4234848}, {0, 255, 25.8705883}, {7, 5, 25.4738407}}},
      {"Lock-In Phase (retrace)", "deg", -9.653097153, -8.196207047, -590080.579126, 590080.579126,
       {{0, 0, -8.9402771}, {255, 0, -9.02135181}, {0, 255, -9.39544773}, {7, 5, -9.16206074}}},
      {"Error Signal (retrace)", "V", -0.01030242909, 0.008429020643, -20.0523277904, 111.064580772,
       {{0, 0, -0.00160161627}, {255, 0, 0.00444301683}, {0, 255, -0.000146806124}, {7, 5, 0.00105835637}}},
      // The sum other readers report for this channel with its default slot.
      {"Height", "nm", 3302.591797, 3360.949951, 219242202.799, 219242202.799,
       {{0, 0, 3334.48511}, {255, 0, 3314.87402}, {0, 255, 3304.32764}, {7, 5, 3334.75}}},
      {"Height (measured)", "nm", 3782.34668, 3834.234619, 250340479.123, 250340479.123,
       {{0, 0, 3809.02539}, {255, 0, 3791.24072}, {0, 255, 3783.96533}, {7, 5, 3809.38818}}},
      {"Lock-In Amplitude", "nm", 25.39361, 26.03700829, 1690650.32495, 1690650.32495,
       {{0, 0, 25.4549084}, {255, 0, 25.5355568}, {0, 255, 25.8730965}, {7, 5, 25.4913769}}},
      {"Lock-In Phase", "deg", -9.648659706, -8.230643272, -590748.284668, 590748.284668,
       {{0, 0, -8.8996191}, {255, 0, -8.89903927}, {0, 255, -9.39175129}, {7, 5, -9.17721748}}},
      {"Error Signal", "V", -0.01133272611, 0.01451423205, 21.0864106234, 111.429443998,
       {{0, 0, 0.00233082939}, {255, 0, -0.00308981538}, {0, 255, -0.000315547455}, {7, 5, -0.000120377255}}}}},
    // Two channels share a title: the second gets a number.
    {"JpkQuantitativeImaging", "jpk/afmreader_sample_0.jpk-qi-image", "JPK image", 100, 100, 11259.2066115,
     11759.2066115, -438.552148875, 61.4478511248,
     {{"Height (measured)", "nm", 3142.85376, 3642.587646, 32157382.5684, 32157382.5684,
       {{0, 0, 3200.69067}, {99, 0, 3197.46143}, {0, 99, 3272.62915}, {7, 5, 3181.46729}}},
      {"Vertical Deflection", "N", -1.53227242e-09, -1.299825247e-09, -1.36150332275e-05, 1.36150332275e-05,
       {{0, 0, -1.32086875e-09}, {99, 0, -1.33610745e-09}, {0, 99, -1.4013547e-09}, {7, 5, -1.33543332e-09}}},
      {"Height (measured)2", "nm", 3145.31543, 3643.429199, 32181137.1301, 32181137.1301,
       {{0, 0, 3203.26465}, {99, 0, 3199.646}, {0, 99, 3274.66187}, {7, 5, 3184.45044}}},
      {"Adhesion", "N", 7.432009175e-11, 7.89268928e-10, 1.57936398599e-06, 1.57936398599e-06,
       {{0, 0, 2.02851055e-10}, {99, 0, 2.151746e-10}, {0, 99, 2.44995219e-10}, {7, 5, 1.25706057e-10}}},
      {"Height", "nm", 3078.76123, 3615.592285, 31593146.1606, 31593146.1606,
       {{0, 0, 3108.61792}, {99, 0, 3124.52051}, {0, 99, 3207.14502}, {7, 5, 3115.30078}}},
      {"Slope", "N/m", 0.006158542354, 0.1137920693, 626.381032695, 626.381032695,
       {{0, 0, 0.0937946513}, {99, 0, 0.0731111392}, {0, 99, 0.0556300581}, {7, 5, 0.0655306131}}}}},
    // The heights of the private tags, not the 8-bit preview. The data are
    // mean-free: the sum is near 0 and the sum of magnitudes carries the test.
    {"ParkTopography", "raster/nanoscopeAFM_Park_20210916_034.tiff", "Park TIFF", 256, 256, 3750, 6250, -1750, 750,
     {{"Topography", "nm", -2.71321249, 9.244094849, -4.8248996336e-06, 24825.7502505,
       {{0, 0, 0.188731864}, {255, 0, 0.317931414}, {0, 255, 0.264946759}, {7, 5, 0.170968622}}}}},
};
// clang-format on

void PrintTo(const RealCase& c, std::ostream* os) { *os << c.label; }

// Carries only the parameter. The TEST cases further down reuse the name without using this class:
// the parameterised ones are registered under the prefix IbwTiff/, so the two kinds form separate
// suites.
class IbwTiffRealFiles : public ::testing::TestWithParam<RealCase> {};

// Loads the file through the general loadFile entry, then checks from the outside in: the chosen
// format, the lattice, the number of planes, and then names, units and samples plane by plane.
TEST_P(IbwTiffRealFiles, LoadAsTheirMakersShowThem)
{
    const RealCase& c = GetParam();
    const std::string path = realFile(c.path);
    // The samples may be missing from a checkout, so an absent file skips this case and does not
    // fail it.
    if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is absent";
    auto loaded = std::make_unique<LoadResult>();
    ::testing::internal::CaptureStderr();
    loaded->returned = loaded->grid.loadFile(path.c_str(), loaded->topo, &loaded->format);
    // The capture ends before the first assertion. ASSERT_TRUE leaves the function on failure, and
    // a capture still open then would make the next CaptureStderr abort the test program.
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Fatal, because the lines below dereference the format pointer that loadFile fills in. The
    // captured messages are printed to show why the load failed.
    ASSERT_TRUE(loaded->ok()) << err;
    // A successful load must also be silent, so a new warning from a reader about one of these
    // files fails the test.
    EXPECT_EQ(err, "");
    EXPECT_STREQ(loaded->format->name, c.format);
    const BCGrid& grid = loaded->grid;
    EXPECT_EQ(grid.num_x, c.num_x);
    EXPECT_EQ(grid.num_y, c.num_y);
    EXPECT_NEAR(grid.min_x, c.min_x, 1e-6);
    EXPECT_NEAR(grid.max_x, c.max_x, 1e-6);
    EXPECT_NEAR(grid.min_y, c.min_y, 1e-6);
    EXPECT_NEAR(grid.max_y, c.max_y, 1e-6);
    // Fatal, because the loop below follows the plane list once per expected channel. With fewer
    // planes than channels it would run off the end and dereference a null pointer.
    ASSERT_EQ(planeCount(grid), static_cast<int>(c.channels.size()));
    BCPlane* plane = grid.firstPlane();
    for (const Channel& channel : c.channels) {
        EXPECT_EQ(plane->name(), channel.name);
        EXPECT_EQ(plane->units(), channel.units) << channel.name;
        // Relative to the larger extreme, since the channels differ by many orders of magnitude.
        // Heights near 3360 nm get about 0.0034, while a deflection near 1.5e-09 N gets about
        // 1.5e-15; a fixed bound suited to the former would accept anything for the latter.
        const double tolerance = 1e-6 * std::max(std::fabs(channel.min), std::fabs(channel.max));
        EXPECT_NEAR(plane->minValue(), channel.min, tolerance) << channel.name;
        EXPECT_NEAR(plane->maxValue(), channel.max, tolerance) << channel.name;
        // Summed in double: the 1e-9 relative bound below is finer than float precision, and tens
        // of thousands of samples are added.
        double sum = 0.0, magnitude_sum = 0.0;
        for (int y = 0; y < grid.num_y; ++y)
            for (int x = 0; x < grid.num_x; ++x) {
                sum += plane->value(x, y);
                magnitude_sum += std::fabs(plane->value(x, y));
            }
        // Scaled by the magnitudes because positive and negative samples may cancel. The first
        // HeightRetrace sums to -0.00235 while its magnitudes reach 33463, which allows an error
        // of about 3.3e-5; a bound relative to the sum itself would be about 2.4e-12, too tight
        // for rounding.
        EXPECT_NEAR(sum, channel.sum, 1e-9 * channel.magnitude_sum) << channel.name;
        // Complements the plain sum: magnitudes cannot cancel, but they do not notice a flipped
        // sign, which the plain sum does.
        EXPECT_NEAR(magnitude_sum, channel.magnitude_sum, 1e-9 * channel.magnitude_sum) << channel.name;
        // The range and the sums stay the same when samples change places, so only the probes pin
        // the layout. In the JPK height channel (255, 0) holds 3314.82 and (0, 255) holds 3303.11;
        // swapped axes or reversed lines would put other values there.
        for (const Probe& p : channel.probes)
            EXPECT_NEAR(plane->value(p.x, p.y), p.value, tolerance)
                << channel.name << " at (" << p.x << ", " << p.y << ")";
        plane = plane->next;
    }
}

// The label completes the name, as in
// IbwTiff/IbwTiffRealFiles.LoadAsTheirMakersShowThem/JpkTenChannels, so one file can be picked
// with a test filter.
INSTANTIATE_TEST_SUITE_P(IbwTiff, IbwTiffRealFiles, ::testing::ValuesIn(kRealCases),
                         [](const ::testing::TestParamInfo<RealCase>& info) { return info.param.label; });

// The four WaveMetrics test waves hold five points each: 1-D waves are refused.
TEST(IbwTiffRealFiles, OneDimensionalWavesAreRefused)
{
    for (const char* name :
         {"igor2_mac-version2.ibw", "igor2_win-double.ibw", "igor2_mac-version5.ibw", "igor2_win-version5.ibw"}) {
        const std::string path = realFile(std::string("ibw/") + name);
        if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is absent";
        auto loaded = std::make_unique<LoadResult>();
        ::testing::internal::CaptureStderr();
        loaded->returned = loaded->grid.loadFile(path.c_str(), loaded->topo, &loaded->format);
        const std::string err = ::testing::internal::GetCapturedStderr();
        // Not fatal, so the message is still checked and reported when the refusal itself goes
        // wrong.
        EXPECT_FALSE(loaded->ok()) << name;
        // Compares only the first line, newline included, and leaves later output open. Without a
        // newline, find gives npos, npos + 1 wraps to 0, and the empty string fails the
        // comparison. The message must hold the bare file name, not the path passed in.
        EXPECT_EQ(err.substr(0, err.find('\n') + 1),
                  std::string("readIgorWave(): ") + name + " is a 1-D wave, not an image\n");
    }
}

// Correlation of two equally long series.
double correlation(const std::vector<double>& a, const std::vector<double>& b)
{
    // The means come first because the second pass needs deviations from them. The length is taken
    // from a alone, so b must be at least as long, and empty input would end in 0/0.
    double ma = 0, mb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        ma += a[i];
        mb += b[i];
    }
    ma /= a.size();
    mb /= b.size();
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        ab += (a[i] - ma) * (b[i] - mb);
        aa += (a[i] - ma) * (a[i] - ma);
        bb += (b[i] - mb) * (b[i] - mb);
    }
    // Pearson's coefficient, from -1 to 1, ignores offset and positive scale, so picture
    // brightness can be compared with heights in nm. For {1, 2, 3} and {10, 20, 30} it is 20 /
    // sqrt(2 * 200) = 1. A constant series gives NaN, which fails either comparison in the caller.
    return ab / std::sqrt(aa * bb);
}

// The vendor's own preview (the TIFF's first page, drawn top row first) read
// as a picture, against the first channel as this reader lays it out: both
// have y = 0 at the bottom, so the right orientation correlates strongly and
// the rows turned over do not.
void expectOrientedLikeThePreview(const std::string& relative, double at_least)
{
    const std::string path = realFile(relative);
    // Leaves only this helper, not the calling test; the callers do nothing after the call, so the
    // test still ends as skipped.
    if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is absent";
    BCGrid data, preview;
    TopoFile topo;
    ::testing::internal::CaptureStderr();
    // The two readers report success differently: loadFile returns the address of the grid it
    // filled, readFileMagick returns 0.
    ASSERT_EQ(data.loadFile(path.c_str(), topo), &data);
    ASSERT_EQ(readFileMagick(path.c_str(), "preview", &preview), 0);
    ::testing::internal::GetCapturedStderr();
    const BCPlane* heights = data.firstPlane();
    // Three parallel series with one entry per preview pixel, filled in the same loop so that
    // equal indices mean the same place in the picture.
    std::vector<double> shown, upright, turned;
    for (int y = 0; y < preview.num_y; ++y)
        for (int x = 0; x < preview.num_x; ++x) {
            // Picks the data sample for a preview pixel, as the two sizes may differ. Multiplying
            // before dividing matters, since x / preview.num_x alone is 0 in integers. If 100
            // columns met a preview of 256, pixel 255 would give 25500 / 256 = 99, the last
            // column, so the index stays in range.
            const int dx = x * data.num_x / preview.num_x, dy = y * data.num_y / preview.num_y;
            shown.push_back(preview.firstPlane()->value(x, y));
            upright.push_back(heights->value(dx, dy));
            turned.push_back(heights->value(dx, data.num_y - 1 - dy));
        }
    EXPECT_GT(correlation(shown, upright), at_least) << relative;
    // The upper bound gives the first check its meaning. A surface that looks alike from top to
    // bottom would correlate both ways and say nothing about the direction of the lines, so a
    // sample used here must be clearly lopsided.
    EXPECT_LT(correlation(shown, turned), 0.2) << relative;
}

TEST(IbwTiffRealFiles, ParkRowsRunAsItsPreviewShowsThem)
{
    expectOrientedLikeThePreview("raster/nanoscopeAFM_Park_20210916_034.tiff", 0.85);
}

// The .jpk sample's thumbnail is turned by its 90 degree scan angle, which the
// reader leaves alone; the QI image's thumbnail is not turned.
TEST(IbwTiffRealFiles, JpkRowsRunAsItsThumbnailShowsThem)
{
    expectOrientedLikeThePreview("jpk/afmreader_sample_0.jpk-qi-image", 0.9);
}

}  // namespace
