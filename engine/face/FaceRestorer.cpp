#include "face/FaceRestorer.h"

#include "checkpoint/CheckpointLoader.h"
#include "face/FaceAligner.h"
#include "face/FaceDetector.h"
#include "face/FacePaster.h"
#include "face/FaceTensor.h"
#include "networks/FaceNetwork.h"
#include "runtime/WorkerThreads.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <new>
#include <stdexcept>
#include <string>

namespace {

int checked_upscale(int upscale)
{
    if (upscale < 2 || upscale > 4)
        throw std::runtime_error("the upscale factor must be 2, 3 or 4, not " + std::to_string(upscale));
    return upscale;
}

const std::string& checked_arch(const std::string& arch)
{
    if (arch != "clean" && arch != "RestoreFormer")
        throw std::runtime_error("unknown face network architecture \"" + arch +
                                 "\" (expected \"clean\" or \"RestoreFormer\")");
    return arch;
}

// Any 8-bit picture as BGR: gray and BGRA come in from files OpenCV reads unchanged.
cv::Mat as_bgr(const cv::Mat& img)
{
    if (img.empty())
        throw std::runtime_error("the picture is empty");
    if (img.depth() != CV_8U)
        throw std::runtime_error("the picture must have 8 bits per channel");
    cv::Mat bgr;
    switch (img.channels()) {
    case 1:
        cv::cvtColor(img, bgr, cv::COLOR_GRAY2BGR);
        return bgr;
    case 3:
        return img;
    case 4:
        cv::cvtColor(img, bgr, cv::COLOR_BGRA2BGR);
        return bgr;
    default:
        throw std::runtime_error("the picture must have 1, 3 or 4 channels, not " +
                                 std::to_string(img.channels()));
    }
}

std::size_t nearest_to_centre(const std::vector<FaceLandmarks>& faces, cv::Size picture)
{
    const cv::Point2d centre(picture.width / 2.0, picture.height / 2.0);
    const auto distance = [&](const FaceLandmarks& face) {
        return cv::norm((face.box.tl() + face.box.br()) * 0.5 - centre);
    };
    return std::size_t(std::min_element(faces.begin(), faces.end(),
                                        [&](const FaceLandmarks& a, const FaceLandmarks& b) {
                                            return distance(a) < distance(b);
                                        }) -
                       faces.begin());
}

// The network for `arch`, with the weights file named when its parameters don't fit that layout.
std::unique_ptr<FaceNetwork> build_network(const std::string& arch, const std::string& model_path,
                                           const FaceRestorerOptions& options)
{
    ParameterSet parameters = load_checkpoint(model_path);
    FaceNetworkOptions network_options;
    network_options.noise = options.noise;
    network_options.face_size = FaceAligner::crop_size;
    try {
        return make_face_network(arch, std::move(parameters), network_options);
    } catch (const Cancelled&) {
        throw;
    } catch (const std::runtime_error& e) {
        throw std::runtime_error("the weights in " + model_path + " are not a " + arch +
                                 " network: " + e.what());
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("there is not enough memory to build the " + arch + " network of " +
                                 model_path);
    }
}

} // namespace

class FaceRestorer::Impl
{
public:
    Impl(const std::string& model_path, int upscale, const std::string& arch,
         const FaceRestorerOptions& options)
        : paster(checked_upscale(upscale)),
          landmark_model(FaceDetector::find_landmark_model(FaceDetector::landmark_model_folders())),
          network(build_network(checked_arch(arch), model_path, options)), detector(landmark_model)
    {
    }

    // `face` names the face in messages.
    cv::Mat restore(const cv::Mat& crop, const Cancellation& cancel, const std::string& face) const
    {
        const FeatureMap restored = network->restore(FaceTensor::from_crop(crop), cancel);
        if (restored.channels != 3 || restored.height != crop.rows || restored.width != crop.cols)
            throw std::runtime_error("the face network gave a result of the wrong size");
        check_finite_result(restored, face);
        return FaceTensor::to_crop(restored);
    }

    FacePaster paster;
    // Found before the weights load, so that a missing model is reported at once.
    std::filesystem::path landmark_model;
    std::unique_ptr<FaceNetwork> network;
    FaceDetector detector;
};

FaceRestorer::FaceRestorer(const std::string& model_path, int upscale, const std::string& arch,
                           int channel_multiplier, std::nullptr_t, const FaceRestorerOptions& options)
{
    // The widths come from the weights themselves; the multiplier is only checked for sense.
    if (channel_multiplier < 1)
        throw std::runtime_error("the channel multiplier must be at least 1");
    // The engine's workers take the BLAS's threads over before anything here calls it.
    WorkerThreads::budget();
    impl_ = std::make_unique<Impl>(model_path, upscale, arch, options);
}

FaceRestorer::~FaceRestorer() = default;

void FaceRestorer::check_picture_size(std::int64_t width, std::int64_t height, int upscale, bool has_aligned)
{
    if (width < 1 || height < 1)
        throw std::runtime_error("the picture is empty");
    // The enlargement first: its limit is the tighter one, and its message the one enhance gives.
    const FacePaster paster(checked_upscale(upscale));
    if (!has_aligned && double(width) * upscale <= INT_MAX && double(height) * upscale <= INT_MAX)
        paster.canvas_size(cv::Size(int(width), int(height)));
    if (double(width) * double(height) * 3.0 > FacePaster::max_canvas_bytes)
        throw std::runtime_error("the picture is " + std::to_string(width) + " x " + std::to_string(height) +
                                 " pixels, more than this engine decodes");
}

FaceRestorationResult FaceRestorer::enhance(const cv::Mat& img, bool has_aligned, bool only_center_face,
                                            bool paste_back, const Cancellation& cancel)
{
    FaceRestorationResult result;
    if (has_aligned) {
        const cv::Mat bgr = as_bgr(img);
        const cv::Size crop_size(FaceAligner::crop_size, FaceAligner::crop_size);
        cv::Mat crop = bgr;
        if (bgr.size() != crop_size)
            cv::resize(bgr, crop, crop_size, 0, 0, cv::INTER_LINEAR);
        cancel.check();
        result.restored_faces.push_back(impl_->restore(crop, cancel, "the aligned face"));
        result.cropped_faces.push_back(crop);
        return result;
    }

    // The enlarged picture's size is settled first: a picture too large to enlarge fails before any work.
    if (paste_back && !img.empty())
        impl_->paster.canvas_size(img.size());
    const cv::Mat bgr = as_bgr(img);

    std::vector<FaceLandmarks> faces = impl_->detector.detect(bgr);
    if (only_center_face && faces.size() > 1)
        faces = {faces[nearest_to_centre(faces, bgr.size())]};

    std::vector<cv::Mat> transforms;
    for (std::size_t i = 0; i < faces.size(); ++i) {
        const FaceLandmarks& face = faces[i];
        cancel.check();
        cv::Mat to_crop = FaceAligner::picture_to_crop(face);
        if (to_crop.empty())
            continue;
        const cv::Mat crop = FaceAligner::crop(bgr, to_crop);
        const std::string which = "face " + std::to_string(i + 1) + " of " + std::to_string(faces.size()) +
                                  " (at " + std::to_string(int(face.box.x)) + ", " +
                                  std::to_string(int(face.box.y)) + ")";
        result.restored_faces.push_back(impl_->restore(crop, cancel, which));
        result.cropped_faces.push_back(crop);
        transforms.push_back(to_crop);
    }

    if (paste_back) {
        cancel.check();
        result.restored_img = impl_->paster.enlarge(bgr);
        for (std::size_t i = 0; i < transforms.size(); ++i) {
            cancel.check();
            impl_->paster.paste(result.restored_faces[i], transforms[i], result.restored_img);
        }
    }
    return result;
}
