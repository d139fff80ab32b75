#pragma once

#include "nn/ReflectConv.h"
#include "runtime/Cancellation.h"
#include "tensor/FeatureMap.h"

#include <cstdint>
#include <vector>

class ExecutionContext;

class ParameterSchema;
class ParameterSet;

// The face-parsing network: a restored face in, a class per pixel out (19 classes in the real file:
// background, skin, nose, glasses, eyes, brows, ears, mouth, lips, hair, hat, earring, necklace, neck,
// cloth). A residual encoder halves the size with each down block, residual body blocks work at the
// smallest size with a skip around all of them, and up blocks double it back; every convolution is 3x3
// after a reflection pad. Block counts and widths come from the parameters. The network's second head (an
// image) is checked and dropped: nothing uses it.
class ParseNetwork
{
public:
    // Throws std::runtime_error naming the first parameter that is missing, unexpected or of the wrong
    // shape.
    explicit ParseNetwork(ParameterSet parameters);

    // face: 3 x H x W (R, G, B, each in [-1, 1]), H and W multiples of 2^(down blocks), at least twice
    // that. The parsing logits, classes x H x W. Asks `cancel` between layers.
    FeatureMap logits(ExecutionContext& context, const FeatureMap& face,
                      const Cancellation& cancel = {}) const;
    // The class of each pixel, row after row: the index of the largest logit (the lowest on a tie).
    std::vector<std::uint8_t> classes(ExecutionContext& context, const FeatureMap& face,
                                      const Cancellation& cancel = {}) const;

    int class_count() const { return head_.out_channels(); }

    static ParameterSchema schema_for(const ParameterSet& parameters);

private:
    struct Block
    {
        // Up blocks run conv1 and the shortcut, which read the same input, as one pair in conv1.
        ReflectConv shortcut, conv1, conv2;
    };

    // The logits with their mirrored border.
    FeatureMap bordered_logits(ExecutionContext& context, const FeatureMap& face,
                               const Cancellation& cancel) const;

    ReflectConv first_;
    std::vector<Block> down_, body_, up_;
    ReflectConv head_;
};
