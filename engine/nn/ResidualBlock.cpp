#include "nn/ResidualBlock.h"

#include "nn/RowBandConvolution.h"
#include "nn/simd/ElementwiseKernels.h"
#include "runtime/ExecutionContext.h"
#include "runtime/FeatureMapStorage.h"

#include "tensor/ParameterSchema.h"
#include "tensor/ParameterSet.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

ResidualBlock ResidualBlock::take(ParameterSet& parameters, const std::string& prefix)
{
    ResidualBlock block;
    block.norm1_ = GroupNorm::take(parameters, prefix + ".norm1");
    block.conv1_ = Conv2d::take_same(parameters, prefix + ".conv1");
    block.norm2_ = GroupNorm::take(parameters, prefix + ".norm2");
    block.conv2_ = Conv2d::take_same(parameters, prefix + ".conv2");
    block.has_shortcut_ = parameters.contains(prefix + ".nin_shortcut.weight");
    if (block.has_shortcut_)
        block.shortcut_ = Conv2d::take_same(parameters, prefix + ".nin_shortcut");
    return block;
}

void ResidualBlock::expect(ParameterSchema& schema, const std::string& prefix, int in, int out)
{
    GroupNorm::expect(schema, prefix + ".norm1", in);
    Conv2d::expect(schema, prefix + ".conv1", out, in, 3);
    GroupNorm::expect(schema, prefix + ".norm2", out);
    Conv2d::expect(schema, prefix + ".conv2", out, out, 3);
    if (in != out)
        Conv2d::expect(schema, prefix + ".nin_shortcut", out, in, 1);
}

namespace {

// The convolution's input normalised and put through swish as the convolution reads it.
InputNormalisation swish_of_normalised(const GroupNorm::ChannelMaps& maps)
{
    return {maps.mean.data(), maps.scale.data(), maps.shift.data(), true};
}

} // namespace

FeatureMap ResidualBlock::forward(ExecutionContext& context, const FeatureMap& input) const
{
    // The normalisations are applied by the convolutions as they read their inputs: no normalised map is
    // written, and each map given back once used (a fresh full-size map costs page faults).
    const GroupNorm::ChannelMaps first_maps =
        norm1_.channel_maps(context, input.data.data(), input.plane_size());
    ConvCall first;
    first.normalise_input = swish_of_normalised(first_maps);
    FeatureMap h = conv1_.forward(context, input, first);
    const GroupNorm::ChannelMaps second_maps = norm2_.channel_maps(context, h.data.data(), h.plane_size());
    if (!has_shortcut_) {
        ConvCall second = adding_rows_of(input);
        second.normalise_input = swish_of_normalised(second_maps);
        FeatureMap output = conv2_.forward(context, h, second);
        context.recycle_feature_map(std::move(h));
        return output;
    }
    // The shortcut's map is made once conv2 has replaced h, so that it never lives beside both of conv2's
    // maps.
    ConvCall second;
    second.normalise_input = swish_of_normalised(second_maps);
    context.replace_feature_map(h, conv2_.forward(context, h, second));
    FeatureMap side = shortcut_.forward(context, input);
    const ElementwiseKernels& kernels = elementwise_kernels();
    context.parallel_for(h.channels, [&](int begin, int end) {
        for (int c = begin; c < end; ++c)
            kernels.add(h.plane(c), side.plane(c), h.plane_size());
    });
    context.recycle_feature_map(std::move(side));
    return h;
}

FeatureMap ResidualBlock::forward(ExecutionContext& context, FeatureMap&& input, std::size_t banded_from,
                                  std::size_t band_bytes) const
{
    FeatureMap x = std::move(input);
    const bool large = x.data.size() * sizeof(float) >= banded_from;
    if (large && !has_shortcut_) {
        forward_in_bands(context, x, band_bytes);
        return x;
    }
    if (large && 2 * conv1_.out_channels() <= x.channels) {
        narrow_in_bands(context, x, band_bytes);
        return x;
    }
    FeatureMap output = forward(context, x);
    context.recycle_feature_map(std::move(x));
    return output;
}

namespace {

// The output rows of the Winograd method's tiles.
constexpr int kTileRows = 4;

// Rows [first, last) of a whole map.
struct RowSpan
{
    int first, last;
    int size() const { return last - first; }
};

// The rows a band [begin, end) (begin on a tile row) is made from: its own and one tile row more on each
// side, enough for up to four chained 3x3 convolutions over the band to give its own rows right (each
// reaches one row further). The band starts on the whole map's tile rows, so that all but the tiles at its
// edges see the very rows they would see in the whole map and round alike.
RowSpan band_span(int begin, int end, int height)
{
    return {std::max(0, begin - kTileRows), std::min(height, end + kTileRows)};
}

// Rows `span` of map normalised (then swish) into a band of their own. With above_from_aside, the rows above
// `begin` come from `aside`, which holds map's rows [begin - kTileRows, begin) as they were before the band
// above wrote over them; when a band follows, map's rows [end - kTileRows, end) are kept there for it.
FeatureMap normalised_band(ExecutionContext& context, const GroupNorm::ChannelMaps& maps, const FeatureMap& map,
                           RowSpan span, int begin, int end, bool above_from_aside, std::vector<float>& aside)
{
    const int width = map.width;
    FeatureMap band = context.make_feature_map_for_overwrite(map.channels, span.size(), width);
    context.parallel_for(map.channels, [&](int c_begin, int c_end) {
        for (int c = c_begin; c < c_end; ++c) {
            float* const kept = aside.data() + std::size_t(c) * kTileRows * width;
            for (int y = span.first; y < span.last; ++y) {
                const float* source = y < begin && above_from_aside
                                          ? kept + std::size_t(y - (begin - kTileRows)) * width
                                          : map.plane(c) + std::size_t(y) * width;
                GroupNorm::apply(maps, c, source, band.plane(c) + std::size_t(y - span.first) * width,
                                 std::size_t(width), true);
            }
            if (end < map.height)
                std::memcpy(kept, map.plane(c) + std::size_t(end - kTileRows) * width,
                            sizeof(float) * kTileRows * width);
        }
    });
    return band;
}

// Output rows per band: a multiple of the tile rows, at least two tiles, about band_bytes of input.
int band_rows(std::size_t band_bytes, int channels, int width)
{
    const std::size_t row_bytes = sizeof(float) * std::size_t(channels) * std::size_t(std::max(width, 1));
    return std::max(2 * kTileRows,
                    int(std::min<std::size_t>(band_bytes / row_bytes, 1 << 20)) / kTileRows * kTileRows);
}

// Every value of map normalised (then swish) in place.
void normalise_all(ExecutionContext& context, const GroupNorm::ChannelMaps& maps, FeatureMap& map)
{
    context.parallel_for(map.channels, [&](int begin, int end) {
        for (int c = begin; c < end; ++c)
            GroupNorm::apply(maps, c, map.plane(c), map.plane(c), map.plane_size(), true);
    });
}

// Rows [first_row, first_row + band.height) of `channels` planes from `planes`, normalised, into band.
void normalise_rows(ExecutionContext& context, const GroupNorm::ChannelMaps& maps, const float* planes,
                    std::size_t plane_size, int first_row, FeatureMap& band)
{
    context.parallel_for(band.channels, [&](int begin, int end) {
        for (int c = begin; c < end; ++c)
            GroupNorm::apply(maps, c, planes + c * plane_size + std::size_t(first_row) * band.width,
                             band.plane(c), band.plane_size(), true);
    });
}

} // namespace

void ResidualBlock::forward_in_bands(ExecutionContext& context, FeatureMap& x, std::size_t band_bytes) const
{
    const int channels = x.channels, height = x.height, width = x.width;
    const std::size_t plane = x.plane_size();
    const GroupNorm::ChannelMaps first_maps = norm1_.channel_maps(context, x.data.data(), plane);
    // The first convolution's output whole is only needed for the second norm's statistics: gathered band
    // by band and the rows dropped, then made again where the second convolution reads them.
    GroupNorm::RowMoments h_moments = norm2_.row_moments(height, width);
    RowBandConvolution(conv1_, height, width, band_bytes)
        .run(
            context,
            [&](FeatureMap& band, int first_row, int, int) {
                normalise_rows(context, first_maps, x.data.data(), plane, first_row, band);
            },
            [&](int c, int y, const float* values) { GroupNorm::add_row(h_moments, c, y, values); });
    const GroupNorm::ChannelMaps second_maps = norm2_.channel_maps(h_moments);

    // Each output row is the input row plus the convolutions', written over the input row, which only the
    // next band's margin reads again: those rows kept aside as they were.
    const int rows = band_rows(band_bytes, channels, width);
    std::vector<float> aside(std::size_t(channels) * kTileRows * width);
    for (int begin = 0; begin < height; begin += rows) {
        const int end = std::min(height, begin + rows);
        const RowSpan span = band_span(begin, end, height);
        FeatureMap band = normalised_band(context, first_maps, x, span, begin, end, true, aside);
        FeatureMap h = conv1_.forward(context, band);
        context.recycle_feature_map(std::move(band));
        normalise_all(context, second_maps, h);
        ConvCall adding;
        adding.finish_row = [&](int c, int row, float* values) {
            const int y = span.first + row;
            if (y < begin || y >= end)
                return;
            float* sum = x.plane(c) + std::size_t(y) * width;
            for (int i = 0; i < width; ++i)
                sum[i] += values[i];
        };
        context.recycle_feature_map(conv2_.forward(context, h, adding));
        context.recycle_feature_map(std::move(h));
    }
}

FeatureMap ResidualBlock::forward_enlarged(ExecutionContext& context, const Conv2d& enlarge, FeatureMap&& low,
                                           std::size_t band_bytes) const
{
    FeatureMap source = std::move(low);
    FeatureMap output = forward_made(context, enlarge, source, &source, band_bytes);
    context.recycle_feature_map(std::move(source));
    return output;
}

FeatureMap ResidualBlock::forward_after(ExecutionContext& context, const Conv2d& make,
                                        const FeatureMap& source, std::size_t band_bytes) const
{
    return forward_made(context, make, source, nullptr, band_bytes);
}

FeatureMap ResidualBlock::forward_made(ExecutionContext& context, const Conv2d& make, const FeatureMap& low,
                                       FeatureMap* enlarged_dying, std::size_t band_bytes) const
{
    const int in = conv1_.in_channels(), out = conv1_.out_channels();
    if (make.out_channels() != in || make.in_channels() != low.channels)
        throw std::invalid_argument("the convolution before the block does not fit it");
    const bool enlarging = enlarged_dying != nullptr;
    const int scale = enlarging ? 2 : 1;
    const int height = scale * low.height, width = scale * low.width;
    const std::size_t row_bytes = sizeof(float) * width;
    const int rows = band_rows(band_bytes, in, width);
    // Rows [span.first, span.last) of make's output, from the source's rows [first, last) (halved where it
    // enlarges); take(c, y, row) gets every row of the span while it is in cache.
    const auto made_rows = [&](RowSpan span, const std::function<void(int, int, float*)>& take) {
        const int low_first = span.first / scale, low_rows = span.size() / scale;
        FeatureMap band = context.make_feature_map_for_overwrite(low.channels, low_rows, low.width);
        context.parallel_for(low.channels, [&](int c_begin, int c_end) {
            for (int c = c_begin; c < c_end; ++c)
                std::memcpy(band.plane(c), low.plane(c) + std::size_t(low_first) * low.width,
                            sizeof(float) * band.plane_size());
        });
        ConvCall call;
        call.upsample_input_nearest = enlarging;
        if (take)
            call.finish_row = [&](int c, int row, float* values) { take(c, span.first + row, values); };
        FeatureMap made_band = make.forward(context, band, call);
        context.recycle_feature_map(std::move(band));
        return made_band;
    };
    // The shortcut's rows of a band of made rows, before they are normalised.
    const auto shortcut_of = [&](const FeatureMap& made_band) {
        return has_shortcut_ ? shortcut_.forward(context, made_band) : FeatureMap(made_band);
    };

    // Enlarging, the output's lower rows, from `split` down, come from the first convolution's and the
    // shortcut's rows kept from the second pass; the upper ones are made again from low's upper rows in the
    // last. Kept for every row, those two maps with low would be half again the output's size; split so,
    // with low's rows given back as they die, about the output's size is ever live. A source no larger
    // than the output is kept whole instead, and the shortcut's rows made from it again.
    const int split = enlarging ? std::min(height, (height / 2 + kTileRows - 1) / kTileRows * kTileRows) : 0;
    const int low_kept = std::min(low.height, (split + kTileRows) / 2); // what the upper rows read

    // Made first: while it is out, the region counts the bands as part of one run with it.
    FeatureMap h = context.make_feature_map_for_overwrite(out, height, width);
    if (enlarging)
        prefer_small_pages(h); // its upper rows are written last

    // The made map's statistics, in longer bands: nothing but low is live beside them yet.
    GroupNorm::RowMoments u_moments = norm1_.row_moments(height, width);
    for (int begin = 0; begin < height; begin += 4 * rows) {
        const int end = std::min(height, begin + 4 * rows);
        context.recycle_feature_map(
            made_rows(band_span(begin, end, height), [&](int c, int y, float* values) {
                if (y >= begin && y < end)
                    GroupNorm::add_row(u_moments, c, y, values);
            }));
    }
    const GroupNorm::ChannelMaps first_maps = norm1_.channel_maps(u_moments);

    // The first convolution's rows and their statistics; its lower rows (and the tile row above them, which
    // the second convolution reads) and the shortcut's kept.
    FeatureMap lower_side =
        context.make_feature_map_for_overwrite(out, enlarging ? height - split : 0, width);
    GroupNorm::RowMoments h_moments = norm2_.row_moments(height, width);
    int low_released = low_kept;
    for (int begin = 0, end = 0; begin < height; begin = end) {
        // Longer bands while only rows that are not kept come out: nothing but the source is live yet.
        end = std::min(height, begin + (begin + 4 * rows <= split - kTileRows ? 4 * rows : rows));
        const RowSpan span = band_span(begin, end, height);
        FeatureMap made_band = made_rows(span, nullptr);
        if (enlarging && end > split) {
            const FeatureMap side = shortcut_of(made_band);
            const int first = std::max(begin, split);
            context.parallel_for(out, [&](int c_begin, int c_end) {
                for (int c = c_begin; c < c_end; ++c)
                    std::memcpy(lower_side.plane(c) + std::size_t(first - split) * width,
                                side.plane(c) + std::size_t(first - span.first) * width,
                                row_bytes * std::size_t(end - first));
            });
        }
        normalise_all(context, first_maps, made_band);
        ConvCall keeping;
        keeping.finish_row = [&](int c, int row, float* values) {
            const int y = span.first + row;
            if (y < begin || y >= end)
                return;
            if (y >= split - kTileRows)
                std::memcpy(h.plane(c) + std::size_t(y) * width, values, row_bytes);
            GroupNorm::add_row(h_moments, c, y, values);
        };
        context.recycle_feature_map(conv1_.forward(context, made_band, keeping));
        context.recycle_feature_map(std::move(made_band));
        // Low's rows below the upper part's that the next band no longer reads.
        const int dead = std::min(low.height, (end - kTileRows) / 2);
        if (enlarging && dead > low_released) {
            release_rows(*enlarged_dying, low_released, dead);
            low_released = dead;
        }
    }
    const GroupNorm::ChannelMaps second_maps = norm2_.channel_maps(h_moments);

    // The lower output rows over h's: the shortcut's rows plus the second convolution's. The rows above the
    // next band's own, which its margin reads, kept aside as they were.
    std::vector<float> aside(std::size_t(out) * kTileRows * width);
    for (int begin = split; begin < height; begin += rows) {
        const int end = std::min(height, begin + rows);
        const RowSpan span = band_span(begin, end, height);
        FeatureMap made_side;
        if (!enlarging) {
            FeatureMap made = made_rows(span, nullptr);
            made_side = shortcut_of(made);
            context.recycle_feature_map(std::move(made));
        }
        FeatureMap band = normalised_band(context, second_maps, h, span, begin, end, begin > split, aside);
        ConvCall adding;
        adding.finish_row = [&](int c, int row, float* values) {
            const int y = span.first + row;
            if (y < begin || y >= end)
                return;
            const float* side_row = enlarging ? lower_side.plane(c) + std::size_t(y - split) * width
                                              : made_side.plane(c) + std::size_t(y - span.first) * width;
            float* target = h.plane(c) + std::size_t(y) * width;
            for (int i = 0; i < width; ++i)
                target[i] = values[i] + side_row[i];
        };
        context.recycle_feature_map(conv2_.forward(context, band, adding));
        context.recycle_feature_map(std::move(band));
        context.recycle_feature_map(std::move(made_side));
    }
    context.recycle_feature_map(std::move(lower_side));

    // The upper output rows, the whole block made again from low's rows, which die as the bands pass.
    int low_done = 0;
    for (int begin = 0; begin < split; begin += rows) {
        const int end = std::min(split, begin + rows);
        const RowSpan span = band_span(begin, end, height);
        FeatureMap made_band = made_rows(span, nullptr);
        const FeatureMap side = shortcut_of(made_band);
        normalise_all(context, first_maps, made_band);
        FeatureMap first = conv1_.forward(context, made_band);
        context.recycle_feature_map(std::move(made_band));
        normalise_all(context, second_maps, first);
        ConvCall adding;
        adding.finish_row = [&](int c, int row, float* values) {
            const int y = span.first + row;
            if (y < begin || y >= end)
                return;
            const float* side_row = side.plane(c) + std::size_t(row) * width;
            float* target = h.plane(c) + std::size_t(y) * width;
            for (int i = 0; i < width; ++i)
                target[i] = values[i] + side_row[i];
        };
        context.recycle_feature_map(conv2_.forward(context, first, adding));
        context.recycle_feature_map(std::move(first));
        const int dead = std::min(low_kept, (end - kTileRows) / 2);
        if (dead > low_done) {
            release_rows(*enlarged_dying, low_done, dead);
            low_done = dead;
        }
    }
    return h;
}

void ResidualBlock::narrow_in_bands(ExecutionContext& context, FeatureMap& x, std::size_t band_bytes) const
{
    const int in = x.channels, out = conv1_.out_channels(), height = x.height, width = x.width;
    const std::size_t plane = x.plane_size();
    const std::size_t row_bytes = sizeof(float) * width;
    const GroupNorm::ChannelMaps first_maps = norm1_.channel_maps(context, x.data.data(), plane);
    // The input's storage ends up holding the shortcut's output in its first `out` planes and the first
    // convolution's in the next `out`, each band's rows written once the band has read them. The row above
    // the next band is overwritten before that band reads it: kept aside as it was.
    float* const side_planes = x.data.data();
    float* const h_planes = x.data.data() + std::size_t(out) * plane;
    std::vector<float> row_above(std::size_t(in) * width);
    RowBandConvolution(conv1_, height, width, band_bytes)
        .run(
            context,
            [&](FeatureMap& band, int first_row, int out_begin, int out_end) {
                context.parallel_for(in, [&](int begin, int end) {
                    for (int c = begin; c < end; ++c) {
                        for (int r = 0; r < band.height; ++r) {
                            const int y = first_row + r;
                            const float* source = y < out_begin ? row_above.data() + std::size_t(c) * width
                                                                : x.plane(c) + std::size_t(y) * width;
                            std::memcpy(band.plane(c) + std::size_t(r) * width, source, row_bytes);
                        }
                        if (out_end < height)
                            std::memcpy(row_above.data() + std::size_t(c) * width,
                                        x.plane(c) + std::size_t(out_end - 1) * width, row_bytes);
                    }
                });
                FeatureMap side = shortcut_.forward(context, band);
                context.parallel_for(out, [&](int begin, int end) {
                    for (int c = begin; c < end; ++c)
                        std::memcpy(side_planes + c * plane + std::size_t(out_begin) * width,
                                    side.plane(c) + std::size_t(out_begin - first_row) * width,
                                    row_bytes * std::size_t(out_end - out_begin));
                });
                context.recycle_feature_map(std::move(side));
                context.parallel_for(in, [&](int begin, int end) {
                    for (int c = begin; c < end; ++c)
                        GroupNorm::apply(first_maps, c, band.plane(c), band.plane(c), band.plane_size(),
                                         true);
                });
            },
            [&](int c, int y, const float* values) {
                std::memcpy(h_planes + c * plane + std::size_t(y) * width, values, row_bytes);
            });
    const GroupNorm::ChannelMaps second_maps = norm2_.channel_maps(context, h_planes, plane);
    RowBandConvolution(conv2_, height, width, band_bytes)
        .run(
            context,
            [&](FeatureMap& band, int first_row, int, int) {
                normalise_rows(context, second_maps, h_planes, plane, first_row, band);
            },
            [&](int c, int y, const float* values) {
                float* sum = side_planes + c * plane + std::size_t(y) * width;
                for (int i = 0; i < width; ++i)
                    sum[i] += values[i];
            });
    keep_first_planes(x, out);
}
