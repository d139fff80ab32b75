#pragma once
#include <opencv2/core.hpp>

#include <string>

// Classical restoration of one face crop: edge-preserving noise removal, gentle local contrast on the
// lightness, then an unsharp mask to bring back detail. Each architecture name maps to a set of strengths.
class FaceEnhancer
{
public:
    struct Strength
    {
        double denoiseSigmaColor; // bilateral filter range sigma, in 8-bit levels
        double contrastClipLimit; // CLAHE clip limit on the L channel
        double contrastMix;       // share of the CLAHE lift (on a smooth base of L) added to L, 0..1
        double sharpenAmount;     // unsharp mask gain
    };

    // Throws std::runtime_error for an arch that isKnownArch rejects.
    explicit FaceEnhancer(const std::string& arch);

    // "clean" and "RestoreFormer".
    static bool isKnownArch(const std::string& arch);

    const Strength& strength() const { return strength_; }

    // face: CV_8UC3 BGR, any size; returns a restored crop of the same size and type.
    cv::Mat enhance(const cv::Mat& face) const;

private:
    Strength strength_;
};
