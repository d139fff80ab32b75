#pragma once

#include "nn/ModulatedConv.h"

#include <string>
#include <vector>

class ExecutionContext;

class NormalNoise;
class ParameterSet;

// Feature modulation by the encoder: the second half of the channels c becomes c * scale + shift, scale and
// shift having that half's channel count and the layer's size.
struct FeatureCondition
{
    const FeatureMap* scale = nullptr;
    const FeatureMap* shift = nullptr;
};

// One style layer of the decoder: demodulated 3x3 modulated convolution times sqrt(2), plus noise of
// strength `weight` (one value per pixel, shared by the channels), plus `bias`, then leaky ReLU.
class StyleLayer
{
public:
    StyleLayer() = default;
    static StyleLayer take(ParameterSet& parameters, const std::string& prefix, bool upsample);

    // noise null: none. With a condition the modulation follows the activation in the same pass.
    FeatureMap forward(ExecutionContext& context, const FeatureMap& input, const float* latent,
                       NormalNoise* noise, const FeatureCondition& condition = {}) const;

    int out_channels() const { return conv_.out_channels(); }

private:
    ModulatedConv conv_;
    float noise_strength_ = 0.0f;
    std::vector<float> bias_;
};
