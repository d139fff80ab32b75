#pragma once

#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>

#include <vector>

// Bilinear affine warping with OpenCV's own sampling arithmetic, one destination row piece at a time, so
// that any part of a large destination gives the very values a whole-picture cv::warpAffine (border
// constant 0) would: source positions come from the inverse transform in steps of 1/1024 of a pixel,
// quantised to 1/32; 8-bit pictures are weighted in 1/32768 with a rounded shift, double ones with float
// weights summed in double; neighbours outside the source count as 0.
class FixedPointWarp
{
public:
    // forward: source to destination.
    explicit FixedPointWarp(const cv::Matx23d& forward);

    // The destination pixels (within `destination`) whose sample can touch a source of `source` size;
    // every other pixel samples 0.
    cv::Rect reach(cv::Size source, cv::Size destination) const;

    // Destination row y, columns x0 .. x0 + count - 1, of an 8-bit, 3-channel source into out (3 * count).
    void row_8u3(const cv::Mat& source, int y, int x0, int count, unsigned char* out) const;
    // The same for a one-channel double source.
    void row_64f(const cv::Mat& source, int y, int x0, int count, double* out) const;

    // The same in two steps, for several sources warped alike: the source position of each pixel of the
    // row piece (in 1/32 pixel), then the samples at one such position.
    void positions(int y, int x0, int count, int* xs, int* ys) const;
    static void sample_8u3(const cv::Mat& source, int x, int y, unsigned char* out);
    static double sample_64f(const cv::Mat& source, int x, int y);

private:
    cv::Matx23d forward_;
    cv::Matx23d inverse_;
};
