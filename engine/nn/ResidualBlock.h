#pragma once

#include "nn/Conv2d.h"
#include "nn/GroupNorm.h"
#include "tensor/FeatureMap.h"

#include <cstddef>
#include <string>

class ExecutionContext;

class ParameterSchema;
class ParameterSet;

// norm, swish, conv 3x3, twice, added to the input (through a 1x1 convolution when the width changes).
class ResidualBlock
{
public:
    ResidualBlock() = default;

    // Takes the block's parameters under `prefix` out of the set.
    static ResidualBlock take(ParameterSet& parameters, const std::string& prefix);
    // The names and shapes of a block from `in` to `out` channels.
    static void expect(ParameterSchema& schema, const std::string& prefix, int in, int out);

    // Inputs of this many bytes and more go through forward(ExecutionContext& context, FeatureMap&&) in row
    // bands of kBandBytes.
    static constexpr std::size_t kBandedFrom = std::size_t(16) << 20;
    static constexpr std::size_t kBandBytes = std::size_t(16) << 20;

    FeatureMap forward(ExecutionContext& context, const FeatureMap& input) const;
    // The same, consuming the input. An input of banded_from bytes and more goes through in row bands of
    // about band_bytes, the output written over the input's storage. Where the widths agree, beside the
    // input only the bands are ever live: the first convolution runs twice, once for the second norm's
    // statistics, once for the second convolution's rows. Where the input is at least twice as wide as the
    // output, the first convolution's output and the shortcut's share the input's storage. Equal to
    // forward()'s result to float rounding.
    FeatureMap forward(ExecutionContext& context, FeatureMap&& input, std::size_t banded_from = kBandedFrom,
                       std::size_t band_bytes = kBandBytes) const;

    // The block over enlarge's output on the nearest-neighbour 2x enlargement of `low` (a "same" 3x3
    // convolution from low's width to this block's input width), in row bands of about band_bytes, without
    // that input ever existing whole: made band by band for the first norm's statistics, then for the first
    // convolution's rows, whose lower half is kept with the shortcut's, then once more for the upper half
    // of the output, the block made whole band by band there. Beside the output and what is left of `low`
    // (its rows are given back as they die), only the lower half's shortcut rows and the bands are live.
    // Equal to forward() on enlarge.forward(low, nearest enlargement) to float rounding. Its bands are half
    // as large by default: more is live beside them than beside forward()'s.
    FeatureMap forward_enlarged(ExecutionContext& context, const Conv2d& enlarge, FeatureMap&& low,
                                std::size_t band_bytes = kBandBytes / 2) const;

    // The block over make's output on `source` (a "same" 3x3 convolution cheap enough to run three times,
    // to this block's input width) without that output ever existing whole, as forward_enlarged() does:
    // beside the source only the first convolution's output, which becomes the block's output, and the
    // bands are live.
    FeatureMap forward_after(ExecutionContext& context, const Conv2d& make, const FeatureMap& source,
                             std::size_t band_bytes = kBandBytes / 2) const;

private:
    // Both of the above; enlarged_dying: the source, enlarged, its rows given back as they die (null: not
    // enlarged, the source kept).
    FeatureMap forward_made(ExecutionContext& context, const Conv2d& make, const FeatureMap& low,
                            FeatureMap* enlarged_dying, std::size_t band_bytes) const;
    void forward_in_bands(ExecutionContext& context, FeatureMap& x, std::size_t band_bytes) const;
    void narrow_in_bands(ExecutionContext& context, FeatureMap& x, std::size_t band_bytes) const;

    GroupNorm norm1_, norm2_;
    Conv2d conv1_, conv2_;
    Conv2d shortcut_;
    bool has_shortcut_ = false;
};
