#include "nn/StyleLayer.h"

#include "nn/NormalNoise.h"
#include "nn/simd/ElementwiseKernels.h"
#include "runtime/ExecutionContext.h"
#include "tensor/ParameterSet.h"

#include <cmath>
#include <stdexcept>
#include <utility>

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

StyleLayer::Prepared StyleLayer::prepare(ExecutionContext& context, const float* latent, NormalNoise* noise,
                                         int height, int width) const
{
    Prepared prepared;
    prepared.modulation = conv_.modulation(context, latent, std::sqrt(2.0f));
    if (noise) {
        prepared.noise.resize(std::size_t(height) * width);
        noise->fill(prepared.noise.data(), prepared.noise.size());
        for (float& value : prepared.noise)
            value *= noise_strength_;
    }
    return prepared;
}

ConvCall StyleLayer::row_call(const Prepared& prepared, const FeatureCondition& condition, int width) const
{
    const int first_modulated = conv_.out_channels() / 2;
    const ElementwiseKernels& kernels = elementwise_kernels();
    ConvCall call;
    call.finish_row = [this, &prepared, &condition, &kernels, width, first_modulated](int o, int y,
                                                                                      float* row) {
        if (!prepared.noise.empty())
            kernels.add(row, prepared.noise.data() + std::size_t(y) * width, std::size_t(width));
        kernels.scale_shift_leaky(row, std::size_t(width), 1.0f, bias_[o], 0.2f);
        if (condition.scale && condition.shift && o >= first_modulated) {
            const std::size_t at = std::size_t(y - condition.first_row) * width;
            kernels.multiply_add(row, condition.scale->plane(o - first_modulated) + at,
                                 condition.shift->plane(o - first_modulated) + at, std::size_t(width));
        }
    };
    return call;
}

FeatureMap StyleLayer::forward(ExecutionContext& context, const FeatureMap& input, const float* latent,
                               NormalNoise* noise) const
{
    const int height = conv_.upsamples() ? 2 * input.height : input.height;
    const int width = conv_.upsamples() ? 2 * input.width : input.width;
    const Prepared prepared = prepare(context, latent, noise, height, width);
    return conv_.forward(context, input, prepared.modulation, row_call(prepared, {}, width));
}

void StyleLayer::apply(ExecutionContext& context, const FeatureCondition& condition, int rows,
                       FeatureMap& output) const
{
    const int out = conv_.out_channels(), first_modulated = out / 2;
    if (!condition.scale || !condition.shift || output.channels != out || rows < 0 ||
        condition.first_row < 0 || condition.first_row + rows > output.height)
        throw std::invalid_argument("the feature condition does not match the style layer's output");
    for (const FeatureMap* map : {condition.scale, condition.shift})
        if (map->channels != out - first_modulated || map->height < rows || map->width != output.width)
            throw std::invalid_argument("the feature condition does not match the style layer's output");
    const ElementwiseKernels& kernels = elementwise_kernels();
    const std::size_t width = std::size_t(output.width);
    context.parallel_for(out - first_modulated, [&](int begin, int end) {
        for (int c = begin; c < end; ++c)
            for (int r = 0; r < rows; ++r) {
                // Row by row, as the convolution's own pass would.
                const std::size_t at = std::size_t(r) * width;
                kernels.multiply_add(output.plane(first_modulated + c) +
                                         std::size_t(condition.first_row) * width + at,
                                     condition.scale->plane(c) + at, condition.shift->plane(c) + at, width);
            }
    });
}

void StyleLayer::forward_rows(ExecutionContext& context, const FeatureMap& input, const Prepared& prepared,
                              const FeatureCondition& condition, const float* winograd_weights,
                              const RowWindow& window, FeatureMap& output) const
{
    const int out = conv_.out_channels();
    const int width = output.width;
    if (!prepared.noise.empty() &&
        prepared.noise.size() < std::size_t(window.output_first + window.output_rows) * width)
        throw std::invalid_argument("the style layer's noise does not cover its rows");
    if (condition.scale && condition.shift) {
        for (const FeatureMap* map : {condition.scale, condition.shift})
            if (map->channels != out - out / 2 || map->width != width ||
                window.output_first < condition.first_row ||
                window.output_first + window.output_rows > condition.first_row + map->height)
                throw std::invalid_argument("the feature condition does not match the style layer's rows");
    }
    ConvCall call = row_call(prepared, condition, width);
    call.winograd_weights = winograd_weights;
    conv_.forward_rows(context, input, prepared.modulation, std::move(call), window, output);
}
