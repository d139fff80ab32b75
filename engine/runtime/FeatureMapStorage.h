#pragma once

#include "tensor/FeatureMap.h"

// A new zero-filled map like FeatureMap(channels, height, width), its storage asked for in huge pages where
// the system offers them (Linux). A full-resolution map otherwise takes ten thousand page faults and more
// to come into being, on the calling thread alone: measured, a tenth of a run of the clean network.
FeatureMap make_feature_map(int channels, int height, int width);
