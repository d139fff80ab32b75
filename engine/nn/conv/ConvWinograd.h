#pragma once

#include "nn/conv/ConvParts.h"
#include "runtime/InstructionSet.h"

#include <cstddef>

class ExecutionContext;

// Winograd F(4x4, 3x3) for 3x3, stride 1, zero padding 1: each 4x4 block of outputs comes from the 6x6
// input tile around it through V = Bt d B, U = G g Gt and Y = At (U . V) A, so the 36 elementwise products
// summed over the input channels are 36 matrix products: 2.25 multiplications per output and input channel
// instead of 9. The products run in the engine's own kernel on operands packed for it (see
// simd/WinogradKernels.h), each result written once.

// Floats of the transformed, packed weights of an (out, in, 3, 3) kernel.
std::size_t winograd_weights_size(int out, int in);

// Transforms and packs weight (out, in, 3, 3) into u (winograd_weights_size floats), in parallel.
void winograd_weights(ExecutionContext& context, const float* weight, int out, int in, float* u);

// The convolution with weights packed by winograd_weights(). A call's scales are not in u: the input
// scale multiplies each input channel on its way into the transform (the transforms are linear), after the
// normalisation if there is one (only of an input that is not enlarged); the output scale goes to `finish`,
// which sees the rows and channels numbered as in the whole output. Computes the output rows `rows` says;
// tiles start at its first row, so a first row on the whole map's grid of 4 gives every value exactly as
// the whole map's convolution does.
void conv_winograd(ExecutionContext& context, const InputRows& input, int in, const float* input_scale,
                   const InputNormalisation& normalisation, const float* u, FeatureMap& output,
                   const OutputRows& rows, const RowFinisher& finish, InstructionSet set);
