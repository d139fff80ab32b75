#pragma once

#include <vector>

// The x86-64 vector instruction sets the engine has code for. The build targets the baseline (SSE2), so the
// program runs on any x86-64 processor; code for the later sets lives in files compiled with their own
// flags and is chosen at run time.
enum class InstructionSet {
    sse2,   // every x86-64 processor
    avx2,   // AVX2 and FMA (x86-64-v3)
    avx512, // AVX-512 F, VL, BW, DQ (x86-64-v4)
};

// Whether this processor (and the system, which must save the wider registers) runs `set`.
bool instruction_set_available(InstructionSet set);

// The widest available set: what the layers use unless told otherwise.
InstructionSet best_instruction_set();

// Every available set, baseline first (for tests that run each path).
std::vector<InstructionSet> available_instruction_sets();

const char* instruction_set_name(InstructionSet set);
