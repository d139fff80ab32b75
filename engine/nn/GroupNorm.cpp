#include "nn/GroupNorm.h"

#include "nn/Swish.h"
#include "runtime/FeatureMapStorage.h"
#include "runtime/ParallelFor.h"
#include "runtime/VectorClones.h"
#include "tensor/ParameterSchema.h"
#include "tensor/ParameterSet.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace {

// Sums go through float lanes over chunks of this many values, then into a double: the fixed lane count
// lets the compiler vectorise without reordering sums on its own, and a chunk is short enough for float.
constexpr int kLanes = 16;
constexpr std::size_t kChunk = 1024;

// The sum of (value - centre): with a centre near the mean it keeps its precision in float lanes however far
// the values sit from zero.
QUORVEL_VECTOR_CLONES
double sum_about(const float* values, std::size_t count, float centre)
{
    double total = 0.0;
    for (std::size_t start = 0; start < count; start += kChunk) {
        const std::size_t end = std::min(count, start + kChunk);
        float lanes[kLanes] = {};
        std::size_t i = start;
        for (; i + kLanes <= end; i += kLanes)
            for (int j = 0; j < kLanes; ++j)
                lanes[j] += values[i + j] - centre;
        for (; i < end; ++i)
            lanes[0] += values[i] - centre;
        for (float lane : lanes)
            total += lane;
    }
    return total;
}

QUORVEL_VECTOR_CLONES
double squared_deviation_of(const float* values, std::size_t count, float mean)
{
    double total = 0.0;
    for (std::size_t start = 0; start < count; start += kChunk) {
        const std::size_t end = std::min(count, start + kChunk);
        float lanes[kLanes] = {};
        std::size_t i = start;
        for (; i + kLanes <= end; i += kLanes)
            for (int j = 0; j < kLanes; ++j)
                lanes[j] += (values[i + j] - mean) * (values[i + j] - mean);
        for (; i < end; ++i)
            lanes[0] += (values[i] - mean) * (values[i] - mean);
        for (float lane : lanes)
            total += lane;
    }
    return total;
}

// Centred before scaling, so that a mean far larger than the spread costs no precision. dst may be src.
QUORVEL_VECTOR_CLONES
void normalise(const float* src, float* dst, std::size_t count, float mean, float scale, float shift,
               bool then_swish)
{
    if (then_swish)
        for (std::size_t i = 0; i < count; ++i)
            dst[i] = swish((src[i] - mean) * scale + shift);
    else
        for (std::size_t i = 0; i < count; ++i)
            dst[i] = (src[i] - mean) * scale + shift;
}

} // namespace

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

FeatureMap GroupNorm::forward(const FeatureMap& input, bool then_swish) const
{
    FeatureMap output = make_feature_map_for_overwrite(input.channels, input.height, input.width);
    run(input, output, then_swish);
    return output;
}

void GroupNorm::forward_in_place(FeatureMap& values, bool then_swish) const
{
    run(values, values, then_swish);
}

void GroupNorm::group_maps(const float* planes, std::size_t plane, int g, ChannelMaps& maps) const
{
    const int per_group = channels() / kGroups;
    const auto plane_of = [&](int c) { return planes + std::size_t(c) * plane; };
    const int c0 = g * per_group;
    const double count = double(plane) * per_group;
    // Two passes, mean then deviations from it, each about a centre near the mean: a mean far larger
    // than the spread costs no precision. Any value of the group makes a fair first centre.
    const float first = plane_of(c0)[0];
    double offset = 0.0;
    for (int c = c0; c < c0 + per_group; ++c)
        offset += sum_about(plane_of(c), plane, first);
    const double exact_mean = first + offset / count;
    const float mean = float(exact_mean);
    double deviation = 0.0;
    for (int c = c0; c < c0 + per_group; ++c)
        deviation += squared_deviation_of(plane_of(c), plane, mean);
    // The float mean is off the exact one by delta: made up for in the variance and in the shift.
    const double delta = exact_mean - double(mean);
    const double variance = std::max(0.0, deviation / count - delta * delta);
    const double inverse_std = 1.0 / std::sqrt(variance + kEpsilon);
    for (int c = c0; c < c0 + per_group; ++c) {
        const double scale = weight_[c] * inverse_std;
        maps.mean[std::size_t(c)] = mean;
        maps.scale[std::size_t(c)] = float(scale);
        maps.shift[std::size_t(c)] = float(bias_[c] - delta * scale);
    }
}

GroupNorm::ChannelMaps GroupNorm::channel_maps(const float* planes, std::size_t plane_size) const
{
    ChannelMaps maps;
    maps.mean.resize(weight_.size());
    maps.scale.resize(weight_.size());
    maps.shift.resize(weight_.size());
    parallel_for(kGroups, [&](int first_group, int end_group) {
        for (int g = first_group; g < end_group; ++g)
            group_maps(planes, plane_size, g, maps);
    });
    return maps;
}

void GroupNorm::apply(const ChannelMaps& maps, int c, const float* src, float* dst, std::size_t count,
                      bool then_swish)
{
    const std::size_t i = std::size_t(c);
    normalise(src, dst, count, maps.mean[i], maps.scale[i], maps.shift[i], then_swish);
}

void GroupNorm::run(const FeatureMap& input, FeatureMap& output, bool then_swish) const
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
    parallel_for(kGroups, [&](int first_group, int end_group) {
        for (int g = first_group; g < end_group; ++g) {
            group_maps(input.data.data(), plane, g, maps);
            for (int c = g * per_group; c < (g + 1) * per_group; ++c)
                apply(maps, c, input.plane(c), output.plane(c), plane, then_swish);
        }
    });
}
