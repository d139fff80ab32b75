#pragma once

#include "nn/conv/simd/GemmKernels.h"

// Compiled with the instruction set's own flags: call only where the processor has it.
const GemmKernels& gemm_kernels_avx2();
