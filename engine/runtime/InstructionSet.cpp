#include "runtime/InstructionSet.h"

bool instruction_set_available(InstructionSet set)
{
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    // GCC's checks include the system's support for the wider register state (XGETBV).
    __builtin_cpu_init();
    switch (set) {
    case InstructionSet::sse2:
        return true;
    case InstructionSet::avx2:
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case InstructionSet::avx512:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
               __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
               __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }
    return false;
#else
    return set == InstructionSet::sse2;
#endif
}

InstructionSet best_instruction_set()
{
    static const InstructionSet best =
        instruction_set_available(InstructionSet::avx512) ? InstructionSet::avx512
        : instruction_set_available(InstructionSet::avx2) ? InstructionSet::avx2
                                                          : InstructionSet::sse2;
    return best;
}

std::vector<InstructionSet> available_instruction_sets()
{
    std::vector<InstructionSet> sets;
    for (const InstructionSet set : {InstructionSet::sse2, InstructionSet::avx2, InstructionSet::avx512})
        if (instruction_set_available(set))
            sets.push_back(set);
    return sets;
}

const char* instruction_set_name(InstructionSet set)
{
    switch (set) {
    case InstructionSet::sse2:
        return "SSE2";
    case InstructionSet::avx2:
        return "AVX2";
    case InstructionSet::avx512:
        return "AVX-512";
    }
    return "?";
}
