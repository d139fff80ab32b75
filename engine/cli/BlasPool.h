#pragma once

// The BLAS starts a pool of OPENBLAS_NUM_THREADS threads (else one per core) as soon as it is loaded, before
// main. The engine runs every product on its own workers, so the pool would only sit there; under a memory
// cap its threads can't get their buffers and spin in the allocator for good, and the BLAS joins them at
// exit, so the program never ends. On Linux quorvel-faces keeps the pool from starting at all: before any
// library's initialiser runs (from the preinit array), OPENBLAS_NUM_THREADS is made 1, in place when it is
// set, else by starting the program afresh with it set. What the user asked for is kept for the engine.
namespace BlasPool {

// The engine's thread budget: the threads the BLAS would have started (OPENBLAS_NUM_THREADS as the user
// set it, else one per core the process may use); 0 where the pool could not be kept from starting, so
// that the engine takes the BLAS's own count.
int thread_budget();

// False when an address-space cap (ulimit -v) leaves less room than the BLAS's first working buffer needs:
// it would wait for it in a loop for good.
bool room_for_a_buffer();

} // namespace BlasPool
