#include "face/FaceDetector.h"

#include "face/ExecutableFolder.h"

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv/cv_image.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <system_error>

struct FaceDetector::Models
{
    dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
    dlib::shape_predictor landmarks;
};

namespace {

// The 68-point layout's landmarks used for alignment.
constexpr unsigned first_eye_point = 36, second_eye_point = 42, eye_point_count = 6;
constexpr unsigned nose_tip_point = 30, first_mouth_corner = 48, second_mouth_corner = 54;

cv::Point2d point(const dlib::full_object_detection& shape, unsigned index)
{
    return {double(shape.part(index).x()), double(shape.part(index).y())};
}

cv::Point2d mean_point(const dlib::full_object_detection& shape, unsigned first, unsigned count)
{
    cv::Point2d sum;
    for (unsigned i = first; i < first + count; ++i)
        sum += point(shape, i);
    return sum / double(count);
}

// Smaller x first, as the template orders its pairs.
void order_by_x(cv::Point2d& left, cv::Point2d& right)
{
    if (right.x < left.x)
        std::swap(left, right);
}

} // namespace

FaceDetector::FaceDetector(const std::filesystem::path& landmark_model) : models_(std::make_unique<Models>())
{
    // A stream rather than dlib's file-name overload, so that paths outside the local code page open too.
    std::ifstream in(landmark_model, std::ios::binary);
    if (!in)
        throw std::runtime_error("the face landmark model " + landmark_model.u8string() + " can't be opened");
    try {
        dlib::deserialize(models_->landmarks, in);
    } catch (const std::exception&) {
        throw std::runtime_error("the face landmark model " + landmark_model.u8string() +
                                 " is not a dlib shape predictor");
    }
    if (models_->landmarks.num_parts() != 68)
        throw std::runtime_error("the face landmark model " + landmark_model.u8string() +
                                 " does not give the 68-point layout");
}

FaceDetector::~FaceDetector() = default;

std::vector<std::filesystem::path> FaceDetector::landmark_model_folders()
{
    std::vector<std::filesystem::path> folders;
    const std::filesystem::path beside_program = executable_folder();
    if (!beside_program.empty())
        folders.push_back(beside_program);
#ifndef _WIN32
    folders.emplace_back("/usr/share/dlib");
#endif
    return folders;
}

std::filesystem::path FaceDetector::find_landmark_model(const std::vector<std::filesystem::path>& folders)
{
    std::string searched;
    for (const std::filesystem::path& folder : folders) {
        const std::filesystem::path candidate = folder / landmark_model_name;
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error))
            return candidate;
        searched += (searched.empty() ? "" : ", ") + folder.u8string();
    }
    throw std::runtime_error(std::string("the face landmark model ") + landmark_model_name +
                             " was not found (looked in " + (searched.empty() ? "no folder" : searched) +
                             ")");
}

double FaceDetector::detection_scale(cv::Size picture)
{
    const double area = double(picture.width) * double(picture.height);
    if (area <= 0.0)
        return 1.0;
    const double fit = std::sqrt(detection_pixel_budget / area);
    if (fit < 1.0)
        return fit;
    if (fit < 1.25)
        return 1.0;
    return std::min(fit, 2.0);
}

std::vector<FaceLandmarks> FaceDetector::detect(const cv::Mat& bgr)
{
    CV_Assert(bgr.type() == CV_8UC3);
    const double scale = detection_scale(bgr.size());
    const cv::Size searched_size(std::max(1, int(std::lround(bgr.cols * scale))),
                                 std::max(1, int(std::lround(bgr.rows * scale))));
    cv::Mat searched = bgr;
    if (searched_size != bgr.size())
        cv::resize(bgr, searched, searched_size, 0, 0, scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
    const double to_picture_x = double(bgr.cols) / searched_size.width;
    const double to_picture_y = double(bgr.rows) / searched_size.height;

    const dlib::cv_image<dlib::bgr_pixel> searched_image(searched);
    const std::vector<dlib::rectangle> found = models_->detector(searched_image);

    const dlib::cv_image<dlib::bgr_pixel> picture(bgr);
    std::vector<FaceLandmarks> faces;
    for (const dlib::rectangle& box : found) {
        const cv::Rect2d in_picture(box.left() * to_picture_x, box.top() * to_picture_y,
                                    (box.right() + 1) * to_picture_x - box.left() * to_picture_x,
                                    (box.bottom() + 1) * to_picture_y - box.top() * to_picture_y);
        const dlib::rectangle full_box(long(std::floor(in_picture.x)), long(std::floor(in_picture.y)),
                                       long(std::ceil(in_picture.br().x)) - 1,
                                       long(std::ceil(in_picture.br().y)) - 1);
        const dlib::full_object_detection shape = models_->landmarks(picture, full_box);

        FaceLandmarks face;
        face.box = in_picture;
        cv::Point2d left_eye = mean_point(shape, first_eye_point, eye_point_count);
        cv::Point2d right_eye = mean_point(shape, second_eye_point, eye_point_count);
        cv::Point2d left_mouth = point(shape, first_mouth_corner);
        cv::Point2d right_mouth = point(shape, second_mouth_corner);
        order_by_x(left_eye, right_eye);
        order_by_x(left_mouth, right_mouth);
        if (cv::norm(right_eye - left_eye) < min_eye_distance)
            continue;
        face.points = {left_eye, right_eye, point(shape, nose_tip_point), left_mouth, right_mouth};
        faces.push_back(face);
    }
    return faces;
}
