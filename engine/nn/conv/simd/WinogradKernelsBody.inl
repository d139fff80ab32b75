// The vector code of Winograd F(4x4, 3x3), written once and compiled once per instruction set: the file that
// includes it defines kLanes (floats per vector register) and opens a namespace of its own, the compiler
// flags of that file decide the instructions. Plain loops where the vectoriser handles them; the product
// kernel spells its register block out with GCC's vector types.
//
//   V = Bt d B (6x6 from each 6x6 input tile), U = G g Gt (6x6 from each 3x3 kernel),
//   Y = At (sum over input channels of U . V) A (4x4 outputs per tile).
// Layouts (see WinogradKernels.h): U[36][out / 8][in][8], V[36][tiles / 16][in][16], M[36][out][tiles].

typedef float Vec __attribute__((vector_size(kLanes * sizeof(float))));

constexpr int kVectorsPerPanel = kPanelWidth / kLanes;

inline Vec load(const float* p)
{
    Vec v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

inline void store(float* p, Vec v)
{
    __builtin_memcpy(p, &v, sizeof v);
}

// Every lane x: a plain broadcast (0 + x would cost an addition, as it is not x for x = -0). The including
// file may name its instruction set's own broadcast.
inline Vec splat(float x)
{
#ifdef WINOGRAD_BROADCAST
    return WINOGRAD_BROADCAST(x);
#else
    Vec v;
    for (int i = 0; i < kLanes; ++i)
        v[i] = x;
    return v;
#endif
}

// G g Gt for the output blocks [block_begin, block_end): the eight output channels of a block side by side
// in one vector of eight, so that each of the 36 results is one contiguous store of the packed layout.
typedef float Block __attribute__((vector_size(kOutBlock * sizeof(float))));

void transform_weights(const float* weight, int out, int in, int block_begin, int block_end, float* u,
                       std::size_t u_stride)
{
    static const float zeros[9] = {};
    for (int b = block_begin; b < block_end; ++b) {
        const float* rows[kOutBlock];
        for (int r = 0; r < kOutBlock; ++r) {
            const int o = b * kOutBlock + r;
            rows[r] = o < out ? weight + std::size_t(o) * in * 9 : nullptr;
        }
        float* block = u + std::size_t(b) * in * kOutBlock;
        for (int c = 0; c < in; ++c) {
            Block g[9];
            for (int k = 0; k < 9; ++k)
                for (int r = 0; r < kOutBlock; ++r)
                    g[k][r] = (rows[r] ? rows[r] + std::size_t(c) * 9 : zeros)[k];
            Block t[6][3]; // G g
            for (int j = 0; j < 3; ++j) {
                const Block g0 = g[j], g1 = g[3 + j], g2 = g[6 + j];
                t[0][j] = g0 * (1.0f / 4.0f);
                t[1][j] = (g0 + g1 + g2) * (-1.0f / 6.0f);
                t[2][j] = (g0 - g1 + g2) * (-1.0f / 6.0f);
                t[3][j] = g0 * (1.0f / 24.0f) + g1 * (1.0f / 12.0f) + g2 * (1.0f / 6.0f);
                t[4][j] = g0 * (1.0f / 24.0f) - g1 * (1.0f / 12.0f) + g2 * (1.0f / 6.0f);
                t[5][j] = g2;
            }
            float* dst = block + std::size_t(c) * kOutBlock;
            for (int i = 0; i < 6; ++i) {
                const Block g0 = t[i][0], g1 = t[i][1], g2 = t[i][2];
                const Block row[6] = {g0 * (1.0f / 4.0f),
                                      (g0 + g1 + g2) * (-1.0f / 6.0f),
                                      (g0 - g1 + g2) * (-1.0f / 6.0f),
                                      g0 * (1.0f / 24.0f) + g1 * (1.0f / 12.0f) + g2 * (1.0f / 6.0f),
                                      g0 * (1.0f / 24.0f) - g1 * (1.0f / 12.0f) + g2 * (1.0f / 6.0f),
                                      g2};
                for (int j = 0; j < 6; ++j)
                    __builtin_memcpy(dst + std::size_t(6 * i + j) * u_stride, &row[j], sizeof(Block));
            }
        }
    }
}

// The transforms' loops run on whole vectors, then on single floats for the rest: the same arithmetic on
// either type.
inline Vec get(const float* p, Vec)
{
    return load(p);
}
inline float get(const float* p, float)
{
    return *p;
}
inline void put(float* p, Vec v)
{
    store(p, v);
}
inline void put(float* p, float v)
{
    *p = v;
}

template <typename F> inline void over_lanes(int count, F&& step)
{
    int x = 0;
    for (; x + kLanes <= count; x += kLanes)
        step(x, Vec{});
    for (; x < count; ++x)
        step(x, 0.0f);
}

// Bt applied to six values a pointer apart (d, step): the six rows of the input transform.
template <typename T>
inline void input_six(const float* d, std::size_t step, float* out, std::size_t out_step, T)
{
    const T d0 = get(d, T{}), d1 = get(d + step, T{}), d2 = get(d + 2 * step, T{}),
            d3 = get(d + 3 * step, T{}), d4 = get(d + 4 * step, T{}), d5 = get(d + 5 * step, T{});
    put(out, 4.0f * d0 - 5.0f * d2 + d4);
    put(out + out_step, (d3 + d4) - 4.0f * (d1 + d2));
    put(out + 2 * out_step, (d4 - d3) + 4.0f * (d1 - d2));
    put(out + 3 * out_step, (d4 - d2) + 2.0f * (d3 - d1));
    put(out + 4 * out_step, (d4 - d2) - 2.0f * (d3 - d1));
    put(out + 5 * out_step, 4.0f * d1 - 5.0f * d3 + d5);
}

// Bt d B for one input channel of a band of tile_rows x tiles_x tiles. rows[r] is input row r of the band's
// 4 * tile_rows + 2 (null: a row of zeros past the map's edge), row_width floats long; the band's first
// tile starts at column first_column (zeros left and right of the row). Every input value is multiplied by
// `scale` on the way. The 36 results of band tile t go to
// v[xi * v_stride + (t / 16) * in * 16 + channel * 16 + t % 16].
void transform_input(const float* const* rows, int row_width, int first_column, float scale, int tile_rows,
                     int tiles_x, int channel, int in, float* __restrict h, float* __restrict phases,
                     float* __restrict v, std::size_t v_stride)
{
    const int row_count = 4 * tile_rows + 2;
    const int phase_length = tiles_x + 1;
    // The phase positions whose four columns all lie inside the row: [inner_begin, inner_end).
    const int inner_begin = std::min(phase_length, std::max(0, (-first_column + 3) / 4));
    const int room = row_width - first_column - 4; // the last inner position's first column, relative
    const int inner_end =
        room < 0 ? inner_begin : std::max(inner_begin, std::min(phase_length, room / 4 + 1));
    // Along each row first (d B), once per input row although neighbouring tile rows share two of them:
    // the row split into its four phases, so that a tile's six values are six contiguous runs.
    for (int r = 0; r < row_count; ++r) {
        float* __restrict e = phases;
        const float* __restrict row = rows[r];
        if (!row) {
            std::fill(e, e + 4 * phase_length, 0.0f);
        } else {
            const auto at = [&](int column) {
                return column >= 0 && column < row_width ? row[column] * scale : 0.0f;
            };
            for (int x = 0; x < inner_begin; ++x)
                for (int k = 0; k < 4; ++k)
                    e[k * phase_length + x] = at(first_column + 4 * x + k);
            const float* __restrict src = row + first_column;
            for (int x = inner_begin; x < inner_end; ++x) {
                e[x] = src[4 * x] * scale;
                e[phase_length + x] = src[4 * x + 1] * scale;
                e[2 * phase_length + x] = src[4 * x + 2] * scale;
                e[3 * phase_length + x] = src[4 * x + 3] * scale;
            }
            for (int x = inner_end; x < phase_length; ++x)
                for (int k = 0; k < 4; ++k)
                    e[k * phase_length + x] = at(first_column + 4 * x + k);
        }
        float* out = h + std::size_t(r) * 6 * tiles_x;
        over_lanes(tiles_x, [&](int x, auto type) {
            using T = decltype(type);
            const float* p = phases + x;
            const T d0 = get(p, T{}), d1 = get(p + phase_length, T{}), d2 = get(p + 2 * phase_length, T{}),
                    d3 = get(p + 3 * phase_length, T{}), d4 = get(p + 1, T{}),
                    d5 = get(p + phase_length + 1, T{});
            float* o = out + x;
            put(o, 4.0f * d0 - 5.0f * d2 + d4);
            put(o + tiles_x, (d3 + d4) - 4.0f * (d1 + d2));
            put(o + 2 * tiles_x, (d4 - d3) + 4.0f * (d1 - d2));
            put(o + 3 * tiles_x, (d4 - d2) + 2.0f * (d3 - d1));
            put(o + 4 * tiles_x, (d4 - d2) - 2.0f * (d3 - d1));
            put(o + 5 * tiles_x, 4.0f * d1 - 5.0f * d3 + d5);
        });
    }
    // Then down the columns (Bt of that), straight into the packed layout, one run of tiles per panel.
    const std::size_t panel_stride = std::size_t(in) * kPanelWidth;
    const std::size_t row_step = std::size_t(6) * tiles_x;
    for (int ty = 0; ty < tile_rows; ++ty)
        for (int x0 = 0; x0 < tiles_x;) {
            const int t = ty * tiles_x + x0;
            const int length = std::min(kPanelWidth - t % kPanelWidth, tiles_x - x0);
            float* dst = v + std::size_t(t / kPanelWidth) * panel_stride +
                         std::size_t(channel) * kPanelWidth + t % kPanelWidth;
            const float* src = h + std::size_t(4 * ty) * row_step + x0;
            for (int j = 0; j < 6; ++j)
                over_lanes(length, [&](int x, auto type) {
                    input_six(src + std::size_t(j) * tiles_x + x, row_step,
                              dst + std::size_t(j) * v_stride + x, 6 * v_stride, type);
                });
            x0 += length;
        }
}

// One register block of the product: kRows output channels by kVectors vectors of tiles, summed over all
// input channels in registers and stored once.
template <int kRows, int kVectors>
inline void product_block(const float* __restrict u, const float* const (&columns)[kVectors], int in,
                          float* const (&out)[kVectors], std::size_t ldm)
{
    Vec sum[kRows][kVectors];
#pragma GCC unroll 8
    for (int r = 0; r < kRows; ++r)
#pragma GCC unroll 4
        for (int q = 0; q < kVectors; ++q)
            sum[r][q] = Vec{};
    for (int c = 0; c < in; ++c) {
        Vec b[kVectors];
#pragma GCC unroll 4
        for (int q = 0; q < kVectors; ++q)
            b[q] = load(columns[q] + std::size_t(c) * kPanelWidth);
        const float* a = u + std::size_t(c) * kOutBlock;
#pragma GCC unroll 8
        for (int r = 0; r < kRows; ++r) {
            const Vec scale = splat(a[r]);
#pragma GCC unroll 4
            for (int q = 0; q < kVectors; ++q)
                sum[r][q] += scale * b[q];
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < kRows; ++r)
#pragma GCC unroll 4
        for (int q = 0; q < kVectors; ++q)
            store(out[q] + std::size_t(r) * ldm, sum[r][q]);
}

// Vectors first .. first + kVectors - 1 of the band's tiles, for all rows of one output block.
template <int kVectors>
inline void product_group(const float* u_block, const float* v, int in, int first, float* m_block,
                          std::size_t ldm)
{
    const float* columns[kVectors];
    float* out[kVectors];
    for (int k = 0; k < kVectors; ++k) {
        const int vector = first + k;
        const int offset = (vector % kVectorsPerPanel) * kLanes;
        columns[k] = v + std::size_t(vector / kVectorsPerPanel) * in * kPanelWidth + offset;
        out[k] = m_block + std::size_t(vector / kVectorsPerPanel) * kPanelWidth + offset;
    }
    for (int r0 = 0; r0 < kOutBlock; r0 += kBlockRows) {
        float* rows_out[kVectors];
        for (int k = 0; k < kVectors; ++k)
            rows_out[k] = out[k] + std::size_t(r0) * ldm;
        product_block<kBlockRows, kVectors>(u_block + r0, columns, in, rows_out, ldm);
    }
}

// M[o][t] = sum over c of U[o][c] V[c][t] for one of the 36 positions, every output block and panel.
void products(const float* u, const float* v, int in, int out_blocks, int panels, float* m, std::size_t ldm)
{
    const int vectors = panels * kVectorsPerPanel;
    for (int b = 0; b < out_blocks; ++b) {
        const float* u_block = u + std::size_t(b) * in * kOutBlock;
        float* m_block = m + std::size_t(b) * kOutBlock * ldm;
        // Full blocks, then what is left as blocks of two (a last lone vector is the kernel's slowest case:
        // three plus one become two and two).
        int full = vectors / kBlockVectors;
        if (kBlockVectors == 3 && vectors % 3 == 1 && full > 0)
            --full;
        int q = 0;
        for (; q < full * kBlockVectors; q += kBlockVectors)
            product_group<kBlockVectors>(u_block, v, in, q, m_block, ldm);
        for (; q + 2 <= vectors; q += 2)
            product_group<2>(u_block, v, in, q, m_block, ldm);
        if (q < vectors)
            product_group<1>(u_block, v, in, q, m_block, ldm);
    }
}

// At applied to six values a pointer apart: four results.
template <typename T>
inline void output_four(const float* a, std::size_t step, float* out, std::size_t out_step, T)
{
    const T v0 = get(a, T{}), v1 = get(a + step, T{}), v2 = get(a + 2 * step, T{}),
            v3 = get(a + 3 * step, T{}), v4 = get(a + 4 * step, T{}), v5 = get(a + 5 * step, T{});
    const T p12 = v1 + v2, m12 = v1 - v2, p34 = v3 + v4, m34 = v3 - v4;
    put(out, v0 + p12 + p34);
    put(out + out_step, m12 + 2.0f * m34);
    put(out + 2 * out_step, p12 + 4.0f * p34);
    put(out + 3 * out_step, m12 + 8.0f * m34 + v5);
}

// At m A for one output channel and one tile row: m points at that channel's first tile of the row in
// position 0, m_stride apart per position; the four output rows go to rows[0 .. 3], 4 * tiles_x floats each.
void transform_output(const float* __restrict m, std::size_t m_stride, int tiles_x, float* __restrict sums,
                      float* const* rows)
{
    // Down the columns: sums[r][j][x] for output row r, tile column j.
    const std::size_t s_step = std::size_t(6) * tiles_x;
    for (int j = 0; j < 6; ++j)
        over_lanes(tiles_x, [&](int x, auto type) {
            output_four(m + std::size_t(j) * m_stride + x, 6 * m_stride, sums + std::size_t(j) * tiles_x + x,
                        s_step, type);
        });
    // Along the rows: the four outputs of each tile as four phases, then interleaved into the row.
    float* phases = sums + 4 * s_step;
    for (int r = 0; r < 4; ++r) {
        const float* s = sums + std::size_t(r) * s_step;
        over_lanes(tiles_x,
                   [&](int x, auto type) { output_four(s + x, tiles_x, phases + x, tiles_x, type); });
        float* __restrict y = rows[r];
        const float* __restrict q = phases;
        for (int x = 0; x < tiles_x; ++x) {
            y[4 * x] = q[x];
            y[4 * x + 1] = q[tiles_x + x];
            y[4 * x + 2] = q[2 * tiles_x + x];
            y[4 * x + 3] = q[3 * tiles_x + x];
        }
    }
}

WinogradKernels table(const char* name)
{
    return {name, transform_weights, transform_input, products, transform_output};
}
