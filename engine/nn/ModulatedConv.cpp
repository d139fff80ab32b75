#include "ModulatedConv.h"

#include "checkpoint/ParameterSet.h"

#include <cmath>
#include <stdexcept>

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
        throw std::runtime_error("parameter \"" + prefix + ".modulation.weight\" does not match the kernel's inputs");
    layer.demodulate_ = demodulate;
    layer.upsample_ = upsample;
    return layer;
}

std::vector<float> ModulatedConv::kernel_for(const float* latent, float gain) const
{
    const std::vector<float> style = modulation_.forward(latent);
    const int out = conv_.out_channels(), in = conv_.in_channels();
    const std::size_t taps = std::size_t(conv_.kernel()) * conv_.kernel();
    const std::vector<float>& weight = conv_.weight();
    std::vector<float> kernel(weight.size());
    for (int o = 0; o < out; ++o) {
        const float* src = weight.data() + std::size_t(o) * in * taps;
        float* dst = kernel.data() + std::size_t(o) * in * taps;
        double norm = 0.0;
        for (int c = 0; c < in; ++c)
            for (std::size_t t = 0; t < taps; ++t) {
                const float v = src[c * taps + t] * style[c];
                dst[c * taps + t] = v;
                norm += double(v) * v;
            }
        const float scale = demodulate_ ? gain / float(std::sqrt(norm + 1e-8)) : gain;
        for (std::size_t i = 0; i < in * taps; ++i)
            dst[i] *= scale;
    }
    return kernel;
}

FeatureMap ModulatedConv::forward(const FeatureMap& input, const float* latent, float gain, ConvCall call) const
{
    const std::vector<float> kernel = kernel_for(latent, gain);
    call.weight = kernel.data();
    call.upsample_input = upsample_;
    return conv_.forward(input, call);
}
