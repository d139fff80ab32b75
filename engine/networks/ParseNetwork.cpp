#include "networks/ParseNetwork.h"

#include "nn/ReflectionPad.h"
#include "tensor/ParameterSchema.h"
#include "tensor/ParameterSet.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace {

constexpr float kSlope = 0.2f;
using After = ReflectConv::After;

std::string at(const std::string& prefix, int index, const std::string& rest = "")
{
    return prefix + std::to_string(index) + rest;
}

// The highest index any `<prefix><i>.` parameter has, plus one (from `first`), so that a block missing a
// parameter is reported as such rather than read as a shorter network.
int block_count(const ParameterSet& parameters, const std::string& prefix, int first)
{
    int count = 0;
    for (const Parameter& p : parameters.in_order()) {
        if (p.name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::size_t dot = p.name.find('.', prefix.size());
        const std::string index = p.name.substr(prefix.size(), dot - prefix.size());
        if (index.empty() || index.size() > 2 || index.find_first_not_of("0123456789") != std::string::npos)
            continue;
        count = std::max(count, std::stoi(index) + 1 - first);
    }
    return std::max(count, 1);
}

// An output width read off one convolution; 0 when absent, so the schema then names that parameter.
std::int64_t width_of(const ParameterSet& parameters, const std::string& layer)
{
    const std::string name = layer + ".conv2d.weight";
    if (!parameters.contains(name) || parameters.at(name).shape.empty())
        return 0;
    return parameters.at(name).shape[0];
}

struct Layout
{
    int downs, bodies, ups;
    std::vector<std::int64_t> encoder, decoder; // encoder[0] is the first layer's width
    std::int64_t classes;
};

Layout layout_of(const ParameterSet& parameters)
{
    Layout layout;
    layout.downs = block_count(parameters, "encoder.", 1);
    layout.bodies = block_count(parameters, "body.", 0);
    layout.ups = block_count(parameters, "decoder.", 0);
    layout.encoder.push_back(width_of(parameters, "encoder.0"));
    for (int i = 1; i <= layout.downs; ++i)
        layout.encoder.push_back(width_of(parameters, at("encoder.", i, ".conv1")));
    layout.decoder.push_back(layout.encoder.back());
    for (int i = 0; i < layout.ups; ++i)
        layout.decoder.push_back(width_of(parameters, at("decoder.", i, ".conv1")));
    layout.classes = width_of(parameters, "out_mask_conv");
    return layout;
}

// The residual sum of a block: its last convolution's rows get the same rows of `add` (and of `also`).
ConvCall adding(const FeatureMap& add, const FeatureMap* also = nullptr)
{
    ConvCall call;
    call.finish_row = [&add, also](int channel, int row, float* values) {
        const float* a = add.plane(channel) + std::size_t(row) * add.width;
        for (int x = 0; x < add.width; ++x)
            values[x] += a[x];
        if (also) {
            const float* b = also->plane(channel) + std::size_t(row) * also->width;
            for (int x = 0; x < also->width; ++x)
                values[x] += b[x];
        }
    };
    return call;
}

} // namespace

ParameterSchema ParseNetwork::schema_for(const ParameterSet& parameters)
{
    const Layout layout = layout_of(parameters);
    ParameterSchema schema;
    ReflectConv::expect(schema, parameters, "encoder.0", layout.encoder[0], 3, After::bias);
    for (int i = 1; i <= layout.downs; ++i) {
        const std::int64_t in = layout.encoder[i - 1], out = layout.encoder[i];
        ReflectConv::expect(schema, parameters, at("encoder.", i, ".shortcut_func"), out, in, After::bias);
        ReflectConv::expect(schema, parameters, at("encoder.", i, ".conv1"), out, in, After::batch_norm);
        ReflectConv::expect(schema, parameters, at("encoder.", i, ".conv2"), out, out, After::batch_norm);
    }
    const std::int64_t body = layout.encoder.back();
    for (int i = 0; i < layout.bodies; ++i) {
        ReflectConv::expect(schema, parameters, at("body.", i, ".conv1"), body, body, After::batch_norm);
        ReflectConv::expect(schema, parameters, at("body.", i, ".conv2"), body, body, After::batch_norm);
    }
    for (int i = 0; i < layout.ups; ++i) {
        const std::int64_t in = layout.decoder[i], out = layout.decoder[i + 1];
        ReflectConv::expect(schema, parameters, at("decoder.", i, ".shortcut_func"), out, in, After::bias);
        ReflectConv::expect(schema, parameters, at("decoder.", i, ".conv1"), out, in, After::batch_norm);
        ReflectConv::expect(schema, parameters, at("decoder.", i, ".conv2"), out, out, After::batch_norm);
    }
    ReflectConv::expect(schema, parameters, "out_img_conv", 3, layout.decoder.back(), After::bias);
    ReflectConv::expect(schema, parameters, "out_mask_conv", layout.classes, layout.decoder.back(),
                        After::bias);
    return schema;
}

ParseNetwork::ParseNetwork(ParameterSet parameters)
{
    schema_for(parameters).check(parameters);
    const Layout layout = layout_of(parameters);
    if (layout.downs != layout.ups)
        throw std::runtime_error("the parsing network has " + std::to_string(layout.downs) +
                                 " down blocks but " + std::to_string(layout.ups) + " up blocks");
    if (layout.classes < 1 || layout.classes > 256)
        throw std::runtime_error("the parsing network has " + std::to_string(layout.classes) + " classes");

    first_ = ReflectConv::take(parameters, "encoder.0", After::bias, 1);
    const auto block = [&](const std::string& prefix, int stride, bool with_shortcut) {
        Block b;
        if (with_shortcut)
            b.shortcut = ReflectConv::take(parameters, prefix + ".shortcut_func", After::bias, stride);
        b.conv1 = ReflectConv::take(parameters, prefix + ".conv1", After::batch_norm, 1, kSlope);
        b.conv2 = ReflectConv::take(parameters, prefix + ".conv2", After::batch_norm, stride);
        return b;
    };
    for (int i = 1; i <= layout.downs; ++i)
        down_.push_back(block(at("encoder.", i), 2, true));
    for (int i = 0; i < layout.bodies; ++i)
        body_.push_back(block(at("body.", i), 1, false));
    for (int i = 0; i < layout.ups; ++i) {
        const std::string prefix = at("decoder.", i);
        Block b;
        b.conv1 = ReflectConv::take_pair(parameters, prefix + ".conv1", After::batch_norm, kSlope,
                                         prefix + ".shortcut_func", After::bias);
        b.conv2 = ReflectConv::take(parameters, prefix + ".conv2", After::batch_norm, 1);
        up_.push_back(std::move(b));
    }
    head_ = ReflectConv::take(parameters, "out_mask_conv", After::bias, 1);
}

FeatureMap ParseNetwork::bordered_logits(ExecutionContext& context, const FeatureMap& face,
                                         const Cancellation& cancel) const
{
    // The smallest map keeps at least 2 x 2 pixels, the least a mirrored border needs.
    const int unit = 1 << down_.size();
    if (face.channels != 3 || face.height % unit != 0 || face.width % unit != 0 || face.height < 2 * unit ||
        face.width < 2 * unit)
        throw std::invalid_argument(
            "the parsing network needs a 3-channel face whose sides are multiples of " +
            std::to_string(unit) + ", at least " + std::to_string(2 * unit));
    cancel.check();
    FeatureMap x = first_.forward(context, reflection_padded(context, face));
    for (const Block& block : down_) {
        cancel.check();
        const FeatureMap shortcut = block.shortcut.forward(context, x);
        const FeatureMap inner = block.conv1.forward(context, x);
        x = block.conv2.forward(context, inner, adding(shortcut));
    }

    const FeatureMap features = x;
    for (std::size_t i = 0; i < body_.size(); ++i) {
        cancel.check();
        const FeatureMap inner = body_[i].conv1.forward(context, x);
        // The last block's sum also closes the skip around the whole body.
        const bool last = i + 1 == body_.size();
        x = body_[i].conv2.forward(context, inner, adding(x, last ? &features : nullptr));
    }

    for (const Block& block : up_) {
        cancel.check();
        FeatureMap enlarged = reflection_padded_nearest2(context, x);
        x = FeatureMap();
        const auto [inner, shortcut] = block.conv1.forward_pair(context, std::move(enlarged));
        x = block.conv2.forward(context, inner, adding(shortcut));
    }
    cancel.check();
    return head_.forward(context, x);
}

FeatureMap ParseNetwork::logits(ExecutionContext& context, const FeatureMap& face,
                                const Cancellation& cancel) const
{
    return reflection_interior(context, bordered_logits(context, face, cancel));
}

std::vector<std::uint8_t> ParseNetwork::classes(ExecutionContext& context, const FeatureMap& face,
                                                const Cancellation& cancel) const
{
    const FeatureMap logits = bordered_logits(context, face, cancel);
    const int height = logits.height - 2, width = logits.width - 2;
    std::vector<std::uint8_t> classes(std::size_t(height) * width, 0);
    std::vector<float> best(static_cast<std::size_t>(width));
    for (int y = 0; y < height; ++y) {
        std::uint8_t* out = classes.data() + std::size_t(y) * width;
        const std::size_t row = std::size_t(y + 1) * logits.width + 1;
        std::copy_n(logits.plane(0) + row, width, best.begin());
        for (int c = 1; c < logits.channels; ++c) {
            const float* values = logits.plane(c) + row;
            for (int x = 0; x < width; ++x)
                if (values[x] > best[x]) {
                    best[x] = values[x];
                    out[x] = std::uint8_t(c);
                }
        }
    }
    return classes;
}
