#include "nn/Conv2d.h"

#include "nn/Resample.h"
#include "nn/conv/ConvPacked.h"
#include "nn/conv/ConvParts.h"
#include "nn/conv/ConvPointwise.h"
#include "nn/conv/ConvShifted.h"
#include "nn/conv/ConvUnfolded.h"
#include "nn/conv/ConvWinograd.h"
#include "nn/simd/ElementwiseKernels.h"
#include "runtime/ExecutionContext.h"
#include "runtime/ScratchArena.h"
#include "tensor/ParameterSchema.h"
#include "tensor/ParameterSet.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace {

// The kernel as the Winograd method reads it: the call's own, or the layer's transformed into `lease`.
const float* winograd_kernel(const Conv2d& layer, ExecutionContext& context, const ConvCall& call,
                             ScratchArena::Lease& lease)
{
    if (call.winograd_weights)
        return call.winograd_weights;
    float* transformed = lease.floats(layer.winograd_weights_size());
    layer.transform_winograd_weights(context, transformed);
    return transformed;
}

} // namespace

Conv2d::Conv2d(std::vector<float> weight, std::vector<float> bias, int out_channels, int in_channels,
               int kernel, int stride, Padding padding)
    : weight_(std::move(weight)), bias_(std::move(bias)), out_(out_channels), in_(in_channels), k_(kernel),
      stride_(stride), padding_(padding)
{
    if (weight_.size() != std::size_t(out_) * in_ * k_ * k_)
        throw std::invalid_argument("convolution weight has the wrong size");
    if (!bias_.empty() && bias_.size() != std::size_t(out_))
        throw std::invalid_argument("convolution bias has the wrong size");
}

Conv2d Conv2d::take(ParameterSet& parameters, const std::string& prefix, bool with_bias, int stride,
                    Padding padding)
{
    const Parameter& w = parameters.at(prefix + ".weight");
    if (w.shape.size() != 4 || w.shape[2] != w.shape[3])
        throw std::runtime_error("parameter \"" + w.name + "\" is not a square convolution kernel");
    const int out = int(w.shape[0]), in = int(w.shape[1]), k = int(w.shape[2]);
    std::vector<float> weight = parameters.take_values(prefix + ".weight");
    std::vector<float> bias;
    if (with_bias)
        bias = parameters.take_values(prefix + ".bias");
    return Conv2d(std::move(weight), std::move(bias), out, in, k, stride, padding);
}

Conv2d Conv2d::take_same(ParameterSet& parameters, const std::string& prefix, bool with_bias)
{
    const Parameter& w = parameters.at(prefix + ".weight");
    const int k = w.shape.size() == 4 ? int(w.shape[2]) : 1;
    return take(parameters, prefix, with_bias, 1, Padding::same(k));
}

ConvCall adding_rows_of(const FeatureMap& map)
{
    ConvCall call;
    const ElementwiseKernels& kernels = elementwise_kernels();
    call.finish_row = [&map, &kernels](int channel, int row, float* values) {
        const float* added = map.plane(channel) + std::size_t(row) * map.width;
        // The methods finish a band's few rows channel after channel: the next channel's row is the next
        // far jump in memory.
        if (channel + 1 < map.channels)
            for (int x = 0; x < map.width; x += 16)
                __builtin_prefetch(added + map.plane_size() + x);
        kernels.add(values, added, std::size_t(map.width));
    };
    return call;
}

void Conv2d::expect(ParameterSchema& schema, const std::string& prefix, std::int64_t out, std::int64_t in,
                    std::int64_t kernel, bool with_bias)
{
    schema.expect(prefix + ".weight", {out, in, kernel, kernel});
    if (with_bias)
        schema.expect(prefix + ".bias", {out});
}

bool Conv2d::is_same_3x3() const
{
    return k_ == 3 && stride_ == 1 && padding_.top == 1 && padding_.left == 1 && padding_.bottom == 1 &&
           padding_.right == 1;
}

ConvMethod Conv2d::chosen_method(int input_height, int input_width) const
{
    // From bench/face_networks/convolution_bench: Winograd wins at every channel count from 32 x 32 up
    // (64 tiles of 4 x 4), twice as fast as the unfolded product at 512 channels; at 16 x 16 the kernel's
    // transform (per call, four times the kernel's size) weighs more than the products it saves.
    const int tiles = ((input_height + 3) / 4) * ((input_width + 3) / 4);
    if (is_same_3x3() && tiles >= 64)
        return ConvMethod::winograd;
    // The packed product runs at 1.2-1.9 times the BLAS's speed from 64 output pixels up, but fills its
    // panels of 48 only in part below that: at 4 x 4 it is at a third of the BLAS's speed.
    const int out_h = (input_height + padding_.top + padding_.bottom - k_) / stride_ + 1;
    const int out_w = (input_width + padding_.left + padding_.right - k_) / stride_ + 1;
    return out_h * out_w < 48 ? ConvMethod::unfolded : ConvMethod::packed;
}

FeatureMap Conv2d::forward(ExecutionContext& context, const FeatureMap& input) const
{
    return forward(context, input, ConvCall{});
}

FeatureMap Conv2d::forward(ExecutionContext& context, const FeatureMap& input, const ConvCall& call) const
{
    if (input.channels != in_)
        throw std::invalid_argument("convolution input has the wrong channel count");
    const float* weight = weight_.data();
    const KernelScales scales{call.input_scale, call.output_scale};
    if (call.upsample_input && call.upsample_input_nearest)
        throw std::invalid_argument("a convolution input is enlarged one way or the other, not both");
    const bool enlarged_input = call.upsample_input || call.upsample_input_nearest;
    const InputEnlargement enlargement = call.upsample_input           ? InputEnlargement::bilinear
                                         : call.upsample_input_nearest ? InputEnlargement::nearest
                                                                       : InputEnlargement::none;
    const int in_h = enlarged_input ? 2 * input.height : input.height;
    const int in_w = enlarged_input ? 2 * input.width : input.width;
    ConvMethod method = call.method == ConvMethod::automatic ? chosen_method(in_h, in_w) : call.method;
    if ((method == ConvMethod::shifted || method == ConvMethod::winograd) && !is_same_3x3())
        throw std::invalid_argument("this convolution method needs a 3x3 kernel with stride 1 and padding 1");
    const InstructionSet set = call.instruction_set.value_or(best_instruction_set());
    if (!instruction_set_available(set))
        throw std::invalid_argument("this processor lacks the instruction set asked for");

    if (call.normalise_input.active() && (method != ConvMethod::winograd || enlarged_input)) {
        const InputNormalisation& n = call.normalise_input;
        FeatureMap normalised = context.make_feature_map_for_overwrite(in_, input.height, input.width);
        const ElementwiseKernels& kernels = elementwise_kernels(set);
        context.parallel_for(in_, [&](int begin, int end) {
            for (int c = begin; c < end; ++c)
                kernels.normalise(input.plane(c), normalised.plane(c), input.plane_size(), n.mean[c],
                                  n.scale[c], n.shift[c], n.then_swish);
        });
        ConvCall rest = call;
        rest.normalise_input = {};
        FeatureMap output = forward(context, normalised, rest);
        context.recycle_feature_map(std::move(normalised));
        return output;
    }

    if (method == ConvMethod::shifted || method == ConvMethod::winograd) {
        FeatureMap output = context.make_feature_map_for_overwrite(out_, in_h, in_w);
        if (output.data.empty())
            return output;
        const InputRows rows(input, enlargement);
        if (method == ConvMethod::shifted) {
            conv_shifted(context, rows, in_, scales, weight, output, RowFinisher{bias_, call});
        } else {
            // Transformed per call, not kept from the construction on: four times the kernel's memory for
            // some hundredths of the layer's time (measured on both face networks: the same time within
            // the noise, 24 and 53 MiB more at the peak).
            ScratchArena::Lease lease = context.scratch_lease();
            conv_winograd(context, rows, in_, call.input_scale, call.normalise_input,
                          winograd_kernel(*this, context, call, lease), output,
                          OutputRows{0, output.height, 0, 0, out_},
                          RowFinisher{bias_, call, call.output_scale}, set);
        }
        return output;
    }

    // The general path works on a stored input.
    FeatureMap enlarged;
    if (call.upsample_input)
        enlarged = upsample2(context, input);
    else if (call.upsample_input_nearest)
        enlarged = upsample2_nearest(context, input);
    const FeatureMap& source = enlarged_input ? enlarged : input;
    const int out_h = (in_h + padding_.top + padding_.bottom - k_) / stride_ + 1;
    const int out_w = (in_w + padding_.left + padding_.right - k_) / stride_ + 1;
    FeatureMap output = context.make_feature_map_for_overwrite(out_, std::max(out_h, 0), std::max(out_w, 0));
    if (output.data.empty())
        return output;
    const bool pointwise = k_ == 1 && stride_ == 1 && padding_.top == 0 && padding_.left == 0 &&
                           padding_.bottom == 0 && padding_.right == 0;
    const RowFinisher finish{bias_, call};
    if (method == ConvMethod::packed) {
        conv_packed(context, source, weight, scales, k_, stride_, padding_, output, finish, set);
        return output;
    }
    ScratchArena::Lease lease = context.scratch_lease();
    const float* kernel = scaled_kernel(context, weight, out_, in_, k_ * k_, scales, lease);
    if (pointwise)
        conv_pointwise(context, source, kernel, output, finish);
    else
        conv_unfolded(context, source, kernel, k_, stride_, padding_, output, finish);
    return output;
}

std::size_t Conv2d::winograd_weights_size(int channels) const
{
    return ::winograd_weights_size(channels < 0 ? out_ : channels, in_);
}

void Conv2d::transform_winograd_weights(ExecutionContext& context, float* u, int first_channel,
                                        int channels) const
{
    if (!is_same_3x3())
        throw std::invalid_argument("only a 3x3 kernel with stride 1 and padding 1 has Winograd weights");
    if (channels < 0)
        channels = out_ - first_channel;
    if (first_channel < 0 || channels < 0 || first_channel + channels > out_)
        throw std::invalid_argument("no such output channels");
    winograd_weights(context, weight_.data() + std::size_t(first_channel) * in_ * 9, channels, in_, u);
}

void Conv2d::forward_rows(ExecutionContext& context, const FeatureMap& input, const ConvCall& call,
                          const RowWindow& window, FeatureMap& output) const
{
    if (!is_same_3x3())
        throw std::invalid_argument(
            "a convolution in row bands needs a 3x3 kernel with stride 1 and padding 1");
    if (call.upsample_input_nearest ||
        (call.method != ConvMethod::automatic && call.method != ConvMethod::winograd))
        throw std::invalid_argument(
            "a convolution in row bands runs the Winograd method on a bilinear or no enlargement");
    const int channels =
        window.output_channels < 0 ? out_ - window.output_channel_first : window.output_channels;
    if (input.channels != in_ || output.channels != out_ || window.output_channel_first < 0 || channels < 0 ||
        window.output_channel_first + channels > out_ || (channels < out_ && !call.winograd_weights))
        throw std::invalid_argument("convolution band of the wrong channel count");
    const int scale = call.upsample_input ? 2 : 1;
    const int height = scale * window.input_height;
    if (scale * input.width != output.width || window.input_rows > input.height || window.output_rows < 0 ||
        window.output_offset < 0 || window.output_offset + window.output_rows > output.height ||
        window.output_first < 0 || window.output_first + window.output_rows > height)
        throw std::invalid_argument("the convolution band does not fit its input or output");
    if (call.upsample_input && (window.input_first != 0 || window.input_rows != window.input_height))
        throw std::invalid_argument("an enlarged convolution input is held whole");
    // The tiles read one row above and below the band, and to the end of their last tile.
    const int tiles_end = window.output_first + (window.output_rows + 3) / 4 * 4;
    const int needed_first = std::max(0, window.output_first - 1);
    const int needed_end = std::min(height, tiles_end + 1);
    if (!call.upsample_input && window.output_rows > 0 &&
        (needed_first < window.input_first || needed_end > window.input_first + window.input_rows))
        throw std::invalid_argument("the convolution band's input lacks rows its tiles read");
    const InstructionSet set = call.instruction_set.value_or(best_instruction_set());
    if (!instruction_set_available(set))
        throw std::invalid_argument("this processor lacks the instruction set asked for");
    if (window.output_rows == 0 || output.width == 0)
        return;
    const InputRows rows = call.upsample_input ? InputRows(input, InputEnlargement::bilinear)
                                               : InputRows(input, window.input_first, window.input_height);
    ScratchArena::Lease lease = context.scratch_lease();
    conv_winograd(context, rows, in_, call.input_scale, call.normalise_input,
                  winograd_kernel(*this, context, call, lease), output,
                  OutputRows{window.output_first, window.output_rows, window.output_offset,
                             window.output_channel_first, channels},
                  RowFinisher{bias_, call, call.output_scale}, set);
}
