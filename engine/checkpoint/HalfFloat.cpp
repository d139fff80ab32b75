#include "checkpoint/HalfFloat.h"

#include <cstring>
#include <vector>

float half_to_float(std::uint16_t bits)
{
    const std::uint32_t sign = std::uint32_t(bits & 0x8000u) << 16;
    std::uint32_t exponent = (bits >> 10) & 0x1fu;
    std::uint32_t mantissa = bits & 0x3ffu;
    std::uint32_t out;
    if (exponent == 0x1f) {
        out = sign | 0x7f800000u | (mantissa << 13);
    } else if (exponent != 0) {
        out = sign | ((exponent + (127 - 15)) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        out = sign;
    } else {
        // Subnormal: m * 2^-24. Shift the leading one up to the implicit position, one exponent step each.
        exponent = 127 - 15 + 1;
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            --exponent;
        }
        out = sign | (exponent << 23) | ((mantissa & 0x3ffu) << 13);
    }
    float value;
    std::memcpy(&value, &out, sizeof value);
    return value;
}

void halves_to_floats(const unsigned char* bytes, std::size_t count, float* out)
{
    // Half weights run to tens of millions: a table of all 65536 values (256 KiB, built once) is several
    // times faster than converting each one.
    static const std::vector<float> table = [] {
        std::vector<float> all(65536);
        for (std::size_t h = 0; h < all.size(); ++h)
            all[h] = half_to_float(static_cast<std::uint16_t>(h));
        return all;
    }();
    for (std::size_t i = 0; i < count; ++i)
        out[i] = table[static_cast<std::size_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8))];
}
