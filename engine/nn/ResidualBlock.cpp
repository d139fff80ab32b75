#include "nn/ResidualBlock.h"

#include "nn/RowBandConvolution.h"
#include "nn/simd/ElementwiseKernels.h"
#include "runtime/ExecutionContext.h"

#include "tensor/ParameterSchema.h"
#include "tensor/ParameterSet.h"

#include <cstring>
#include <vector>

ResidualBlock ResidualBlock::take(ParameterSet& parameters, const std::string& prefix)
{
    ResidualBlock block;
    block.norm1_ = GroupNorm::take(parameters, prefix + ".norm1");
    block.conv1_ = Conv2d::take_same(parameters, prefix + ".conv1");
    block.norm2_ = GroupNorm::take(parameters, prefix + ".norm2");
    block.conv2_ = Conv2d::take_same(parameters, prefix + ".conv2");
    block.has_shortcut_ = parameters.contains(prefix + ".nin_shortcut.weight");
    if (block.has_shortcut_)
        block.shortcut_ = Conv2d::take_same(parameters, prefix + ".nin_shortcut");
    return block;
}

void ResidualBlock::expect(ParameterSchema& schema, const std::string& prefix, int in, int out)
{
    GroupNorm::expect(schema, prefix + ".norm1", in);
    Conv2d::expect(schema, prefix + ".conv1", out, in, 3);
    GroupNorm::expect(schema, prefix + ".norm2", out);
    Conv2d::expect(schema, prefix + ".conv2", out, out, 3);
    if (in != out)
        Conv2d::expect(schema, prefix + ".nin_shortcut", out, in, 1);
}

namespace {

// The convolution's input normalised and put through swish as the convolution reads it.
InputNormalisation swish_of_normalised(const GroupNorm::ChannelMaps& maps)
{
    return {maps.mean.data(), maps.scale.data(), maps.shift.data(), true};
}

} // namespace

FeatureMap ResidualBlock::forward(ExecutionContext& context, const FeatureMap& input) const
{
    // The normalisations are applied by the convolutions as they read their inputs: no normalised map is
    // written, and each map given back once used (a fresh full-size map costs page faults).
    const GroupNorm::ChannelMaps first_maps =
        norm1_.channel_maps(context, input.data.data(), input.plane_size());
    ConvCall first;
    first.normalise_input = swish_of_normalised(first_maps);
    FeatureMap h = conv1_.forward(context, input, first);
    const GroupNorm::ChannelMaps second_maps = norm2_.channel_maps(context, h.data.data(), h.plane_size());
    if (!has_shortcut_) {
        ConvCall second = adding_rows_of(input);
        second.normalise_input = swish_of_normalised(second_maps);
        FeatureMap output = conv2_.forward(context, h, second);
        context.recycle_feature_map(std::move(h));
        return output;
    }
    // The shortcut's map is made once conv2 has replaced h, so that it never lives beside both of conv2's
    // maps.
    ConvCall second;
    second.normalise_input = swish_of_normalised(second_maps);
    context.replace_feature_map(h, conv2_.forward(context, h, second));
    FeatureMap side = shortcut_.forward(context, input);
    const ElementwiseKernels& kernels = elementwise_kernels();
    context.parallel_for(h.channels, [&](int begin, int end) {
        for (int c = begin; c < end; ++c)
            kernels.add(h.plane(c), side.plane(c), h.plane_size());
    });
    context.recycle_feature_map(std::move(side));
    return h;
}

FeatureMap ResidualBlock::forward(ExecutionContext& context, FeatureMap&& input, std::size_t banded_from,
                                  std::size_t band_bytes) const
{
    FeatureMap x = std::move(input);
    const bool large = x.data.size() * sizeof(float) >= banded_from;
    if (large && !has_shortcut_) {
        forward_in_bands(context, x, band_bytes);
        return x;
    }
    if (large && 2 * conv1_.out_channels() <= x.channels) {
        narrow_in_bands(context, x, band_bytes);
        return x;
    }
    FeatureMap output = forward(context, x);
    context.recycle_feature_map(std::move(x));
    return output;
}

namespace {

// Rows [first_row, first_row + band.height) of `channels` planes from `planes`, normalised, into band.
void normalise_rows(ExecutionContext& context, const GroupNorm::ChannelMaps& maps, const float* planes,
                    std::size_t plane_size, int first_row, FeatureMap& band)
{
    context.parallel_for(band.channels, [&](int begin, int end) {
        for (int c = begin; c < end; ++c)
            GroupNorm::apply(maps, c, planes + c * plane_size + std::size_t(first_row) * band.width,
                             band.plane(c), band.plane_size(), true);
    });
}

} // namespace

void ResidualBlock::forward_in_bands(ExecutionContext& context, FeatureMap& x, std::size_t band_bytes) const
{
    const int height = x.height, width = x.width;
    const std::size_t plane = x.plane_size();
    const GroupNorm::ChannelMaps first_maps = norm1_.channel_maps(context, x.data.data(), plane);
    FeatureMap h = context.make_feature_map_for_overwrite(conv1_.out_channels(), height, width);
    RowBandConvolution(conv1_, height, width, band_bytes)
        .run(
            context,
            [&](FeatureMap& band, int first_row, int, int) {
                normalise_rows(context, first_maps, x.data.data(), plane, first_row, band);
            },
            [&](int c, int y, const float* values) {
                std::memcpy(h.plane(c) + std::size_t(y) * width, values, sizeof(float) * width);
            });
    const GroupNorm::ChannelMaps second_maps = norm2_.channel_maps(context, h.data.data(), plane);
    // Each output row is the input row plus the convolution's: written over the input row, which nothing
    // reads again.
    RowBandConvolution(conv2_, height, width, band_bytes)
        .run(
            context,
            [&](FeatureMap& band, int first_row, int, int) {
                normalise_rows(context, second_maps, h.data.data(), plane, first_row, band);
            },
            [&](int c, int y, const float* values) {
                float* sum = x.plane(c) + std::size_t(y) * width;
                for (int i = 0; i < width; ++i)
                    sum[i] += values[i];
            });
    context.recycle_feature_map(std::move(h));
}

void ResidualBlock::narrow_in_bands(ExecutionContext& context, FeatureMap& x, std::size_t band_bytes) const
{
    const int in = x.channels, out = conv1_.out_channels(), height = x.height, width = x.width;
    const std::size_t plane = x.plane_size();
    const std::size_t row_bytes = sizeof(float) * width;
    const GroupNorm::ChannelMaps first_maps = norm1_.channel_maps(context, x.data.data(), plane);
    // The input's storage ends up holding the shortcut's output in its first `out` planes and the first
    // convolution's in the next `out`, each band's rows written once the band has read them. The row above
    // the next band is overwritten before that band reads it: kept aside as it was.
    float* const side_planes = x.data.data();
    float* const h_planes = x.data.data() + std::size_t(out) * plane;
    std::vector<float> row_above(std::size_t(in) * width);
    RowBandConvolution(conv1_, height, width, band_bytes)
        .run(
            context,
            [&](FeatureMap& band, int first_row, int out_begin, int out_end) {
                context.parallel_for(in, [&](int begin, int end) {
                    for (int c = begin; c < end; ++c) {
                        for (int r = 0; r < band.height; ++r) {
                            const int y = first_row + r;
                            const float* source = y < out_begin ? row_above.data() + std::size_t(c) * width
                                                                : x.plane(c) + std::size_t(y) * width;
                            std::memcpy(band.plane(c) + std::size_t(r) * width, source, row_bytes);
                        }
                        if (out_end < height)
                            std::memcpy(row_above.data() + std::size_t(c) * width,
                                        x.plane(c) + std::size_t(out_end - 1) * width, row_bytes);
                    }
                });
                FeatureMap side = shortcut_.forward(context, band);
                context.parallel_for(out, [&](int begin, int end) {
                    for (int c = begin; c < end; ++c)
                        std::memcpy(side_planes + c * plane + std::size_t(out_begin) * width,
                                    side.plane(c) + std::size_t(out_begin - first_row) * width,
                                    row_bytes * std::size_t(out_end - out_begin));
                });
                context.recycle_feature_map(std::move(side));
                context.parallel_for(in, [&](int begin, int end) {
                    for (int c = begin; c < end; ++c)
                        GroupNorm::apply(first_maps, c, band.plane(c), band.plane(c), band.plane_size(),
                                         true);
                });
            },
            [&](int c, int y, const float* values) {
                std::memcpy(h_planes + c * plane + std::size_t(y) * width, values, row_bytes);
            });
    const GroupNorm::ChannelMaps second_maps = norm2_.channel_maps(context, h_planes, plane);
    RowBandConvolution(conv2_, height, width, band_bytes)
        .run(
            context,
            [&](FeatureMap& band, int first_row, int, int) {
                normalise_rows(context, second_maps, h_planes, plane, first_row, band);
            },
            [&](int c, int y, const float* values) {
                float* sum = side_planes + c * plane + std::size_t(y) * width;
                for (int i = 0; i < width; ++i)
                    sum[i] += values[i];
            });
    keep_first_planes(x, out);
}
