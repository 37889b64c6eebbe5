// Per-object measurements in physical units, the size filter that uses them,
// and the per-object table (CSV) that carries them with the template matches.
//
// Units: lengths in the grid's length unit and heights in the height plane's
// unit (nm for the usual data in nm), areas in length unit squared, volumes in
// height unit times length unit squared. Positions in pixels are data sample
// coordinates: x along a scan line, y across lines, y = 0 the first line (the
// bottom row of the pictures).
#ifndef ORVISK_ANALYSIS_MEASUREMENTS_H
#define ORVISK_ANALYSIS_MEASUREMENTS_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "BCGrid.h"
#include "analysis_types.h"
#include "shape_measures.h"

struct ObjectMeasurement {
    int label = 0;
    double x_px = 0, y_px = 0;  // height-weighted centroid, data samples
    double x_nm = 0, y_nm = 0;  // the same position in the grid's length unit
    std::size_t samples = 0;
    double area = 0;    // samples times the area of one sample
    double volume = 0;  // sum of height times sample area, from the levelled zero
    double min_height = 0, max_height = 0, mean_height = 0;
    int box_min_x = 0, box_min_y = 0, box_max_x = 0, box_max_y = 0;  // samples, inclusive
    double disc_diameter = 0;                                        // diameter of the disc of the same area
    ObjectShape shape;
};

// Length units per sample along x and y: the inverse of the grid's samples
// per unit, as the volumes are computed with.
void sample_spacing(const BCGrid* grid, double& along_x, double& along_y);

// Measures every object of `objects` (in that order) on the label plane, with
// heights from `heights`. The centroid is weighted by height as the matching
// run's is (with the same summation order); an object whose heights sum to 0
// or less gets its area centroid instead. The shape statistics see the
// objects' samples connected as the labelling connected them. Planes of
// different lattices, or a missing plane, give an empty list.
std::vector<ObjectMeasurement> measure_objects(const BCPlane* heights, const BCPlane* labels,
                                               const std::vector<component_record>& objects,
                                               Connectivity connectivity = Connectivity::four);

// The plane "labels" for others to check against: each sample of a kept
// object holds its Object_ID + 1, every other sample 0, whatever the
// connectivity and splitting. Made from "thresholded_components" (replacing
// an earlier "labels"); null when that plane is missing.
BCPlane* make_label_plane(BCGrid* grid);

// Limits on area and volume in physical units; 0 means no limit on that side.
struct SizeLimits {
    double min_area = 0, max_area = 0;
    double min_volume = 0, max_volume = 0;

    bool any() const { return min_area != 0 || max_area != 0 || min_volume != 0 || max_volume != 0; }
    bool admits(double area, double volume) const;
};

// The limits the settings ask for.
SizeLimits size_limits_of(const PipelineSettings& settings);

// Drops from `kept` every object whose area (samples in the label plane times
// the sample area) or volume lies outside the limits, and sets its samples in
// the label plane to the rejected label -4. Does nothing when no limit is set.
void apply_size_limits(BCPlane* labels, std::vector<component_record>& kept, const SizeLimits& limits);

// The unit of the levelled heights ("flat"), "nm" when the plane names none.
std::string levelled_height_unit(BCGrid* grid);

// "1.234 nm": the threshold height of the last pipeline run in the levelled
// plane's unit, or "" before a run has thresholded anything.
std::string threshold_height_text(BCGrid* grid, const AnalysisState& state);

// The fit's error as a root-mean-square height difference: the square root of
// error / (a * n), n the template's samples and a the area of one template
// sample in data samples, which is the error's own weight per sample.
double rms_height_difference(const BCPlane* data, const BCPlane* templ, double error);

// Column layout of the per-object table. With `file_column` a first column
// "File" holds `file` on every row.
struct ObjectTableOptions {
    bool file_column = false;
    std::string file;
    double max_rms = 0;  // best fits with a larger RMS difference leave "Match" empty; 0: no limit
    // The unit of the analysed channel: columns of its values are named with
    // it when it is not nm (Max_height_deg, Volume_deg_nm2).
    std::string height_unit = "nm";
};

// The template an object is counted as (its Match): the index of its best
// fit's template, or -1 when it has none or the fit is worse than allowed.
long matched_template(const ObjectMatch& match, const ObjectTableOptions& options, std::size_t template_count);

extern const char* const kObjectTableHeader;  // without the "File," prefix

// The header line (with its line end, without the "File," prefix) for values
// in `height_unit`: kObjectTableHeader for nm.
std::string object_table_header(const std::string& height_unit);
void write_object_table_header(FILE* file, const ObjectTableOptions& options);

// One cell of the table: what each column holds for one object. The CSV
// writer prints numbers with six significant digits; the Python module
// takes the full values. An empty cell (a fit that is not there) is text "".
struct TableCell {
    enum class Kind { integer, real, text };
    Kind kind = Kind::text;
    long integer = 0;
    double real = 0;
    std::string text;
};

// The cells of one object's row in the columns of kObjectTableHeader (no File column).
std::vector<TableCell> object_table_cells(const ObjectTableOptions& options, const ObjectMeasurement& m,
                                          const ObjectMatch& match, const std::vector<std::string>& template_names);

// One row per measurement. `matches` holds the fits by label (may be empty:
// the template columns stay empty); `template_names` names templates by index.
void write_object_table_rows(FILE* file, const ObjectTableOptions& options,
                             const std::vector<ObjectMeasurement>& measurements,
                             const std::vector<ObjectMatch>& matches, const std::vector<std::string>& template_names);

#endif
