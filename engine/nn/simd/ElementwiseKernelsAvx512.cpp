// AVX-512: sixteen floats per register.
#include "nn/simd/ElementwiseKernelsAvx512.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace elementwise_avx512 {
constexpr int kLanes = 16;
#include "nn/simd/ElementwiseKernelsBody.inl"
} // namespace elementwise_avx512

const ElementwiseKernels& elementwise_kernels_avx512()
{
    static const ElementwiseKernels kernels = elementwise_avx512::table("AVX-512");
    return kernels;
}
