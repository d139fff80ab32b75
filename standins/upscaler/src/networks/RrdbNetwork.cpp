#include "RrdbNetwork.h"

#include "LayerSizes.h"
#include "runtime/ExecutionContext.h"
#include "tensor/ParameterSchema.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr float kSlope = 0.2f;
// Both residual sums of the trunk scale what they add by this.
constexpr float kResidualScale = 0.2f;
// Rows of context a tail band reads above and below itself at twice the input's resolution: the three
// convolutions at four times it reach three rows, which is two rows before the last enlargement.
constexpr int kTailHalo = 2;

std::string denseName(int block, int dense, int conv)
{
    return "body." + std::to_string(block) + ".rdb" + std::to_string(dense + 1) + ".conv" +
           std::to_string(conv + 1);
}

// The first `channels` planes of `map`, seen as a map of their own: the dense blocks' joined inputs are
// prefixes of one buffer, so no join is ever copied. Restores the full count when it ends.
class ChannelPrefix
{
public:
    ChannelPrefix(FeatureMap& map, int channels) : m_map(map), m_all(map.channels)
    {
        map.channels = channels;
    }
    ~ChannelPrefix() { m_map.channels = m_all; }
    ChannelPrefix(const ChannelPrefix&) = delete;
    ChannelPrefix& operator=(const ChannelPrefix&) = delete;
    const FeatureMap& map() const { return m_map; }

private:
    FeatureMap& m_map;
    int m_all;
};

void copyPlanes(const FeatureMap& from, FeatureMap& to, int firstPlane)
{
    std::memcpy(to.plane(firstPlane), from.data.data(), sizeof(float) * from.data.size());
}

FeatureMap rows(ExecutionContext& context, const FeatureMap& map, int first, int count)
{
    FeatureMap band = context.make_feature_map_for_overwrite(map.channels, count, map.width);
    const std::size_t bytes = sizeof(float) * std::size_t(count) * map.width;
    for (int c = 0; c < map.channels; ++c)
        std::memcpy(band.plane(c), map.plane(c) + std::size_t(first) * map.width, bytes);
    return band;
}

ConvCall leaky()
{
    ConvCall call;
    call.leaky_relu = kSlope;
    return call;
}

} // namespace

ParameterSchema RrdbNetwork::schemaFor(const ParameterSet& parameters)
{
    const std::int64_t f = dimensionOf(parameters, "conv_first.weight", 0);
    const std::int64_t g = dimensionOf(parameters, "body.0.rdb1.conv1.weight", 0);
    // Even a file without any block: the schema then names the first block parameter it lacks.
    const int blocks = std::max(1, indexCount(parameters, "body."));
    ParameterSchema schema;
    Conv2d::expect(schema, "conv_first", f, 3, 3);
    for (int b = 0; b < blocks; ++b)
        for (int d = 0; d < 3; ++d)
            for (int c = 0; c < 5; ++c)
                Conv2d::expect(schema, denseName(b, d, c), c == 4 ? f : g, f + c * g, 3);
    Conv2d::expect(schema, "conv_body", f, f, 3);
    Conv2d::expect(schema, "conv_up1", f, f, 3);
    Conv2d::expect(schema, "conv_up2", f, f, 3);
    Conv2d::expect(schema, "conv_hr", f, f, 3);
    Conv2d::expect(schema, "conv_last", 3, f, 3);
    return schema;
}

RrdbNetwork::RrdbNetwork(ParameterSet parameters, std::size_t tailBandBytes) : m_tailBandBytes(tailBandBytes)
{
    schemaFor(parameters).check(parameters);
    m_first = Conv2d::take_same(parameters, "conv_first");
    m_features = m_first.out_channels();
    m_blocks.resize(std::size_t(indexCount(parameters, "body.")));
    for (std::size_t b = 0; b < m_blocks.size(); ++b)
        for (int d = 0; d < 3; ++d)
            for (int c = 0; c < 5; ++c)
                m_blocks[b][std::size_t(d)][std::size_t(c)] =
                    Conv2d::take_same(parameters, denseName(int(b), d, c));
    m_growth = m_blocks.front()[0][0].out_channels();
    m_body = Conv2d::take_same(parameters, "conv_body");
    m_up1 = Conv2d::take_same(parameters, "conv_up1");
    m_up2 = Conv2d::take_same(parameters, "conv_up2");
    m_hr = Conv2d::take_same(parameters, "conv_hr");
    m_last = Conv2d::take_same(parameters, "conv_last");
}

void RrdbNetwork::runDenseBlock(ExecutionContext& context, const DenseBlock& dense, FeatureMap& joined,
                                const FeatureMap* blockInput) const
{
    // joined holds t in planes 0 .. F-1 and receives x1 .. x4 after it; each convolution reads a prefix
    // and writes its finished rows, still in cache, just past it (planes no convolution of it reads).
    for (int c = 0; c < 4; ++c) {
        const int first = m_features + c * m_growth;
        ConvCall call = leaky();
        call.finish_row = [&joined, first](int channel, int row, float* values) {
            std::memcpy(joined.plane(first + channel) + std::size_t(row) * joined.width, values,
                        sizeof(float) * joined.width);
        };
        const ChannelPrefix input(joined, first);
        context.recycle_feature_map(dense[std::size_t(c)].forward(context, input.map(), call));
    }
    // t = x5 * 0.2 + t, and after the third dense block also t = t * 0.2 + block input, while each row of
    // x5 is still in cache.
    const FeatureMap& t = joined;
    ConvCall call;
    call.finish_row = [&t, blockInput](int channel, int row, float* values) {
        const std::size_t at = std::size_t(row) * t.width;
        const float* old = t.plane(channel) + at;
        if (!blockInput) {
            for (int x = 0; x < t.width; ++x)
                values[x] = values[x] * kResidualScale + old[x];
            return;
        }
        const float* outer = blockInput->plane(channel) + at;
        for (int x = 0; x < t.width; ++x)
            values[x] = (values[x] * kResidualScale + old[x]) * kResidualScale + outer[x];
    };
    FeatureMap next;
    {
        const ChannelPrefix input(joined, m_features + 4 * m_growth);
        next = dense[4].forward(context, input.map(), call);
    }
    copyPlanes(next, joined, 0);
    context.recycle_feature_map(std::move(next));
}

FeatureMap RrdbNetwork::trunk(ExecutionContext& context, const FeatureMap& input) const
{
    const FeatureMap first = m_first.forward(context, input);
    FeatureMap joined =
        context.make_feature_map_for_overwrite(m_features + 4 * m_growth, input.height, input.width);
    copyPlanes(first, joined, 0);
    FeatureMap blockInput = context.make_feature_map_for_overwrite(m_features, input.height, input.width);
    for (const Block& block : m_blocks) {
        std::memcpy(blockInput.data.data(), joined.data.data(), sizeof(float) * blockInput.data.size());
        for (int d = 0; d < 3; ++d)
            runDenseBlock(context, block[std::size_t(d)], joined, d == 2 ? &blockInput : nullptr);
    }
    context.recycle_feature_map(std::move(blockInput));
    // The long skip adds the first convolution's output.
    const ChannelPrefix t(joined, m_features);
    return m_body.forward(context, t.map(), adding_rows_of(first));
}

int RrdbNetwork::tailBandRows(int width) const
{
    // Per row at twice the input's resolution: two rows of both working maps and of the result.
    const std::size_t perRow = sizeof(float) * 2 * std::size_t(2 * width) * (2 * std::size_t(m_features) + 3);
    return std::max(1, int(m_tailBandBytes / std::max<std::size_t>(perRow, 1)));
}

FeatureMap RrdbNetwork::tail(ExecutionContext& context, const FeatureMap& enlarged) const
{
    const int height = enlarged.height, width = enlarged.width;
    FeatureMap output = context.make_feature_map_for_overwrite(3, 2 * height, 2 * width);
    const int band = tailBandRows(width);
    ConvCall enlarging = leaky();
    enlarging.upsample_input_nearest = true;
    for (int y0 = 0; y0 < height; y0 += band) {
        const int y1 = std::min(y0 + band, height);
        const int from = std::max(0, y0 - kTailHalo), to = std::min(height, y1 + kTailHalo);
        FeatureMap f = from == 0 && to == height
                           ? m_up2.forward(context, enlarged, enlarging)
                           : m_up2.forward(context, rows(context, enlarged, from, to - from), enlarging);
        context.replace_feature_map(f, m_hr.forward(context, f, leaky()));
        context.replace_feature_map(f, m_last.forward(context, f));
        // Keep the band's own rows; the context rows saw the band's edge as zero padding.
        const std::size_t skip = std::size_t(2 * (y0 - from)) * f.width;
        const std::size_t count = std::size_t(2 * (y1 - y0)) * f.width;
        for (int c = 0; c < 3; ++c)
            std::memcpy(output.plane(c) + std::size_t(2 * y0) * output.width, f.plane(c) + skip,
                        sizeof(float) * count);
    }
    return output;
}

FeatureMap RrdbNetwork::upscale(ExecutionContext& context, const FeatureMap& input) const
{
    const FeatureMap trunkOutput = trunk(context, input);
    ConvCall enlarging = leaky();
    enlarging.upsample_input_nearest = true;
    return tail(context, m_up1.forward(context, trunkOutput, enlarging));
}

std::size_t RrdbNetwork::workingBytes(int height, int width) const
{
    const std::size_t pixels = std::size_t(height) * width;
    const std::size_t f = std::size_t(m_features), g = std::size_t(m_growth);
    // The trunk: the joined buffer, the block input, the first convolution's output and one convolution's.
    const std::size_t trunk = (f + 4 * g + f + f + f) * pixels;
    // The first enlargement: the trunk's output and conv_up1's result (the x2 input is read row by row).
    const std::size_t up = (f + 4 * f) * pixels;
    // The tail: conv_up1's result, the result, and one band.
    const int band = std::min(tailBandRows(2 * width), 2 * height) + 2 * kTailHalo;
    // A band's rows of conv_up1's result (2W wide), then two rows each of its working maps (4W wide).
    const std::size_t tailBand =
        std::size_t(band) * (f * 2 * std::size_t(width) + 2 * (4 * std::size_t(width)) * (2 * f + 3));
    const std::size_t tailAll = 4 * f * pixels + 3 * 16 * pixels + tailBand;
    return sizeof(float) * (3 * pixels + std::max({trunk, up, tailAll}));
}

std::string RrdbNetwork::description() const
{
    return "RRDB network, " + std::to_string(blocks()) + " blocks of " + std::to_string(m_features) +
           " features, growth " + std::to_string(m_growth);
}
