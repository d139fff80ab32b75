#include "nn/Conv2d.h"

#include "runtime/FeatureMapStorage.h"
#include "runtime/ParallelFor.h"
#include "nn/Resample.h"
#include "runtime/ScratchArena.h"
#include "runtime/WorkerThreads.h"
#include "tensor/ParameterSchema.h"
#include "tensor/ParameterSet.h"

#include <cblas.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace {

// Working sets per band of output rows, in floats. The unfolded and shifted bands are sized for the
// matrix product's sake (wide enough to run at full speed); the Winograd band keeps its transformed tiles
// and products near the shared cache. Measured on the network's layer shapes (bench/face_networks).
constexpr std::size_t kUnfoldBudget = std::size_t(4) << 20;
constexpr std::size_t kShiftedBudget = std::size_t(1) << 20;
constexpr std::size_t kWinogradBudget = std::size_t(2) << 20;

// The convolution's input rows: the map itself, or its 2x enlargement computed row by row.
class InputRows
{
public:
    InputRows(const FeatureMap& map, bool upsample)
        : map_(map), upsample_(upsample), height_(upsample ? 2 * map.height : map.height),
          width_(upsample ? 2 * map.width : map.width)
    {
    }

    int height() const { return height_; }
    int width() const { return width_; }
    // Scratch that read() needs per thread.
    std::size_t scratch_size() const { return upsample_ ? std::size_t(map_.width) : 0; }

    void read(int channel, int y, float* scratch, float* out) const
    {
        if (upsample_)
            upsample2_row(map_.plane(channel), map_.height, map_.width, y, scratch, out);
        else
            std::memcpy(out, map_.plane(channel) + std::size_t(y) * width_, sizeof(float) * width_);
    }

private:
    const FeatureMap& map_;
    bool upsample_;
    int height_, width_;
};

// Bias, activation and the caller's own row work, in that order, on one output row.
struct RowFinisher
{
    const std::vector<float>& bias;
    const ConvCall& call;

    bool active() const { return !bias.empty() || call.leaky_relu || call.finish_row; }

    void operator()(int channel, int y, float* row, int width) const
    {
        if (!bias.empty()) {
            const float b = bias[channel];
            for (int x = 0; x < width; ++x)
                row[x] += b;
        }
        if (call.leaky_relu) {
            const float slope = *call.leaky_relu;
            for (int x = 0; x < width; ++x)
                row[x] = row[x] < 0.0f ? row[x] * slope : row[x];
        }
        if (call.finish_row)
            call.finish_row(channel, y, row);
    }
};

// A call's per-channel factors on the kernel: weight[o][c][.] * input[c] * output[o].
struct KernelScales
{
    const float* input = nullptr;
    const float* output = nullptr;

    bool any() const { return input || output; }
    float of(int o, int c) const { return (input ? input[c] : 1.0f) * (output ? output[o] : 1.0f); }
};

// The kernel with the scales applied, for the methods that use a kernel as it is stored.
const float* scaled_kernel(const float* weight, int out, int in, int taps, const KernelScales& scales,
                           ScratchArena::Lease& lease)
{
    if (!scales.any())
        return weight;
    float* scaled = lease.floats(std::size_t(out) * in * taps);
    parallel_for(out, [&](int begin, int end) {
        for (int o = begin; o < end; ++o)
            for (int c = 0; c < in; ++c) {
                const float scale = scales.of(o, c);
                const std::size_t at = (std::size_t(o) * in + c) * taps;
                for (int t = 0; t < taps; ++t)
                    scaled[at + t] = weight[at + t] * scale;
            }
    });
    return scaled;
}

// Rows per band: as many as the working-set budget allows, but enough bands for every worker to have
// two, so that a slow core does not hold up the rest.
int band_size(std::size_t budget, std::size_t per_row, int total)
{
    const int workers = WorkerThreads::budget();
    const int for_balance = std::max(1, (total + 2 * workers - 1) / (2 * workers));
    return std::clamp(int(std::min<std::size_t>(budget / std::max<std::size_t>(per_row, 1), 1 << 20)), 1,
                      for_balance);
}

int band_count(int total, int rows)
{
    return (total + rows - 1) / rows;
}

// Plane `rows` x padded_width of one channel: input rows first_row .. first_row + rows - 1 shifted one
// column right, zeros outside the input.
void fill_padded_plane(const InputRows& input, int channel, int first_row, int rows, int padded_width,
                       float* scratch, float* plane)
{
    for (int r = 0; r < rows; ++r) {
        float* row = plane + std::size_t(r) * padded_width;
        const int iy = first_row + r;
        if (iy < 0 || iy >= input.height()) {
            std::fill(row, row + padded_width, 0.0f);
            continue;
        }
        row[0] = 0.0f;
        input.read(channel, iy, scratch, row + 1);
        std::fill(row + 1 + input.width(), row + padded_width, 0.0f);
    }
}

// 1x1 without padding: one product per band of rows, straight into the output planes.
void conv_pointwise(const FeatureMap& input, const float* weight, FeatureMap& output,
                    const RowFinisher& finish)
{
    const int width = output.width, height = output.height;
    const int band_rows =
        band_size(kUnfoldBudget, std::size_t(input.channels + output.channels) * width, height);
    WorkerThreads::for_each(
        band_count(height, band_rows), [](int) {},
        [&](int band, int) {
            const int y0 = band * band_rows, rows = std::min(band_rows, height - y0);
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

// Any kernel, stride and padding: each band of output rows is unfolded on its own (row (c, ky, kx) of the
// unfolded matrix holds that tap's input value for every output pixel of the band).
void conv_unfolded(const FeatureMap& input, const float* weight, int kernel, int stride,
                   const Padding& padding, FeatureMap& output, const RowFinisher& finish)
{
    const int in = input.channels, k = kernel, out_w = output.width, out_h = output.height;
    const int taps = in * k * k;
    const int band_rows = band_size(kUnfoldBudget, std::size_t(taps) * out_w, out_h);
    std::vector<ScratchArena::Lease> leases(static_cast<std::size_t>(WorkerThreads::budget()));
    std::vector<float*> unfolded(leases.size());
    WorkerThreads::for_each(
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

// 3x3, stride 1, zero padding 1. The input band is stored once with a zero column on each side; tap
// (ky, kx) then reads it as a plain matrix at offset ky * (width + 2) + kx, so nine products accumulate the
// result without unfolding. The two extra columns of each output row are computed and dropped.
void conv_shifted(const InputRows& input, int in, const KernelScales& scales, const float* weight,
                  FeatureMap& output, const RowFinisher& finish)
{
    const int out = output.channels, height = output.height, width = output.width;
    const int padded_width = width + 2;
    const int band_rows = band_size(kShiftedBudget, std::size_t(in + out) * padded_width, height);
    // Tap-major weights: one (out x in) matrix per tap.
    ScratchArena::Lease tap_lease;
    float* taps = tap_lease.floats(std::size_t(9) * out * in);
    parallel_for(out, [&](int begin, int end) {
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
    std::vector<ScratchArena::Lease> leases(static_cast<std::size_t>(WorkerThreads::budget()));
    std::vector<Scratch> scratch(leases.size());
    WorkerThreads::for_each(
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
                fill_padded_plane(input, c, y0 - 1, rows + 2, padded_width, s.row, s.band + c * plane);
            // The last tap's view runs two floats past the last plane (into dropped columns only).
            std::fill(s.band + plane * in, s.band + plane * in + 2, 0.0f);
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

// Winograd F(2x2, 3x3): each 2x2 block of outputs comes from the 4x4 input tile around it through
// V = Bt d B, U = G g Gt and Y = At (U . V) A, and the 16 elementwise products over the input channels are
// 16 matrix products. Multiplications drop by 2.25 against the direct form; the transforms are additions.
void winograd_weights(const float* weight, int out, int in, const KernelScales& scales, float* transformed)
{
    // A block of input channels at a time goes through a small local table, so that the 16 results of
    // each kernel land in 16 long runs instead of 16 scattered stores.
    constexpr int kBlock = 64;
    parallel_for(out, [&](int begin, int end) {
        float table[16][kBlock];
        for (int o = begin; o < end; ++o)
            for (int c0 = 0; c0 < in; c0 += kBlock) {
                const int block = std::min(kBlock, in - c0);
                for (int b = 0; b < block; ++b) {
                    const float* w = weight + (std::size_t(o) * in + c0 + b) * 9;
                    const float scale = scales.of(o, c0 + b);
                    float g[9];
                    for (int k = 0; k < 9; ++k)
                        g[k] = w[k] * scale;
                    float t[4][3]; // G g
                    for (int j = 0; j < 3; ++j) {
                        t[0][j] = g[j];
                        t[1][j] = 0.5f * (g[j] + g[3 + j] + g[6 + j]);
                        t[2][j] = 0.5f * (g[j] - g[3 + j] + g[6 + j]);
                        t[3][j] = g[6 + j];
                    }
                    // (G g) Gt, row by row.
                    for (int i = 0; i < 4; ++i) {
                        table[4 * i][b] = t[i][0];
                        table[4 * i + 1][b] = 0.5f * (t[i][0] + t[i][1] + t[i][2]);
                        table[4 * i + 2][b] = 0.5f * (t[i][0] - t[i][1] + t[i][2]);
                        table[4 * i + 3][b] = t[i][2];
                    }
                }
                for (int xi = 0; xi < 16; ++xi)
                    std::memcpy(transformed + (std::size_t(xi) * out + o) * in + c0, table[xi],
                                sizeof(float) * block);
            }
    });
}

// The four rows of Bt d from the tile row's four input rows: one pass, vectorised.
void winograd_rows(const float* __restrict p0, const float* __restrict p1, const float* __restrict p2,
                   const float* __restrict p3, int width, float* __restrict out)
{
    float* __restrict q0 = out;
    float* __restrict q1 = out + width;
    float* __restrict q2 = out + 2 * width;
    float* __restrict q3 = out + 3 * width;
    for (int x = 0; x < width; ++x) {
        q0[x] = p0[x] - p2[x];
        q1[x] = p1[x] + p2[x];
        q2[x] = p2[x] - p1[x];
        q3[x] = p1[x] - p3[x];
    }
}

void conv_winograd(const InputRows& input, int in, const KernelScales& scales, const float* weight,
                   FeatureMap& output, const RowFinisher& finish)
{
    const int out = output.channels, height = output.height, width = output.width;
    const int tiles_x = (width + 1) / 2, tiles_y = (height + 1) / 2;
    const int padded_width = 2 * tiles_x + 2;
    ScratchArena::Lease weight_lease;
    float* u = weight_lease.floats(std::size_t(16) * out * in);
    winograd_weights(weight, out, in, scales, u);
    const int band_tiles = band_size(kWinogradBudget, std::size_t(16) * (in + out) * tiles_x, tiles_y);
    struct Scratch
    {
        float *v, *m, *plane, *mixed, *sums, *line, *row;
    };
    const std::size_t sizes[] = {std::size_t(16) * in * band_tiles * tiles_x,
                                 std::size_t(16) * out * band_tiles * tiles_x,
                                 std::size_t(2 * band_tiles + 2) * padded_width,
                                 std::size_t(4) * padded_width,
                                 std::size_t(8) * tiles_x,
                                 std::size_t(2) * tiles_x,
                                 input.scratch_size()};
    std::size_t total = 0;
    for (std::size_t size : sizes)
        total += ScratchArena::padded(size);
    std::vector<ScratchArena::Lease> leases(static_cast<std::size_t>(WorkerThreads::budget()));
    std::vector<Scratch> scratch(leases.size());
    WorkerThreads::for_each(
        band_count(tiles_y, band_tiles),
        [&](int worker) {
            float* p = leases[std::size_t(worker)].floats(total);
            float* parts[7];
            for (int i = 0; i < 7; ++i) {
                parts[i] = p;
                p += ScratchArena::padded(sizes[i]);
            }
            scratch[std::size_t(worker)] = {parts[0], parts[1], parts[2], parts[3],
                                            parts[4], parts[5], parts[6]};
        },
        [&](int band, int worker) {
            Scratch& s = scratch[std::size_t(worker)];
            const int t0 = band * band_tiles, rows = std::min(band_tiles, tiles_y - t0);
            const int n = rows * tiles_x;
            const std::size_t v_stride = std::size_t(in) * n, m_stride = std::size_t(out) * n;
            for (int c = 0; c < in; ++c) {
                fill_padded_plane(input, c, 2 * t0 - 1, 2 * rows + 2, padded_width, s.row, s.plane);
                for (int ty = 0; ty < rows; ++ty) {
                    // Bt d on the tile row's four input rows, every column at once.
                    const float* p0 = s.plane + std::size_t(2 * ty) * padded_width;
                    winograd_rows(p0, p0 + padded_width, p0 + 2 * padded_width, p0 + 3 * padded_width,
                                  padded_width, s.mixed);
                    // (Bt d) B along each row, tile by tile.
                    for (int i = 0; i < 4; ++i) {
                        const float* q = s.mixed + std::size_t(i) * padded_width;
                        float* d0 = s.v + std::size_t(4 * i) * v_stride + std::size_t(c) * n + ty * tiles_x;
                        float* d1 = d0 + v_stride;
                        float* d2 = d1 + v_stride;
                        float* d3 = d2 + v_stride;
                        for (int tx = 0; tx < tiles_x; ++tx) {
                            const float a0 = q[2 * tx], a1 = q[2 * tx + 1], a2 = q[2 * tx + 2],
                                        a3 = q[2 * tx + 3];
                            d0[tx] = a0 - a2;
                            d1[tx] = a1 + a2;
                            d2[tx] = a2 - a1;
                            d3[tx] = a1 - a3;
                        }
                    }
                }
            }
            for (int xi = 0; xi < 16; ++xi)
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, out, n, in, 1.0f,
                            u + std::size_t(xi) * out * in, in, s.v + xi * v_stride, n, 0.0f,
                            s.m + xi * m_stride, n);
            for (int o = 0; o < out; ++o)
                for (int ty = 0; ty < rows; ++ty) {
                    const std::size_t at = std::size_t(o) * n + std::size_t(ty) * tiles_x;
                    // At m down the tile's columns: sums[r][j] for output row r and tile column j.
                    for (int j = 0; j < 4; ++j) {
                        const float* m0 = s.m + std::size_t(j) * m_stride + at;
                        const float* m1 = m0 + 4 * m_stride;
                        const float* m2 = m1 + 4 * m_stride;
                        const float* m3 = m2 + 4 * m_stride;
                        float* s0 = s.sums + std::size_t(j) * tiles_x;
                        float* s1 = s.sums + std::size_t(4 + j) * tiles_x;
                        for (int tx = 0; tx < tiles_x; ++tx) {
                            s0[tx] = m0[tx] + m1[tx] + m2[tx];
                            s1[tx] = m1[tx] - m2[tx] - m3[tx];
                        }
                    }
                    for (int r = 0; r < 2; ++r) {
                        const int y = 2 * (t0 + ty) + r;
                        if (y >= height)
                            break;
                        const float* e = s.sums + std::size_t(4 * r) * tiles_x;
                        float* line = s.line;
                        for (int tx = 0; tx < tiles_x; ++tx) {
                            const float e0 = e[tx], e1 = e[tiles_x + tx], e2 = e[2 * tiles_x + tx],
                                        e3 = e[3 * tiles_x + tx];
                            line[2 * tx] = e0 + e1 + e2;
                            line[2 * tx + 1] = e1 - e2 - e3;
                        }
                        float* row = output.plane(o) + std::size_t(y) * width;
                        std::memcpy(row, line, sizeof(float) * width);
                        finish(o, y, row, width);
                    }
                }
        });
}

} // namespace

Conv2d::Conv2d(std::vector<float> weight, std::vector<float> bias, int out_channels, int in_channels,
               int kernel, int stride, Padding padding)
    : weight_(std::move(weight)), bias_(std::move(bias)), out_(out_channels), in_(in_channels), k_(kernel),
      stride_(stride), padding_(padding)
{
    if (weight_.size() != std::size_t(out_) * in_ * k_ * k_)
        throw std::invalid_argument("convolution weight has the wrong size");
    if (!bias_.empty() && bias_.size() != std::size_t(out_))
        throw std::invalid_argument("convolution bias has the wrong size");
}

Conv2d Conv2d::take(ParameterSet& parameters, const std::string& prefix, bool with_bias, int stride,
                    Padding padding)
{
    const Parameter& w = parameters.at(prefix + ".weight");
    if (w.shape.size() != 4 || w.shape[2] != w.shape[3])
        throw std::runtime_error("parameter \"" + w.name + "\" is not a square convolution kernel");
    const int out = int(w.shape[0]), in = int(w.shape[1]), k = int(w.shape[2]);
    std::vector<float> weight = parameters.take_values(prefix + ".weight");
    std::vector<float> bias;
    if (with_bias)
        bias = parameters.take_values(prefix + ".bias");
    return Conv2d(std::move(weight), std::move(bias), out, in, k, stride, padding);
}

Conv2d Conv2d::take_same(ParameterSet& parameters, const std::string& prefix, bool with_bias)
{
    const Parameter& w = parameters.at(prefix + ".weight");
    const int k = w.shape.size() == 4 ? int(w.shape[2]) : 1;
    return take(parameters, prefix, with_bias, 1, Padding::same(k));
}

ConvCall adding_rows_of(const FeatureMap& map)
{
    ConvCall call;
    call.finish_row = [&map](int channel, int row, float* values) {
        const float* added = map.plane(channel) + std::size_t(row) * map.width;
        for (int x = 0; x < map.width; ++x)
            values[x] += added[x];
    };
    return call;
}

void Conv2d::expect(ParameterSchema& schema, const std::string& prefix, std::int64_t out, std::int64_t in,
                    std::int64_t kernel, bool with_bias)
{
    schema.expect(prefix + ".weight", {out, in, kernel, kernel});
    if (with_bias)
        schema.expect(prefix + ".bias", {out});
}

bool Conv2d::is_same_3x3() const
{
    return k_ == 3 && stride_ == 1 && padding_.top == 1 && padding_.left == 1 && padding_.bottom == 1 &&
           padding_.right == 1;
}

ConvMethod Conv2d::chosen_method(int input_height, int input_width) const
{
    // From bench/face_networks/convolution_bench: Winograd wins from 8 x 8 up unless both sides are
    // narrow (32 channels or fewer), where its transforms weigh more than the products they save.
    if (!is_same_3x3() || input_height < 8 || input_width < 8)
        return ConvMethod::unfolded;
    return std::max(in_, out_) > 32 ? ConvMethod::winograd : ConvMethod::shifted;
}

FeatureMap Conv2d::forward(const FeatureMap& input) const
{
    return forward(input, ConvCall{});
}

FeatureMap Conv2d::forward(const FeatureMap& input, const ConvCall& call) const
{
    if (input.channels != in_)
        throw std::invalid_argument("convolution input has the wrong channel count");
    const float* weight = weight_.data();
    const KernelScales scales{call.input_scale, call.output_scale};
    const RowFinisher finish{bias_, call};
    const int in_h = call.upsample_input ? 2 * input.height : input.height;
    const int in_w = call.upsample_input ? 2 * input.width : input.width;
    ConvMethod method = call.method == ConvMethod::automatic ? chosen_method(in_h, in_w) : call.method;
    if (method != ConvMethod::unfolded && !is_same_3x3())
        throw std::invalid_argument("this convolution method needs a 3x3 kernel with stride 1 and padding 1");

    if (method == ConvMethod::shifted || method == ConvMethod::winograd) {
        FeatureMap output = make_feature_map(out_, in_h, in_w);
        if (output.data.empty())
            return output;
        const InputRows rows(input, call.upsample_input);
        if (method == ConvMethod::shifted)
            conv_shifted(rows, in_, scales, weight, output, finish);
        else
            conv_winograd(rows, in_, scales, weight, output, finish);
        return output;
    }

    // The general path works on a stored input.
    FeatureMap enlarged;
    if (call.upsample_input)
        enlarged = upsample2(input);
    const FeatureMap& source = call.upsample_input ? enlarged : input;
    const int out_h = (in_h + padding_.top + padding_.bottom - k_) / stride_ + 1;
    const int out_w = (in_w + padding_.left + padding_.right - k_) / stride_ + 1;
    FeatureMap output = make_feature_map(out_, std::max(out_h, 0), std::max(out_w, 0));
    if (output.data.empty())
        return output;
    const bool pointwise = k_ == 1 && stride_ == 1 && padding_.top == 0 && padding_.left == 0 &&
                           padding_.bottom == 0 && padding_.right == 0;
    ScratchArena::Lease lease;
    const float* kernel = scaled_kernel(weight, out_, in_, k_ * k_, scales, lease);
    if (pointwise)
        conv_pointwise(source, kernel, output, finish);
    else
        conv_unfolded(source, kernel, k_, stride_, padding_, output, finish);
    return output;
}
