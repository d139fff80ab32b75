#include "nn/RowBuffer.h"

#include "runtime/ExecutionContext.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

RowBuffer::RowBuffer(ExecutionContext& context, int channels, int capacity, int width, int whole_height)
    : context_(context), map_(context.make_feature_map_for_overwrite(channels, capacity, width)),
      whole_height_(whole_height)
{
}

RowBuffer::~RowBuffer()
{
    context_.recycle_feature_map(std::move(map_));
}

RowWindow RowBuffer::next(const RowWindow& input, int count) const
{
    if (count < 0 || rows_ + count > map_.height || end() + count > whole_height_)
        throw std::invalid_argument("the rows of a band do not fit their buffer");
    RowWindow window = input;
    window.output_first = end();
    window.output_rows = count;
    window.output_offset = rows_;
    return window;
}

RowWindow RowBuffer::as_input() const
{
    RowWindow window;
    window.input_first = first_;
    window.input_rows = rows_;
    window.input_height = whole_height_;
    return window;
}

void RowBuffer::made(int count)
{
    rows_ += count;
}

void RowBuffer::drop_before(int row)
{
    const int dropped = std::min(std::max(0, row - first_), rows_);
    if (dropped == 0)
        return;
    rows_ -= dropped;
    first_ += dropped;
    const std::size_t row_floats = std::size_t(map_.width);
    for (int c = 0; c < map_.channels; ++c)
        std::memmove(map_.plane(c), map_.plane(c) + dropped * row_floats, sizeof(float) * rows_ * row_floats);
}
