#pragma once

#include <cstdint>
#include <cstring>

// e^x in float, within a couple of ulps, written so that a loop calling it vectorises (no calls, no
// branches): 2^n from the exponent bits times a Taylor polynomial of the remainder |r| <= ln2 / 2.
// Inputs are clamped to where the result stays a normal float.
inline float fast_exp(float x)
{
    x = x > -87.0f ? x : -87.0f;
    x = x < 88.0f ? x : 88.0f;
    // Adding 1.5 * 2^23 rounds to an integer, which then sits in the low mantissa bits.
    constexpr float kRounder = 12582912.0f;
    const float shifted = x * 1.44269504088896341f + kRounder;
    const float n = shifted - kRounder;
    // ln 2 in two parts, so that n * ln2_high is exact.
    const float r = (x - n * 0.693359375f) - n * -2.12194440054690583e-4f;
    // r^8 / 8! < 6e-9 over the range, below float rounding.
    float p = 1.0f / 5040.0f;
    p = p * r + 1.0f / 720.0f;
    p = p * r + 1.0f / 120.0f;
    p = p * r + 1.0f / 24.0f;
    p = p * r + 1.0f / 6.0f;
    p = p * r + 0.5f;
    p = p * r + 1.0f;
    p = p * r + 1.0f;
    std::int32_t bits;
    std::memcpy(&bits, &shifted, sizeof bits);
    const std::int32_t power_bits = (bits - 0x4B400000 + 127) * (1 << 23);
    float power;
    std::memcpy(&power, &power_bits, sizeof power);
    return p * power;
}
