#pragma once

// Marks a function of element-wise loops to be compiled for AVX-512 and AVX2 too, the processor picking one
// at load time: the build targets baseline x86-64, whose 4-wide vectors run a swish loop two to three times
// slower than AVX2 or AVX-512 do.
#if defined(__x86_64__) && defined(__linux__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define QUORVEL_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#endif
#endif
#ifndef QUORVEL_VECTOR_CLONES
#define QUORVEL_VECTOR_CLONES
#endif
