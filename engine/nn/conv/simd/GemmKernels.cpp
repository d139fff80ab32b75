#include "nn/conv/simd/GemmKernels.h"

#include "nn/conv/simd/GemmKernelsAvx2.h"
#include "nn/conv/simd/GemmKernelsAvx512.h"
#include "nn/conv/simd/GemmKernelsSse2.h"

#include <stdexcept>

const GemmKernels& gemm_kernels(InstructionSet set)
{
    if (!instruction_set_available(set))
        throw std::invalid_argument("this processor lacks the instruction set asked for");
    switch (set) {
    case InstructionSet::avx512:
        return gemm_kernels_avx512();
    case InstructionSet::avx2:
        return gemm_kernels_avx2();
    case InstructionSet::sse2:
        break;
    }
    return gemm_kernels_sse2();
}
