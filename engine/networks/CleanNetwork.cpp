#include "networks/CleanNetwork.h"

#include "nn/NormalNoise.h"
#include "nn/RowBuffer.h"
#include "runtime/ExecutionContext.h"
#include "runtime/ScratchArena.h"
#include "tensor/ParameterSchema.h"
#include "tensor/ParameterSet.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

constexpr int kStyleMlpLayers = 8;
const std::string kDecoder = "stylegan_decoder.";
// Faces of 4 << levels pixels a side: 7 levels for the real 512, 12 for more than any face needs. Bounded
// before the count is used in a shift.
constexpr int kMaxLevels = 12;
// Levels from this side up run their decoder layers in bands of rows: their maps are the largest, and at
// these sizes the whole maps' convolutions take the Winograd method too, whose bands give the same values.
constexpr int kRowBandSide = 256;
// Rows per band, a whole number of tile rows: each band costs every layer a parallel section of its own.
// Measured side by side on two threads: 16 rows 15 % slower than whole maps, 32 rows within the noise;
// 64 rows make these levels the peak again.
constexpr int kRowBandRows = 32;
// A style layer's transformed kernel is made for a part of its outputs at a time beyond this size.
constexpr std::size_t kWeightsPartBytes = std::size_t(12) << 20;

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
        features = up_[std::size_t(i)].forward(context, std::move(features));
        const bool last = i + 1 == levels_;
        if (features.height >= kRowBandSide) {
            if (last) {
                decode_in_rows(context, i, features, x, rgb, latents, noise.get(), cancel);
                context.recycle_feature_map(std::move(features));
            } else {
                decode_in_place(context, i, features, x, rgb, latents, noise.get(), cancel);
            }
            continue;
        }
        // The style layer before its condition: its input goes before scale and shift come.
        cancel.check();
        const StyleLayer& even = styles_[std::size_t(2 * i)];
        context.replace_feature_map(x, style_forward(context, even, x, latent(2 * i + 1), noise.get()));
        cancel.check();
        FeatureMap scale = scale_[std::size_t(i)].forward(context, features);
        cancel.check();
        FeatureMap shift = shift_[std::size_t(i)].forward(context, features);
        if (last)
            context.recycle_feature_map(std::move(features));
        even.apply(context, {&scale, &shift}, x.height, x);
        context.recycle_feature_map(std::move(scale));
        context.recycle_feature_map(std::move(shift));
        cancel.check();
        context.replace_feature_map(
            x, style_forward(context, styles_[std::size_t(2 * i + 1)], x, latent(2 * i + 2), noise.get()));
        cancel.check();
        context.replace_feature_map(rgb, rgbs_[std::size_t(i)].forward(context, x, latent(2 * i + 3), &rgb));
    }
    return rgb;
}

FeatureMap CleanNetwork::style_forward(ExecutionContext& context, const StyleLayer& layer,
                                       const FeatureMap& input, const float* latent, NormalNoise* noise) const
{
    const Conv2d& conv = layer.conv().conv();
    const int height = layer.conv().upsamples() ? 2 * input.height : input.height;
    const int width = layer.conv().upsamples() ? 2 * input.width : input.width;
    const std::size_t whole_bytes = sizeof(float) * conv.winograd_weights_size();
    if (conv.chosen_method(height, width) != ConvMethod::winograd || whole_bytes <= kWeightsPartBytes)
        return layer.forward(context, input, latent, noise);
    // Parts of whole blocks of 8 output channels, as the transformed kernel stores them.
    const int parts = int((whole_bytes + kWeightsPartBytes - 1) / kWeightsPartBytes);
    const int out = layer.out_channels();
    const int per_part = (out + 8 * parts - 1) / (8 * parts) * 8;
    const StyleLayer::Prepared prepared = layer.prepare(context, latent, noise, height, width);
    FeatureMap output = context.make_feature_map_for_overwrite(out, height, width);
    ScratchArena::Lease lease = context.scratch_lease();
    float* const u = lease.floats(conv.winograd_weights_size(per_part));
    RowWindow window;
    window.input_rows = window.input_height = input.height;
    window.output_rows = height;
    for (int first = 0; first < out; first += per_part) {
        window.output_channel_first = first;
        window.output_channels = std::min(per_part, out - first);
        conv.transform_winograd_weights(context, u, first, window.output_channels);
        layer.forward_rows(context, input, prepared, {}, u, window, output);
    }
    return output;
}

// A level's scale and shift, band of rows by band of rows: each branch's hidden layer a tile row ahead of
// its second convolution, which reads one row more than its band on either side.
class CleanNetwork::ConditionRows
{
public:
    ConditionRows(ExecutionContext& context, const Condition& scale, const Condition& shift,
                  const FeatureMap& features, int band_rows)
        : context_(context), scale_(scale), shift_(shift), features_(features),
          weights_lease_(context.scratch_lease()),
          hidden_{RowBuffer(context, features.channels, band_rows + 8, features.width, features.height),
                  RowBuffer(context, features.channels, band_rows + 8, features.width, features.height)},
          bands_{context.make_feature_map_for_overwrite(features.channels, band_rows + 4, features.width),
                 context.make_feature_map_for_overwrite(features.channels, band_rows + 4, features.width)}
    {
        // Every kernel transformed once for all the bands.
        const Conv2d* const convs[] = {&scale.first, &shift.first, &scale.second, &shift.second};
        std::size_t offsets[std::size(convs) + 1] = {};
        for (std::size_t k = 0; k < std::size(convs); ++k)
            offsets[k + 1] = offsets[k] + ScratchArena::padded(convs[k]->winograd_weights_size());
        float* const weights = weights_lease_.floats(offsets[std::size(convs)]);
        for (std::size_t k = 0; k < std::size(convs); ++k) {
            weights_[k] = weights + offsets[k];
            convs[k]->transform_winograd_weights(context, weights_[k]);
        }
    }
    ~ConditionRows()
    {
        for (FeatureMap& band : bands_)
            context_.recycle_feature_map(std::move(band));
    }
    ConditionRows(const ConditionRows&) = delete;
    ConditionRows& operator=(const ConditionRows&) = delete;

    // Scale and shift for the rows from the last band's end to `end` (on the grid of 4 or the map's end),
    // at the top of the bands condition() names.
    void advance(int end)
    {
        const int height = features_.height;
        RowWindow whole;
        whole.input_rows = whole.input_height = height;
        ConvCall activated;
        activated.leaky_relu = 0.2f;
        // The two branches side by side, each on a worker of its own: half the parallel sections, of two
        // items alike.
        const auto branches = [this](const std::function<void(int branch)>& run) {
            context_.for_each(
                2, [](int) {}, [&run](int branch, int) { run(branch); });
        };
        branches([&](int k) {
            RowBuffer& hidden = hidden_[k];
            ConvCall call = activated;
            call.winograd_weights = weights_[k];
            const int count = std::min(height, end + 4) - hidden.end();
            (k == 0 ? scale_ : shift_)
                .first.forward_rows(context_, features_, call, hidden.next(whole, count), hidden.map());
            hidden.made(count);
        });
        branches([&](int k) {
            RowBuffer& hidden = hidden_[k];
            RowWindow window = hidden.as_input();
            window.output_first = end_;
            window.output_rows = end - end_;
            ConvCall call;
            call.winograd_weights = weights_[2 + k];
            (k == 0 ? scale_ : shift_).second.forward_rows(context_, hidden.map(), call, window, bands_[k]);
            hidden.drop_before(end - 1);
        });
        first_ = end_;
        end_ = end;
    }

    // The band's rows: [first_row, end()).
    FeatureCondition condition() const { return {&bands_[0], &bands_[1], first_}; }
    int first() const { return first_; }
    int end() const { return end_; }

private:
    ExecutionContext& context_;
    const Condition &scale_, &shift_;
    const FeatureMap& features_;
    ScratchArena::Lease weights_lease_;
    float* weights_[4] = {};
    RowBuffer hidden_[2];
    FeatureMap bands_[2];
    int first_ = 0, end_ = 0;
};

void CleanNetwork::decode_in_rows(ExecutionContext& context, int level, const FeatureMap& features,
                                  const FeatureMap& x, FeatureMap& rgb, const std::vector<float>& latents,
                                  NormalNoise* noise, const Cancellation& cancel) const
{
    const auto latent = [&](int index) { return latents.data() + std::size_t(index) * style_features_; };
    const StyleLayer& even = styles_[std::size_t(2 * level)];
    const StyleLayer& odd = styles_[std::size_t(2 * level + 1)];
    const ToRgb& to_rgb = rgbs_[std::size_t(level)];
    const int height = features.height, width = features.width;
    // The noise is drawn layer after layer, as on whole maps.
    const StyleLayer::Prepared even_prepared =
        even.prepare(context, latent(2 * level + 1), noise, height, width);
    const StyleLayer::Prepared odd_prepared =
        odd.prepare(context, latent(2 * level + 2), noise, height, width);
    const ModulatedConv::Modulation rgb_modulation = to_rgb.modulation(context, latent(2 * level + 3));

    const int band_rows = kRowBandRows;
    ConditionRows conditions(context, scale_[std::size_t(level)], shift_[std::size_t(level)], features,
                             band_rows);
    ScratchArena::Lease weights_lease = context.scratch_lease();
    const std::size_t even_weights = ScratchArena::padded(even.conv().conv().winograd_weights_size());
    float* const weights = weights_lease.floats(even_weights + odd.conv().conv().winograd_weights_size());
    even.conv().conv().transform_winograd_weights(context, weights);
    odd.conv().conv().transform_winograd_weights(context, weights + even_weights);

    // Each layer runs a tile row (4 rows) ahead of the layer that reads it, which needs one row more
    // than its own band on either side: a band's input is the band before's last rows and its own.
    RowBuffer styled(context, even.out_channels(), band_rows + 8, width, height);
    FeatureMap output_band = context.make_feature_map_for_overwrite(odd.out_channels(), band_rows, width);
    FeatureMap next_rgb = context.make_feature_map_for_overwrite(3, height, width);
    RowWindow whole_x;
    whole_x.input_rows = whole_x.input_height = x.height;
    for (int output_begin = 0; output_begin < height;) {
        cancel.check();
        const int output_end = std::min(height, output_begin + band_rows);
        conditions.advance(std::min(height, output_end + 4));
        const int styled_rows = conditions.end() - conditions.first();
        even.forward_rows(context, x, even_prepared, conditions.condition(), weights,
                          styled.next(whole_x, styled_rows), styled.map());
        styled.made(styled_rows);

        RowWindow window = styled.as_input();
        window.output_first = output_begin;
        window.output_rows = output_end - output_begin;
        odd.forward_rows(context, styled.map(), odd_prepared, {}, weights + even_weights, window,
                         output_band);
        styled.drop_before(output_end - 1);
        if (output_end - output_begin == band_rows) {
            to_rgb.forward_rows(context, output_band, output_begin, rgb_modulation, &rgb, next_rgb);
        } else {
            // A last, shorter band: its rows in a map of their own size.
            FeatureMap rows = context.make_feature_map_for_overwrite(output_band.channels,
                                                                     output_end - output_begin, width);
            for (int c = 0; c < rows.channels; ++c)
                std::copy(output_band.plane(c), output_band.plane(c) + rows.plane_size(), rows.plane(c));
            to_rgb.forward_rows(context, rows, output_begin, rgb_modulation, &rgb, next_rgb);
            context.recycle_feature_map(std::move(rows));
        }
        output_begin = output_end;
    }
    context.recycle_feature_map(std::move(output_band));
    context.replace_feature_map(rgb, std::move(next_rgb));
}

void CleanNetwork::decode_in_place(ExecutionContext& context, int level, const FeatureMap& features,
                                   FeatureMap& x, FeatureMap& rgb, const std::vector<float>& latents,
                                   NormalNoise* noise, const Cancellation& cancel) const
{
    const auto latent = [&](int index) { return latents.data() + std::size_t(index) * style_features_; };
    const StyleLayer& even = styles_[std::size_t(2 * level)];
    const StyleLayer& odd = styles_[std::size_t(2 * level + 1)];
    const int band_rows = kRowBandRows;
    cancel.check();
    context.replace_feature_map(x, style_forward(context, even, x, latent(2 * level + 1), noise));
    {
        ConditionRows conditions(context, scale_[std::size_t(level)], shift_[std::size_t(level)], features,
                                 band_rows);
        while (conditions.end() < x.height) {
            cancel.check();
            conditions.advance(std::min(x.height, conditions.end() + band_rows));
            even.apply(context, conditions.condition(), conditions.end() - conditions.first(), x);
        }
    }

    // Each band's rows go over the input's once the next band no longer reads them: all but its last, which
    // waits for the band after.
    cancel.check();
    const StyleLayer::Prepared prepared =
        odd.prepare(context, latent(2 * level + 2), noise, x.height, x.width);
    ScratchArena::Lease weights_lease = context.scratch_lease();
    float* const weights = weights_lease.floats(odd.conv().conv().winograd_weights_size());
    odd.conv().conv().transform_winograd_weights(context, weights);
    if (odd.conv().in_channels() != x.channels || odd.out_channels() != x.channels)
        throw std::logic_error("a style layer written over its input keeps the channel count");
    FeatureMap band = context.make_feature_map_for_overwrite(x.channels, band_rows, x.width);
    std::vector<float> waiting(std::size_t(x.channels) * x.width);
    RowWindow whole;
    whole.input_rows = whole.input_height = x.height;
    const std::size_t row_bytes = sizeof(float) * std::size_t(x.width);
    for (int begin = 0; begin < x.height;) {
        cancel.check();
        const int end = std::min(x.height, begin + band_rows);
        RowWindow window = whole;
        window.output_first = begin;
        window.output_rows = end - begin;
        odd.forward_rows(context, x, prepared, {}, weights, window, band);
        const int kept = end - begin - (end < x.height ? 1 : 0);
        for (int c = 0; c < x.channels; ++c) {
            float* plane = x.plane(c);
            if (begin > 0)
                std::memcpy(plane + std::size_t(begin - 1) * x.width,
                            waiting.data() + std::size_t(c) * x.width, row_bytes);
            std::memcpy(plane + std::size_t(begin) * x.width, band.plane(c), kept * row_bytes);
            if (kept < end - begin)
                std::memcpy(waiting.data() + std::size_t(c) * x.width,
                            band.plane(c) + std::size_t(kept) * x.width, row_bytes);
        }
        begin = end;
    }
    context.recycle_feature_map(std::move(band));
    cancel.check();
    context.replace_feature_map(rgb,
                                rgbs_[std::size_t(level)].forward(context, x, latent(2 * level + 3), &rgb));
}
