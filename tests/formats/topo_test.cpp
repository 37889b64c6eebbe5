// Topo reader: release strings and layouts, header warnings, units, and the
// refusals of headers whose counts or lengths the file cannot back.
#include <ostream>
#include <gtest/gtest.h>

#include "fixtures.h"
#include "ReaderKit.h"

namespace {

using namespace fixtures;

// Builds Topo file bytes from a TopoSpec, loads them and checks the grid, the TopoFile fields and
// the text written to stderr. Most tests take this 2 x 2 spec, change the few fields under test,
// and pass the result of topoFile to loadBytes. Others drive TopoFile directly, in the order it
// needs: ParseHeader, then ParseData, then copyToGrid. The refused files share one parameterised
// test, fed from a table of specs, cut lengths and expected messages. The last tests cover the
// header that initForConversionToTopo builds in memory.
TopoSpec smallTopo()
{
    TopoSpec s;
    s.x_points = 2;
    s.y_points = 2;
    s.x_max = 1;
    s.y_max = 1;
    s.samples = {1, 2, 3, 4};
    return s;
}

TEST(TopoRelease, ScansMajorAndMinorNumbers)
{
    TopoFile topo;
    int32_t release = 0, length = 0;
    // The release is major * 100 + minor, so 4 and 00 give 400.
    EXPECT_EQ(topo.parseReleaseString("#R4.00# 2112\n", release, length), 0);
    EXPECT_EQ(release, 400);
    EXPECT_EQ(length, 2112);
    // The minor part is read as a number, not as decimals: 3.1 is 3 * 100 + 1 = 301, the same as
    // 3.01. The extra r before the R is accepted.
    EXPECT_EQ(topo.parseReleaseString("#rR3.1# 99", release, length), 0);
    EXPECT_EQ(release, 301);
    EXPECT_EQ(topo.parseReleaseString("#R4.5# -7", release, length), 0);
    EXPECT_EQ(release, 405);
    EXPECT_EQ(length, 0);  // a negative length counts as 0

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(topo.parseReleaseString("#R4.00#", release, length), -1);
    // A minor number of 100 would carry into the major part: 4 * 100 + 100 is 500, the value of
    // release 5.00.
    EXPECT_EQ(topo.parseReleaseString("#R4.100# 5", release, length), -1);
    EXPECT_EQ(topo.parseReleaseString(nullptr, release, length), -1);
    // One capture spans the three failing calls, so the checks below look for each message
    // anywhere in their joint output.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("TopoFile::parseReleaseString: Didn't scan whole release string!\n"), std::string::npos);
    EXPECT_NE(err.find("TopoFile::parseReleaseString: invalid minor version!\n"), std::string::npos);
}

TEST(TopoRelease, RefusesReleasesBelow301)
{
    TopoSpec s = smallTopo();
    s.release = "#R3.00#";
    s.release_number = 300;
    auto loaded = loadBytes("old.tpo", topoFile(s));
    EXPECT_FALSE(loaded->ok());
    EXPECT_NE(loaded->err.find("Topo::parseHeader:Version is less than 3.01 - Sorry, can't read it.\n"),
              std::string::npos);
    EXPECT_EQ(loaded->grid.firstPlane(), nullptr);
}

TEST(TopoRelease, Release301ReadsLikeRelease4WithAWarning)
{
    TopoSpec s = smallTopo();
    s.release = "#R3.01#";
    s.release_number = 301;
    // 301 is the lowest release that loads; 300 is refused in the test above. The warning goes to
    // stderr and does not fail the load.
    auto loaded = loadBytes("r301.tpo", topoFile(s));
    ASSERT_TRUE(loaded->ok());
    EXPECT_NE(loaded->err.find("parsing a Topo file header whose version is less than 4.00"), std::string::npos);
}

TEST(TopoRelease, MinorNumberWithoutLeadingZeroSelectsTheLayoutByValue)
{
    // 4.5 becomes 405 and so stays below 500, although its minor part has one digit. Reading it as
    // 450 would fail the check on topo.release.
    TopoSpec four = smallTopo();
    four.release = "#R4.5#";
    four.release_number = 405;
    auto loaded = loadBytes("r405.tpo", topoFile(four));
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    EXPECT_EQ(loaded->topo.release, 405);
    EXPECT_EQ(loaded->topo.x_points, 2);

    TopoSpec five = smallTopo();
    five.release = "#R5.0#";
    five.release_number = 500;
    // Release 5 needs a longer header than the 1024 bytes this spec otherwise uses for its data
    // offset to be set realistically; with 600 bytes the refusal table expects an error.
    five.header_length = 2112;
    loaded = loadBytes("r500.tpo", topoFile(five));
    ASSERT_TRUE(loaded->ok()) << loaded->err;
    EXPECT_EQ(loaded->topo.release, 500);
    // Rows are stored from the highest y down: samples 1, 2 fill y = 1 and 3, 4 fill y = 0, so the
    // last sample lands at x = 1, y = 0.
    EXPECT_FLOAT_EQ(loaded->grid.firstPlane()->value(1, 0), 4.0f);
}

TEST(TopoHeader, DisagreeingBinaryHeaderWarnsAndKeepsTheTextValues)
{
    TopoSpec s = smallTopo();
    // The text header still says release 400 and offset 1024. Taking the binary offset of 4096
    // would place the samples past the end of this file, which has only 8 bytes of them after byte
    // 1024.
    s.binary_release = 410;
    s.binary_length = 4096;
    auto loaded = loadBytes("warn.tpo", topoFile(s));
    ASSERT_TRUE(loaded->ok());
    EXPECT_NE(loaded->err.find("Topo:: WARNING text header release and binary header release not the same"),
              std::string::npos);
    EXPECT_NE(loaded->err.find("Topo:: WARNING text header offset and binary header offset not the same"),
              std::string::npos);
    EXPECT_EQ(loaded->topo.release, 400);
    EXPECT_EQ(loaded->topo.data_offset, 1024);
}

TEST(TopoUnits, UnknownZUnitsLeaveTheGridUnchanged)
{
    TopoSpec s = smallTopo();
    s.z_units_type = 2;
    auto loaded = loadBytes("z2.tpo", topoFile(s));
    EXPECT_FALSE(loaded->ok());
    EXPECT_NE(loaded->err.find("Unrecognized Z units, type 2 (nm)\n"), std::string::npos);
    // The file is 2 columns wide, so a width of 3 shows that the units were rejected before the
    // lattice was copied into the grid.
    EXPECT_EQ(loaded->grid.num_x, 3);  // the default grid
    EXPECT_DOUBLE_EQ(loaded->grid.max_x, 1.0);
    EXPECT_EQ(loaded->grid.firstPlane(), nullptr);
}

TEST(TopoUnits, UnknownXYUnitsAreRefused)
{
    TopoSpec s = smallTopo();
    s.xy_units_type = 5;
    auto loaded = loadBytes("xy5.tpo", topoFile(s));
    EXPECT_FALSE(loaded->ok());
    EXPECT_NE(loaded->err.find("Unrecognized XY units, type 5 (nm)\n"), std::string::npos);
}

TEST(TopoLoading, ResizesAPlaceholderPlaneAndKeepsItFirst)
{
    TempDir dir;
    const std::string path = dir.write("s.tpo", topoFile(smallTopo()));
    BCGrid grid;
    // The plane exists before the load with the grid's default lattice. Loading a 2 x 2 file has
    // to resize it too, since the planes of a grid share one lattice, and the new plane is added
    // after it.
    grid.addNewPlane(kEmptyPlaneName, "nm", 0);
    TopoFile topo;
    ASSERT_EQ(grid.loadFile(path.c_str(), topo), &grid);
    EXPECT_EQ(grid.firstPlane()->name(), kEmptyPlaneName);
    EXPECT_EQ(grid.firstPlane()->num_x, 2);
    ASSERT_NE(grid.getPlaneByName("s.tpo"), nullptr);
    EXPECT_FLOAT_EQ(grid.getPlaneByName("s.tpo")->value(0, 1), 1.0f);
}

TEST(TopoLayers, NamesSkipThoseTheGridAlreadyHolds)
{
    TopoSpec s;
    s.x_points = 1;
    s.y_points = 1;
    s.layers = 12;
    // Each layer is a single sample holding its own index, so a plane's value tells which layer it
    // came from.
    for (int k = 0; k < 12; ++k) s.samples.push_back(static_cast<uint16_t>(k));
    TempDir dir;
    FILE* file = fopen(dir.write("s1", topoFile(s)).c_str(), "rb");
    ASSERT_NE(file, nullptr);
    TopoFile topo;
    // The return values differ: ParseHeader gives 1 on success, while ParseData and copyToGrid
    // give 0.
    ASSERT_EQ(topo.ParseHeader(file), 1);
    ASSERT_EQ(topo.ParseData(file), 0);
    fclose(file);

    BCGrid grid;
    grid.addNewPlane("s13", "nm", 0);
    ASSERT_EQ(topo.copyToGrid(grid, "s1"), 0);
    std::vector<std::string> names;
    // Starts at the second plane, because the first is the s13 added above.
    for (BCPlane* p = grid.firstPlane()->next; p != nullptr; p = p->next) names.push_back(p->name());
    ASSERT_EQ(names.size(), 12u);
    EXPECT_EQ(names[0], "s1");
    EXPECT_EQ(names[1], "s12");
    EXPECT_EQ(names[2], "s14");  // s13 was taken
    // The number after the base name runs on past a taken name, so it is not the layer number.
    // Twelve layers use no number, then 2, then 4 to 13, which makes the last one s1 followed by
    // 13.
    EXPECT_EQ(names[11], "s113");
    EXPECT_FLOAT_EQ(grid.getPlaneByName("s113")->value(0, 0), 11.0f);
}

// One file that must be refused. The message is searched for as a substring of stderr, so a row
// may give just the part that matters.
struct TopoRefusal {
    const char* label;
    TopoSpec spec;
    long cut;  // bytes kept (-1: all)
    const char* message;
};

// GoogleTest finds this overload through the type's namespace. Without it a failure would show the
// parameter as a dump of its bytes.
void PrintTo(const TopoRefusal& c, std::ostream* os) { *os << c.label; }

std::vector<TopoRefusal> topoRefusals()
{
    std::vector<TopoRefusal> cases;
    TopoSpec zero = smallTopo();
    zero.x_points = 0;
    cases.push_back({"ZeroColumns", zero, -1, "TopoFile::ParseData: Bad sample counts 0 x 2 with 1 layers!\n"});
    TopoSpec huge = smallTopo();
    huge.y_points = 40000;
    cases.push_back({"RowsBeyond32767", huge, -1, "Bad sample counts 2 x 40000"});
    TopoSpec no_layers = smallTopo();
    no_layers.layers = 0;
    cases.push_back({"NoLayers", no_layers, -1, "with 0 layers"});
    TopoSpec many = smallTopo();
    // Each count fits below 32767, but together they ask for 2.7e13 samples, far beyond 32 bits.
    // The size test has to hold without wrapping round, and has to compare with the real file
    // length.
    many.x_points = 30000;
    many.y_points = 30000;
    many.layers = 30000;
    cases.push_back({"CountsExceedFile", many, -1, "TopoFile::ParseData: File too short for its 30000 x 30000"});
    // Keeps seven of the eight sample bytes, so the file is short by a single byte.
    cases.push_back({"TruncatedInSamples", smallTopo(), 1024 + 7, "File too short for its 2 x 2 samples"});
    cases.push_back({"TruncatedInHeader", smallTopo(), 600, "ParseHeader: Error during read\n"});
    cases.push_back({"TruncatedInReleaseString", smallTopo(), 10, "ParseHeader: Error during release string read\n"});
    TopoSpec short_header = smallTopo();
    // The binary header starts at byte 256, which leaves 44 bytes of it here.
    short_header.header_length = 300;  // ends inside the binary header
    cases.push_back({"HeaderEndsInsideBinaryPart", short_header, -1, "Topo::getInfo: Header too short"});
    TopoSpec r5_short = smallTopo();
    r5_short.release = "#R5.00#";
    r5_short.release_number = 500;
    r5_short.header_length = 600;
    cases.push_back({"Release5HeaderTooShort", r5_short, -1, "Topo::getInfo: Header too short for release 500"});
    return cases;
}

class TopoRefusals : public ::testing::TestWithParam<TopoRefusal> {};

TEST_P(TopoRefusals, FailWithOneLineBeforeTouchingTheGrid)
{
    const TopoRefusal& c = GetParam();
    std::string bytes = topoFile(c.spec);
    // The file is built whole and then cut, so its header still promises all the samples. A cut
    // must not exceed the built length, or resize would pad with zero bytes instead.
    if (c.cut >= 0) bytes.resize(static_cast<std::size_t>(c.cut));
    auto loaded = loadBytes("bad.tpo", bytes);
    EXPECT_FALSE(loaded->ok());
    EXPECT_NE(loaded->err.find(c.message), std::string::npos) << loaded->err;
    EXPECT_EQ(loaded->grid.firstPlane(), nullptr);
    EXPECT_EQ(loaded->topo.data_valid, 0);
}

// Labels become part of the test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Damaged, TopoRefusals, ::testing::ValuesIn(topoRefusals()),
                         [](const ::testing::TestParamInfo<TopoRefusal>& info) { return info.param.label; });

TEST(TopoConversionHeader, DefaultHeaderCarriesTheConversion)
{
    TopoFile topo;
    topo.initForConversionToTopo(0.25, -3.0);
    ASSERT_EQ(topo.header.size(), 2112u);
    EXPECT_EQ(std::string(topo.header.data(), 13), "#R4.00# 2112\n");
    // The binary header begins 256 bytes in, after the text part. The unsigned type matters for
    // the byte check at 436: as a signed char, 0xB5 would compare as -75.
    const auto* b = reinterpret_cast<const unsigned char*>(topo.header.data()) + 256;
    EXPECT_EQ(readerkit::getI32LE(b), 400);
    EXPECT_EQ(readerkit::getI32LE(b + 4), 2112);
    EXPECT_DOUBLE_EQ(readerkit::getF64LE(b + 392), 0.25);
    EXPECT_DOUBLE_EQ(readerkit::getF64LE(b + 400), -3.0);
    EXPECT_EQ(readerkit::getI16LE(b + 412), 1);
    EXPECT_EQ(readerkit::getI16LE(b + 414), 2);
    EXPECT_EQ(b[436], 0xB5);
    EXPECT_EQ(readerkit::getI16LE(b + 446), 1);
    EXPECT_EQ(topo.release, 400);
    // The samples are to follow the header directly, so the offset equals the header size of 2112.
    EXPECT_EQ(topo.data_offset, 2112);
    EXPECT_EQ(topo.layers, 1);
    EXPECT_EQ(topo.header_valid, 1);
    EXPECT_DOUBLE_EQ(topo.z_scale, 0.25);
}

TEST(TopoConversionHeader, WarnsOnlyWhenReplacingAHeaderReadFromAFile)
{
    TopoFile fresh;
    ::testing::internal::CaptureStderr();
    fresh.initForConversionToTopo(1.0, 0.0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    auto loaded = loadBytes("s.tpo", topoFile(smallTopo()));
    ASSERT_TRUE(loaded->ok());
    ::testing::internal::CaptureStderr();
    // The message does not stop the call: the conversion header still replaces the loaded one, as
    // the new z_scale shows.
    loaded->topo.initForConversionToTopo(2.0, 0.0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Error: TopoFile::initForConversionToTopo - cannot overwrite loaded topo file\n");
    EXPECT_DOUBLE_EQ(loaded->topo.z_scale, 2.0);
}

TEST(TopoConversionHeader, ParsesBackIntoTheSameFields)
{
    TopoFile source;
    source.initForConversionToTopo(0.5, 7.0);
    TopoFile copy;
    // The header is parsed from memory with no samples behind it; 0 means success here, unlike the
    // 1 of ParseHeader.
    ASSERT_EQ(copy.parseHeader(source.header.data(), static_cast<long>(source.header.size())), 0);
    EXPECT_EQ(copy.header_valid, 1);
    EXPECT_EQ(copy.release, 400);
    EXPECT_EQ(copy.data_offset, 2112);
}

TEST(TopoData, ParseDataNeedsAValidHeader)
{
    TopoFile topo;
    topo.header_valid = 0;
    ::testing::internal::CaptureStderr();
    // stdin only serves as an open stream. The call must return before reading, or the test could
    // wait for input.
    EXPECT_EQ(topo.ParseData(stdin), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "TopoFile::ParseData:  Header wasn't valid, so skipping data.\n");
    BCGrid grid;
    EXPECT_EQ(topo.copyToGrid(grid, "x"), -1);
}

}  // namespace
