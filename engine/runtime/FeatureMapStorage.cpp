#include "runtime/FeatureMapStorage.h"

FeatureMapStorage::FeatureMapStorage() : region_(std::make_shared<FeatureMapRegion>()) {}

FeatureMap FeatureMapStorage::make(int channels, int height, int width, bool zeroed)
{
    const std::size_t count = std::size_t(channels) * height * width;
    FeatureMap::Values values{FeatureMapAllocator<float>(region_)};
    if (zeroed)
        values.assign(count, 0.0f);
    else
        values.resize(count); // left as they are: see FeatureMapAllocator
    FeatureMap map;
    map.channels = channels;
    map.height = height;
    map.width = width;
    map.data = std::move(values);
    return map;
}

FeatureMap FeatureMapStorage::make(int channels, int height, int width)
{
    return make(channels, height, width, true);
}

FeatureMap FeatureMapStorage::make_for_overwrite(int channels, int height, int width)
{
    return make(channels, height, width, false);
}

void FeatureMapStorage::recycle(FeatureMap&& map)
{
    map = FeatureMap();
}
