#pragma once

#include "nn/Conv2d.h"
#include "tensor/FeatureMap.h"

class ExecutionContext;

// The last rows made of a map that is made band after band and never held whole: rows [first(), end()) of
// the whole map, at the top of a map of `capacity` rows, the next band going below them. A convolution
// in row bands writes its band here and the next layer reads its band with the rows around it, so only
// the few rows two bands share are ever kept twice.
class RowBuffer
{
public:
    RowBuffer(ExecutionContext& context, int channels, int capacity, int width, int whole_height);
    ~RowBuffer();
    RowBuffer(const RowBuffer&) = delete;
    RowBuffer& operator=(const RowBuffer&) = delete;

    int first() const { return first_; }
    int end() const { return first_ + rows_; }
    const FeatureMap& map() const { return map_; }
    FeatureMap& map() { return map_; }

    // The whole map's rows [end(), end() + count), to be made into map(). Throws std::invalid_argument
    // when they do not fit.
    RowWindow next(const RowWindow& input, int count) const;
    // The input side of a window that reads these rows.
    RowWindow as_input() const;
    // The rows next() named are made.
    void made(int count);
    // Rows before `row` are needed no more: the rest moves to the top.
    void drop_before(int row);

private:
    ExecutionContext& context_;
    FeatureMap map_;
    int whole_height_;
    int first_ = 0, rows_ = 0;
};
