#include "FeatureMapPool.h"

FeatureMap FeatureMapPool::take(int channels, int height, int width)
{
    const std::size_t needed = std::size_t(channels) * height * width;
    std::vector<float> storage;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The smallest that fits, and not more than twice the need: a full-resolution buffer is not spent
        // on a small map.
        std::size_t best = free_.size();
        for (std::size_t i = 0; i < free_.size(); ++i) {
            const std::size_t capacity = free_[i].capacity();
            if (capacity >= needed && capacity <= 2 * needed + 1024 &&
                (best == free_.size() || capacity < free_[best].capacity()))
                best = i;
        }
        if (best != free_.size()) {
            storage = std::move(free_[best]);
            free_[best] = std::move(free_.back());
            free_.pop_back();
        } else {
            // Nothing fits: the run is moving on to larger maps, and the smaller ones held would only add
            // to its peak. (The next run makes them again, cheaply: they are the small ones.)
            for (std::size_t i = 0; i < free_.size();) {
                if (free_[i].capacity() < needed) {
                    free_[i] = std::move(free_.back());
                    free_.pop_back();
                } else {
                    ++i;
                }
            }
        }
    }
    // Shrinking keeps the old values; only growth within the capacity fills (the part that is new).
    storage.resize(needed);
    FeatureMap map;
    map.channels = channels;
    map.height = height;
    map.width = width;
    map.data = std::move(storage);
    return map;
}

void FeatureMapPool::give_back(FeatureMap& map)
{
    std::vector<float> storage = std::move(map.data);
    map = FeatureMap();
    if (storage.capacity() == 0)
        return;
    const std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(storage));
}

std::size_t FeatureMapPool::held_floats() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    std::size_t total = 0;
    for (const std::vector<float>& storage : free_)
        total += storage.capacity();
    return total;
}
