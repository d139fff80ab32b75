#pragma once

#include "tensor/FeatureMap.h"

#include <string>
#include <vector>

class ExecutionContext;

class ParameterSet;

// Replaces the vector at each position of a feature map (its channels) by the nearest entry of a codebook.
class VectorQuantizer
{
public:
    VectorQuantizer() = default;
    // codebook: entries x dimensions, row after row.
    VectorQuantizer(std::vector<float> codebook, int entries, int dimensions);

    // Takes the (entries, dimensions) tensor `name` out of the set.
    static VectorQuantizer take(ParameterSet& parameters, const std::string& name);

    // The nearest entry per position, by squared Euclidean distance, the lowest index on a tie.
    std::vector<int> nearest_entries(ExecutionContext& context, const FeatureMap& input) const;
    FeatureMap forward(ExecutionContext& context, const FeatureMap& input) const;

    int entries() const { return entries_; }
    int dimensions() const { return dimensions_; }

private:
    std::vector<float> codebook_;
    int entries_ = 0;
    int dimensions_ = 0;
};
