// AVX-512: sixteen floats per register, thirty-two registers.
#include "nn/conv/simd/GemmKernelsAvx512.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>

// GCC would build the broadcast in two halves.
#define GEMM_BROADCAST(x) _mm512_set1_ps(x)

namespace gemm_avx512 {
constexpr int kLanes = 16;
// 8 rows x 3 vectors of sums.
constexpr int kRows = 8;
constexpr int kVectors = 3;
#include "nn/conv/simd/GemmKernelsBody.inl"
} // namespace gemm_avx512

const GemmKernels& gemm_kernels_avx512()
{
    static const GemmKernels kernels = gemm_avx512::table("AVX-512");
    return kernels;
}
