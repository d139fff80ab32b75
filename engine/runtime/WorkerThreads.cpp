#include "runtime/WorkerThreads.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Set on every thread while it runs a section's body: nested sections then run on that thread alone.
thread_local bool in_section = false;

class SectionMark
{
public:
    SectionMark() : outer_(in_section) { in_section = true; }
    ~SectionMark() { in_section = outer_; }
    SectionMark(const SectionMark&) = delete;
    SectionMark& operator=(const SectionMark&) = delete;

private:
    bool outer_;
};

} // namespace

WorkerThreads::WorkerThreads(int workers) : workers_(std::max(1, workers)) {}

int WorkerThreads::workers() const
{
    return in_section ? 1 : workers_;
}

void WorkerThreads::run(const std::function<void(int worker, int workers)>& body, int max_workers) const
{
    const int workers = std::max(1, std::min(this->workers(), max_workers));
    if (workers == 1) {
        const SectionMark mark;
        body(0, 1);
        return;
    }
    std::exception_ptr failure;
    std::mutex failure_mutex;
    const auto guarded = [&](int worker) {
        try {
            const SectionMark mark;
            body(worker, workers);
        } catch (...) {
            const std::lock_guard<std::mutex> lock(failure_mutex);
            if (!failure)
                failure = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(std::size_t(workers - 1));
    for (int w = 1; w < workers; ++w)
        threads.emplace_back(guarded, w);
    guarded(0);
    for (std::thread& thread : threads)
        thread.join();
    if (failure)
        std::rethrow_exception(failure);
}

void WorkerThreads::for_each(int count, const std::function<void(int worker)>& setup,
                             const std::function<void(int item, int worker)>& body) const
{
    if (count <= 0)
        return;
    std::atomic<int> next{0};
    run(
        [&](int worker, int) {
            // Even a worker that starts after the last item sets up: the scratch a section asks for is then
            // the same from call to call, and the context's region finds it where it was planned.
            setup(worker);
            for (int item = next++; item < count; item = next++)
                body(item, worker);
        },
        count);
}

void WorkerThreads::parallel_for(int count, const std::function<void(int begin, int end)>& body) const
{
    if (count <= 0)
        return;
    run(
        [&](int worker, int workers) {
            body(int(std::int64_t(count) * worker / workers),
                 int(std::int64_t(count) * (worker + 1) / workers));
        },
        count);
}
