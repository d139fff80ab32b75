#pragma once

#include "PictureHeader.h"

#include <cstdint>

// How much memory one upscale takes at most, told from the input's header before anything is decoded: the
// file's bytes and the decoded input while decoding, then the input (reduced to 8 bits), the result and the
// tiles in progress. The encoded result, made last, is not counted.
class MemoryBudget
{
public:
    // Enough for a 12000 x 9000 picture at scale 4 with alpha (about 7.5 GB); a decompression bomb needs
    // more.
    static constexpr std::uint64_t limitBytes = std::uint64_t(8) << 30;

    struct Job
    {
        PictureHeader input;
        std::uint64_t fileBytes = 0;
        int scale = 4;
        int outputChannels = 3;
        std::uint64_t tileWorkingBytes = 0; // one tile in progress
        int tilesAtOnce = 1;
    };

    static double peakBytes(const Job& job);
    static bool fits(const Job& job) { return peakBytes(job) <= static_cast<double>(limitBytes); }
};
