// Storage of plane samples: value blocks that read as zero without being
// written, and timestamp tables that exist only once a time is set.
#ifndef ORVISK_GRID_PLANESTORAGE_H
#define ORVISK_GRID_PLANESTORAGE_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// One contiguous block of floats that reads as zero when handed out. Large
// blocks come straight from the kernel, 2 MiB aligned: their pages are zeroed
// on first touch only, so padding that nothing writes costs no memory. A
// range the owner will write densely can be given transparent huge pages
// (one fault per 2 MiB instead of one per 4 KiB).
class ValueBlock {
public:
    ValueBlock() = default;
    ~ValueBlock() { release(); }
    ValueBlock(const ValueBlock&) = delete;
    ValueBlock& operator=(const ValueBlock&) = delete;
    ValueBlock(ValueBlock&& other) noexcept { *this = std::move(other); }
    ValueBlock& operator=(ValueBlock&& other) noexcept;

    // `count` zero floats; the floats [dense_begin, dense_end) get huge
    // pages where whole ones fit. False when the memory cannot be had (the
    // block is then empty).
    bool allocate(std::size_t count, std::size_t dense_begin, std::size_t dense_end);
    void release();
    float* data() const { return data_; }
    std::size_t size() const { return count_; }
    explicit operator bool() const { return data_ != nullptr; }

    // Zeroes every float of a `rows` x `row_length` layout outside the
    // rectangle of columns [x0, x1) and rows [y0, y1). Whole pages of a mapped
    // block go back to the kernel (they read zero again and hold no memory);
    // only the pages the rectangle shares are written.
    void zeroOutside(std::size_t row_length, std::size_t rows, std::size_t x0, std::size_t x1, std::size_t y0,
                     std::size_t y1);

private:
    // Zeroes the floats [begin, end).
    void zeroRange(std::size_t begin, std::size_t end);

    float* data_ = nullptr;
    std::size_t count_ = 0;
    std::size_t mapped_bytes_ = 0;  // 0: from the heap
};

// Per-sample timestamps of a timed plane, time[x][y] for num_x columns of
// num_y entries. The table holds no memory until a non-zero time is stored;
// until then every entry reads as 0.
class SampleTimes {
public:
    class Column {
    public:
        explicit Column(const int32_t* cells) : cells_(cells) {}
        int32_t operator[](int y) const { return cells_ != nullptr ? cells_[y] : 0; }

    private:
        const int32_t* cells_;
    };

    Column operator[](int x) const
    {
        return Column(cells_.empty() ? nullptr : cells_.data() + static_cast<std::size_t>(x) * num_y_);
    }
    // Sets the lattice size; every entry reads as 0 afterwards.
    void reshape(int nx, int ny);
    // Stores one entry, allocating the table on the first non-zero one;
    // false when that allocation fails.
    bool set(int x, int y, int32_t value);
    bool stored() const { return !cells_.empty(); }
    // The entries of the first nx columns and ny rows of `source`.
    bool copyFrom(const SampleTimes& source, int nx, int ny);
    // Every entry back to 0 (and the memory returned).
    void clear();
    // Takes the memory of all entries now (they stay 0); false when it
    // cannot be had.
    bool materialise();
    int columns() const { return num_x_; }
    int rows() const { return num_y_; }

private:
    std::vector<int32_t> cells_;
    int num_x_ = 0;
    int num_y_ = 0;
};

// Equal when both have the same size and every entry reads the same.
bool operator==(const SampleTimes& a, const SampleTimes& b);
inline bool operator!=(const SampleTimes& a, const SampleTimes& b) { return !(a == b); }

#endif
