#pragma once

#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>

// The soft-edged mask a restored face is blended with: the crop's square warped into the enlarged picture
// (the canvas), eroded by 2u pixels, eroded again by 2e (e = floor(sqrt(eroded area)) / 20) and blurred with
// a Gaussian of side 2e + 1. Done that way on the canvas itself it costs gigabytes and minutes once the face
// is large there, so it is done on a grid aligned with the canvas but at the crop's scale (one grid pixel
// per crop pixel when the face is larger in the canvas than in the crop, else one per canvas pixel), with
// erosions and blur shrunk by the same factor, over the face's part of the canvas only, and brought to
// the canvas's resolution where it is used. On the grid the canvas's edge behaves as on the canvas:
// erosion does not eat in from it, so a face cut by the picture's edge stays restored up to that edge.
class SoftFaceMask
{
public:
    // crop_to_canvas: the similarity transform from the 512 crop into the canvas.
    SoftFaceMask(const cv::Matx23d& crop_to_canvas, int upscale, cv::Size canvas);

    // The part of the canvas where the mask can be non-zero; outside it the mask is exactly 0. Empty when
    // nothing of the face is left on the canvas.
    const cv::Rect& canvas_region() const { return canvas_region_; }
    // The edge width e in canvas pixels.
    int edge() const { return edge_; }
    // Canvas pixels per grid pixel (about the crop's scale in the canvas, and at least 1).
    double grid_scale() const { return grid_scale_; }
    // The mask's values (CV_32F, 0 to 1) over `part` of the canvas, bilinear from the grid.
    void render(const cv::Rect& part, cv::Mat& weights) const;

private:
    cv::Mat grid_;
    // Canvas position of grid pixel (0, 0)'s centre, and canvas pixels per grid pixel along x and y.
    cv::Point2d grid_origin_;
    cv::Point2d grid_step_{1.0, 1.0};
    double grid_scale_ = 1.0;
    cv::Rect canvas_region_;
    int edge_ = 0;
};
