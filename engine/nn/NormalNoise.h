#pragma once

#include "tensor/FeatureMap.h"

#include <cstddef>
#include <cstdint>

// Standard-normal values from xoshiro256** and the Box-Muller transform: the same sequence on every
// platform and standard library for one seed, which std::normal_distribution does not promise.
class NormalNoise
{
public:
    explicit NormalNoise(std::uint64_t seed);

    // A seed from the face's values, so that the same face is restored the same way every time.
    static std::uint64_t seed_for(const FeatureMap& face);

    float next();
    void fill(float* out, std::size_t count);

private:
    std::uint64_t next_bits();

    std::uint64_t state_[4];
    float spare_ = 0.0f;
    bool has_spare_ = false;
};
