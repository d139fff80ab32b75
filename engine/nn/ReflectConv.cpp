#include "nn/ReflectConv.h"

#include "nn/ReflectionPad.h"
#include "runtime/ExecutionContext.h"
#include "tensor/ParameterSchema.h"
#include "tensor/ParameterSet.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

constexpr double kBatchNormEps = 1e-5;
const char* const kNormParts[] = {".weight", ".bias", ".running_mean", ".running_var"};

std::string norm_prefix(const std::string& prefix)
{
    return prefix + ".norm.norm";
}

// y = (conv(x) - mean) / sqrt(var + eps) * gamma + beta as one convolution: the kernel of each output
// channel scaled by g = gamma / sqrt(var + eps), the bias beta - mean * g (computed in double).
void fold_batch_norm(ParameterSet& parameters, const std::string& norm, int out, std::vector<float>& weight,
                     std::vector<float>& bias)
{
    const std::vector<float> gamma = parameters.take_values(norm + ".weight");
    const std::vector<float> beta = parameters.take_values(norm + ".bias");
    const std::vector<float> mean = parameters.take_values(norm + ".running_mean");
    const std::vector<float> var = parameters.take_values(norm + ".running_var");
    const std::size_t taps = weight.size() / std::size_t(out);
    bias.assign(std::size_t(out), 0.0f);
    for (int o = 0; o < out; ++o) {
        const double g = double(gamma[o]) / std::sqrt(double(var[o]) + kBatchNormEps);
        for (std::size_t t = 0; t < taps; ++t)
            weight[std::size_t(o) * taps + t] = float(double(weight[std::size_t(o) * taps + t]) * g);
        bias[o] = float(double(beta[o]) - double(mean[o]) * g);
    }
}

} // namespace

namespace {

struct Parts
{
    std::vector<float> weight, bias;
    int out = 0, in = 0;
};

Parts take_parts(ParameterSet& parameters, const std::string& prefix, ReflectConv::After after)
{
    const std::string conv = prefix + ".conv2d";
    const Parameter& w = parameters.at(conv + ".weight");
    if (w.shape.size() != 4 || w.shape[2] != 3 || w.shape[3] != 3)
        throw std::runtime_error("parameter \"" + w.name + "\" is not a 3x3 convolution kernel");
    Parts parts;
    parts.out = int(w.shape[0]);
    parts.in = int(w.shape[1]);
    parts.weight = parameters.take_values(conv + ".weight");
    if (after == ReflectConv::After::bias)
        parts.bias = parameters.take_values(conv + ".bias");
    else
        fold_batch_norm(parameters, norm_prefix(prefix), parts.out, parts.weight, parts.bias);
    return parts;
}

} // namespace

ReflectConv ReflectConv::take(ParameterSet& parameters, const std::string& prefix, After after, int stride,
                              std::optional<float> leaky_relu)
{
    if (stride != 1 && stride != 2)
        throw std::invalid_argument("a reflection-padded convolution has stride 1 or 2");
    Parts parts = take_parts(parameters, prefix, after);
    ReflectConv layer;
    // On a bordered input a stride-1 layer is the "same" convolution. With stride 2, output q of the
    // bordered result must read bordered rows 2q - 2 .. 2q: two rows of zeros on top, one below (the
    // outputs that read them are the result's ring, rewritten afterwards).
    const Padding padding = stride == 1 ? Padding::same(3) : Padding{2, 2, 1, 1};
    layer.conv_ =
        Conv2d(std::move(parts.weight), std::move(parts.bias), parts.out, parts.in, 3, stride, padding);
    layer.stride_ = stride;
    layer.leaky_relu_ = leaky_relu;
    return layer;
}

ReflectConv ReflectConv::take_pair(ParameterSet& parameters, const std::string& first, After first_after,
                                   float first_slope, const std::string& second, After second_after)
{
    Parts a = take_parts(parameters, first, first_after);
    Parts b = take_parts(parameters, second, second_after);
    if (a.in != b.in)
        throw std::runtime_error("the layers " + first + " and " + second + " do not read the same input");
    a.weight.insert(a.weight.end(), b.weight.begin(), b.weight.end());
    a.bias.insert(a.bias.end(), b.bias.begin(), b.bias.end());
    ReflectConv layer;
    layer.conv_ = Conv2d(std::move(a.weight), std::move(a.bias), a.out + b.out, a.in, 3, 1, Padding::same(3));
    layer.leaky_relu_ = first_slope;
    layer.second_out_ = b.out;
    return layer;
}

std::pair<FeatureMap, FeatureMap> ReflectConv::forward_pair(ExecutionContext& context,
                                                            FeatureMap bordered) const
{
    const int first_out = out_channels();
    const float slope = leaky_relu_.value_or(1.0f);
    ConvCall call;
    call.finish_row = [first_out, slope, width = bordered.width](int channel, int, float* row) {
        if (channel >= first_out)
            return;
        for (int x = 0; x < width; ++x)
            row[x] = row[x] < 0.0f ? row[x] * slope : row[x];
    };
    FeatureMap both = conv_.forward(context, bordered, call);
    bordered = FeatureMap();
    refresh_reflection(context, both);
    FeatureMap second = context.make_feature_map_for_overwrite(second_out_, both.height, both.width);
    std::copy(both.data.begin() + std::ptrdiff_t(std::size_t(first_out) * both.plane_size()), both.data.end(),
              second.data.begin());
    both.channels = first_out;
    both.data.resize(std::size_t(first_out) * both.plane_size());
    return {std::move(both), std::move(second)};
}

void ReflectConv::expect(ParameterSchema& schema, const ParameterSet& parameters, const std::string& prefix,
                         std::int64_t out, std::int64_t in, After after)
{
    const std::string conv = prefix + ".conv2d";
    schema.expect(conv + ".weight", {out, in, 3, 3});
    if (after == After::bias) {
        schema.expect(conv + ".bias", {out});
        return;
    }
    const std::string norm = norm_prefix(prefix);
    for (const char* part : kNormParts)
        schema.expect(norm + part, {out});
    if (parameters.contains(norm + ".num_batches_tracked"))
        schema.expect(norm + ".num_batches_tracked", {});
}

FeatureMap ReflectConv::forward(ExecutionContext& context, const FeatureMap& bordered, ConvCall call) const
{
    if (stride_ == 2 && (bordered.height % 2 != 0 || bordered.width % 2 != 0))
        throw std::invalid_argument("a stride-2 reflection-padded convolution needs an even size");
    if (!call.leaky_relu)
        call.leaky_relu = leaky_relu_;
    FeatureMap output = conv_.forward(context, bordered, call);
    refresh_reflection(context, output);
    return output;
}
