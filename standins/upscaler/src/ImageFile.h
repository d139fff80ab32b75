#pragma once

#include <opencv2/core.hpp>

#include <string>

// Reads and writes pictures through byte buffers, so paths go through std::filesystem as UTF-8 and
// non-ASCII names work on every platform. Errors are thrown as std::runtime_error with a one-line message.
class ImageFile
{
public:
    // The picture as stored: 8-bit 1, 3 or 4 channels (deeper pictures are reduced to 8 bits).
    static cv::Mat read(const std::string& utf8Path);

    // Encodes as format ("png", "jpg" or "webp") into a temporary file beside utf8Path and renames it
    // into place, so a failed write never leaves a file at utf8Path.
    static void write(const cv::Mat& picture, const std::string& utf8Path, const std::string& format);

    static bool isSupportedFormat(const std::string& format);

    // Empty when the folder that would hold utf8Path exists, otherwise why it cannot be written.
    static std::string checkWritable(const std::string& utf8Path);
};
