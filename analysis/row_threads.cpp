#include "row_threads.h"

#include "analysis_types.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace analysis_detail {

namespace {

// How long either side polls before it sleeps. A pipeline run hands the
// helper a dozen passes in quick succession; waking a sleeping thread costs
// tens of microseconds on a virtual machine, a fair part of a pass.
constexpr std::chrono::microseconds kPollTime{200};

inline void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// Polls `ready` until it holds or kPollTime has passed; true when it holds.
template <typename Ready>
bool poll(Ready ready)
{
    const auto until = std::chrono::steady_clock::now() + kPollTime;
    for (unsigned k = 1;; ++k) {
        if (ready()) return true;
        relax();
        if (k % 64 == 0 && std::chrono::steady_clock::now() >= until) return ready();
    }
}

}  // namespace

struct RowHelper::State {
    std::mutex mutex;
    std::condition_variable posted;
    std::condition_variable done;
    std::atomic<bool> claimed{false};
    // The context is written before the job is published; the job is null
    // again once it has run.
    std::atomic<Job> job{nullptr};
    void* context = nullptr;

    bool has_job() const { return job.load(std::memory_order_acquire) != nullptr; }

    void serve()
    {
        for (;;) {
            if (!poll([this] { return has_job(); })) {
                std::unique_lock<std::mutex> lock(mutex);
                posted.wait(lock, [this] { return has_job(); });
            }
            job.load(std::memory_order_acquire)(context);
            {
                // Under the lock, so a waiter between its test and its sleep
                // cannot miss the notification.
                std::lock_guard<std::mutex> lock(mutex);
                job.store(nullptr, std::memory_order_release);
            }
            done.notify_one();
        }
    }
};

namespace {

// A child made by fork() has no copy of the helper thread: it runs every pass
// on its own thread (a Python pool of forked workers, say).
std::atomic<bool> forked_child{false};

// The choice of the run on this thread.
bool& helper_allowed_here()
{
    thread_local bool allowed = AnalysisOptions().row_threads;
    return allowed;
}

}  // namespace

RowHelperChoice::RowHelperChoice(bool allowed) : earlier_(helper_allowed_here()) { helper_allowed_here() = allowed; }

RowHelperChoice::~RowHelperChoice() { helper_allowed_here() = earlier_; }

RowHelper* RowHelper::get()
{
    // Made once and never destroyed: the thread waits on it until the
    // process ends.
    static RowHelper* const helper = []() -> RowHelper* {
        if (std::thread::hardware_concurrency() < 2) return nullptr;
        pthread_atfork(nullptr, nullptr, [] { forked_child.store(true, std::memory_order_relaxed); });
        auto* state = new State;
        try {
            std::thread([state] { state->serve(); }).detach();
        } catch (const std::system_error&) {
            delete state;
            return nullptr;
        }
        auto* made = new RowHelper;
        made->state_ = state;
        return made;
    }();
    if (forked_child.load(std::memory_order_relaxed) || !helper_allowed_here()) return nullptr;
    return helper;
}

bool RowHelper::start(Job job, void* context)
{
    bool expected = false;
    if (!state_->claimed.compare_exchange_strong(expected, true, std::memory_order_acquire)) return false;
    state_->context = context;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->job.store(job, std::memory_order_release);
    }
    state_->posted.notify_one();
    return true;
}

void RowHelper::finish()
{
    if (!poll([this] { return !state_->has_job(); })) {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->done.wait(lock, [this] { return !state_->has_job(); });
    }
    state_->claimed.store(false, std::memory_order_release);
}

}  // namespace analysis_detail
