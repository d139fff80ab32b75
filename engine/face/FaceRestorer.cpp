#include "face/FaceRestorer.h"

#include "checkpoint/CheckpointLoader.h"
#include "face/FaceAligner.h"
#include "face/FaceParsingMask.h"
#include "face/FacePaster.h"
#include "face/FaceTensor.h"
#include "face/RetinaFaceDetector.h"
#include "networks/FaceNetwork.h"
#include "networks/ParseNetwork.h"
#include "runtime/ExecutionContext.h"
#include "runtime/ThreadBudget.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <filesystem>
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

// Loads one weights file into its network; any failure comes out as a WeightsFileError for that file.
template <typename Build>
auto loaded(const std::string& path, const std::string& what, Build build) -> decltype(build(ParameterSet()))
{
    try {
        return build(load_checkpoint(path));
    } catch (const Cancelled&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw WeightsFileError(path, "there is not enough memory to load " + what + " from " + path);
    } catch (const std::exception& e) {
        const std::string message = e.what();
        // The loader's own messages already name the file.
        if (message.find(path) != std::string::npos)
            throw WeightsFileError(path, message);
        throw WeightsFileError(path, "the weights in " + path + " are not " + what + ": " + message);
    }
}

} // namespace

class FaceRestorer::Impl
{
public:
    Impl(const std::string& model_path, int upscale, const std::string& arch, const FaceHelperFiles& helpers,
         const FaceRestorerOptions& options)
        : paster(checked_upscale(upscale)),
          context(options.workers > 0 ? options.workers : ThreadBudget::take())
    {
        checked_arch(arch);
        network = loaded(model_path, "a " + arch + " network", [&](ParameterSet parameters) {
            FaceNetworkOptions network_options;
            network_options.noise = options.noise;
            network_options.face_size = FaceAligner::crop_size;
            return make_face_network(arch, std::move(parameters), network_options);
        });
        if (!helpers.detector.empty()) {
            try {
                detector = std::make_unique<RetinaFaceDetector>(std::filesystem::u8path(helpers.detector));
            } catch (const std::exception& e) {
                throw WeightsFileError(helpers.detector, e.what());
            }
        }
        if (!helpers.parser.empty())
            parser = loaded(helpers.parser, "a face-parsing network", [](ParameterSet parameters) {
                return std::make_unique<ParseNetwork>(std::move(parameters));
            });
    }

    // `face` names the face in messages.
    cv::Mat restore(const cv::Mat& crop, const Cancellation& cancel, const std::string& face) const
    {
        const FeatureMap restored = network->restore(context, FaceTensor::from_crop(crop), cancel);
        if (restored.channels != 3 || restored.height != crop.rows || restored.width != crop.cols)
            throw std::runtime_error("the face network gave a result of the wrong size");
        check_finite_result(restored, face);
        return FaceTensor::to_crop(restored);
    }

    cv::Mat mask(const cv::Mat& restored, const Cancellation& cancel) const
    {
        if (!parser)
            throw std::runtime_error("no face-parsing network is loaded, so faces can't be pasted back");
        return FaceParsingMask::from_classes(
            parser->classes(context, FaceTensor::from_crop(restored), cancel), restored.rows);
    }

    FacePaster paster;
    // The engine runs one call at a time (see the class), so the const calls share it.
    mutable ExecutionContext context;
    std::unique_ptr<FaceNetwork> network;
    std::unique_ptr<RetinaFaceDetector> detector;
    std::unique_ptr<ParseNetwork> parser;
};

FaceRestorer::FaceRestorer(const std::string& model_path, int upscale, const std::string& arch,
                           int channel_multiplier, std::nullptr_t, const FaceHelperFiles& helpers,
                           const FaceRestorerOptions& options)
{
    // The widths come from the weights themselves; the multiplier is only checked for sense.
    if (channel_multiplier < 1)
        throw std::runtime_error("the channel multiplier must be at least 1");
    // The engine's workers take the BLAS's threads over before anything here calls it.
    ThreadBudget::take();
    impl_ = std::make_unique<Impl>(model_path, upscale, arch, helpers, options);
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

std::vector<FaceLandmarks> FaceRestorer::detect(const cv::Mat& img, const Cancellation& cancel) const
{
    if (!impl_->detector)
        throw std::runtime_error("no face detector is loaded, so faces can't be found");
    return impl_->detector->detect(impl_->context, as_bgr(img), cancel);
}

FaceRestorationResult FaceRestorer::enhance(const cv::Mat& img, bool has_aligned, bool only_center_face,
                                            bool paste_back, const Cancellation& cancel)
{
    if (has_aligned) {
        FaceRestorationResult result;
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
    if (paste_back && !impl_->parser)
        throw std::runtime_error("no face-parsing network is loaded, so faces can't be pasted back");
    const cv::Mat bgr = as_bgr(img);
    cancel.check();
    return enhance_faces(bgr, detect(bgr, cancel), only_center_face, paste_back, cancel);
}

FaceRestorationResult FaceRestorer::enhance_faces(const cv::Mat& img, std::vector<FaceLandmarks> faces,
                                                  bool only_center_face, bool paste_back,
                                                  const Cancellation& cancel)
{
    if (paste_back && !img.empty())
        impl_->paster.canvas_size(img.size());
    const cv::Mat bgr = as_bgr(img);
    if (only_center_face && faces.size() > 1)
        faces = {faces[nearest_to_centre(faces, bgr.size())]};

    FaceRestorationResult result;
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
    if (!paste_back)
        return result;

    // Faces whose reaches overlap are blended together, each group with its masks made just before and
    // dropped after, so a crowd does not hold every face's mask at once. The enlargement is made once the
    // first group's masks are, so that the parser's working memory and the enlarged picture, both large,
    // need not be held together for a single face.
    std::vector<cv::Matx23d> to_canvas;
    for (const cv::Mat& transform : transforms)
        to_canvas.push_back(impl_->paster.crop_to_canvas(transform));
    const cv::Size crop_size(FaceAligner::crop_size, FaceAligner::crop_size);
    for (const std::vector<std::size_t>& group :
         FacePaster::overlapping_groups(to_canvas, crop_size, impl_->paster.canvas_size(bgr.size()))) {
        std::vector<PastedFace> pasted;
        for (std::size_t i : group) {
            cancel.check();
            pasted.push_back(
                {result.restored_faces[i], impl_->mask(result.restored_faces[i], cancel), to_canvas[i]});
        }
        cancel.check();
        if (result.restored_img.empty())
            result.restored_img = impl_->paster.enlarge(bgr);
        impl_->paster.paste(impl_->context, pasted, result.restored_img);
    }
    if (result.restored_img.empty()) {
        cancel.check();
        result.restored_img = impl_->paster.enlarge(bgr);
    }
    return result;
}
