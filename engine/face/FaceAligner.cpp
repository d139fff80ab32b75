#include "face/FaceAligner.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <vector>

const cv::Scalar& FaceAligner::border_colour()
{
    static const cv::Scalar colour(135, 133, 132);
    return colour;
}

const std::array<cv::Point2d, 5>& FaceAligner::face_template()
{
    static const std::array<cv::Point2d, 5> points = {
        cv::Point2d(192.98138, 239.94708), cv::Point2d(318.90277, 240.1936),
        cv::Point2d(256.63416, 314.01935), cv::Point2d(201.26117, 371.41043),
        cv::Point2d(313.08905, 371.15118)};
    return points;
}

cv::Mat FaceAligner::picture_to_crop(const FaceLandmarks& face)
{
    // Single precision, as the original fit was given its points.
    std::vector<cv::Point2f> from, to;
    for (std::size_t i = 0; i < face.points.size(); ++i) {
        from.emplace_back(face.points[i]);
        to.emplace_back(face_template()[i]);
    }
    std::vector<uchar> inliers;
    return cv::estimateAffinePartial2D(from, to, inliers, cv::LMEDS);
}

cv::Mat FaceAligner::crop(const cv::Mat& bgr, const cv::Mat& picture_to_crop)
{
    cv::Mat face;
    cv::warpAffine(bgr, face, picture_to_crop, cv::Size(crop_size, crop_size), cv::INTER_LINEAR,
                   cv::BORDER_CONSTANT, border_colour());
    return face;
}
