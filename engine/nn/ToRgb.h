#pragma once

#include "nn/ModulatedConv.h"

#include <string>
#include <vector>

class ExecutionContext;

class ParameterSet;

// A to-RGB layer of the decoder: 1x1 modulated convolution to three channels without demodulation, plus
// `bias`, plus the 2x enlargement of the previous level's RGB when there is one.
class ToRgb
{
public:
    ToRgb() = default;
    static ToRgb take(ParameterSet& parameters, const std::string& prefix);

    // previous: null at the first level.
    FeatureMap forward(ExecutionContext& context, const FeatureMap& input, const float* latent,
                       const FeatureMap* previous) const;

private:
    ModulatedConv conv_;
    std::vector<float> bias_;
};
