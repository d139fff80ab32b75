#include "nn/conv/ConvWinograd.h"

#include "nn/conv/simd/WinogradKernels.h"
#include "runtime/ArithmeticCount.h"
#include "runtime/ExecutionContext.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

constexpr int kOutBlock = WinogradKernels::kOutBlock;
constexpr int kPanelWidth = WinogradKernels::kPanelWidth;

// Floats of a chunk's transformed input and products, all 36 positions: the core's second-level cache.
// Chunks have at least three vectors' worth of tiles, whatever that costs in cache, for the product
// kernel's register block, and at least in * out / kWeightsPerChunkTile tiles: every chunk reads all of U
// again (36 in out floats), which for the widest layers weighs more than keeping the chunk's own operands
// in cache. Measured on the networks' layer shapes (bench/face_networks).
constexpr std::size_t kChunkBudget = std::size_t(256) << 10;
constexpr int kMinChunkTiles = 48;
constexpr int kWeightsPerChunkTile = 1365;
constexpr int kMaxChunkTiles = 1024;
// Tile rows per band at most: the narrow maps' chunks are several rows of tiles.
constexpr int kMaxBandRows = 64;

// Floats between the 36 positions' blocks of U, V and M beyond their contents: the transforms write and read
// all 36 at once, and blocks a power of two apart would all fall into the same sets of the first-level
// cache.
constexpr std::size_t kPositionGap = 16;

// Asks for the cache lines of [begin, begin + count) (addresses only: nothing is read).
void prefetch_span(const float* begin, int count)
{
    for (int i = 0; i < count; i += 16)
        __builtin_prefetch(begin + i);
}

int out_blocks(int out)
{
    return (out + kOutBlock - 1) / kOutBlock;
}

// Floats from one position's block of U to the next.
std::size_t weights_stride(int out, int in)
{
    return std::size_t(out_blocks(out)) * kOutBlock * in + kPositionGap;
}

} // namespace

std::size_t winograd_weights_size(int out, int in)
{
    return std::size_t(36) * weights_stride(out, in);
}

void winograd_weights(ExecutionContext& context, const float* weight, int out, int in, float* u)
{
    const std::size_t u_stride = weights_stride(out, in);
    const WinogradKernels& kernels = winograd_kernels(best_instruction_set());
    context.parallel_for(out_blocks(out), [&](int begin, int end) {
        kernels.transform_weights(weight, out, in, begin, end, u, u_stride);
    });
}

void conv_winograd(ExecutionContext& context, const InputRows& input, int in, const float* input_scale,
                   const float* u, FeatureMap& output, const RowFinisher& finish, InstructionSet set)
{
    const WinogradKernels& kernels = winograd_kernels(set);
    const int out = output.channels, height = output.height, width = output.width;
    const int blocks = out_blocks(out), padded_out = blocks * kOutBlock;
    const std::size_t u_stride = weights_stride(out, in);
    const int tiles_x = (width + 3) / 4, tiles_y = (height + 3) / 4;
    // A band: whole tile rows, as many as one work item finishes (finish_row wants whole rows), done in
    // chunks of tile columns small enough for the chunk's 36 products and their operands to stay in the
    // core's second-level cache, but wide enough for the product kernel's full register blocks.
    const int fewest_tiles =
        std::clamp(int(std::size_t(in) * padded_out / kWeightsPerChunkTile), kMinChunkTiles, kMaxChunkTiles);
    const int tiles_wanted =
        std::clamp(int(kChunkBudget / (std::size_t(36) * (in + padded_out))), fewest_tiles, kMaxChunkTiles);
    // Chunks of a row alike, so that none is left with a lone vector of tiles (the kernel's slowest block).
    const int row_chunks = (tiles_x + tiles_wanted - 1) / tiles_wanted;
    const int chunk = std::min(tiles_x, ((tiles_x + row_chunks - 1) / row_chunks + kPanelWidth - 1) /
                                            kPanelWidth * kPanelWidth);
    const WorkSplit split =
        split_work(context, std::min(kMaxBandRows, std::max(1, tiles_wanted / chunk)), tiles_y, blocks);
    const int band_rows = split.rows;
    const int chunk_tiles = band_rows * chunk;
    const int max_panels = (chunk_tiles + kPanelWidth - 1) / kPanelWidth;
    const int padded_chunk = (chunk + kPanelWidth - 1) / kPanelWidth * kPanelWidth;

    const bool enlarged = input.scratch_size() > 0;
    struct Scratch
    {
        float *v, *m, *enlarged, *h, *input_line, *line, *row;
    };
    const std::size_t sizes[] = {std::size_t(36) * (max_panels * kPanelWidth * in + kPositionGap),
                                 std::size_t(36) * (padded_out * max_panels * kPanelWidth + kPositionGap),
                                 enlarged ? std::size_t(in) * (4 * band_rows + 2) * input.width() : 0,
                                 std::size_t(4 * band_rows + 2) * 6 * padded_chunk,
                                 std::size_t(kernels.line_width(chunk)),
                                 std::size_t(16) * chunk,
                                 input.scratch_size()};
    constexpr int kParts = int(sizeof sizes / sizeof sizes[0]);
    std::size_t total = 0;
    for (std::size_t size : sizes)
        total += ScratchArena::padded(size);
    std::vector<ScratchArena::Lease> leases = context.scratch_leases();
    std::vector<Scratch> scratch(leases.size());
    context.for_each(
        split.bands * split.shares,
        [&](int worker) {
            float* p = leases[std::size_t(worker)].floats(total);
            float* parts[kParts];
            for (int i = 0; i < kParts; ++i) {
                parts[i] = p;
                p += ScratchArena::padded(sizes[i]);
            }
            scratch[std::size_t(worker)] = {parts[0], parts[1], parts[2], parts[3],
                                            parts[4], parts[5], parts[6]};
        },
        [&](int item, int worker) {
            const Scratch& s = scratch[std::size_t(worker)];
            const int band = item / split.shares, share = item % split.shares;
            const int b0 = split.first_block(share, blocks), b1 = split.first_block(share + 1, blocks);
            const int o0 = b0 * kOutBlock, o1 = std::min(out, b1 * kOutBlock);
            const int t0 = band * band_rows, rows = std::min(band_rows, tiles_y - t0);
            // An enlarged input's rows are made once per item, for all its chunks.
            const std::size_t enlarged_plane = std::size_t(4 * rows + 2) * input.width();
            if (enlarged)
                for (int c = 0; c < in; ++c)
                    for (int r = 0; r < 4 * rows + 2; ++r) {
                        const int y = 4 * t0 - 1 + r;
                        if (y >= 0 && y < input.height())
                            input.read(c, y, s.row,
                                       s.enlarged + c * enlarged_plane + std::size_t(r) * input.width());
                    }
            for (int x0 = 0; x0 < tiles_x; x0 += chunk) {
                const int columns = std::min(chunk, tiles_x - x0);
                const int tiles = rows * columns;
                const int panels = (tiles + kPanelWidth - 1) / kPanelWidth;
                const std::size_t v_stride = std::size_t(panels) * kPanelWidth * in + kPositionGap;
                const std::size_t ldm = std::size_t(panels) * kPanelWidth;
                const std::size_t m_stride = std::size_t(padded_out) * ldm + kPositionGap;
                // The last panel's unused lanes feed only dropped products, but must hold numbers.
                if (tiles % kPanelWidth != 0)
                    for (int xi = 0; xi < 36; ++xi) {
                        float* last = s.v + xi * v_stride + std::size_t(panels - 1) * in * kPanelWidth;
                        for (int c = 0; c < in; ++c)
                            std::fill(last + std::size_t(c) * kPanelWidth + tiles % kPanelWidth,
                                      last + std::size_t(c + 1) * kPanelWidth, 0.0f);
                    }
                for (int c = 0; c < in; ++c) {
                    // The map's own rows where it has them, else the band's enlarged ones.
                    const float* band_rows_of_c[4 * kMaxBandRows + 2];
                    for (int r = 0; r < 4 * rows + 2; ++r) {
                        const int y = 4 * t0 - 1 + r;
                        band_rows_of_c[r] =
                            y < 0 || y >= input.height() ? nullptr
                            : enlarged ? s.enlarged + c * enlarged_plane + std::size_t(r) * input.width()
                                       : input.row(c, y, nullptr, nullptr);
                    }
                    // The next channel's rows are far apart in memory: short runs the processor's own
                    // prefetching barely starts on before they end.
                    if (!enlarged && c + 1 < in)
                        for (int r = 0; r < 4 * rows + 2; ++r)
                            if (band_rows_of_c[r])
                                prefetch_span(band_rows_of_c[r] + input.plane_size() + 4 * x0 - 1,
                                              4 * columns + 4);
                    kernels.transform_input(band_rows_of_c, input.width(), 4 * x0 - 1,
                                            input_scale ? input_scale[c] : 1.0f, rows, columns, c, in, s.h,
                                            s.input_line, s.v, v_stride);
                }
                ArithmeticCount::add_multiply_adds(std::uint64_t(36) * (b1 - b0) * kOutBlock * in * ldm);
                for (int xi = 0; xi < 36; ++xi)
                    kernels.products(u + xi * u_stride + std::size_t(b0) * in * kOutBlock,
                                     s.v + xi * v_stride, in, b1 - b0, panels,
                                     s.m + xi * m_stride + std::size_t(o0) * ldm, ldm);
                // Straight into the output rows, except the rows and the columns past the map's edge.
                const int span = std::min(4 * columns, width - 4 * x0);
                for (int o = o0; o < o1; ++o)
                    for (int ty = 0; ty < rows; ++ty) {
                        float* targets[4];
                        for (int r = 0; r < 4; ++r) {
                            const int y = 4 * (t0 + ty) + r;
                            targets[r] = y < height && span == 4 * columns
                                             ? output.plane(o) + std::size_t(y) * width + 4 * x0
                                             : s.line + std::size_t(r) * 4 * columns;
                        }
                        kernels.transform_output(s.m + std::size_t(o) * ldm + std::size_t(ty) * columns,
                                                 m_stride, columns, targets);
                        if (span < 4 * columns)
                            for (int r = 0; r < 4 && 4 * (t0 + ty) + r < height; ++r)
                                std::memcpy(output.plane(o) + std::size_t(4 * (t0 + ty) + r) * width + 4 * x0,
                                            targets[r], sizeof(float) * span);
                    }
            }
            if (finish.active())
                for (int o = o0; o < o1; ++o)
                    for (int y = 4 * t0; y < std::min(height, 4 * (t0 + rows)); ++y)
                        finish(o, y, output.plane(o) + std::size_t(y) * width, width);
        });
}
