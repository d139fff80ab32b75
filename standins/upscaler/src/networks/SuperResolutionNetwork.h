#pragma once

#include "tensor/FeatureMap.h"

#include <cstddef>
#include <memory>
#include <string>

class ExecutionContext;
class ParameterSet;

// A x4 super-resolution network: planes R, G, B of a picture (values in [0, 1]) in, the same planes four
// times as wide and tall out, not clamped. Sizes come from the loaded parameters, so narrow test networks
// run as well as the real ones.
class SuperResolutionNetwork
{
public:
    enum class Layout { Rrdb, Compact };
    static constexpr int scale = 4;

    virtual ~SuperResolutionNetwork() = default;

    // input: 3 x H x W. Result: 3 x 4H x 4W.
    virtual FeatureMap upscale(ExecutionContext& context, const FeatureMap& input) const = 0;
    // The most memory upscale() holds at once for an input of height x width, the input and the result
    // included.
    virtual std::size_t workingBytes(int height, int width) const = 0;
    // The layout and its sizes in words, for the program's report.
    virtual std::string description() const = 0;

    // Builds the network of `layout` from a weights file's parameters. Throws std::runtime_error naming the
    // first parameter that is missing, extra or of the wrong shape.
    static std::unique_ptr<SuperResolutionNetwork> make(Layout layout, ParameterSet parameters);
};
