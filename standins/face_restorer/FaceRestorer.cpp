#include "FaceRestorer.h"

#include "CascadeLocator.h"
#include "CheckpointFile.h"
#include "FaceDetector.h"
#include "FaceEnhancer.h"
#include "FeatherBlender.h"

#include <opencv2/imgproc.hpp>

#include <stdexcept>

namespace {

// Share of the face box added on each side, so the feathered edge falls on hair, neck and background
// rather than across the face.
constexpr double kBoxPadding = 0.3;

void checkArguments(int upscale, const std::string& arch, int channelMultiplier)
{
    if (upscale < 2 || upscale > 4)
        throw std::runtime_error("Face restoration upscale must be 2, 3 or 4, not " +
                                 std::to_string(upscale));
    if (!FaceEnhancer::isKnownArch(arch))
        throw std::runtime_error("Unknown face-restoration architecture \"" + arch +
                                 "\"; expected \"clean\" or \"RestoreFormer\"");
    if (channelMultiplier < 1)
        throw std::runtime_error("Face restoration channel_multiplier must be at least 1, not " +
                                 std::to_string(channelMultiplier));
}

cv::Rect paddedBox(const cv::Rect& face, cv::Size picture)
{
    const int padX = cvRound(face.width * kBoxPadding), padY = cvRound(face.height * kBoxPadding);
    const cv::Rect grown(face.x - padX, face.y - padY, face.width + 2 * padX, face.height + 2 * padY);
    return grown & cv::Rect(0, 0, picture.width, picture.height);
}

} // namespace

class FaceRestorer::Impl
{
public:
    Impl(const std::string& modelPath, int upscale_, const std::string& arch)
        : checkpoint(modelPath), scale(upscale_), enhancer(arch),
          detector(CascadeLocator::standard().locate())
    {
    }

    CheckpointFile checkpoint;
    int scale;
    FaceEnhancer enhancer;
    FaceDetector detector;
};

FaceRestorer::FaceRestorer(const std::string& model_path, int upscale, const std::string& arch,
                           int channel_multiplier, std::nullptr_t /*bg_upsampler*/)
{
    // Cheap argument checks first, so a bad call fails before any file is touched.
    checkArguments(upscale, arch, channel_multiplier);
    impl_ = std::make_unique<Impl>(model_path, upscale, arch);
}

FaceRestorer::~FaceRestorer() = default;

int FaceRestorer::interpolation()
{
    return cv::INTER_LANCZOS4;
}

FaceRestorationResult FaceRestorer::enhance(const cv::Mat& img, bool has_aligned, bool only_center_face,
                                            bool paste_back)
{
    if (img.empty())
        throw std::runtime_error("Face restoration was given an empty image");
    if (img.type() != CV_8UC3)
        throw std::runtime_error("Face restoration needs an 8-bit BGR image (CV_8UC3), got type " +
                                 cv::typeToString(img.type()));

    const int s = impl_->scale;
    cv::Mat enlarged;
    cv::resize(img, enlarged, cv::Size(img.cols * s, img.rows * s), 0.0, 0.0, interpolation());

    FaceRestorationResult result;
    if (has_aligned) {
        result.cropped_faces.push_back(img.clone());
        result.restored_faces.push_back(impl_->enhancer.enhance(enlarged));
        if (paste_back)
            result.restored_img = result.restored_faces.back().clone();
        return result;
    }

    std::vector<cv::Rect> faces = impl_->detector.detect(img);
    if (only_center_face && faces.size() > 1)
        faces = {faces[FaceDetector::nearestToCentre(faces, img.size())]};

    std::vector<cv::Rect> bigBoxes;
    for (const cv::Rect& face : faces) {
        const cv::Rect box = paddedBox(face, img.size());
        bigBoxes.emplace_back(box.x * s, box.y * s, box.width * s, box.height * s);
        result.cropped_faces.push_back(img(box).clone());
        result.restored_faces.push_back(impl_->enhancer.enhance(enlarged(bigBoxes.back())));
    }
    // Pasting only after every face is restored: each one then starts from the plain enlargement, even
    // where padded boxes overlap.
    if (paste_back) {
        for (std::size_t i = 0; i < bigBoxes.size(); ++i)
            FeatherBlender::paste(result.restored_faces[i], enlarged, bigBoxes[i].tl());
        result.restored_img = enlarged;
    }
    return result;
}
