#pragma once

#include "nn/conv/ConvParts.h"

class ExecutionContext;

// 1x1, stride 1, no padding: one matrix product per band of rows, straight into the output planes.
void conv_pointwise(ExecutionContext& context, const FeatureMap& input, const float* weight,
                    FeatureMap& output, const RowFinisher& finish);
