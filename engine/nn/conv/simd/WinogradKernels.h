#pragma once

#include "runtime/InstructionSet.h"

#include <cstddef>

// The inner loops of Winograd F(4x4, 3x3), one set per instruction set (WinogradKernelsBody.inl compiled
// with that set's flags). Layouts, with xi = 6 i + j the position in the 6x6 transformed tile:
//   U, transformed weights: [36][out blocks of 8][in][8]; u_stride floats per position
//   V, a band's transformed input: [36][panels of 16 tiles][in][16]; v_stride floats per position
//   M, the products: [36][out (padded to 8)][tiles (padded to 16)]; ldm floats per row
// so that the product kernel reads both operands in the order it uses them and writes each value once.
struct WinogradKernels
{
    static constexpr int kOutBlock = 8;
    static constexpr int kPanelWidth = 16;

    // What the output transform does to each value before it stores it: value * scale + shift, then times
    // slope where that is negative (a leaky ReLU; 1: none).
    struct OutputAffine
    {
        float scale = 1.0f, shift = 0.0f, slope = 1.0f;
    };

    const char* name;
    // U for the output blocks [block_begin, block_end) of weight (out, in, 3, 3), the rows past `out`
    // of the last block zero.
    void (*transform_weights)(const float* weight, int out, int in, int block_begin, int block_end, float* u,
                              std::size_t u_stride);
    // What the input transform makes of each value of the map it reads (not of the zeros around it): with
    // `normalise`, (value - mean) * scale + shift, then swish when asked, as the element-wise normalise
    // does, to the same bits; then times factor.
    struct InputMap
    {
        bool normalise = false, swish = false;
        float mean = 0.0f, scale = 1.0f, shift = 0.0f;
        float factor = 1.0f;
        // The rows are of half the width, each value standing for two neighbouring columns (the nearest
        // 2x enlargement); row_width and first_column still count columns of the enlarged row.
        bool doubled = false;
        // Rows of the bilinear 2x enlargement instead (half-pixel centres, as upsample2_row makes them, to
        // the same bits): row r is made of the source rows rows[r] and far_rows[r] (null: rows[r] alone),
        // source_width values each, only the columns the band reads.
        const float* const* far_rows = nullptr;
        int source_width = 0;
    };

    // V for one input channel of a band: rows[r] is input row r of the band's 4 * tile_rows + 2 (null:
    // zeros), row_width floats, the band's first tile at column first_column; zeros beyond the row's ends;
    // every value through `map`. line takes line_width(tiles_x) floats, h (4 * tile_rows + 2) * 6 * tiles_x
    // floats with tiles_x rounded up to whole panels.
    void (*transform_input)(const float* const* rows, int row_width, int first_column, const InputMap& map,
                            int tile_rows, int tiles_x, int channel, int in, float* h, float* line, float* v,
                            std::size_t v_stride);
    // M for one position: out_blocks x 8 rows by panels x 16 tiles.
    void (*products)(const float* u, const float* v, int in, int out_blocks, int panels, float* m,
                     std::size_t ldm);
    // Four output rows of 4 * tiles_x values for one output channel and tile row, into rows[0 .. 3]; m at
    // its first tile in position 0, m_stride floats between positions. `affine` (null: none) is applied to
    // every value as the element-wise scale_shift_leaky would, to the same bits.
    void (*transform_output)(const float* m, std::size_t m_stride, int tiles_x, const OutputAffine* affine,
                             float* const* rows);
    // Floats of transform_input's line for tiles_x tiles, with the scratch it makes enlarged rows in.
    int (*line_width)(int tiles_x);
};

// The kernels compiled for `set`; the set must be available on this processor.
const WinogradKernels& winograd_kernels(InstructionSet set);
