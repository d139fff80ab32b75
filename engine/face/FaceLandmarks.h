#pragma once

#include <opencv2/core/types.hpp>

#include <array>

// One face found in a picture, in the picture's pixel coordinates.
struct FaceLandmarks
{
    cv::Rect2d box;
    // The detector's confidence, 0 to 1.
    double score = 0.0;
    // Left eye centre, right eye centre, nose tip, left mouth corner, right mouth corner; "left" is the
    // smaller x, as the alignment template has it.
    std::array<cv::Point2d, 5> points;
};
