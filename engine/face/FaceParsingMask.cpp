#include "face/FaceParsingMask.h"

#include <opencv2/imgproc.hpp>

#include <stdexcept>

bool FaceParsingMask::pasted(int parsing_class)
{
    return (parsing_class >= 1 && parsing_class <= 13) || parsing_class == 15;
}

cv::Mat FaceParsingMask::from_classes(const std::vector<std::uint8_t>& classes, int size)
{
    if (size <= 2 * cleared_border || classes.size() != std::size_t(size) * size)
        throw std::invalid_argument("the class map does not have the face's size");
    cv::Mat mask(size, size, CV_64F);
    for (int y = 0; y < size; ++y) {
        double* row = mask.ptr<double>(y);
        const std::uint8_t* in = classes.data() + std::size_t(y) * size;
        for (int x = 0; x < size; ++x)
            row[x] = pasted(in[x]) ? 255.0 : 0.0;
    }
    // In double precision, on the 0/255 levels, as the pipeline this reproduces computes it.
    for (int pass = 0; pass < 2; ++pass)
        cv::GaussianBlur(mask, mask, cv::Size(blur_size, blur_size), blur_sigma, blur_sigma,
                         cv::BORDER_REFLECT_101);
    const int b = cleared_border;
    mask.rowRange(0, b).setTo(0.0);
    mask.rowRange(size - b, size).setTo(0.0);
    mask.colRange(0, b).setTo(0.0);
    mask.colRange(size - b, size).setTo(0.0);
    mask /= 255.0;
    return mask;
}
