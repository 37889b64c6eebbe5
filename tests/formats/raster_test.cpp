// The raster importer reads image files through raster coders only: file names
// never select a coder, a frame or a pseudo-image, and text, PostScript, SVG
// and MSL files are refused before the library decodes anything.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "fixtures.h"
#include "TempDir.h"

namespace {

using namespace fixtures;
using ::testing::HasSubstr;

// One file that loadFile must refuse: the name it is written under, its content and a piece of the
// text expected on standard error. The same content appears under several names, so that neither
// an extension nor the lack of one changes the outcome.
struct RefusedImage {
    const char* name;
    const char* file_name;
    const char* bytes;
    const char* message;
};

// A PostScript program that would leave a marker file if anything ran it.
const char* const kPostScript = "%!PS-Adobe-3.0\n(marker-from-postscript) (w) file closefile\nshowpage\n";

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the
// struct's raw bytes.
void PrintTo(const RefusedImage& c, std::ostream* os) { *os << c.name; }

class RefusedImages : public ::testing::TestWithParam<RefusedImage> {};

TEST_P(RefusedImages, AreNotDecoded)
{
    const RefusedImage& c = GetParam();
    TempDir dir;
    const std::string path = dir.write(c.file_name, c.bytes);
    BCGrid grid;
    TopoFile topo;
    // The reason for a refusal goes to standard error only, so it is captured around the load and
    // checked afterwards as text.
    testing::internal::CaptureStderr();
    BCGrid* result = grid.loadFile(path.c_str(), topo);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(grid.firstPlane(), nullptr);
    EXPECT_THAT(err, HasSubstr(c.message));
    EXPECT_THAT(err, HasSubstr("Bad magic number"));
    // The PostScript program names its marker without a directory, so it would land in the
    // process's working directory; the temporary directory is checked as well.
    EXPECT_FALSE(std::filesystem::exists(dir.file("marker-from-postscript")));
    EXPECT_FALSE(std::filesystem::exists("marker-from-postscript"));
}

// Messages are matched as substrings, so a row may give only the start: the MSL row leaves out the
// coder's name. The last row holds just the first four bytes of the eight-byte PNG signature.
const RefusedImage kRefusedImages[] = {
    {"PostScriptByExtension", "page.ps", kPostScript, "hfb_ImgMagic: not a raster image format: PS"},
    {"PostScriptByContent", "page", kPostScript, "hfb_ImgMagic: not a raster image format: PS"},
    {"EncapsulatedPostScript", "page.eps", kPostScript, "hfb_ImgMagic: not a raster image format: PS"},
    {"TextWithoutExtension", "notes", "height 1 2 3\n", "hfb_ImgMagic: not a raster image format: unknown"},
    {"TextPixelList", "pixels.txt", "# ImageMagick pixel enumeration: 1,1,255,srgb\n0,0: (255,0,0)\n",
     "hfb_ImgMagic: not a raster image format: TXT"},
    {"Svg", "drawing.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"2\" height=\"2\"/>",
     "hfb_ImgMagic: not a raster image format: SVG"},
    {"MslScript", "script.msl", "<?xml version=\"1.0\"?><image><read filename=\"xc:red\"/></image>",
     "hfb_ImgMagic: not a raster image format"},
    {"EmptyFileAfterMagic", "empty.png", "\x89PNG", "hfb_ImgMagic:"},
};

// The names become part of the test names, so they must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(FormatsB, RefusedImages, ::testing::ValuesIn(kRefusedImages),
                         [](const ::testing::TestParamInfo<RefusedImage>& info) { return info.param.name; });

// Changes the working directory of the whole process for one scope. Declared after a TempDir it is
// destroyed first, so the old directory is restored before the temporary one is destroyed.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::string& path)
    {
        // After a failed getcwd the buffer's content is undefined; an empty string tells the
        // destructor that there is nothing to go back to.
        if (getcwd(saved_, sizeof saved_) == nullptr) saved_[0] = '\0';
        entered_ = chdir(path.c_str()) == 0;
    }
    ~WorkingDirectory()
    {
        if (saved_[0] != '\0' && chdir(saved_) != 0) perror("chdir");
    }
    // The constructor does not throw when chdir fails, so callers assert this before they use
    // relative names.
    bool entered() const { return entered_; }

private:
    char saved_[PATH_MAX];
    bool entered_ = false;
};

TEST(RasterNames, PseudoImageNamesAreNeverImages)
{
    TempDir dir;
    WorkingDirectory here(dir.path());
    ASSERT_TRUE(here.entered());
    // Nothing has been written to the directory yet, so each name could only succeed as something
    // other than a file.
    for (const char* name : {"xc:red", "msl:x", "gradient:", "label:text", "PNG:x", "text:x", "@list"}) {
        BCGrid grid;
        testing::internal::CaptureStderr();
        EXPECT_EQ(readFileMagick(name, name, &grid), -1) << name;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(grid.firstPlane(), nullptr) << name;
    }
    // A file that bears such a name is read as that file, here as text.
    dir.write("xc:red", "not an image\n");
    BCGrid grid;
    testing::internal::CaptureStderr();
    // The result is -1 as in the loop, so the message is what shows that the file's text was
    // looked at.
    EXPECT_EQ(readFileMagick("xc:red", "xc:red", &grid), -1);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("not a raster image format"));
    EXPECT_EQ(grid.firstPlane(), nullptr);
}

TEST(RasterNames, FrameSuffixSelectsNothingAndRelativePathsLoad)
{
    TempDir dir;
    dir.write("img.pgm", netpbm16(2, 1, 1, {256, 512}));
    BCGrid grid;
    testing::internal::CaptureStderr();
    // Only img.pgm exists. Taking "[0]" as a frame number would open it and return 0.
    EXPECT_EQ(readFileMagick(dir.file("img.pgm[0]").c_str(), "img", &grid), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(grid.firstPlane(), nullptr);

    // Brackets that belong to the name of a file that exists are just its name.
    dir.write("scan[1].pgm", netpbm16(2, 1, 1, {768, 1024}));
    WorkingDirectory here(dir.path());
    ASSERT_TRUE(here.entered());
    BCGrid relative;
    ASSERT_EQ(readFileMagick("scan[1].pgm", "scan", &relative), 0);
    // Samples are divided by 256: 1024 gives 4.0 here, and 256 gives 1.0 in img.pgm below.
    EXPECT_DOUBLE_EQ(relative.firstPlane()->value(1, 0), 4.0);
    BCGrid plain;
    ASSERT_EQ(readFileMagick("img.pgm", "img", &plain), 0);
    EXPECT_DOUBLE_EQ(plain.firstPlane()->value(0, 0), 1.0);
}

TEST(RasterNames, ImagesWiderThanAGridSideAreRefused)
{
    TempDir dir;
    const std::string path = dir.write("long.pgm", netpbm16(40000, 1, 1, std::vector<uint16_t>(40000, 1)));
    BCGrid grid;
    testing::internal::CaptureStderr();
    EXPECT_EQ(readFileMagick(path.c_str(), "long", &grid), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(grid.firstPlane(), nullptr);
    // The refusal must come before the lattice is changed: the width is still 3, not 40000.
    EXPECT_EQ(grid.num_x, 3);
}

}  // namespace
