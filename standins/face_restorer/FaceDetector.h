#pragma once
#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>

#include <cstddef>
#include <filesystem>
#include <vector>

// Frontal faces in a BGR picture, found with an OpenCV Haar cascade.
class FaceDetector
{
public:
    // Throws std::runtime_error when the cascade file can't be loaded.
    explicit FaceDetector(const std::filesystem::path& cascadeFile);

    // Face boxes in the picture's own coordinates, left to right. Overlapping detections of one face are
    // merged into the most confident one. Not const: the cascade keeps scratch state.
    std::vector<cv::Rect> detect(const cv::Mat& bgr);

    // Index of the box whose centre is nearest the centre of a picture of the given size; faces must not be
    // empty.
    static std::size_t nearestToCentre(const std::vector<cv::Rect>& faces, cv::Size picture);

private:
    cv::CascadeClassifier cascade_;
};
