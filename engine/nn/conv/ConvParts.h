#pragma once

// Pieces every convolution method shares: where its input rows come from, what happens to each finished
// output row, the call's kernel scales, and how the output is cut into bands for the workers.

#include "nn/Conv2d.h"
#include "runtime/ScratchArena.h"
#include "tensor/FeatureMap.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class ExecutionContext;

// How the convolution's input is enlarged on the way in.
enum class InputEnlargement { none, bilinear, nearest };

// The convolution's input rows: the map itself, or its 2x enlargement computed row by row. Rows are
// numbered as in the whole input; a map of a band holds the whole input's rows from `first_row` on.
class InputRows
{
public:
    InputRows(const FeatureMap& map, InputEnlargement enlargement);
    // Rows [first_row, first_row + map.height) of an input `height` rows tall, not enlarged.
    InputRows(const FeatureMap& map, int first_row, int height);

    int height() const { return height_; }
    // Floats from one channel's plane to the next (the map's own, not enlarged).
    std::size_t plane_size() const { return map_.plane_size(); }
    int width() const { return width_; }
    // Scratch that read() and row() need per thread.
    std::size_t scratch_size() const
    {
        return enlargement_ != InputEnlargement::none ? std::size_t(map_.width) : 0;
    }

    InputEnlargement enlargement() const { return enlargement_; }
    // The map's own row whose values row y of the nearest enlargement repeats, each twice.
    const float* nearest_source(int channel, int y) const
    {
        return map_.plane(channel) + std::size_t(y / 2) * map_.width;
    }

    // The map's own rows that row y of the bilinear enlargement blends: the nearer, and the farther (null
    // past the map's edge, where the row is the nearer one widened).
    void bilinear_sources(int channel, int y, const float*& nearer, const float*& farther) const
    {
        const int near_row = y / 2, far_row = y % 2 == 0 ? near_row - 1 : near_row + 1;
        nearer = map_.plane(channel) + std::size_t(near_row) * map_.width;
        farther = far_row < 0 || far_row >= map_.height
                      ? nullptr
                      : map_.plane(channel) + std::size_t(far_row) * map_.width;
    }

    void read(int channel, int y, float* scratch, float* out) const;
    // Row y itself where the map holds it, else read into `buffer` (width() floats).
    const float* row(int channel, int y, float* scratch, float* buffer) const;

private:
    const FeatureMap& map_;
    InputEnlargement enlargement_;
    int height_, width_;
    int first_row_ = 0;
};

// The rows of the whole output a call computes, [first, first + count), and the row of the output map the
// first goes to; of the output channels [first_channel, first_channel + channels).
struct OutputRows
{
    int first = 0, count = 0, offset = 0;
    int first_channel = 0, channels = 0;
};

// Output scale (when the method left it out of the kernel), bias, activation and the caller's own row
// work, in that order, on one output row.
struct RowFinisher
{
    const std::vector<float>& bias;
    const ConvCall& call;
    const float* output_scale = nullptr;

    bool active() const { return affine() || call.finish_row; }
    void operator()(int channel, int y, float* row, int width) const;

    // Whether there is scale, bias or activation: one multiply-add and one select per value (a missing one
    // is its identity, x * 1 + 0 and a slope of 1 change no value), which a method may apply itself.
    bool affine() const { return output_scale || !bias.empty() || call.leaky_relu; }
    float scale_of(int channel) const { return output_scale ? output_scale[channel] : 1.0f; }
    float shift_of(int channel) const { return bias.empty() ? 0.0f : bias[std::size_t(channel)]; }
    float slope() const { return call.leaky_relu.value_or(1.0f); }
    // What is left for a method that applied the affine itself: the caller's own row work.
    void after_affine(int channel, int y, float* row) const
    {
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
const float* scaled_kernel(ExecutionContext& context, const float* weight, int out, int in, int taps,
                           const KernelScales& scales, ScratchArena::Lease& lease);

// Rows per band: as many as the working-set budget allows, but enough bands for every worker to have
// two, so that a slow core does not hold up the rest.
int band_size(const ExecutionContext& context, std::size_t budget, std::size_t per_row, int total);

inline int band_count(int total, int rows)
{
    return (total + rows - 1) / rows;
}

// A convolution's work cut for the workers: bands of `rows` rows, each band's output blocks cut again into
// `shares` ranges when the bands the cache allows are too few for every worker to have two. A method whose
// every band reads the whole kernel (which at the low resolutions weighs more than the band's own operands)
// then reads it once per band, not once per extra band made for the workers.
struct WorkSplit
{
    int rows = 1, bands = 1, shares = 1;
    // The first of share `share`'s output blocks out of `blocks` (share + 1: past its last).
    int first_block(int share, int blocks) const { return int(std::int64_t(blocks) * share / shares); }
};

// budget_rows: rows a band may have for its working set to stay in cache; blocks: the output blocks a band
// can be cut into.
WorkSplit split_work(const ExecutionContext& context, int budget_rows, int total, int blocks);

// Plane `rows` x padded_width of one channel: input rows first_row .. first_row + rows - 1 shifted one
// column right, times `scale`, zeros outside the input.
void fill_padded_plane(const InputRows& input, int channel, int first_row, int rows, int padded_width,
                       float scale, float* scratch, float* plane);
