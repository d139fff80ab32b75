#pragma once

// The program's thread budget, for the programs that make execution contexts (quorvel-faces, the module,
// the upscaler, the benchmarks). The engine takes the BLAS's threads over: at the first take() the BLAS is
// kept to one thread for good, and the budget is as many threads as the BLAS had (OPENBLAS_NUM_THREADS,
// else every core the process may use), fewer under an address-space cap, where each thread's BLAS buffer
// counts. The BLAS is one per process, so this is too; everything else about threads belongs to an
// ExecutionContext.
namespace ThreadBudget {

// The budget. Call it once before anything else uses the BLAS (programs do at start), so that no BLAS call
// ever wakes its pool.
int take();

// For programs that keep the BLAS from starting its pool at all (OPENBLAS_NUM_THREADS=1 before it is
// loaded): the budget to take instead of the BLAS's count. Has no effect after the first take().
void set(int threads);

} // namespace ThreadBudget
