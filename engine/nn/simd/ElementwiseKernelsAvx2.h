#pragma once

#include "nn/simd/ElementwiseKernels.h"

// Compiled with the instruction set's own flags: call only where the processor has it.
const ElementwiseKernels& elementwise_kernels_avx2();
