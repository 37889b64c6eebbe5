#include "row_threads.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace analysis_detail {

struct RowHelper::State {
    std::mutex mutex;
    std::condition_variable posted;
    std::condition_variable done;
    std::atomic<bool> claimed{false};
    Job job = nullptr;
    void* context = nullptr;  // job is null again once the job has run

    void serve()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            posted.wait(lock, [this] { return job != nullptr; });
            const Job current = job;
            lock.unlock();
            current(context);
            lock.lock();
            job = nullptr;
            done.notify_one();
        }
    }
};

namespace {

// A child made by fork() has no copy of the helper thread: it runs every pass
// on its own thread (a Python pool of forked workers, say).
std::atomic<bool> forked_child{false};

}  // namespace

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
    return forked_child.load(std::memory_order_relaxed) ? nullptr : helper;
}

bool RowHelper::start(Job job, void* context)
{
    bool expected = false;
    if (!state_->claimed.compare_exchange_strong(expected, true, std::memory_order_acquire)) return false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->job = job;
        state_->context = context;
    }
    state_->posted.notify_one();
    return true;
}

void RowHelper::finish()
{
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->done.wait(lock, [this] { return state_->job == nullptr; });
    }
    state_->claimed.store(false, std::memory_order_release);
}

}  // namespace analysis_detail
