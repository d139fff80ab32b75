#include "face/FaceTensor.h"

#include <cmath>

FeatureMap FaceTensor::from_crop(const cv::Mat& bgr_crop)
{
    CV_Assert(bgr_crop.type() == CV_8UC3);
    FeatureMap rgb(3, bgr_crop.rows, bgr_crop.cols);
    float* planes[3] = {rgb.plane(2), rgb.plane(1), rgb.plane(0)};
    for (int y = 0; y < bgr_crop.rows; ++y) {
        const uchar* row = bgr_crop.ptr<uchar>(y);
        const std::size_t offset = std::size_t(y) * bgr_crop.cols;
        for (int x = 0; x < bgr_crop.cols; ++x)
            for (int c = 0; c < 3; ++c)
                planes[c][offset + x] = (float(row[3 * x + c]) / 255.0f - 0.5f) / 0.5f;
    }
    return rgb;
}

cv::Mat FaceTensor::to_crop(const FeatureMap& rgb)
{
    CV_Assert(rgb.channels == 3 && rgb.data.size() == 3 * rgb.plane_size());
    cv::Mat bgr(rgb.height, rgb.width, CV_8UC3);
    const float* planes[3] = {rgb.plane(2), rgb.plane(1), rgb.plane(0)};
    for (int y = 0; y < bgr.rows; ++y) {
        uchar* row = bgr.ptr<uchar>(y);
        const std::size_t offset = std::size_t(y) * bgr.cols;
        for (int x = 0; x < bgr.cols; ++x)
            for (int c = 0; c < 3; ++c) {
                // Written so that a NaN, which std::clamp would let through, ends as -1.
                const float raw = planes[c][offset + x];
                const float value = raw > -1.0f ? (raw < 1.0f ? raw : 1.0f) : -1.0f;
                // nearbyint rounds half to even under the default rounding mode, as the original did.
                row[3 * x + c] = uchar(std::nearbyint((value + 1.0f) / 2.0f * 255.0f));
            }
    }
    return bgr;
}
