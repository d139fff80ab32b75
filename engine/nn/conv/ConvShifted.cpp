#include "nn/conv/ConvShifted.h"

#include "runtime/ArithmeticCount.h"
#include "runtime/ExecutionContext.h"

#include <cblas.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// Floats per band: wide enough for the matrix products to run at full speed.
constexpr std::size_t kShiftedBudget = std::size_t(1) << 20;

} // namespace

void conv_shifted(ExecutionContext& context, const InputRows& input, int in, const KernelScales& scales,
                  const float* weight, FeatureMap& output, const RowFinisher& finish)
{
    const int out = output.channels, height = output.height, width = output.width;
    const int padded_width = width + 2;
    const int band_rows = band_size(context, kShiftedBudget, std::size_t(in + out) * padded_width, height);
    // Tap-major weights: one (out x in) matrix per tap.
    ScratchArena::Lease tap_lease = context.scratch_lease();
    float* taps = tap_lease.floats(std::size_t(9) * out * in);
    context.parallel_for(out, [&](int begin, int end) {
        for (int o = begin; o < end; ++o)
            for (int c = 0; c < in; ++c) {
                const float scale = scales.of(o, c);
                for (int t = 0; t < 9; ++t)
                    taps[(std::size_t(t) * out + o) * in + c] =
                        weight[(std::size_t(o) * in + c) * 9 + t] * scale;
            }
    });
    struct Scratch
    {
        float* band;
        float* product;
        float* row;
    };
    const std::size_t band_size_floats =
        ScratchArena::padded(std::size_t(in) * (band_rows + 2) * padded_width + 2);
    const std::size_t product_floats = ScratchArena::padded(std::size_t(out) * band_rows * padded_width);
    std::vector<ScratchArena::Lease> leases = context.scratch_leases();
    std::vector<Scratch> scratch(leases.size());
    context.for_each(
        band_count(height, band_rows),
        [&](int worker) {
            float* block =
                leases[std::size_t(worker)].floats(band_size_floats + product_floats + input.scratch_size());
            scratch[std::size_t(worker)] = {block, block + band_size_floats,
                                            block + band_size_floats + product_floats};
        },
        [&](int band_index, int worker) {
            Scratch& s = scratch[std::size_t(worker)];
            const int y0 = band_index * band_rows, rows = std::min(band_rows, height - y0);
            const std::size_t plane = std::size_t(rows + 2) * padded_width;
            const int n = rows * padded_width;
            for (int c = 0; c < in; ++c)
                fill_padded_plane(input, c, y0 - 1, rows + 2, padded_width, 1.0f, s.row, s.band + c * plane);
            // The last tap's view runs two floats past the last plane (into dropped columns only).
            std::fill(s.band + plane * in, s.band + plane * in + 2, 0.0f);
            ArithmeticCount::add_multiply_adds(std::uint64_t(9) * out * n * in);
            for (int t = 0; t < 9; ++t)
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, out, n, in, 1.0f,
                            taps + std::size_t(t) * out * in, in, s.band + (t / 3) * padded_width + t % 3,
                            int(plane), t == 0 ? 0.0f : 1.0f, s.product, n);
            for (int o = 0; o < out; ++o)
                for (int r = 0; r < rows; ++r) {
                    float* row = output.plane(o) + std::size_t(y0 + r) * width;
                    std::memcpy(row, s.product + std::size_t(o) * n + std::size_t(r) * padded_width,
                                sizeof(float) * width);
                    finish(o, y0 + r, row, width);
                }
        });
}
