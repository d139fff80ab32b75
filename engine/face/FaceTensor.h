#pragma once

#include "tensor/FeatureMap.h"

#include <opencv2/core/mat.hpp>

// Between an 8-bit BGR face crop and the networks' tensors: R, G, B planes with values in [-1, 1].
class FaceTensor
{
public:
    // Each value v becomes (v / 255 - 0.5) / 0.5, in single precision as the networks were fed.
    static FeatureMap from_crop(const cv::Mat& bgr_crop);
    // Clamped to [-1, 1], mapped to (x + 1) / 2 * 255 and rounded half to even, back to 8-bit BGR.
    static cv::Mat to_crop(const FeatureMap& rgb);
};
