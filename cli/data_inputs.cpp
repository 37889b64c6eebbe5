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

#include "GridFormats.h"

namespace fs = std::filesystem;

namespace {

// Enough for the image library's longest magic pattern.
constexpr std::size_t kProbeBytes = 4096;

std::string lower(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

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

bool search_folder(const std::string& folder, const std::vector<std::string>& extensions,
                   std::vector<std::string>& files, std::string& error)
{
    std::vector<std::string> found;
    std::error_code failure;
    fs::recursive_directory_iterator walk(folder, fs::directory_options::follow_directory_symlink, failure);
    for (; !failure && walk != fs::recursive_directory_iterator(); walk.increment(failure)) {
        const fs::path& path = walk->path();
        if (hidden(path)) {
            if (walk->is_directory(failure)) walk.disable_recursion_pending();
            continue;
        }
        std::error_code ignored;
        if (!walk->is_regular_file(ignored) || !wanted_extension(path, extensions)) continue;
        if (looks_like_height_file(path.string())) found.push_back(path.string());
    }
    if (failure) {
        error = "cannot search " + folder + ": " + failure.message();
        return false;
    }
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
    return true;
}

bool add_argument(const std::string& argument, const std::vector<std::string>& extensions,
                  std::vector<std::string>& files, std::string& error)
{
    std::error_code ignored;
    if (fs::is_directory(argument, ignored)) return search_folder(argument, extensions, files, error);
    files.push_back(argument);  // a file, or a name the loader will refuse with its own message
    return true;
}

}  // namespace

bool looks_like_height_file(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    unsigned char head[kProbeBytes];
    const std::size_t length = fread(head, 1, sizeof head, file);
    fclose(file);
    if (length < 4) return false;
    if (findGridFormat(reinterpret_cast<const char*>(head)) != nullptr) return true;
    ExceptionInfo* exception = AcquireExceptionInfo();
    const MagicInfo* magic = GetMagicInfo(head, length, exception);
    DestroyExceptionInfo(exception);
    return magic != nullptr && GetMagicName(magic) != nullptr;
}

bool collect_data_files(const DataSearch& search, std::vector<std::string>& files, std::string& error)
{
    for (const std::string& argument : search.arguments)
        if (!add_argument(argument, search.extensions, files, error)) return false;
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
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (!add_argument(line, search.extensions, files, error)) return false;
    }
    return true;
}

std::vector<std::string> parse_extension_list(const std::string& text)
{
    std::vector<std::string> extensions;
    std::size_t start = 0;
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

bool has_output_placeholder(const std::string& pattern)
{
    return pattern.find("{name}") != std::string::npos || pattern.find("{dir}") != std::string::npos;
}
