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

    ModulatedConv::Modulation modulation(ExecutionContext& context, const float* latent) const;
    // The same for a band of rows: `input` holds the whole input's rows from first_row on, whose results
    // go to those rows of `output` (the whole result, shaped already); the same values forward() gives.
    void forward_rows(ExecutionContext& context, const FeatureMap& input, int first_row,
                      const ModulatedConv::Modulation& modulation, const FeatureMap* previous,
                      FeatureMap& output) const;

private:
    ModulatedConv conv_;
    std::vector<float> bias_;
};
