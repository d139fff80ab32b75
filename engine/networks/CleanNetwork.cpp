#include "networks/CleanNetwork.h"

#include "nn/NormalNoise.h"
#include "runtime/ExecutionContext.h"
#include "runtime/ScratchArena.h"
#include "tensor/ParameterSchema.h"
#include "tensor/ParameterSet.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace {

constexpr int kStyleMlpLayers = 8;
const std::string kDecoder = "stylegan_decoder.";
// Faces of 4 << levels pixels a side: 7 levels for the real 512, 12 for more than any face needs. Bounded
// before the count is used in a shift.
constexpr int kMaxLevels = 12;

// A size read off one parameter's shape; 0 when it is absent or too small, so the schema check then
// reports that very parameter.
std::int64_t dimension(const ParameterSet& parameters, const std::string& name, std::size_t axis)
{
    if (!parameters.contains(name))
        return 0;
    const std::vector<std::int64_t>& shape = parameters.at(name).shape;
    return axis < shape.size() ? shape[axis] : 0;
}

// Levels are the encoder's down blocks: the highest index any conv_body_down.<i>. parameter has, plus one,
// so that a block missing a parameter is reported as such rather than read as a shorter network.
int level_count(const ParameterSet& parameters, std::string* last_level_parameter = nullptr)
{
    const std::string prefix = "conv_body_down.";
    int levels = 0;
    for (const Parameter& p : parameters.in_order()) {
        if (p.name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::size_t dot = p.name.find('.', prefix.size());
        const std::string index = p.name.substr(prefix.size(), dot - prefix.size());
        if (index.empty() || index.size() > 2 || index.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const int level = std::stoi(index) + 1;
        if (level > kMaxLevels)
            throw std::runtime_error("the parameter \"" + p.name + "\" makes " + std::to_string(level) +
                                     " levels, more than the " + std::to_string(kMaxLevels) +
                                     " of a network for any face size");
        if (level > levels && last_level_parameter)
            *last_level_parameter = p.name;
        levels = std::max(levels, level);
    }
    // Even a file without any: the schema then names the first block parameter it lacks.
    return std::max(levels, 1);
}

std::string at(const std::string& prefix, int index, const std::string& rest)
{
    return prefix + std::to_string(index) + rest;
}

void expect_modulated(ParameterSchema& schema, const std::string& name, std::int64_t out, std::int64_t in,
                      std::int64_t kernel, std::int64_t style_features)
{
    schema.expect(name + ".modulated_conv.weight", {1, out, in, kernel, kernel});
    schema.expect(name + ".modulated_conv.modulation.weight", {in, style_features});
    schema.expect(name + ".modulated_conv.modulation.bias", {in});
}

} // namespace

ParameterSchema CleanNetwork::schema_for(const ParameterSet& parameters)
{
    const int levels = level_count(parameters);
    // Encoder widths by level, from the face's resolution (0) down to 4 x 4 (levels); the decoder is twice
    // as wide at each resolution.
    std::vector<std::int64_t> encoder(std::size_t(levels) + 1);
    encoder[0] = dimension(parameters, "conv_body_first.weight", 0);
    for (int i = 0; i < levels; ++i)
        encoder[i + 1] = dimension(parameters, at("conv_body_down.", i, ".conv2.weight"), 0);
    const auto decoder = [&encoder](int level) { return 2 * encoder[level]; };
    const std::int64_t latents = 2 * std::int64_t(levels) + 2;
    const std::int64_t style_features = dimension(parameters, "final_linear.weight", 0) / latents;

    ParameterSchema schema;
    Conv2d::expect(schema, "conv_body_first", encoder[0], 3, 1);
    for (int i = 0; i < levels; ++i) {
        const std::string block = at("conv_body_down.", i, "");
        Conv2d::expect(schema, block + ".conv1", encoder[i], encoder[i], 3);
        Conv2d::expect(schema, block + ".conv2", encoder[i + 1], encoder[i], 3);
        Conv2d::expect(schema, block + ".skip", encoder[i + 1], encoder[i], 1, false);
    }
    Conv2d::expect(schema, "final_conv", encoder[levels], encoder[levels], 3);
    for (int i = 0; i < levels; ++i) {
        const std::string block = at("conv_body_up.", i, "");
        const int from = levels - i, to = levels - i - 1;
        Conv2d::expect(schema, block + ".conv1", encoder[from], encoder[from], 3);
        Conv2d::expect(schema, block + ".conv2", encoder[to], encoder[from], 3);
        Conv2d::expect(schema, block + ".skip", encoder[to], encoder[from], 1, false);
    }
    for (int i = 0; i < levels; ++i)
        Conv2d::expect(schema, at("toRGB.", i, ""), 3, encoder[levels - i - 1], 1);
    schema.expect("final_linear.weight", {latents * style_features, encoder[levels] * 16});
    schema.expect("final_linear.bias", {latents * style_features});
    for (int k = 0; k < kStyleMlpLayers; ++k) {
        schema.expect(at(kDecoder + "style_mlp.", 2 * k + 1, ".weight"), {style_features, style_features});
        schema.expect(at(kDecoder + "style_mlp.", 2 * k + 1, ".bias"), {style_features});
    }
    schema.expect(kDecoder + "constant_input.weight", {1, decoder(levels), 4, 4});
    schema.expect(kDecoder + "style_conv1.weight", {1});
    schema.expect(kDecoder + "style_conv1.bias", {1, decoder(levels), 1, 1});
    expect_modulated(schema, kDecoder + "style_conv1", decoder(levels), decoder(levels), 3, style_features);
    schema.expect(kDecoder + "to_rgb1.bias", {1, 3, 1, 1});
    expect_modulated(schema, kDecoder + "to_rgb1", 3, decoder(levels), 1, style_features);
    for (int n = 0; n < 2 * levels; ++n) {
        const std::string layer = at(kDecoder + "style_convs.", n, "");
        const int to = levels - n / 2 - 1, from = n % 2 == 0 ? to + 1 : to;
        schema.expect(layer + ".weight", {1});
        schema.expect(layer + ".bias", {1, decoder(to), 1, 1});
        expect_modulated(schema, layer, decoder(to), decoder(from), 3, style_features);
    }
    for (int j = 0; j < levels; ++j) {
        const std::string layer = at(kDecoder + "to_rgbs.", j, "");
        schema.expect(layer + ".bias", {1, 3, 1, 1});
        expect_modulated(schema, layer, 3, decoder(levels - j - 1), 1, style_features);
    }
    schema.expect(kDecoder + "noises.noise0", {1, 1, 4, 4});
    for (int n = 1; n <= 2 * levels; ++n) {
        const std::int64_t side = std::int64_t(4) << ((n + 1) / 2);
        schema.expect(at(kDecoder + "noises.noise", n, ""), {1, 1, side, side});
    }
    for (const char* branch : {"condition_scale.", "condition_shift."})
        for (int j = 0; j < levels; ++j) {
            const std::int64_t width = encoder[levels - j - 1];
            Conv2d::expect(schema, at(branch, j, ".0"), width, width, 3);
            Conv2d::expect(schema, at(branch, j, ".2"), width, width, 3);
        }
    return schema;
}

CleanNetwork::CleanNetwork(ParameterSet parameters, const FaceNetworkOptions& options) : options_(options)
{
    std::string last_level;
    levels_ = level_count(parameters, &last_level);
    // The level count fixes the face size: say so before the shapes, which all follow from it.
    if (face_size() != options.face_size && !last_level.empty())
        throw std::runtime_error("the parameter \"" + last_level + "\" is of the last of " +
                                 std::to_string(levels_) + " levels, a network for faces of " +
                                 std::to_string(face_size()) + " x " + std::to_string(face_size()) +
                                 ", not " + std::to_string(options.face_size) + " x " +
                                 std::to_string(options.face_size));
    schema_for(parameters).check(parameters);
    check_costs(parameters);
    check_finite(parameters);

    body_first_ = Conv2d::take_same(parameters, "conv_body_first");
    for (int i = 0; i < levels_; ++i)
        down_.push_back(
            ResampleBlock::take(parameters, at("conv_body_down.", i, ""), ResampleBlock::Direction::down));
    final_conv_ = Conv2d::take_same(parameters, "final_conv");
    final_linear_ = Linear::take(parameters, "final_linear");
    for (int i = 0; i < levels_; ++i) {
        up_.push_back(
            ResampleBlock::take(parameters, at("conv_body_up.", i, ""), ResampleBlock::Direction::up));
        scale_.push_back({Conv2d::take_same(parameters, at("condition_scale.", i, ".0")),
                          Conv2d::take_same(parameters, at("condition_scale.", i, ".2"))});
        shift_.push_back({Conv2d::take_same(parameters, at("condition_shift.", i, ".0")),
                          Conv2d::take_same(parameters, at("condition_shift.", i, ".2"))});
    }

    const Parameter& constant = parameters.at(kDecoder + "constant_input.weight");
    constant_ = FeatureMap(int(constant.shape[1]), int(constant.shape[2]), int(constant.shape[3]));
    const std::vector<float> constant_values = parameters.take_values(kDecoder + "constant_input.weight");
    constant_.data.assign(constant_values.begin(), constant_values.end());
    style_first_ = StyleLayer::take(parameters, kDecoder + "style_conv1", false);
    rgb_first_ = ToRgb::take(parameters, kDecoder + "to_rgb1");
    for (int n = 0; n < 2 * levels_; ++n)
        styles_.push_back(StyleLayer::take(parameters, at(kDecoder + "style_convs.", n, ""), n % 2 == 0));
    for (int j = 0; j < levels_; ++j)
        rgbs_.push_back(ToRgb::take(parameters, at(kDecoder + "to_rgbs.", j, "")));
    style_features_ = final_linear_.out_features() / (2 * levels_ + 2);
    // What is left in `parameters` (toRGB.*, the style MLP, the stored noises) goes with it.
}

void CleanNetwork::check_costs(const ParameterSet& parameters) const
{
    // Level l runs at face_size >> l: the encoder's maps there, the decoder's (twice as wide), and the way
    // up's enlargement of the level below before its second convolution.
    for (int l = 0; l <= levels_; ++l) {
        const std::string width_name =
            l == 0 ? "conv_body_first.weight" : at("conv_body_down.", l - 1, ".conv2.weight");
        const std::int64_t width = dimension(parameters, width_name, 0);
        const std::int64_t side = face_size() >> l;
        FaceNetworkLimits::check_map(width_name, 2 * width, side);
        if (l > 0)
            FaceNetworkLimits::check_map(width_name, width, 2 * side);
    }
}

FeatureMap CleanNetwork::Condition::forward(ExecutionContext& context, const FeatureMap& features) const
{
    ConvCall activated;
    activated.leaky_relu = 0.2f;
    FeatureMap hidden = first.forward(context, features, activated);
    FeatureMap output = second.forward(context, hidden);
    context.recycle_feature_map(std::move(hidden));
    return output;
}

FeatureMap CleanNetwork::restore(ExecutionContext& context, const FeatureMap& face,
                                 const Cancellation& cancel) const
{
    if (face.channels != 3 || face.height != face_size() || face.width != face_size())
        throw std::invalid_argument("the clean network restores 3 x " + std::to_string(face_size()) + " x " +
                                    std::to_string(face_size()) + " faces");
    std::unique_ptr<NormalNoise> noise;
    if (options_.noise)
        noise = std::make_unique<NormalNoise>(NormalNoise::seed_for(face));

    ConvCall activated;
    activated.leaky_relu = 0.2f;
    cancel.check();
    // Encoder: every block's output is kept for the way up, the 4 x 4 one last.
    FeatureMap first = body_first_.forward(context, face, activated);
    std::vector<FeatureMap> skips;
    skips.reserve(down_.size());
    for (const ResampleBlock& block : down_) {
        cancel.check();
        FeatureMap next = block.forward(context, skips.empty() ? first : skips.back());
        skips.push_back(std::move(next));
        context.recycle_feature_map(std::move(first));
    }
    cancel.check();
    FeatureMap features = final_conv_.forward(context, skips.back(), activated);
    const std::vector<float> latents = final_linear_.forward(context, features.data.data());
    const auto latent = [&](int index) { return latents.data() + std::size_t(index) * style_features_; };

    cancel.check();
    FeatureMap x = style_first_.forward(context, constant_, latent(0), noise.get());
    FeatureMap rgb = rgb_first_.forward(context, x, latent(1), nullptr);
    // Each level of the way up feeds the decoder level of its resolution at once, so only one level's
    // scale and shift are ever held; every map goes as soon as nothing needs it.
    for (int i = 0; i < levels_; ++i) {
        cancel.check();
        FeatureMap& skip = skips[std::size_t(levels_ - 1 - i)];
        for (std::size_t k = 0; k < features.data.size(); ++k)
            features.data[k] += skip.data[k];
        context.recycle_feature_map(std::move(skip));
        context.replace_feature_map(features, up_[std::size_t(i)].forward(context, features));
        cancel.check();
        FeatureMap scale = scale_[std::size_t(i)].forward(context, features);
        cancel.check();
        FeatureMap shift = shift_[std::size_t(i)].forward(context, features);
        if (i + 1 == levels_)
            context.recycle_feature_map(std::move(features));
        cancel.check();
        context.replace_feature_map(x, styles_[std::size_t(2 * i)].forward(context, x, latent(2 * i + 1),
                                                                           noise.get(), {&scale, &shift}));
        context.recycle_feature_map(std::move(scale));
        context.recycle_feature_map(std::move(shift));
        cancel.check();
        context.replace_feature_map(
            x, styles_[std::size_t(2 * i + 1)].forward(context, x, latent(2 * i + 2), noise.get()));
        cancel.check();
        context.replace_feature_map(rgb, rgbs_[std::size_t(i)].forward(context, x, latent(2 * i + 3), &rgb));
    }
    return rgb;
}
