#pragma once

#include "FeatureMap.h"

#include <cstddef>
#include <mutex>
#include <vector>

// Storage for the feature maps of one network's runs, handed back and taken again. A map's memory freshly
// allocated costs a page fault per 4 KiB and a zero fill, on the calling thread alone, which took about a
// sixth of a full-size run; recycled storage costs neither. What is held stays until the pool goes (the
// largest maps of a run, so that the next run finds them).
class FeatureMapPool
{
public:
    FeatureMapPool() = default;
    FeatureMapPool(const FeatureMapPool&) = delete;
    FeatureMapPool& operator=(const FeatureMapPool&) = delete;

    // A map of that size whose values are unspecified: its producer writes every one.
    FeatureMap take(int channels, int height, int width);
    // Keeps the map's storage for a later take; the map is left empty.
    void give_back(FeatureMap& map);

    std::size_t held_floats() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::vector<float>> free_;
};

// Where a layer gets its output maps: the pool when there is one, else plain new maps.
inline FeatureMap make_map(FeatureMapPool* pool, int channels, int height, int width)
{
    return pool ? pool->take(channels, height, width) : FeatureMap(channels, height, width);
}

inline void recycle(FeatureMapPool* pool, FeatureMap& map)
{
    if (pool)
        pool->give_back(map);
    else
        map = FeatureMap();
}
