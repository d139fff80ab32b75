#pragma once

#include "FeatureMap.h"

#include <string>
#include <vector>

class ParameterSet;

// Zero rows and columns added around the input before a convolution.
struct Padding
{
    int top = 0, left = 0, bottom = 0, right = 0;
    static Padding same(int kernel) { const int p = kernel / 2; return {p, p, p, p}; }
};

// A 2-D convolution with square kernels, weights (out, in, k, k), an optional bias, any stride.
class Conv2d
{
public:
    Conv2d() = default;
    Conv2d(std::vector<float> weight, std::vector<float> bias, int out_channels, int in_channels, int kernel,
           int stride, Padding padding);

    // Takes `<prefix>.weight` (and `<prefix>.bias` when with_bias) out of the set; sizes come from the shape.
    static Conv2d take(ParameterSet& parameters, const std::string& prefix, bool with_bias, int stride,
                       Padding padding);
    // The usual "same" convolution: stride 1, zero padding k / 2.
    static Conv2d take_same(ParameterSet& parameters, const std::string& prefix, bool with_bias = true);

    FeatureMap forward(const FeatureMap& input) const;
    // The same convolution with other weights of this layer's shape (a modulated convolution's per-run
    // kernel); the bias is still added.
    FeatureMap forward_with(const FeatureMap& input, const float* weight) const;

    int out_channels() const { return out_; }
    int in_channels() const { return in_; }
    int kernel() const { return k_; }
    const std::vector<float>& weight() const { return weight_; }
    const std::vector<float>& bias() const { return bias_; }

private:
    std::vector<float> weight_;
    std::vector<float> bias_;
    int out_ = 0, in_ = 0, k_ = 1, stride_ = 1;
    Padding padding_;
};
