#include "networks/RestoreFormerNetwork.h"

#include "nn/Resample.h"
#include "runtime/ExecutionContext.h"
#include "runtime/ScratchArena.h"
#include "tensor/ParameterSchema.h"
#include "tensor/ParameterSet.h"

#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

// The sizes the checkpoint decides; everything else about the network follows from them.
struct Layout
{
    int base = 0;                    // encoder.conv_in's output width
    std::vector<int> encoder_widths; // per level, from the first (full resolution) to the last
    std::vector<int> decoder_widths; // per level, same order
    int encoder_blocks = 0;
    int decoder_blocks = 0;
    bool lowest_level_attends = false;
    int latent = 0; // encoder.conv_out's output width
    int codebook_entries = 0;
    int code_size = 0;
    int decoder_mid = 0; // decoder.conv_in's output width

    int levels() const { return int(encoder_widths.size()); }
};

std::string encoder_level(int level)
{
    return "encoder.down." + std::to_string(level);
}
std::string decoder_level(int level)
{
    return "decoder.up." + std::to_string(level);
}
std::string block(const std::string& level, int index)
{
    return level + ".block." + std::to_string(index);
}
std::string attention(const std::string& level, int index)
{
    return level + ".attn." + std::to_string(index);
}

// One size off a parameter's shape, naming the parameter when it is absent or of another rank. Each size is
// read from the first parameter in the checkpoint's order that carries it, so that the schema blames the
// first one to disagree.
int size_of(const ParameterSet& parameters, const std::string& name, std::size_t rank, std::size_t axis)
{
    if (!parameters.contains(name))
        throw std::runtime_error("the weights lack the parameter \"" + name + "\"");
    const Parameter& parameter = parameters.at(name);
    if (parameter.shape.size() != rank || parameter.shape[axis] <= 0)
        throw std::runtime_error("the parameter \"" + name + "\" has the shape " +
                                 ParameterSchema::shape_text(parameter.shape) +
                                 ", not one the network can use");
    return int(parameter.shape[axis]);
}

int count_of(const ParameterSet& parameters, const std::string& before, const std::string& after)
{
    int count = 0;
    while (parameters.contains(before + std::to_string(count) + after))
        ++count;
    return count;
}

Layout read_layout(const ParameterSet& parameters)
{
    Layout layout;
    layout.base = size_of(parameters, "encoder.conv_in.weight", 4, 0);
    const int levels = count_of(parameters, "encoder.down.", ".block.0.conv1.weight");
    if (levels == 0)
        throw std::runtime_error("the weights lack the parameter \"encoder.down.0.block.0.conv1.weight\"");
    for (int l = 0; l < levels; ++l) {
        layout.encoder_widths.push_back(
            size_of(parameters, block(encoder_level(l), 0) + ".conv1.weight", 4, 0));
        layout.decoder_widths.push_back(
            size_of(parameters, block(decoder_level(l), 0) + ".conv1.weight", 4, 0));
    }
    layout.encoder_blocks = count_of(parameters, "encoder.down.0.block.", ".conv1.weight");
    layout.decoder_blocks = count_of(parameters, "decoder.up.0.block.", ".conv1.weight");
    layout.lowest_level_attends = parameters.contains(attention(encoder_level(levels - 1), 0) + ".q.weight");
    layout.latent = size_of(parameters, "encoder.conv_out.weight", 4, 0);
    layout.codebook_entries = size_of(parameters, "quantize.embedding.weight", 2, 0);
    layout.code_size = size_of(parameters, "quantize.embedding.weight", 2, 1);
    layout.decoder_mid = size_of(parameters, "decoder.conv_in.weight", 4, 0);
    return layout;
}

// What the shapes alone cannot say: group norms need widths they can split into groups, and attention with
// queries from the encoder needs the widths to agree.
void check_widths(const Layout& layout)
{
    const auto fail = [](const std::string& name, int width, const std::string& need) {
        throw std::runtime_error("the parameter \"" + name + "\" gives a width of " + std::to_string(width) +
                                 " where the network needs " + need);
    };
    const std::string groups = "a multiple of " + std::to_string(GroupNorm::kGroups);
    if (layout.base % GroupNorm::kGroups != 0)
        fail("encoder.conv_in.weight", layout.base, groups);
    for (int l = 0; l < layout.levels(); ++l) {
        if (layout.encoder_widths[l] % GroupNorm::kGroups != 0)
            fail(block(encoder_level(l), 0) + ".conv1.weight", layout.encoder_widths[l], groups);
        if (layout.decoder_widths[l] % GroupNorm::kGroups != 0)
            fail(block(decoder_level(l), 0) + ".conv1.weight", layout.decoder_widths[l], groups);
    }
    const int lowest = layout.encoder_widths.back();
    if (layout.decoder_mid != lowest)
        fail("decoder.conv_in.weight", layout.decoder_mid,
             "the encoder's last width, " + std::to_string(lowest));
    if (layout.lowest_level_attends && layout.decoder_widths.back() != lowest)
        fail(block(decoder_level(layout.levels() - 1), 0) + ".conv1.weight", layout.decoder_widths.back(),
             "the encoder's last width, " + std::to_string(lowest));
}

// What the layout costs on faces of `face_size`: the side of each level (the encoder halves it between
// levels), every map's width there, and the attention over the lowest level's positions.
void check_costs(const Layout& layout, int face_size)
{
    const int last = layout.levels() - 1;
    std::vector<std::int64_t> sides{face_size};
    for (int l = 1; l <= last; ++l)
        sides.push_back(sides.back() /
                        2); // pad one, 3 x 3 with stride 2: an even side halves, an odd one too
    if (sides.back() < 1)
        throw std::runtime_error("the parameter \"" + block(encoder_level(last), 0) +
                                 ".conv1.weight\" is of the " + "last of " + std::to_string(layout.levels()) +
                                 " levels, which halve a face of " + std::to_string(face_size) +
                                 " pixels to nothing");
    const std::int64_t positions = sides.back() * sides.back();
    if (positions > FaceNetworkLimits::max_attention_positions)
        throw std::runtime_error("the parameter \"encoder.mid.attn_1.q.weight\" is of an attention over " +
                                 std::to_string(sides.back()) + " x " + std::to_string(sides.back()) +
                                 " positions (" + std::to_string(layout.levels()) + " levels on a face of " +
                                 std::to_string(face_size) + "), where the real network attends to at most " +
                                 std::to_string(FaceNetworkLimits::max_attention_positions));
    FaceNetworkLimits::check_map("encoder.conv_in.weight", layout.base, sides[0]);
    for (int l = 0; l <= last; ++l) {
        FaceNetworkLimits::check_map(block(encoder_level(l), 0) + ".conv1.weight", layout.encoder_widths[l],
                                     sides[l]);
        FaceNetworkLimits::check_map(block(decoder_level(l), 0) + ".conv1.weight", layout.decoder_widths[l],
                                     sides[l]);
        // The way up enlarges the level above's maps to this level's side before its convolution.
        if (l < last)
            FaceNetworkLimits::check_map(block(decoder_level(l + 1), 0) + ".conv1.weight",
                                         layout.decoder_widths[l + 1], sides[l]);
    }
    FaceNetworkLimits::check_map("encoder.conv_out.weight", layout.latent, sides[last]);
    FaceNetworkLimits::check_map("quantize.embedding.weight", layout.code_size, sides[last]);
}

// Every parameter the layout implies, in the order the checkpoints hold them.
ParameterSchema schema_of(const Layout& layout)
{
    ParameterSchema schema;
    const int last = layout.levels() - 1;

    Conv2d::expect(schema, "encoder.conv_in", layout.base, 3, 3);
    int width = layout.base;
    for (int l = 0; l <= last; ++l) {
        const std::string level = encoder_level(l);
        for (int b = 0; b < layout.encoder_blocks; ++b) {
            ResidualBlock::expect(schema, block(level, b), width, layout.encoder_widths[l]);
            width = layout.encoder_widths[l];
        }
        if (l == last && layout.lowest_level_attends)
            for (int b = 0; b < layout.encoder_blocks; ++b)
                AttentionBlock::expect(schema, attention(level, b), width);
        if (l != last)
            Conv2d::expect(schema, level + ".downsample.conv", width, width, 3);
    }
    ResidualBlock::expect(schema, "encoder.mid.block_1", width, width);
    AttentionBlock::expect(schema, "encoder.mid.attn_1", width);
    ResidualBlock::expect(schema, "encoder.mid.block_2", width, width);
    GroupNorm::expect(schema, "encoder.norm_out", width);
    Conv2d::expect(schema, "encoder.conv_out", layout.latent, width, 3);

    Conv2d::expect(schema, "decoder.conv_in", layout.decoder_mid, layout.latent, 3);
    ResidualBlock::expect(schema, "decoder.mid.block_1", layout.decoder_mid, layout.decoder_mid);
    AttentionBlock::expect(schema, "decoder.mid.attn_1", layout.decoder_mid);
    ResidualBlock::expect(schema, "decoder.mid.block_2", layout.decoder_mid, layout.decoder_mid);
    for (int l = 0; l <= last; ++l) {
        const std::string level = decoder_level(l);
        int in = l == last ? layout.decoder_mid : layout.decoder_widths[l + 1];
        for (int b = 0; b < layout.decoder_blocks; ++b) {
            ResidualBlock::expect(schema, block(level, b), in, layout.decoder_widths[l]);
            in = layout.decoder_widths[l];
        }
        if (l == last && layout.lowest_level_attends)
            for (int b = 0; b < layout.decoder_blocks; ++b)
                AttentionBlock::expect(schema, attention(level, b), layout.decoder_widths[l]);
        if (l != 0)
            Conv2d::expect(schema, level + ".upsample.conv", layout.decoder_widths[l],
                           layout.decoder_widths[l], 3);
    }
    GroupNorm::expect(schema, "decoder.norm_out", layout.decoder_widths[0]);
    Conv2d::expect(schema, "decoder.conv_out", 3, layout.decoder_widths[0], 3);

    schema.expect("quantize.embedding.weight", {layout.codebook_entries, layout.code_size});
    Conv2d::expect(schema, "quant_conv", layout.code_size, layout.latent, 1);
    Conv2d::expect(schema, "post_quant_conv", layout.latent, layout.code_size, 1);

    return schema;
}

} // namespace

RestoreFormerNetwork::RestoreFormerNetwork(ParameterSet parameters, const FaceNetworkOptions& options)
    : face_size_(options.face_size)
{
    const Layout layout = read_layout(parameters);
    schema_of(layout).check(parameters);
    check_widths(layout);
    check_costs(layout, face_size_);
    check_finite(parameters);
    const int last = layout.levels() - 1;

    encoder_in_ = Conv2d::take_same(parameters, "encoder.conv_in");
    for (int l = 0; l <= last; ++l) {
        const std::string prefix = encoder_level(l);
        Level level;
        for (int b = 0; b < layout.encoder_blocks; ++b)
            level.blocks.push_back(ResidualBlock::take(parameters, block(prefix, b)));
        if (l == last && layout.lowest_level_attends)
            for (int b = 0; b < layout.encoder_blocks; ++b)
                level.attentions.push_back(AttentionBlock::take(parameters, attention(prefix, b)));
        if (l != last) {
            // One zero row below and one zero column to the right only, then stride 2.
            level.resample =
                Conv2d::take(parameters, prefix + ".downsample.conv", true, 2, Padding{0, 0, 1, 1});
            level.resamples = true;
        }
        encoder_levels_.push_back(std::move(level));
    }
    encoder_mid_block1_ = ResidualBlock::take(parameters, "encoder.mid.block_1");
    encoder_mid_attention_ = AttentionBlock::take(parameters, "encoder.mid.attn_1");
    encoder_mid_block2_ = ResidualBlock::take(parameters, "encoder.mid.block_2");
    encoder_norm_out_ = GroupNorm::take(parameters, "encoder.norm_out");
    encoder_out_ = Conv2d::take_same(parameters, "encoder.conv_out");

    quant_conv_ = Conv2d::take_same(parameters, "quant_conv");
    quantizer_ = VectorQuantizer::take(parameters, "quantize.embedding.weight");
    post_quant_conv_ = Conv2d::take_same(parameters, "post_quant_conv");

    decoder_in_ = Conv2d::take_same(parameters, "decoder.conv_in");
    decoder_mid_block1_ = ResidualBlock::take(parameters, "decoder.mid.block_1");
    decoder_mid_attention_ = AttentionBlock::take(parameters, "decoder.mid.attn_1");
    decoder_mid_block2_ = ResidualBlock::take(parameters, "decoder.mid.block_2");
    for (int l = 0; l <= last; ++l) {
        const std::string prefix = decoder_level(l);
        Level level;
        for (int b = 0; b < layout.decoder_blocks; ++b)
            level.blocks.push_back(ResidualBlock::take(parameters, block(prefix, b)));
        if (l == last && layout.lowest_level_attends)
            for (int b = 0; b < layout.decoder_blocks; ++b)
                level.attentions.push_back(AttentionBlock::take(parameters, attention(prefix, b)));
        if (l != 0) {
            level.resample = Conv2d::take_same(parameters, prefix + ".upsample.conv");
            level.resamples = true;
        }
        decoder_levels_.push_back(std::move(level));
    }
    decoder_norm_out_ = GroupNorm::take(parameters, "decoder.norm_out");
    decoder_out_ = Conv2d::take_same(parameters, "decoder.conv_out");
}

FeatureMap RestoreFormerNetwork::restore(ExecutionContext& context, const FeatureMap& face,
                                         const Cancellation& cancel) const
{
    if (face.channels != 3 || face.height != face_size_ || face.width != face_size_)
        throw std::invalid_argument("the RestoreFormer network restores 3 x " + std::to_string(face_size_) +
                                    " x " + std::to_string(face_size_) + " faces");

    cancel.check();
    // Only the full-resolution maps make the peak: there the residual blocks go through in row bands; the
    // narrower levels keep the faster whole-map order.
    const auto through_block = [this, &context](const ResidualBlock& block, FeatureMap&& input) {
        const std::size_t banded_from =
            input.height == face_size_ ? 0 : std::numeric_limits<std::size_t>::max();
        return block.forward(context, std::move(input), banded_from);
    };
    // The first convolution's output (from three channels, cheap to make again) is never stored: the first
    // block makes it band by band.
    FeatureMap x;
    bool made_in_block = !encoder_levels_.front().blocks.empty();
    if (!made_in_block)
        x = encoder_in_.forward(context, face);
    for (const Level& level : encoder_levels_) {
        for (std::size_t b = 0; b < level.blocks.size(); ++b) {
            cancel.check();
            if (made_in_block) {
                x = level.blocks[b].forward_after(context, encoder_in_, face);
                made_in_block = false;
            } else {
                x = through_block(level.blocks[b], std::move(x));
            }
            if (!level.attentions.empty())
                context.replace_feature_map(x, level.attentions[b].forward(context, x));
        }
        if (level.resamples) {
            cancel.check();
            context.replace_feature_map(x, level.resample.forward(context, x));
        }
    }
    cancel.check();
    x = encoder_mid_block1_.forward(context, std::move(x));
    // The decoder's lowest level takes its attention queries from here, its middle from after block_2.
    const FeatureMap lowest = x;
    context.replace_feature_map(x, encoder_mid_attention_.forward(context, x));
    cancel.check();
    x = encoder_mid_block2_.forward(context, std::move(x));
    const FeatureMap middle = x;
    encoder_norm_out_.forward_in_place(context, x, true);
    context.replace_feature_map(x, encoder_out_.forward(context, x));

    cancel.check();
    context.replace_feature_map(
        x, post_quant_conv_.forward(context, quantizer_.forward(context, quant_conv_.forward(context, x))));

    context.replace_feature_map(x, decoder_in_.forward(context, x));
    cancel.check();
    x = decoder_mid_block1_.forward(context, std::move(x));
    context.replace_feature_map(x, decoder_mid_attention_.forward(context, x, &middle));
    cancel.check();
    x = decoder_mid_block2_.forward(context, std::move(x));
    // The enlargement up to full resolution is never stored: the first block there makes it band by band.
    const Conv2d* enlarge_first = nullptr;
    for (auto level = decoder_levels_.rbegin(); level != decoder_levels_.rend(); ++level) {
        for (std::size_t b = 0; b < level->blocks.size(); ++b) {
            cancel.check();
            if (enlarge_first) {
                x = level->blocks[b].forward_enlarged(context, *enlarge_first, std::move(x));
                enlarge_first = nullptr;
            } else {
                x = through_block(level->blocks[b], std::move(x));
            }
            if (!level->attentions.empty())
                context.replace_feature_map(x, level->attentions[b].forward(context, x, &lowest));
        }
        if (level->resamples) {
            cancel.check();
            const bool to_full_size = 2 * x.height == face_size_ && 2 * x.width == face_size_;
            const bool next_has_block =
                std::next(level) != decoder_levels_.rend() && !std::next(level)->blocks.empty();
            if (to_full_size && next_has_block) {
                enlarge_first = &level->resample;
                continue;
            }
            ConvCall enlarged;
            enlarged.upsample_input_nearest = true;
            context.replace_feature_map(x, level->resample.forward(context, x, enlarged));
        }
    }
    cancel.check();
    // Normalised as the last convolution reads it: no pass of its own over the widest map.
    const GroupNorm::ChannelMaps maps =
        decoder_norm_out_.channel_maps(context, x.data.data(), x.plane_size());
    ConvCall out;
    out.normalise_input = {maps.mean.data(), maps.scale.data(), maps.shift.data(), true};
    return decoder_out_.forward(context, x, out);
}
