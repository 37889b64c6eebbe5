#include "PlaneStorage.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVISK_HEAP_PLANES 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ORVISK_HEAP_PLANES 1
#endif

// Blocks from this size on are mapped (and so zeroed lazily by the kernel).
// Under AddressSanitizer every block stays on the checked heap.
#ifdef ORVISK_HEAP_PLANES
constexpr std::size_t kMappedBytes = SIZE_MAX;
#else
constexpr std::size_t kMappedBytes = std::size_t{256} << 10;
#endif

// Mapped blocks given back, kept for the next block of the same mapped size:
// a step's new plane then takes the pages of the plane a step before retired
// (already resident, zeroed by one memset) in place of fresh ones the kernel
// must fault in and zero one by one. A request for another size unmaps every
// block kept, so the process never holds pages it is not about to reuse.
class RetiredBlocks {
public:
    static RetiredBlocks& shared()
    {
        static RetiredBlocks* blocks = new RetiredBlocks;  // never destroyed: blocks may retire at exit
        return *blocks;
    }

    // A kept block of `bytes` mapped bytes, or nullptr.
    void* take(std::size_t bytes)
    {
        std::lock_guard<std::mutex> hold(lock_);
        void* found = nullptr;
        for (std::size_t i = 0; i < count_; ++i)
            if (sizes_[i] == bytes) {
                found = blocks_[i];
                remove(i);
                break;
            }
        if (found == nullptr)
            while (count_ > 0) {
                munmap(blocks_[count_ - 1], sizes_[count_ - 1]);
                --count_;
            }
        return found;
    }

    // Keeps a block (unmapping the oldest kept when full).
    void give(void* block, std::size_t bytes)
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (count_ == kKept) {
            munmap(blocks_[0], sizes_[0]);
            remove(0);
        }
        blocks_[count_] = block;
        sizes_[count_] = bytes;
        ++count_;
    }

private:
    static constexpr std::size_t kKept = 8;

    void remove(std::size_t i)
    {
        for (std::size_t j = i + 1; j < count_; ++j) {
            blocks_[j - 1] = blocks_[j];
            sizes_[j - 1] = sizes_[j];
        }
        --count_;
    }

    std::mutex lock_;
    void* blocks_[kKept] = {};
    std::size_t sizes_[kKept] = {};
    std::size_t count_ = 0;
};

}  // namespace

bool ValueBlock::allocate(std::size_t count, std::size_t dense_begin, std::size_t dense_end)
{
    release();
    const std::size_t bytes = std::max<std::size_t>(count, 1) * sizeof(float);
    if (bytes < kMappedBytes) {
        data_ = static_cast<float*>(std::calloc(count != 0 ? count : 1, sizeof(float)));
        count_ = data_ != nullptr ? count : 0;
        return data_ != nullptr;
    }
    // Over-map by one huge page and trim, so the block starts 2 MiB aligned.
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    if (void* kept = RetiredBlocks::shared().take(rounded)) {
        // The range the owner writes densely is zeroed in place (its pages
        // stay resident); every page outside it goes back to the kernel, so
        // padding that nothing writes holds no memory, as in a fresh block.
        data_ = static_cast<float*>(kept);
        count_ = count;
        mapped_bytes_ = rounded;
        const std::size_t begin = std::min(dense_begin, count);
        const std::size_t end = std::min(std::max(dense_end, begin), count);
        zeroRange(0, begin);
        std::memset(data_ + begin, 0, (end - begin) * sizeof(float));
        zeroRange(end, count);
        constexpr std::size_t kPage = 4096;
        const std::size_t tail = (count * sizeof(float) + kPage - 1) / kPage * kPage;
        if (tail < rounded) madvise(reinterpret_cast<char*>(data_) + tail, rounded - tail, MADV_DONTNEED);
        return true;
    }
    const std::size_t span = rounded + kHugePage;
    void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return false;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > start) munmap(raw, aligned - start);
    const std::uintptr_t end = start + span;
    if (end > aligned + rounded) munmap(reinterpret_cast<void*>(aligned + rounded), end - aligned - rounded);
    data_ = reinterpret_cast<float*>(aligned);
    count_ = count;
    mapped_bytes_ = rounded;
    // A huge page zeroes all of its 2 MiB on the first touch, so only whole
    // pages inside the dense range get them.
    const std::size_t first = (dense_begin * sizeof(float) + kHugePage - 1) / kHugePage * kHugePage;
    const std::size_t last = std::min(dense_end * sizeof(float), rounded) / kHugePage * kHugePage;
    if (last > first) madvise(reinterpret_cast<char*>(data_) + first, last - first, MADV_HUGEPAGE);
    return true;
}

void ValueBlock::release()
{
    if (data_ == nullptr) return;
    if (mapped_bytes_ != 0)
        RetiredBlocks::shared().give(data_, mapped_bytes_);
    else
        std::free(data_);
    data_ = nullptr;
    count_ = 0;
    mapped_bytes_ = 0;
}

ValueBlock& ValueBlock::operator=(ValueBlock&& other) noexcept
{
    if (this != &other) {
        release();
        std::swap(data_, other.data_);
        std::swap(count_, other.count_);
        std::swap(mapped_bytes_, other.mapped_bytes_);
    }
    return *this;
}

void ValueBlock::zeroRange(std::size_t begin, std::size_t end)
{
    if (end <= begin) return;
    char* const first = reinterpret_cast<char*>(data_ + begin);
    char* const last = reinterpret_cast<char*>(data_ + end);
    if (mapped_bytes_ != 0) {
        constexpr std::uintptr_t kPage = 4096;
        const std::uintptr_t inner_begin = (reinterpret_cast<std::uintptr_t>(first) + kPage - 1) / kPage * kPage;
        const std::uintptr_t inner_end = reinterpret_cast<std::uintptr_t>(last) / kPage * kPage;
        if (inner_end > inner_begin &&
            madvise(reinterpret_cast<void*>(inner_begin), inner_end - inner_begin, MADV_DONTNEED) == 0) {
            std::memset(first, 0, reinterpret_cast<char*>(inner_begin) - first);
            std::memset(reinterpret_cast<char*>(inner_end), 0, last - reinterpret_cast<char*>(inner_end));
            return;
        }
    }
    std::memset(first, 0, last - first);
}

void ValueBlock::zeroOutside(std::size_t row_length, std::size_t rows, std::size_t x0, std::size_t x1,
                             std::size_t y0, std::size_t y1)
{
    const std::size_t total = std::min(row_length * rows, count_);
    if (x0 >= x1 || y0 >= y1) {
        zeroRange(0, total);
        return;
    }
    // The gaps between one row's samples and the next row's are contiguous.
    std::size_t from = 0;
    for (std::size_t y = y0; y < y1; ++y) {
        zeroRange(from, y * row_length + x0);
        from = y * row_length + x1;
    }
    zeroRange(from, total);
}

void SampleTimes::reshape(int nx, int ny)
{
    std::vector<int32_t>().swap(cells_);
    num_x_ = std::max(nx, 0);
    num_y_ = std::max(ny, 0);
}

bool SampleTimes::materialise()
{
    if (!cells_.empty()) return true;
    try {
        cells_.assign(static_cast<std::size_t>(num_x_) * static_cast<std::size_t>(num_y_), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool SampleTimes::set(int x, int y, int32_t value)
{
    if (cells_.empty() && value == 0) return true;
    if (!materialise()) return false;
    cells_[static_cast<std::size_t>(x) * num_y_ + y] = value;
    return true;
}

bool SampleTimes::copyFrom(const SampleTimes& source, int nx, int ny)
{
    clear();
    if (!source.stored()) return true;
    if (!materialise()) return false;
    for (int x = 0; x < nx; ++x)
        std::copy_n(source.cells_.begin() + static_cast<std::ptrdiff_t>(x) * source.num_y_, ny,
                    cells_.begin() + static_cast<std::ptrdiff_t>(x) * num_y_);
    return true;
}

void SampleTimes::clear() { std::vector<int32_t>().swap(cells_); }

bool operator==(const SampleTimes& a, const SampleTimes& b)
{
    if (a.columns() != b.columns() || a.rows() != b.rows()) return false;
    if (!a.stored() && !b.stored()) return true;
    for (int x = 0; x < a.columns(); ++x)
        for (int y = 0; y < a.rows(); ++y)
            if (a[x][y] != b[x][y]) return false;
    return true;
}
