#include "nn/MaxPool.h"

#include "runtime/ExecutionContext.h"

#include <algorithm>
#include <vector>

FeatureMap max_pool_3x3_stride2(ExecutionContext& context, const FeatureMap& input)
{
    const int height = (input.height - 1) / 2 + 1, width = (input.width - 1) / 2 + 1;
    if (input.height == 0 || input.width == 0)
        return context.make_feature_map(input.channels, 0, 0);
    FeatureMap output = context.make_feature_map(input.channels, height, width);
    context.parallel_for(input.channels * height, [&](int begin, int end) {
        // The row maximum of the three input rows first, then the column maximum of three of those.
        std::vector<float> row_max(std::size_t(input.width));
        for (int item = begin; item < end; ++item) {
            const int c = item / height, y = item % height;
            const int y0 = std::max(2 * y - 1, 0), y1 = std::min(2 * y + 1, input.height - 1);
            const float* plane = input.plane(c);
            std::copy(plane + std::size_t(y0) * input.width, plane + std::size_t(y0 + 1) * input.width,
                      row_max.begin());
            for (int iy = y0 + 1; iy <= y1; ++iy) {
                const float* row = plane + std::size_t(iy) * input.width;
                for (int x = 0; x < input.width; ++x)
                    row_max[x] = std::max(row_max[x], row[x]);
            }
            float* out = output.plane(c) + std::size_t(y) * width;
            for (int x = 0; x < width; ++x) {
                const int x0 = std::max(2 * x - 1, 0), x1 = std::min(2 * x + 1, input.width - 1);
                float best = row_max[x0];
                for (int ix = x0 + 1; ix <= x1; ++ix)
                    best = std::max(best, row_max[ix]);
                out[x] = best;
            }
        }
    });
    return output;
}
