#include "runtime/WorkerThreads.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

namespace {

// Set on every thread while it runs a section's body: nested sections then run on that thread alone.
thread_local bool in_section = false;

std::atomic<int> budget_given{0};

// Every thread that calls the BLAS takes one of its working buffers (128 MiB of address space, kept for
// reuse), and the BLAS waits in a loop for good when it can't map one. Under an address-space cap
// (ulimit -v) the buffers may take a quarter of it, so the rest is there for the engine's own memory, whose
// shortage is an error that ends the job.
int within_address_space_cap(int threads)
{
#if defined(_WIN32)
    return threads;
#else
    constexpr double kBlasBufferBytes = 128.0 * (1 << 20);
    rlimit cap{};
    if (getrlimit(RLIMIT_AS, &cap) != 0 || cap.rlim_cur == RLIM_INFINITY)
        return threads;
    return std::max(1, std::min(threads, int(double(cap.rlim_cur) / 4.0 / kBlasBufferBytes)));
#endif
}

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

int WorkerThreads::budget()
{
    // The BLAS's own pool is given nothing to do from here on: every product runs on the thread that asks
    // for it, inside the engine's own sections. Its threads would otherwise spin beside those sections for
    // the same cores, and one stuck in its allocator under a memory cap keeps the process from ever
    // exiting (the BLAS joins its threads at exit). The budget is what the BLAS was given.
    static const int taken = [] {
        const int threads = budget_given > 0 ? budget_given.load() : std::max(1, openblas_get_num_threads());
        openblas_set_num_threads(1);
        // The BLAS maps a working buffer at the first product and keeps it for the later ones: take it now,
        // while memory is there, for the thread that set things up.
        float single = 1.0f, single_product = 0.0f;
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, 1, 1, 1, 1.0f, &single, 1, &single, 1, 0.0f,
                    &single_product, 1);
        return within_address_space_cap(threads);
    }();
    return in_section ? 1 : taken;
}

void WorkerThreads::set_budget(int threads)
{
    budget_given = std::max(1, threads);
}

void WorkerThreads::run(const std::function<void(int worker, int workers)>& body, int max_workers)
{
    const int workers = std::max(1, std::min(budget(), max_workers));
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
