#pragma once

#include "runtime/Cancellation.h"

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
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

struct FaceRestorerOptions
{
    // Noise in the clean network's style layers (see FaceNetworkOptions).
    bool noise = true;
};

// Face restoration with a GFPGAN-family network run natively: faces are found with five landmarks,
// aligned to the 512 template, restored by the network loaded from the weights file, and pasted back
// with a soft mask into the picture enlarged by `upscale` (Lanczos). Not for concurrent use: construct
// on one thread, call enhance from one thread at a time.
class FaceRestorer
{
public:
    // model_path is UTF-8. Throws std::runtime_error (clear message) when the weights file can't be loaded
    // for the architecture, upscale is outside 2..4, arch is neither "clean" nor "RestoreFormer", or the
    // landmark model can't be found. When it returns, the weights are loaded and the engine is ready.
    FaceRestorer(const std::string& model_path, int upscale, const std::string& arch, int channel_multiplier,
                 std::nullptr_t bg_upsampler = nullptr, const FaceRestorerOptions& options = {});
    ~FaceRestorer();

    FaceRestorer(const FaceRestorer&) = delete;
    FaceRestorer& operator=(const FaceRestorer&) = delete;

    // img: 8-bit, 1, 3 or 4 channels (BGR order, as OpenCV reads it); gray and BGRA are taken as BGR.
    // With paste_back, restored_img is the whole input enlarged by upscale (in.cols*upscale x
    // in.rows*upscale, CV_8UC3) with every detected face replaced by its restored version, and exactly the
    // plain enlargement away from the faces; a picture without faces, however small or thin, gives the
    // plain enlargement. has_aligned: img is one aligned face crop; it is resized to 512, restored, and
    // returned as restored_faces[0] (the 512 input as cropped_faces[0]), with no pasted picture.
    // only_center_face: keep only the face nearest the picture's centre. Throws Cancelled when `cancel` says
    // stop (asked between faces and between layers), std::runtime_error on an empty image, one of another
    // depth or channel count, or one whose enlargement would exceed 2 GiB (refused before any work).
    FaceRestorationResult enhance(const cv::Mat& img, bool has_aligned, bool only_center_face, bool paste_back,
                                  const Cancellation& cancel = {});

    // Refuses, from a picture's size alone (its file's header, before anything is decoded), what enhance
    // would refuse or what would take more than 2 GiB decoded as 8-bit BGR: unless has_aligned, a picture
    // whose enlargement by `upscale` is too large. Throws std::runtime_error with enhance's message.
    static void check_picture_size(std::int64_t width, std::int64_t height, int upscale, bool has_aligned);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};
