#pragma once

#include <cstdint>

// The multiply-adds the convolutions have executed so far in this process (their matrix products, as run:
// a Winograd product counts its own, fewer, multiplications), for the benchmarks' figure of the arithmetic
// rate. One relaxed atomic addition per product call.
namespace ArithmeticCount {

void add_multiply_adds(std::uint64_t count);
std::uint64_t multiply_adds();

} // namespace ArithmeticCount
