#include "runtime/WorkerThreads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#endif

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

// How long a waiting thread spins before it sleeps: longer than the gap between a network's sections
// (a few microseconds of the calling thread's own work), short enough that a thread left waiting for the
// next image gives its core back at once.
constexpr std::chrono::microseconds kSpin{200};

void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// Spins on ready() for kSpin at most; true when it turned true.
template <typename Ready> bool spin_until(const Ready& ready)
{
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready())
                return true;
            relax();
        }
        if (std::chrono::steady_clock::now() >= until)
            return ready();
    }
}

} // namespace

// The kept threads: thread t runs as worker t + 1 of every section that has that many workers.
class WorkerThreads::Pool
{
public:
    // As many threads as the system lets it start, up to `threads`.
    explicit Pool(int threads)
    {
        threads_.reserve(std::size_t(threads));
        try {
            for (int t = 0; t < threads; ++t)
                threads_.emplace_back([this, t] { serve(t + 1); });
        } catch (const std::system_error&) {
        }
    }

    ~Pool()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_.store(true, std::memory_order_relaxed);
            section_.fetch_add(kNextSection, std::memory_order_release);
        }
        wake_.notify_all();
        for (std::thread& thread : threads_)
            thread.join();
    }

    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    int threads() const { return int(threads_.size()); }

    // False when a section is running already (from another thread): the caller then runs alone.
    bool try_begin() { return !busy_.exchange(true, std::memory_order_acquire); }

    void run(const std::function<void(int, int)>& body, int workers)
    {
        failure_ = nullptr;
        body_ = &body;
        remaining_.store(workers - 1, std::memory_order_relaxed);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            const std::uint64_t next = (section_.load(std::memory_order_relaxed) | kWorkerMask) + 1;
            section_.store(next | std::uint64_t(workers), std::memory_order_release);
        }
        wake_.notify_all();
        guarded(body, 0, workers);
        const auto all_done = [this] { return remaining_.load(std::memory_order_acquire) == 0; };
        if (!spin_until(all_done)) {
            std::unique_lock<std::mutex> lock(mutex_);
            caller_waiting_ = true;
            done_.wait(lock, all_done);
            caller_waiting_ = false;
        }
        body_ = nullptr;
        busy_.store(false, std::memory_order_release);
        if (failure_)
            std::rethrow_exception(failure_);
    }

private:
    void guarded(const std::function<void(int, int)>& body, int worker, int workers)
    {
        try {
            const SectionMark mark;
            body(worker, workers);
        } catch (...) {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!failure_)
                failure_ = std::current_exception();
        }
    }

    void serve(int worker)
    {
        std::uint64_t seen = 0;
        for (;;) {
            const auto started = [&] { return section_.load(std::memory_order_acquire) != seen; };
            if (!spin_until(started)) {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, started);
            }
            // A thread that woke late may find a later section than the one it waited for: it takes that
            // one, which is right, as no section ends before every thread it needs has run it.
            seen = section_.load(std::memory_order_acquire);
            if (stopping_.load(std::memory_order_relaxed))
                return;
            const int workers = int(seen & kWorkerMask);
            if (worker >= workers)
                continue;
            guarded(*body_, worker, workers);
            // The last one out tells a caller that went to sleep; after this the section's state is the
            // caller's again.
            if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (caller_waiting_)
                    done_.notify_one();
            }
        }
    }

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    // The section's number above its worker count, in one word, so that a thread reads both at once.
    static constexpr std::uint64_t kWorkerMask = 0xffff, kNextSection = kWorkerMask + 1;
    std::atomic<std::uint64_t> section_{0};
    std::atomic<int> remaining_{0}; // kept threads still in the section
    std::atomic<bool> busy_{false};
    std::atomic<bool> stopping_{false};
    bool caller_waiting_ = false; // under mutex_
    // Written by the caller before the section's number moves on, read by the threads it needs.
    const std::function<void(int, int)>* body_ = nullptr;
    std::exception_ptr failure_; // under mutex_ while the section runs
};

WorkerThreads::WorkerThreads(int workers) : workers_(std::clamp(workers, 1, kMostWorkers))
{
    if (workers_ > 1) {
        pool_ = std::make_unique<Pool>(workers_ - 1);
        workers_ = 1 + pool_->threads();
    }
}

WorkerThreads::~WorkerThreads() = default;

int WorkerThreads::workers() const
{
    return in_section ? 1 : workers_;
}

void WorkerThreads::run(const std::function<void(int worker, int workers)>& body, int max_workers) const
{
    const int workers = std::max(1, std::min(this->workers(), max_workers));
    if (workers == 1 || !pool_ || !pool_->try_begin()) {
        const SectionMark mark;
        body(0, 1);
        return;
    }
    pool_->run(body, workers);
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
    // A few pieces per worker, handed to whichever is free: the memory-bound passes that use this run at
    // the pace of the slower core otherwise (a tenth to a fifth of their sections idle on two cores).
    constexpr int kPiecesPerWorker = 4;
    const int workers = std::min(this->workers(), count);
    const int pieces = workers == 1 ? 1 : std::min(count, kPiecesPerWorker * workers);
    std::atomic<int> next{0};
    run(
        [&](int, int) {
            for (int piece = next++; piece < pieces; piece = next++)
                body(int(std::int64_t(count) * piece / pieces),
                     int(std::int64_t(count) * (piece + 1) / pieces));
        },
        workers);
}
