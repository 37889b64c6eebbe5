/*
 * Turns named files, folders and an optional list of paths into one ordered list of data files,
 * and fills in output name patterns. Named arguments come first, then the list's lines, both
 * through add_argument, which hands a folder to search_folder and takes anything else as a file.
 * Within a folder, walk_folder recurses and lets look_at_file judge files by content. One set of
 * visited folders serves a single search, so a folder named twice is searched twice.
 */
#include "data_inputs.h"

#include <magick/MagickCore.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>

#include <sys/stat.h>

#include "GridFormats.h"
#include "ReaderKit.h"

namespace fs = std::filesystem;

namespace {

// Enough for the image library's longest magic pattern.
constexpr std::size_t kProbeBytes = 4096;

std::string lower(std::string text)
{
    // tolower is undefined for negative values other than EOF, so a char above 0x7f must pass
    // through unsigned char first.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Expects the list in lower case without dots, as parse_extension_list leaves it: "scan.SPM" gives
// ".SPM", then "SPM", then "spm". A file without an extension matches no item of such a list.
bool wanted_extension(const fs::path& path, const std::vector<std::string>& extensions)
{
    if (extensions.empty()) return true;
    std::string extension = path.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    return std::find(extensions.begin(), extensions.end(), lower(extension)) != extensions.end();
}

bool hidden(const fs::path& path)
{
    const std::string name = path.filename().string();
    return !name.empty() && name[0] == '.';
}

// A folder's identity, to notice one reached twice (a symbolic link loop).
struct FolderId {
    dev_t device;
    ino_t inode;
    bool operator<(const FolderId& other) const
    {
        // Inode numbers are unique within one device only, so the device is compared first.
        return device != other.device ? device < other.device : inode < other.inode;
    }
};

// stat follows links, so a link and its target give the same identity. On failure errno is left
// set for search_folder's message.
bool folder_id(const std::string& path, FolderId& id)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return false;
    id = {status.st_dev, status.st_ino};
    return true;
}

// Walks one folder and its subfolders (symbolic links followed, each folder
// once). Entries that cannot be looked into are taken as data files: the run
// then fails each with its reason.
void walk_folder(const std::string& folder, const std::vector<std::string>& extensions,
                 std::set<FolderId>& visited, std::vector<std::string>& found, std::vector<std::string>& other)
{
    std::error_code failure;
    fs::directory_iterator walk(folder, failure);
    if (failure) {
        found.push_back(folder);
        return;
    }
    // The error_code form of increment ends the loop on a failure instead of throwing; what was
    // found until then is kept.
    for (; !failure && walk != fs::directory_iterator(); walk.increment(failure)) {
        const fs::path& path = walk->path();
        if (hidden(path)) continue;
        const std::string name = path.string();
        std::error_code kind_failure;
        const bool is_folder = walk->is_directory(kind_failure);
        if (!kind_failure && is_folder) {
            FolderId id;
            if (!folder_id(name, id)) {
                found.push_back(name);
            } else if (visited.insert(id).second) {
                walk_folder(name, extensions, visited, found, other);
            }
            continue;
        }
        std::error_code ignored;
        // Leaves out pipes, sockets and devices, which opening could block on. An entry of unknown
        // kind goes on, to be listed as unreadable.
        if (!kind_failure && !walk->is_regular_file(ignored)) continue;
        // Tested before the content, so a file with another extension is never opened and does not
        // appear in `other` either.
        if (!wanted_extension(path, extensions)) continue;
        switch (kind_failure ? FileLook::Unreadable : look_at_file(name)) {
            case FileLook::Height:
            case FileLook::Unreadable:
                found.push_back(name);
                break;
            case FileLook::Other:
                other.push_back(name);
                break;
        }
    }
    if (failure) found.push_back(folder);  // a folder whose listing broke off
}

bool search_folder(const std::string& folder, const std::vector<std::string>& extensions,
                   std::vector<std::string>& files, std::vector<std::string>* passed_over, std::string& error)
{
    std::set<FolderId> visited;
    FolderId id;
    std::error_code failure;
    // Opened just as a test: walk_folder would list an unreadable top folder as a data file, where
    // a folder the user named must give an error.
    fs::directory_iterator probe(folder, failure);
    if (failure || !folder_id(folder, id)) {
        error = "cannot search " + folder + ": " + (failure ? failure.message() : std::strerror(errno));
        return false;
    }
    // Entered before the walk, so a link below that leads back to the top is not followed.
    visited.insert(id);
    std::vector<std::string> found, other;
    walk_folder(folder, extensions, visited, found, other);
    // Directory order is unspecified. Sorting a local list leaves the files of earlier arguments
    // where they are.
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
    if (passed_over != nullptr) {
        std::sort(other.begin(), other.end());
        passed_over->insert(passed_over->end(), other.begin(), other.end());
    }
    return true;
}

bool add_argument(const std::string& argument, const std::vector<std::string>& extensions,
                  std::vector<std::string>& files, std::vector<std::string>* passed_over, std::string& error)
{
    std::error_code ignored;
    if (fs::is_directory(argument, ignored)) return search_folder(argument, extensions, files, passed_over, error);
    files.push_back(argument);  // a file, or a name the loader will refuse with its own message
    return true;
}

}  // namespace

FileLook look_at_file(const std::string& path)
{
    readerkit::FileHandle file = readerkit::openForReading(path.c_str());
    if (!file) return FileLook::Unreadable;
    const GridFormat* row = detectGridFormat(file.get(), path.c_str());
    // Comes before the test for no row, or a failed read would pass as a file of another format.
    if (ferror(file.get())) return FileLook::Unreadable;
    if (row == nullptr) return FileLook::Other;
    const GridFormatTable table = gridFormats();
    // A match on any row but the last settles it; the last row needs the image library's own test
    // below.
    if (row != table.end() - 1) return FileLook::Height;
    // The raster importer's row: a file the image library recognises.
    unsigned char head[kProbeBytes];
    if (fseek(file.get(), 0, SEEK_SET) != 0) return FileLook::Unreadable;
    const std::size_t length = fread(head, 1, sizeof head, file.get());
    if (ferror(file.get())) return FileLook::Unreadable;
    ExceptionInfo* exception = AcquireExceptionInfo();
    const MagicInfo* magic = GetMagicInfo(head, length, exception);
    DestroyExceptionInfo(exception);
    return magic != nullptr && GetMagicName(magic) != nullptr ? FileLook::Height : FileLook::Other;
}

// Stops at the first argument that fails; `files` may by then hold the results of earlier ones.
bool collect_data_files(const DataSearch& search, std::vector<std::string>& files, std::string& error,
                        std::vector<std::string>* passed_over)
{
    for (const std::string& argument : search.arguments)
        if (!add_argument(argument, search.extensions, files, passed_over, error)) return false;
    if (search.files_from.empty()) return true;

    std::ifstream list_file;
    if (search.files_from != "-") {
        list_file.open(search.files_from);
        if (!list_file) {
            error = "cannot read " + search.files_from + ": " + std::strerror(errno);
            return false;
        }
    }
    std::istream& list = search.files_from == "-" ? std::cin : list_file;
    std::string line;
    while (std::getline(list, line)) {
        // Lists with CRLF line ends leave a '\r' here. It goes before the empty test, so that a
        // blank CRLF line is skipped too.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (!add_argument(line, search.extensions, files, passed_over, error)) return false;
    }
    return true;
}

std::vector<std::string> parse_extension_list(const std::string& text)
{
    std::vector<std::string> extensions;
    std::size_t start = 0;
    // With "grd,.SPM", start runs 0, 4, 9 and the loop ends past size 8. Empty items, as in
    // "grd,,spm", are dropped, so an empty text gives an empty list, which filters nothing.
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string item = lower(text.substr(start, comma - start));
        if (!item.empty() && item[0] == '.') item.erase(0, 1);
        if (!item.empty()) extensions.push_back(item);
        start = comma + 1;
    }
    return extensions;
}

// One pass from left to right; inserted text is not scanned again, so a data file called
// "{dir}.grd" keeps its name. "{dir}/{name}.csv" with "scans/a.grd" gives "scans/a.csv".
std::string expand_output_name(const std::string& pattern, const std::string& data_path)
{
    const fs::path path(data_path);
    const std::string name = path.stem().string();
    std::string dir = path.parent_path().string();
    if (dir.empty()) dir = ".";
    std::string out;
    for (std::size_t i = 0; i < pattern.size();) {
        if (pattern.compare(i, 6, "{name}") == 0) {
            out += name;
            i += 6;
        } else if (pattern.compare(i, 5, "{dir}") == 0) {
            out += dir;
            i += 5;
        } else {
            out += pattern[i++];
        }
    }
    return out;
}

// Without a placeholder expand_output_name returns the same name for all data files.
bool has_output_placeholder(const std::string& pattern)
{
    return pattern.find("{name}") != std::string::npos || pattern.find("{dir}") != std::string::npos;
}
