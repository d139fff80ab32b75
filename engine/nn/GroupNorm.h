#pragma once

#include "tensor/FeatureMap.h"

#include <string>
#include <vector>

class ExecutionContext;

class ParameterSchema;
class ParameterSet;

// Group normalisation (32 groups of consecutive channels) with a per-channel scale and shift, optionally
// followed by swish in the same pass over the activations.
class GroupNorm
{
public:
    static constexpr int kGroups = 32;
    static constexpr double kEpsilon = 1e-6;

    GroupNorm() = default;
    GroupNorm(std::vector<float> weight, std::vector<float> bias);

    // Takes `<prefix>.weight` and `<prefix>.bias` out of the set.
    static GroupNorm take(ParameterSet& parameters, const std::string& prefix);
    // What take() asks of a checkpoint: `<prefix>.weight` and `<prefix>.bias`, one value per channel.
    static void expect(ParameterSchema& schema, const std::string& prefix, int channels);

    FeatureMap forward(ExecutionContext& context, const FeatureMap& input, bool then_swish) const;
    // The same, overwriting the input, for activations not needed afterwards.
    void forward_in_place(ExecutionContext& context, FeatureMap& values, bool then_swish) const;

    int channels() const { return int(weight_.size()); }

    // What the normalisation does to each channel c of one map: value -> (value - mean[c]) * scale[c] +
    // shift[c], each exactly as forward() computes it.
    struct ChannelMaps
    {
        std::vector<float> mean, scale, shift;
    };
    // The statistics of channels() planes of plane_size values each, stored one after the other from
    // `planes` (a map, or the first planes of a larger one).
    ChannelMaps channel_maps(ExecutionContext& context, const float* planes, std::size_t plane_size) const;
    // dst = the normalisation (then swish) of count values of channel c; dst may be src.
    static void apply(const ChannelMaps& maps, int c, const float* src, float* dst, std::size_t count,
                      bool then_swish);

    // The statistics of a map that is never held whole, gathered row by row as its rows are made: each
    // row's mean and squared deviation, joined per group only at the end, so that the order the rows come
    // in (from several threads) does not matter.
    struct RowMoments
    {
        int height = 0, width = 0;
        std::vector<double> mean, deviation; // [channel * height + row]
    };
    RowMoments row_moments(int height, int width) const;
    // Row y of channel c, width values; rows of different (c, y) may be added from several threads at once.
    static void add_row(RowMoments& moments, int c, int y, const float* values);
    // What channel_maps() gives for the whole map, once every row has been added.
    ChannelMaps channel_maps(const RowMoments& moments) const;

private:
    void run(ExecutionContext& context, const FeatureMap& input, FeatureMap& output, bool then_swish) const;
    // The maps of the channels of group g into maps (sized for every channel).
    void group_maps(const float* planes, std::size_t plane_size, int g, ChannelMaps& maps) const;
    // The maps of group g's channels from its count, exact mean and summed squared deviation.
    void set_group_maps(int g, double exact_mean, double deviation, double count, ChannelMaps& maps) const;

    std::vector<float> weight_;
    std::vector<float> bias_;
};
