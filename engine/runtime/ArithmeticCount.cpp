#include "runtime/ArithmeticCount.h"

#include <atomic>

namespace {

std::atomic<std::uint64_t> total{0};

} // namespace

void ArithmeticCount::add_multiply_adds(std::uint64_t count)
{
    total.fetch_add(count, std::memory_order_relaxed);
}

std::uint64_t ArithmeticCount::multiply_adds()
{
    return total.load(std::memory_order_relaxed);
}
