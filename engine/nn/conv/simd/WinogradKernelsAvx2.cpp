// AVX2 with FMA: eight floats per register, sixteen registers.
#include "nn/conv/simd/WinogradKernelsAvx2.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <utility>

// GCC would build the broadcast in pieces.
#define WINOGRAD_BROADCAST(x) _mm256_set1_ps(x)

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
