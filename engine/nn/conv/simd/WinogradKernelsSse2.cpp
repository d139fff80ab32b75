// Baseline x86-64: four floats per register, sixteen registers, no fused multiply-add.
#include "nn/conv/simd/WinogradKernelsSse2.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

// GCC would build the broadcast in pieces.
#define WINOGRAD_BROADCAST(x) _mm_set1_ps(x)

namespace winograd_sse2 {
constexpr int kLanes = 4;
constexpr int kOutBlock = WinogradKernels::kOutBlock;
constexpr int kPanelWidth = WinogradKernels::kPanelWidth;
// 4 rows x 2 vectors: eight sums, two operands and a scale within the sixteen registers.
constexpr int kBlockRows = 4;
constexpr int kBlockVectors = 2;
#include "nn/conv/simd/WinogradKernelsBody.inl"
} // namespace winograd_sse2

const WinogradKernels& winograd_kernels_sse2()
{
    static const WinogradKernels kernels = winograd_sse2::table("SSE2");
    return kernels;
}
