// The data files of an orvisk-batch run and the names of their outputs.
//
// Each DATA argument is a file, taken as given, or a folder, searched
// recursively for files whose content is a height format the loader reads
// (the format table's detection: magic and content tests, or a raster image
// the image library recognises); hidden entries (names starting with '.') are
// passed over, and so is a folder reached again through a symbolic link (a
// loop). A file or subfolder that cannot be looked into is taken as a data
// file, so that the run fails it with its reason. A folder's files come in
// sorted path order, the arguments in the order given.
#ifndef ORVISK_CLI_DATA_INPUTS_H
#define ORVISK_CLI_DATA_INPUTS_H

#include <string>
#include <vector>

struct DataSearch {
    std::vector<std::string> arguments;   // files and folders, in order
    std::string files_from;               // one path per line; "-" standard input
    std::vector<std::string> extensions;  // folder search: only these (no dot, any case)
};

// Appends the data files to `files`; the files of searched folders that hold
// no format the programs read go to `passed_over` (sorted per folder) when
// given. False with one line in `error` when a list or a named folder cannot
// be read.
bool collect_data_files(const DataSearch& search, std::vector<std::string>& files, std::string& error,
                        std::vector<std::string>* passed_over = nullptr);

// What a look at a file's first bytes finds.
enum class FileLook { Height, Other, Unreadable };
FileLook look_at_file(const std::string& path);
// True when the file's content is that of a readable height format.
inline bool looks_like_height_file(const std::string& path) { return look_at_file(path) == FileLook::Height; }

// Comma-separated extensions as kept in DataSearch: "grd,.SPM" -> grd, spm.
std::vector<std::string> parse_extension_list(const std::string& text);

// An output name for one data file: {name} becomes the data file's base name
// without its extension, {dir} its folder ("." when the path has none).
std::string expand_output_name(const std::string& pattern, const std::string& data_path);
bool has_output_placeholder(const std::string& pattern);

#endif
