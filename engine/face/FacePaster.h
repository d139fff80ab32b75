#pragma once

#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>

#include <vector>

class ExecutionContext;

// One restored face to put back: the face itself (size x size, 8-bit BGR), its mask in the face's frame
// (FaceParsingMask, CV_64F, same size) and the transform from the face's frame into the enlarged picture.
struct PastedFace
{
    cv::Mat restored;
    cv::Mat mask;
    cv::Matx23d crop_to_canvas;
};

// Puts restored faces back: the whole picture enlarged by the upscale factor is the background (the
// canvas), and each face and its mask are warped into it (OpenCV's bilinear sampling, border 0) and
// blended, canvas = mask * face + (1 - mask) * canvas, in double precision, face after face; the result is
// cut to 8 bits by truncation. Done in strips of rows over the faces' reach only, so no canvas-sized
// buffer beyond the canvas itself is made, whatever the canvas's size.
class FacePaster
{
public:
    // The largest enlarged picture made (3 bytes a pixel); bigger ones are refused before allocating.
    static constexpr double max_canvas_bytes = 2147483648.0;

    explicit FacePaster(int upscale);

    int upscale() const { return upscale_; }
    // The enlarged picture's size; throws std::runtime_error when it would exceed max_canvas_bytes.
    cv::Size canvas_size(cv::Size picture) const;
    // bgr (8-bit, 3 channels) enlarged with Lanczos: the background faces are pasted on.
    cv::Mat enlarge(const cv::Mat& bgr) const;
    // From the 512 crop into the enlarged picture: the inverse of the alignment, times the upscale factor,
    // shifted by half the factor (where the original pipeline puts an enlarged pixel).
    cv::Matx23d crop_to_canvas(const cv::Mat& picture_to_crop) const;
    // Blends the faces, in order, into canvas (CV_8UC3). Pixels no mask reaches are not touched.
    void paste(ExecutionContext& context, const std::vector<PastedFace>& faces, cv::Mat& canvas) const;
    // The faces (crops of crop_size, carried by crop_to_canvas) in groups that can be pasted one group at
    // a time with the same result as all at once: the canvas areas they reach overlap within a group, not
    // across groups. Groups and the faces in each keep the given order.
    static std::vector<std::vector<std::size_t>>
    overlapping_groups(const std::vector<cv::Matx23d>& crop_to_canvas, cv::Size crop_size, cv::Size canvas);

private:
    int upscale_;
};
