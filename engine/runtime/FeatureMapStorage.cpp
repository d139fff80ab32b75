#include "runtime/FeatureMapStorage.h"

#include <algorithm>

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

void keep_first_planes(FeatureMap& map, int channels)
{
    if (channels < 0 || channels > map.channels)
        return;
    const std::size_t kept_count = std::size_t(channels) * map.plane_size();
    float* const rest = map.data.data() + kept_count;
    const std::size_t rest_bytes = (map.data.size() - kept_count) * sizeof(float);
    if (const std::shared_ptr<FeatureMapRegion> region = map.data.get_allocator().region())
        region->release_pages(map.data.data(), rest, rest_bytes);
    else
        FeatureMapRegion::release_pages_of(rest, rest_bytes);
    map.data.resize(kept_count);
    map.channels = channels;
}

void release_rows(FeatureMap& map, int first_row, int end_row)
{
    first_row = std::max(first_row, 0);
    end_row = std::min(end_row, map.height);
    if (first_row >= end_row)
        return;
    const std::size_t bytes = std::size_t(end_row - first_row) * map.width * sizeof(float);
    const std::shared_ptr<FeatureMapRegion> region = map.data.get_allocator().region();
    for (int c = 0; c < map.channels; ++c) {
        float* from = map.plane(c) + std::size_t(first_row) * map.width;
        if (region)
            region->release_inner_pages(map.data.data(), from, bytes);
        else
            FeatureMapRegion::release_pages_of(from, bytes);
    }
}

void prefer_small_pages(FeatureMap& map)
{
    if (const std::shared_ptr<FeatureMapRegion> region = map.data.get_allocator().region())
        region->prefer_small_pages(map.data.data(), map.data.size() * sizeof(float));
}
