// AVX2 with FMA: eight floats per register, sixteen registers.
#include "nn/conv/simd/WinogradKernelsAvx2.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

// GCC would build the broadcast in pieces.
#define WINOGRAD_BROADCAST(x) _mm256_set1_ps(x)
// Lanes below count: all ones.
#define WINOGRAD_FIRST_LANES(count)                                                                          \
    _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7))
#define WINOGRAD_LOAD_FIRST(p, count) _mm256_maskload_ps(p, WINOGRAD_FIRST_LANES(count))
#define WINOGRAD_STORE_FIRST(p, v, count) _mm256_maskstore_ps(p, WINOGRAD_FIRST_LANES(count), v)

namespace winograd_avx2 {
constexpr int kLanes = 8;
constexpr int kOutBlock = WinogradKernels::kOutBlock;
constexpr int kPanelWidth = WinogradKernels::kPanelWidth;
// 4 rows x 3 vectors: twelve sums, three operands and a scale.
constexpr int kBlockRows = 4;
constexpr int kBlockVectors = 3;
#include "nn/conv/simd/WinogradKernelsBody.inl"
} // namespace winograd_avx2

const WinogradKernels& winograd_kernels_avx2()
{
    static const WinogradKernels kernels = winograd_avx2::table("AVX2");
    return kernels;
}
