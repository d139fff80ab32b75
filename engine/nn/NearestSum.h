#pragma once

#include "tensor/FeatureMap.h"

class ExecutionContext;

// target += nearest enlargement of `coarse` to the target's size, channel by channel: destination index d
// takes source index floor(d * n_in / n_out) on each axis, in integers. The two maps have the same channel
// count; the coarse one may have any size up to the target's.
void add_nearest_enlargement(ExecutionContext& context, FeatureMap& target, const FeatureMap& coarse);
