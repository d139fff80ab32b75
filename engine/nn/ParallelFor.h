#pragma once

#include <functional>

// Runs body(begin, end) over [0, count) cut into one contiguous share per worker, the calling thread taking
// the first share. The workers are as many as the BLAS runs, so the whole network keeps to one thread budget.
void parallel_for(int count, const std::function<void(int begin, int end)>& body);

int parallel_workers();
