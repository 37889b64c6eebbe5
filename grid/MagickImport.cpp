// Raster images as height planes, decoded by MagickCore at 16 bits per channel.
//
// Height = red / 256 (0 .. 255.99609375; grey images carry the grey level in
// red). Image row 0 (the top) becomes y = num_y - 1, column j becomes x = j.
// Only frame 0 is read. The grid keeps its extents: an image has no size,
// so the grid is marked uncalibrated.
//
// Only files are read, and only by raster coders: the path is handed to the
// library so that it is never parsed as "coder:name" or "name[frame]" (a
// relative path gets "./" in front), the coder the library detects from the
// file's bytes and name must be on the raster allow-list below, and the read
// then names that coder explicitly. Text, PostScript, SVG, MSL and every
// pseudo-image ("xc:", "gradient:", ...) are refused before anything is
// decoded, so no delegate program or URL fetch can run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <magick/MagickCore.h>

#include "BCGrid.h"
#include "ReaderKit.h"

namespace {

const char* const kPixelCacheFailed = "readFileMagick: unable to get pixel cache.\n";
const char* const kNullPlane = "readFileMagick: null plane, memory error.\n";
const char* const kLibraryFailed = "hfb_ImgMagic: %s: %s\n";
const char* const kBadSize = "readFileMagick: image size %lu x %lu is outside 1 .. %ld!\n";

// Coders that decode pixel rasters from the file's own bytes, with no
// external program, drawing language or network access behind them.
const char* const kRasterCoders[] = {
    "PNG",   "PNG8", "PNG24", "PNG32", "PNG48", "PNG64", "TIFF", "TIFF64", "TIF", "PTIF", "JPEG", "JPG", "GIF",
    "GIF87", "BMP",  "BMP2",  "BMP3",  "PNM",   "PGM",   "PPM",  "PBM",    "PAM", "PFM",  "TGA",  "SGI", "PCX",
    "WEBP",  "JP2",  "J2K",   "JPC",   "FITS",  "XWD",   "SUN",  "RAS",    "DPX", "VIFF", "ICO",  "PSD", "MIFF",
};

bool isRasterCoder(const char* magick)
{
    return std::any_of(std::begin(kRasterCoders), std::end(kRasterCoders),
                       [&](const char* coder) { return strcmp(coder, magick) == 0; });
}

// Once per process: with MagickCoreGenesis the resource limits of the
// system's policy apply; no signal handlers (they would fight the
// sanitizers). A grid side holds at most 32767 samples, so the library
// refuses larger images before it allocates their pixels. A single request
// of the library is capped at what its pixel cache may hold in memory:
// without the cap a 243-byte PNG that claims a 1.6 GB text chunk makes the
// decoder allocate all of it.
void startLibrary()
{
    static std::once_flag started;
    std::call_once(started, [] {
        MagickCoreGenesis("orvisk", MagickFalse);
        ExceptionInfo* exception = AcquireExceptionInfo();
        SetMagickSecurityPolicy(
            "<policymap><policy domain=\"system\" name=\"max-memory-request\" "
            "value=\"256MiB\"/></policymap>",
            exception);
        DestroyExceptionInfo(exception);
        for (ResourceType side : {WidthResource, HeightResource}) {
            const MagickSizeType limit = GetMagickResourceLimit(side);
            if (limit > static_cast<MagickSizeType>(readerkit::kMaxSide))
                SetMagickResourceLimit(side, static_cast<MagickSizeType>(readerkit::kMaxSide));
        }
    });
}

struct ExceptionRecord {
    ExceptionInfo* info = AcquireExceptionInfo();
    ~ExceptionRecord() { DestroyExceptionInfo(info); }
    bool failed() const { return info->severity >= ErrorException; }
    void report(readerkit::Messages& log) const
    {
        log.say(kLibraryFailed, info->reason != nullptr ? info->reason : "unknown error",
                       info->description != nullptr ? info->description : "");
    }
};

struct ImageInfoRecord {
    ImageInfo* info = CloneImageInfo(nullptr);
    ~ImageInfoRecord() { DestroyImageInfo(info); }
};

struct ImageRecord {
    Image* image = nullptr;
    ~ImageRecord()
    {
        if (image != nullptr) DestroyImageList(image);
    }
};

struct ViewRecord {
    CacheView* view;
    ~ViewRecord()
    {
        if (view != nullptr) DestroyCacheView(view);
    }
};

// A decode that runs longer than this is given up: a damaged file can keep a
// coder busy for minutes. The library's own time resource counts from the
// first image of the process and ends the whole process when spent, so the
// limit is kept per read through the progress the coders report.
constexpr std::chrono::seconds kDecodeTimeLimit{8};

struct Deadline {
    std::chrono::steady_clock::time_point end = std::chrono::steady_clock::now() + kDecodeTimeLimit;
    bool passed = false;
};

MagickBooleanType withinDeadline(const char*, const MagickOffsetType, const MagickSizeType, void* client)
{
    Deadline& deadline = *static_cast<Deadline*>(client);
    if (std::chrono::steady_clock::now() >= deadline.end) deadline.passed = true;
    return deadline.passed ? MagickFalse : MagickTrue;
}

// The path as the library must see it: never read as a coder prefix.
std::string libraryPath(const char* path)
{
    if (path[0] == '/') return path;
    return std::string("./") + path;
}

// The coder the library would pick for this file, or an empty text when the
// name would be read as anything but the plain file (a frame or size suffix).
std::string detectCoder(const std::string& path, ExceptionRecord& exception)
{
    ImageInfoRecord probe;
    CopyMagickString(probe.info->filename, path.c_str(), MaxTextExtent);
    if (SetImageInfo(probe.info, 0, exception.info) == MagickFalse || exception.failed()) return "";
    if (path != probe.info->filename || probe.info->affirm != MagickFalse) return "";
    return probe.info->magick;
}

}  // namespace

int readFileMagick(const char* path, const char* name, BCGrid* grid)
{
    if (path == nullptr || grid == nullptr) return -1;
    startLibrary();
    ExceptionRecord exception;
    const std::string file_path = libraryPath(path);
    if (file_path.size() + 16 >= MaxTextExtent) {
        grid->messages().say(kLibraryFailed, "file name too long", path);
        return -1;
    }
    const std::string coder = detectCoder(file_path, exception);
    if (exception.failed()) {
        exception.report(grid->messages());
        return -1;
    }
    if (!isRasterCoder(coder.c_str())) {
        grid->messages().say(kLibraryFailed, "not a raster image format", coder.empty() ? "unknown" : coder.c_str());
        return -1;
    }

    ImageInfoRecord options;
    const std::string pinned = coder + ":" + file_path;
    CopyMagickString(options.info->filename, pinned.c_str(), MaxTextExtent);
    options.info->scene = 0;
    options.info->number_scenes = 1;
    Deadline deadline;
    SetImageInfoProgressMonitor(options.info, withinDeadline, &deadline);
    ImageRecord read;
    read.image = ReadImage(options.info, exception.info);
    if (deadline.passed) {
        grid->messages().say(kLibraryFailed, "decoding took too long", path);
        grid->messages().giveReason("took more than " + std::to_string(kDecodeTimeLimit.count()) +
                              " s to decode as a raster image");
        return -1;
    }
    if (read.image == nullptr || exception.failed()) {
        exception.report(grid->messages());
        return -1;
    }
    if (!isRasterCoder(read.image->magick)) {
        grid->messages().say(kLibraryFailed, "not a raster image format", read.image->magick);
        return -1;
    }
    const unsigned long columns = read.image->columns, rows = read.image->rows;
    if (columns < 1 || rows < 1 || columns > static_cast<unsigned long>(readerkit::kMaxSide) ||
        rows > static_cast<unsigned long>(readerkit::kMaxSide)) {
        grid->messages().say(kBadSize, columns, rows, readerkit::kMaxSide);
        return -1;
    }

    const int nx = static_cast<int>(columns), ny = static_cast<int>(rows);
    grid->setGridSize(nx, ny);
    grid->calibrated = false;
    ViewRecord view{AcquireVirtualCacheView(read.image, exception.info)};
    const PixelPacket* pixels =
        view.view != nullptr ? GetCacheViewVirtualPixels(view.view, 0, 0, columns, rows, exception.info) : nullptr;
    if (pixels == nullptr) {
        grid->messages().say("%s", kPixelCacheFailed);
        return -1;
    }
    BCPlane* plane = grid->addNewPlane(name, "nm", 0);
    if (plane == nullptr) {
        grid->messages().say("%s", kNullPlane);
        return -1;
    }
    std::vector<float> samples(static_cast<std::size_t>(nx));
    for (int i = 0; i < ny; ++i) {
        const PixelPacket* row = pixels + static_cast<std::size_t>(i) * columns;
        for (int j = 0; j < nx; ++j)
            samples[static_cast<std::size_t>(j)] = static_cast<float>(GetPixelRed(row + j) * 0.00390625);
        plane->setRow(0, ny - 1 - i, samples.data(), nx);
    }
    return 0;
}
