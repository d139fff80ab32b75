#pragma once

#include "runtime/InstructionSet.h"

#include <cstddef>

// The register-blocked matrix product of the packed convolutions, one set per instruction set
// (GemmKernelsBody.inl compiled with that set's flags): C = A B, with
//   A, the kernel as it is stored: m rows of depth floats, lda floats apart (no copy per call: for the
//       wide layers at the lowest resolutions, copying the kernel took a fifth of the layer's time)
//   B, a band of the input: [panels of `columns` pixels][depth][columns], the pixels past the band zero
//   C, the output: m rows of n floats, ldc floats apart (the output planes themselves)
// so that the kernel reads B in the order it uses it, A in `rows` sequential streams, and writes each
// result once.
struct GemmKernels
{
    // Applied to each result on its way out: plus bias[row] (null: none), then a leaky ReLU when leaky.
    struct Finish
    {
        const float* bias = nullptr;
        bool leaky = false;
        float slope = 0.0f;
    };

    const char* name;
    int rows;    // output channels per register block
    int columns; // pixels per panel
    // C rows 0 .. m - 1, columns 0 .. n - 1, each written once.
    void (*products)(const float* a, std::size_t lda, int m, const float* b, int n, int depth, float* c,
                     std::size_t ldc, const Finish& finish);
};

// The kernels compiled for `set`; the set must be available on this processor.
const GemmKernels& gemm_kernels(InstructionSet set);
