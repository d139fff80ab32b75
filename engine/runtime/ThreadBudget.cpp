#include "runtime/ThreadBudget.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

namespace {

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

} // namespace

int ThreadBudget::take()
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
    return taken;
}

void ThreadBudget::set(int threads)
{
    budget_given = std::max(1, threads);
}
