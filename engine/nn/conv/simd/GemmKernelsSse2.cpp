// SSE2: four floats per register, sixteen registers, no fused multiply-add.
#include "nn/conv/simd/GemmKernelsSse2.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>

// GCC would build the broadcast in two halves.
#define GEMM_BROADCAST(x) _mm_set1_ps(x)

namespace gemm_sse2 {
constexpr int kLanes = 4;
// 4 rows x 2 vectors of sums.
constexpr int kRows = 4;
constexpr int kVectors = 2;
#include "nn/conv/simd/GemmKernelsBody.inl"
} // namespace gemm_sse2

const GemmKernels& gemm_kernels_sse2()
{
    static const GemmKernels kernels = gemm_sse2::table("SSE2");
    return kernels;
}
