#pragma once

#include "nn/ModulatedConv.h"

#include <string>
#include <vector>

class ExecutionContext;

class NormalNoise;
class ParameterSet;

// Feature modulation by the encoder: the second half of the channels c becomes c * scale + shift, scale and
// shift having that half's channel count and the layer's size.
// The maps may hold a band of the layer's rows only, from the layer's row first_row on.
struct FeatureCondition
{
    const FeatureMap* scale = nullptr;
    const FeatureMap* shift = nullptr;
    int first_row = 0;
};

// One style layer of the decoder: demodulated 3x3 modulated convolution times sqrt(2), plus noise of
// strength `weight` (one value per pixel, shared by the channels), plus `bias`, then leaky ReLU.
class StyleLayer
{
public:
    StyleLayer() = default;
    static StyleLayer take(ParameterSet& parameters, const std::string& prefix, bool upsample);

    // What one latent vector and one draw of noise make of the layer, for an output of height x width.
    struct Prepared
    {
        ModulatedConv::Modulation modulation;
        std::vector<float> noise; // times the strength, one per output pixel; empty: none
    };
    // noise null: none. Draws the noise of the whole output, as forward() does.
    Prepared prepare(ExecutionContext& context, const float* latent, NormalNoise* noise, int height,
                     int width) const;

    // noise null: none.
    FeatureMap forward(ExecutionContext& context, const FeatureMap& input, const float* latent,
                       NormalNoise* noise) const;
    // The condition on `rows` rows of forward()'s output from the condition's first row on, made
    // afterwards: the same values as forward_rows() with the condition gives, while the maps the condition
    // comes from need not exist during the convolution.
    void apply(ExecutionContext& context, const FeatureCondition& condition, int rows,
               FeatureMap& output) const;
    // The output rows and channels `window` names (see Conv2d::forward_rows) into `output`, the same values
    // forward() gives them, with the condition after the activation in the same pass; the condition's maps
    // hold at least those rows. winograd_weights: conv().conv()'s kernel transformed for those channels, or
    // null (all channels only).
    void forward_rows(ExecutionContext& context, const FeatureMap& input, const Prepared& prepared,
                      const FeatureCondition& condition, const float* winograd_weights,
                      const RowWindow& window, FeatureMap& output) const;

    int out_channels() const { return conv_.out_channels(); }
    const ModulatedConv& conv() const { return conv_; }

private:
    ConvCall row_call(const Prepared& prepared, const FeatureCondition& condition, int width) const;

    ModulatedConv conv_;
    float noise_strength_ = 0.0f;
    std::vector<float> bias_;
};
