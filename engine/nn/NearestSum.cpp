#include "nn/NearestSum.h"

#include "runtime/ExecutionContext.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

void add_nearest_enlargement(ExecutionContext& context, FeatureMap& target, const FeatureMap& coarse)
{
    if (target.channels != coarse.channels)
        throw std::invalid_argument("nearest enlargement between maps of different channel counts");
    if (target.height == 0 || target.width == 0)
        return;
    if (coarse.height == 0 || coarse.width == 0)
        throw std::invalid_argument("nearest enlargement of an empty map");
    std::vector<int> source_x(std::size_t(target.width));
    for (int x = 0; x < target.width; ++x)
        source_x[x] = int(std::int64_t(x) * coarse.width / target.width);
    context.parallel_for(target.channels * target.height, [&](int begin, int end) {
        for (int item = begin; item < end; ++item) {
            const int c = item / target.height, y = item % target.height;
            const int sy = int(std::int64_t(y) * coarse.height / target.height);
            const float* from = coarse.plane(c) + std::size_t(sy) * coarse.width;
            float* row = target.plane(c) + std::size_t(y) * target.width;
            for (int x = 0; x < target.width; ++x)
                row[x] += from[source_x[x]];
        }
    });
}
