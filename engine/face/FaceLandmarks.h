#pragma once

#include <opencv2/core/types.hpp>

#include <array>

// One face found in a picture, in the picture's pixel coordinates.
struct FaceLandmarks
{
    cv::Rect2d box;
    // Left eye centre, right eye centre, nose tip, left mouth corner, right mouth corner; "left" is the
    // smaller x, as the alignment template has it.
    std::array<cv::Point2d, 5> points;
    // The detector's confidence in (0, 1]; faces come highest first.
    double score = 0.0;
};
