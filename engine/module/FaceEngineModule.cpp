// The engine's module: FaceRestorer behind the plain FaceEngine interface, with OpenCV's codecs.
#include "module/FaceEngine.h"

#include "PictureHeader.h"
#include "face/FaceRestorer.h"

#include <opencv2/imgcodecs.hpp>

#include <exception>
#include <limits>
#include <memory>

#if defined(_WIN32)
#define QUORVEL_MODULE_EXPORT extern "C" __declspec(dllexport)
#else
#define QUORVEL_MODULE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

class ModuleFaceEngine : public FaceEngine
{
public:
    explicit ModuleFaceEngine(const FaceEngineSettings& settings)
        : restorer_(settings.model_path, settings.upscale, settings.arch, settings.channel_multiplier, nullptr,
                    FaceHelperFiles{settings.detector_path, settings.parser_path}, FaceRestorerOptions{settings.noise}),
          upscale_(settings.upscale)
    {
    }

    bool load_picture(const unsigned char* file_bytes, std::size_t size, std::string& error) override
    {
        if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
            error = "the file is too large to decode";
            return false;
        }
        try {
            // What the header says is checked first: a small file may announce a picture far too large to
            // decode; restoring an aligned face is the mode that takes the largest.
            if (const auto header = PictureHeader::read(file_bytes, size))
                FaceRestorer::check_picture_size(header->width, header->height, upscale_,
                                                 /*has_aligned=*/true);
            // Decoded where the bytes are, without a copy of the whole file.
            const cv::Mat encoded(1, static_cast<int>(size), CV_8UC1, const_cast<unsigned char*>(file_bytes));
            picture_ = cv::imdecode(encoded, cv::IMREAD_COLOR);
        } catch (const std::exception& e) {
            error = e.what();
            return false;
        }
        if (picture_.empty()) {
            error = "the file is not a picture that can be decoded";
            return false;
        }
        return true;
    }

    FaceEngineOutcome restore(bool aligned, bool only_center_face, const std::function<bool()>& stop_requested,
                              std::string& error) override
    {
        try {
            FaceRestorationResult result =
                restorer_.enhance(picture_, aligned, only_center_face, /*paste_back=*/true,
                                  Cancellation(stop_requested));
            restored_ = aligned && !result.restored_faces.empty() ? result.restored_faces.front()
                                                                  : result.restored_img;
            picture_.release();
            return FaceEngineOutcome::done;
        } catch (const Cancelled&) {
            return FaceEngineOutcome::stopped;
        } catch (const std::exception& e) {
            error = e.what();
            return FaceEngineOutcome::failed;
        }
    }

    bool encode_result(const std::string& extension, std::vector<unsigned char>& file_bytes,
                       std::string& error) override
    {
        try {
            if (restored_.empty() || !cv::imencode("." + extension, restored_, file_bytes)) {
                error = "the restored picture can't be encoded as " + extension;
                return false;
            }
            return true;
        } catch (const std::exception& e) {
            error = e.what();
            return false;
        }
    }

private:
    FaceRestorer restorer_;
    int upscale_;
    cv::Mat picture_;
    cv::Mat restored_;
};

} // namespace

QUORVEL_MODULE_EXPORT FaceEngine* quorvel_create_face_engine(const FaceEngineSettings& settings,
                                                             FaceEngineFailure& failure)
{
    try {
        return new ModuleFaceEngine(settings);
    } catch (const WeightsFileError& e) {
        failure = {e.what(), e.path()};
    } catch (const std::exception& e) {
        failure = {e.what(), {}};
    }
    return nullptr;
}
