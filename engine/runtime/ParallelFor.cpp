#include "runtime/ParallelFor.h"

#include "runtime/WorkerThreads.h"

#include <cstdint>

void parallel_for(int count, const std::function<void(int begin, int end)>& body)
{
    if (count <= 0)
        return;
    WorkerThreads::run(
        [&](int worker, int workers) {
            body(int(std::int64_t(count) * worker / workers), int(std::int64_t(count) * (worker + 1) / workers));
        },
        count);
}
