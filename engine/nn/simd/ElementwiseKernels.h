#pragma once

#include "runtime/InstructionSet.h"

#include <cstddef>

// The element-wise loops of the layers outside the convolutions, one set per instruction set
// (ElementwiseKernelsBody.inl compiled with that set's flags). Every function takes any count, zero
// included; a destination may be its source.
struct ElementwiseKernels
{
    // Values per call of moments(): its second pass over them still finds them in the first-level cache.
    static constexpr std::size_t kMomentBlock = 2048;

    // Mean and sum of squared deviations from it, in double.
    struct Moments
    {
        double mean = 0.0;
        double squared_deviation = 0.0;
    };

    const char* name;
    // Of 1 .. kMomentBlock values: two passes, the sums in float lanes about a centre near the mean.
    Moments (*moments)(const float* values, std::size_t count);
    // dst = (src - mean) * scale + shift, then swish (x * sigmoid(x)) when asked.
    void (*normalise)(const float* src, float* dst, std::size_t count, float mean, float scale, float shift,
                      bool then_swish);
    // values = v = values * scale + shift, then v * slope where v is negative.
    void (*scale_shift_leaky)(float* values, std::size_t count, float scale, float shift, float slope);
    // values += other.
    void (*add)(float* values, const float* other, std::size_t count);
    // values = values * scale + shift, one factor and term per value.
    void (*multiply_add)(float* values, const float* scale, const float* shift, std::size_t count);
    // Row y of the bilinear 2x enlargement (half-pixel centres) of a height x width plane into
    // out[0 .. 2 * width); `scratch` holds `width` floats.
    void (*upsample2_row)(const float* plane, int height, int width, int y, float* scratch, float* out);
};

// The kernels compiled for `set`; the set must be available on this processor.
const ElementwiseKernels& elementwise_kernels(InstructionSet set);
// Those of the widest set this processor has.
const ElementwiseKernels& elementwise_kernels();
