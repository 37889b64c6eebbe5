/*
 * Measures the listed objects on a label plane, drops those outside the size limits, and turns
 * measurements and template fits into the rows of a CSV table. Both the filter and the measuring
 * look labels up in a hash index, so one pass over the plane gathers the samples of all objects
 * together. The filter changes the label plane and the kept list alike, so measuring with that
 * list afterwards covers admitted objects alone. Rows are first built as typed cells and then
 * printed, and their order must match the header text. Nothing is remembered between calls: what
 * lasts is in the planes and lists passed in.
 */
#include "measurements.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <unordered_map>

#include "matching.h"
#include "plane_lattice.h"
#include "segmentation.h"

using namespace analysis_detail;

// The 46 names stand in the order in which object_table_cells pushes its cells; a column added,
// moved or removed here needs the same change there. object_table_header also finds the columns to
// rename by their prefixes and endings, so a new column in the channel's unit must follow those
// patterns.
const char* const kObjectTableHeader =
    "Object_ID,X_nm,Y_nm,X_px,Y_px,Area_nm2,Volume_nm3,Min_height_nm,Max_height_nm,"
    "Mean_height_nm,Box_x_min_px,Box_y_min_px,Box_x_max_px,Box_y_max_px,Disc_diameter_nm,"
    "Best_template,Best_angle_deg,Best_rms_nm,Second_template,Second_angle_deg,Second_rms_nm,"
    "Match,Perimeter_nm,Circularity,Feret_max_nm,Feret_max_angle_deg,Feret_min_nm,Feret_min_angle_deg,"
    "Rect_length_nm,Rect_width_nm,Aspect_ratio,Box_x_min_nm,Box_y_min_nm,Box_x_max_nm,Box_y_max_nm,"
    "Median_height_nm,Height_sd_nm,Orientation_deg,Eccentricity,Holes,Area_with_holes_nm2,"
    "Volume_above_min_nm3,Volume_above_local_nm3,Best_score,Second_score,Best_scale\n";

// Samples sit on both edges of the range, so there is one gap fewer than samples: 5 samples from 0
// to 8 are 2 apart. The result is negative when an axis runs from high to low, which is why
// callers take fabs for areas but keep the sign for positions.
void sample_spacing(const BCGrid* grid, double& along_x, double& along_y)
{
    along_x = (grid->max_x - grid->min_x) / (grid->num_x - 1);
    along_y = (grid->max_y - grid->min_y) / (grid->num_y - 1);
}

namespace {

constexpr double kPi = 3.14159265358979323846;

// Index of each object label in `objects`.
std::unordered_map<int, std::size_t> label_index(const std::vector<component_record>& objects)
{
    // emplace keeps the first entry, so if a label were listed twice, its samples would all be
    // credited to the earlier object.
    std::unordered_map<int, std::size_t> index;
    for (std::size_t n = 0; n < objects.size(); ++n) index.emplace(objects[n].label, n);
    return index;
}

// The object index of a label sample, or false for background and labels not listed.
inline bool object_at(const std::unordered_map<int, std::size_t>& index, double label, std::size_t& n)
{
    // Written as a negated comparison so that NaN is turned away too. Together with the upper
    // bound, the largest 32-bit int, it keeps the cast below within the range of int.
    if (!(label >= 0.0) || label > 2147483647.0) return false;
    const auto found = index.find(static_cast<int>(label));
    // The cast drops fractions, so the key is compared with the full value: 3.5 would find object
    // 3 but is not taken for it. n is written on success only.
    if (found == index.end() || static_cast<double>(found->first) != label) return false;
    n = found->second;
    return true;
}

TableCell integer_cell(long value)
{
    TableCell cell;
    cell.kind = TableCell::Kind::integer;
    cell.integer = value;
    return cell;
}

TableCell real_cell(double value)
{
    TableCell cell;
    cell.kind = TableCell::Kind::real;
    cell.real = value;
    return cell;
}

// The kind stays at its default, text, so an untouched TableCell is the same as an empty text and
// prints as an empty field.
TableCell text_cell(std::string value)
{
    TableCell cell;
    cell.text = std::move(value);
    return cell;
}

// Template, angle and RMS difference of a fit; three empty cells without one.
void add_match_cells(std::vector<TableCell>& cells, const TemplateMatch& match, const std::vector<std::string>& names)
{
    // Three cells are added in either case, otherwise every later column of the row would shift.
    if (!match.present) {
        cells.insert(cells.end(), 3, TableCell());
        return;
    }
    // An index beyond the names leaves just the name empty; angle and RMS difference are still
    // written.
    cells.push_back(text_cell(match.index < names.size() ? names[match.index] : std::string()));
    cells.push_back(real_cell(match.angle));
    cells.push_back(real_cell(match.rms));
}

// Only text goes through csv_field, since a template name may hold a comma or a quote. Numbers are
// cut to six significant digits here, so 1234.5678 prints as 1234.57, while the cell keeps its
// full value.
void write_cell(FILE* file, const TableCell& cell)
{
    switch (cell.kind) {
        case TableCell::Kind::integer:
            fprintf(file, "%ld", cell.integer);
            break;
        case TableCell::Kind::real:
            fprintf(file, "%.6g", cell.real);
            break;
        case TableCell::Kind::text:
            fputs(csv_field(cell.text).c_str(), file);
            break;
    }
}

}  // namespace

// Works in two stages: one pass over the plane adds up sums, extremes and boxes per object, then a
// loop over the objects derives positions, area and means from them. result[n], sums[n] and
// objects[n] describe the same object throughout. The volume is copied from the record, not summed
// again.
std::vector<ObjectMeasurement> measure_objects(const BCPlane* heights, const BCPlane* labels,
                                               const std::vector<component_record>& objects, Connectivity connectivity)
{
    std::vector<ObjectMeasurement> result;
    if (heights == nullptr || labels == nullptr || labels->grid == nullptr) return result;
    int width, height;
    if (!matching_lattices(heights, labels, width, height)) return result;

    struct Sums {
        double x = 0, y = 0, h = 0;       // height-weighted
        double plain_x = 0, plain_y = 0;  // unweighted
    };
    const std::unordered_map<int, std::size_t> index = label_index(objects);
    result.resize(objects.size());
    std::vector<Sums> sums(objects.size());
    for (std::size_t n = 0; n < objects.size(); ++n) {
        result[n].label = objects[n].label;
        result[n].volume = objects[n].volume;
        // Start values that the first sample's height replaces in both min and max; objects
        // without samples get 0 further down.
        result[n].min_height = HUGE_VAL;
        result[n].max_height = -HUGE_VAL;
    }
    // Planes hold raw values; times the plane's scale they become labels and heights.
    const double height_scale = heights->scale, label_scale = labels->scale;
    // x outer, y inner: the order in which the matching run sums its centroid.
    for (int x = 0; x < width; ++x) {
        for (int y = 0; y < height; ++y) {
            std::size_t n;
            if (!object_at(index, labels->value(x, y) * label_scale, n)) continue;
            const double h = heights->value(x, y) * height_scale;
            ObjectMeasurement& m = result[n];
            Sums& s = sums[n];
            // The box starts from the first sample. Starting from the default 0 would give an
            // object covering x 5 to 9 a lower edge of 0.
            if (m.samples == 0) {
                m.box_min_x = m.box_max_x = x;
                m.box_min_y = m.box_max_y = y;
            }
            m.box_min_x = std::min(m.box_min_x, x);
            m.box_max_x = std::max(m.box_max_x, x);
            m.box_min_y = std::min(m.box_min_y, y);
            m.box_max_y = std::max(m.box_max_y, y);
            ++m.samples;
            m.min_height = std::min(m.min_height, h);
            m.max_height = std::max(m.max_height, h);
            s.x += x * h;
            s.y += y * h;
            s.h += h;
            s.plain_x += x;
            s.plain_y += y;
        }
    }

    double dx, dy;
    sample_spacing(labels->grid, dx, dy);
    const double sample_area = std::fabs(dx * dy);
    for (std::size_t n = 0; n < result.size(); ++n) {
        ObjectMeasurement& m = result[n];
        const Sums& s = sums[n];
        // A listed object with no sample in the plane keeps its row: the infinite start values
        // become 0, and skipping the rest avoids dividing by zero samples.
        if (m.samples == 0) {
            m.min_height = m.max_height = 0.0;
            continue;
        }
        // The weighted mean needs a positive sum to divide by. Samples at x = 2 with height 1 and
        // x = 4 with height 3 give (2 + 12) / 4 = 3.5, against 3 for the unweighted centroid.
        if (s.h > 0.0) {
            m.x_px = s.x / s.h;
            m.y_px = s.y / s.h;
        } else {
            m.x_px = s.plain_x / m.samples;
            m.y_px = s.plain_y / m.samples;
        }
        // Uses the signed spacing, so the position is right on an axis that runs downwards as
        // well.
        m.x_nm = labels->grid->min_x + m.x_px * dx;
        m.y_nm = labels->grid->min_y + m.y_px * dy;
        m.area = m.samples * sample_area;
        m.mean_height = s.h / m.samples;
        m.disc_diameter = 2.0 * std::sqrt(m.area / kPi);
    }
    // Comes last because it is handed the finished measurements; the shapes are matched back to
    // the objects by index.
    const std::vector<ObjectShape> shapes = measure_shapes(heights, labels, result, connectivity);
    for (std::size_t n = 0; n < shapes.size(); ++n) result[n].shape = shapes[n];
    return result;
}

BCPlane* make_label_plane(BCGrid* grid)
{
    BCPlane* objects = grid != nullptr ? grid->getPlaneByName("thresholded_components") : nullptr;
    if (objects == nullptr) return nullptr;
    BCPlane* labels = find_or_make_output_plane(grid, objects, "labels");
    if (labels == nullptr) return nullptr;
    // The label values are scaled before they are written, so the new plane must have scale 1;
    // they also carry no unit.
    labels->scale = 1.0;
    labels->setUnits("");
    int width, height;
    shared_lattice_size(objects, labels, width, height);
    const double scale = objects->scale;
    for (int y = 0; y < height; ++y) {
        const float* in = row(objects, y);
        float* out = row(labels, y);
        for (int x = 0; x < width; ++x) {
            const double label = in[x] * scale;
            // The shift by one frees 0 for the background: object 0 becomes 1, while negative
            // labels such as the rejected -4, and NaN, become 0.
            out[x] = label >= 0.0 ? static_cast<float>(label + 1.0) : 0.0f;
        }
    }
    mark_all_written(labels, width, height);
    return labels;
}

// Limits are inclusive, and each side is tested only when set. With min_area 50 and max_area 0,
// areas of 50 and 5000 pass and 49.9 does not.
bool SizeLimits::admits(double area, double volume) const
{
    if (min_area != 0 && area < min_area) return false;
    if (max_area != 0 && area > max_area) return false;
    if (min_volume != 0 && volume < min_volume) return false;
    if (max_volume != 0 && volume > max_volume) return false;
    return true;
}

SizeLimits size_limits_of(const PipelineSettings& settings)
{
    SizeLimits limits;
    limits.min_area = settings.min_area_nm2;
    limits.max_area = settings.max_area_nm2;
    limits.min_volume = settings.min_volume_nm3;
    limits.max_volume = settings.max_volume_nm3;
    return limits;
}

// Counts the samples of all objects first, then decides on each. With samples of 2 by 2 nm, 30 of
// them make 120 nm2. The volume tested is the one in the record.
void apply_size_limits(BCPlane* labels, std::vector<component_record>& kept, const SizeLimits& limits)
{
    if (labels == nullptr || labels->grid == nullptr || !limits.any()) return;
    int width, height;
    lattice_size(labels, width, height);
    const std::unordered_map<int, std::size_t> index = label_index(kept);
    std::vector<std::size_t> counts(kept.size(), 0);
    const double scale = labels->scale;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::size_t n;
            if (object_at(index, labels->value(x, y) * scale, n)) ++counts[n];
        }
    }
    double dx, dy;
    sample_spacing(labels->grid, dx, dy);
    const double sample_area = std::fabs(dx * dy);
    // Survivors are collected apart and swapped in at the end, because counts[n] refers to
    // positions in the unchanged list. Their order is kept.
    std::vector<component_record> admitted;
    for (std::size_t n = 0; n < kept.size(); ++n) {
        if (limits.admits(counts[n] * sample_area, kept[n].volume))
            admitted.push_back(kept[n]);
        else
            relabel_plane(labels, kept[n].label, kRejectedLabel);
    }
    kept.swap(admitted);
}

// A missing grid or plane also yields "nm".
std::string levelled_height_unit(BCGrid* grid)
{
    const BCPlane* flat = grid != nullptr ? grid->getPlaneByName("flat") : nullptr;
    return flat != nullptr && !flat->units().empty() ? flat->units() : "nm";
}

std::string threshold_height_text(BCGrid* grid, const AnalysisState& state)
{
    // NaN stands for a threshold that has not been set.
    if (grid == nullptr || std::isnan(state.threshold_height)) return std::string();
    char text[64];
    snprintf(text, sizeof text, "%.4g ", state.threshold_height);
    return text + levelled_height_unit(grid);
}

// With template samples 1 nm apart, data samples 2 nm apart and a 10 by 10 template, the weight is
// 1/4 * 100 = 25, so an error of 100 gives sqrt(100 / 25) = 2.
double rms_height_difference(const BCPlane* data, const BCPlane* templ, double error)
{
    if (data == nullptr || templ == nullptr || data->grid == nullptr || templ->grid == nullptr) return 0.0;
    int width, height;
    lattice_size(templ, width, height);
    double gx, gy, lx, ly;
    sample_spacing(templ->grid, gx, gy);
    sample_spacing(data->grid, lx, ly);
    const double weight = (gx * gy) / (lx * ly) * width * height;
    // Negated comparisons let NaN end here as well, and the division and root below see positive
    // numbers only.
    if (!(weight > 0.0) || !(error > 0.0)) return 0.0;
    return std::sqrt(error / weight);
}

// The no_match mark wins over a best fit that is present. An RMS difference equal to the limit is
// still accepted, and the index check lets callers use the result on their name list directly.
long matched_template(const ObjectMatch& match, const ObjectTableOptions& options, std::size_t template_count)
{
    const bool fits =
        match.best.present && !match.no_match && (options.max_rms == 0 || match.best.rms <= options.max_rms);
    return fits && match.best.index < template_count ? static_cast<long>(match.best.index) : -1;
}

namespace {

// A unit as it can stand in a column name: letters and digits only ("µ"
// as "u", "%" as "pct"); "arb" when nothing is left.
std::string unit_in_name(const std::string& unit)
{
    std::string name;
    for (std::size_t i = 0; i < unit.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(unit[i]);
        if (std::isalnum(c) != 0 && c < 0x80) {
            name += static_cast<char>(c);
        } else if (c == '%') {
            // The next branch takes the two UTF-8 bytes of the micro sign as one letter and steps
            // over the second, so "µV" becomes "uV". Other characters are dropped: "m/s" becomes
            // "ms".
            name += "pct";
        } else if (c == 0xC2 && i + 1 < unit.size() && static_cast<unsigned char>(unit[i + 1]) == 0xB5) {
            name += 'u';
            ++i;
        }
    }
    return name.empty() ? "arb" : name;
}

bool ends_with(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

std::string object_table_header(const std::string& height_unit)
{
    const std::string unit = unit_in_name(height_unit);
    // The reduced unit is compared too, so a unit that comes down to "nm" gets the standard names.
    if (height_unit == "nm" || unit == "nm") return kObjectTableHeader;
    std::string header;
    std::string all = kObjectTableHeader;
    all.pop_back();  // the line end
    for (std::size_t start = 0;;) {
        const std::size_t comma = all.find(',', start);
        // For the last name comma is npos, and substr then simply takes the rest of the text.
        std::string name = all.substr(start, comma - start);
        // Values of the channel (heights, fit differences) take its unit;
        // volumes are its unit times an area.
        if (name.rfind("Volume", 0) == 0 && ends_with(name, "_nm3"))
            name = name.substr(0, name.size() - 4) + "_" + unit + "_nm2";
        else if (ends_with(name, "_height_nm") || ends_with(name, "_rms_nm") || name == "Height_sd_nm")
            name = name.substr(0, name.size() - 2) + unit;
        header += name;
        // Leaving before the comma is added keeps the header free of a trailing separator. In
        // volts, Volume_nm3 has become Volume_V_nm2 and Max_height_nm has become Max_height_V;
        // lengths and areas keep their names.
        if (comma == std::string::npos) break;
        header += ',';
        start = comma + 1;
    }
    return header + "\n";
}

// Needs the same file_column setting as the rows, or header and rows differ by one column.
void write_object_table_header(FILE* file, const ObjectTableOptions& options)
{
    if (options.file_column) fputs("File,", file);
    fputs(object_table_header(options.height_unit).c_str(), file);
}

void write_object_table_rows(FILE* file, const ObjectTableOptions& options,
                             const std::vector<ObjectMeasurement>& measurements,
                             const std::vector<ObjectMatch>& matches, const std::vector<std::string>& template_names)
{
    // Fits are found by label, so the two lists may differ in order and length. A measurement
    // without a fit uses the default match.
    std::unordered_map<int, std::size_t> match_of;
    for (std::size_t n = 0; n < matches.size(); ++n) match_of.emplace(matches[n].label, n);
    const ObjectMatch none;
    for (const ObjectMeasurement& m : measurements) {
        if (options.file_column) {
            fputs(csv_field(options.file).c_str(), file);
            fputc(',', file);
        }
        const auto found = match_of.find(m.label);
        const ObjectMatch& match = found != match_of.end() ? matches[found->second] : none;
        const std::vector<TableCell> cells = object_table_cells(options, m, match, template_names);
        for (std::size_t c = 0; c < cells.size(); ++c) {
            if (c > 0) fputc(',', file);
            write_cell(file, cells[c]);
        }
        fputc('\n', file);
    }
}

// The cells must be pushed in the order of kObjectTableHeader; nothing here checks the two against
// each other.
std::vector<TableCell> object_table_cells(const ObjectTableOptions& options, const ObjectMeasurement& m,
                                          const ObjectMatch& match, const std::vector<std::string>& template_names)
{
    std::vector<TableCell> cells;
    cells.push_back(integer_cell(m.label));
    for (double value : {m.x_nm, m.y_nm, m.x_px, m.y_px, m.area, m.volume, m.min_height, m.max_height, m.mean_height})
        cells.push_back(real_cell(value));
    for (int value : {m.box_min_x, m.box_min_y, m.box_max_x, m.box_max_y}) cells.push_back(integer_cell(value));
    cells.push_back(real_cell(m.disc_diameter));
    add_match_cells(cells, match.best, template_names);
    add_match_cells(cells, match.second, template_names);
    const long matched = matched_template(match, options, template_names.size());
    // Best_template above names the best fit even when it is refused; Match stays empty then. With
    // max_rms 0.5, a best fit of 0.8 fills the first and not the second.
    cells.push_back(text_cell(matched >= 0 ? template_names[static_cast<std::size_t>(matched)] : std::string()));
    const ObjectShape& s = m.shape;
    for (double value : {s.perimeter, s.circularity, s.feret_max, s.feret_max_angle, s.feret_min, s.feret_min_angle,
                         s.rect_length, s.rect_width, s.aspect_ratio, s.box_min_x, s.box_min_y, s.box_max_x,
                         s.box_max_y, s.median_height, s.height_sd, s.orientation, s.eccentricity})
        cells.push_back(real_cell(value));
    cells.push_back(integer_cell(s.holes));
    for (double value : {s.area_with_holes, s.volume_above_min, s.volume_above_local}) cells.push_back(real_cell(value));
    // What the fits were ranked by, and the best one's size; empty without a fit.
    cells.push_back(match.best.present ? real_cell(match.best.score) : TableCell());
    cells.push_back(match.second.present ? real_cell(match.second.score) : TableCell());
    cells.push_back(match.best.present ? real_cell(match.best.scale) : TableCell());
    return cells;
}
