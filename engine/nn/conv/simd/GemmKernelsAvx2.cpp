// AVX2 and FMA: eight floats per register, sixteen registers.
#include "nn/conv/simd/GemmKernelsAvx2.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>

// GCC would build the broadcast in two halves.
#define GEMM_BROADCAST(x) _mm256_set1_ps(x)

namespace gemm_avx2 {
constexpr int kLanes = 8;
// 4 rows x 3 vectors of sums.
constexpr int kRows = 4;
constexpr int kVectors = 3;
#include "nn/conv/simd/GemmKernelsBody.inl"
} // namespace gemm_avx2

const GemmKernels& gemm_kernels_avx2()
{
    static const GemmKernels kernels = gemm_avx2::table("AVX2");
    return kernels;
}
