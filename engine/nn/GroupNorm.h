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

private:
    void run(ExecutionContext& context, const FeatureMap& input, FeatureMap& output, bool then_swish) const;

    std::vector<float> weight_;
    std::vector<float> bias_;
};
