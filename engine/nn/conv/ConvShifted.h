#pragma once

#include "nn/conv/ConvParts.h"

class ExecutionContext;

// 3x3, stride 1, zero padding 1. The input band is stored once with a zero column on each side; tap
// (ky, kx) then reads it as a plain matrix at offset ky * (width + 2) + kx, so nine products accumulate the
// result without unfolding. The two extra columns of each output row are computed and dropped.
void conv_shifted(ExecutionContext& context, const InputRows& input, int in, const KernelScales& scales,
                  const float* weight, FeatureMap& output, const RowFinisher& finish);
