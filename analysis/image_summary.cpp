/*
 * Reduces the kept objects of an image to counts, means and medians, and writes them as rows of a
 * comma-separated table. summarise_objects fills only the object part of an ImageSummary; the row
 * writer prints that together with fields set elsewhere. Header and row are written by separate
 * functions that share no column loop, so a column added, dropped or moved in one must be changed
 * in the other, and both need the same number of templates.
 */
#include "image_summary.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <unordered_map>

#include "matching.h"

namespace {

double mean_of(const std::vector<double>& values)
{
    if (values.empty()) return 0.0;
    double sum = 0;
    for (const double v : values) sum += v;
    return sum / static_cast<double>(values.size());
}

// Takes its own copy because nth_element reorders the values.
double median_of(std::vector<double> values)
{
    if (values.empty()) return 0.0;
    const std::size_t middle = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + middle, values.end());
    const double upper = values[middle];
    if (values.size() % 2 == 1) return upper;
    // For an even count the lower middle value is the largest of those nth_element left before the
    // middle: 4, 1, 3, 2 gives upper = 3, lower = 2 and a median of 2.5.
    return 0.5 * (*std::max_element(values.begin(), values.begin() + middle) + upper);
}

// The comma comes first, so this can only follow a field already on the line. Six significant
// digits are kept: 1234567 is written as 1.23457e+06.
void write_number(FILE* file, double value) { fprintf(file, ",%.6g", value); }

// Same order as the values in write_roughness. The header tells the unitless names by their second
// letter, s or k, so a new name must fit that test.
const char* const kRoughnessNames[] = {"Sa", "Sq", "Sp", "Sv", "Sz", "Ssk", "Sku"};

// The columns before the template counts; the first three are known of every file.
const char* const kFixedColumns[] = {"File",
                                     "Status",
                                     "Reason",
                                     "Width_px",
                                     "Height_px",
                                     "Pixel_x_nm",
                                     "Pixel_y_nm",
                                     "Scan_x_nm",
                                     "Scan_y_nm",
                                     "Calibrated",
                                     "Channel",
                                     "Units",
                                     "Level",
                                     "Threshold_mode",
                                     "Threshold_nm",
                                     "Objects_found",
                                     "Objects_kept",
                                     "Density_per_um2",
                                     "Coverage",
                                     "Mean_area_nm2",
                                     "Median_area_nm2",
                                     "Mean_max_height_nm",
                                     "Median_max_height_nm",
                                     "Mean_volume_nm3",
                                     "Median_volume_nm3"};
constexpr std::size_t kKnownOfEveryFile = 3;

void write_roughness(FILE* file, const Roughness& r)
{
    for (const double value : {r.sa, r.sq, r.sp, r.sv, r.sz, r.ssk, r.sku}) write_number(file, value);
}

}  // namespace

void summarise_objects(ImageSummary& summary, const std::vector<ObjectMeasurement>& objects,
                       const std::vector<ObjectMatch>& matches, const ObjectTableOptions& table,
                       std::size_t template_count, double image_area)
{
    summary.kept = objects.size();
    std::vector<double> areas, heights, volumes;
    double covered = 0;
    for (const ObjectMeasurement& m : objects) {
        areas.push_back(m.area);
        heights.push_back(m.max_height);
        volumes.push_back(m.volume);
        covered += m.area;
    }
    summary.mean_area = mean_of(areas);
    summary.median_area = median_of(areas);
    summary.mean_height = mean_of(heights);
    summary.median_height = median_of(heights);
    summary.mean_volume = mean_of(volumes);
    summary.median_volume = median_of(volumes);
    // The area is in nm^2 and 1e-6 turns it into square micrometres: 5 objects on 1000 x 1000 nm
    // give a density of 5. Coverage is a ratio of two nm^2 areas and needs no conversion. An image
    // without area gets 0 for both.
    summary.density = image_area > 0 ? static_cast<double>(objects.size()) / (image_area * 1e-6) : 0.0;
    summary.coverage = image_area > 0 ? covered / image_area : 0.0;
    summary.template_counts.assign(template_count, 0);
    // Holds pointers into matches, which must stay unchanged while the map is in use. If a label
    // occurs twice, emplace keeps the first match.
    std::unordered_map<int, const ObjectMatch*> match_of;
    for (const ObjectMatch& match : matches) match_of.emplace(match.label, &match);
    for (const ObjectMeasurement& m : objects) {
        const auto found = match_of.find(m.label);
        if (found == match_of.end()) continue;
        // A negative index means the object counts for no template, so the sign is tested before
        // the cast to an unsigned index.
        const long index = matched_template(*found->second, table, template_count);
        if (index >= 0) ++summary.template_counts[static_cast<std::size_t>(index)];
    }
}

void write_summary_header(FILE* file, const std::vector<std::string>& template_names)
{
    for (std::size_t c = 0; c < std::size(kFixedColumns); ++c) fprintf(file, c == 0 ? "%s" : ",%s", kFixedColumns[c]);
    for (const std::string& name : template_names) {
        fputc(',', file);
        fputs(csv_field("Count_" + name).c_str(), file);
    }
    // Skew and kurtosis have no unit.
    for (const char* part : {"", "_substrate"})
        for (const char* name : kRoughnessNames)
            fprintf(file, ",%s%s%s", name, part, name[1] == 's' || name[1] == 'k' ? "" : "_nm");
    fputc('\n', file);
}

void write_summary_row(FILE* file, const ImageSummary& s, std::size_t template_count)
{
    fputs(csv_field(s.file).c_str(), file);
    fputc(',', file);
    fputs(csv_field(s.status).c_str(), file);
    fputc(',', file);
    fputs(csv_field(s.reason).c_str(), file);
    if (!s.analysed) {
        // Every other column empty.
        const std::size_t empty =
            std::size(kFixedColumns) - kKnownOfEveryFile + template_count + 2 * std::size(kRoughnessNames);
        // Each comma opens one empty column. With 2 templates that is 25 - 3 + 2 + 14 = 38 commas,
        // which with the two already written make the 41 columns of the header.
        for (std::size_t i = 0; i < empty; ++i) fputc(',', file);
        fputc('\n', file);
        return;
    }
    fprintf(file, ",%d,%d", s.num_x, s.num_y);
    for (const double value : {s.pixel_x, s.pixel_y, s.scan_x, s.scan_y}) write_number(file, value);
    // The trailing comma is needed because text fields, unlike write_number, bring no comma of
    // their own.
    fprintf(file, ",%d,", s.calibrated ? 1 : 0);
    fputs(csv_field(s.channel).c_str(), file);
    fputc(',', file);
    fputs(csv_field(s.height_unit).c_str(), file);
    fputc(',', file);
    fputs(csv_field(s.level).c_str(), file);
    fputc(',', file);
    fputs(csv_field(s.threshold_mode).c_str(), file);
    // NaN stands for no threshold and leaves the cell empty instead of printing nan.
    if (std::isnan(s.threshold))
        fputc(',', file);
    else
        write_number(file, s.threshold);
    fprintf(file, ",%zu,%zu", s.found, s.kept);
    for (const double value : {s.density, s.coverage, s.mean_area, s.median_area, s.mean_height, s.median_height,
                               s.mean_volume, s.median_volume})
        write_number(file, value);
    // Runs to template_count, not to the size of the vector, so a summary with fewer counts is
    // filled up with zeros and the roughness columns stay in place.
    for (std::size_t t = 0; t < template_count; ++t)
        fprintf(file, ",%zu", t < s.template_counts.size() ? s.template_counts[t] : 0);
    // Whole image first, then substrate, as the header orders its two sets of names.
    write_roughness(file, s.roughness.whole);
    write_roughness(file, s.roughness.substrate);
    fputc('\n', file);
}
