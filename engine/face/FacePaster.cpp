#include "face/FacePaster.h"

#include "face/SoftFaceMask.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

namespace {

// Rows blended per task: enough work per task, little memory per strip even on very wide pictures.
constexpr int strip_rows = 32;

} // namespace

FacePaster::FacePaster(int upscale) : upscale_(upscale)
{
    if (upscale < 1)
        throw std::invalid_argument("the upscale factor must be at least 1");
}

cv::Size FacePaster::canvas_size(cv::Size picture) const
{
    const double width = double(picture.width) * upscale_;
    const double height = double(picture.height) * upscale_;
    if (width * height * 3.0 > max_canvas_bytes || width > INT_MAX || height > INT_MAX)
        throw std::runtime_error(
            "the enlarged picture would be " + std::to_string(static_cast<long long>(width)) + " x " +
            std::to_string(static_cast<long long>(height)) + " pixels, more than this engine makes");
    return {int(width), int(height)};
}

cv::Mat FacePaster::enlarge(const cv::Mat& bgr) const
{
    CV_Assert(bgr.type() == CV_8UC3 && !bgr.empty());
    cv::Mat canvas;
    cv::resize(bgr, canvas, canvas_size(bgr.size()), 0, 0, cv::INTER_LANCZOS4);
    return canvas;
}

cv::Matx23d FacePaster::crop_to_canvas(const cv::Mat& picture_to_crop) const
{
    cv::Mat inverse, inverse64;
    cv::invertAffineTransform(picture_to_crop, inverse);
    inverse.convertTo(inverse64, CV_64F);
    cv::Matx23d to_canvas = inverse64;
    to_canvas *= double(upscale_);
    if (upscale_ > 1) {
        to_canvas(0, 2) += 0.5 * upscale_;
        to_canvas(1, 2) += 0.5 * upscale_;
    }
    return to_canvas;
}

void FacePaster::paste(const cv::Mat& restored_face, const cv::Mat& picture_to_crop, cv::Mat& canvas) const
{
    CV_Assert(restored_face.type() == CV_8UC3 && canvas.type() == CV_8UC3);
    const cv::Matx23d to_canvas = crop_to_canvas(picture_to_crop);
    const SoftFaceMask mask(to_canvas, upscale_, canvas.size());
    const cv::Rect region = mask.canvas_region();
    if (region.empty())
        return;

    const int strips = (region.height + strip_rows - 1) / strip_rows;
    cv::parallel_for_(cv::Range(0, strips), [&](const cv::Range& range) {
        cv::Mat face, weight;
        for (int strip = range.start; strip < range.end; ++strip) {
            const int top = region.y + strip * strip_rows;
            const cv::Rect part(region.x, top, region.width, std::min(strip_rows, region.br().y - top));
            // The same transform, seen from this strip's top-left pixel.
            cv::Matx23d to_part = to_canvas;
            to_part(0, 2) -= part.x;
            to_part(1, 2) -= part.y;
            // Replicated border: the mask is 0 before the crop's edge, so border pixels never show, and
            // replicating keeps dark border colour out of the bilinear taps at the edge.
            cv::warpAffine(restored_face, face, to_part, part.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
            mask.render(part, weight);
            for (int y = 0; y < part.height; ++y) {
                uchar* out = canvas.ptr<uchar>(part.y + y) + 3 * part.x;
                const uchar* in = face.ptr<uchar>(y);
                const float* w = weight.ptr<float>(y);
                for (int x = 0; x < part.width; ++x) {
                    const float m = w[x];
                    if (m <= 0.0f)
                        continue;
                    for (int c = 0; c < 3; ++c) {
                        const float background = out[3 * x + c];
                        // Equal to m * face + (1 - m) * background, but exact where face and background
                        // agree; the cast rounds down.
                        out[3 * x + c] = uchar(background + m * (float(in[3 * x + c]) - background));
                    }
                }
            }
        }
    });
}
