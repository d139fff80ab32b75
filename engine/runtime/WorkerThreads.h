#pragma once

#include <functional>

// The engine's parallel sections that call the BLAS from every thread at once (a convolution's bands, each
// a whole little pipeline on one core). The BLAS is switched to one thread while they run, since its own
// pool would otherwise spin beside them for the same cores; the workers are as many as the BLAS had, so the
// engine keeps to one thread budget (OPENBLAS_NUM_THREADS, else every core the process may use).
class WorkerThreads
{
public:
    // Runs body(worker, workers) for worker = 0 .. workers - 1, the calling thread being worker 0, with
    // workers = the budget, at most max_workers. Nested calls run on the calling thread alone.
    static void run(const std::function<void(int worker, int workers)>& body, int max_workers = 1 << 16);

    // The thread budget: as many threads as the BLAS runs now (one inside a parallel section).
    static int budget();

    // Hands items 0 .. count - 1 out in order to whichever worker is free: body(item, worker) runs once
    // per item, after setup(worker) has run once on that worker's thread (for its own buffers). No more
    // workers than items.
    static void for_each(int count, const std::function<void(int worker)>& setup,
                         const std::function<void(int item, int worker)>& body);
};
