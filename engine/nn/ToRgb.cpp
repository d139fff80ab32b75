#include "nn/ToRgb.h"

#include "nn/Resample.h"
#include "nn/simd/ElementwiseKernels.h"
#include "runtime/ExecutionContext.h"
#include "tensor/ParameterSet.h"

#include <algorithm>
#include <stdexcept>

ToRgb ToRgb::take(ParameterSet& parameters, const std::string& prefix)
{
    ToRgb layer;
    layer.conv_ = ModulatedConv::take(parameters, prefix + ".modulated_conv", false, false);
    layer.bias_ = parameters.take_values(prefix + ".bias");
    if (layer.bias_.size() != std::size_t(layer.conv_.out_channels()))
        throw std::runtime_error("parameter \"" + prefix + ".bias\" does not match the layer's outputs");
    return layer;
}

FeatureMap ToRgb::forward(ExecutionContext& context, const FeatureMap& input, const float* latent,
                          const FeatureMap* previous) const
{
    FeatureMap enlarged;
    if (previous) {
        if (previous->channels != conv_.out_channels() || 2 * previous->height != input.height ||
            2 * previous->width != input.width)
            throw std::invalid_argument("the previous RGB level does not match this one");
        enlarged = upsample2(context, *previous);
    }
    const int width = input.width;
    const ElementwiseKernels& kernels = elementwise_kernels();
    ConvCall call;
    call.finish_row = [&](int o, int y, float* row) {
        kernels.scale_shift_leaky(row, std::size_t(width), 1.0f, bias_[o], 1.0f);
        if (previous)
            kernels.add(row, enlarged.plane(o) + std::size_t(y) * width, std::size_t(width));
    };
    return conv_.forward(context, input, latent, 1.0f, call);
}

ModulatedConv::Modulation ToRgb::modulation(ExecutionContext& context, const float* latent) const
{
    return conv_.modulation(context, latent, 1.0f);
}

void ToRgb::forward_rows(ExecutionContext& context, const FeatureMap& input, int first_row,
                         const ModulatedConv::Modulation& modulation, const FeatureMap* previous,
                         FeatureMap& output) const
{
    const int width = input.width;
    if (output.channels != conv_.out_channels() || output.width != width || first_row < 0 ||
        first_row + input.height > output.height)
        throw std::invalid_argument("the RGB band does not fit the RGB result");
    if (previous && (previous->channels != conv_.out_channels() || 2 * previous->height != output.height ||
                     2 * previous->width != width))
        throw std::invalid_argument("the previous RGB level does not match this one");
    const ElementwiseKernels& kernels = elementwise_kernels();
    ConvCall call;
    call.finish_row = [&](int o, int y, float* row) {
        kernels.scale_shift_leaky(row, std::size_t(width), 1.0f, bias_[o], 1.0f);
        float* target = output.plane(o) + std::size_t(first_row + y) * width;
        if (previous) {
            // Plain locals: thread_local objects with destructors corrupt the heap at thread exit on MinGW.
            std::vector<float> scratch(std::size_t(previous->width));
            kernels.upsample2_row(previous->plane(o), previous->height, previous->width, first_row + y,
                                  scratch.data(), target);
            kernels.add(row, target, std::size_t(width));
        }
        std::copy(row, row + width, target);
    };
    context.recycle_feature_map(conv_.forward(context, input, modulation, call));
}
