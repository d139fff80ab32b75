#include "nn/ReflectionPad.h"

#include "runtime/ExecutionContext.h"

#include <algorithm>
#include <stdexcept>

namespace {

void check_bordered(const FeatureMap& bordered)
{
    if (bordered.height < 4 || bordered.width < 4)
        throw std::invalid_argument("a mirrored border needs an interior of at least 2 x 2");
}

// The ring of one plane of a bordered map: the left and right columns of the interior rows, then the top
// and bottom rows whole (their corners from the columns just written).
void refresh_plane(float* plane, int height, int width)
{
    for (int y = 1; y < height - 1; ++y) {
        float* row = plane + std::size_t(y) * width;
        row[0] = row[2];
        row[width - 1] = row[width - 3];
    }
    std::copy_n(plane + std::size_t(2) * width, width, plane);
    std::copy_n(plane + std::size_t(height - 3) * width, width, plane + std::size_t(height - 1) * width);
}

} // namespace

FeatureMap reflection_padded(ExecutionContext& context, const FeatureMap& map)
{
    if (map.height < 2 || map.width < 2)
        throw std::invalid_argument("a mirrored border needs a map of at least 2 x 2");
    FeatureMap bordered = context.make_feature_map_for_overwrite(map.channels, map.height + 2, map.width + 2);
    context.parallel_for(map.channels, [&](int begin, int end) {
        for (int c = begin; c < end; ++c) {
            float* out = bordered.plane(c);
            for (int y = 0; y < map.height; ++y)
                std::copy_n(map.plane(c) + std::size_t(y) * map.width, map.width,
                            out + std::size_t(y + 1) * bordered.width + 1);
            refresh_plane(out, bordered.height, bordered.width);
        }
    });
    return bordered;
}

void refresh_reflection(ExecutionContext& context, FeatureMap& bordered)
{
    check_bordered(bordered);
    context.parallel_for(bordered.channels, [&](int begin, int end) {
        for (int c = begin; c < end; ++c)
            refresh_plane(bordered.plane(c), bordered.height, bordered.width);
    });
}

FeatureMap reflection_interior(ExecutionContext& context, const FeatureMap& bordered)
{
    check_bordered(bordered);
    FeatureMap map =
        context.make_feature_map_for_overwrite(bordered.channels, bordered.height - 2, bordered.width - 2);
    for (int c = 0; c < map.channels; ++c)
        for (int y = 0; y < map.height; ++y)
            std::copy_n(bordered.plane(c) + std::size_t(y + 1) * bordered.width + 1, map.width,
                        map.plane(c) + std::size_t(y) * map.width);
    return map;
}

FeatureMap reflection_padded_nearest2(ExecutionContext& context, const FeatureMap& bordered)
{
    check_bordered(bordered);
    const int height = 2 * (bordered.height - 2), width = 2 * (bordered.width - 2);
    FeatureMap output = context.make_feature_map_for_overwrite(bordered.channels, height + 2, width + 2);
    context.parallel_for(bordered.channels, [&](int begin, int end) {
        for (int c = begin; c < end; ++c) {
            float* dst = output.plane(c);
            for (int y = 0; y < height; y += 2) {
                const float* src = bordered.plane(c) + std::size_t(y / 2 + 1) * bordered.width + 1;
                float* row = dst + std::size_t(y + 1) * output.width + 1;
                for (int x = 0; x < width / 2; ++x)
                    row[2 * x] = row[2 * x + 1] = src[x];
                std::copy_n(row - 1, output.width, row - 1 + output.width);
            }
            refresh_plane(dst, output.height, output.width);
        }
    });
    return output;
}
