#include "nn/Resample.h"

#include "nn/simd/ElementwiseKernels.h"
#include "runtime/ExecutionContext.h"

#include <algorithm>
#include <stdexcept>

void upsample2_row(const float* plane, int height, int width, int y, float* scratch, float* out)
{
    elementwise_kernels().upsample2_row(plane, height, width, y, scratch, out);
}

FeatureMap upsample2(ExecutionContext& context, const FeatureMap& input)
{
    FeatureMap output =
        context.make_feature_map_for_overwrite(input.channels, input.height * 2, input.width * 2);
    if (output.data.empty())
        return output;
    context.parallel_for(input.channels, [&](int begin, int end) {
        std::vector<float> scratch(std::size_t(input.width));
        for (int c = begin; c < end; ++c)
            for (int y = 0; y < output.height; ++y)
                upsample2_row(input.plane(c), input.height, input.width, y, scratch.data(),
                              output.plane(c) + std::size_t(y) * output.width);
    });
    return output;
}

FeatureMap upsample2_nearest(ExecutionContext& context, const FeatureMap& input)
{
    FeatureMap output =
        context.make_feature_map_for_overwrite(input.channels, input.height * 2, input.width * 2);
    context.parallel_for(input.channels, [&](int begin, int end) {
        for (int c = begin; c < end; ++c) {
            const float* src = input.plane(c);
            float* dst = output.plane(c);
            for (int y = 0; y < input.height; ++y) {
                float* row = dst + std::size_t(2 * y) * output.width;
                for (int x = 0; x < input.width; ++x)
                    row[2 * x] = row[2 * x + 1] = src[std::size_t(y) * input.width + x];
                std::copy(row, row + output.width, row + output.width);
            }
        }
    });
    return output;
}

FeatureMap downsample2(ExecutionContext& context, const FeatureMap& input)
{
    if (input.height % 2 != 0 || input.width % 2 != 0)
        throw std::invalid_argument("halving needs an even height and width");
    FeatureMap output =
        context.make_feature_map_for_overwrite(input.channels, input.height / 2, input.width / 2);
    context.parallel_for(input.channels, [&](int begin, int end) {
        for (int c = begin; c < end; ++c)
            for (int y = 0; y < output.height; ++y) {
                const float* top = input.plane(c) + std::size_t(2 * y) * input.width;
                const float* bottom = top + input.width;
                float* out = output.plane(c) + std::size_t(y) * output.width;
                for (int x = 0; x < output.width; ++x)
                    out[x] = 0.25f * ((top[2 * x] + top[2 * x + 1]) + (bottom[2 * x] + bottom[2 * x + 1]));
            }
    });
    return output;
}
