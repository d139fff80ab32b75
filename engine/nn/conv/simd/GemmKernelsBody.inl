// The packed convolutions' matrix product, written once and compiled once per instruction set: the file
// that includes it defines kLanes (floats per vector register), kRows and kVectors (the register block:
// kRows output channels by kVectors vectors of pixels) and opens a namespace of its own; the compiler flags
// of that file decide the instructions. Layouts: see GemmKernels.h.

typedef float Vec __attribute__((vector_size(kLanes * sizeof(float))));

constexpr int kColumns = kVectors * kLanes;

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

// Every lane x: a plain broadcast (0 + x would cost an addition, as it is not x for x = -0).
inline Vec splat(float x)
{
    return GEMM_BROADCAST(x);
}

// One register block: `rows` (at most kRows) output channels by `columns` pixels of a panel, of which the
// first kUsed vectors hold any (a panel's last pixels take fewer than kVectors). The rows past `rows` read
// the block's last row again: their sums are never stored.
template <int kUsed>
inline void product_block(const float* __restrict a, std::size_t lda, const float* __restrict b, int depth,
                          float* c, std::size_t ldc, int rows, int columns, bool adding, const float* bias,
                          bool leaky, float slope)
{
    const float* __restrict w[kRows];
#pragma GCC unroll 8
    for (int r = 0; r < kRows; ++r)
        w[r] = a + std::size_t(r < rows ? r : rows - 1) * lda;
    Vec sum[kRows][kUsed];
#pragma GCC unroll 8
    for (int r = 0; r < kRows; ++r)
#pragma GCC unroll 4
        for (int q = 0; q < kUsed; ++q)
            sum[r][q] = Vec{};
    for (int k = 0; k < depth; ++k) {
        Vec v[kUsed];
#pragma GCC unroll 4
        for (int q = 0; q < kUsed; ++q)
            v[q] = load(b + std::size_t(k) * kColumns + q * kLanes);
#pragma GCC unroll 8
        for (int r = 0; r < kRows; ++r) {
            const Vec scale = splat(w[r][k]);
#pragma GCC unroll 4
            for (int q = 0; q < kUsed; ++q)
                sum[r][q] += scale * v[q];
        }
    }
    if (adding) {
        if (rows == kRows && columns == kUsed * kLanes) {
#pragma GCC unroll 8
            for (int r = 0; r < kRows; ++r)
#pragma GCC unroll 4
                for (int q = 0; q < kUsed; ++q)
                    sum[r][q] += load(c + std::size_t(r) * ldc + q * kLanes);
        } else {
            for (int r = 0; r < rows; ++r) {
                float row[kUsed * kLanes] = {};
                __builtin_memcpy(row, c + std::size_t(r) * ldc, sizeof(float) * columns);
                for (int q = 0; q < kUsed; ++q)
                    sum[r][q] += load(row + q * kLanes);
            }
        }
    }
    if (bias)
#pragma GCC unroll 8
        for (int r = 0; r < kRows; ++r) {
            // Past the last channel: a row that is never stored.
            const Vec shift = splat(r < rows ? bias[r] : 0.0f);
#pragma GCC unroll 4
            for (int q = 0; q < kUsed; ++q)
                sum[r][q] += shift;
        }
    if (leaky) {
        const Vec factor = splat(slope);
#pragma GCC unroll 8
        for (int r = 0; r < kRows; ++r)
#pragma GCC unroll 4
            for (int q = 0; q < kUsed; ++q)
                sum[r][q] = sum[r][q] < Vec{} ? sum[r][q] * factor : sum[r][q];
    }
    if (rows == kRows && columns == kUsed * kLanes) {
#pragma GCC unroll 8
        for (int r = 0; r < kRows; ++r)
#pragma GCC unroll 4
            for (int q = 0; q < kUsed; ++q)
                store(c + std::size_t(r) * ldc + q * kLanes, sum[r][q]);
        return;
    }
    // The edge of the output: through a row of the block's width, so that nothing past it is touched.
    for (int r = 0; r < rows; ++r) {
        float row[kUsed * kLanes];
        for (int q = 0; q < kUsed; ++q)
            store(row + q * kLanes, sum[r][q]);
        __builtin_memcpy(c + std::size_t(r) * ldc, row, sizeof(float) * columns);
    }
}

// Taps per pass over a panel: a deep panel (a 3x3 kernel on 512 channels takes 4608 taps, 864 KiB of
// panel) is taken in passes of about 48 KiB, each in the first-level cache while every block of output
// channels reads it, the sums carried from pass to pass in the output.
constexpr int kDepthPass = 12288 / kColumns;

// C = A B panel by panel.
void products(const float* a, std::size_t lda, int m, const float* b, int n, int depth, float* c,
              std::size_t ldc, const GemmKernels::Finish& finish)
{
    const int blocks = (m + kRows - 1) / kRows;
    const int passes = std::max(1, (depth + kDepthPass / 2) / kDepthPass);
    const int pass_depth = (depth + passes - 1) / passes;
    for (int x0 = 0; x0 < n; x0 += kColumns) {
        const float* panel = b + std::size_t(x0 / kColumns) * depth * kColumns;
        const int columns = std::min(kColumns, n - x0);
        const int used = (columns + kLanes - 1) / kLanes;
        for (int d0 = 0; d0 < depth; d0 += pass_depth) {
            const int taps = std::min(pass_depth, depth - d0);
            const bool adding = d0 > 0, last = d0 + taps == depth;
            const float* from = panel + std::size_t(d0) * kColumns;
            for (int block = 0; block < blocks; ++block) {
                const float* w = a + std::size_t(block) * kRows * lda + d0;
                float* to = c + std::size_t(block) * kRows * ldc + x0;
                const int rows = std::min(kRows, m - block * kRows);
                const float* bias = last && finish.bias ? finish.bias + block * kRows : nullptr;
                const bool leaky = last && finish.leaky;
                if (used == kVectors)
                    product_block<kVectors>(w, lda, from, taps, to, ldc, rows, columns, adding, bias, leaky,
                                            finish.slope);
                else if (kVectors > 2 && used == 2)
                    product_block<(kVectors > 2 ? 2 : 1)>(w, lda, from, taps, to, ldc, rows, columns, adding,
                                                          bias, leaky, finish.slope);
                else
                    product_block<1>(w, lda, from, taps, to, ldc, rows, columns, adding, bias, leaky,
                                     finish.slope);
            }
        }
    }
}

GemmKernels table(const char* name)
{
    return GemmKernels{name, kRows, kColumns, products};
}
