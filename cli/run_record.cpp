/*
 * Writes the run record as JSON and reads two things back from it: settings with substrate points
 * for a new run, and the row positions of a part for a merge. run_record_json and
 * apply_record_document walk the same kSettingRows table, so a setting is stored and found under
 * one name. Both readers go through read_json, which accepts a document by its program name, and
 * both run inside a wrapper that turns the JSON library's exceptions into an ordinary error line.
 * The SHA-256 helpers give an empty string on failure.
 */
#include "run_record.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "orvisk_version.h"
#include "settings_table.h"

using nlohmann::json;

namespace {

constexpr int kRecordFormat = 1;

// The option of a setting: its name with '-' for '_'.
std::string option_of(const char* name)
{
    std::string option = name;
    for (char& c : option)
        if (c == '_') c = '-';
    return option;
}

// A held float as the number its text shows ("%g"), so the record reads 0.4, not 0.4000000059.
double shown_value(float value)
{
    // "%g" keeps six significant digits, so 0.1234567 is recorded as 0.123457.
    char text[32];
    snprintf(text, sizeof text, "%g", static_cast<double>(value));
    return std::strtod(text, nullptr);
}

json points_json(const std::vector<SubstratePoint>& points)
{
    json list = json::array();
    // Two integers in braces become a JSON array, so each point is written as [x, y], the form
    // apply_record_document expects.
    for (const SubstratePoint& point : points) list.push_back({point.x, point.y});
    return list;
}

// A Choice setting from its name.
bool read_choice(const SettingRow& row, const json& value, int& setting)
{
    if (!value.is_string()) return false;
    // The caller's setting is changed only after the name is found, so a refused value leaves it
    // as it was.
    const int index = setting_choice_index(row, value.get<std::string>());
    if (index < 0) return false;
    setting = index;
    return true;
}

bool read_json(const std::string& path, json& document, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    // With exceptions turned off, bad JSON gives a discarded value instead of a throw. is_object()
    // has to come before value(), which throws on anything but an object; it also throws when
    // "program" is not a string, and the callers' wrappers catch that.
    document = json::parse(in, nullptr, false);
    if (document.is_discarded() || !document.is_object() || document.value("program", "") != "orvisk-batch") {
        error = path + ": not a run record of orvisk-batch";
        return false;
    }
    return true;
}

// A digest as lower-case hex.
std::string hex_of(const unsigned char* digest, unsigned int length)
{
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

}  // namespace

std::string sha256_of_file(const std::string& path)
{
    // Only a regular file has a fingerprint: a pipe or device is never
    // waited on or read without end.
    const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return std::string();
    struct stat info;
    // The test is made on the open descriptor, not on the path, so the file that was checked is
    // the file that is read.
    FILE* file = fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode) ? fdopen(descriptor, "rb") : nullptr;
    if (file == nullptr) {
        // No stream took over the descriptor, so it is closed here; after a successful fdopen,
        // fclose closes it.
        close(descriptor);
        return std::string();
    }
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool good = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
    unsigned char buffer[1 << 16];
    std::size_t length;
    while (good && (length = fread(buffer, 1, sizeof buffer, file)) > 0)
        good = EVP_DigestUpdate(context.get(), buffer, length) == 1;
    // fread returns 0 at the end of the file and on an error alike; ferror tells them apart, so
    // that the digest of a partly read file is not returned.
    good = good && ferror(file) == 0;
    fclose(file);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (!good || EVP_DigestFinal_ex(context.get(), digest, &digest_length) != 1) return std::string();
    return hex_of(digest, digest_length);
}

std::string sha256_of_text(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    // An empty text has a digest too, so an empty result means failure.
    if (EVP_Digest(text.data(), text.size(), digest, &digest_length, EVP_sha256(), nullptr) != 1) return std::string();
    return hex_of(digest, digest_length);
}

// record.options must be set: its settings, cuts and points are read from the first line on.
std::string run_record_json(const RunRecord& record)
{
    const BatchOptions& options = *record.options;
    json settings = json::object();
    // Choices are stored by name and read back by read_choice; the remaining kinds are stored as
    // integers. A NaN number is written by the JSON library as null, which apply_record_document
    // turns into NaN again.
    for (const SettingRow& row : kSettingRows) {
        if (row.kind == SettingKind::Number)
            settings[row.name] = shown_value(options.settings.*row.number);
        else if (row.kind == SettingKind::Choice)
            settings[row.name] = setting_choice_name(row, options.settings.*row.flag);
        else
            settings[row.name] = options.settings.*row.flag;
    }
    json templates = json::array();
    for (const TemplateRecord& t : record.templates) {
        templates.push_back({{"file", t.file},
                             {"name", t.name},
                             {"sha256", t.sha256},
                             {"samples", {t.width, t.height}},
                             {"pixel_size", {t.pixel_x, t.pixel_y}}});
    }
    json cuts = json::array();
    for (const TemplateCutRequest& cut : options.template_cuts)
        cuts.push_back({{"x", cut.x}, {"y", cut.y}, {"file", cut.file}});
    json files = json::array();
    for (const FileRecord& f : record.files) {
        json entry = {{"file", f.path},
                      {"position", f.position},
                      {"sha256", f.sha256},
                      {"status", f.status},
                      {"objects_kept", f.objects_kept},
                      {"report_rows", f.report_rows},
                      {"substrate_points", points_json(f.substrate_points)}};
        // Optional keys are left out when there is nothing to say: no reason without a text, no
        // channel details for a file that was not loaded, no threshold when it is NaN.
        if (!f.reason.empty()) entry["reason"] = f.reason;
        if (f.loaded) {
            entry["channel"] = f.channel;
            if (!f.channel_title.empty()) entry["channel_title"] = f.channel_title;
            entry["calibrated"] = f.calibrated;
            entry["blank_samples"] = f.blank_samples;
        }
        if (!std::isnan(f.threshold_height)) {
            entry["threshold_height"] = f.threshold_height;
            entry["height_unit"] = f.height_unit;
        }
        files.push_back(entry);
    }
    // substrate_points is null when the run was given none, which apply_record_document takes as
    // "leave the options alone". The library sorts the keys, so the order here does not show in
    // the output.
    json document = {
        {"program", "orvisk-batch"},
        {"record_format", kRecordFormat},
        {"version", ORVISK_VERSION},
        {"command_line", record.command_line},
        {"working_folder", record.working_folder},
        {"preset", record.options != nullptr ? record.options->preset : std::string()},
        {"settings", settings},
        {"substrate_points", options.substrate_points_given ? points_json(options.substrate_points) : json(nullptr)},
        {"templates", templates},
        {"make_template", cuts},
        {"report", options.report},
        {"objects", options.objects},
        {"jobs", record.jobs},
        {"shard", {options.shard_index, options.shard_count}},
        {"input_count", record.input_count},
        {"data_files", files},
        {"started", record.started},
        {"finished", record.finished},
    };
    // A path that is not UTF-8 shows U+FFFD for its stray bytes rather than end the run.
    return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

namespace {

// A substrate point's coordinate as the command line takes it.
bool within_reach(const json& value)
{
    // The parser holds non-negative integers as unsigned. They are compared as such first, since
    // 18446744073709551615 read as a signed number would become -1 and pass. A number with a
    // fraction, even 3.0, is refused below.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(kFarthestPoint);
    if (!value.is_number_integer()) return false;
    const std::int64_t number = value.get<std::int64_t>();
    return number >= -kFarthestPoint && number <= kFarthestPoint;
}

// Settings go into options one at a time, so after a refusal options may already hold some of the
// record's values.
bool apply_record_document(const std::string& path, BatchOptions& options, std::string& error)
{
    json document;
    if (!read_json(path, document, error)) return false;
    const json settings = document.value("settings", json::object());
    if (!settings.is_object()) {
        error = path + ": settings is not an object";
        return false;
    }
    for (const SettingRow& row : kSettingRows) {
        // The command line wins, and a record value it overrides is not even checked. A setting
        // the record lacks keeps its present value.
        if (options.given.count(option_of(row.name)) != 0) continue;
        const auto value = settings.find(row.name);
        if (value == settings.end()) continue;
        if (row.kind == SettingKind::Choice) {
            if (!read_choice(row, *value, options.settings.*row.flag)) {
                error = path + ": setting " + row.name + " is not a value it can take";
                return false;
            }
            continue;
        }
        // Anything but a number is handed on as NaN, which leaves the decision to
        // set_setting_value for that row.
        const double number = value->is_number() ? value->get<double>() : NAN;
        if (!set_setting_value(row, number, options.settings)) {
            error = path + ": setting " + row.name + " is not a value it can take";
            return false;
        }
    }
    // Checked after the loop because it looks at the settings together, and they may come partly
    // from the record and partly from the command line.
    if (!height_threshold_fits_mode(options.settings)) {
        error = path + ": setting height_threshold is not a value it can take";
        return false;
    }
    const auto points = document.find("substrate_points");
    // The shape is checked even when the command line gives its own points; the points themselves
    // are read only when it does not.
    if (points != document.end() && !points->is_array() && !points->is_null()) {
        error = path + ": substrate_points are not pairs of integers";
        return false;
    }
    if (options.given.count("substrate-points") == 0 && points != document.end() && points->is_array()) {
        std::vector<SubstratePoint> read;
        for (const json& point : *points) {
            // The range is tested before get<int>() narrows the coordinates below.
            if (!point.is_array() || point.size() != 2 || !within_reach(point[0]) || !within_reach(point[1])) {
                error = path + ": substrate_points are not pairs of integers in " + std::to_string(-kFarthestPoint) +
                        " .. " + std::to_string(kFarthestPoint);
                return false;
            }
            read.push_back({point[0].get<int>(), point[1].get<int>()});
        }
        if (read.size() != 3) {
            error = path + ": substrate_points are not three points";
            return false;
        }
        // The points were collected in a local list, so options receives all three or none.
        options.substrate_points = read;
        options.substrate_points_given = true;
    }
    return true;
}

// Positions and row counts are appended, so the part must come in with empty lists.
bool read_positions_document(ReportPart& part, std::string& error)
{
    const std::string record_path = part.path + ".run.json";
    std::ifstream probe(record_path);
    // has_record stays false, and merge_reports refuses a mix of parts with and without records.
    if (!probe) return true;  // no record: the part keeps its place
    json document;
    if (!read_json(record_path, document, error)) return false;
    const auto count = document.find("input_count");
    if (count == document.end() || !count->is_number_unsigned()) {
        error = record_path + ": no input_count";
        return false;
    }
    part.input_count = count->get<std::size_t>();
    const json files = document.value("data_files", json::array());
    for (const json& file : files) {
        // contains() has to come before the [] lookups, because [] on a const object requires the
        // key to exist. Negative numbers and fractions are not unsigned and are refused.
        if (!file.is_object() || !file.contains("position") || !file["position"].is_number_unsigned() ||
            !file.contains("report_rows") || !file["report_rows"].is_number_unsigned()) {
            error = record_path + ": a data file without position or report_rows";
            return false;
        }
        // Both lists grow together and keep the record's order, which merge_reports relies on to
        // hand out the part's rows.
        part.file_positions.push_back(file["position"].get<std::size_t>());
        part.file_rows.push_back(file["report_rows"].get<std::size_t>());
    }
    // Set last, so a part whose record was refused does not count as having one.
    part.has_record = true;
    return true;
}

}  // namespace

// A record of the right program with fields of the wrong type is refused like any other.
bool apply_run_record(const std::string& path, BatchOptions& options, std::string& error)
{
    try {
        // The library throws when a field has another type than the one asked for, such as a
        // number for "program".
        return apply_record_document(path, options, error);
    } catch (const json::exception&) {
        error = path + ": not a run record of orvisk-batch";
        return false;
    }
}

bool read_part_positions(ReportPart& part, std::string& error)
{
    try {
        return read_positions_document(part, error);
    } catch (const json::exception&) {
        // The record's path is built again here, since the inner function's copy is gone once the
        // exception arrives.
        error = part.path + ".run.json: not a run record of orvisk-batch";
        return false;
    }
}
