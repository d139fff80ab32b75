#include "runtime/WorkerThreads.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

// Restores the BLAS's thread count however the section ends.
class SingleThreadedBlas
{
public:
    explicit SingleThreadedBlas(int previous) : previous_(previous) { openblas_set_num_threads(1); }
    ~SingleThreadedBlas() { openblas_set_num_threads(previous_); }
    SingleThreadedBlas(const SingleThreadedBlas&) = delete;
    SingleThreadedBlas& operator=(const SingleThreadedBlas&) = delete;

private:
    int previous_;
};

} // namespace

int WorkerThreads::budget()
{
    return std::max(1, openblas_get_num_threads());
}

void WorkerThreads::run(const std::function<void(int worker, int workers)>& body, int max_workers)
{
    const int budget = WorkerThreads::budget();
    const int workers = std::max(1, std::min(budget, max_workers));
    // Nested inside another section the BLAS already runs on one thread: nothing to switch.
    std::optional<SingleThreadedBlas> single;
    if (budget > 1)
        single.emplace(budget);
    if (workers == 1) {
        body(0, 1);
        return;
    }
    std::exception_ptr failure;
    std::mutex failure_mutex;
    const auto guarded = [&](int worker) {
        try {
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
                             const std::function<void(int item, int worker)>& body)
{
    if (count <= 0)
        return;
    std::atomic<int> next{0};
    run(
        [&](int worker, int) {
            if (next.load() >= count)
                return; // nothing left by the time this thread started: skip the setup too
            setup(worker);
            for (int item = next++; item < count; item = next++)
                body(item, worker);
        },
        count);
}
