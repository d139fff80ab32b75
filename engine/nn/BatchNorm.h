#pragma once

#include "nn/Conv2d.h"

#include <cstdint>
#include <string>

class ParameterSchema;
class ParameterSet;

// Inference batch norm, y = (x - running_mean) / sqrt(running_var + eps) * weight + bias per channel. It
// only ever follows a convolution directly, so it is folded into that convolution's kernel and bias at load
// and never runs as a layer of its own.
class BatchNorm
{
public:
    static constexpr double kEpsilon = 1e-5;

    // Takes the convolution `<conv>.weight` (no bias in the file) and the norm `<norm>.weight`, `.bias`,
    // `.running_mean`, `.running_var` out of the set; returns the convolution with the norm folded in:
    // kernel * g per output channel and bias (0 - mean) * g + bias, g = weight / sqrt(var + eps), computed
    // in double.
    static Conv2d fold_into_conv(ParameterSet& parameters, const std::string& conv, const std::string& norm,
                                 int stride, Padding padding);
    // What fold_into_conv asks of a checkpoint for a norm of `channels` channels.
    static void expect(ParameterSchema& schema, const std::string& norm, std::int64_t channels);
};
