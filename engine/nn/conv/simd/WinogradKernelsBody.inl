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

#include "nn/simd/VectorSwish.inl"

// G g Gt for the output blocks [block_begin, block_end): the eight output channels of a block side by side
// in one vector of eight, so that each of the 36 results is one contiguous store of the packed layout.
typedef float Block __attribute__((vector_size(kOutBlock * sizeof(float))));

static_assert(kOutBlock == 8, "the weight transform turns blocks of 8 x 8");

// a[r][k] -> a[k][r] for the 8 x 8 floats of a[0 .. 7].
inline void transpose8(Block* a)
{
    Block t[8], v[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = __builtin_shufflevector(a[i], a[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        t[i + 1] = __builtin_shufflevector(a[i], a[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    for (int i = 0; i < 8; i += 4)
        for (int k = 0; k < 2; ++k) {
            v[i + 2 * k] = __builtin_shufflevector(t[i + k], t[i + k + 2], 0, 1, 8, 9, 4, 5, 12, 13);
            v[i + 2 * k + 1] =
                __builtin_shufflevector(t[i + k], t[i + k + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        }
    for (int k = 0; k < 4; ++k) {
        a[k] = __builtin_shufflevector(v[k], v[k + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        a[k + 4] = __builtin_shufflevector(v[k], v[k + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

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
            const float* kernel[kOutBlock];
            for (int r = 0; r < kOutBlock; ++r)
                kernel[r] = rows[r] ? rows[r] + std::size_t(c) * 9 : zeros;
            // The eight kernels' first eight weights turned by shuffles, the ninth put together: lanes
            // written one by one and read as a vector would wait on every store.
            Block g[9];
            for (int r = 0; r < kOutBlock; ++r)
                __builtin_memcpy(&g[r], kernel[r], sizeof(Block));
            transpose8(g);
            g[8] = Block{kernel[0][8], kernel[1][8], kernel[2][8], kernel[3][8],
                         kernel[4][8], kernel[5][8], kernel[6][8], kernel[7][8]};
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

// The first `count` lanes of a vector from p (the rest zero; nothing read past them), or into p. The
// including file may name its instruction set's masked moves.
inline Vec load_first(const float* p, int count)
{
#ifdef WINOGRAD_LOAD_FIRST
    return WINOGRAD_LOAD_FIRST(p, count);
#else
    Vec v{};
    for (int k = 0; k < count; ++k)
        v[k] = p[k];
    return v;
#endif
}

inline void store_first(float* p, Vec v, int count)
{
#ifdef WINOGRAD_STORE_FIRST
    WINOGRAD_STORE_FIRST(p, v, count);
#else
    for (int k = 0; k < count; ++k)
        p[k] = v[k];
#endif
}

// Lane permutations, on whole vectors: the compiler turns each constant two-source shuffle into the set's
// own permutes (vpermt2ps, vshufps and vpermpd, shufps). __builtin_shufflevector: GCC 12 and clang alike.
using LaneSequence = std::make_integer_sequence<int, kLanes>;

template <int... I> inline Vec even_lanes(Vec a, Vec b, std::integer_sequence<int, I...>)
{
    return __builtin_shufflevector(a, b, (2 * I)...);
}
template <int... I> inline Vec odd_lanes(Vec a, Vec b, std::integer_sequence<int, I...>)
{
    return __builtin_shufflevector(a, b, (2 * I + 1)...);
}
// a0 b0 a1 b1 ... from the low halves of a and b, or the high halves.
template <int... I> inline Vec zip_low(Vec a, Vec b, std::integer_sequence<int, I...>)
{
    return __builtin_shufflevector(a, b, ((I % 2) * kLanes + I / 2)...);
}
template <int... I> inline Vec zip_high(Vec a, Vec b, std::integer_sequence<int, I...>)
{
    return __builtin_shufflevector(a, b, ((I % 2) * kLanes + kLanes / 2 + I / 2)...);
}
// a moved down one lane, next[lane] into the top lane.
template <int lane, int... I> inline Vec shifted_in(Vec a, Vec next, std::integer_sequence<int, I...>)
{
    return __builtin_shufflevector(a, next, (I + 1 < kLanes ? I + 1 : kLanes + lane)...);
}

// The four phases of 4 * kLanes consecutive floats a: p[k][x] = a[4 x + k].
inline void deinterleave4(const float* a, Vec (&p)[4])
{
    const Vec a0 = load(a), a1 = load(a + kLanes), a2 = load(a + 2 * kLanes), a3 = load(a + 3 * kLanes);
    const Vec e = even_lanes(a0, a1, LaneSequence{}), o = odd_lanes(a0, a1, LaneSequence{});
    const Vec e2 = even_lanes(a2, a3, LaneSequence{}), o2 = odd_lanes(a2, a3, LaneSequence{});
    p[0] = even_lanes(e, e2, LaneSequence{});
    p[1] = even_lanes(o, o2, LaneSequence{});
    p[2] = odd_lanes(e, e2, LaneSequence{});
    p[3] = odd_lanes(o, o2, LaneSequence{});
}

// The inverse: a[k] holds values 4 k kLanes .. of the sequence whose value 4 x + k is p[k][x].
inline void interleave4(const Vec (&p)[4], Vec (&a)[4])
{
    const Vec e = zip_low(p[0], p[2], LaneSequence{}), e2 = zip_high(p[0], p[2], LaneSequence{});
    const Vec o = zip_low(p[1], p[3], LaneSequence{}), o2 = zip_high(p[1], p[3], LaneSequence{});
    a[0] = zip_low(e, o, LaneSequence{});
    a[1] = zip_high(e, o, LaneSequence{});
    a[2] = zip_low(e2, o2, LaneSequence{});
    a[3] = zip_high(e2, o2, LaneSequence{});
}

// Floats of the input transform's padded copy of one row for tiles_x tiles: 4 per tile and the two the
// last tile shares with the next, the groups of tiles rounded up to whole panels, and a vector the last
// group reads on.
inline int line_width(int tiles_x)
{
    return 4 * ((tiles_x + kPanelWidth - 1) / kPanelWidth * kPanelWidth) + kPanelWidth;
}

// Floats after the line for making a bilinear row's columns: the enlarged columns, and their source
// columns blended down the rows.
inline int bilinear_scratch(int tiles_x)
{
    return 3 * line_width(tiles_x) + 4 * kLanes;
}

inline int line_and_scratch_width(int tiles_x)
{
    return line_width(tiles_x) + bilinear_scratch(tiles_x);
}

// Bt applied to six values (rows or columns of a tile): the six rows of the input transform.
template <typename T> inline void input_six(const T (&d)[6], T (&w)[6])
{
    w[0] = 4.0f * d[0] - 5.0f * d[2] + d[4];
    w[1] = (d[3] + d[4]) - 4.0f * (d[1] + d[2]);
    w[2] = (d[4] - d[3]) + 4.0f * (d[1] - d[2]);
    w[3] = (d[4] - d[2]) + 2.0f * (d[3] - d[1]);
    w[4] = (d[4] - d[2]) - 2.0f * (d[3] - d[1]);
    w[5] = 4.0f * d[1] - 5.0f * d[3] + d[5];
}

// Writes `count` of a vector's lanes as band tiles t .. t + count - 1 of one position, across panels.
inline void put_tiles(const Vec& value, int t, int count, float* v, std::size_t panel_stride)
{
    float* const first = v + std::size_t(t / kPanelWidth) * panel_stride + t % kPanelWidth;
    if (count == kLanes && t % kLanes == 0) {
        store(first, value);
        return;
    }
    // Within one panel (a narrow map's rows of half a vector), else lane by lane.
    if (t % kPanelWidth + count <= kPanelWidth) {
        store_first(first, value, count);
        return;
    }
    for (int k = 0; k < count; ++k)
        v[std::size_t((t + k) / kPanelWidth) * panel_stride + (t + k) % kPanelWidth] = value[k];
}

// line[x] = the map of src[x] for x in [begin, end): whole vectors, the last few through a masked one.
template <bool kSwish>
inline void normalise_into(const float* __restrict src, float* __restrict line, int begin, int end,
                           const WinogradKernels::InputMap& map)
{
    const Vec mean = splat(map.mean), scale = splat(map.scale), shift = splat(map.shift);
    const Vec factor = splat(map.factor);
    const bool scaled = map.factor != 1.0f;
    const auto mapped = [&](Vec v) {
        v = (v - mean) * scale + shift;
        if (kSwish)
            v = swish_of(v);
        return scaled ? v * factor : v;
    };
    int x = begin;
    for (; x + kLanes <= end; x += kLanes)
        store(line + x, mapped(load(src + x)));
    if (x < end)
        store_first(line + x, mapped(load_first(src + x, end - x)), end - x);
}

// line[x] = factor * half[(first_column + x) / 2] for x in [begin, end), begin at or past column 0: each
// value of a row of half the width twice, the pairs put together by permutes.
inline void doubled_into(const float* __restrict half, int first_column, float* __restrict line, int begin,
                         int end, float factor)
{
    int x = begin;
    if (x < end && (first_column + x) % 2 != 0) {
        line[x] = half[(first_column + x) / 2] * factor;
        ++x;
    }
    const Vec f = splat(factor);
    for (; x + 2 * kLanes <= end; x += 2 * kLanes) {
        const Vec v = load(half + (first_column + x) / 2) * f;
        store(line + x, zip_low(v, v, LaneSequence{}));
        store(line + x + kLanes, zip_high(v, v, LaneSequence{}));
    }
    for (; x < end; ++x)
        line[x] = half[(first_column + x) / 2] * factor;
}

// line[x] = factor * column first_column + x of the bilinear 2x enlargement's row made of source rows near
// and far (null: near alone), for x in [begin, end), begin at or past column 0. The arithmetic of
// upsample2_row, value for value: its vector expressions where it has vectors, its scalar ones where it
// goes value by value (the same expression contracts alike in both), so that the bits agree.
inline void bilinear_into(const float* __restrict near, const float* __restrict far, int width, int first_column,
                          float* __restrict line, int begin, int end, float factor, float* __restrict scratch)
{
    if (begin >= end)
        return;
    const int p0 = first_column + begin, p1 = first_column + end;
    // Enlarged column p (0 < p < 2 width - 1) lies between source columns (p - 1) / 2 and the next.
    const int s0 = p0 == 0 ? 0 : (p0 - 1) / 2;
    const int s1 = std::min(width, (p1 - 2) / 2 + 2);
    float* const blend = scratch;
    float* const enlarged = scratch + ((s1 - s0 + kLanes) / kLanes + 1) * kLanes;
    const float* row = near;
    if (far) {
        const Vec heavy = splat(0.75f), light = splat(0.25f);
        const int vectors_end = width / kLanes * kLanes;
        int x = s0;
        for (; x + kLanes <= std::min(s1, vectors_end); x += kLanes)
            store(blend + (x - s0), heavy * load(near + x) + light * load(far + x));
        if (x < std::min(s1, vectors_end)) {
            const int count = std::min(s1, vectors_end) - x;
            store_first(blend + (x - s0),
                        heavy * load_first(near + x, count) + light * load_first(far + x, count), count);
            x += count;
        }
        for (; x < s1; ++x)
            blend[x - s0] = 0.75f * near[x] + 0.25f * far[x];
        row = blend - s0;
    }
    // enlarged[p - 2 s0] for p in [2 s0, 2 s1).
    if (s0 == 0)
        enlarged[0] = row[0];
    const Vec heavy = splat(0.75f), light = splat(0.25f);
    const int vectors_end = (width - 1) / kLanes * kLanes;
    int x = s0;
    for (; x + kLanes <= std::min(s1 - 1, vectors_end); x += kLanes) {
        const Vec a = load(row + x), b = load(row + x + 1);
        const Vec left = heavy * a + light * b, right = light * a + heavy * b;
        store(enlarged + 2 * (x - s0) + 1, zip_low(left, right, LaneSequence{}));
        store(enlarged + 2 * (x - s0) + 1 + kLanes, zip_high(left, right, LaneSequence{}));
    }
    if (x < std::min(s1 - 1, vectors_end)) {
        const int count = std::min(s1 - 1, vectors_end) - x;
        const Vec a = load_first(row + x, count), b = load_first(row + x + 1, count);
        const Vec left = heavy * a + light * b, right = light * a + heavy * b;
        float pairs[2 * kLanes];
        store(pairs, zip_low(left, right, LaneSequence{}));
        store(pairs + kLanes, zip_high(left, right, LaneSequence{}));
        for (int k = 0; k < 2 * count; ++k)
            enlarged[2 * (x - s0) + 1 + k] = pairs[k];
        x += count;
    }
    for (; x < s1 - 1; ++x) {
        enlarged[2 * (x - s0) + 1] = 0.75f * row[x] + 0.25f * row[x + 1];
        enlarged[2 * (x - s0) + 2] = 0.25f * row[x] + 0.75f * row[x + 1];
    }
    if (s1 == width)
        enlarged[2 * (width - s0) - 1] = row[width - 1];
    const float* const from = enlarged + (p0 - 2 * s0) - begin;
    for (int k = begin; k < end; ++k)
        line[k] = from[k] * factor;
}

// Bt d B for one input channel of a band of tile_rows x tiles_x tiles. rows[r] is input row r of the band's
// 4 * tile_rows + 2 (null: a row of zeros past the map's edge), row_width floats long; the band's first
// tile starts at column first_column (zeros left and right of the row). Every input value goes through
// `map` on the way. The 36 results of band tile t go to
// v[xi * v_stride + (t / 16) * in * 16 + channel * 16 + t % 16].
// Along each input row first, once per row although neighbouring tile rows share two: the row copied with
// its zeros and scale into `line`, kLanes tiles at a time, their six columns apart by permutes, into
// h[r][j][tile]. Then down the columns of h, whole vectors of tiles, into the packed layout.
void transform_input(const float* const* rows, int row_width, int first_column,
                     const WinogradKernels::InputMap& map, int tile_rows, int tiles_x, int channel, int in,
                     float* __restrict h, float* __restrict line, float* __restrict v, std::size_t v_stride)
{
    const int width = line_width(tiles_x);
    const int padded_tiles = (tiles_x + kPanelWidth - 1) / kPanelWidth * kPanelWidth;
    const std::size_t h_row = std::size_t(6) * padded_tiles;
    // The columns of the line that come from the row: [begin, end); zeros elsewhere.
    const int begin = std::min(width, std::max(0, -first_column));
    const int end = std::max(begin, std::min(4 * tiles_x + 2, row_width - first_column));
    std::fill(line, line + begin, 0.0f);
    std::fill(line + end, line + width, 0.0f);
    for (int r = 0; r < 4 * tile_rows + 2; ++r) {
        float* __restrict out = h + std::size_t(r) * h_row;
        if (!rows[r]) {
            std::fill(out, out + h_row, 0.0f);
            continue;
        }
        const float* __restrict src = rows[r] + first_column;
        if (map.far_rows)
            bilinear_into(rows[r], map.far_rows[r], map.source_width, first_column, line, begin, end,
                          map.factor, line + width);
        else if (map.doubled)
            doubled_into(rows[r], first_column, line, begin, end, map.factor);
        else if (map.normalise && map.swish)
            normalise_into<true>(src, line, begin, end, map);
        else if (map.normalise)
            normalise_into<false>(src, line, begin, end, map);
        else
            for (int x = begin; x < end; ++x)
                line[x] = src[x] * map.factor;
        for (int x = 0; x < tiles_x; x += kLanes) {
            Vec p[4];
            deinterleave4(line + 4 * x, p);
            const Vec next = load(line + 4 * x + 4 * kLanes);
            const Vec d[6] = {p[0],
                              p[1],
                              p[2],
                              p[3],
                              shifted_in<0>(p[0], next, LaneSequence{}),
                              shifted_in<1>(p[1], next, LaneSequence{})};
            Vec w[6];
            input_six(d, w);
            for (int j = 0; j < 6; ++j)
                store(out + std::size_t(j) * padded_tiles + x, w[j]);
        }
    }
    const std::size_t panel_stride = std::size_t(in) * kPanelWidth;
    float* __restrict const target = v + std::size_t(channel) * kPanelWidth;
    for (int ty = 0; ty < tile_rows; ++ty) {
        const float* src = h + std::size_t(4 * ty) * h_row;
        for (int j = 0; j < 6; ++j)
            for (int x = 0; x < tiles_x; x += kLanes) {
                const float* column = src + std::size_t(j) * padded_tiles + x;
                const Vec d[6] = {load(column),
                                  load(column + h_row),
                                  load(column + 2 * h_row),
                                  load(column + 3 * h_row),
                                  load(column + 4 * h_row),
                                  load(column + 5 * h_row)};
                Vec w[6];
                input_six(d, w);
                const int t = ty * tiles_x + x, count = std::min(kLanes, tiles_x - x);
                // Whole vectors straight from the registers: through put_tiles() the six results would go
                // by the stack.
                if (count == kLanes && t % kLanes == 0) {
                    float* const first =
                        target + std::size_t(t / kPanelWidth) * panel_stride + t % kPanelWidth;
#pragma GCC unroll 6
                    for (int i = 0; i < 6; ++i)
                        store(first + std::size_t(6 * i + j) * v_stride, w[i]);
                    continue;
                }
                for (int i = 0; i < 6; ++i)
                    put_tiles(w[i], t, count, target + std::size_t(6 * i + j) * v_stride, panel_stride);
            }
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

// At applied to six values: four results.
inline void output_four(const Vec (&v)[6], Vec (&y)[4])
{
    const Vec p12 = v[1] + v[2], m12 = v[1] - v[2], p34 = v[3] + v[4], m34 = v[3] - v[4];
    y[0] = v[0] + p12 + p34;
    y[1] = m12 + 2.0f * m34;
    y[2] = p12 + 4.0f * p34;
    y[3] = m12 + 8.0f * m34 + v[5];
}

// At m A for one output channel and one tile row: m points at that channel's first tile of the row in
// position 0, m_stride apart per position; the four output rows go to rows[0 .. 3], 4 * tiles_x floats each.
// kLanes tiles at a time in registers, their four columns put together by permutes; m is read no further
// than its tiles. With kAffine, each value goes through the affine and the activation in registers, the
// same expression as the element-wise kernels' (same flags, so the same contractions).
template <bool kAffine>
inline void transform_output_rows(const float* __restrict m, std::size_t m_stride, int tiles_x,
                                  const WinogradKernels::OutputAffine& affine, float* const* rows)
{
    const Vec scale = splat(affine.scale), shift = splat(affine.shift), slope = splat(affine.slope), zero{};
    for (int x = 0; x < tiles_x; x += kLanes) {
        const int count = std::min(kLanes, tiles_x - x);
        const float* const source = m + x;
        Vec s[4][6]; // s[r][j]: At down column j, output row r
        for (int j = 0; j < 6; ++j) {
            Vec column[6], y[4];
            for (int i = 0; i < 6; ++i)
                column[i] = count == kLanes ? load(source + std::size_t(6 * i + j) * m_stride)
                                            : load_first(source + std::size_t(6 * i + j) * m_stride, count);
            output_four(column, y);
            for (int r = 0; r < 4; ++r)
                s[r][j] = y[r];
        }
        for (int r = 0; r < 4; ++r) {
            Vec y[4];
            output_four(s[r], y);
            if (kAffine)
                for (int k = 0; k < 4; ++k) {
                    const Vec v = y[k] * scale + shift;
                    y[k] = v < zero ? v * slope : v;
                }
            Vec row[4];
            interleave4(y, row);
            // A last group of fewer tiles: its 4 * count values are the first of the four vectors.
            float* const target = rows[r] + 4 * x;
            const int values = 4 * count;
            for (int k = 0; k < 4; ++k)
                if (values >= (k + 1) * kLanes)
                    store(target + k * kLanes, row[k]);
                else if (values > k * kLanes)
                    store_first(target + k * kLanes, row[k], values - k * kLanes);
        }
    }
}

void transform_output(const float* m, std::size_t m_stride, int tiles_x,
                      const WinogradKernels::OutputAffine* affine, float* const* rows)
{
    if (affine)
        transform_output_rows<true>(m, m_stride, tiles_x, *affine, rows);
    else
        transform_output_rows<false>(m, m_stride, tiles_x, {}, rows);
}

WinogradKernels table(const char* name)
{
    return {name, transform_weights, transform_input, products, transform_output, line_and_scratch_width};
}
