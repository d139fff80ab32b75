#pragma once
#include <opencv2/core.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// What enhance returns: cropped faces, restored faces, and the whole restored picture.
struct FaceRestorationResult
{
    std::vector<cv::Mat> cropped_faces;
    std::vector<cv::Mat> restored_faces;
    cv::Mat restored_img;
};

// Face-restoration engine with the construct/enhance contract of a neural restorer, done classically:
// the picture is enlarged with Lanczos resampling, and each detected face is denoised, given local
// contrast and sharpened, then blended back through a feathered mask. Not for concurrent use: construct on
// one thread, call enhance from one thread at a time.
class FaceRestorer
{
public:
    // model_path is UTF-8. Throws std::runtime_error (clear message) when: the weights file can't be read or
    // is not a model checkpoint; upscale is outside 2..4; arch is neither "clean" nor "RestoreFormer";
    // channel_multiplier < 1; the face-detector cascade files can't be found.
    // When it returns, the weights are loaded and the engine is ready.
    FaceRestorer(const std::string& model_path, int upscale, const std::string& arch, int channel_multiplier,
                 std::nullptr_t bg_upsampler = nullptr);
    ~FaceRestorer();

    FaceRestorer(const FaceRestorer&) = delete;
    FaceRestorer& operator=(const FaceRestorer&) = delete;

    // img: 8-bit BGR (CV_8UC3) as OpenCV reads it; throws std::runtime_error on an empty or wrongly typed
    // image. restored_img: the whole input enlarged by upscale (exact size in.cols*upscale x
    // in.rows*upscale), CV_8UC3, with every detected face replaced by its restored version when paste_back is
    // true (empty Mat when false). cropped_faces[i] is the padded face box cut from img; restored_faces[i] is
    // that box restored at the enlarged size. has_aligned: img is one aligned face crop, restored whole
    // without detection. only_center_face: keep only the face nearest the picture's centre.
    FaceRestorationResult enhance(const cv::Mat& img, bool has_aligned, bool only_center_face,
                                  bool paste_back);

    // Resampler of the plain enlargement (cv::INTER_LANCZOS4); outside the faces the result equals it.
    static int interpolation();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};
