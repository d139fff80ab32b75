#include "nn/conv/ConvUnfolded.h"

#include "runtime/ArithmeticCount.h"
#include "runtime/ExecutionContext.h"

#include <cblas.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// Floats per band: wide enough for the matrix product to run at full speed.
constexpr std::size_t kUnfoldBudget = std::size_t(4) << 20;

} // namespace

void conv_unfolded(ExecutionContext& context, const FeatureMap& input, const float* weight, int kernel,
                   int stride, const Padding& padding, FeatureMap& output, const RowFinisher& finish)
{
    const int in = input.channels, k = kernel, out_w = output.width, out_h = output.height;
    const int taps = in * k * k;
    const int band_rows = band_size(context, kUnfoldBudget, std::size_t(taps) * out_w, out_h);
    std::vector<ScratchArena::Lease> leases = context.scratch_leases();
    std::vector<float*> unfolded(leases.size());
    context.for_each(
        band_count(out_h, band_rows),
        [&](int worker) {
            unfolded[std::size_t(worker)] =
                leases[std::size_t(worker)].floats(std::size_t(taps) * band_rows * out_w);
        },
        [&](int band, int worker) {
            const int y0 = band * band_rows, rows = std::min(band_rows, out_h - y0);
            const int n = rows * out_w;
            float* matrix = unfolded[std::size_t(worker)];
            for (int c = 0; c < in; ++c) {
                const float* src = input.plane(c);
                for (int ky = 0; ky < k; ++ky)
                    for (int kx = 0; kx < k; ++kx) {
                        float* dst = matrix + std::size_t((c * k + ky) * k + kx) * n;
                        // Output columns whose tap falls inside the input: [x_begin, x_end).
                        const int shift = kx - padding.left;
                        const int x_begin = std::clamp((-shift + stride - 1) / stride, 0, out_w);
                        const int x_end =
                            std::clamp((input.width - shift + stride - 1) / stride, x_begin, out_w);
                        for (int oy = 0; oy < rows; ++oy) {
                            const int iy = (y0 + oy) * stride - padding.top + ky;
                            float* row = dst + std::size_t(oy) * out_w;
                            if (iy < 0 || iy >= input.height) {
                                std::fill(row, row + out_w, 0.0f);
                                continue;
                            }
                            const float* src_row = src + std::size_t(iy) * input.width;
                            std::fill(row, row + x_begin, 0.0f);
                            if (stride == 1)
                                std::memcpy(row + x_begin, src_row + x_begin + shift,
                                            sizeof(float) * (x_end - x_begin));
                            else
                                for (int ox = x_begin; ox < x_end; ++ox)
                                    row[ox] = src_row[ox * stride + shift];
                            std::fill(row + x_end, row + out_w, 0.0f);
                        }
                    }
            }
            ArithmeticCount::add_multiply_adds(std::uint64_t(output.channels) * n * taps);
            // The band's rows of every output plane, written in place (row stride = the plane size).
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, output.channels, n, taps, 1.0f, weight,
                        taps, matrix, n, 0.0f, output.data.data() + std::size_t(y0) * out_w,
                        int(output.plane_size()));
            if (finish.active())
                for (int o = 0; o < output.channels; ++o)
                    for (int r = 0; r < rows; ++r)
                        finish(o, y0 + r, output.plane(o) + std::size_t(y0 + r) * out_w, out_w);
        });
}
