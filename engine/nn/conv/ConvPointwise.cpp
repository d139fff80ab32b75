#include "nn/conv/ConvPointwise.h"

#include "runtime/ArithmeticCount.h"
#include "runtime/ExecutionContext.h"

#include <cblas.h>

#include <algorithm>
#include <cstdint>

namespace {

// Floats per band: wide enough for the matrix product to run at full speed.
constexpr std::size_t kBudget = std::size_t(4) << 20;

} // namespace

void conv_pointwise(ExecutionContext& context, const FeatureMap& input, const float* weight,
                    FeatureMap& output, const RowFinisher& finish)
{
    const int width = output.width, height = output.height;
    const int band_rows =
        band_size(context, kBudget, std::size_t(input.channels + output.channels) * width, height);
    context.for_each(
        band_count(height, band_rows), [](int) {},
        [&](int band, int) {
            const int y0 = band * band_rows, rows = std::min(band_rows, height - y0);
            ArithmeticCount::add_multiply_adds(std::uint64_t(output.channels) * rows * width *
                                               input.channels);
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, output.channels, rows * width,
                        input.channels, 1.0f, weight, input.channels,
                        input.data.data() + std::size_t(y0) * width, int(input.plane_size()), 0.0f,
                        output.data.data() + std::size_t(y0) * width, int(output.plane_size()));
            if (finish.active())
                for (int o = 0; o < output.channels; ++o)
                    for (int r = 0; r < rows; ++r)
                        finish(o, y0 + r, output.plane(o) + std::size_t(y0 + r) * width, width);
        });
}
