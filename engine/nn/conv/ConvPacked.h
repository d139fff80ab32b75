#pragma once

#include "nn/conv/ConvParts.h"
#include "runtime/InstructionSet.h"

class ExecutionContext;

// Any kernel, stride and padding, by the engine's own product (simd/GemmKernels.h): the product reads the
// kernel as it is stored (a call's scales folded into a copy), each band of output rows has its input taps
// gathered straight into the product's panels (a 1x1 kernel's are rows of the map), and the products land in
// the output planes, each value written once with its bias and activation, the caller's row work done while
// the band is in cache. The call's scales come in `scales` (the finisher's output scale is not used).
void conv_packed(ExecutionContext& context, const FeatureMap& input, const float* weight,
                 const KernelScales& scales, int kernel, int stride, const Padding& padding,
                 FeatureMap& output, const RowFinisher& finish, InstructionSet set);
