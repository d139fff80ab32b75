#pragma once

#include "tensor/FeatureMap.h"

class ExecutionContext;

// Maps carried with a one-pixel mirrored border: a map of (C, H + 2, W + 2) whose outer ring holds the
// reflection of its H x W interior (row -1 reads row 1, row H reads row H - 2, the same for columns). A
// 3x3 convolution after a reflection pad is then an ordinary "same" convolution on the bordered map whose
// interior is kept: no padded copy per layer, and the fast 3x3 paths apply. Sums, per-channel affine maps
// and leaky ReLU commute with the reflection, so a bordered map stays one after them once its ring is
// refreshed.

// (C, H, W) -> (C, H + 2, W + 2) with the mirrored ring. H and W at least 2.
FeatureMap reflection_padded(ExecutionContext& context, const FeatureMap& map);
// Rewrites the outer ring of a bordered map from its interior.
void refresh_reflection(ExecutionContext& context, FeatureMap& bordered);
// The interior of a bordered map, (C, H, W).
FeatureMap reflection_interior(ExecutionContext& context, const FeatureMap& bordered);
// A bordered map of the nearest-neighbour 2x enlargement of a bordered map's interior.
FeatureMap reflection_padded_nearest2(ExecutionContext& context, const FeatureMap& bordered);
