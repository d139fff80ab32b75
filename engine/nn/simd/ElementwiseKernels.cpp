#include "nn/simd/ElementwiseKernels.h"

#include "nn/simd/ElementwiseKernelsAvx2.h"
#include "nn/simd/ElementwiseKernelsAvx512.h"
#include "nn/simd/ElementwiseKernelsSse2.h"

#include <stdexcept>

const ElementwiseKernels& elementwise_kernels(InstructionSet set)
{
    if (!instruction_set_available(set))
        throw std::invalid_argument("this processor lacks the instruction set asked for");
    switch (set) {
    case InstructionSet::avx512:
        return elementwise_kernels_avx512();
    case InstructionSet::avx2:
        return elementwise_kernels_avx2();
    case InstructionSet::sse2:
        break;
    }
    return elementwise_kernels_sse2();
}

const ElementwiseKernels& elementwise_kernels()
{
    static const ElementwiseKernels& best = elementwise_kernels(best_instruction_set());
    return best;
}
