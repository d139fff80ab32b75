#include "nn/ModulatedConv.h"

#include "tensor/ParameterSet.h"

#include <cmath>
#include <stdexcept>
#include <utility>

ModulatedConv ModulatedConv::take(ParameterSet& parameters, const std::string& prefix, bool demodulate,
                                  bool upsample)
{
    const Parameter& w = parameters.at(prefix + ".weight");
    if (w.shape.size() != 5 || w.shape[0] != 1 || w.shape[3] != w.shape[4])
        throw std::runtime_error("parameter \"" + w.name + "\" is not a modulated convolution kernel");
    const int out = int(w.shape[1]), in = int(w.shape[2]), k = int(w.shape[3]);
    ModulatedConv layer;
    // (1, out, in, k, k) is (out, in, k, k) in memory.
    layer.conv_ = Conv2d(parameters.take_values(prefix + ".weight"), {}, out, in, k, 1, Padding::same(k));
    layer.modulation_ = Linear::take(parameters, prefix + ".modulation");
    if (layer.modulation_.out_features() != in)
        throw std::runtime_error("parameter \"" + prefix +
                                 ".modulation.weight\" does not match the kernel's inputs");
    layer.demodulate_ = demodulate;
    layer.upsample_ = upsample;
    if (demodulate) {
        const std::vector<float>& weight = layer.conv_.weight();
        const std::size_t taps = std::size_t(k) * k;
        layer.slice_norms_.resize(std::size_t(out) * in);
        for (std::size_t slice = 0; slice < layer.slice_norms_.size(); ++slice) {
            double sum = 0.0;
            for (std::size_t t = 0; t < taps; ++t)
                sum += double(weight[slice * taps + t]) * weight[slice * taps + t];
            layer.slice_norms_[slice] = float(sum);
        }
    }
    return layer;
}

ModulatedConv::Modulation ModulatedConv::modulation(ExecutionContext& context, const float* latent,
                                                    float gain) const
{
    Modulation result;
    result.input_scale = modulation_.forward(context, latent);
    const std::vector<float>& style = result.input_scale;
    const int out = conv_.out_channels(), in = conv_.in_channels();
    // |W[o] * s|^2 = sum over c of |W[o][c]|^2 s[c]^2.
    result.output_scale.assign(std::size_t(out), gain);
    if (demodulate_)
        for (int o = 0; o < out; ++o) {
            double norm = 0.0;
            const float* slices = slice_norms_.data() + std::size_t(o) * in;
            for (int c = 0; c < in; ++c)
                norm += slices[c] * double(style[c]) * style[c];
            result.output_scale[o] = float(gain / std::sqrt(norm + 1e-8));
        }
    return result;
}

FeatureMap ModulatedConv::forward(ExecutionContext& context, const FeatureMap& input, const float* latent,
                                  float gain, ConvCall call) const
{
    return forward(context, input, modulation(context, latent, gain), std::move(call));
}

FeatureMap ModulatedConv::forward(ExecutionContext& context, const FeatureMap& input,
                                  const Modulation& modulation, ConvCall call) const
{
    call.input_scale = modulation.input_scale.data();
    call.output_scale = modulation.output_scale.data();
    call.upsample_input = upsample_;
    return conv_.forward(context, input, call);
}

void ModulatedConv::forward_rows(ExecutionContext& context, const FeatureMap& input,
                                 const Modulation& modulation, ConvCall call, const RowWindow& window,
                                 FeatureMap& output) const
{
    call.input_scale = modulation.input_scale.data();
    call.output_scale = modulation.output_scale.data();
    call.upsample_input = upsample_;
    conv_.forward_rows(context, input, call, window, output);
}
