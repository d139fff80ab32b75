#pragma once

#include "tensor/FeatureMap.h"

class ExecutionContext;

// Bilinear resizing by 2 and by 1/2 with half-pixel centres (source coordinate (dst + 0.5) / factor - 0.5,
// clamped at the borders), the resampling the networks were trained with.

// (C, H, W) -> (C, 2H, 2W).
FeatureMap upsample2(ExecutionContext& context, const FeatureMap& input);
// (C, H, W) -> (C, H / 2, W / 2): at exactly half size every output is the mean of its 2x2 block.
FeatureMap downsample2(ExecutionContext& context, const FeatureMap& input);
// (C, H, W) -> (C, 2H, 2W), each value repeated over a 2x2 block.
FeatureMap upsample2_nearest(ExecutionContext& context, const FeatureMap& input);

// Row y of the 2x enlargement of one plane (height x width) into out[0 .. 2 * width); `scratch` holds
// `width` floats. Lets a convolution read the enlarged input row by row without storing it.
void upsample2_row(const float* plane, int height, int width, int y, float* scratch, float* out);
