#pragma once

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <vector>

// The mask a restored face is pasted back through, in the face's own frame: 1 over the parts of the face
// the parsing network found (skin, nose, glasses, eyes, brows, ears, mouth, lips, hair, earrings), 0 over
// the rest (background, hat, necklace, neck, cloth), with a soft edge: blurred twice with a 101-tap
// Gaussian of sigma 11 (mirrored borders), then cleared within 10 pixels of the crop's edge.
class FaceParsingMask
{
public:
    static constexpr int blur_size = 101;
    static constexpr double blur_sigma = 11.0;
    static constexpr int cleared_border = 10;

    // Whether pixels of a parsing class are pasted.
    static bool pasted(int parsing_class);
    // classes: size x size class indices, row after row. CV_64F, size x size, values 0 to 1.
    static cv::Mat from_classes(const std::vector<std::uint8_t>& classes, int size);
};
