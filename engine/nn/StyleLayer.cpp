#include "nn/StyleLayer.h"

#include "nn/NormalNoise.h"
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
    ConvCall call;
    call.finish_row = [&](int o, int y, float* row) {
        const float b = bias_[o];
        if (!scaled_noise.empty()) {
            const float* n = scaled_noise.data() + std::size_t(y) * width;
            for (int x = 0; x < width; ++x)
                row[x] = (row[x] + n[x]) + b;
        } else {
            for (int x = 0; x < width; ++x)
                row[x] += b;
        }
        for (int x = 0; x < width; ++x)
            row[x] = row[x] < 0.0f ? 0.2f * row[x] : row[x];
        if (condition.scale && condition.shift && o >= first_modulated) {
            const std::size_t at = std::size_t(y) * width;
            const float* scale = condition.scale->plane(o - first_modulated) + at;
            const float* shift = condition.shift->plane(o - first_modulated) + at;
            for (int x = 0; x < width; ++x)
                row[x] = row[x] * scale[x] + shift[x];
        }
    };
    return conv_.forward(context, input, latent, std::sqrt(2.0f), call);
}
