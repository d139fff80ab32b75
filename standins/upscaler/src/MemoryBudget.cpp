#include "MemoryBudget.h"

#include <algorithm>

double MemoryBudget::peakBytes(const Job& job)
{
    // In floating point: a header may claim sizes whose products overflow any integer.
    const double pixels = static_cast<double>(job.input.width) * static_cast<double>(job.input.height);
    const double decoded = pixels * job.input.channels * job.input.bytesPerSample;
    const double eightBit = pixels * job.input.channels;
    const double result = pixels * job.scale * job.scale * job.outputChannels;
    const double tiles = static_cast<double>(job.tileWorkingBytes) * std::max(1, job.tilesAtOnce);

    const double decoding = static_cast<double>(job.fileBytes) + decoded;
    const double reducing = job.input.bytesPerSample > 1 ? decoded + eightBit : 0.0;
    const double upscaling = eightBit + result + tiles;
    return std::max({decoding, reducing, upscaling});
}
