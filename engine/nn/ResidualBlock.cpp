#include "nn/ResidualBlock.h"

#include "nn/simd/ElementwiseKernels.h"
#include "runtime/FeatureMapStorage.h"
#include "runtime/ParallelFor.h"

#include "tensor/ParameterSchema.h"
#include "tensor/ParameterSet.h"

ResidualBlock ResidualBlock::take(ParameterSet& parameters, const std::string& prefix)
{
    ResidualBlock block;
    block.norm1_ = GroupNorm::take(parameters, prefix + ".norm1");
    block.conv1_ = Conv2d::take_same(parameters, prefix + ".conv1");
    block.norm2_ = GroupNorm::take(parameters, prefix + ".norm2");
    block.conv2_ = Conv2d::take_same(parameters, prefix + ".conv2");
    block.has_shortcut_ = parameters.contains(prefix + ".nin_shortcut.weight");
    if (block.has_shortcut_)
        block.shortcut_ = Conv2d::take_same(parameters, prefix + ".nin_shortcut");
    return block;
}

void ResidualBlock::expect(ParameterSchema& schema, const std::string& prefix, int in, int out)
{
    GroupNorm::expect(schema, prefix + ".norm1", in);
    Conv2d::expect(schema, prefix + ".conv1", out, in, 3);
    GroupNorm::expect(schema, prefix + ".norm2", out);
    Conv2d::expect(schema, prefix + ".conv2", out, out, 3);
    if (in != out)
        Conv2d::expect(schema, prefix + ".nin_shortcut", out, in, 1);
}

FeatureMap ResidualBlock::forward(const FeatureMap& input) const
{
    // In place where the activations are not needed again, and every map given back once used: a fresh
    // full-size map costs page faults.
    FeatureMap normed = norm1_.forward(input, true);
    FeatureMap h = conv1_.forward(normed);
    recycle_feature_map(std::move(normed));
    norm2_.forward_in_place(h, true);
    if (!has_shortcut_) {
        FeatureMap output = conv2_.forward(h, adding_rows_of(input));
        recycle_feature_map(std::move(h));
        return output;
    }
    // The shortcut's map is made once conv2 has replaced h, so that it never lives beside both of conv2's
    // maps.
    replace_feature_map(h, conv2_.forward(h));
    FeatureMap side = shortcut_.forward(input);
    const ElementwiseKernels& kernels = elementwise_kernels();
    parallel_for(h.channels, [&](int begin, int end) {
        for (int c = begin; c < end; ++c)
            kernels.add(h.plane(c), side.plane(c), h.plane_size());
    });
    recycle_feature_map(std::move(side));
    return h;
}
