#include "nn/conv/ConvParts.h"

#include "nn/Resample.h"
#include "nn/simd/ElementwiseKernels.h"
#include "runtime/ExecutionContext.h"

#include <algorithm>
#include <cstring>

namespace {

// Asks for the cache lines of [begin, begin + count) (addresses only: nothing is read).
void prefetch_floats(const float* begin, int count)
{
    for (int i = 0; i < count; i += 16)
        __builtin_prefetch(begin + i);
}

} // namespace

InputRows::InputRows(const FeatureMap& map, InputEnlargement enlargement)
    : map_(map), enlargement_(enlargement),
      height_(enlargement != InputEnlargement::none ? 2 * map.height : map.height),
      width_(enlargement != InputEnlargement::none ? 2 * map.width : map.width)
{
}

InputRows::InputRows(const FeatureMap& map, int first_row, int height)
    : map_(map), enlargement_(InputEnlargement::none), height_(height), width_(map.width),
      first_row_(first_row)
{
}

void InputRows::read(int channel, int y, float* scratch, float* out) const
{
    switch (enlargement_) {
    case InputEnlargement::bilinear:
        // The methods make a band's rows channel after channel; the next channel's source rows are far
        // away in memory, short runs the processor's own prefetching barely starts on.
        if (channel + 1 < map_.channels)
            prefetch_floats(map_.plane(channel + 1) + std::size_t(y / 2) * map_.width, map_.width);
        upsample2_row(map_.plane(channel), map_.height, map_.width, y, scratch, out);
        break;
    case InputEnlargement::nearest: {
        const float* src = map_.plane(channel) + std::size_t(y / 2) * map_.width;
        for (int x = 0; x < map_.width; ++x)
            out[2 * x] = out[2 * x + 1] = src[x];
        break;
    }
    case InputEnlargement::none:
        std::memcpy(out, map_.plane(channel) + std::size_t(y - first_row_) * width_, sizeof(float) * width_);
        break;
    }
}

const float* InputRows::row(int channel, int y, float* scratch, float* buffer) const
{
    if (enlargement_ == InputEnlargement::none)
        return map_.plane(channel) + std::size_t(y - first_row_) * width_;
    read(channel, y, scratch, buffer);
    return buffer;
}

void RowFinisher::operator()(int channel, int y, float* row, int width) const
{
    // Scale, bias and activation in one pass.
    if (affine())
        elementwise_kernels(call.instruction_set.value_or(best_instruction_set()))
            .scale_shift_leaky(row, std::size_t(width), scale_of(channel), shift_of(channel), slope());
    after_affine(channel, y, row);
}

const float* scaled_kernel(ExecutionContext& context, const float* weight, int out, int in, int taps,
                           const KernelScales& scales, ScratchArena::Lease& lease)
{
    if (!scales.any())
        return weight;
    float* scaled = lease.floats(std::size_t(out) * in * taps);
    context.parallel_for(out, [&](int begin, int end) {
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

int band_size(const ExecutionContext& context, std::size_t budget, std::size_t per_row, int total)
{
    const int workers = context.workers();
    const int for_balance = std::max(1, (total + 2 * workers - 1) / (2 * workers));
    return std::clamp(int(std::min<std::size_t>(budget / std::max<std::size_t>(per_row, 1), 1 << 20)), 1,
                      for_balance);
}

WorkSplit split_work(const ExecutionContext& context, int budget_rows, int total, int blocks)
{
    const int workers = context.workers();
    // Two items each, so that a slow core does not hold up the rest; one worker needs no balance.
    const int wanted = workers == 1 ? 1 : 2 * workers;
    total = std::max(1, total);
    const int fewest_bands = band_count(total, std::clamp(budget_rows, 1, total));
    WorkSplit split;
    split.shares = std::clamp(band_count(wanted, fewest_bands), 1, std::max(1, blocks));
    // More bands only where the blocks are too few to share out; bands alike in size.
    const int bands = std::max(fewest_bands, std::min(total, band_count(wanted, split.shares)));
    split.rows = band_count(total, bands);
    split.bands = band_count(total, split.rows);
    return split;
}

void fill_padded_plane(const InputRows& input, int channel, int first_row, int rows, int padded_width,
                       float scale, float* scratch, float* plane)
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
        if (scale != 1.0f)
            for (int x = 1; x <= input.width(); ++x)
                row[x] *= scale;
        std::fill(row + 1 + input.width(), row + padded_width, 0.0f);
    }
}
