// One entry per reader family, from raw bytes: the libFuzzer targets call them,
// and the unit tests replay the inputs that once failed through the same code.
// Stream readers read from memory; the readers that open a path get a
// temporary file.
#ifndef ORVISK_FUZZ_FORMATS_B_FUZZENTRIES_H
#define ORVISK_FUZZ_FORMATS_B_FUZZENTRIES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "BCGrid.h"
#include "Topo/TopoFile.h"

namespace fuzzentry {

class MemoryStream {
public:
    MemoryStream(const uint8_t* data, std::size_t size) : bytes_(reinterpret_cast<const char*>(data), size)
    {
        if (!bytes_.empty()) file_ = fmemopen(bytes_.data(), bytes_.size(), "rb");
    }
    ~MemoryStream()
    {
        if (file_ != nullptr) fclose(file_);
    }
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;
    FILE* get() const { return file_; }

private:
    std::string bytes_;
    FILE* file_ = nullptr;
};

class TemporaryFile {
public:
    TemporaryFile(const uint8_t* data, std::size_t size, const char* suffix)
    {
        char pattern[] = "/tmp/orvisk-fuzz-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd < 0) return;
        std::size_t written = 0;
        while (written < size) {
            const ssize_t n = write(fd, data + written, size - written);
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        close(fd);
        path_ = std::string(pattern) + suffix;
        if (rename(pattern, path_.c_str()) != 0) {
            unlink(pattern);
            path_.clear();
        }
    }
    ~TemporaryFile()
    {
        if (!path_.empty()) unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const char* path() const { return path_.empty() ? nullptr : path_.c_str(); }

private:
    std::string path_;
};

// Each returns what the reader returns (-1 when the input is refused).
inline int readSpip(const uint8_t* data, std::size_t size)
{
    MemoryStream stream(data, size);
    if (stream.get() == nullptr) return -1;
    BCGrid grid;
    return grid.ReadSPIPFile(stream.get(), "fuzz");
}

inline int readRhk(const uint8_t* data, std::size_t size)
{
    MemoryStream stream(data, size);
    if (stream.get() == nullptr) return -1;
    BCGrid grid;
    TopoFile topo;
    return grid.readAsciiRHKFile(topo, stream.get(), "fuzz");
}

inline int readNanotec(const uint8_t* data, std::size_t size)
{
    TemporaryFile file(data, size, ".top");
    if (file.path() == nullptr) return -1;
    BCGrid grid;
    const int binary = size >= 4 && memcmp(data, "STM_", 4) == 0;
    return grid.readNanotecFile(file.path(), "fuzz", binary);
}

inline int readRaster(const uint8_t* data, std::size_t size)
{
    TemporaryFile file(data, size, "");
    if (file.path() == nullptr) return -1;
    BCGrid grid;
    return readFileMagick(file.path(), "fuzz", &grid);
}

}  // namespace fuzzentry

#endif
