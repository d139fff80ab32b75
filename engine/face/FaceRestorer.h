#pragma once

#include "face/FaceLandmarks.h"
#include "runtime/Cancellation.h"

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// What enhance returns: cropped faces, restored faces, and the whole restored picture.
struct FaceRestorationResult
{
    std::vector<cv::Mat> cropped_faces;
    std::vector<cv::Mat> restored_faces;
    cv::Mat restored_img;
};

struct FaceRestorerOptions
{
    // Noise in the clean network's style layers (see FaceNetworkOptions).
    bool noise = true;
    // The threads the networks run on; 0: the program's thread budget (ThreadBudget).
    int workers = 0;
};

// The helper networks' weights files (UTF-8 paths). An empty path loads nothing: an engine without a
// detector only restores aligned crops, one without a parser can't paste faces back.
struct FaceHelperFiles
{
    std::string detector; // detection_Resnet50_Final.pth
    std::string parser;   // parsing_parsenet.pth
};

// A weights file the engine could not load, with the path as it was given.
class WeightsFileError : public std::runtime_error
{
public:
    WeightsFileError(const std::string& path, const std::string& what) : std::runtime_error(what), path_(path)
    {
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Face restoration with a GFPGAN-family network run natively, as the original pipeline does it: faces and
// their five landmarks are found by the detector on the picture at its own size (RetinaFaceDetector, which
// also drops faces whose eyes are under 5 pixels apart), each face is aligned to the 512 template, restored,
// parsed, and blended back through its parsing mask into the picture enlarged by `upscale` (Lanczos), face
// after face in the detector's order. Not for concurrent use: construct on one thread, call enhance from one
// thread at a time.
class FaceRestorer
{
public:
    // model_path is UTF-8. Throws std::runtime_error when upscale is outside 2..4 or arch is neither
    // "clean" nor "RestoreFormer" (before reading any file), WeightsFileError when a weights file can't be
    // loaded as its network. When it returns, every file given is loaded and the engine is ready.
    FaceRestorer(const std::string& model_path, int upscale, const std::string& arch, int channel_multiplier,
                 std::nullptr_t bg_upsampler, const FaceHelperFiles& helpers,
                 const FaceRestorerOptions& options = {});
    ~FaceRestorer();

    FaceRestorer(const FaceRestorer&) = delete;
    FaceRestorer& operator=(const FaceRestorer&) = delete;

    // img: 8-bit, 1, 3 or 4 channels (BGR order, as OpenCV reads it); gray and BGRA are taken as BGR.
    // With paste_back, restored_img is the whole input enlarged by upscale (in.cols*upscale x
    // in.rows*upscale, CV_8UC3) with every detected face blended in, and exactly the plain enlargement
    // where no face's mask reaches; a picture without faces, however small or thin, gives the plain
    // enlargement. has_aligned: img is one aligned face crop; it is resized to 512, restored, and returned
    // as restored_faces[0] (the 512 input as cropped_faces[0]), with no pasted picture; neither helper is
    // needed then. only_center_face: keep only the face nearest the picture's centre. Throws Cancelled
    // when `cancel` says stop (asked between faces and between layers), std::runtime_error on an empty
    // image, one of another depth or channel count, one whose enlargement would exceed 2 GiB (refused
    // before any work), or when a helper the call needs was not loaded.
    FaceRestorationResult enhance(const cv::Mat& img, bool has_aligned, bool only_center_face,
                                  bool paste_back, const Cancellation& cancel = {});

    // enhance without the detector: `faces` stand for what it would find in img (in its order).
    FaceRestorationResult enhance_faces(const cv::Mat& img, std::vector<FaceLandmarks> faces,
                                        bool only_center_face, bool paste_back,
                                        const Cancellation& cancel = {});

    // The faces enhance restores in img, in that order (RetinaFaceDetector's).
    // Throws Cancelled when `cancel` says stop, asked while the detector runs.
    std::vector<FaceLandmarks> detect(const cv::Mat& img, const Cancellation& cancel = {}) const;

    // Refuses, from a picture's size alone (its file's header, before anything is decoded), what enhance
    // would refuse or what would take more than 2 GiB decoded as 8-bit BGR: unless has_aligned, a picture
    // whose enlargement by `upscale` is too large. Throws std::runtime_error with enhance's message.
    static void check_picture_size(std::int64_t width, std::int64_t height, int upscale, bool has_aligned);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};
