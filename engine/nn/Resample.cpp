#include "nn/Resample.h"

#include "runtime/ExecutionContext.h"

#include <algorithm>
#include <stdexcept>

namespace {

// Horizontal half of the 2x enlargement: even outputs lean 3/4 on the source to their right, odd ones on
// the source to their left; the borders repeat the edge value exactly.
void widen_row(const float* in, int width, float* out)
{
    out[0] = in[0];
    for (int x = 0; x + 1 < width; ++x) {
        out[2 * x + 1] = 0.75f * in[x] + 0.25f * in[x + 1];
        out[2 * x + 2] = 0.25f * in[x] + 0.75f * in[x + 1];
    }
    out[2 * width - 1] = in[width - 1];
}

} // namespace

void upsample2_row(const float* plane, int height, int width, int y, float* scratch, float* out)
{
    // Output row y sits at source row (y + 0.5) / 2 - 0.5: between i - 1 and i for y = 2i, i and i + 1 for
    // y = 2i + 1, weighted 1/4 : 3/4 towards the nearer.
    const int near = y / 2;
    const int far = (y % 2 == 0) ? near - 1 : near + 1;
    const float* a = plane + std::size_t(near) * width;
    if (far < 0 || far >= height) {
        widen_row(a, width, out);
        return;
    }
    const float* b = plane + std::size_t(far) * width;
    for (int x = 0; x < width; ++x)
        scratch[x] = 0.75f * a[x] + 0.25f * b[x];
    widen_row(scratch, width, out);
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
