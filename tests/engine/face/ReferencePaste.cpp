#include "ReferencePaste.h"

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace ReferencePaste {

cv::Mat mask(const cv::Matx23d& crop_to_canvas, int upscale, cv::Size canvas, int* edge)
{
    const cv::Mat ones(512, 512, CV_32F, cv::Scalar(1.0));
    cv::Mat warped, eroded;
    cv::warpAffine(ones, warped, crop_to_canvas, canvas);
    cv::erode(warped, eroded, cv::Mat::ones(2 * upscale, 2 * upscale, CV_8U));
    const int e = int(std::floor(std::sqrt(cv::sum(eroded)[0]))) / 20;
    if (edge)
        *edge = e;
    if (e == 0)
        return eroded;
    cv::Mat centre, soft;
    cv::erode(eroded, centre, cv::Mat::ones(2 * e, 2 * e, CV_8U));
    cv::GaussianBlur(centre, soft, cv::Size(2 * e + 1, 2 * e + 1), 0);
    return soft;
}

cv::Mat blend(const cv::Mat& face, const cv::Matx23d& crop_to_canvas, int upscale, const cv::Mat& canvas)
{
    const cv::Mat weight = mask(crop_to_canvas, upscale, canvas.size());
    cv::Mat warped;
    cv::warpAffine(face, warped, crop_to_canvas, canvas.size());
    cv::Mat out = canvas.clone();
    for (int y = 0; y < out.rows; ++y)
        for (int x = 0; x < out.cols; ++x) {
            const float m = weight.at<float>(y, x);
            for (int c = 0; c < 3; ++c) {
                const float v =
                    m * warped.at<cv::Vec3b>(y, x)[c] + (1.0f - m) * canvas.at<cv::Vec3b>(y, x)[c];
                out.at<cv::Vec3b>(y, x)[c] = uchar(std::floor(v));
            }
        }
    return out;
}

cv::Matx23d similarity(double scale, double degrees, cv::Point2d shift)
{
    const double a = degrees * CV_PI / 180.0;
    return {scale * std::cos(a), -scale * std::sin(a), shift.x,
            scale * std::sin(a), scale * std::cos(a),  shift.y};
}

} // namespace ReferencePaste
