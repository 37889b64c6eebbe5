// The HTML report of an orvisk-batch run (--html DIR): a folder that a browser
// opens without network access. index.html (and index-2.html ... for every
// further kFilesPerIndexPage files) holds the run's header and a sortable
// table of files; files/ holds a page per analysed file with its levelled
// image (a sample a pixel; the objects' outlines in their class colours and
// their numbers drawn over it as SVG) and its thumbnail; classes.html shows
// each object's part of its file's image by class, stats.html the histograms
// of the objects' sizes per class. Pictures are PNGs written by the caller
// through the render library (the levelled image in 8-bit indexed colour);
// pages are text made here, every piece of outside text (file names, reasons,
// template names) escaped.
//
// The writer reads no program state: each file's job passes its planes,
// measurements and matches in, the run passes its counts and settings in.
#ifndef ORVISK_CLI_HTML_REPORT_H
#define ORVISK_CLI_HTML_REPORT_H

#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "image_summary.h"
#include "measurements.h"
#include "render.h"

class BCPlane;

constexpr std::size_t kFilesPerIndexPage = 200;
// Crops shown on a class's gallery page.
constexpr std::size_t kCropsPerGallery = 600;

// Text safe inside HTML text and quoted attribute values: & < > " ' escaped,
// control characters and bytes that are not UTF-8 shown as \xNN.
std::string html_text(const std::string& raw);

// The report's name for the index page holding file number `order` (0-based):
// "index.html", "index-2.html", ...
std::string index_page_name(std::size_t order);

// The page of file number `order` in the report folder: "files/f000001.html", ...
std::string report_page_name(std::size_t order);

// One kept object as the run-wide pages need it.
struct ReportObject {
    int label = 0;
    long klass = -1;  // template index of its Match; -1: no match
    double area = NAN, max_height = NAN, volume = NAN, feret = NAN;
    double score = NAN;      // Best_score when the table has it, else the best fit's RMS difference
    // Its crop: the rectangle (in pixels, top row 0) of its file's image
    // `image` (width x height pixels, pixel_x x pixel_y nm each) around it.
    std::string image;  // empty: no picture
    int image_width = 0, image_height = 0;
    int crop_left = 0, crop_top = 0, crop_width = 0, crop_height = 0;
    double pixel_x = 1, pixel_y = 1;
    std::string page;        // the page of its file
};

// One data file as the index shows it.
struct ReportFile {
    std::size_t order = 0;  // in the run
    ImageSummary summary;   // file, status and reason always; the rest when analysed
    std::string page;       // its page in the report folder; empty: none
    std::string thumbnail;  // its thumbnail; empty: none
    bool roughness = false; // summary.roughness holds values
    std::vector<ReportObject> objects;
};

// A picture the caller writes as a PNG at `file` (relative to the report
// folder) with write_picture_png.
struct ReportPicture {
    std::string file;
    png_picture pixels;
};

// Memory a worker hands from one file's report to the next, so that pictures
// and maps of the same size are not allocated (and their pages faulted in)
// again for every file: the levelled picture once written (give it back with
// keep_report_picture), the object map and the table from labels to objects,
// the height sample and its selection.
struct ReportScratch {
    png_picture picture;
    std::vector<int> objects, label_objects;
    std::vector<float> heights, kept;
};

// Keeps the largest of the report's written pictures for the next file.
void keep_report_picture(std::vector<ReportPicture>& pictures, ReportScratch& scratch);

// What a file's job hands in.
struct FileReportInput {
    std::size_t order = 0;
    const BCPlane* flat = nullptr;    // levelled heights
    const BCPlane* labels = nullptr;  // thresholded_components
    const std::vector<ObjectMeasurement>* measurements = nullptr;
    const std::vector<ObjectMatch>* matches = nullptr;
    std::vector<std::string> template_names;
    ObjectTableOptions table;
    ImageSummary summary;
    std::string height_unit = "nm";
    bool roughness = false;
    ReportScratch* scratch = nullptr;  // none: fresh memory for each file
};

// A file's page, its pictures and its index entry.
struct FileReport {
    ReportFile entry;
    std::string page_html;
    std::vector<ReportPicture> pictures;
};

// Draws and writes out one analysed file. Throws std::bad_alloc when a
// picture cannot be held.
FileReport build_file_report(const FileReportInput& input);

// The index entry of a file that has no page (failed, or passed over).
ReportFile unanalysed_report_file(std::size_t order, const std::string& path, const std::string& status,
                                  const std::string& reason, const std::string& existing_page);

// What the run's pages show in their header.
struct ReportRun {
    std::string started, finished, version;
    std::vector<std::pair<std::string, std::string>> settings;  // name, value as used
    std::string record;                                         // the run record in the folder; empty: none
    std::vector<std::string> template_names;
    std::size_t not_written = 0;  // files whose rows of the combined outputs were lost
};

// The run's pages (index pages, classes.html, stats.html) and the shared
// style sheet and script: file name and text of each.
std::vector<std::pair<std::string, std::string>> build_run_pages(const ReportRun& run,
                                                                 const std::vector<ReportFile>& files);

// Why DIR cannot take the report, or "": an existing path that is not a
// folder, or a folder inside (or equal to) one of the input folders.
std::string html_folder_problem(const std::string& folder, const std::vector<std::string>& data_arguments);

#endif
