#pragma once

#include "nn/Conv2d.h"
#include "tensor/FeatureMap.h"

#include <cstddef>
#include <functional>

class ExecutionContext;

// A "same" convolution over a map too large to keep a second copy of beside it, run band of rows by band
// of rows: the caller makes each band's input (its rows and one more on each side) into a small map, and
// takes each finished output row of the band's own rows while it is still in cache, so that a layer can
// normalise on the way in and write the result over maps it no longer needs.
//
// Each band is convolved as a map of its own, so an output value differs from the whole map's convolution
// only by float rounding (the fast methods' tiles start at the band's first row); the two halo rows per
// band are the only extra work.
class RowBandConvolution
{
public:
    // fill(band, first_row, out_begin, out_end): writes input rows [first_row, first_row + band.height),
    // every channel, into band (already shaped), for the output rows [out_begin, out_end). Called on the
    // calling thread, band after band in order.
    using Fill = std::function<void(FeatureMap& band, int first_row, int out_begin, int out_end)>;
    // take(channel, y, values): the finished output row y (of the whole map) of one channel, width values.
    // Called from several threads at once, each time for another row.
    using Take = std::function<void(int channel, int y, const float* values)>;

    // conv must be 3x3, stride 1, padding 1 (or 1x1 without padding). Bands hold about band_bytes of input
    // (at least eight rows, and rows in fours, the fast methods' tile height).
    RowBandConvolution(const Conv2d& conv, int height, int width, std::size_t band_bytes);

    void run(ExecutionContext& context, const Fill& fill, const Take& take) const;

    // Input rows per band, halo included.
    int band_rows() const { return rows_; }

private:
    const Conv2d& conv_;
    int height_, width_, rows_, halo_;
};
