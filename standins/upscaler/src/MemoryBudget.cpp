#include "MemoryBudget.h"

#include <algorithm>

double MemoryBudget::peakBytes(const Job& job)
{
    // In floating point: a header may claim sizes whose products overflow any integer.
    const double pixels = static_cast<double>(job.input.width) * static_cast<double>(job.input.height);
    const double decoded = pixels * job.input.channels * job.input.bytesPerSample;
    const double perResultPixel = static_cast<double>(job.outputChannels) * job.resultBytesPerSample;
    const double result = pixels * job.networkScale * job.networkScale * perResultPixel;
    const double resized = job.outputScale == job.networkScale
                               ? 0.0
                               : pixels * job.outputScale * job.outputScale * perResultPixel;
    const double weights = static_cast<double>(job.weightsBytes);

    const double decoding = static_cast<double>(job.fileBytes) + decoded;
    const double upscaling = weights + decoded + result + static_cast<double>(job.tileWorkingBytes);
    const double resizing = weights + result + resized;
    return std::max({decoding, upscaling, resizing});
}
