#pragma once

#include "PictureHeader.h"

#include <cstdint>

// How much memory one upscale takes at most, told from the input's header before anything is decoded: the
// file's bytes and the decoded input while decoding, then the network's weights, the input, the x4 result
// and the tile in progress, and at last the resized result beside the x4 one when the scale is not 4. The
// encoded result, made last, is not counted.
class MemoryBudget
{
public:
    // Enough for a 12000 x 9000 photograph at scale 4 with alpha (about 7.9 GiB); a decompression bomb
    // needs more.
    static constexpr std::uint64_t limitBytes = std::uint64_t(8) << 30;

    struct Job
    {
        PictureHeader input;
        std::uint64_t fileBytes = 0;
        int networkScale = 4;
        int outputScale = 4;
        int outputChannels = 3;
        int resultBytesPerSample = 1;
        std::uint64_t weightsBytes = 0;
        std::uint64_t tileWorkingBytes = 0; // one tile in progress
    };

    static double peakBytes(const Job& job);
    static bool fits(const Job& job) { return peakBytes(job) <= static_cast<double>(limitBytes); }
};
