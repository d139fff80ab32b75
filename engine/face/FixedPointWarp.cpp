#include "face/FixedPointWarp.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kFractionBits = 5; // positions in 1/32 pixel
constexpr int kFractionMask = (1 << kFractionBits) - 1;
constexpr double kPositionScale = 1024.0; // the transform's products are rounded in 1/1024 pixel
constexpr int kHalfStep = 16;             // half a 1/32 step, in 1/1024
constexpr int kWeightBits = 15;

int rounded(double v)
{
    return int(std::lrint(v));
}

} // namespace

FixedPointWarp::FixedPointWarp(const cv::Matx23d& forward) : forward_(forward)
{
    cv::Mat inverse;
    cv::invertAffineTransform(cv::Mat(forward_), inverse);
    inverse_ = cv::Matx23d(inverse);
}

cv::Rect FixedPointWarp::reach(cv::Size source, cv::Size destination) const
{
    double left = 1e300, top = 1e300, right = -1e300, bottom = -1e300;
    for (const double sx : {-2.0, double(source.width) + 1.0})
        for (const double sy : {-2.0, double(source.height) + 1.0}) {
            const double x = forward_(0, 0) * sx + forward_(0, 1) * sy + forward_(0, 2);
            const double y = forward_(1, 0) * sx + forward_(1, 1) * sy + forward_(1, 2);
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    // Whole pixels around the quad, with a margin for the rounding of positions.
    const auto clamp = [](double v, int high) { return int(std::clamp(v, 0.0, double(high))); };
    const int x0 = clamp(std::floor(left) - 2, destination.width),
              x1 = clamp(std::ceil(right) + 3, destination.width);
    const int y0 = clamp(std::floor(top) - 2, destination.height),
              y1 = clamp(std::ceil(bottom) + 3, destination.height);
    return {x0, y0, x1 - x0, y1 - y0};
}

void FixedPointWarp::positions(int y, int x0, int count, int* xs, int* ys) const
{
    const int row_x = rounded((inverse_(0, 1) * y + inverse_(0, 2)) * kPositionScale) + kHalfStep;
    const int row_y = rounded((inverse_(1, 1) * y + inverse_(1, 2)) * kPositionScale) + kHalfStep;
    for (int i = 0; i < count; ++i) {
        const double x = double(x0 + i);
        // An arithmetic shift: positions left of the source stay negative.
        xs[i] = (row_x + rounded(inverse_(0, 0) * x * kPositionScale)) >> kFractionBits;
        ys[i] = (row_y + rounded(inverse_(1, 0) * x * kPositionScale)) >> kFractionBits;
    }
}

void FixedPointWarp::sample_8u3(const cv::Mat& source, int px, int py, unsigned char* out)
{
    const int sx = px >> kFractionBits, sy = py >> kFractionBits;
    const int fx = px & kFractionMask, fy = py & kFractionMask;
    // (1 - fx)(1 - fy) and its companions, times 32768.
    const int weights[4] = {(32 - fy) * (32 - fx) * 32, (32 - fy) * fx * 32, fy * (32 - fx) * 32,
                            fy * fx * 32};
    int sums[3] = {0, 0, 0};
    for (int n = 0; n < 4; ++n) {
        const int nx = sx + (n & 1), ny = sy + (n >> 1);
        if (nx < 0 || nx >= source.cols || ny < 0 || ny >= source.rows)
            continue;
        const unsigned char* p = source.ptr<unsigned char>(ny) + 3 * nx;
        for (int c = 0; c < 3; ++c)
            sums[c] += weights[n] * p[c];
    }
    for (int c = 0; c < 3; ++c)
        out[c] = (unsigned char)((sums[c] + (1 << (kWeightBits - 1))) >> kWeightBits);
}

double FixedPointWarp::sample_64f(const cv::Mat& source, int px, int py)
{
    const int sx = px >> kFractionBits, sy = py >> kFractionBits;
    const float fx = float(px & kFractionMask) / 32.0f, fy = float(py & kFractionMask) / 32.0f;
    const float weights[4] = {(1.0f - fy) * (1.0f - fx), (1.0f - fy) * fx, fy * (1.0f - fx), fy * fx};
    double values[4];
    for (int n = 0; n < 4; ++n) {
        const int nx = sx + (n & 1), ny = sy + (n >> 1);
        values[n] =
            nx < 0 || nx >= source.cols || ny < 0 || ny >= source.rows ? 0.0 : source.ptr<double>(ny)[nx];
    }
    // In this order, as the library sums them.
    return values[0] * weights[0] + values[1] * weights[1] + values[2] * weights[2] + values[3] * weights[3];
}

void FixedPointWarp::row_8u3(const cv::Mat& source, int y, int x0, int count, unsigned char* out) const
{
    CV_Assert(source.type() == CV_8UC3);
    std::vector<int> xs(static_cast<std::size_t>(count)), ys(static_cast<std::size_t>(count));
    positions(y, x0, count, xs.data(), ys.data());
    for (int i = 0; i < count; ++i)
        sample_8u3(source, xs[std::size_t(i)], ys[std::size_t(i)], out + 3 * i);
}

void FixedPointWarp::row_64f(const cv::Mat& source, int y, int x0, int count, double* out) const
{
    CV_Assert(source.type() == CV_64FC1);
    std::vector<int> xs(static_cast<std::size_t>(count)), ys(static_cast<std::size_t>(count));
    positions(y, x0, count, xs.data(), ys.data());
    for (int i = 0; i < count; ++i)
        out[i] = sample_64f(source, xs[std::size_t(i)], ys[std::size_t(i)]);
}
