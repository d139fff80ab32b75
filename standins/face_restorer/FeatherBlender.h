#pragma once
#include <opencv2/core.hpp>

// Pastes a restored patch over a picture through a feathered elliptical mask, so no seam shows and
// every pixel outside the ellipse's soft edge is left untouched.
class FeatherBlender
{
public:
    // CV_32FC1 weights of the given size: 1 in the middle of an inscribed ellipse, falling smoothly
    // (Gaussian- blurred edge) to exactly 0 before the box border.
    static cv::Mat mask(cv::Size size);

    // Blends patch (same type as canvas) into canvas at topLeft with mask(patch.size()). The patch must lie
    // inside the canvas. Canvas pixels whose weight is 0 keep their exact values.
    static void paste(const cv::Mat& patch, cv::Mat& canvas, cv::Point topLeft);
};
