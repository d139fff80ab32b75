#include "FeatherBlender.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <vector>

cv::Mat FeatherBlender::mask(cv::Size size)
{
    cv::Mat weights = cv::Mat::zeros(size, CV_32FC1);
    const int side = std::min(size.width, size.height);
    const int feather = std::max(1, side / 8);
    // The ellipse stays more than a feather radius inside the border, so the truncated Gaussian kernel
    // can't carry weight to the border.
    const cv::Size axes(size.width / 2 - feather - 2, size.height / 2 - feather - 2);
    if (axes.width <= 0 || axes.height <= 0)
        return weights;
    cv::ellipse(weights, cv::Point(size.width / 2, size.height / 2), axes, 0.0, 0.0, 360.0, cv::Scalar(1.0),
                cv::FILLED, cv::LINE_8);
    // Kernel spans +-3 sigma, so the fall-off has no visible step where the kernel is cut.
    cv::GaussianBlur(weights, weights, cv::Size(2 * feather + 1, 2 * feather + 1), feather / 3.0, 0.0,
                     cv::BORDER_CONSTANT);
    // Weights too small to move an 8-bit value by half a level become exact zeros: pixels there stay
    // untouched, byte for byte.
    cv::threshold(weights, weights, 1.0 / 1024.0, 0.0, cv::THRESH_TOZERO);
    return weights;
}

void FeatherBlender::paste(const cv::Mat& patch, cv::Mat& canvas, cv::Point topLeft)
{
    CV_Assert(patch.type() == canvas.type() && patch.depth() == CV_8U);
    const cv::Rect where(topLeft, patch.size());
    CV_Assert((where & cv::Rect(0, 0, canvas.cols, canvas.rows)) == where);

    const cv::Mat weights = mask(patch.size());
    cv::Mat region = canvas(where);
    cv::Mat base, top;
    region.convertTo(base, CV_32F);
    patch.convertTo(top, CV_32F);
    std::vector<cv::Mat> w(static_cast<std::size_t>(patch.channels()), weights);
    cv::Mat weights3;
    cv::merge(w, weights3);
    // base + (top - base) * w: exactly base where w is 0.
    cv::Mat blended = base + (top - base).mul(weights3);
    cv::Mat blended8;
    blended.convertTo(blended8, canvas.type());
    blended8.copyTo(region, weights > 0.0f);
}
