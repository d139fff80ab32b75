#include "nn/RowBandConvolution.h"

#include "runtime/ExecutionContext.h"

#include <algorithm>
#include <stdexcept>

namespace {

// The output rows of the Winograd method's tiles.
constexpr int kTileRows = 4;

} // namespace

RowBandConvolution::RowBandConvolution(const Conv2d& conv, int height, int width, std::size_t band_bytes)
    : conv_(conv), height_(height), width_(width), halo_(conv.kernel() / 2)
{
    if (conv.kernel() != 1 && conv.kernel() != 3)
        throw std::invalid_argument("a convolution in row bands needs a 1x1 or 3x3 kernel");
    const std::size_t row_bytes = sizeof(float) * std::size_t(conv.in_channels()) * std::size_t(width);
    const std::size_t rows = band_bytes / std::max<std::size_t>(row_bytes, 1);
    rows_ = std::max(8, int(std::min<std::size_t>(rows, std::size_t(height) + 2)) / 4 * 4);
}

void RowBandConvolution::run(ExecutionContext& context, const Fill& fill, const Take& take) const
{
    ConvCall banded;
    FeatureMap band;
    for (int first_row = 0, out_begin = 0; out_begin < height_;) {
        // The band's own rows and the halo the kernel reaches beyond them. Bands start on the whole map's
        // tile rows, so that all but the tiles at a band's edges see the very rows they would see in the
        // whole map and round alike.
        const int end_row = std::min(height_, first_row + rows_);
        const int out_end = end_row == height_ ? height_ : end_row - kTileRows + halo_;
        if (out_end <= out_begin)
            throw std::logic_error("row bands too short for the kernel");
        if (band.height != end_row - first_row) {
            context.recycle_feature_map(std::move(band));
            band = context.make_feature_map_for_overwrite(conv_.in_channels(), end_row - first_row, width_);
        }
        fill(band, first_row, out_begin, out_end);
        banded.finish_row = [&](int channel, int row, float* values) {
            const int y = first_row + row;
            if (y >= out_begin && y < out_end)
                take(channel, y, values);
        };
        FeatureMap output = conv_.forward(context, band, banded);
        context.recycle_feature_map(std::move(output));
        out_begin = out_end;
        first_row = end_row - kTileRows;
    }
    context.recycle_feature_map(std::move(band));
}
