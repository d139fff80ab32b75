#include "face/FacePaster.h"

#include "face/FixedPointWarp.h"
#include "runtime/ExecutionContext.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

namespace {

// Rows blended per task: enough work per task, little memory per strip even on very wide canvases.
constexpr int kStripRows = 16;

struct Placed
{
    const PastedFace& face;
    FixedPointWarp warp;
    cv::Rect reach;
};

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

std::vector<std::vector<std::size_t>>
FacePaster::overlapping_groups(const std::vector<cv::Matx23d>& crop_to_canvas, cv::Size crop_size,
                               cv::Size canvas)
{
    const std::size_t n = crop_to_canvas.size();
    std::vector<cv::Rect> reach(n);
    for (std::size_t i = 0; i < n; ++i)
        reach[i] = FixedPointWarp(crop_to_canvas[i]).reach(crop_size, canvas);
    // Joined by overlapping reaches, directly or through other faces.
    std::vector<std::size_t> group(n);
    for (std::size_t i = 0; i < n; ++i)
        group[i] = i;
    const auto root = [&group](std::size_t i) {
        while (group[i] != i)
            i = group[i] = group[group[i]];
        return i;
    };
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            if (!(reach[i] & reach[j]).empty())
                group[std::max(root(i), root(j))] = std::min(root(i), root(j));
    std::vector<std::vector<std::size_t>> groups;
    std::vector<std::size_t> index_of(n, n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t r = root(i);
        if (index_of[r] == n) {
            index_of[r] = groups.size();
            groups.emplace_back();
        }
        groups[index_of[r]].push_back(i);
    }
    return groups;
}

void FacePaster::paste(ExecutionContext& context, const std::vector<PastedFace>& faces, cv::Mat& canvas) const
{
    CV_Assert(canvas.type() == CV_8UC3);
    std::vector<Placed> placed;
    cv::Rect all;
    for (const PastedFace& face : faces) {
        CV_Assert(face.restored.type() == CV_8UC3 && face.mask.type() == CV_64FC1 &&
                  face.mask.size() == face.restored.size());
        FixedPointWarp warp(face.crop_to_canvas);
        const cv::Rect reach = warp.reach(face.restored.size(), canvas.size());
        if (reach.empty())
            continue;
        all = all.empty() ? reach : (all | reach);
        placed.push_back({face, warp, reach});
    }
    if (placed.empty())
        return;

    const int strips = (all.height + kStripRows - 1) / kStripRows;
    context.parallel_for(strips, [&](int begin, int end) {
        std::vector<double> blended;
        std::vector<int> xs(std::size_t(all.width)), ys(std::size_t(all.width));
        for (int strip = begin; strip < end; ++strip) {
            const int top = all.y + strip * kStripRows, bottom = std::min(top + kStripRows, all.br().y);
            for (int y = top; y < bottom; ++y) {
                // The row's span that any face reaches, kept in double until the last face is in.
                int x0 = INT_MAX, x1 = INT_MIN;
                for (const Placed& p : placed)
                    if (y >= p.reach.y && y < p.reach.br().y) {
                        x0 = std::min(x0, p.reach.x);
                        x1 = std::max(x1, p.reach.br().x);
                    }
                if (x0 >= x1)
                    continue;
                unsigned char* out = canvas.ptr<unsigned char>(y);
                blended.assign(out + 3 * x0, out + 3 * x1);
                for (const Placed& p : placed) {
                    if (y < p.reach.y || y >= p.reach.br().y)
                        continue;
                    const int n = p.reach.width, first = p.reach.x;
                    // Mask and face share their sampling positions; the face is sampled only where the
                    // mask is not 0 (there the blend leaves the canvas exactly as it is).
                    p.warp.positions(y, first, n, xs.data(), ys.data());
                    double* b = blended.data() + 3 * (first - x0);
                    for (int i = 0; i < n; ++i) {
                        const double m =
                            FixedPointWarp::sample_64f(p.face.mask, xs[std::size_t(i)], ys[std::size_t(i)]);
                        if (m == 0.0)
                            continue;
                        unsigned char face[3];
                        FixedPointWarp::sample_8u3(p.face.restored, xs[std::size_t(i)], ys[std::size_t(i)],
                                                   face);
                        for (int c = 0; c < 3; ++c)
                            b[3 * i + c] = m * double(face[c]) + (1.0 - m) * b[3 * i + c];
                    }
                }
                // Truncated toward zero, as an array of doubles is cut to 8 bits.
                for (int i = 0; i < 3 * (x1 - x0); ++i)
                    out[3 * x0 + i] = (unsigned char)std::min(blended[std::size_t(i)], 255.0);
            }
        }
    });
}
