#pragma once

#include "nn/Conv2d.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

class ExecutionContext;

class ParameterSchema;
class ParameterSet;

// A 3x3 convolution after a one-pixel reflection pad (no zero padding), stride 1 or 2, with its bias or
// with the batch norm that follows it folded in (inference statistics, eps 1e-5), and an optional leaky
// ReLU. Works on maps that carry their mirrored border (nn/ReflectionPad.h): a bordered map in, a
// bordered map out.
class ReflectConv
{
public:
    enum class After { bias, batch_norm };

    ReflectConv() = default;
    // Takes `<prefix>.conv2d.weight` and either `<prefix>.conv2d.bias` or the batch norm
    // `<prefix>.norm.norm.*` out of the set. leaky_relu: the slope for negatives, none for no activation.
    static ReflectConv take(ParameterSet& parameters, const std::string& prefix, After after, int stride,
                            std::optional<float> leaky_relu = std::nullopt);
    // Two stride-1 layers on the same input as one convolution, so that the input is read and
    // transformed once for both: `first` with its leaky ReLU, then `second` without activation. Run with
    // forward_pair.
    static ReflectConv take_pair(ParameterSet& parameters, const std::string& first, After first_after,
                                 float first_slope, const std::string& second, After second_after);
    // What take() asks of a checkpoint. A batch norm's num_batches_tracked counter is expected only where
    // the set holds one (it plays no part in inference).
    static void expect(ParameterSchema& schema, const ParameterSet& parameters, const std::string& prefix,
                       std::int64_t out, std::int64_t in, After after);

    // bordered: (in, H + 2, W + 2) with its ring refreshed; H and W even when the stride is 2. The result
    // is (out, H / stride + 2, W / stride + 2), ring refreshed. `call` adds its finishing work (a residual
    // sum, say); its activation, if any, replaces this layer's.
    FeatureMap forward(ExecutionContext& context, const FeatureMap& bordered, ConvCall call = {}) const;

    // A pair's two outputs, each bordered. Takes the input, to free it before the outputs are split.
    std::pair<FeatureMap, FeatureMap> forward_pair(ExecutionContext& context, FeatureMap bordered) const;

    int out_channels() const { return conv_.out_channels() - second_out_; }

private:
    Conv2d conv_;
    int stride_ = 1;
    std::optional<float> leaky_relu_;
    // A pair's second layer: its output channels, after the first's.
    int second_out_ = 0;
};
