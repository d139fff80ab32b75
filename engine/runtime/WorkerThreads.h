#pragma once

#include <functional>
#include <memory>

// The threads one execution context runs its parallel sections on (a convolution's bands, each a whole
// little pipeline on one core that calls the BLAS itself). A section runs on the calling thread and
// workers() - 1 threads the context keeps for all its sections: they wait between sections, first in a
// short spin (a network's sections follow each other within microseconds, and starting a thread per
// section cost more than some sections' work), then asleep. A section started from inside another one runs
// on its thread alone, so nesting never multiplies the threads; one started from another thread while a
// section runs does too.
class WorkerThreads
{
public:
    // `workers` at least 1 and at most kMostWorkers; fewer when the system starts fewer threads.
    explicit WorkerThreads(int workers);
    // Stops and joins the kept threads; no section may be running.
    ~WorkerThreads();
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    // The workers a section started now gets: the context's count, 1 inside a section.
    int workers() const;

    // Runs body(worker, workers) for worker = 0 .. workers - 1, the calling thread being worker 0, with
    // workers = workers(), at most max_workers. The first exception of any worker reaches the caller, once
    // every worker has stopped.
    void run(const std::function<void(int worker, int workers)>& body, int max_workers = 1 << 16) const;

    // Hands items 0 .. count - 1 out in order to whichever worker is free: body(item, worker) runs once
    // per item, after setup(worker) has run once on that worker's thread (for its own buffers), on every
    // worker the section gets. No more workers than items.
    void for_each(int count, const std::function<void(int worker)>& setup,
                  const std::function<void(int item, int worker)>& body) const;

    // Runs body(begin, end) over [0, count) cut into contiguous pieces, a few per worker, each handed to
    // whichever worker is free; one worker runs body(0, count).
    void parallel_for(int count, const std::function<void(int begin, int end)>& body) const;

    static constexpr int kMostWorkers = 1024;

private:
    class Pool;

    int workers_;
    std::unique_ptr<Pool> pool_; // the kept threads; none for one worker
};
