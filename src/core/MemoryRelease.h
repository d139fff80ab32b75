#pragma once

// Handing memory the program no longer uses back to the system.
namespace MemoryRelease {

// Returns the free memory the C library keeps in its heaps to the system, in every heap (the threads that
// ended leave theirs behind, full of freed feature maps). With glibc this walks the heaps and takes tens of
// milliseconds after a face job; elsewhere it does nothing. Any thread may call it.
void return_free_memory();

} // namespace MemoryRelease
