// AVX-512: sixteen floats per register, thirty-two registers.
#include "nn/conv/simd/WinogradKernelsAvx512.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

// GCC would build the broadcast in two halves.
#define WINOGRAD_BROADCAST(x) _mm512_set1_ps(x)
#define WINOGRAD_LOAD_FIRST(p, count) _mm512_maskz_loadu_ps(__mmask16((1u << (count)) - 1), p)
#define WINOGRAD_STORE_FIRST(p, v, count) _mm512_mask_storeu_ps(p, __mmask16((1u << (count)) - 1), v)

namespace winograd_avx512 {
constexpr int kLanes = 16;
constexpr int kOutBlock = WinogradKernels::kOutBlock;
constexpr int kPanelWidth = WinogradKernels::kPanelWidth;
// 8 rows x 3 vectors: twenty-four sums, three operands and a scale.
constexpr int kBlockRows = 8;
constexpr int kBlockVectors = 3;
#include "nn/conv/simd/WinogradKernelsBody.inl"
} // namespace winograd_avx512

const WinogradKernels& winograd_kernels_avx512()
{
    static const WinogradKernels kernels = winograd_avx512::table("AVX-512");
    return kernels;
}
