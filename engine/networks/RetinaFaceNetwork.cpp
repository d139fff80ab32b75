#include "networks/RetinaFaceNetwork.h"

#include "nn/BatchNorm.h"
#include "nn/MaxPool.h"
#include "nn/NearestSum.h"
#include "runtime/ExecutionContext.h"
#include "tensor/ParameterSchema.h"
#include "tensor/ParameterSet.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

constexpr std::array<int, 4> kBlocks = {3, 4, 6, 3};
constexpr int kPictureAlignment = 32; // the largest stride: tiles start on its grid

std::string block_name(int layer, int block)
{
    return "body.layer" + std::to_string(layer + 1) + "." + std::to_string(block);
}

std::string level_name(const char* what, int level)
{
    return what + std::to_string(level + 1);
}

int block_stride(int layer, int block)
{
    return block == 0 && layer > 0 ? 2 : 1;
}

std::int64_t size_of(const ParameterSet& parameters, const std::string& name)
{
    if (!parameters.contains(name))
        return 0;
    const Parameter& p = parameters.at(name);
    return p.shape.empty() ? 0 : p.shape[0];
}

ConvCall with_slope(float slope)
{
    ConvCall call;
    call.leaky_relu = slope;
    return call;
}

// The context blocks' three branches end in one ReLU over their concatenation.
constexpr float kRelu = 0.0f;

// Rows of a map whose values can differ from the whole picture's next to a cut, after a k x k convolution
// with stride s and padding p, given c such rows in its input (an upper bound for both the top and the
// bottom cut, when every cut lies on the 32-pixel grid).
int spread(int c, int kernel, int stride, int padding)
{
    const int reach = std::max(padding, kernel - 1 - padding);
    return (c + reach + stride - 1) / stride;
}

FeatureMap window_of(ExecutionContext& context, const FeatureMap& map, int row0, int rows, int col0, int cols)
{
    FeatureMap out = context.make_feature_map(map.channels, rows, cols);
    for (int c = 0; c < map.channels; ++c)
        for (int r = 0; r < rows; ++r)
            std::memcpy(out.plane(c) + std::size_t(r) * cols,
                        map.plane(c) + std::size_t(row0 + r) * map.width + col0, sizeof(float) * cols);
    return out;
}

} // namespace

ParameterSchema RetinaFaceNetwork::schema_for(const ParameterSet& parameters)
{
    const std::int64_t base = size_of(parameters, "body.conv1.weight");
    const std::int64_t width = size_of(parameters, "fpn.output1.0.weight");
    ParameterSchema schema;
    Conv2d::expect(schema, "body.conv1", base, 3, 7, false);
    BatchNorm::expect(schema, "body.bn1", base);
    std::int64_t in = base;
    for (int layer = 0; layer < 4; ++layer) {
        const std::int64_t inner = base << layer;
        for (int block = 0; block < kBlocks[layer]; ++block) {
            const std::string name = block_name(layer, block);
            Conv2d::expect(schema, name + ".conv1", inner, in, 1, false);
            BatchNorm::expect(schema, name + ".bn1", inner);
            Conv2d::expect(schema, name + ".conv2", inner, inner, 3, false);
            BatchNorm::expect(schema, name + ".bn2", inner);
            Conv2d::expect(schema, name + ".conv3", 4 * inner, inner, 1, false);
            BatchNorm::expect(schema, name + ".bn3", 4 * inner);
            if (block == 0) {
                Conv2d::expect(schema, name + ".downsample.0", 4 * inner, in, 1, false);
                BatchNorm::expect(schema, name + ".downsample.1", 4 * inner);
            }
            in = 4 * inner;
        }
    }
    for (int level = 0; level < kLevels; ++level) {
        const std::string name = "fpn." + level_name("output", level);
        Conv2d::expect(schema, name + ".0", width, (8 * base) << level, 1, false);
        BatchNorm::expect(schema, name + ".1", width);
    }
    for (int level = 0; level < kLevels - 1; ++level) {
        const std::string name = "fpn." + level_name("merge", level);
        Conv2d::expect(schema, name + ".0", width, width, 3, false);
        BatchNorm::expect(schema, name + ".1", width);
    }
    for (int level = 0; level < kLevels; ++level) {
        const std::string name = level_name("ssh", level);
        const auto conv_bn = [&](const char* part, std::int64_t out, std::int64_t from) {
            Conv2d::expect(schema, name + "." + part + ".0", out, from, 3, false);
            BatchNorm::expect(schema, name + "." + part + ".1", out);
        };
        conv_bn("conv3X3", width / 2, width);
        conv_bn("conv5X5_1", width / 4, width);
        conv_bn("conv5X5_2", width / 4, width / 4);
        conv_bn("conv7X7_2", width / 4, width / 4);
        conv_bn("conv7x7_3", width / 4, width / 4);
    }
    const std::pair<const char*, int> heads[] = {{"ClassHead", 2}, {"BboxHead", 4}, {"LandmarkHead", 10}};
    for (const auto& [head, values] : heads)
        for (int level = 0; level < kLevels; ++level)
            Conv2d::expect(schema, std::string(head) + "." + std::to_string(level) + ".conv1x1",
                           kAnchors * values, width, 1);
    return schema;
}

RetinaFaceNetwork::RetinaFaceNetwork(ParameterSet parameters)
{
    schema_for(parameters).check(parameters);
    base_ = int(size_of(parameters, "body.conv1.weight"));
    width_ = int(size_of(parameters, "fpn.output1.0.weight"));
    if (base_ < 1 || width_ < 4 || width_ % 4 != 0)
        throw std::runtime_error("the detector's widths (" + std::to_string(base_) + ", " +
                                 std::to_string(width_) + ") are not a detector's");
    // The original's pyramid and context blocks use a leaky slope of 0.1 up to 64 channels, ReLU above.
    slope_ = width_ <= 64 ? 0.1f : 0.0f;

    const auto same = [](int k) { return Padding::same(k); };
    stem_ = BatchNorm::fold_into_conv(parameters, "body.conv1", "body.bn1", 2, same(7));
    for (int layer = 0; layer < 4; ++layer)
        for (int block = 0; block < kBlocks[layer]; ++block) {
            const std::string name = block_name(layer, block);
            const int stride = block_stride(layer, block);
            Bottleneck b;
            b.reduce = BatchNorm::fold_into_conv(parameters, name + ".conv1", name + ".bn1", 1, {});
            b.conv = BatchNorm::fold_into_conv(parameters, name + ".conv2", name + ".bn2", stride, same(3));
            b.expand = BatchNorm::fold_into_conv(parameters, name + ".conv3", name + ".bn3", 1, {});
            b.has_downsample = block == 0;
            if (b.has_downsample)
                b.downsample = BatchNorm::fold_into_conv(parameters, name + ".downsample.0",
                                                         name + ".downsample.1", stride, {});
            layers_[layer].push_back(std::move(b));
        }
    for (int level = 0; level < kLevels; ++level) {
        const std::string name = "fpn." + level_name("output", level);
        lateral_[level] = BatchNorm::fold_into_conv(parameters, name + ".0", name + ".1", 1, {});
    }
    for (int level = 0; level < kLevels - 1; ++level) {
        const std::string name = "fpn." + level_name("merge", level);
        merge_[level] = BatchNorm::fold_into_conv(parameters, name + ".0", name + ".1", 1, same(3));
    }
    for (int level = 0; level < kLevels; ++level) {
        const std::string name = level_name("ssh", level) + ".";
        const auto conv_bn = [&](const char* part) {
            return BatchNorm::fold_into_conv(parameters, name + part + ".0", name + part + ".1", 1, same(3));
        };
        ContextBlock& c = context_[level];
        c.conv3 = conv_bn("conv3X3");
        c.conv5_1 = conv_bn("conv5X5_1");
        c.conv5_2 = conv_bn("conv5X5_2");
        c.conv7_2 = conv_bn("conv7X7_2");
        c.conv7_3 = conv_bn("conv7x7_3");
    }
    // The three heads of a level read the same features: one 1x1 convolution with their outputs stacked.
    for (int level = 0; level < kLevels; ++level) {
        std::vector<float> weight, bias;
        for (const char* head : {"ClassHead", "BboxHead", "LandmarkHead"}) {
            const std::string name = std::string(head) + "." + std::to_string(level) + ".conv1x1";
            const std::vector<float> w = parameters.take_values(name + ".weight");
            const std::vector<float> b = parameters.take_values(name + ".bias");
            weight.insert(weight.end(), w.begin(), w.end());
            bias.insert(bias.end(), b.begin(), b.end());
        }
        heads_[level] = Conv2d(std::move(weight), std::move(bias), kHeadPlanes, width_, 1, 1, {});
    }
}

FeatureMap RetinaFaceNetwork::Bottleneck::forward(ExecutionContext& context, FeatureMap input) const
{
    FeatureMap inner = reduce.forward(context, input, with_slope(kRelu));
    inner = conv.forward(context, inner, with_slope(kRelu));
    FeatureMap projected;
    if (has_downsample) {
        projected = downsample.forward(context, input);
        input = FeatureMap();
    }
    const FeatureMap& shortcut = has_downsample ? projected : input;
    ConvCall call;
    call.finish_row = [&shortcut](int channel, int row, float* values) {
        const float* added = shortcut.plane(channel) + std::size_t(row) * shortcut.width;
        for (int x = 0; x < shortcut.width; ++x) {
            const float sum = values[x] + added[x];
            values[x] = sum < 0.0f ? 0.0f : sum;
        }
    };
    return expand.forward(context, inner, call);
}

FeatureMap RetinaFaceNetwork::ContextBlock::forward(ExecutionContext& context, const FeatureMap& input,
                                                    float slope) const
{
    FeatureMap a = conv3.forward(context, input, with_slope(kRelu));
    const FeatureMap t = conv5_1.forward(context, input, with_slope(slope));
    FeatureMap b = conv5_2.forward(context, t, with_slope(kRelu));
    FeatureMap c =
        conv7_3.forward(context, conv7_2.forward(context, t, with_slope(slope)), with_slope(kRelu));
    FeatureMap out =
        context.make_feature_map(a.channels + b.channels + c.channels, input.height, input.width);
    std::size_t at = 0;
    for (const FeatureMap* part : {&a, &b, &c}) {
        std::memcpy(out.data.data() + at, part->data.data(), sizeof(float) * part->data.size());
        at += part->data.size();
    }
    return out;
}

std::array<FeatureMap, RetinaFaceNetwork::kLevels>
RetinaFaceNetwork::forward(ExecutionContext& context, const FeatureMap& input,
                           const Cancellation& cancel) const
{
    if (input.channels != 3)
        throw std::invalid_argument("the detector takes a three-channel picture");
    if (input.height == 0 || input.width == 0)
        throw std::invalid_argument("the detector takes a picture of at least one pixel");
    FeatureMap x = max_pool_3x3_stride2(context, stem_.forward(context, input, with_slope(kRelu)));
    std::array<FeatureMap, kLevels> pyramid;
    for (int layer = 0; layer < 4; ++layer) {
        for (const Bottleneck& block : layers_[layer]) {
            cancel.check();
            x = block.forward(context, std::move(x));
        }
        // layer2 .. layer4 feed the pyramid, each through its lateral 1x1 convolution.
        if (layer > 0)
            pyramid[layer - 1] = lateral_[layer - 1].forward(context, x, with_slope(slope_));
    }
    x = FeatureMap();
    // Top-down: the coarser level, enlarged by nearest neighbour, added before each merge convolution.
    for (int level = kLevels - 2; level >= 0; --level) {
        add_nearest_enlargement(context, pyramid[level], pyramid[level + 1]);
        pyramid[level] = merge_[level].forward(context, pyramid[level], with_slope(slope_));
    }
    std::array<FeatureMap, kLevels> heads;
    for (int level = kLevels - 1; level >= 0; --level) {
        cancel.check();
        heads[level] =
            heads_[level].forward(context, context_[level].forward(context, pyramid[level], slope_));
        pyramid[level] = FeatureMap();
    }
    return heads;
}

int RetinaFaceNetwork::context_pixels()
{
    // Follows forward() layer by layer, counting the rows next to a cut that the cut can reach.
    int c = spread(0, 7, 2, 3); // stem
    c = spread(c, 3, 2, 1);     // max pool
    std::array<int, kLevels> level{};
    for (int layer = 0; layer < 4; ++layer) {
        for (int block = 0; block < kBlocks[layer]; ++block) {
            const int stride = block_stride(layer, block);
            const int main = spread(spread(spread(c, 1, 1, 0), 3, stride, 1), 1, 1, 0);
            const int shortcut = block == 0 ? spread(c, 1, stride, 0) : c;
            c = std::max(main, shortcut);
        }
        if (layer > 0)
            level[layer - 1] = c;
    }
    for (int l = kLevels - 2; l >= 0; --l)
        level[l] = spread(std::max(level[l], 2 * level[l + 1]), 3, 1, 1);
    int pixels = 0;
    for (int l = 0; l < kLevels; ++l) {
        // The context block's longest branch is three 3x3 convolutions; the heads are 1x1.
        const int reached = spread(spread(spread(level[l], 3, 1, 1), 3, 1, 1), 3, 1, 1);
        pixels = std::max(pixels, reached * kStrides[l]);
    }
    return (pixels + kPictureAlignment - 1) / kPictureAlignment * kPictureAlignment;
}

void RetinaFaceNetwork::forward_tiled(ExecutionContext& context, int height, int width,
                                      const InputReader& read, long long max_tile_pixels,
                                      const std::function<void(const HeadWindow&)>& consume,
                                      const Cancellation& cancel) const
{
    if (height <= 0 || width <= 0)
        throw std::invalid_argument("the detector takes a picture of at least one pixel");
    const int halo = context_pixels();
    const auto round_up = [](long long n) {
        return int((n + kPictureAlignment - 1) / kPictureAlignment) * kPictureAlignment;
    };
    const auto span = [&](int core, int total) { return std::min<long long>(total, core + 2LL * halo); };

    // The tile grid with the least input computed in all among those within the budget (else the finest).
    int core_h = round_up(height), core_w = round_up(width);
    if (1LL * height * width > max_tile_pixels) {
        long long best = std::numeric_limits<long long>::max();
        bool fits = false;
        for (int rows = 1; rows <= round_up(height) / kPictureAlignment; ++rows) {
            const int h = round_up((height + rows - 1) / rows);
            for (int cols = 1; cols <= round_up(width) / kPictureAlignment; ++cols) {
                const int w = round_up((width + cols - 1) / cols);
                const long long tile = span(h, height) * span(w, width);
                const bool inside = tile <= max_tile_pixels;
                const long long tiles = 1LL * ((height + h - 1) / h) * ((width + w - 1) / w);
                const long long cost = tiles * tile;
                if ((inside && (!fits || cost < best)) ||
                    (!fits && !inside && h == kPictureAlignment && w == kPictureAlignment)) {
                    best = cost;
                    fits = inside;
                    core_h = h;
                    core_w = w;
                }
                if (inside)
                    break; // more columns only cost more
            }
        }
    }

    for (int y0 = 0; y0 < height; y0 += core_h)
        for (int x0 = 0; x0 < width; x0 += core_w) {
            const int y1 = std::min(height, y0 + core_h), x1 = std::min(width, x0 + core_w);
            const int in_y0 = std::max(0, y0 - halo), in_x0 = std::max(0, x0 - halo);
            const int in_y1 = std::min(height, y1 + halo), in_x1 = std::min(width, x1 + halo);
            std::array<FeatureMap, kLevels> heads =
                forward(context, read(in_x0, in_y0, in_x1 - in_x0, in_y1 - in_y0), cancel);
            for (int level = 0; level < kLevels; ++level) {
                const int s = kStrides[level];
                // Positions of the whole grid this tile hands on: its core's, up to the grid's end at the
                // picture's last row and column.
                const int row0 = y0 / s, row1 = y1 == height ? (height + s - 1) / s : y1 / s;
                const int col0 = x0 / s, col1 = x1 == width ? (width + s - 1) / s : x1 / s;
                HeadWindow window;
                window.level = level;
                window.row0 = row0;
                window.col0 = col0;
                const bool whole = in_y0 == 0 && in_x0 == 0 && in_y1 == height && in_x1 == width;
                window.planes = whole ? std::move(heads[level])
                                      : window_of(context, heads[level], row0 - in_y0 / s, row1 - row0,
                                                  col0 - in_x0 / s, col1 - col0);
                heads[level] = FeatureMap();
                consume(window);
            }
        }
}
