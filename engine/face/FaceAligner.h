#pragma once

#include "face/FaceLandmarks.h"

#include <opencv2/core/mat.hpp>

#include <array>

// Puts a face into the networks' frame: a 512 x 512 crop with the eyes, nose and mouth corners where the
// networks were trained to see them.
class FaceAligner
{
public:
    static constexpr int crop_size = 512;
    // Outside the picture the crop shows this colour (B, G, R), the one the networks were trained with.
    static const cv::Scalar& border_colour();
    // Where the five landmarks belong in the crop, in FaceLandmarks' order.
    static const std::array<cv::Point2d, 5>& face_template();

    // The similarity transform (rotation, one scale, translation) from the picture to the crop, fitted
    // robustly (least median of squares) to the landmarks: 2 x 3, CV_64F. Empty when no fit exists.
    static cv::Mat picture_to_crop(const FaceLandmarks& face);
    // The 512 x 512 crop of `bgr` through that transform, bilinear.
    static cv::Mat crop(const cv::Mat& bgr, const cv::Mat& picture_to_crop);
};
