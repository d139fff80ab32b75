#pragma once

#include "tensor/FeatureMap.h"

// A new zero-filled map like FeatureMap(channels, height, width), its storage asked for in huge pages where
// the system offers them (Linux). A full-resolution map otherwise takes ten thousand page faults and more
// to come into being, on the calling thread alone: measured, a tenth of a run of the clean network.
FeatureMap make_feature_map(int channels, int height, int width);

// The same for a map whose every value the caller writes before reading any: its values are unspecified.
FeatureMap make_feature_map_for_overwrite(int channels, int height, int width);

// Hands a map that is no longer needed back for the next map of the same size, so that a network's chain of
// same-size maps reuses pages already faulted in instead of having the system map and zero new ones.
// A few maps are kept; they are freed as soon as a map of another size is asked for, so the storage kept
// never adds to the peak. Small maps are simply freed.
void recycle_feature_map(FeatureMap&& map);

// Frees the maps kept for reuse: a network calls it where its maps change size for good (a level's end),
// when a kept map of the old size would otherwise sit idle beside the next level's work.
void release_kept_feature_maps();

// Replaces x by next, recycling x's storage.
void replace_feature_map(FeatureMap& x, FeatureMap&& next);

// Keeps the first `channels` planes of map (a layer that wrote a narrower result over its input's storage),
// handing the pages of the rest back to the system where it allows that (Linux); elsewhere the storage
// keeps its size until the map goes.
void keep_first_planes(FeatureMap& map, int channels);
