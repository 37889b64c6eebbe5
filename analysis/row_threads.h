// Internal helper of the analysis steps: whole-plane loops split by rows
// over two threads.
#ifndef ORVISK_ANALYSIS_ROW_THREADS_H
#define ORVISK_ANALYSIS_ROW_THREADS_H

#include <cstddef>
#include <system_error>
#include <thread>

namespace analysis_detail {

// Runs fn(first_row, end_row) over [0, rows), split in two halves on two
// threads when the plane is large enough to repay starting one. Every row
// must be independent of the others.
template <typename Fn>
void for_row_halves(int rows, std::size_t samples, Fn fn)
{
    constexpr std::size_t kParallelSamples = 1 << 18;
    if (samples < kParallelSamples || rows < 2 || std::thread::hardware_concurrency() < 2) {
        fn(0, rows);
        return;
    }
    const int middle = rows / 2;
    std::thread upper;
    try {
        upper = std::thread([&] { fn(middle, rows); });
    } catch (const std::system_error&) {
        fn(0, rows);  // no thread to be had: one pass over all rows
        return;
    }
    fn(0, middle);
    upper.join();
}

}  // namespace analysis_detail

#endif
