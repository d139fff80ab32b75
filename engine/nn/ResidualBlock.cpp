#include "ResidualBlock.h"

#include "ParallelFor.h"

#include "checkpoint/ParameterSchema.h"
#include "checkpoint/ParameterSet.h"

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
    schema.expect(prefix + ".norm1.weight", {in});
    schema.expect(prefix + ".norm1.bias", {in});
    schema.expect(prefix + ".conv1.weight", {out, in, 3, 3});
    schema.expect(prefix + ".conv1.bias", {out});
    schema.expect(prefix + ".norm2.weight", {out});
    schema.expect(prefix + ".norm2.bias", {out});
    schema.expect(prefix + ".conv2.weight", {out, out, 3, 3});
    schema.expect(prefix + ".conv2.bias", {out});
    if (in != out) {
        schema.expect(prefix + ".nin_shortcut.weight", {out, in, 1, 1});
        schema.expect(prefix + ".nin_shortcut.bias", {out});
    }
}

FeatureMap ResidualBlock::forward(const FeatureMap& input) const
{
    // In place where the activations are not needed again: a fresh full-size map costs page faults.
    FeatureMap h = conv1_.forward(norm1_.forward(input, true));
    norm2_.forward_in_place(h, true);
    h = conv2_.forward(h);
    FeatureMap side;
    if (has_shortcut_)
        side = shortcut_.forward(input);
    const FeatureMap& passed = has_shortcut_ ? side : input;
    parallel_for(h.channels, [&](int begin, int end) {
        for (int c = begin; c < end; ++c) {
            float* sum = h.plane(c);
            const float* other = passed.plane(c);
            for (std::size_t i = 0; i < h.plane_size(); ++i)
                sum[i] += other[i];
        }
    });
    return h;
}
