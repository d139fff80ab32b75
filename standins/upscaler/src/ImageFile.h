#pragma once

#include "PictureHeader.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

// Reads and writes pictures through byte buffers, so paths go through std::filesystem as UTF-8 and
// non-ASCII names work on every platform. Errors are thrown as std::runtime_error with a one-line message.
class ImageFile
{
public:
    // The decoders take their input through a 32-bit length.
    static constexpr std::uint64_t maxInputBytes = 0x7fffffff;

    struct Input
    {
        PictureHeader header;
        std::uint64_t fileBytes = 0;
    };

    // Everything that can be known of the input without decoding it: that it exists, is a file the decoders
    // can take, and what its header says.
    static Input inspect(const std::string& utf8Path);

    // The picture as stored: 8- or 16-bit, 1, 3 or 4 channels (grey with alpha becomes B, G, R, A). Refuses
    // a picture that is not the one input's header announced.
    static cv::Mat read(const std::string& utf8Path, const Input& input);

    // The picture encoded as format ("png", "jpg" or "webp").
    static std::vector<uchar> encode(const cv::Mat& picture, const std::string& format);

    static bool isSupportedFormat(const std::string& format);
    // The widest and tallest picture the format can hold.
    static std::int64_t maxSide(const std::string& format);

    // Empty when the folder that would hold utf8Path exists, otherwise why it cannot be written.
    static std::string checkWritable(const std::string& utf8Path);
};
