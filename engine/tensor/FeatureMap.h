#pragma once

#include "tensor/FeatureMapAllocator.h"

#include <cstddef>
#include <vector>

// Activations of one picture: `channels` planes of height x width floats, stored plane after plane,
// row after row (the C, H, W order the networks are written in).
struct FeatureMap
{
    // On the heap unless an execution context made the map; see FeatureMapAllocator.
    using Values = std::vector<float, FeatureMapAllocator<float>>;

    int channels = 0;
    int height = 0;
    int width = 0;
    Values data;

    FeatureMap() = default;
    FeatureMap(int c, int h, int w) : channels(c), height(h), width(w), data(std::size_t(c) * h * w, 0.0f) {}

    std::size_t plane_size() const { return std::size_t(height) * width; }
    float* plane(int c) { return data.data() + std::size_t(c) * plane_size(); }
    const float* plane(int c) const { return data.data() + std::size_t(c) * plane_size(); }
};
