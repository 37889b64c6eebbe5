// The data files of an orvisk-batch run and the names of their outputs.
//
// Each DATA argument is a file, taken as given, or a folder, searched
// recursively for files whose content is a height format the loader reads
// (by its magic, or a raster image the image library recognises); hidden
// entries (names starting with '.') are passed over. A folder's files come in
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

// Appends the data files to `files`. False with one line in `error` when a
// list or a folder cannot be read.
bool collect_data_files(const DataSearch& search, std::vector<std::string>& files, std::string& error);

// True when the first bytes of the file are those of a readable height format.
bool looks_like_height_file(const std::string& path);

// Comma-separated extensions as kept in DataSearch: "grd,.SPM" -> grd, spm.
std::vector<std::string> parse_extension_list(const std::string& text);

// An output name for one data file: {name} becomes the data file's base name
// without its extension, {dir} its folder ("." when the path has none).
std::string expand_output_name(const std::string& pattern, const std::string& data_path);
bool has_output_placeholder(const std::string& pattern);

#endif
