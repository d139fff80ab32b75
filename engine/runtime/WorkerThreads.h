#pragma once

#include <functional>

// The threads one execution context runs its parallel sections on (a convolution's bands, each a whole
// little pipeline on one core that calls the BLAS itself). A section runs on the calling thread and
// workers() - 1 threads started for it; a section started from inside another one runs on its thread alone,
// so nesting never multiplies the threads.
class WorkerThreads
{
public:
    explicit WorkerThreads(int workers);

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

    // Runs body(begin, end) over [0, count) cut into one contiguous share per worker, the calling thread
    // taking the first share.
    void parallel_for(int count, const std::function<void(int begin, int end)>& body) const;

private:
    int workers_;
};
