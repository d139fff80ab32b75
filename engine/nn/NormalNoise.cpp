#include "nn/NormalNoise.h"

#include <cmath>
#include <cstring>

namespace {

std::uint64_t splitmix64(std::uint64_t& x)
{
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

std::uint64_t rotate_left(std::uint64_t x, int k)
{
    return (x << k) | (x >> (64 - k));
}

} // namespace

NormalNoise::NormalNoise(std::uint64_t seed)
{
    // splitmix64 spreads any seed (0 included) over the whole state, as xoshiro's authors advise.
    for (std::uint64_t& word : state_)
        word = splitmix64(seed);
}

std::uint64_t NormalNoise::seed_for(const FeatureMap& face)
{
    // FNV-1a over the values' bit patterns, taken as integers so byte order plays no part.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    const auto mix = [&hash](std::uint32_t word) {
        hash ^= word;
        hash *= 0x100000001b3ull;
    };
    mix(std::uint32_t(face.channels));
    mix(std::uint32_t(face.height));
    mix(std::uint32_t(face.width));
    for (const float value : face.data) {
        std::uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        mix(bits);
    }
    return hash;
}

std::uint64_t NormalNoise::next_bits()
{
    const std::uint64_t result = rotate_left(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotate_left(state_[3], 45);
    return result;
}

float NormalNoise::next()
{
    if (has_spare_) {
        has_spare_ = false;
        return spare_;
    }
    // Box-Muller in double, rounded to float at the end: u1 in (0, 1] keeps the logarithm finite.
    constexpr double kUnit = 1.0 / 9007199254740992.0; // 2^-53
    constexpr double kTwoPi = 6.283185307179586476925286766559;
    const double u1 = double((next_bits() >> 11) + 1) * kUnit;
    const double u2 = double(next_bits() >> 11) * kUnit;
    const double radius = std::sqrt(-2.0 * std::log(u1));
    const double angle = kTwoPi * u2;
    spare_ = float(radius * std::sin(angle));
    has_spare_ = true;
    return float(radius * std::cos(angle));
}

void NormalNoise::fill(float* out, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        out[i] = next();
}
