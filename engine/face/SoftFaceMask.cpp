#include "face/SoftFaceMask.h"

#include "face/FaceAligner.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace {

constexpr int side = FaceAligner::crop_size;

cv::Point2d apply(const cv::Matx23d& t, const cv::Point2d& p)
{
    return {t(0, 0) * p.x + t(0, 1) * p.y + t(0, 2), t(1, 0) * p.x + t(1, 1) * p.y + t(1, 2)};
}

// Bounding box of the crop's square [-1, 512]^2 (as far as its warped field of ones reaches) in the canvas,
// widened by `margin` canvas pixels and clipped to the canvas.
cv::Rect reach_in_canvas(const cv::Matx23d& crop_to_canvas, double margin, cv::Size canvas)
{
    double min_x = HUGE_VAL, min_y = HUGE_VAL, max_x = -HUGE_VAL, max_y = -HUGE_VAL;
    for (const cv::Point2d& corner :
         {cv::Point2d(-1, -1), cv::Point2d(side, -1), cv::Point2d(side, side), cv::Point2d(-1, side)}) {
        const cv::Point2d p = apply(crop_to_canvas, corner);
        min_x = std::min(min_x, p.x);
        min_y = std::min(min_y, p.y);
        max_x = std::max(max_x, p.x);
        max_y = std::max(max_y, p.y);
    }
    // Clamped before converting, so that a face far off the canvas can't overflow an int.
    const auto clamp_x = [&](double v) { return int(std::clamp(v, -1.0, canvas.width + 1.0)); };
    const auto clamp_y = [&](double v) { return int(std::clamp(v, -1.0, canvas.height + 1.0)); };
    const int left = clamp_x(std::floor(min_x - margin)), top = clamp_y(std::floor(min_y - margin));
    const int right = clamp_x(std::ceil(max_x + margin) + 1.0),
              bottom = clamp_y(std::ceil(max_y + margin) + 1.0);
    return cv::Rect(left, top, std::max(0, right - left), std::max(0, bottom - top)) &
           cv::Rect(0, 0, canvas.width, canvas.height);
}

// A kernel side of `canvas_side` canvas pixels on the grid: at least one pixel.
int grid_side(double canvas_side, double scale)
{
    return std::max(1, int(std::lround(canvas_side / scale)));
}

} // namespace

SoftFaceMask::SoftFaceMask(const cv::Matx23d& crop_to_canvas, int upscale, cv::Size canvas)
{
    const double crop_scale = std::sqrt(
        std::abs(crop_to_canvas(0, 0) * crop_to_canvas(1, 1) - crop_to_canvas(0, 1) * crop_to_canvas(1, 0)));
    if (!(crop_scale > 0.0) || !std::isfinite(crop_scale) || canvas.empty())
        return;
    const double f = std::max(1.0, crop_scale);

    // The grid spans the face's reach plus room for the erosions to see the zeros around it (e is at most a
    // twentieth of the warped square's side); where that room would leave the canvas the grid stops at the
    // canvas's edge, as the canvas does.
    const double largest_edge = side * crop_scale / 20.0 + 1.0;
    const cv::Rect span = reach_in_canvas(crop_to_canvas, upscale + largest_edge + 2.0 * f, canvas);
    if (span.empty())
        return;
    // Whole grid pixels tile the span exactly, so that none hangs over the canvas's edge and sees an edge
    // of the face that the canvas doesn't have.
    const cv::Size grid_size(int(std::ceil(span.width / f)), int(std::ceil(span.height / f)));
    grid_step_ = cv::Point2d(double(span.width) / grid_size.width, double(span.height) / grid_size.height);
    const double fx = grid_step_.x, fy = grid_step_.y;
    grid_scale_ = std::sqrt(fx * fy);
    // Grid pixel g covers the canvas from span.tl - 0.5 + step * g: its centre sits half a step further.
    grid_origin_ = cv::Point2d(span.x - 0.5 + 0.5 * fx, span.y - 0.5 + 0.5 * fy);
    const cv::Matx23d crop_to_grid(crop_to_canvas(0, 0) / fx, crop_to_canvas(0, 1) / fx,
                                   (crop_to_canvas(0, 2) - grid_origin_.x) / fx, crop_to_canvas(1, 0) / fy,
                                   crop_to_canvas(1, 1) / fy, (crop_to_canvas(1, 2) - grid_origin_.y) / fy);

    // The grid is at most the canvas's part the face covers, so none of this costs more than the face.
    const cv::Mat ones(side, side, CV_32F, cv::Scalar(1.0));
    cv::Mat warped, eroded;
    cv::warpAffine(ones, warped, crop_to_grid, grid_size, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                   cv::Scalar(0.0));
    cv::erode(warped, eroded,
              cv::Mat::ones(grid_side(2.0 * upscale, fy), grid_side(2.0 * upscale, fx), CV_8U));
    const double covered = cv::sum(eroded)[0] * fx * fy;
    edge_ = int(std::floor(std::sqrt(covered))) / 20;

    if (edge_ > 0) {
        cv::Mat centre;
        cv::erode(eroded, centre,
                  cv::Mat::ones(grid_side(2.0 * edge_, fy), grid_side(2.0 * edge_, fx), CV_8U));
        if (f == 1.0) {
            cv::GaussianBlur(centre, grid_, cv::Size(2 * edge_ + 1, 2 * edge_ + 1), 0.0);
        } else {
            // OpenCV's sigma for a kernel of side 2e + 1, and the same reach, both on the grid's scale.
            const double sigma = 0.3 * (edge_ - 1) + 0.8;
            const int radius_x = int(std::lround(edge_ / fx)), radius_y = int(std::lround(edge_ / fy));
            cv::GaussianBlur(centre, grid_, cv::Size(2 * radius_x + 1, 2 * radius_y + 1), sigma / fx,
                             sigma / fy);
        }
    } else {
        grid_ = eroded;
    }

    // The region ends where the grid's non-zero values (spread by one grid pixel when brought to the
    // canvas) end.
    cv::Mat nonzero = grid_ > 0.0f;
    const cv::Rect used = cv::boundingRect(nonzero);
    if (used.empty())
        return;
    const double left = grid_origin_.x + fx * (used.x - 1), top = grid_origin_.y + fy * (used.y - 1);
    const double right = grid_origin_.x + fx * used.br().x, bottom = grid_origin_.y + fy * used.br().y;
    const cv::Rect region(int(std::floor(left)), int(std::floor(top)),
                          int(std::ceil(right) - std::floor(left)) + 1,
                          int(std::ceil(bottom) - std::floor(top)) + 1);
    canvas_region_ = region & cv::Rect(0, 0, canvas.width, canvas.height);
}

void SoftFaceMask::render(const cv::Rect& part, cv::Mat& weights) const
{
    if (grid_.empty()) {
        weights = cv::Mat::zeros(part.size(), CV_32F);
        return;
    }
    // From the grid to this part of the canvas: scaled by the grid's step, its origin moved to the part's.
    const cv::Matx23d grid_to_part(grid_step_.x, 0.0, grid_origin_.x - part.x, 0.0, grid_step_.y,
                                   grid_origin_.y - part.y);
    // Replicated: the grid ends in zeros inside the canvas, and at the canvas's edge its outer pixels'
    // centres may lie a little inside that edge.
    cv::warpAffine(grid_, weights, grid_to_part, part.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
}
