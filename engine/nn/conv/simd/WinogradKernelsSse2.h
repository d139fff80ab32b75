#pragma once

#include "nn/conv/simd/WinogradKernels.h"

// Compiled with the instruction set's own flags: call only where the processor has it.
const WinogradKernels& winograd_kernels_sse2();
