#pragma once

#include <cstddef>
#include <cstdint>

// IEEE 754 binary16 to binary32, exact for every value: zeros, subnormals, normals, infinities and NaNs
// (payload kept). Written out rather than left to the compiler, which not every target has a type for.
float half_to_float(std::uint16_t bits);

// `count` little-endian halves at `bytes` to floats at `out`.
void halves_to_floats(const unsigned char* bytes, std::size_t count, float* out);
