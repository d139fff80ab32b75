#include "nn/conv/ConvPacked.h"

#include "nn/conv/simd/GemmKernels.h"
#include "runtime/ArithmeticCount.h"
#include "runtime/ExecutionContext.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>

namespace {

// Floats of packed input per band: enough pixels for the panels to outnumber the kernel's blocks, small
// enough to stay in the second-level cache while each group of output channels reads it.
constexpr std::size_t kBandBudget = std::size_t(128) << 10;

// Floats of output per group of channels: what the products write and the row work then reads back, in
// the second-level cache in between (the band's output whole would be several MiB on a wide 1x1 layer).
constexpr std::size_t kGroupBudget = std::size_t(32) << 10;

// Panels per band at the least, whatever the budget: a band of a few vectors would leave the kernel
// waiting on its loads.
constexpr int kFewestPanels = 4;

// Output channels per share of a band when the bands alone are too few for the workers: enough that
// gathering the band once per share stays a small part of its work.
constexpr int kLeastShareRows = 64;

// to[i] = from[i * stride] for i < count; the usual strides spelt out for the vectoriser.
void copy_strided(const float* __restrict from, int stride, int count, float* __restrict to)
{
    if (stride == 1) {
        std::memcpy(to, from, sizeof(float) * count);
    } else if (stride == 2) {
        for (int i = 0; i < count; ++i)
            to[i] = from[2 * i];
    } else {
        for (int i = 0; i < count; ++i)
            to[i] = from[std::size_t(i) * stride];
    }
}

// The geometry of one convolution, as the gathering of its taps needs it.
struct Taps
{
    const FeatureMap& input;
    int kernel, stride;
    Padding padding;
    int out_width;
};

// B for output rows [y0, y0 + rows): panel p holds pixels p * columns .. (p + 1) * columns - 1 of the band
// (row-major), row t = (c, ky, kx) of each the input value that tap meets, zero in the padding and past the
// band's last pixel.
void gather_band(const Taps& taps, int y0, int rows, int columns, float* panels)
{
    const FeatureMap& input = taps.input;
    const int k = taps.kernel, stride = taps.stride, out_w = taps.out_width;
    const int depth = input.channels * k * k;
    const int pixels = rows * out_w;
    const int panel_count = (pixels + columns - 1) / columns;
    const std::size_t panel_size = std::size_t(depth) * columns;
    for (int c = 0; c < input.channels; ++c) {
        const float* plane = input.plane(c);
        for (int ky = 0; ky < k; ++ky)
            for (int kx = 0; kx < k; ++kx) {
                const int t = (c * k + ky) * k + kx;
                float* row_of_tap = panels + std::size_t(t) * columns;
                // Output columns whose tap falls inside the input: [x_begin, x_end).
                const int shift = kx - taps.padding.left;
                const int x_begin = std::clamp((-shift + stride - 1) / stride, 0, out_w);
                const int x_end = std::clamp((input.width - shift + stride - 1) / stride, x_begin, out_w);
                int pixel = 0;
                for (int oy = 0; oy < rows; ++oy) {
                    const int iy = (y0 + oy) * stride - taps.padding.top + ky;
                    const bool inside = iy >= 0 && iy < input.height;
                    const float* from = inside ? plane + std::size_t(iy) * input.width : nullptr;
                    for (int ox = 0; ox < out_w;) {
                        const int j = pixel % columns;
                        const int run = std::min(columns - j, out_w - ox);
                        float* to = row_of_tap + std::size_t(pixel / columns) * panel_size + j;
                        const int begin = inside ? std::clamp(x_begin, ox, ox + run) : ox + run;
                        const int end = inside ? std::clamp(x_end, begin, ox + run) : ox + run;
                        std::fill(to, to + (begin - ox), 0.0f);
                        if (end > begin)
                            copy_strided(from + begin * stride + shift, stride, end - begin,
                                         to + (begin - ox));
                        std::fill(to + (end - ox), to + run, 0.0f);
                        ox += run;
                        pixel += run;
                    }
                }
                // The last panel's pixels past the band.
                if (pixels % columns != 0) {
                    float* to = row_of_tap + std::size_t(panel_count - 1) * panel_size;
                    std::fill(to + pixels % columns, to + columns, 0.0f);
                }
            }
    }
}

// Rows per band: within the budget where it allows, but whole panels (the kernel on a panel's last one or
// two vectors waits on its loads) and at least a few of them.
int rows_per_band(ExecutionContext& context, int depth, int out_w, int out_h, int columns)
{
    int rows = band_size(context, kBandBudget, std::size_t(depth) * out_w, out_h);
    const int whole_panels = columns / std::gcd(out_w, columns);
    if (whole_panels < out_h)
        rows = std::max(whole_panels, rows / whole_panels * whole_panels);
    const int fewest = (kFewestPanels * columns + out_w - 1) / out_w;
    if (rows < fewest)
        rows = std::min(out_h, (fewest + whole_panels - 1) / whole_panels * whole_panels);
    return rows;
}

} // namespace

void conv_packed(ExecutionContext& context, const FeatureMap& input, const float* weight,
                 const KernelScales& scales, int kernel, int stride, const Padding& padding,
                 FeatureMap& output, const RowFinisher& finish, InstructionSet set)
{
    const GemmKernels& kernels = gemm_kernels(set);
    const int out = output.channels, out_h = output.height, out_w = output.width;
    const int depth = input.channels * kernel * kernel;
    const int columns = kernels.columns, block_rows = kernels.rows;
    const int blocks = (out + block_rows - 1) / block_rows;

    // The product reads the kernel where it is stored; only a call's scales make a copy.
    ScratchArena::Lease kernel_lease = context.scratch_lease();
    const float* a =
        scaled_kernel(context, weight, out, input.channels, kernel * kernel, scales, kernel_lease);

    const int band_rows = rows_per_band(context, depth, out_w, out_h, columns);
    const int bands = band_count(out_h, band_rows);
    // Too few bands for every worker to have two: the output channels shared out as well.
    const int workers = context.workers();
    const int most_shares = std::max(1, blocks * block_rows / kLeastShareRows);
    const int shares = std::clamp((2 * workers + bands - 1) / bands, 1, most_shares);
    const int share_blocks = (blocks + shares - 1) / shares;
    const std::size_t band_floats =
        ScratchArena::padded(std::size_t(depth) * ((band_rows * out_w + columns - 1) / columns) * columns);

    // The scales are in the packed kernel; the bias and the activation go in with the results, the
    // caller's row work comes after.
    const float* bias = finish.bias.empty() ? nullptr : finish.bias.data();
    const bool leaky = finish.call.leaky_relu.has_value();
    const float slope = finish.call.leaky_relu.value_or(0.0f);
    const auto& row_work = finish.call.finish_row;

    const Taps taps{input, kernel, stride, padding, out_w};
    std::vector<ScratchArena::Lease> leases = context.scratch_leases();
    std::vector<float*> band_panels(leases.size());
    context.for_each(
        bands * shares,
        [&](int worker) {
            band_panels[std::size_t(worker)] = leases[std::size_t(worker)].floats(band_floats);
        },
        [&](int item, int worker) {
            const int band = item / shares, share = item % shares;
            const int y0 = band * band_rows, rows = std::min(band_rows, out_h - y0);
            const int o0 = share * share_blocks * block_rows;
            const int o1 = std::min(out, o0 + share_blocks * block_rows);
            if (o0 >= o1)
                return;
            float* panels = band_panels[std::size_t(worker)];
            gather_band(taps, y0, rows, columns, panels);
            const int pixels = rows * out_w;
            ArithmeticCount::add_multiply_adds(std::uint64_t(o1 - o0) * pixels * depth);
            // A few output channels at a time, finished while their rows are still in cache.
            const int group = std::max(1, int(kGroupBudget / std::size_t(pixels) / block_rows)) * block_rows;
            for (int g0 = o0; g0 < o1; g0 += group) {
                const int g1 = std::min(o1, g0 + group);
                kernels.products(a + std::size_t(g0) * depth, std::size_t(depth), g1 - g0, panels, pixels,
                                 depth, output.plane(g0) + std::size_t(y0) * out_w, output.plane_size(),
                                 {bias ? bias + g0 : nullptr, leaky, slope});
                if (row_work)
                    for (int o = g0; o < g1; ++o)
                        for (int r = 0; r < rows; ++r)
                            row_work(o, y0 + r, output.plane(o) + std::size_t(y0 + r) * out_w);
            }
        });
}
