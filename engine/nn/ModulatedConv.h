#pragma once

#include "nn/Conv2d.h"
#include "nn/Linear.h"

#include <string>
#include <vector>

class ExecutionContext;

class ParameterSet;

// A style-modulated convolution without bias: the latent vector scales the kernel's input channels
// (`modulation`, a Linear from the latent to them); with demodulation each output channel of the scaled
// kernel is then brought to unit norm. Both become per-channel factors that the convolution folds into its
// own per-run copy of the kernel, so the activations are never touched for them and the demodulation
// needs no pass over the kernel (the squared norms of its slices are kept from the start).
class ModulatedConv
{
public:
    ModulatedConv() = default;

    // Takes `<prefix>.weight` (1, out, in, k, k) and `<prefix>.modulation.*` out of the set. With upsample
    // the input is first enlarged 2x (bilinear, half-pixel centres).
    static ModulatedConv take(ParameterSet& parameters, const std::string& prefix, bool demodulate,
                              bool upsample);

    // The per-channel kernel factors of one latent vector, with the result times `gain`.
    struct Modulation
    {
        std::vector<float> input_scale, output_scale;
    };
    Modulation modulation(ExecutionContext& context, const float* latent, float gain) const;

    // `call` brings the row work after the convolution; kernel factors and upsampling are set here. The
    // result is times `gain`.
    FeatureMap forward(ExecutionContext& context, const FeatureMap& input, const float* latent, float gain,
                       ConvCall call) const;
    FeatureMap forward(ExecutionContext& context, const FeatureMap& input, const Modulation& modulation,
                       ConvCall call) const;
    // One band of rows (see Conv2d::forward_rows) with the factors of `modulation`.
    void forward_rows(ExecutionContext& context, const FeatureMap& input, const Modulation& modulation,
                      ConvCall call, const RowWindow& window, FeatureMap& output) const;

    const Conv2d& conv() const { return conv_; }

    int out_channels() const { return conv_.out_channels(); }
    int in_channels() const { return conv_.in_channels(); }
    int style_features() const { return modulation_.in_features(); }
    bool upsamples() const { return upsample_; }

private:
    Conv2d conv_;
    Linear modulation_;
    // Sum of squares of weight[o][c][.], row o of out x in.
    std::vector<float> slice_norms_;
    bool demodulate_ = true;
    bool upsample_ = false;
};
