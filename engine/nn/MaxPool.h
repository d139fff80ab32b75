#pragma once

#include "tensor/FeatureMap.h"

class ExecutionContext;

// Max pooling over 3x3 windows with stride 2 and padding 1: each output is the largest of the window's
// pixels inside the map (the padding never wins). A size n becomes (n - 1) / 2 + 1, that is ceil(n / 2).
FeatureMap max_pool_3x3_stride2(ExecutionContext& context, const FeatureMap& input);
