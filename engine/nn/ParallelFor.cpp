#include "ParallelFor.h"

#include <cblas.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

int parallel_workers()
{
    return std::max(1, openblas_get_num_threads());
}

void parallel_for(int count, const std::function<void(int begin, int end)>& body)
{
    const int workers = std::min(parallel_workers(), count);
    if (workers <= 1) {
        if (count > 0)
            body(0, count);
        return;
    }
    std::vector<std::thread> threads;
    threads.reserve(std::size_t(workers - 1));
    const auto share_start = [count, workers](int w) { return int(std::int64_t(count) * w / workers); };
    for (int w = 1; w < workers; ++w)
        threads.emplace_back(body, share_start(w), share_start(w + 1));
    body(0, share_start(1));
    for (std::thread& thread : threads)
        thread.join();
}
