#pragma once

#include "nn/Conv2d.h"

#include <string>

class ExecutionContext;

class ParameterSet;

// The encoder's residual block that halves or doubles the resolution:
// main = lrelu(conv2(resize(lrelu(conv1(x))))), side = skip(resize(x)) (1x1, no bias), out = main + side.
class ResampleBlock
{
public:
    enum class Direction { down, up };

    ResampleBlock() = default;
    static ResampleBlock take(ParameterSet& parameters, const std::string& prefix, Direction direction);

    FeatureMap forward(ExecutionContext& context, const FeatureMap& input) const;
    // The same, the input's storage given back as soon as the block has read it (before the second
    // convolution, the block's largest map).
    FeatureMap forward(ExecutionContext& context, FeatureMap&& input) const;

    int out_channels() const { return conv2_.out_channels(); }

private:
    FeatureMap forward(ExecutionContext& context, const FeatureMap& input, FeatureMap* spent) const;

    Conv2d conv1_, conv2_, skip_;
    Direction direction_ = Direction::down;
};
