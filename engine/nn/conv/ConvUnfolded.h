#pragma once

#include "nn/conv/ConvParts.h"

class ExecutionContext;

// Any kernel, stride and padding: each band of output rows is unfolded on its own (row (c, ky, kx) of the
// unfolded matrix holds that tap's input value for every output pixel of the band), then one product.
void conv_unfolded(ExecutionContext& context, const FeatureMap& input, const float* weight, int kernel,
                   int stride, const Padding& padding, FeatureMap& output, const RowFinisher& finish);
