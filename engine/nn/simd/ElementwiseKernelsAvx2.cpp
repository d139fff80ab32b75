// AVX2 with FMA: eight floats per register.
#include "nn/simd/ElementwiseKernelsAvx2.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace elementwise_avx2 {
constexpr int kLanes = 8;
#include "nn/simd/ElementwiseKernelsBody.inl"
} // namespace elementwise_avx2

const ElementwiseKernels& elementwise_kernels_avx2()
{
    static const ElementwiseKernels kernels = elementwise_avx2::table("AVX2");
    return kernels;
}
