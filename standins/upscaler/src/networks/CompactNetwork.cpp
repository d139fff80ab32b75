#include "CompactNetwork.h"

#include "LayerSizes.h"
#include "runtime/ExecutionContext.h"
#include "tensor/ParameterSchema.h"

#include <algorithm>
#include <stdexcept>

namespace {

// The last convolution's channels: three colour planes, each split into 4 x 4 sub-positions.
constexpr int kShuffled = 3 * SuperResolutionNetwork::scale * SuperResolutionNetwork::scale;

std::string layer(int index)
{
    return "body." + std::to_string(index);
}

} // namespace

ParameterSchema CompactNetwork::schemaFor(const ParameterSet& parameters)
{
    const std::int64_t f = dimensionOf(parameters, "body.0.weight", 0);
    // Layers alternate convolution, activation, ..., convolution: an odd count of at least three.
    const int layers = std::max(3, indexCount(parameters, "body.") | 1);
    ParameterSchema schema;
    for (int i = 0; i < layers; i += 2) {
        const bool last = i == layers - 1;
        Conv2d::expect(schema, layer(i), last ? kShuffled : f, i == 0 ? 3 : f, 3);
        if (!last)
            schema.expect(layer(i + 1) + ".weight", {f});
    }
    return schema;
}

CompactNetwork::CompactNetwork(ParameterSet parameters)
{
    schemaFor(parameters).check(parameters);
    const int layers = indexCount(parameters, "body.");
    for (int i = 0; i < layers; i += 2) {
        m_convolutions.push_back(Conv2d::take_same(parameters, layer(i)));
        if (i + 1 < layers)
            m_slopes.push_back(parameters.take_values(layer(i + 1) + ".weight"));
    }
    m_features = m_convolutions.front().out_channels();
}

FeatureMap CompactNetwork::upscale(ExecutionContext& context, const FeatureMap& input) const
{
    if (input.channels != 3)
        throw std::invalid_argument("the network takes three colour planes");
    FeatureMap t;
    for (std::size_t i = 0; i < m_convolutions.size(); ++i) {
        ConvCall call;
        if (i < m_slopes.size()) {
            const std::vector<float>& slopes = m_slopes[i];
            const int width = input.width;
            call.finish_row = [&slopes, width](int channel, int, float* values) {
                const float a = slopes[std::size_t(channel)];
                for (int x = 0; x < width; ++x)
                    values[x] = values[x] < 0.0f ? values[x] * a : values[x];
            };
        }
        if (i == 0)
            t = m_convolutions[i].forward(context, input, call);
        else
            context.replace_feature_map(t, m_convolutions[i].forward(context, t, call));
    }

    // Pixel shuffle: output channel c at (4y + i, 4x + j) is channel c * 16 + i * 4 + j at (y, x); plus the
    // input itself, repeated over each 4 x 4 block.
    constexpr int s = scale;
    const int height = input.height, width = input.width;
    FeatureMap output = context.make_feature_map_for_overwrite(3, s * height, s * width);
    context.parallel_for(3 * height, [&](int begin, int end) {
        for (int item = begin; item < end; ++item) {
            const int c = item / height, y = item % height;
            const float* source = input.plane(c) + std::size_t(y) * width;
            for (int i = 0; i < s; ++i) {
                float* row = output.plane(c) + std::size_t(s * y + i) * output.width;
                for (int j = 0; j < s; ++j) {
                    const float* shuffled = t.plane(c * s * s + i * s + j) + std::size_t(y) * width;
                    for (int x = 0; x < width; ++x)
                        row[s * x + j] = shuffled[x] + source[x];
                }
            }
        }
    });
    return output;
}

std::size_t CompactNetwork::workingBytes(int height, int width) const
{
    const std::size_t pixels = std::size_t(height) * width;
    const std::size_t f = std::size_t(m_features);
    // The input, two maps of features (one convolution's input and output), the last one's and the result.
    return sizeof(float) * pixels * (3 + std::max(2 * f, f + kShuffled + 3 * 16));
}

std::string CompactNetwork::description() const
{
    return "compact network, " + std::to_string(bodyConvolutions() + 2) + " convolutions of " +
           std::to_string(m_features) + " features";
}
