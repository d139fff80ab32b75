#pragma once

#include <functional>

// The engine's parallel sections that call the BLAS from every thread at once (a convolution's bands, each
// a whole little pipeline on one core). The engine takes the BLAS's threads over: at the first budget() the
// BLAS is kept to one thread for good, and the workers are as many as the BLAS had, so the engine keeps to
// one thread budget (OPENBLAS_NUM_THREADS, else every core the process may use), fewer under an
// address-space cap, where each thread's BLAS buffer counts.
class WorkerThreads
{
public:
    // Runs body(worker, workers) for worker = 0 .. workers - 1, the calling thread being worker 0, with
    // workers = the budget, at most max_workers. Nested calls run on the calling thread alone.
    static void run(const std::function<void(int worker, int workers)>& body, int max_workers = 1 << 16);

    // The thread budget: as many threads as the BLAS had before the engine took them over (one inside a
    // parallel section). Call it once
    // before anything else uses the BLAS (programs do at start), so that no BLAS call ever wakes its pool.
    static int budget();
    // For programs that keep the BLAS from starting its pool at all (OPENBLAS_NUM_THREADS=1 before it is
    // loaded): the budget to take instead of the BLAS's count. Has no effect after the first budget().
    static void set_budget(int threads);

    // Hands items 0 .. count - 1 out in order to whichever worker is free: body(item, worker) runs once
    // per item, after setup(worker) has run once on that worker's thread (for its own buffers). No more
    // workers than items.
    static void for_each(int count, const std::function<void(int worker)>& setup,
                         const std::function<void(int item, int worker)>& body);
};
