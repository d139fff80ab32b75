#include "nn/ResampleBlock.h"

#include "nn/Resample.h"
#include "nn/simd/ElementwiseKernels.h"
#include "runtime/ExecutionContext.h"

#include <vector>

ResampleBlock ResampleBlock::take(ParameterSet& parameters, const std::string& prefix, Direction direction)
{
    ResampleBlock block;
    block.conv1_ = Conv2d::take_same(parameters, prefix + ".conv1");
    block.conv2_ = Conv2d::take_same(parameters, prefix + ".conv2");
    block.skip_ = Conv2d::take_same(parameters, prefix + ".skip", false);
    block.direction_ = direction;
    return block;
}

FeatureMap ResampleBlock::forward(ExecutionContext& context, const FeatureMap& input) const
{
    return forward(context, input, nullptr);
}

FeatureMap ResampleBlock::forward(ExecutionContext& context, FeatureMap&& input) const
{
    return forward(context, input, &input);
}

FeatureMap ResampleBlock::forward(ExecutionContext& context, const FeatureMap& input, FeatureMap* spent) const
{
    ConvCall first;
    first.leaky_relu = 0.2f;
    FeatureMap main = conv1_.forward(context, input, first);

    const ElementwiseKernels& kernels = elementwise_kernels();
    ConvCall second;
    second.leaky_relu = 0.2f;
    FeatureMap side;
    if (direction_ == Direction::down) {
        // Resizing and the 1x1 skip commute; halving first leaves the skip a quarter of the pixels.
        context.replace_feature_map(main, downsample2(context, main));
        FeatureMap halved = downsample2(context, input);
        if (spent)
            context.recycle_feature_map(std::move(*spent));
        side = skip_.forward(context, halved);
        context.recycle_feature_map(std::move(halved));
        second.finish_row = [&side, &kernels](int o, int y, float* row) {
            kernels.add(row, side.plane(o) + std::size_t(y) * side.width, std::size_t(side.width));
        };
    } else {
        // Here the skip goes first, at the lower resolution; its enlargement is made row by row where it
        // is added, and conv2 reads the enlarged main branch the same way.
        side = skip_.forward(context, input);
        if (spent)
            context.recycle_feature_map(std::move(*spent));
        second.upsample_input = true;
        second.finish_row = [&side, &kernels](int o, int y, float* row) {
            // Plain locals: thread_local objects with destructors corrupt the heap at thread exit on MinGW.
            std::vector<float> scratch, line;
            scratch.resize(std::size_t(side.width));
            line.resize(std::size_t(2) * side.width);
            kernels.upsample2_row(side.plane(o), side.height, side.width, y, scratch.data(), line.data());
            kernels.add(row, line.data(), line.size());
        };
    }
    FeatureMap output = conv2_.forward(context, main, second);
    context.recycle_feature_map(std::move(main));
    context.recycle_feature_map(std::move(side));
    return output;
}
