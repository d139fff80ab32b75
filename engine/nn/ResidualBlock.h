#pragma once

#include "nn/Conv2d.h"
#include "tensor/FeatureMap.h"
#include "nn/GroupNorm.h"

#include <string>

class ExecutionContext;

class ParameterSchema;
class ParameterSet;

// norm, swish, conv 3x3, twice, added to the input (through a 1x1 convolution when the width changes).
class ResidualBlock
{
public:
    ResidualBlock() = default;

    // Takes the block's parameters under `prefix` out of the set.
    static ResidualBlock take(ParameterSet& parameters, const std::string& prefix);
    // The names and shapes of a block from `in` to `out` channels.
    static void expect(ParameterSchema& schema, const std::string& prefix, int in, int out);

    FeatureMap forward(ExecutionContext& context, const FeatureMap& input) const;

private:
    GroupNorm norm1_, norm2_;
    Conv2d conv1_, conv2_;
    Conv2d shortcut_;
    bool has_shortcut_ = false;
};
