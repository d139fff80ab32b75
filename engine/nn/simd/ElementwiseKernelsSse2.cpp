// Baseline x86-64: four floats per register, no fused multiply-add.
#include "nn/simd/ElementwiseKernelsSse2.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace elementwise_sse2 {
constexpr int kLanes = 4;
#include "nn/simd/ElementwiseKernelsBody.inl"
} // namespace elementwise_sse2

const ElementwiseKernels& elementwise_kernels_sse2()
{
    static const ElementwiseKernels kernels = elementwise_sse2::table("SSE2");
    return kernels;
}
