#include "MemoryRelease.h"

// Any C library header tells which C library this is.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace MemoryRelease {

void return_free_memory()
{
#if defined(__GLIBC__)
    // glibc gives back only the top of each heap by itself; freed blocks below a live one stay resident.
    malloc_trim(0);
#endif
}

} // namespace MemoryRelease
