#pragma once

#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>

// The paste-back recipe done the direct way, on the whole canvas: the yardstick the engine's cheaper
// version is held against, on canvases small enough for it.
namespace ReferencePaste {

// The mask: a 512 x 512 field of ones warped into the canvas, eroded by 2u, eroded by 2e, blurred.
cv::Mat mask(const cv::Matx23d& crop_to_canvas, int upscale, cv::Size canvas, int* edge = nullptr);

// mask * warped face + (1 - mask) * canvas, rounded down.
cv::Mat blend(const cv::Mat& face, const cv::Matx23d& crop_to_canvas, int upscale, const cv::Mat& canvas);

// A similarity transform: turn by `degrees`, scale, then shift.
cv::Matx23d similarity(double scale, double degrees, cv::Point2d shift);

} // namespace ReferencePaste
