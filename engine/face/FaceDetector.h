#pragma once

#include "face/FaceLandmarks.h"

#include <opencv2/core/mat.hpp>

#include <filesystem>
#include <memory>
#include <vector>

// Finds frontal faces and their five landmarks with dlib: the HOG face detector, then the 68-point shape
// predictor on each face, reduced to eye centres, nose tip and mouth corners.
class FaceDetector
{
public:
    static constexpr const char* landmark_model_name = "shape_predictor_68_face_landmarks.dat";
    // Faces are searched in a copy of about this many pixels at most: the detector's cost grows with the
    // area (about 0.3 s on two cores at this size), while the landmarks are always found at full resolution.
    static constexpr double detection_pixel_budget = 4.0e6;
    // Closer eyes than this give no usable alignment.
    static constexpr double min_eye_distance = 5.0;

    // Reads the landmark model; throws std::runtime_error naming the file when it can't.
    explicit FaceDetector(const std::filesystem::path& landmark_model);
    ~FaceDetector();

    FaceDetector(const FaceDetector&) = delete;
    FaceDetector& operator=(const FaceDetector&) = delete;

    // bgr: 8-bit, 3 channels. Faces in the detector's order of confidence.
    std::vector<FaceLandmarks> detect(const cv::Mat& bgr);

    // Where the landmark model is looked for, in order: beside the program, then (not on Windows, where the
    // program's folder holds all its data) Debian's dlib data folder.
    static std::vector<std::filesystem::path> landmark_model_folders();
    // The first folder holding the model; throws std::runtime_error listing the folders when none does.
    static std::filesystem::path find_landmark_model(const std::vector<std::filesystem::path>& folders);
    // The factor the picture is resized by before the search. Large pictures shrink to the pixel budget;
    // small ones grow, up to twice, since the detector misses faces under about 80 pixels and a doubled
    // picture brings 40-pixel faces into its reach; slight enlargements are not worth the resampling.
    static double detection_scale(cv::Size picture);

private:
    struct Models;
    std::unique_ptr<Models> models_;
};
