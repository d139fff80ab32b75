#pragma once

#include <functional>

// Runs body(begin, end) over [0, count) cut into one contiguous share per worker, the calling thread taking
// the first share: WorkerThreads::run with the range shared out, so the whole network keeps to one thread
// budget and a worker's exception reaches the caller.
void parallel_for(int count, const std::function<void(int begin, int end)>& body);
