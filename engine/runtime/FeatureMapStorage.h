#pragma once

#include "tensor/FeatureMap.h"

#include <mutex>
#include <vector>

// Where one execution context's feature maps come from and go back to.
class FeatureMapStorage
{
public:
    FeatureMapStorage() = default;
    FeatureMapStorage(const FeatureMapStorage&) = delete;
    FeatureMapStorage& operator=(const FeatureMapStorage&) = delete;

    // A new zero-filled map like FeatureMap(channels, height, width), its storage asked for in huge pages
    // where the system offers them (Linux). A full-resolution map otherwise takes ten thousand page faults
    // and more to come into being, on the calling thread alone: measured, a tenth of a run of the clean
    // network.
    FeatureMap make(int channels, int height, int width);

    // The same for a map whose every value the caller writes before reading any: its values are
    // unspecified.
    FeatureMap make_for_overwrite(int channels, int height, int width);

    // Hands a map that is no longer needed back for the next map of the same size, so that a network's
    // chain of same-size maps reuses pages already faulted in instead of having the system map and zero new
    // ones. A few maps are kept; they are freed as soon as a map of another size is asked for, so the
    // storage kept never adds to the peak. Small maps are simply freed.
    void recycle(FeatureMap&& map);

private:
    FeatureMap make(int channels, int height, int width, bool zeroed);
    std::vector<float> take_kept(std::size_t count);

    std::mutex mutex_;
    std::vector<std::vector<float>> kept_;
};
