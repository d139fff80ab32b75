#pragma once

#include "nn/Conv2d.h"
#include "tensor/FeatureMap.h"
#include "nn/GroupNorm.h"

#include <string>

class ExecutionContext;

class ParameterSchema;
class ParameterSet;

// Multi-head attention over all positions of a feature map, added to its input. Keys and values come from
// the input; queries too, or from a second feature map of the same shape when one is given.
class AttentionBlock
{
public:
    static constexpr int kHeads = 8;

    AttentionBlock() = default;

    static AttentionBlock take(ParameterSet& parameters, const std::string& prefix);
    static void expect(ParameterSchema& schema, const std::string& prefix, int channels);

    FeatureMap forward(ExecutionContext& context, const FeatureMap& input,
                       const FeatureMap* query_source = nullptr) const;

private:
    GroupNorm norm1_, norm2_;
    Conv2d q_, k_, v_, proj_out_;
};
