#include "nn/conv/simd/WinogradKernels.h"

#include "nn/conv/simd/WinogradKernelsAvx2.h"
#include "nn/conv/simd/WinogradKernelsAvx512.h"
#include "nn/conv/simd/WinogradKernelsSse2.h"

#include <stdexcept>

const WinogradKernels& winograd_kernels(InstructionSet set)
{
    if (!instruction_set_available(set))
        throw std::invalid_argument("this processor lacks the instruction set asked for");
    switch (set) {
    case InstructionSet::avx512:
        return winograd_kernels_avx512();
    case InstructionSet::avx2:
        return winograd_kernels_avx2();
    case InstructionSet::sse2:
        break;
    }
    return winograd_kernels_sse2();
}
