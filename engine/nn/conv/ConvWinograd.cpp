#include "nn/conv/ConvWinograd.h"

#include "nn/conv/simd/WinogradKernels.h"
#include "runtime/ArithmeticCount.h"
#include "runtime/ExecutionContext.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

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

// Input channels between the one transformed and the one whose rows are asked for.
constexpr int kPrefetchChannels = 3;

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
                   const InputNormalisation& normalisation, const float* u, FeatureMap& output,
                   const OutputRows& rows_wanted, const RowFinisher& finish, InstructionSet set)
{
    const WinogradKernels& kernels = winograd_kernels(set);
    const int out = rows_wanted.channels, height = rows_wanted.count, width = output.width;
    const int first_row = rows_wanted.first, first_channel = rows_wanted.first_channel;
    // Computed row r of channel o goes to row r + offset of the output map's channel first_channel + o.
    const std::size_t output_plane = output.plane_size();
    float* const output_rows = output.data.data() + std::size_t(first_channel) * output_plane +
                               std::size_t(rows_wanted.offset) * width;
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

    const bool enlarged = input.enlargement() != InputEnlargement::none;
    if (enlarged && normalisation.active())
        throw std::invalid_argument("the Winograd method normalises only an input that is not enlarged");
    // An enlargement is made by the transform from the map's own rows, just the columns each chunk reads.
    const bool nearest = input.enlargement() == InputEnlargement::nearest;
    const bool bilinear = input.enlargement() == InputEnlargement::bilinear;
    struct Scratch
    {
        float *v, *m, *h, *input_line, *line;
    };
    const std::size_t sizes[] = {std::size_t(36) * (max_panels * kPanelWidth * in + kPositionGap),
                                 std::size_t(36) * (padded_out * max_panels * kPanelWidth + kPositionGap),
                                 std::size_t(4 * band_rows + 2) * 6 * padded_chunk,
                                 std::size_t(kernels.line_width(chunk)), std::size_t(16) * chunk};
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
            scratch[std::size_t(worker)] = {parts[0], parts[1], parts[2], parts[3], parts[4]};
        },
        [&](int item, int worker) {
            const Scratch& s = scratch[std::size_t(worker)];
            const int band = item / split.shares, share = item % split.shares;
            const int b0 = split.first_block(share, blocks), b1 = split.first_block(share + 1, blocks);
            const int o0 = b0 * kOutBlock, o1 = std::min(out, b1 * kOutBlock);
            const int t0 = band * band_rows, rows = std::min(band_rows, tiles_y - t0);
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
                    // The map's own rows, or those an enlarged row is made of.
                    const float* band_rows_of_c[4 * kMaxBandRows + 2];
                    const float* far_rows_of_c[4 * kMaxBandRows + 2];
                    for (int r = 0; r < 4 * rows + 2; ++r) {
                        const int y = first_row + 4 * t0 - 1 + r;
                        far_rows_of_c[r] = nullptr;
                        if (y < 0 || y >= input.height())
                            band_rows_of_c[r] = nullptr;
                        else if (bilinear)
                            input.bilinear_sources(c, y, band_rows_of_c[r], far_rows_of_c[r]);
                        else
                            band_rows_of_c[r] =
                                nearest ? input.nearest_source(c, y) : input.row(c, y, nullptr, nullptr);
                    }
                    // The channels' rows are far apart in memory: short runs the processor's own
                    // prefetching barely starts on before they end. Asked for a few channels ahead, as one
                    // channel's transform is shorter than a read from memory. An enlarged row reads half as
                    // many columns, and shares its source rows with its neighbours.
                    const int first_read = enlarged ? (4 * x0 - 1) / 2 : 4 * x0 - 1;
                    const int read = enlarged ? 2 * columns + 3 : 4 * columns + 4;
                    for (int k = c == 0 ? 1 : kPrefetchChannels; k <= kPrefetchChannels && c + k < in; ++k)
                        for (int r = 0; r < 4 * rows + 2; r += enlarged && r > 0 ? 2 : 1) {
                            if (band_rows_of_c[r])
                                prefetch_span(band_rows_of_c[r] + k * input.plane_size() + first_read, read);
                            if (far_rows_of_c[r])
                                prefetch_span(far_rows_of_c[r] + k * input.plane_size() + first_read, read);
                        }
                    WinogradKernels::InputMap map;
                    map.factor = input_scale ? input_scale[c] : 1.0f;
                    map.doubled = nearest;
                    if (bilinear) {
                        map.far_rows = far_rows_of_c;
                        map.source_width = input.width() / 2;
                    }
                    if (normalisation.active()) {
                        map.normalise = true;
                        map.swish = normalisation.then_swish;
                        map.mean = normalisation.mean[c];
                        map.scale = normalisation.scale[c];
                        map.shift = normalisation.shift[c];
                    }
                    kernels.transform_input(band_rows_of_c, input.width(), 4 * x0 - 1, map, rows, columns, c,
                                            in, s.h, s.input_line, s.v, v_stride);
                }
                ArithmeticCount::add_multiply_adds(std::uint64_t(36) * (b1 - b0) * kOutBlock * in * ldm);
                for (int xi = 0; xi < 36; ++xi)
                    kernels.products(u + xi * u_stride + std::size_t(b0) * in * kOutBlock,
                                     s.v + xi * v_stride, in, b1 - b0, panels,
                                     s.m + xi * m_stride + std::size_t(o0) * ldm, ldm);
                // Straight into the output rows, except the rows and the columns past the map's edge, the
                // affine applied on the way; the caller's row work once a row's last chunk is in, while the
                // rows are still in cache.
                const int span = std::min(4 * columns, width - 4 * x0);
                const bool row_done = x0 + columns == tiles_x;
                for (int o = o0; o < o1; ++o) {
                    const WinogradKernels::OutputAffine affine{finish.scale_of(first_channel + o),
                                                               finish.shift_of(first_channel + o),
                                                               finish.slope()};
                    float* const plane = output_rows + o * output_plane;
                    for (int ty = 0; ty < rows; ++ty) {
                        float* targets[4];
                        for (int r = 0; r < 4; ++r) {
                            const int y = 4 * (t0 + ty) + r;
                            targets[r] = y < height && span == 4 * columns
                                             ? plane + std::size_t(y) * width + 4 * x0
                                             : s.line + std::size_t(r) * 4 * columns;
                        }
                        kernels.transform_output(s.m + std::size_t(o) * ldm + std::size_t(ty) * columns,
                                                 m_stride, columns, finish.affine() ? &affine : nullptr,
                                                 targets);
                        const int last_row = std::min(height, 4 * (t0 + ty + 1));
                        if (span < 4 * columns)
                            for (int y = 4 * (t0 + ty); y < last_row; ++y)
                                std::memcpy(plane + std::size_t(y) * width + 4 * x0,
                                            targets[y - 4 * (t0 + ty)], sizeof(float) * span);
                        if (row_done)
                            for (int y = 4 * (t0 + ty); y < last_row; ++y)
                                finish.after_affine(first_channel + o, first_row + y,
                                                    plane + std::size_t(y) * width);
                    }
                }
            }
        });
}
