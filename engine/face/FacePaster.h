#pragma once

#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>

// Puts restored faces back: the whole picture enlarged by the upscale factor is the background, and each
// restored crop is warped back into it and blended through its SoftFaceMask, only where that mask reaches.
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
    // shifted by half the factor (the original pipeline's convention for where an enlarged pixel sits).
    cv::Matx23d crop_to_canvas(const cv::Mat& picture_to_crop) const;
    // Blends restored_face (512 x 512, 8-bit BGR) into canvas: mask * face + (1 - mask) * canvas, rounded
    // down. Pixels outside the mask's region are not touched.
    void paste(const cv::Mat& restored_face, const cv::Mat& picture_to_crop, cv::Mat& canvas) const;

private:
    int upscale_;
};
