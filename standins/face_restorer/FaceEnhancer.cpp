#include "FaceEnhancer.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace {

// "RestoreFormer" stands for the heavier model: it smooths and sharpens harder than "clean".
const FaceEnhancer::Strength kClean{22.0, 1.6, 0.5, 0.9};
const FaceEnhancer::Strength kRestoreFormer{30.0, 2.0, 0.7, 1.2};

} // namespace

FaceEnhancer::FaceEnhancer(const std::string& arch)
{
    if (arch == "clean")
        strength_ = kClean;
    else if (arch == "RestoreFormer")
        strength_ = kRestoreFormer;
    else
        throw std::runtime_error("Unknown face-restoration architecture \"" + arch +
                                 "\"; expected \"clean\" or \"RestoreFormer\"");
}

bool FaceEnhancer::isKnownArch(const std::string& arch)
{
    return arch == "clean" || arch == "RestoreFormer";
}

cv::Mat FaceEnhancer::enhance(const cv::Mat& face) const
{
    CV_Assert(face.type() == CV_8UC3 && !face.empty());
    const int side = std::min(face.cols, face.rows);

    // Filter reach grows with the crop: an enlarged face carries its noise spread over more pixels.
    const int diameter = std::clamp((side / 16) | 1, 7, 15);
    cv::Mat smooth;
    cv::bilateralFilter(face, smooth, diameter, strength_.denoiseSigmaColor, diameter / 2.0);

    // Local contrast on the lightness only, so skin colour is kept. CLAHE works on a smooth base layer and
    // only its change is added: applied to L itself it would amplify the remaining grain on flat skin.
    cv::Mat lab;
    cv::cvtColor(smooth, lab, cv::COLOR_BGR2Lab);
    std::vector<cv::Mat> channels;
    cv::split(lab, channels);
    cv::Mat base, equalised;
    cv::GaussianBlur(channels[0], base, cv::Size(), std::max(2.0, side / 24.0));
    const int tiles = std::clamp(side / 64, 2, 8);
    cv::createCLAHE(strength_.contrastClipLimit, cv::Size(tiles, tiles))->apply(base, equalised);
    cv::Mat lift;
    cv::subtract(equalised, base, lift, cv::noArray(), CV_16S);
    cv::Mat lightness;
    channels[0].convertTo(lightness, CV_16S);
    cv::scaleAdd(lift, strength_.contrastMix, lightness, lightness);
    lightness.convertTo(channels[0], CV_8U);
    cv::merge(channels, lab);
    cv::Mat toned;
    cv::cvtColor(lab, toned, cv::COLOR_Lab2BGR);

    // Unsharp mask with a soft threshold: detail below a few levels is left alone, so the grain and
    // block steps the denoising flattened are not raised again, while real edges are.
    const double sigma = std::max(1.5, side / 90.0);
    cv::Mat tonedF, blurred;
    toned.convertTo(tonedF, CV_32F);
    cv::GaussianBlur(tonedF, blurred, cv::Size(), sigma);
    cv::Mat detail = tonedF - blurred;
    cv::Mat magnitude = cv::abs(detail);
    // Gain ramps from 0 at kLow levels to the full amount at kHigh.
    constexpr float kLow = 1.5f, kHigh = 6.0f;
    cv::Mat gain = (cv::min(cv::max(magnitude - kLow, 0.0f), kHigh - kLow)) *
                   float(strength_.sharpenAmount / (kHigh - kLow));
    cv::Mat sharpened = tonedF + detail.mul(gain);
    cv::Mat restored;
    sharpened.convertTo(restored, CV_8U);
    return restored;
}
