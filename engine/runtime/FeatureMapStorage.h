#pragma once

#include "runtime/FeatureMapRegion.h"
#include "tensor/FeatureMap.h"

#include <memory>

// Where one execution context's feature maps come from: its FeatureMapRegion, which lays a run's maps out
// the way the run before asked for them, so that a network run after the first two takes no new pages from
// the system (a full-resolution map otherwise takes thousands of page faults to come into being, each
// zeroed by the system: measured, a tenth of a run of the clean network). The region lives as long as the
// last map made from it, so a map may outlive its context.
class FeatureMapStorage
{
public:
    FeatureMapStorage();
    FeatureMapStorage(const FeatureMapStorage&) = delete;
    FeatureMapStorage& operator=(const FeatureMapStorage&) = delete;

    // A new zero-filled map like FeatureMap(channels, height, width).
    FeatureMap make(int channels, int height, int width);

    // The same for a map whose every value the caller writes before reading any: its values are
    // unspecified.
    FeatureMap make_for_overwrite(int channels, int height, int width);

    // Gives a map that is no longer needed back at once, for the maps made after it.
    void recycle(FeatureMap&& map);

    const FeatureMapRegion& region() const { return *region_; }
    // For the context's scratch memory, which lives in the same region.
    const std::shared_ptr<FeatureMapRegion>& shared_region() const { return region_; }

private:
    FeatureMap make(int channels, int height, int width, bool zeroed);

    std::shared_ptr<FeatureMapRegion> region_;
};

// Keeps the first `channels` planes of map (a layer that wrote a narrower result over its input's storage).
// The pages of the rest go back to the system where it allows that (Linux) and the memory is the map's own:
// a place in a context's planned block keeps its pages for the next run. Elsewhere the storage keeps its
// size until the map goes.
void keep_first_planes(FeatureMap& map, int channels);

// Gives back the pages wholly inside rows [first_row, end_row) of every plane of map, where the system allows
// that (Linux) and the memory is the map's own, as keep_first_planes() does: for a map read in order whose
// rows above the reading die as it goes. Their values are unspecified afterwards.
void release_rows(FeatureMap& map, int first_row, int end_row);

// The map's memory, where it is its own and not yet touched, in ordinary pages rather than huge ones: for a
// map written part by part, so that each part takes memory only once written (see FeatureMapRegion).
void prefer_small_pages(FeatureMap& map);
