#include "nn/GroupNorm.h"

#include "nn/simd/ElementwiseKernels.h"
#include "runtime/ExecutionContext.h"
#include "tensor/ParameterSchema.h"
#include "tensor/ParameterSet.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

GroupNorm::GroupNorm(std::vector<float> weight, std::vector<float> bias)
    : weight_(std::move(weight)), bias_(std::move(bias))
{
    if (weight_.size() != bias_.size())
        throw std::invalid_argument("group norm weight and bias differ in size");
    if (weight_.empty() || weight_.size() % kGroups != 0)
        throw std::invalid_argument("group norm channels are not a multiple of the group count");
}

void GroupNorm::expect(ParameterSchema& schema, const std::string& prefix, int channels)
{
    schema.expect(prefix + ".weight", {channels});
    schema.expect(prefix + ".bias", {channels});
}

GroupNorm GroupNorm::take(ParameterSet& parameters, const std::string& prefix)
{
    std::vector<float> weight = parameters.take_values(prefix + ".weight");
    std::vector<float> bias = parameters.take_values(prefix + ".bias");
    return GroupNorm(std::move(weight), std::move(bias));
}

FeatureMap GroupNorm::forward(ExecutionContext& context, const FeatureMap& input, bool then_swish) const
{
    FeatureMap output = context.make_feature_map_for_overwrite(input.channels, input.height, input.width);
    run(context, input, output, then_swish);
    return output;
}

void GroupNorm::forward_in_place(ExecutionContext& context, FeatureMap& values, bool then_swish) const
{
    run(context, values, values, then_swish);
}

void GroupNorm::group_maps(const float* planes, std::size_t plane, int g, ChannelMaps& maps) const
{
    const int per_group = channels() / kGroups;
    const int c0 = g * per_group;
    const ElementwiseKernels& kernels = elementwise_kernels();
    // One read of the group from memory for its statistics: each block's mean and squared deviation in two
    // passes while it sits in cache, the blocks joined in double by Chan's rule, as exact as two passes
    // over the whole group.
    double count = 0.0, exact_mean = 0.0, deviation = 0.0;
    for (int c = c0; c < c0 + per_group; ++c)
        for (std::size_t start = 0; start < plane; start += ElementwiseKernels::kMomentBlock) {
            const std::size_t n = std::min(plane - start, ElementwiseKernels::kMomentBlock);
            const ElementwiseKernels::Moments block =
                kernels.moments(planes + std::size_t(c) * plane + start, n);
            const double joined = count + double(n);
            const double step = block.mean - exact_mean;
            exact_mean += step * (double(n) / joined);
            deviation += block.squared_deviation + step * step * (count * double(n) / joined);
            count = joined;
        }
    set_group_maps(g, exact_mean, deviation, count, maps);
}

void GroupNorm::set_group_maps(int g, double exact_mean, double deviation, double count,
                               ChannelMaps& maps) const
{
    const int per_group = channels() / kGroups;
    const int c0 = g * per_group;
    const float mean = float(exact_mean);
    // The float mean is off the exact one by delta: made up for in the shift.
    const double delta = exact_mean - double(mean);
    const double variance = std::max(0.0, deviation / count);
    const double inverse_std = 1.0 / std::sqrt(variance + kEpsilon);
    for (int c = c0; c < c0 + per_group; ++c) {
        const double scale = weight_[c] * inverse_std;
        maps.mean[std::size_t(c)] = mean;
        maps.scale[std::size_t(c)] = float(scale);
        maps.shift[std::size_t(c)] = float(bias_[c] - delta * scale);
    }
}

GroupNorm::ChannelMaps GroupNorm::channel_maps(ExecutionContext& context, const float* planes,
                                               std::size_t plane_size) const
{
    ChannelMaps maps;
    maps.mean.resize(weight_.size());
    maps.scale.resize(weight_.size());
    maps.shift.resize(weight_.size());
    context.parallel_for(kGroups, [&](int first_group, int end_group) {
        for (int g = first_group; g < end_group; ++g)
            group_maps(planes, plane_size, g, maps);
    });
    return maps;
}

GroupNorm::RowMoments GroupNorm::row_moments(int height, int width) const
{
    RowMoments moments;
    moments.height = height;
    moments.width = width;
    moments.mean.assign(weight_.size() * std::size_t(height), 0.0);
    moments.deviation.assign(weight_.size() * std::size_t(height), 0.0);
    return moments;
}

void GroupNorm::add_row(RowMoments& moments, int c, int y, const float* values)
{
    const std::size_t i = std::size_t(c) * std::size_t(moments.height) + std::size_t(y);
    double count = 0.0, mean = 0.0, deviation = 0.0;
    const ElementwiseKernels& kernels = elementwise_kernels();
    for (std::size_t start = 0; start < std::size_t(moments.width);
         start += ElementwiseKernels::kMomentBlock) {
        const std::size_t n = std::min(std::size_t(moments.width) - start, ElementwiseKernels::kMomentBlock);
        const ElementwiseKernels::Moments block = kernels.moments(values + start, n);
        const double joined = count + double(n);
        const double step = block.mean - mean;
        mean += step * (double(n) / joined);
        deviation += block.squared_deviation + step * step * (count * double(n) / joined);
        count = joined;
    }
    moments.mean[i] = mean;
    moments.deviation[i] = deviation;
}

GroupNorm::ChannelMaps GroupNorm::channel_maps(const RowMoments& moments) const
{
    if (moments.mean.size() != weight_.size() * std::size_t(moments.height))
        throw std::invalid_argument("row statistics of another channel count");
    ChannelMaps maps;
    maps.mean.resize(weight_.size());
    maps.scale.resize(weight_.size());
    maps.shift.resize(weight_.size());
    const int per_group = channels() / kGroups;
    const double n = double(moments.width);
    for (int g = 0; g < kGroups; ++g) {
        double count = 0.0, exact_mean = 0.0, deviation = 0.0;
        for (std::size_t i = std::size_t(g) * per_group * moments.height;
             i < std::size_t(g + 1) * per_group * moments.height; ++i) {
            const double joined = count + n;
            const double step = moments.mean[i] - exact_mean;
            exact_mean += step * (n / joined);
            deviation += moments.deviation[i] + step * step * (count * n / joined);
            count = joined;
        }
        set_group_maps(g, exact_mean, deviation, count, maps);
    }
    return maps;
}

void GroupNorm::apply(const ChannelMaps& maps, int c, const float* src, float* dst, std::size_t count,
                      bool then_swish)
{
    const std::size_t i = std::size_t(c);
    elementwise_kernels().normalise(src, dst, count, maps.mean[i], maps.scale[i], maps.shift[i], then_swish);
}

void GroupNorm::run(ExecutionContext& context, const FeatureMap& input, FeatureMap& output,
                    bool then_swish) const
{
    if (input.channels != channels())
        throw std::invalid_argument("group norm input has the wrong channel count");
    const int per_group = channels() / kGroups;
    const std::size_t plane = input.plane_size();
    ChannelMaps maps;
    maps.mean.resize(weight_.size());
    maps.scale.resize(weight_.size());
    maps.shift.resize(weight_.size());
    // Each group normalised right after its statistics, while its planes are the likeliest in cache.
    context.parallel_for(kGroups, [&](int first_group, int end_group) {
        for (int g = first_group; g < end_group; ++g) {
            group_maps(input.data.data(), plane, g, maps);
            for (int c = g * per_group; c < (g + 1) * per_group; ++c)
                apply(maps, c, input.plane(c), output.plane(c), plane, then_swish);
        }
    });
}
