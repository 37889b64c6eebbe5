// Internal helper of the analysis steps: whole-plane loops split by rows
// over two threads.
#ifndef ORVISK_ANALYSIS_ROW_THREADS_H
#define ORVISK_ANALYSIS_ROW_THREADS_H

#include <cstddef>

namespace analysis_detail {

// A second thread that stays for the life of the process and runs one job at
// a time for whoever claims it: starting a thread for every pass would cost
// more than the pass itself on a 1024 x 1024 plane.
class RowHelper {
public:
    using Job = void (*)(void* context);
    // The helper of this process; null on a single core or when no thread
    // can be started.
    static RowHelper* get();
    // Starts job(context) on the helper thread; false (nothing started) when
    // the helper is busy with another caller's job.
    bool start(Job job, void* context);
    // Waits until the job just started has finished.
    void finish();

private:
    RowHelper() = default;
    struct State;
    State* state_ = nullptr;
};

// Whether row passes on this thread may use the helper thread, for as long
// as the choice lives: a pipeline run sets it from its AnalysisOptions, so
// each run (each batch file on its own thread) chooses for itself and no
// choice outlives its run. Without one, the process default holds.
class RowHelperChoice {
public:
    explicit RowHelperChoice(bool allowed);
    ~RowHelperChoice();
    RowHelperChoice(const RowHelperChoice&) = delete;
    RowHelperChoice& operator=(const RowHelperChoice&) = delete;

private:
    bool earlier_;
};

// Runs fn(first_row, end_row) over [0, rows), split in two halves on two
// threads when the plane is large enough to repay handing work over. Every
// row must be independent of the others.
template <typename Fn>
void for_row_halves(int rows, std::size_t samples, Fn fn)
{
    constexpr std::size_t kParallelSamples = 1 << 18;
    RowHelper* helper = samples >= kParallelSamples && rows >= 2 ? RowHelper::get() : nullptr;
    const int middle = rows / 2;
    struct Upper {
        Fn* fn;
        int middle, rows;
        static void run(void* self)
        {
            Upper* upper = static_cast<Upper*>(self);
            (*upper->fn)(upper->middle, upper->rows);
        }
    } upper{&fn, middle, rows};
    if (helper == nullptr || !helper->start(&Upper::run, &upper)) {
        fn(0, rows);  // one pass over all rows
        return;
    }
    fn(0, middle);
    helper->finish();
}

}  // namespace analysis_detail

#endif
