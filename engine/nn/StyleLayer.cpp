#include "nn/StyleLayer.h"

#include "nn/NormalNoise.h"
#include "nn/simd/ElementwiseKernels.h"
#include "tensor/ParameterSet.h"

#include <cmath>
#include <stdexcept>

StyleLayer StyleLayer::take(ParameterSet& parameters, const std::string& prefix, bool upsample)
{
    StyleLayer layer;
    layer.conv_ = ModulatedConv::take(parameters, prefix + ".modulated_conv", true, upsample);
    const std::vector<float> strength = parameters.take_values(prefix + ".weight");
    if (strength.size() != 1)
        throw std::runtime_error("parameter \"" + prefix + ".weight\" is not one noise strength");
    layer.noise_strength_ = strength[0];
    layer.bias_ = parameters.take_values(prefix + ".bias");
    if (layer.bias_.size() != std::size_t(layer.conv_.out_channels()))
        throw std::runtime_error("parameter \"" + prefix + ".bias\" does not match the layer's outputs");
    return layer;
}

FeatureMap StyleLayer::forward(ExecutionContext& context, const FeatureMap& input, const float* latent,
                               NormalNoise* noise, const FeatureCondition& condition) const
{
    const int height = conv_.upsamples() ? 2 * input.height : input.height;
    const int width = conv_.upsamples() ? 2 * input.width : input.width;
    const int out = conv_.out_channels();
    const int first_modulated = out / 2;
    if (condition.scale && condition.shift) {
        for (const FeatureMap* map : {condition.scale, condition.shift})
            if (map->channels != out - first_modulated || map->height != height || map->width != width)
                throw std::invalid_argument("the feature condition does not match the style layer's output");
    }
    std::vector<float> scaled_noise;
    if (noise) {
        scaled_noise.resize(std::size_t(height) * width);
        noise->fill(scaled_noise.data(), scaled_noise.size());
        for (float& value : scaled_noise)
            value *= noise_strength_;
    }
    const ElementwiseKernels& kernels = elementwise_kernels();
    ConvCall call;
    call.finish_row = [&](int o, int y, float* row) {
        const std::size_t at = std::size_t(y) * width;
        if (!scaled_noise.empty())
            kernels.add(row, scaled_noise.data() + at, std::size_t(width));
        kernels.scale_shift_leaky(row, std::size_t(width), 1.0f, bias_[o], 0.2f);
        if (condition.scale && condition.shift && o >= first_modulated)
            kernels.multiply_add(row, condition.scale->plane(o - first_modulated) + at,
                                 condition.shift->plane(o - first_modulated) + at, std::size_t(width));
    };
    return conv_.forward(context, input, latent, std::sqrt(2.0f), call);
}
